/*
 * Files rowids under (column, key text) and works out which WHERE clauses those lists can answer.
 * A build fills a fresh map from one scan; later changes come row by row, as a batch or as a
 * refresh's catch-up, and all of them skip an unbuilt index. They edit the map only after
 * make_exclusive, while build, clear and reset install another map, so other holders of the old
 * handle keep what they had. NULL has no key text, so it is neither filed nor found.
 * index_equality_terms touches no map: its terms are what column_index_lookup can be asked for.
 */
#include "engine/index/column_index.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "engine/eval/index_keys.h"

namespace qel::engine {

ColumnIndex new_column_index(std::vector<std::string> columns) {
  ColumnIndex index;
  index.columns = std::move(columns);
  return index;
}

Result<void, EngineError> build_column_index(ColumnIndex& index, ScanSource source,
                                             const std::vector<std::string>& table_columns) {
  if (index.built) return {};
  const absl::flat_hash_set<std::string> covered(index.columns.begin(), index.columns.end());
  std::vector<std::pair<size_t, std::string>> positions;
  // A covered column that the table lacks gets no position, so the scan files nothing under it.
  // With index columns {b, z} over a table (a, b, c), only (1, b) is handed to the scan.
  for (const std::string& column : index.columns) {
    auto found = std::find(table_columns.begin(), table_columns.end(), column);
    if (found != table_columns.end()) {
      positions.emplace_back(static_cast<size_t>(found - table_columns.begin()), column);
    }
  }
  // The scan writes to a separate map, and QEL_TRY returns before the assignments below when it
  // fails, so a partial result never replaces the old map.
  auto fresh = std::make_shared<ColumnIndexMap>();
  QEL_TRY(scan_build_col_index(source, needed_column_mask(table_columns, covered), positions, *fresh));
  index.map = std::move(fresh);
  index.built = true;
  index.lists_ascending = true;  // a build appends in ascending rowid order
  return {};
}

std::span<const int64_t> column_index_lookup(const ColumnIndexMap& map, const std::string& column, const Value& value) {
  if (map.empty()) return {};
  std::optional<std::string> key = index_key_string(value);
  if (!key) return {};
  auto found = map.find(std::make_pair(column, std::move(*key)));
  if (found == map.end()) return {};
  return found->second;
}

namespace {

void add_row(ColumnIndex& index, const RowContext& row, int64_t rowid, bool new_rowid) {
  if (!index.built) return;
  ColumnIndexMap& map = make_exclusive(index.map);
  for (const std::string& column : index.columns) {
    std::optional<std::string> key = index_key_string(lookup_column_value(row, column));
    if (!key) continue;
    // For a new key this creates an empty list, which the push below is sure to fill: the search
    // cannot find the rowid in an empty list.
    std::vector<int64_t>& rowids = map[std::make_pair(column, std::move(*key))];
    if (new_rowid || std::find(rowids.begin(), rowids.end(), rowid) == rowids.end()) {
      // Appending 5 to [3, 9] gives [3, 9, 5], so the flag falls. It covers the whole index: one
      // such list clears it for all, and later removals do not set it again.
      if (!rowids.empty() && rowids.back() > rowid) index.lists_ascending = false;
      rowids.push_back(rowid);
    }
  }
}

}  // namespace

void column_index_add_row(ColumnIndex& index, const RowContext& row, int64_t rowid) {
  add_row(index, row, rowid, false);
}

void column_index_add_new_row(ColumnIndex& index, const RowContext& row, int64_t rowid) {
  add_row(index, row, rowid, true);
}

void column_index_remove_row(ColumnIndex& index, const RowContext& row, int64_t rowid) {
  if (!index.built) return;
  ColumnIndexMap& map = make_exclusive(index.map);
  for (const std::string& column : index.columns) {
    std::optional<std::string> key = index_key_string(lookup_column_value(row, column));
    if (!key) continue;
    auto found = map.find(std::make_pair(column, std::move(*key)));
    if (found == map.end()) continue;
    // Erasing keeps the order of the remaining rowids, so lists_ascending needs no update. The
    // entry itself must go once its list is empty, since no empty list may stay in the map.
    std::erase(found->second, rowid);
    if (found->second.empty()) map.erase(found);
  }
}

namespace {

// A set of rowids, for the lists where many leave.
class RowidSet {
 public:
  explicit RowidSet(std::span<const int64_t> rowids) : rowids_(rowids) {
    // Up to kScanned rowids are searched in the span and set_ stays empty; from nine on, set_ is
    // filled. contains must branch on the same bound, or it would ask an empty set.
    if (rowids.size() > kScanned) set_.insert(rowids.begin(), rowids.end());
  }
  bool contains(int64_t rowid) const {
    if (rowids_.size() > kScanned) return set_.contains(rowid);
    return std::find(rowids_.begin(), rowids_.end(), rowid) != rowids_.end();
  }

 private:
  static constexpr size_t kScanned = 8;
  // Borrowed, not copied: the vector behind it must stay alive and unchanged while the set is in
  // use.
  std::span<const int64_t> rowids_;
  absl::flat_hash_set<int64_t> set_;
};

// Rowids leaving their lists. A list that ends with the rowid loses it at
// once; any other gathers the rowids that leave it and is filtered once,
// when the departures are finished. Lists left empty are erased then, so
// that the lists kept for later stay where they are.
class Departures {
 public:
  explicit Departures(ColumnIndexMap& map) : map_(map) {}

  // On [4, 7, 9], the departures 9, 4, 7 run as follows: 9 is popped, 4 is not last and is put
  // off, 7 is popped. finish then filters 4 out of [4] and erases the emptied list.
  void leave(const std::string& column, const std::string& key, int64_t rowid) {
    auto found = map_.find(ColumnKeyView(column, key));
    if (found == map_.end() || found->second.empty()) return;
    std::vector<int64_t>& rowids = found->second;
    if (rowids.back() != rowid) {
      // The iterator is kept until finish. That works because leave neither inserts into the map
      // nor erases from it; arrivals must therefore wait until finish has run.
      later_.emplace_back(found, rowid);
      return;
    }
    rowids.pop_back();
    if (rowids.empty()) emptied_.push_back(found);
  }

  void finish() {
    // Sorting by the address of the list brings all departures from one list together. The order
    // between lists, and of the rowids within a group, has no effect on the result.
    std::sort(later_.begin(), later_.end(),
              [](const auto& a, const auto& b) { return &a.first->second < &b.first->second; });
    std::vector<int64_t> leaving;
    for (size_t first = 0; first < later_.size();) {
      const ColumnIndexMap::iterator list = later_[first].first;
      size_t end = first;
      leaving.clear();
      while (end < later_.size() && later_[end].first == list) leaving.push_back(later_[end++].second);
      // Moved on before the checks below, so that the continue for an emptied list still advances
      // the loop.
      first = end;
      // A list that emptied already (its rowids here were not in it) is
      // listed for erasing once. A rowid that no list holds is no fault of
      // the caller's this loop may stop on: it only has nothing to remove.
      if (list->second.empty()) continue;
      const RowidSet gone(leaving);
      // One pass over the list removes the whole group, however many rowids it has.
      std::erase_if(list->second, [&](int64_t rowid) { return gone.contains(rowid); });
      if (list->second.empty()) emptied_.push_back(list);
    }
    for (const ColumnIndexMap::iterator& list : emptied_) map_.erase(list);  // the others stay valid
    later_.clear();
    emptied_.clear();
  }

 private:
  ColumnIndexMap& map_;
  std::vector<std::pair<ColumnIndexMap::iterator, int64_t>> later_;
  std::vector<ColumnIndexMap::iterator> emptied_;
};

// Rowids arriving at lists, gathered per list in order, then appended list
// by list; a rowid the list already holds stays where it is.
class Arrivals {
 public:
  void arrive(const std::string& column, std::string key, int64_t rowid) {
    // The lookup goes through a view, so a ColumnKey is built only for the first arrival under a
    // key.
    auto found = arriving_.find(ColumnKeyView(column, key));
    if (found == arriving_.end()) found = arriving_.try_emplace(ColumnKey(column, std::move(key))).first;
    found->second.push_back(rowid);
  }

  void finish(ColumnIndex& index, ColumnIndexMap& map) {
    for (auto& [key, arriving] : arriving_) {
      std::vector<int64_t>& rowids = map[key];
      // Holds what the list had before this batch and is not extended by the appends below. A
      // rowid arriving twice under one key would be filed twice, which is why a batch may carry
      // only one change per rowid and column.
      absl::flat_hash_set<int64_t> held;
      if (!rowids.empty()) held.insert(rowids.begin(), rowids.end());
      for (int64_t rowid : arriving) {
        if (held.contains(rowid)) continue;
        if (!rowids.empty() && rowids.back() > rowid) index.lists_ascending = false;
        rowids.push_back(rowid);
      }
    }
  }

 private:
  absl::flat_hash_map<ColumnKey, absl::InlinedVector<int64_t, 1>, ColumnKeyHash, ColumnKeyEq> arriving_;
};

}  // namespace

void column_index_apply_changes(ColumnIndex& index, std::span<const ColumnValueChange> changes) {
  if (!index.built || changes.empty()) return;
  ColumnIndexMap& map = make_exclusive(index.map);
  Departures departures(map);
  Arrivals arrivals;
  for (const ColumnValueChange& change : changes) {
    if (same_index_key(change.before, change.after)) continue;
    // change.column counts within index.columns, not within the table's columns.
    const std::string& column = index.columns[change.column];
    // A NULL on either side yields no key: NULL to 'a' is an arrival alone, 'a' to NULL a
    // departure alone.
    if (std::optional<std::string> key = index_key_string(change.before)) departures.leave(column, *key, change.rowid);
    if (std::optional<std::string> key = index_key_string(change.after)) {
      arrivals.arrive(column, std::move(*key), change.rowid);
    }
  }
  // Departures finish first, because inserting a new key may invalidate the iterators they hold.
  // If row 5 goes from a to b and row 6 from b to a, the lists a:[5] and b:[6] are both emptied
  // and erased, then made anew as b:[5] and a:[6].
  departures.finish();
  arrivals.finish(index, map);
}

// The index stays built, so a lookup that finds nothing still proves absence. With no lists left,
// the ascending flag holds trivially.
void column_index_clear(ColumnIndex& index) {
  if (!index.built) return;
  index.map = new_shared_map<ColumnIndexMap>();
  index.lists_ascending = true;
}

// Unlike column_index_clear this drops `built`, so maintenance is skipped until the next build and
// a missing key proves nothing.
void reset_column_index(ColumnIndex& index) {
  index.map = new_shared_map<ColumnIndexMap>();
  index.built = false;
  index.lists_ascending = true;
}

namespace {

using Terms = std::vector<std::pair<std::string, Value>>;

bool covers(const std::vector<std::string>& columns, const std::string& name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// The answer of a node that is neither AND nor OR.
std::optional<Terms> leaf_terms(const sql::Expr& node, const std::vector<std::string>& columns) {
  if (node.is<sql::BinaryOp>()) {
    const auto& op = node.as<sql::BinaryOp>();
    if (op.op != "=" && op.op != "==") return std::nullopt;
    const sql::Expr* column = nullptr;
    const sql::Expr* literal = nullptr;
    if (op.left->is<sql::Column>() && op.right->is<sql::Literal>()) {
      column = op.left.get();
      literal = op.right.get();
    } else if (op.right->is<sql::Column>() && op.left->is<sql::Literal>()) {
      column = op.right.get();
      literal = op.left.get();
    } else {
      return std::nullopt;
    }
    const std::string& name = column->as<sql::Column>().name;
    if (!covers(columns, name)) return std::nullopt;
    // A NULL literal is accepted as a term too; its lookup gives no rowids, which agrees with =
    // never being true for NULL.
    return Terms{{name, literal->as<sql::Literal>().value}};
  }
  if (node.is<sql::InList>()) {
    const auto& in = node.as<sql::InList>();
    if (!in.operand->is<sql::Column>()) return std::nullopt;
    const std::string& name = in.operand->as<sql::Column>().name;
    if (!covers(columns, name)) return std::nullopt;
    Terms terms;
    terms.reserve(in.items.size());
    for (const sql::ExprPtr& item : in.items) {
      // One item that is not a literal refuses the whole list, since rows matching only that item
      // would be missed.
      if (!item->is<sql::Literal>()) return std::nullopt;
      terms.emplace_back(name, item->as<sql::Literal>().value);
    }
    if (terms.empty()) return std::nullopt;
    return terms;
  }
  return std::nullopt;
}

bool is_chain_op(const sql::Expr& node, const char* op) {
  return node.is<sql::BinaryOp>() && node.as<sql::BinaryOp>().op == op;
}

}  // namespace

// For an AND the terms come from one side only, so the rows they lead to are candidates and the
// full WHERE must still be tested on them. With only id covered, x > 5 AND id = 3 gives (id, 3),
// while the same two joined by OR give nothing.
std::optional<Terms> index_equality_terms(const sql::Expr& where, const std::vector<std::string>& columns) {
  // Post-order walk with an explicit stack: each AND/OR frame waits for its
  // left answer, then its right one. AND short-cuts: when its left side
  // answers, the right side is never looked at.
  struct Frame {
    const sql::Expr* node;
    bool is_and;
    int stage = 0;  // 0: left pending, 1: right pending
    std::optional<Terms> left;
  };
  std::vector<Frame> stack;
  std::optional<Terms> answer;
  const sql::Expr* next = &where;
  while (true) {
    if (next != nullptr) {
      if (is_chain_op(*next, "AND") || is_chain_op(*next, "OR")) {
        stack.push_back(Frame{next, is_chain_op(*next, "AND"), 0, std::nullopt});
        next = stack.back().node->as<sql::BinaryOp>().left.get();
        continue;
      }
      answer = leaf_terms(*next, columns);
      next = nullptr;
    }
    if (stack.empty()) break;
    // This reference is not used after the stack grows: a push happens only on a later turn of the
    // loop, which fetches the top frame again.
    Frame& frame = stack.back();
    const auto& op = frame.node->as<sql::BinaryOp>();
    if (frame.stage == 0) {
      if (frame.is_and && answer) {
        stack.pop_back();  // the left answer stands for the AND
        continue;
      }
      // Rows matching only the unanswered side could not be found through the index, so the right
      // side need not be walked.
      if (!frame.is_and && !answer) {
        stack.pop_back();  // OR needs both sides
        continue;
      }
      frame.left = std::exchange(answer, std::nullopt);
      frame.stage = 1;
      next = op.right.get();
      continue;
    }
    if (!frame.is_and && answer) {
      // left is set here, because an OR without a left answer was popped at stage 0. For a = 1 OR
      // b = 2 the result is (a, 1), (b, 2). If the right side has no answer, the OR has none
      // either.
      Terms joined = std::move(*frame.left);
      joined.insert(joined.end(), std::make_move_iterator(answer->begin()), std::make_move_iterator(answer->end()));
      answer = std::move(joined);
    }
    // AND at stage 1: the right answer (or none) stands.
    stack.pop_back();
  }
  if (answer && answer->empty()) return std::nullopt;
  return answer;
}

void column_index_catch_up(ColumnIndex& index, const std::vector<std::pair<int64_t, RowContext>>& removed,
                           const std::vector<std::pair<int64_t, RowContext>>& added) {
  if (!index.built || (removed.empty() && added.empty())) return;
  // Removals come first, so a changed row present in both lists leaves its old keys before it is
  // filed under the new ones.
  for (const auto& [rowid, row] : removed) column_index_remove_row(index, row, rowid);
  // Each rowid where a build would put it: the lists stay ascending.
  ColumnIndexMap& map = make_exclusive(index.map);
  for (const auto& [rowid, row] : added) {
    for (const std::string& column : index.columns) {
      std::optional<std::string> key = index_key_string(lookup_column_value(row, column));
      if (!key) continue;
      std::vector<int64_t>& rowids = map[std::make_pair(column, std::move(*key))];
      // The binary search needs a list that is already ascending. Rowid 5 goes into [2, 9] as [2,
      // 5, 9], where an append would give [2, 9, 5]; a rowid already present is not entered again.
      auto position = std::lower_bound(rowids.begin(), rowids.end(), rowid);
      if (position == rowids.end() || *position != rowid) rowids.insert(position, rowid);
    }
  }
}

}  // namespace qel::engine
