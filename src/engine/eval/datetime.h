// datetime(): date/time values to normalized UTC text "YYYY-MM-DD HH:MM:SS".
//
// The reader takes "date", "date time" and "dateTtime" (T in either case),
// 1-digit fields, a fraction of a second (dropped, never rounded), a "Z" or
// a "+HH", "+HHMM" or "+HH:MM" offset after the time, and converts to UTC with
// rollover across days, months and years. The day only has to lie in 1..31.
// Years are signed 64-bit and written zero-padded to 4 characters with the
// sign counted (5 -> 0005, -5 -> -005); a rollover past the 64-bit year range
// gives NULL. Calendar arithmetic is our own (proleptic Gregorian), never the
// C library's, so results do not depend on the host's time zone or time_t.
//
// Nothing here fails: unreadable input gives NULL. The wall clock is read only
// for 'now'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace qel::engine {

// A normalized text held in place, for callers that only look at it (a
// scan comparing datetime(column) with a literal, row after row) and so
// need no string of their own.
struct DatetimeText {
  static constexpr size_t kCapacity = 40;
  char bytes[kCapacity];
  size_t size = 0;
  std::string_view view() const { return std::string_view(bytes, size); }
};

// datetime(v): Text in normalized form or Null.
Value datetime_of_value(const Value& value);
// The same into `out`: true with the text there, false for Null.
bool datetime_text_of_value(const Value& value, DatetimeText& out);
// datetime(v, m1, m2, ...): "unixepoch" (on v itself), "localtime" and "utc"
// (no conversion); any other modifier, or an empty one, gives Null.
// REQUIRES: !modifiers.empty().
Value datetime_with_modifiers(const Value& value, const std::vector<std::string>& modifiers);

std::optional<std::string> parse_datetime_text(std::string_view text);
// The reader without its fast path for the common shapes (which gives the
// same answers): for tests that hold the fast path against it.
std::optional<std::string> read_datetime_general(std::string_view text);
// Seconds since 1970-01-01 00:00:00 UTC, any signed 64-bit value.
std::string format_unix_seconds(int64_t seconds);

// The text with leading and trailing Unicode White_Space removed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qel::engine
