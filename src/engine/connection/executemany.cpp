/*
 * Runs one statement over many parameter rows and returns a summed row count. An INSERT outside a
 * transaction goes to insert_many in one call; everything else is executed row by row through the
 * dispatcher. The row path opens an implicit transaction on a writer that has none, so that the
 * rows commit or roll back together. If the caller already has a transaction, a failing row only
 * marks it, and ending it stays with the caller.
 */
#include "engine/connection/executemany.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/catalog/ddl_cursor.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/dispatcher.h"
#include "engine/connection/statement_cache.h"
#include "engine/connection/write_classification.h"
#include "engine/exec/bulk_insert.h"
#include "engine/state/index_slots.h"
#include "engine/text_space.h"

namespace qel::engine {

namespace {

// Without the limit, a count of 2^63 would turn negative in the signed result; it is reported as
// 2^63 - 1 instead.
int64_t clamp_rowcount(uint64_t count) {
  return static_cast<int64_t>(std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

Result<ResultSet, EngineError> bulk_insert(EngineConnection& connection, std::string_view trimmed, bool guarded,
                                           std::vector<std::vector<Value>> rows) QEL_REQUIRES(connection.mutex()) {
  // This path bypasses dispatch_front, so it has to finish a pending replay itself before the
  // catalog is handed to insert_many.
  QEL_TRY(finish_pending_replay_if_needed(connection));
  QEL_ASSIGN_OR_RETURN(sql::Statement statement, prepare_statement(connection.statement_cache, trimmed));
  if (guarded && is_write_kind(statement)) {
    return readonly_write_error();
  }
  const auto* insert = std::get_if<sql::Insert>(&statement);
  if (insert == nullptr) {
    return EngineError::operational("executemany: expected an INSERT statement");
  }
  // The table's indexes are dropped before the insert, so none built on the old rows remains,
  // whether the insert succeeds or fails. The unique-key entry is kept, or created empty on first
  // use, and handles points into the map: the entry must not be erased while insert_many runs.
  forget_table_indexes(connection, insert->table);
  TableIndexHandles handles;
  handles.unique = &connection.unique_keys[insert->table];
  QEL_ASSIGN_OR_RETURN(DmlOutcome outcome, insert_many(*insert,
                                                       DmlContext{*connection.store, connection.meta,
                                                                  connection.catalog, connection.table_roots, false},
                                                       std::move(rows), handles));
  return dml_result(outcome.last_label, clamp_rowcount(outcome.rows_affected));
}

// The implicit transaction ends in a rollback: the store's own error is
// dropped, the row's (or the commit's) is the one reported.
void abandon_implicit_transaction(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  // A failed commit may already have been finished as a rollback, which clears in_txn, and
  // rollback_transaction requires it to be set.
  if (connection.in_txn) {
    (void)rollback_transaction(connection);
  }
}

Result<ResultSet, EngineError> generic_rows(EngineConnection& connection, std::string_view trimmed,
                                            std::vector<std::vector<Value>> rows) QEL_REQUIRES(connection.mutex()) {
  // Read before in_txn is set below; afterwards the caller's transaction and the implicit one
  // would look alike. On a read-only connection without a transaction both values are false, and a
  // failing row simply returns its error.
  const bool caller_transaction = connection.in_txn;
  const bool implicit = !caller_transaction && !connection.read_only;
  if (implicit) {
    if (auto begun = connection.store->begin_write(); !begun) {
      return store_error_to_engine_error(begun.error());
    }
    // With in_txn set, each row's statement joins this transaction instead of committing by
    // itself. Both failure flags start clear so that nothing left from earlier can block the
    // commit.
    connection.in_txn = true;
    connection.txn_write_failed = false;
    connection.txn_statement_failed = false;
  }
  uint64_t total = 0;
  // Shared by all rows on purpose. If row 1 writes and row 2 fails before writing, wrote is still
  // true, and the caller's transaction is marked torn because it holds part of this call.
  DmlProgress call_progress;
  for (std::vector<Value>& row : rows) {
    auto result = execute_tracked(connection, trimmed, BindParams{std::move(row), std::nullopt}, call_progress);
    if (!result) {
      if (caller_transaction) {
        connection.txn_write_failed = true;
        if (call_progress.wrote) connection.txn_statement_failed = true;
      } else if (implicit) {
        abandon_implicit_transaction(connection);
      }
      return std::move(result).error();
    }
    // Counts below 1 are skipped, since a negative one cast to unsigned would become a huge total.
    if (result->rowcount >= 1) total += static_cast<uint64_t>(result->rowcount);
  }
  // A row may have ended the implicit transaction itself (a COMMIT text).
  if (implicit && connection.in_txn) {
    if (auto committed = commit_transaction(connection); !committed) {
      abandon_implicit_transaction(connection);
      return std::move(committed).error();
    }
    if (connection.txn_write_failed) drop_all_indexes(connection);
    connection.txn_write_failed = false;
  }
  return dml_result(std::nullopt, clamp_rowcount(total));
}

}  // namespace

Result<ResultSet, EngineError> executemany(EngineConnection& connection, std::string_view sql,
                                           std::vector<std::vector<Value>> rows) {
  // An empty batch succeeds before the SQL is looked at, so neither a syntax error nor a refused
  // write is reported for it.
  if (rows.empty()) {
    return empty_result();
  }
  const std::string_view trimmed = trim_space(sql);
  const std::string key = ascii_upper(trimmed);
  const bool guarded = connection.read_only || connection.query_only;
  if (guarded && is_write_statement(key)) {
    return readonly_write_error();
  }
  // Inside a transaction an INSERT takes the row path, whose failure handling marks the caller's
  // transaction.
  if (key.size() > 5 && key.starts_with("INSERT") && !connection.in_txn) {
    return bulk_insert(connection, trimmed, guarded, std::move(rows));
  }
  if (guarded && route_statement(key) == StatementRoute::kPrepare) {
    // A write hidden from the text test (a leading comment) is refused
    // before a transaction is begun; a parse error is the first row's.
    if (auto statement = prepare_statement(connection.statement_cache, trimmed);
        statement && is_write_kind(*statement)) {
      return readonly_write_error();
    }
  }
  return generic_rows(connection, trimmed, std::move(rows));
}

}  // namespace qel::engine
