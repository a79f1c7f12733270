// SELECT execution: one planned SELECT against the catalog, the store and the
// table's in-memory indexes, giving the output names and materialised rows.
//
// Sources: the schema listing (five columns, filtered like a table), the
// page-statistics view "dbstat" (one row: page count x 4096, kept at 4096
// although store pages are 8192 bytes; an unreadable page count reads 0), or
// a table. A table's rows come from the first access path that applies, in
// this fixed order:
//   A1  expression items            filtered_select (LIMIT+OFFSET pushed
//                                   into the scan without ORDER BY)
//   A2  GROUP BY                     execute_group_by
//   A3  COUNT(*) without ORDER BY    entry count (no WHERE: no cell visited)
//                                    or a counting scan of the WHERE columns
//   A4  MIN/MAX on the ordered col   walk of the ordered index, first row kept
//   A5  id = 'text' with LIMIT > 0   id index (or the whole-table fallback)
//   A6  id IN (...) with an id index id index, in IN-list order
//   A7  column-index equality terms  one ascending get_many
//   A8  ORDER BY col DESC LIMIT n    whole key groups down to a Text bound
//   A9  ORDER BY col LIMIT n         whole key groups until OFFSET+LIMIT rows
//   A10 LIMIT 0                      nothing read
//   A11 scan                         projected scan, or the full scan for a
//                                    "*" list or an aggregate
// Every fetched row is tested against the whole WHERE again; a rowid an
// index names but the tree lacks is skipped (A5 and A6 look the id up by a
// whole-table read instead). An id index that has seen one text on two rows
// answers A5 and A6 through that whole-table read too, so the row returned
// is the first in rowid order, the same as without an index.
//
// Side effects: only builds of the index handles passed in (a completed
// build stays when the statement fails later) and the store's counters.
//
// Thread safety: REQUIRES the connection mutex; the handles are exclusive
// for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/catalog/catalog.h"
#include "engine/engine_error.h"
#include "engine/exec/select_output.h"
#include "engine/index/column_index.h"
#include "engine/index/id_index.h"
#include "engine/index/ordered_index.h"
#include "engine/plan/planner.h"
#include "sql/ast.h"
#include "store/store.h"

namespace qel::engine {

struct SelectContext {
  store::Store& store;
  const Catalog& catalog;
  const TableRoots& roots;
};

// Any handle may be null.
struct SelectIndexes {
  IdIndex* id = nullptr;
  ColumnIndex* column = nullptr;
  OrderedIndex* ordered = nullptr;
};

// `dict_supplied`: the parameters came with a dict (the plan's named map is
// then the one bound).
Result<SelectOutput, EngineError> execute_select(const SelectPlan& plan, SelectContext context, SelectIndexes indexes,
                                                 bool dict_supplied = false);
// The dispatcher's entry; forwards.
Result<SelectOutput, EngineError> run_select(const SelectPlan& plan, SelectContext context, SelectIndexes indexes,
                                             bool dict_supplied = false);

struct DescWalkBound {
  std::optional<std::string> bound;
  uint64_t limit = 0;
};
// Whether the descending walk (A8) answers the plan: first ORDER BY key
// descending on `column`, not datetime, no second key, no OFFSET > 0,
// LIMIT n > 0, and the WHERE absent or an AND chain of `column > 'text'` /
// `column >= 'text'` whose texts read as neither an integer nor a float (a
// numeric text would bound Text keys while numbers sort below every Text,
// dropping rows). The bound is the bytewise greatest text. `where` is the
// bound WHERE. Walks AND chains of any length without recursion.
std::optional<DescWalkBound> ordered_desc_walk_bound(const SelectPlan& plan, const sql::Expr* where,
                                                     const std::string& column, std::optional<int64_t> limit,
                                                     std::optional<int64_t> offset);

// Tree::entry_count of the table's tree.
Result<uint64_t, EngineError> table_entry_count(store::Store& store, uint32_t root);

}  // namespace qel::engine
