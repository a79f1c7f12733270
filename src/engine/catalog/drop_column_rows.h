// Stored rows after ALTER TABLE ... DROP COLUMN.
//
// Table rows are records of one value per column in catalog order and are
// read back by position. Dropping a column only from the catalog would make
// every later column read its left neighbour's value, and after dropping the
// last column a later ADD COLUMN would read the dropped values back. So every
// DROP COLUMN that removed a column is followed, in the same transaction as
// its "ddl" row, by a rewrite of each stored row without the dropped
// positions, and the table's write generation is raised (indexes built,
// published or persisted over the old rows must not be used again).
//
// Thread safety: none; callers hold the connection mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/catalog/catalog.h"
#include "engine/catalog/meta_table.h"
#include "engine/engine_error.h"
#include "store/store.h"

namespace qel::engine {

// The positions of the columns DROP COLUMN would remove (every column named
// exactly `column`), in the catalog as it is before the drop; ascending.
std::vector<size_t> dropped_column_positions(const Catalog& catalog, std::string_view table, std::string_view column);

// Rewrites every row of the table's tree without the values at `positions`
// (ascending; positions past a short row's end are simply absent), then
// bumps the table's generation. Runs inside the open transaction, or in one
// of its own when `in_transaction` is false. Returns the rows rewritten.
// Store failures come back through store_error_to_engine_error, an
// undecodable row as "row decode: {e}"; with its own transaction nothing of
// the rewrite stays after a failure.
Result<uint64_t, EngineError> drop_column_from_rows(MetaState& meta, store::Store& store, std::string_view table,
                                                    uint32_t root, const std::vector<size_t>& positions,
                                                    bool in_transaction);

}  // namespace qel::engine
