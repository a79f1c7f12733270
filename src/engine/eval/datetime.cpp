#include "engine/eval/datetime.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/catalog/affinity.h"
#include "engine/number_text.h"

namespace qel::engine {

namespace {

struct CivilTime {
  int64_t year = 0;
  uint32_t month = 1;
  uint32_t day = 1;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
};

// The longest normalized text: a sign, 19 year digits and 15 more.
static_assert(DatetimeText::kCapacity >= 1 + 19 + 15);

// Writes `value` in decimal, zero-padded to `width` digits, at `out`; the
// end of what was written.
char* put_padded(char* out, uint64_t value, size_t width) {
  char digits[24];
  size_t length = 0;
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t pad = length; pad < width; ++pad) *out++ = '0';
  while (length > 0) *out++ = digits[--length];
  return out;
}

// Two digits of a field below 100.
char* put_two(char* out, uint32_t value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

void put_normalized(const CivilTime& t, DatetimeText& text) {
  char* out = text.bytes;
  if (t.year < 0) {
    *out++ = '-';
    // The sign takes one of the four characters.
    out = put_padded(out, 0 - static_cast<uint64_t>(t.year), 3);
  } else {
    out = put_padded(out, static_cast<uint64_t>(t.year), 4);
  }
  *out++ = '-';
  out = put_two(out, t.month);
  *out++ = '-';
  out = put_two(out, t.day);
  *out++ = ' ';
  out = put_two(out, t.hour);
  *out++ = ':';
  out = put_two(out, t.minute);
  *out++ = ':';
  out = put_two(out, t.second);
  text.size = static_cast<size_t>(out - text.bytes);
}

bool is_leap_year(int64_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

uint32_t days_in_month(int64_t year, uint32_t month) {
  switch (month) {
    case 2: return is_leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    default: return 31;
  }
}

// An optional "+", then ASCII digits only (at least one), fitting the type.
template <class T>
std::optional<T> read_field(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, T(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Splits at every `separator` into at most `max_fields` fields; the count
// of fields, or max_fields + 1 when there are more.
size_t split_fields(std::string_view text, char separator, std::string_view* fields, size_t max_fields) {
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (count == max_fields) return max_fields + 1;
    if (at == std::string_view::npos) {
      fields[count++] = text.substr(start);
      return count;
    }
    fields[count++] = text.substr(start, at - start);
    start = at + 1;
  }
}

bool is_separator(char c) { return c == ' ' || c == 'T' || c == 't'; }

// Moves the date by `day_delta` days, stepping month by month as the days
// leave the current month. False when the year leaves the 64-bit range.
bool shift_days(CivilTime& t, int64_t day_delta) {
  int64_t day = static_cast<int64_t>(t.day) + day_delta;
  while (day < 1) {
    if (t.month == 1) {
      if (t.year == std::numeric_limits<int64_t>::min()) return false;
      --t.year;
      t.month = 12;
    } else {
      --t.month;
    }
    day += days_in_month(t.year, t.month);
  }
  while (day > static_cast<int64_t>(days_in_month(t.year, t.month))) {
    day -= days_in_month(t.year, t.month);
    if (t.month == 12) {
      if (t.year == std::numeric_limits<int64_t>::max()) return false;
      ++t.year;
      t.month = 1;
    } else {
      ++t.month;
    }
  }
  t.day = static_cast<uint32_t>(day);
  return true;
}

int64_t wall_clock_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : seconds;
}

bool is_now(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(trimmed[0]) == 'n' && lower(trimmed[1]) == 'o' && lower(trimmed[2]) == 'w';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Seconds for "unixepoch": Integer as is, Real truncated and clamped (NaN 0),
// Text when its trimmed form is a strict signed integer.
std::optional<int64_t> unix_seconds_of(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer: return value.as_integer();
    case Value::Kind::Real: {
      const double real = value.as_real();
      if (std::isnan(real)) return 0;
      return saturating_float_to_integer(real);
    }
    case Value::Kind::Text: {
      NumberSyntax syntax;
      return read_integer(trim_unicode_space(value.as_text()), syntax);
    }
    default: return std::nullopt;
  }
}

// Decodes the code point starting at `at`, or returns 0 bytes for an
// ill-formed sequence (which is never white space).
size_t decode_at(std::string_view text, size_t at, uint32_t& code_point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  code_point = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(at + k) & 0x3F);
  }
  return length;
}

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The normalized text of `t` read with an offset of `offset_minutes` east
// of UTC, moved to UTC with rollover, into `text`; false (NULL) past the
// year range.
bool in_utc(CivilTime t, int64_t offset_minutes, DatetimeText& text) {
  if (offset_minutes != 0) {
    int64_t m = static_cast<int64_t>(t.hour) * 60 + t.minute - offset_minutes;
    int64_t day_count = 0;
    while (m < 0) {
      m += 1440;
      --day_count;
    }
    while (m >= 1440) {
      m -= 1440;
      ++day_count;
    }
    t.hour = static_cast<uint32_t>(m / 60);
    t.minute = static_cast<uint32_t>(m % 60);
    if (day_count != 0 && !shift_days(t, day_count)) return false;
  }
  put_normalized(t, text);
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the two digits at `at`, or -1.
int two_digits(std::string_view text, size_t at) {
  if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// The common shapes, read without splitting into fields: "YYYY-MM-DD",
// optionally followed by a separator and "HH:MM" or "HH:MM:SS", the seconds
// optionally followed by "." and digits, then optionally "Z" (or "z") or an
// offset "+HH", "+HHMM" or "+HH:MM" ("-" too) after a time; every field
// has exactly its digits (four for the year) and lies in its range. These
// read exactly as the general reader reads them (the text starts and ends
// with no white space to trim, a fraction of digits holds no offset sign,
// the offset's digits are the general reader's); anything else, out-of-range
// fields included, gives false and is left to the general reader.
bool read_common_shape(std::string_view text, DatetimeText& out) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  CivilTime t;
  for (size_t at = 0; at < 4; ++at) {
    if (!is_digit(text[at])) return false;
    t.year = t.year * 10 + (text[at] - '0');
  }
  const int month = two_digits(text, 5);
  const int day = two_digits(text, 8);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  t.month = static_cast<uint32_t>(month);
  t.day = static_cast<uint32_t>(day);
  size_t at = 10;
  int64_t offset_minutes = 0;
  bool offset = false;
  if (at < text.size()) {
    if (!is_separator(text[at])) return false;
    const int hour = two_digits(text, at + 1);
    const int minute = at + 3 < text.size() && text[at + 3] == ':' ? two_digits(text, at + 4) : -1;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
    t.hour = static_cast<uint32_t>(hour);
    t.minute = static_cast<uint32_t>(minute);
    at += 6;
    if (at < text.size() && text[at] == ':') {
      const int second = two_digits(text, at + 1);
      if (second < 0 || second > 59) return false;
      t.second = static_cast<uint32_t>(second);
      at += 3;
      if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && is_digit(text[at])) ++at;
      }
    }
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      const int hours = two_digits(text, at + 1);
      if (hours < 0) return false;
      int minutes = 0;
      size_t end = at + 3;
      if (end < text.size()) {
        if (text[end] == ':') ++end;
        minutes = two_digits(text, end);
        if (minutes < 0) return false;
        end += 2;
      }
      offset = true;
      offset_minutes = int64_t{hours} * 60 + minutes;
      if (text[at] == '-') offset_minutes = -offset_minutes;
      at = end;
    }
  }
  // A "Z" is read only where no offset was (after one, the general reader
  // reads the offset as part of the time and refuses it).
  if (!offset && at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) ++at;
  if (at != text.size()) return false;
  // "YYYY-MM-DD HH:MM:SS" with nothing after it is its own normalized form
  // (four year digits, two for every other field, a space): copied, not
  // written again field by field.
  if (text.size() == 19 && text[10] == ' ' && text[16] == ':') {
    std::memcpy(out.bytes, text.data(), text.size());
    out.size = text.size();
    return true;
  }
  return in_utc(t, offset_minutes, out);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    uint32_t code_point = 0;
    const size_t length = decode_at(text, begin, code_point);
    if (length == 0 || !is_unicode_space(code_point)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t code_point = 0;
    const size_t length = decode_at(text, start, code_point);
    if (length != end - start || !is_unicode_space(code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

bool read_general(std::string_view input, DatetimeText& out) {
  std::string_view text = trim_unicode_space(input);
  if (text.empty()) return false;

  int64_t offset_minutes = 0;
  if (text.back() == 'Z' || text.back() == 'z') {
    text.remove_suffix(1);
  } else {
    size_t separator = 0;
    while (separator < text.size() && !is_separator(text[separator])) ++separator;
    if (separator < text.size()) {
      size_t sign = text.size();
      for (size_t at = text.size(); at > separator + 1; --at) {
        if (text[at - 1] == '+' || text[at - 1] == '-') {
          sign = at - 1;
          break;
        }
      }
      if (sign < text.size()) {
        uint32_t digits[4];
        size_t count = 0;
        for (char c : text.substr(sign + 1)) {
          if (c >= '0' && c <= '9') {
            if (count == 4) return false;
            digits[count++] = static_cast<uint32_t>(c - '0');
          }
        }
        if (count != 2 && count != 4) return false;
        const int64_t hours = digits[0] * 10 + digits[1];
        const int64_t minutes = count == 4 ? digits[2] * 10 + digits[3] : 0;
        offset_minutes = hours * 60 + minutes;
        if (text[sign] == '-') offset_minutes = -offset_minutes;
        text = text.substr(0, sign);
      }
    }
  }

  std::string_view date_part = text;
  std::string_view time_part;
  for (size_t at = 0; at < text.size(); ++at) {
    if (is_separator(text[at])) {
      date_part = text.substr(0, at);
      time_part = text.substr(at + 1);
      break;
    }
  }

  CivilTime t;
  std::string_view date_fields[3];
  if (split_fields(date_part, '-', date_fields, 3) != 3) return false;
  const std::optional<int64_t> year = read_field<int64_t>(date_fields[0]);
  const std::optional<uint32_t> month = read_field<uint32_t>(date_fields[1]);
  const std::optional<uint32_t> day = read_field<uint32_t>(date_fields[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return false;
  t.year = *year;
  t.month = *month;
  t.day = *day;

  if (!time_part.empty()) {
    const size_t point = time_part.find('.');
    if (point != std::string_view::npos) time_part = time_part.substr(0, point);
    std::string_view time_fields[3];
    const size_t time_count = split_fields(time_part, ':', time_fields, 3);
    if (time_count != 2 && time_count != 3) return false;
    const std::optional<uint32_t> hour = read_field<uint32_t>(time_fields[0]);
    const std::optional<uint32_t> minute = read_field<uint32_t>(time_fields[1]);
    const std::optional<uint32_t> second =
        time_count == 3 ? read_field<uint32_t>(time_fields[2]) : std::optional<uint32_t>(0);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return false;
    t.hour = *hour;
    t.minute = *minute;
    t.second = *second;
  }

  return in_utc(t, offset_minutes, out);
}

bool parse_into(std::string_view input, DatetimeText& out) {
  return read_common_shape(input, out) || read_general(input, out);
}

std::optional<std::string> as_string(bool read, const DatetimeText& text) {
  if (!read) return std::nullopt;
  return std::string(text.view());
}

void put_unix_seconds(int64_t seconds, DatetimeText& out) {
  // Floored division written so that nothing overflows, INT64_MIN included.
  int64_t days = seconds / 86400;
  int64_t secs = seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  CivilTime t;
  t.hour = static_cast<uint32_t>(secs / 3600);
  t.minute = static_cast<uint32_t>(secs % 3600 / 60);
  t.second = static_cast<uint32_t>(secs % 60);

  // Days to civil date; |days| < 1.1e14, so no step below can overflow.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  put_normalized(t, out);
}

}  // namespace

std::optional<std::string> read_datetime_general(std::string_view input) {
  DatetimeText text;
  return as_string(read_general(input, text), text);
}

std::optional<std::string> parse_datetime_text(std::string_view input) {
  DatetimeText text;
  return as_string(parse_into(input, text), text);
}

std::string format_unix_seconds(int64_t seconds) {
  DatetimeText text;
  put_unix_seconds(seconds, text);
  return std::string(text.view());
}

bool datetime_text_of_value(const Value& value, DatetimeText& out) {
  switch (value.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Blob: return false;
    case Value::Kind::Integer: {
      char digits[24];
      const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value.as_integer());
      return parse_into(std::string_view(digits, static_cast<size_t>(written.ptr - digits)), out);
    }
    case Value::Kind::Real: return parse_into(format_real(value.as_real()), out);
    case Value::Kind::Text: {
      const std::string& text = value.as_text();
      // The common shape first: no text it reads is 'now'.
      if (read_common_shape(text, out)) return true;
      if (is_now(text)) {
        put_unix_seconds(wall_clock_seconds(), out);
        return true;
      }
      return read_general(text, out);
    }
  }
  return false;
}

Value datetime_of_value(const Value& value) {
  DatetimeText text;
  if (!datetime_text_of_value(value, text)) return Value();
  return Value::text(std::string(text.view()));
}

Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers) {
  std::optional<std::string> current;
  if (value.is_text() && is_now(value.as_text())) current = format_unix_seconds(wall_clock_seconds());
  for (const std::string& raw : modifiers) {
    const std::string_view trimmed = trim_unicode_space(raw);
    if (trimmed.empty()) return Value();
    const std::string modifier = ascii_lower(trimmed);
    if (modifier == "unixepoch") {
      const std::optional<int64_t> seconds = unix_seconds_of(value);
      current = seconds ? std::optional<std::string>(format_unix_seconds(*seconds)) : std::nullopt;
    } else if (modifier == "localtime" || modifier == "utc") {
      if (!current && value.is_text()) {
        Value parsed = datetime_of_value(value);
        if (parsed.is_text()) current = parsed.as_text();
      }
    } else {
      return Value();
    }
  }
  if (current) return Value::text(std::move(*current));
  return datetime_of_value(value);
}

}  // namespace qel::engine
