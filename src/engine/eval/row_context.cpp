/*
 * Resolves a name in two tiers: the shared layout's slots first, then the pairs the row appended
 * itself, so bind and find agree on which value a name means. Positions run the same way, through
 * values_ and on into own_. Once own_index_ exists it mirrors own_, and bind keeps the two in
 * step.
 */
#include "engine/eval/row_context.h"

namespace qel::engine {

namespace {

// Below this many appended names a linear search beats hashing.
constexpr size_t kOwnIndexThreshold = 8;

// One zero-slot layout serves default-constructed rows, so layout_ is not null there and bind and
// find can dereference it unchecked.
const RowLayoutPtr& empty_layout() {
  static const RowLayoutPtr layout = RowLayout::make({});
  return layout;
}

}  // namespace

std::shared_ptr<const RowLayout> RowLayout::make(const std::vector<std::string>& names) {
  auto layout = std::make_shared<RowLayout>();
  layout->index_.reserve(names.size());
  layout->slot_of_input_.reserve(names.size());
  for (const std::string& name : names) {
    // The slot offered is names_.size() before the push, and a repeated name keeps its earlier
    // one: {a, b, a} gives names_ {a, b} and slot_of_input_ {0, 1, 0}.
    auto [it, inserted] = layout->index_.try_emplace(name, static_cast<uint32_t>(layout->names_.size()));
    if (inserted) layout->names_.push_back(name);
    layout->slot_of_input_.push_back(it->second);
  }
  return layout;
}

RowContext::RowContext() : layout_(empty_layout()) {}

RowContext::RowContext(RowLayoutPtr layout, std::vector<Value> values)
    : layout_(std::move(layout)), values_(std::move(values)) {}

RowContext::RowContext(const RowContext& other) : layout_(other.layout_), values_(other.values_), own_(other.own_) {
  // The copied positions stay right because own_ was copied in the same order.
  if (other.own_index_) own_index_ = std::make_unique<absl::flat_hash_map<std::string, uint32_t>>(*other.own_index_);
}

RowContext& RowContext::operator=(const RowContext& other) {
  // The copy is finished before this row changes, and the temporary selects the move assignment,
  // so this does not recurse.
  if (this != &other) *this = RowContext(other);
  return *this;
}

std::optional<size_t> RowContext::own_position(std::string_view name) const {
  // Once the index exists a miss in it is final, so an appended name left out of it could not be
  // found.
  if (own_index_) {
    auto found = own_index_->find(absl::string_view(name.data(), name.size()));
    if (found == own_index_->end()) return std::nullopt;
    return found->second;
  }
  for (size_t i = 0; i < own_.size(); ++i) {
    if (own_[i].first == name) return i;
  }
  return std::nullopt;
}

void RowContext::bind(std::string_view name, Value value) {
  if (std::optional<uint32_t> slot = layout_->find(name)) {
    values_[*slot] = std::move(value);
    return;
  }
  if (std::optional<size_t> position = own_position(name)) {
    own_[*position].second = std::move(value);
    return;
  }
  own_.emplace_back(std::string(name), std::move(value));
  if (own_index_) {
    own_index_->emplace(own_.back().first, static_cast<uint32_t>(own_.size() - 1));
  } else if (own_.size() > kOwnIndexThreshold) {
    // Built at the ninth appended name, covering positions 0 to 8; later appends add their own
    // entry above.
    own_index_ = std::make_unique<absl::flat_hash_map<std::string, uint32_t>>();
    for (size_t i = 0; i < own_.size(); ++i) own_index_->emplace(own_[i].first, static_cast<uint32_t>(i));
  }
}

// The pointer reaches into values_ or own_, so a later bind that appends may leave it dangling.
const Value* RowContext::find(std::string_view name) const {
  if (std::optional<uint32_t> slot = layout_->find(name)) return &values_[*slot];
  if (own_.empty()) return nullptr;
  if (std::optional<size_t> position = own_position(name)) return &own_[*position].second;
  return nullptr;
}

// REQUIRES: position < size(). With three layout values, position 4 is own_[1].
std::string_view RowContext::name_at(size_t position) const {
  if (position < values_.size()) return layout_->name(position);
  return own_[position - values_.size()].first;
}

const Value& RowContext::value_at(size_t position) const {
  if (position < values_.size()) return values_[position];
  return own_[position - values_.size()].second;
}

Value& RowContext::value_at(size_t position) {
  if (position < values_.size()) return values_[position];
  return own_[position - values_.size()].second;
}

RowContext row_context(std::vector<std::pair<std::string, Value>> pairs) {
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const auto& pair : pairs) names.push_back(pair.first);
  RowLayoutPtr layout = RowLayout::make(names);
  std::vector<Value> values(layout->size());
  const std::vector<uint32_t>& slots = layout->slot_of_input();
  // Pairs (a,1), (b,2), (a,3) have slots 0, 1, 0, so the values end as {3, 2}: the later pair wins
  // at the first position.
  for (size_t i = 0; i < pairs.size(); ++i) values[slots[i]] = std::move(pairs[i].second);
  return RowContext(std::move(layout), std::move(values));
}

void bind_row_context_value(RowContext& row, std::string_view name, Value value) { row.bind(name, std::move(value)); }

const Value* find_column_value(const RowContext& row, std::string_view name) { return row.find(name); }

Value lookup_column_value(const RowContext& row, std::string_view name) {
  const Value* value = row.find(name);
  return value ? *value : Value();
}

}  // namespace qel::engine
