// The two DDL routes: CREATE TABLE, and CREATE [UNIQUE] INDEX, ALTER TABLE
// and DROP TABLE.
//
// Order of a schema change (execute_ddl), so that memory never runs ahead
// of the store:
//   1. parse; the rest reads the parser's rendering of the statement (no
//      comments, single blanks), never the raw text;
//   2. apply the change to a copy of the catalog (an error changes nothing);
//   3. in one write transaction (the open explicit one, or one of its own):
//      the "ddl" row, a rename's "root" row, and a DROP COLUMN's rewrite of
//      every stored row with its generation bump;
//   4. only after that transaction commits (or the statement joined the
//      open one): swap in the catalog copy and the table-root changes, and
//      forget the in-memory state of a dropped, renamed or narrowed table.
// A failure in step 3 with a transaction of its own rolls it back and
// reloads the meta counters; inside an explicit transaction it marks the
// transaction torn, since the store may hold part of the change.
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

// CREATE TABLE: allocates the tree and logs the statement (record_create_table).
Result<void, EngineError> create_table_stmt(EngineConnection& connection, std::string_view trimmed_text)
    QEL_REQUIRES(connection.mutex());

// CREATE [UNIQUE] INDEX, ALTER TABLE, DROP TABLE.
Result<void, EngineError> execute_ddl(EngineConnection& connection, std::string_view trimmed_text)
    QEL_REQUIRES(connection.mutex());

// Drops the table's entries from every index map, both COUNT(*) caches
// (every filtered count keyed by it) and its unique-key sets.
void forget_table_state(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
