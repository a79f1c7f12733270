// Index keys: the ordered-index key and the typed key texts of the column
// index and the unique key sets.
//
// These are a file format: the index sidecar stores them, so the texts below
// must never change.
//   NULL      no key text (not indexed)
//   Integer   "i" + signed decimal                       (-42 -> "i-42")
//   Real      "f" + the IEEE-754 bit pattern as unsigned decimal
//                                                        (1.5 -> "f4609434218613702656", -0.0 ->
//                                                        "f9223372036854775808")
//   Text      "t" + the text unchanged
//   Blob      "b" + two lower-case hex digits per byte   (00 AB 10 -> "b00ab10")
// A composite key joins the parts of its columns with one NUL between parts;
// a missing or NULL column means no composite key.
//
// OrderedKey orders by value class, then within a class by the ordering
// contexts' total order (order_values in compare.h): numbers numerically,
// Integer against Real exactly, NaN equal to NaN and below every other
// number; Text and Blob bytewise. So an ordered map keyed by it is well
// defined whatever floats it holds.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/value.h"
#include "engine/eval/row_context.h"

namespace qel::engine {

// Sidecar variant names: Null, Int, Float, Text, Blob.
struct SortKey {
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };
  using Int = int64_t;
  using Float = double;
  using Text = std::string;
  using BlobBytes = Blob;
  std::variant<Null, Int, Float, Text, BlobBytes> repr;
};

struct OrderedKey {
  uint8_t cls = 0;  // 0 NULL, 1 Integer/Real, 2 Text, 3 Blob
  SortKey key;

  // The value this key was made from.
  Value to_value() const;
};

// -1, 0, 1 in the total order described above.
int compare_ordered_keys(const OrderedKey& a, const OrderedKey& b);
inline bool operator<(const OrderedKey& a, const OrderedKey& b) { return compare_ordered_keys(a, b) < 0; }
inline bool operator==(const OrderedKey& a, const OrderedKey& b) { return compare_ordered_keys(a, b) == 0; }

OrderedKey ordered_key_of(const Value& value);
std::optional<std::string> index_key_string(const Value& value);
// Whether two values have one key text (both NULL: both without one). Not
// Value's ==: that takes 0.0 and -0.0 for one value and NaN for none, where
// the keys are the bits, so an index maintained by == keeps a row filed
// under a key it no longer holds.
bool same_index_key(const Value& a, const Value& b);
std::string hex_lower(std::span<const uint8_t> bytes);

// `values_of` gives the value of each listed column (nullptr when missing).
template <class Lookup>
std::optional<std::string> composite_key_with(const std::vector<std::string>& columns, Lookup&& values_of);

// Over a map from column name to Value (any map with find/end).
template <class Map>
std::optional<std::string> composite_key_string(const std::vector<std::string>& columns, const Map& values) {
  return composite_key_with(columns, [&](const std::string& column) -> const Value* {
    auto found = values.find(column);
    return found == values.end() ? nullptr : &found->second;
  });
}

std::optional<std::string> composite_key_for_row(const std::vector<std::string>& columns, const RowContext& row);

// Appends the key text of a non-NULL value to `out`; false for NULL.
bool append_index_key(std::string& out, const Value& value);

template <class Lookup>
std::optional<std::string> composite_key_with(const std::vector<std::string>& columns, Lookup&& values_of) {
  std::string key;
  for (size_t i = 0; i < columns.size(); ++i) {
    const Value* value = values_of(columns[i]);
    if (value == nullptr) return std::nullopt;
    if (i > 0) key.push_back('\0');
    if (!append_index_key(key, *value)) return std::nullopt;
  }
  return key;
}

}  // namespace qel::engine
