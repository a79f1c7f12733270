// The statement dispatcher's front half: everything a statement goes
// through before its executor.
//
// Order (each step may end the statement with a result or an error):
//   1. trim Unicode white space; the key text is the ASCII upper-case copy;
//   2. read-only: check the snapshot fences; then finish a pending replay
//      (nothing may read a stale catalog);
//   3. read-write, outside a transaction: publish held-back read models;
//   4. write guard on the key text (read_only or query_only);
//   5. the exact transaction words;
//   6. maintenance words (first word after trailing ";" and white space):
//      VACUUM compacts the DDL log on a writer outside a transaction,
//      ANALYZE and REINDEX do nothing;
//   7. prefix routes: "PRAGMA ", "CREATE TABLE", and CREATE [UNIQUE] INDEX,
//      ALTER TABLE, DROP TABLE;
//   8. prepare through the statement cache, then refuse by parsed kind on a
//      read_only or query_only connection (a comment before the write word
//      hides it from step 4);
//   9. DDL by parsed kind: "create_table" and the other DDL kinds take the
//      logging routes of step 7, kind "pragma" (EXPLAIN) changes nothing.
// What remains is an INSERT, UPDATE, DELETE or SELECT for the executors
// (statement_execution.h); `execute` runs both halves.
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/binding.h"
#include "engine/exec/implicit_write_txn.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"
#include "sql/ast.h"

namespace qel::engine {

// What steps 5 to 7 make of a key text.
enum class StatementRoute {
  kBegin,
  kCommit,
  kRollback,
  kVacuum,
  kMaintenanceNoOp,  // ANALYZE, REINDEX
  kPragma,
  kCreateTable,
  kExecuteDdl,
  kPrepare,  // everything else: parsed and run by kind
};
StatementRoute route_statement(std::string_view key);

// A statement for the executors: its trimmed text and parsed form.
struct PreparedStatement {
  std::string trimmed_text;
  sql::Statement statement;
};

// Steps 1 to 9: the statement's result when the front half finished it,
// else the prepared statement (INSERT, UPDATE, DELETE or SELECT).
Result<std::variant<ResultSet, PreparedStatement>, EngineError> dispatch_front(EngineConnection& connection,
                                                                               std::string_view sql)
    QEL_REQUIRES(connection.mutex());

// The one entry of every SQL statement: the front half, then the executors.
// `params` holds positional values or (a dict was given) named ones.
Result<ResultSet, EngineError> execute(EngineConnection& connection, std::string_view sql, BindParams params)
    QEL_REQUIRES(connection.mutex());

// execute, telling whether the statement wrote to the store: set by a DML
// statement's first write (kept when it fails later), and by any statement
// the front half finished (DDL, PRAGMA and the other words: counted as
// writes without looking closer). `progress` accumulates across calls.
Result<ResultSet, EngineError> execute_tracked(EngineConnection& connection, std::string_view sql, BindParams params,
                                               DmlProgress& progress) QEL_REQUIRES(connection.mutex());

// A writer whose reload after a rollback failed reloads now; a reader
// replays at its snapshot. Nothing may read the catalog before this
// succeeds.
Result<void, EngineError> finish_pending_replay_if_needed(EngineConnection& connection)
    QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
