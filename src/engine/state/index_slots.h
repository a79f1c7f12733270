// The index slots of one connection: finding, creating and forgetting the
// in-memory indexes it keeps per table, and handing a statement the ones it
// may use.
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include <optional>
#include <string>

#include "engine/exec/select.h"
#include "engine/index/table_index_handles.h"
#include "engine/plan/planner.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

// Empties the three index maps and both COUNT(*) caches (the key sets too).
void drop_all_indexes(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// Forgets one table's id, column and ordered indexes and its COUNT(*)
// entries (every filtered count keyed by it); its key sets stay.
void forget_table_indexes(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

// The table's ColumnIndex, created over its column-index columns when
// absent; null when the table has no column-index columns.
ColumnIndex* column_slot(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

// The index structures an INSERT on `table` receives: id index and key sets
// created when absent, the column index through column_slot, the ordered
// index only when present.
TableIndexHandles insert_slots(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

// The same for UPDATE and DELETE, creating nothing but the id index.
TableIndexHandles existing_slots(EngineConnection& connection, const std::string& table)
    QEL_REQUIRES(connection.mutex());

// The column an ordered index may cover: `column` when at least one of the
// table's declared indexes on it has no WHERE clause.
std::optional<std::string> ordered_column_candidate(const Catalog& catalog, const std::string& table,
                                                    const std::string& column);

// The table's one ordered index, for `column`: an entry for another column
// is replaced by a new, unbuilt one.
OrderedIndex& ordered_index_slot(EngineConnection& connection, const std::string& table, const std::string& column)
    QEL_REQUIRES(connection.mutex());

// The indexes a SELECT on a catalog table may use: the id index (created
// when absent), the column index through column_slot, and the ordered index
// of the column its ORDER BY with a LIMIT, or its MIN/MAX, is on, when a
// declared index without a WHERE covers that column. None for the schema
// listing or dbstat.
SelectIndexes select_slots(EngineConnection& connection, const SelectPlan& plan) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
