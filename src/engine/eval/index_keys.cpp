/*
 * Builds two kinds of index key from a Value. An OrderedKey sorts by class and then by value and
 * can be turned back into a Value; a key text is a tagged string that is equal just when kind and
 * bits are equal. Single and composite texts both go through append_index_key, while
 * same_index_key gives the answer of comparing two texts without building them. The two kinds
 * differ on numbers: Integer 1 and Real 1.0 tie as ordered keys but have different texts.
 */
#include "engine/eval/index_keys.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>

#include "engine/eval/compare.h"

namespace qel::engine {

// The variant's index decides, not `cls`, because Integer and Real share class 1 and would be
// confused.
Value OrderedKey::to_value() const {
  switch (key.repr.index()) {
    case 1: return Value::integer(std::get<1>(key.repr));
    case 2: return Value::real(std::get<2>(key.repr));
    case 3: return Value::text(std::get<3>(key.repr));
    case 4: return Value::blob(std::get<4>(key.repr));
    default: return Value();
  }
}

namespace {

int compare_numeric_keys(const SortKey& a, const SortKey& b) {
  // Same rules as order_values on the values these keys came from.
  auto as_value = [](const SortKey& k) {
    return k.repr.index() == 1 ? Value::integer(std::get<1>(k.repr)) : Value::real(std::get<2>(k.repr));
  };
  return order_values(as_value(a), as_value(b));
}

template <class Bytes>
int compare_byte_keys(const Bytes& a, const Bytes& b) {
  const size_t common = std::min(a.size(), b.size());
  // An empty Blob's data() may be null, which memcmp must not be given even for zero bytes.
  if (common > 0) {
    // memcmp compares unsigned bytes, so 0x80 and up sort after ASCII; just the sign of its result
    // is defined, hence the mapping to -1 and 1.
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

int compare_ordered_keys(const OrderedKey& a, const OrderedKey& b) {
  // Past this test both keys have one class, so the std::get calls below find their alternative as
  // long as `cls` and `repr` agree, as ordered_key_of sets them.
  if (a.cls != b.cls) return a.cls < b.cls ? -1 : 1;
  switch (a.cls) {
    case 1: return compare_numeric_keys(a.key, b.key);
    case 2: return compare_byte_keys(std::get<3>(a.key.repr), std::get<3>(b.key.repr));
    case 3: return compare_byte_keys(std::get<4>(a.key.repr), std::get<4>(b.key.repr));
    default: return 0;
  }
}

OrderedKey ordered_key_of(const Value& value) {
  OrderedKey key;
  key.cls = value_class(value);
  switch (value.kind()) {
    case Value::Kind::Null: break;
    case Value::Kind::Integer: key.key.repr.emplace<1>(value.as_integer()); break;
    case Value::Kind::Real: key.key.repr.emplace<2>(value.as_real()); break;
    case Value::Kind::Text: key.key.repr.emplace<3>(value.as_text()); break;
    case Value::Kind::Blob: key.key.repr.emplace<4>(value.as_blob()); break;
  }
  return key;
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

namespace {

// Appends `tag` and the decimal digits of `number`, as std::to_string
// writes them, without a temporary string.
template <class Number>
void append_tagged_decimal(std::string& out, char tag, Number number) {
  // The longest numbers, the lowest int64_t and the highest uint64_t, take 20 characters, so
  // to_chars has room and its error code needs no check.
  char digits[24];
  const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), number);
  out.push_back(tag);
  out.append(digits, written.ptr);
}

}  // namespace

bool append_index_key(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Integer: append_tagged_decimal(out, 'i', value.as_integer()); return true;
    case Value::Kind::Real: append_tagged_decimal(out, 'f', std::bit_cast<uint64_t>(value.as_real())); return true;
    case Value::Kind::Text:
      out.push_back('t');
      out += value.as_text();
      return true;
    case Value::Kind::Blob:
      out.push_back('b');
      out += hex_lower(value.as_blob());
      return true;
  }
  return false;
}

std::optional<std::string> index_key_string(const Value& value) {
  std::string out;
  // NULL gives nullopt, whereas an empty Text still has a key, the bare tag "t".
  if (!append_index_key(out, value)) return std::nullopt;
  return out;
}

bool same_index_key(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Integer: return a.as_integer() == b.as_integer();
    case Value::Kind::Real: return std::bit_cast<uint64_t>(a.as_real()) == std::bit_cast<uint64_t>(b.as_real());
    case Value::Kind::Text: return a.as_text() == b.as_text();
    case Value::Kind::Blob: return a.as_blob() == b.as_blob();
  }
  return false;
}

std::optional<std::string> composite_key_for_row(const std::vector<std::string>& columns, const RowContext& row) {
  // An empty column list gives an empty key, not nullopt.
  return composite_key_with(columns, [&](const std::string& column) { return row.find(column); });
}

}  // namespace qel::engine
