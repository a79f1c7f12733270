/*
 * Turns one SQL text into a result, or into a parsed statement for the executors. An upper-cased
 * copy of the text picks the route, while the text in its own case is what gets run or parsed.
 * Before any route is taken, dispatch_front brings the connection into a usable state, so the
 * catalog that later steps read matches the store. execute_tracked then sends what dispatch_front
 * left unfinished to the select or the write executor and passes on whether anything was written.
 */
#include "engine/connection/dispatcher.h"

#include <utility>

#include "engine/catalog/ddl_cursor.h"
#include "engine/catalog/meta_table.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/ddl_routing.h"
#include "engine/connection/pragma.h"
#include "engine/connection/statement_cache.h"
#include "engine/connection/statement_execution.h"
#include "engine/connection/write_classification.h"
#include "engine/state/index_slots.h"
#include "engine/state/read_models.h"
#include "engine/state/refresh.h"
#include "engine/text_space.h"

namespace qel::engine {

namespace {

// Trailing ";" first, then trailing white space, then the first word.
std::string_view maintenance_word(std::string_view key) {
  // Semicolons go before blanks, and only once: "VACUUM ; ;" becomes "VACUUM ; ", then "VACUUM ;",
  // and the word scan below still yields "VACUUM".
  while (!key.empty() && key.back() == ';') {
    key.remove_suffix(1);
  }
  key = trim_space(key);
  // The scan moves byte by byte, and a space character of several bytes ends the word at its first
  // byte. "ANALYZE T" gives "ANALYZE"; a key without a space is returned whole.
  for (size_t at = 0; at < key.size(); ++at) {
    if (unicode_space_length(key, at) > 0) {
      return key.substr(0, at);
    }
  }
  return key;
}

// Gets both forms of the text: the upper-cased key would alter quoted names and literals, so the
// DDL routes receive only the trimmed original.
Result<ResultSet, EngineError> run_route(EngineConnection& connection, StatementRoute route, std::string_view trimmed,
                                         std::string_view key) QEL_REQUIRES(connection.mutex()) {
  switch (route) {
    case StatementRoute::kBegin: return begin_statement(connection);
    case StatementRoute::kCommit: return commit_statement(connection);
    case StatementRoute::kRollback: return rollback_statement(connection);
    case StatementRoute::kVacuum:
      // On a reader or inside a transaction VACUUM still succeeds, with an empty result and no
      // work done.
      if (!connection.read_only && !connection.in_txn) {
        QEL_TRY(compact_ddl_log(connection.meta, *connection.store));
      }
      return empty_result();
    case StatementRoute::kMaintenanceNoOp: return empty_result();
    case StatementRoute::kPragma: return emulate_pragma(connection, trimmed, key);
    case StatementRoute::kCreateTable: QEL_TRY(create_table_stmt(connection, trimmed)); return empty_result();
    case StatementRoute::kExecuteDdl: QEL_TRY(execute_ddl(connection, trimmed)); return empty_result();
    // dispatch_front keeps this route to itself, so reaching the error below means a caller
    // skipped that check.
    case StatementRoute::kPrepare: break;
  }
  return EngineError::programming("run_route: a prepared statement has no route");
}

}  // namespace

// A writer's reload keeps the vec_label marks it handed out.
Result<void, EngineError> finish_pending_replay_if_needed(EngineConnection& connection) {
  if (!connection.replay_pending) {
    return {};
  }
  if (connection.read_only) {
    return finish_pending_replay(connection);
  }
  // A failed reload returns here with replay_pending still set, so the next statement tries again.
  // The indexes go last, because they may describe rows or tables that the rollback undid.
  QEL_TRY(reload_after_rollback(*connection.store, connection.catalog, connection.table_roots, connection.meta));
  connection.replay_pending = false;
  drop_all_indexes(connection);
  return {};
}

StatementRoute route_statement(std::string_view key) {
  // Transaction words must equal the whole key. "COMMIT;" matches nothing here and ends in
  // kPrepare, whereas "VACUUM;" is still recognised because its first word is cut out below.
  if (key == "BEGIN" || key == "BEGIN DEFERRED" || key == "BEGIN IMMEDIATE" || key == "BEGIN EXCLUSIVE") {
    return StatementRoute::kBegin;
  }
  if (key == "COMMIT") {
    return StatementRoute::kCommit;
  }
  if (key == "ROLLBACK") {
    return StatementRoute::kRollback;
  }
  const std::string_view word = maintenance_word(key);
  if (word == "VACUUM") {
    return StatementRoute::kVacuum;
  }
  if (word == "ANALYZE" || word == "REINDEX") {
    return StatementRoute::kMaintenanceNoOp;
  }
  if (key.starts_with("PRAGMA ")) {
    return StatementRoute::kPragma;
  }
  if (key.starts_with("CREATE TABLE")) {
    return StatementRoute::kCreateTable;
  }
  if (key.starts_with("CREATE INDEX") || key.starts_with("CREATE UNIQUE INDEX") || key.starts_with("ALTER TABLE") ||
      key.starts_with("DROP TABLE")) {
    return StatementRoute::kExecuteDdl;
  }
  return StatementRoute::kPrepare;
}

Result<std::variant<ResultSet, PreparedStatement>, EngineError> dispatch_front(EngineConnection& connection,
                                                                               std::string_view sql) {
  using Outcome = std::variant<ResultSet, PreparedStatement>;
  // A view into the caller's buffer, valid only as long as sql is; the PreparedStatement returned
  // at the end therefore takes its own copy.
  const std::string_view trimmed = trim_space(sql);
  const std::string key = ascii_upper(trimmed);

  // The drain is a writer's, the fence check a reader's: their order does
  // not matter. A pending replay goes before both users of the catalog (the
  // drain builds read models) and after the fence (never replay on a
  // snapshot that is no longer valid).
  if (connection.read_only) {
    if (auto fenced = connection.store->check_snapshot_fence(); !fenced) {
      return store_error_to_engine_error(fenced.error());
    }
  }
  QEL_TRY(finish_pending_replay_if_needed(connection));
  if (!connection.read_only && !connection.in_txn) {
    drain_pending_publish(connection);
  }
  const bool guarded = connection.read_only || connection.query_only;
  // This check needs only the text, so a refused write costs no parse and cannot reach a route
  // that changes the store.
  if (guarded && is_write_statement(key)) {
    return readonly_write_error();
  }

  const StatementRoute route = route_statement(key);
  if (route != StatementRoute::kPrepare) {
    QEL_ASSIGN_OR_RETURN(ResultSet result, run_route(connection, route, trimmed, key));
    return Outcome(std::move(result));
  }

  QEL_ASSIGN_OR_RETURN(sql::Statement statement, prepare_statement(connection.statement_cache, trimmed));
  if (guarded && is_write_kind(statement)) {
    return readonly_write_error();
  }
  if (const auto* ddl = std::get_if<sql::Ddl>(&statement)) {
    switch (ddl_route(*ddl)) {
      case DdlRoute::kCreateTable: QEL_TRY(create_table_stmt(connection, trimmed)); break;
      case DdlRoute::kExecuteDdl: QEL_TRY(execute_ddl(connection, trimmed)); break;
      case DdlRoute::kNoOp: break;
    }
    return Outcome(empty_result());
  }
  return Outcome(PreparedStatement{std::string(trimmed), std::move(statement)});
}

Result<ResultSet, EngineError> execute(EngineConnection& connection, std::string_view sql, BindParams params) {
  DmlProgress progress;
  return execute_tracked(connection, sql, std::move(params), progress);
}

Result<ResultSet, EngineError> execute_tracked(EngineConnection& connection, std::string_view sql, BindParams params,
                                               DmlProgress& progress) {
  // An error from the front half leaves progress as it was, even if an earlier call had set it.
  QEL_ASSIGN_OR_RETURN(auto front, dispatch_front(connection, sql));
  if (auto* finished = std::get_if<ResultSet>(&front)) {
    // Erring towards "wrote" is the careful choice: executemany uses the flag to decide whether a
    // caller's transaction may still commit.
    progress.wrote = true;
    return std::move(*finished);
  }
  PreparedStatement& prepared = std::get<PreparedStatement>(front);
  if (auto* select = std::get_if<sql::SelectStatement>(&prepared.statement)) {
    return run_select_statement(connection, std::move(*select), prepared.trimmed_text, std::move(params));
  }
  return run_write_statement(connection, prepared.statement, std::move(params), progress);
}

}  // namespace qel::engine
