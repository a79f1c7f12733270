// SELECT with expression items (COALESCE(...) AS name and the like): rows
// from column-index candidates when the table keeps a column index and the
// statement has a WHERE, else from the limited page scan, which stops after
// LIMIT + OFFSET matches when there is no ORDER BY (the sum saturates), or,
// under ORDER BY with a positive LIMIT, keeps only the first LIMIT + OFFSET
// rows of the sort. Then "rowid" is bound, rows sorted, LIMIT 0 honoured,
// items evaluated, OFFSET and LIMIT applied.
//
// Thread safety: REQUIRES the connection mutex.
#pragma once

#include <optional>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/row_context.h"
#include "engine/exec/select_output.h"
#include "engine/index/column_index.h"
#include "engine/plan/planner.h"
#include "engine/scan/table_scan.h"
#include "store/store.h"

namespace qel::engine {

// The rows the column index names for the WHERE's equality terms that pass
// the whole WHERE (each tested once), in rowid order, read with one
// ascending get_many, "_rowkey" bound; none when the index cannot answer
// the WHERE. Builds the index when needed. With `matches_needed` the
// records are read in rowid order only until that many rows have passed
// the WHERE: the rows returned are its first `matches_needed` matches (all
// of them when there are fewer), and the records past them are neither
// read nor checked. With `mask` only the flagged columns are decoded, the
// others read NULL. `records_read` receives how many records were tested.
Result<std::optional<std::vector<RowContext>>, EngineError> column_index_candidates(
    store::Store& store, uint32_t root, const std::vector<std::string>& column_names, const sql::Expr& where,
    ColumnIndex& index, std::optional<uint64_t> matches_needed = std::nullopt, const ColumnMask* mask = nullptr,
    size_t* records_read = nullptr);

struct FilteredSelect {
  const std::vector<sql::ProjectionItem>* items = nullptr;
  const sql::Expr* where = nullptr;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  const SelectPlan* plan = nullptr;  // its ORDER BY keys
  bool has_vec_label_key = false;
};

// The columns the statement reads (the WHERE's, the ORDER BY keys' but
// "rowid", the items'), as the scan of select_filtered_rows decodes them.
ColumnMask filtered_select_mask(const std::vector<std::string>& column_names, const FilteredSelect& select);

Result<SelectOutput, EngineError> select_filtered_rows(store::Store& store, uint32_t root,
                                                       const std::vector<std::string>& column_names,
                                                       const FilteredSelect& select,
                                                       std::optional<std::vector<RowContext>> candidates);

}  // namespace qel::engine
