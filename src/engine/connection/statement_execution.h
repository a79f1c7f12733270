// The dispatcher's back half: one prepared INSERT, UPDATE, DELETE or SELECT
// run against the connection's executors.
//
// Writes: the table's index slots (an INSERT creates its id index and key
// sets, UPDATE and DELETE only the id index; the column index exists only for
// a table with column-index columns; the ordered index is passed only when
// present), then the executor, inside the open transaction or an implicit one
// of the executor's own. Nothing is published after an implicit commit. A
// write that affected at least one row raises the table's change counter. A
// failed write inside an explicit transaction marks it (note_failed_write):
// failed, and torn when the statement had already written.
//
// Reads: the plan, then the two COUNT(*) caches (count_caches.h, which keep
// their rules), then the slots (index_slots.h) and the SELECT executor, then
// the count remembered and the built indexes offered to other readers
// (publish_after_select, read_models.h).
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/binding.h"
#include "engine/exec/implicit_write_txn.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"
#include "sql/ast.h"

namespace qel::engine {

// REQUIRES: `statement` is an Insert, Update or Delete. `progress.wrote` is
// set once the statement wrote to the store (also when it failed later); a
// caller may pass one progress through several statements.
Result<ResultSet, EngineError> run_write_statement(EngineConnection& connection, const sql::Statement& statement,
                                                   BindParams params, DmlProgress& progress)
    QEL_REQUIRES(connection.mutex());

// Takes the statement over (the statement cache hands out copies).
Result<ResultSet, EngineError> run_select_statement(EngineConnection& connection, sql::SelectStatement select,
                                                    const std::string& trimmed_text, BindParams params)
    QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
