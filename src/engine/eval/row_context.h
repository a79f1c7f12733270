// RowContext: one row as the evaluator sees it, ordered (column name, Value)
// pairs with lookup by exact name.
//
// A scan builds a million of these, so the names and the name-to-position
// hash map live in a `RowLayout` that every row of the scan shares (immutable,
// reference-counted); a row owns only its values. Binding a name the layout
// does not hold appends a pair owned by that row alone ("rowid" bound for
// output, for one), so rows of one scan may still differ in their tails.
//
// Invariants: (1) every name occurs once: binding a present name replaces its
// value at its first position; (2) the order is the layout's names, then the
// row's own appended names in binding order; (3) names compare exactly
// (bytewise, case-sensitive). A table row's layout is the column names in
// catalog order followed by "_rowkey"; a column itself named "_rowkey" keeps
// its position and reads as the row key, because the later binding wins.
//
// Thread safety: a RowContext is used by one thread; a RowLayout is immutable
// and may be shared freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/value.h"

namespace qel::engine {

class RowLayout {
 public:
  static constexpr size_t kDirectLookupMax = 8;

  // The layout of rows built from `names` in order: repeated names share the
  // slot of their first occurrence.
  static std::shared_ptr<const RowLayout> make(const std::vector<std::string>& names);

  size_t size() const { return names_.size(); }
  const std::string& name(size_t slot) const { return names_[slot]; }
  std::optional<uint32_t> find(std::string_view name) const {
    // A handful of names compare faster directly than through hashing.
    if (names_.size() <= kDirectLookupMax) {
      for (uint32_t slot = 0; slot < names_.size(); ++slot) {
        const std::string& candidate = names_[slot];
        if (candidate.size() == name.size() && (name.empty() || (candidate[0] == name[0] && candidate == name))) {
          return slot;
        }
      }
      return std::nullopt;
    }
    auto found = index_.find(absl::string_view(name.data(), name.size()));
    if (found == index_.end()) return std::nullopt;
    return found->second;
  }
  // The slot each name given to `make` landed in, in the order given.
  const std::vector<uint32_t>& slot_of_input() const { return slot_of_input_; }
  // True when `make` was given no name twice.
  bool distinct_input() const { return slot_of_input_.size() == names_.size(); }

 private:
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, uint32_t> index_;
  std::vector<uint32_t> slot_of_input_;
};

using RowLayoutPtr = std::shared_ptr<const RowLayout>;

class RowContext {
 public:
  RowContext();
  // REQUIRES: values.size() == layout->size().
  RowContext(RowLayoutPtr layout, std::vector<Value> values);

  RowContext(RowContext&&) noexcept = default;
  RowContext& operator=(RowContext&&) noexcept = default;
  RowContext(const RowContext& other);
  RowContext& operator=(const RowContext& other);

  // Replaces the value of a present name, appends a new one.
  void bind(std::string_view name, Value value);
  // The stored value, lent; nullptr when the name is absent.
  const Value* find(std::string_view name) const;

  size_t size() const { return values_.size() + own_.size(); }
  std::string_view name_at(size_t position) const;
  const Value& value_at(size_t position) const;
  Value& value_at(size_t position);

  const RowLayoutPtr& layout() const { return layout_; }
  // The values of the layout's slots, in slot order.
  const std::vector<Value>& layout_values() const { return values_; }
  // For row builders that refill one context row after row.
  std::vector<Value>& mutable_layout_values() { return values_; }

 private:
  std::optional<size_t> own_position(std::string_view name) const;

  RowLayoutPtr layout_;
  std::vector<Value> values_;  // one per layout slot
  // Names this row appended beyond its layout, with a hash index once there
  // are more than a handful (absent for the usual one or two, which keeps a
  // context small: scans hold a million of them).
  std::vector<std::pair<std::string, Value>> own_;
  std::unique_ptr<absl::flat_hash_map<std::string, uint32_t>> own_index_;
};

// A new context holding `pairs` in order, each inserted as
// bind_row_context_value does.
RowContext row_context(std::vector<std::pair<std::string, Value>> pairs);
void bind_row_context_value(RowContext& row, std::string_view name, Value value);
const Value* find_column_value(const RowContext& row, std::string_view name);
// A copy of the stored value; NULL when the name is absent.
Value lookup_column_value(const RowContext& row, std::string_view name);

}  // namespace qel::engine
