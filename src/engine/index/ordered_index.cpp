/*
 * Keeps one column's ordered map in step with its table's rows and answers range walks and bounds
 * from it. A build fills a private map and swaps it in; inserts and removals then edit single
 * rowid lists, looking through the shared handle first and taking an exclusive map only when
 * something will change. Edits do nothing until a build has succeeded, and a reset returns to that
 * state. Walks start from a key, which where_lower_bound can derive from a WHERE expression.
 */
#include "engine/index/ordered_index.h"

#include <algorithm>
#include <memory>

#include "engine/number_text.h"

namespace qel::engine {

Result<void, EngineError> build_ordered_index(OrderedIndex& index, ScanSource source,
                                              const std::vector<std::string>& table_columns) {
  if (index.built) return {};
  auto fresh = std::make_shared<OrderedIndexMap>();
  auto found = std::find(table_columns.begin(), table_columns.end(), index.column);
  if (found != table_columns.end()) {
    const ColumnMask mask = needed_column_mask(table_columns, {index.column});
    QEL_TRY(scan_build_ordered_index(source, mask, static_cast<size_t>(found - table_columns.begin()), *fresh));
  }
  // A failed scan has already returned, so map and flag change together or not at all. The handle
  // is replaced, not the map behind it, and other holders keep their contents.
  index.map = std::move(fresh);
  index.built = true;
  return {};
}

void ordered_index_insert(OrderedIndex& index, const RowContext& row, int64_t rowid) {
  if (!index.built) return;
  OrderedKey key = ordered_key_of(lookup_column_value(row, index.column));
  // A rowid already in place changes nothing: the map is not copied for it.
  if (auto present = index.map->find(key); present != index.map->end()) {
    auto position = std::lower_bound(present->second.begin(), present->second.end(), rowid);
    if (position != present->second.end() && *position == rowid) return;
  }
  // make_exclusive may point the handle at a clone, so `present` is not used from here on and the
  // key is looked up again. A new key starts with an empty list, which the insertion below fills
  // at once.
  std::vector<int64_t>& rowids = make_exclusive(index.map)[std::move(key)];
  // Inserting at the lower bound keeps the list ascending: 5 goes into {2, 9} before the 9.
  auto position = std::lower_bound(rowids.begin(), rowids.end(), rowid);
  if (position == rowids.end() || *position != rowid) rowids.insert(position, rowid);
}

void ordered_index_remove(OrderedIndex& index, const RowContext& row, int64_t rowid) {
  if (!index.built) return;
  const OrderedKey key = ordered_key_of(lookup_column_value(row, index.column));
  // Nothing to remove changes nothing: the map is not copied for it.
  auto present = index.map->find(key);
  if (present == index.map->end() ||
      std::find(present->second.begin(), present->second.end(), rowid) == present->second.end()) {
    return;
  }
  OrderedIndexMap& map = make_exclusive(index.map);
  // `present` may belong to the map before cloning, hence the second lookup. It cannot miss,
  // because a clone has the same entries.
  auto found = map.find(key);
  std::erase(found->second, rowid);
  if (found->second.empty()) map.erase(found);
}

// The first pass groups the rowids really present by key, the second rewrites each touched list
// once. Removing 3 and 7 from {1, 3, 7, 9} is one pass over the list that leaves {1, 9}.
void ordered_index_remove_rows(OrderedIndex& index, std::span<const std::pair<int64_t, Value>> rows) {
  if (!index.built || rows.empty()) return;
  // The rowids leaving each key that holds one of them (lists ascending).
  std::map<OrderedKey, std::vector<int64_t>> leaving;
  for (const auto& [rowid, value] : rows) {
    OrderedKey key = ordered_key_of(value);
    auto present = index.map->find(key);
    if (present == index.map->end() || !std::binary_search(present->second.begin(), present->second.end(), rowid)) {
      continue;
    }
    leaving[std::move(key)].push_back(rowid);
  }
  if (leaving.empty()) return;  // nothing to remove: the map is not copied
  OrderedIndexMap& map = make_exclusive(index.map);
  for (auto& entry : leaving) {
    std::vector<int64_t>& gone = entry.second;  // a lambda below reads it: no structured binding
    // Rows arrive in the caller's order, and the binary search below needs them sorted. A rowid
    // given twice does no harm.
    std::sort(gone.begin(), gone.end());
    auto found = map.find(entry.first);
    std::erase_if(found->second, [&](int64_t rowid) { return std::binary_search(gone.begin(), gone.end(), rowid); });
    if (found->second.empty()) map.erase(found);
  }
}

// `built` stays true, because an empty map is the full index of an empty table.
void ordered_index_clear(OrderedIndex& index) {
  if (!index.built) return;
  index.map = new_shared_map<OrderedIndexMap>();
}

void reset_ordered_index(OrderedIndex& index) {
  index.map = new_shared_map<OrderedIndexMap>();
  index.built = false;
}

std::vector<std::pair<OrderedKey, std::vector<int64_t>>> ordered_index_entries(const OrderedIndex& index,
                                                                               bool descending,
                                                                               const std::optional<OrderedKey>& start) {
  std::vector<std::pair<OrderedKey, std::vector<int64_t>>> entries;
  visit_ordered_entries(index, descending, start, [&](const OrderedKey& key, const std::vector<int64_t>& rowids) {
    entries.emplace_back(key, rowids);
    return true;
  });
  return entries;
}

std::vector<int64_t> ordered_index_rowids_desc(const OrderedIndex& index, uint64_t limit,
                                               const std::optional<std::string>& bound) {
  std::vector<int64_t> rowids;
  const std::optional<OrderedKey> start =
      bound ? std::optional<OrderedKey>(ordered_key_of(Value::text(*bound))) : std::nullopt;
  const OrderedIndexMap& map = *index.map;
  // The lowest entry still included. When every key lies below the bound this is end(), and the
  // result is empty.
  auto stop = start ? map.lower_bound(*start) : map.begin();
  for (auto entry = map.end(); entry != stop;) {
    --entry;
    rowids.insert(rowids.end(), entry->second.begin(), entry->second.end());
    // Tested after a whole list is appended: with limit 3 and lists of 2 and 4 rowids, 6 come
    // back.
    if (rowids.size() >= limit) break;
  }
  return rowids;
}

namespace {

// Nothing here means that the literal adds no bound, not that the comparison fails. Integer is
// tried before float, so the text '12' gives the key of the integer 12.
std::optional<OrderedKey> bound_candidate(const Value& literal) {
  if (literal.is_integer() || literal.is_real()) return ordered_key_of(literal);
  if (!literal.is_text()) return std::nullopt;
  const std::string& text = literal.as_text();
  if (std::optional<int64_t> integer = read_integer(text)) return ordered_key_of(Value::integer(*integer));
  if (std::optional<double> real = read_float(text)) return ordered_key_of(Value::real(*real));
  return ordered_key_of(literal);
}

}  // namespace

// Both sides of an AND must hold, so each comparison may raise the bound by itself: for column a,
// "a >= 3 AND a > 7 AND b > 9" gives 7. Other nodes, such as an OR, are passed over, which can
// leave the bound too low but not too high.
std::optional<OrderedKey> where_lower_bound(const sql::Expr* where, const std::string& column) {
  std::optional<OrderedKey> bound;
  std::vector<const sql::Expr*> pending;
  if (where != nullptr) pending.push_back(where);
  while (!pending.empty()) {
    const sql::Expr* node = pending.back();
    pending.pop_back();
    if (!node->is<sql::BinaryOp>()) continue;
    const auto& op = node->as<sql::BinaryOp>();
    if (op.op == "AND") {
      // Left before right, as a recursive walk would visit them.
      pending.push_back(op.right.get());
      pending.push_back(op.left.get());
      continue;
    }
    if (op.op != ">" && op.op != ">=") continue;
    if (!op.left->is<sql::Column>() || op.left->as<sql::Column>().name != column) continue;
    if (!op.right->is<sql::Literal>()) continue;
    std::optional<OrderedKey> candidate = bound_candidate(op.right->as<sql::Literal>().value);
    // The strict test keeps the earlier of two equal bounds, so the visiting order decides which
    // form of the key is returned.
    if (candidate && (!bound || compare_ordered_keys(*candidate, *bound) > 0)) bound = std::move(candidate);
  }
  return bound;
}

// Equal numbers of two forms (1 and 1.0) share one entry whose key is the
// form of its smallest rowid; which form that is after a change is not known
// here, so a numeric change leaves the index to be rebuilt.
void ordered_index_catch_up(OrderedIndex& index, const std::vector<std::pair<int64_t, RowContext>>& removed,
                            const std::vector<std::pair<int64_t, RowContext>>& added) {
  if (!index.built || (removed.empty() && added.empty())) return;
  // Both lists are checked before the first edit, so a reset never has to follow a half-applied
  // change.
  for (const auto* rows : {&removed, &added}) {
    for (const auto& [rowid, row] : *rows) {
      if (ordered_key_of(lookup_column_value(row, index.column)).cls == 1) {
        reset_ordered_index(index);
        return;
      }
    }
  }
  // Removals go first: a rowid in both lists with an unchanged value would otherwise lose the
  // entry just added for it.
  for (const auto& [rowid, row] : removed) ordered_index_remove(index, row, rowid);
  for (const auto& [rowid, row] : added) ordered_index_insert(index, row, rowid);
}

}  // namespace qel::engine
