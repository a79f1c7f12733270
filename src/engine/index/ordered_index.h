// OrderedIndex: one column's values in the total order of OrderedKey ->
// ascending rowid lists. Holds NULL (class 0) too.
//
// Invariants: no list is empty; a list is ascending without duplicates; while
// `built` is false the map may hold nothing or part of the table.
//
// The map is shared copy-on-write (shared_map.h) with index snapshots and the
// sidecar cache: maintenance makes it exclusive first, a build or a reset
// installs a fresh handle.
//
// Thread safety: belongs to one connection; REQUIRES its mutex.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/index_keys.h"
#include "engine/eval/row_context.h"
#include "engine/index/shared_map.h"
#include "engine/scan/table_scan.h"
#include "sql/ast.h"

namespace qel::engine {

using OrderedIndexMap = OrderedScanMap;

struct OrderedIndex {
  std::string column;
  SharedMap<OrderedIndexMap> map = new_shared_map<OrderedIndexMap>();
  bool built = false;
};

// Nothing when built; else one page scan fills a fresh map that replaces
// `map` (a table without the column gives an empty built index). On an error
// the index is left as it was.
Result<void, EngineError> build_ordered_index(OrderedIndex& index, ScanSource source,
                                              const std::vector<std::string>& table_columns);

// Maintenance of a built index (no-ops otherwise).
void ordered_index_insert(OrderedIndex& index, const RowContext& row, int64_t rowid);
void ordered_index_remove(OrderedIndex& index, const RowContext& row, int64_t rowid);

// ordered_index_remove of every row, given as (rowid, its value of the
// index's column), each list rewritten once: the same map, copied only when
// some rowid is in it.
void ordered_index_remove_rows(OrderedIndex& index, std::span<const std::pair<int64_t, Value>> rows);
// A built index of a table left without rows: a fresh empty map.
void ordered_index_clear(OrderedIndex& index);

// A fresh empty map (the old handle released), not built, column kept.
void reset_ordered_index(OrderedIndex& index);

// A refresh's catch-up from the rows (rowid, row) that left and arrived.
// A change to a number resets the index instead (see the definition). An
// unbuilt index is left alone.
void ordered_index_catch_up(OrderedIndex& index, const std::vector<std::pair<int64_t, RowContext>>& removed,
                            const std::vector<std::pair<int64_t, RowContext>>& added);

// Entries with key >= start (all without a start), ascending; reversed when
// `descending`.
std::vector<std::pair<OrderedKey, std::vector<int64_t>>> ordered_index_entries(const OrderedIndex& index,
                                                                               bool descending,
                                                                               const std::optional<OrderedKey>& start);

// The same entries visited in place, without copying the map: `visit(key,
// rowids)` returns false to stop.
template <class Visit>
void visit_ordered_entries(const OrderedIndex& index, bool descending, const std::optional<OrderedKey>& start,
                           Visit&& visit) {
  const OrderedIndexMap& map = *index.map;
  const auto first = start ? map.lower_bound(*start) : map.begin();
  if (descending) {
    for (auto entry = map.end(); entry != first;) {
      --entry;
      if (!visit(entry->first, entry->second)) return;
    }
    return;
  }
  for (auto entry = first; entry != map.end(); ++entry) {
    if (!visit(entry->first, entry->second)) return;
  }
}

// The walk under a WHERE lower bound (where_lower_bound): the entries from
// `bound` as above, and, when the bound is a number other than NaN, the
// entry of the NaN keys too, which lies below every number: a NaN compares
// equal to every number in a WHERE, so it satisfies a numeric ">=" and the
// bound must not cut it off (the caller's re-test drops it for ">"). It is
// visited where the order puts it, first ascending, last descending.
template <class Visit>
void visit_bounded_entries(const OrderedIndex& index, bool descending, const std::optional<OrderedKey>& bound,
                           Visit&& visit) {
  const OrderedIndexMap& map = *index.map;
  auto nan_entry = map.end();
  if (bound && bound->cls == 1) {
    const auto* real = std::get_if<SortKey::Float>(&bound->key.repr);
    if (real == nullptr || !std::isnan(*real)) {
      // NaN is the least key of the numbers' class.
      auto first_number = map.lower_bound(OrderedKey{1, SortKey{SortKey::Float{std::nan("")}}});
      if (first_number != map.end() && first_number->first.cls == 1) {
        const auto* held = std::get_if<SortKey::Float>(&first_number->first.key.repr);
        if (held != nullptr && std::isnan(*held)) nan_entry = first_number;
      }
    }
  }
  bool go_on = true;
  if (nan_entry != map.end() && !descending) go_on = visit(nan_entry->first, nan_entry->second);
  if (go_on) {
    visit_ordered_entries(index, descending, bound, [&](const OrderedKey& key, const std::vector<int64_t>& rowids) {
      go_on = visit(key, rowids);
      return go_on;
    });
  }
  if (go_on && nan_entry != map.end() && descending) visit(nan_entry->first, nan_entry->second);
}

// Whole rowid lists of the entries from the greatest key down to the bound
// (Text(bound), inclusive; no bound: all), each list ascending; stops after
// the entry with which the count reaches `limit`. Always holds the first
// visited entry, so it can be longer than `limit`.
std::vector<int64_t> ordered_index_rowids_desc(const OrderedIndex& index, uint64_t limit,
                                               const std::optional<std::string>& bound);

// The greatest inclusive lower bound that the WHERE's top AND chain puts on
// `column` with ">" or ">=" against a literal on the right: Integer and Real
// give their key, Text reading as an integer or else a float gives that
// number's key, other Text its own; NULL and Blob give none. Walks AND
// chains of any length without recursion.
std::optional<OrderedKey> where_lower_bound(const sql::Expr* where, const std::string& column);

}  // namespace qel::engine
