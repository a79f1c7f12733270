#include "engine/connection/commit_rollback.h"

#include <utility>

#include "engine/catalog/meta_table.h"
#include "engine/connection/write_classification.h"
#include "engine/state/index_slots.h"
#include "engine/state/read_models.h"

namespace qel::engine {

namespace {

EngineError torn_transaction_error() {
  return EngineError::operational("a failed statement must be rolled back first");
}

// The connection's side of a store rollback that has happened (or was
// attempted): flags cleared, indexes dropped, schema and counters reloaded.
Result<void, EngineError> finish_rollback(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  connection.in_txn = false;
  connection.txn_write_failed = false;
  connection.txn_statement_failed = false;
  drop_all_indexes(connection);
  auto reloaded = reload_after_rollback(*connection.store, connection.catalog, connection.table_roots, connection.meta);
  if (!reloaded) {
    // The catalog may describe DDL the store no longer holds: nothing may
    // read it until a replay succeeds.
    connection.replay_pending = true;
  }
  return reloaded;
}

void after_commit(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  if (connection.txn_write_failed) {
    drop_all_indexes(connection);
  } else {
    post_commit_publish(connection);
  }
  connection.txn_write_failed = false;
}

}  // namespace

Result<void, EngineError> commit_transaction(EngineConnection& connection) {
  if (connection.txn_statement_failed) {
    return torn_transaction_error();
  }
  if (auto committed = connection.store->commit(); !committed) {
    EngineError error = store_error_to_engine_error(committed.error());
    if (!connection.store->in_txn()) {
      // The store undid the transaction itself (a failed journal commit).
      // Its own rollback is then a no-op on the file that also restores the
      // store's cached entry counts; the connection finishes as a rollback.
      (void)connection.store->rollback();
      (void)finish_rollback(connection);
    }
    return error;
  }
  connection.in_txn = false;
  return {};
}

// The store's rollback error comes first: it is the one that says the file
// may not be as it was.
Result<void, EngineError> rollback_transaction(EngineConnection& connection) {
  auto rolled_back = connection.store->rollback();
  if (!rolled_back && connection.store->in_txn()) {
    // The store could not undo the transaction (a journal commit that failed
    // past its commit point) and still holds it: its pages are what reads
    // see. The connection stays in it, torn, so nothing commits it or takes
    // it for undone; the next ROLLBACK tries the undo again.
    connection.txn_write_failed = true;
    connection.txn_statement_failed = true;
    drop_all_indexes(connection);
    return store_error_to_engine_error(rolled_back.error());
  }
  auto reloaded = finish_rollback(connection);
  if (!rolled_back) {
    return store_error_to_engine_error(rolled_back.error());
  }
  return reloaded;
}

Result<ResultSet, EngineError> begin_statement(EngineConnection& connection) {
  if (connection.in_txn) {
    return EngineError::operational("cannot start a transaction within a transaction");
  }
  if (connection.read_only) {
    return readonly_write_error();
  }
  if (auto begun = connection.store->begin_write(); !begun) {
    return store_error_to_engine_error(begun.error());
  }
  connection.in_txn = true;
  connection.txn_write_failed = false;
  connection.txn_statement_failed = false;
  return empty_result();
}

Result<ResultSet, EngineError> commit_statement(EngineConnection& connection) {
  if (!connection.in_txn) {
    return EngineError::operational("cannot commit - no transaction is active");
  }
  QEL_TRY(commit_transaction(connection));
  after_commit(connection);
  return empty_result();
}

Result<ResultSet, EngineError> rollback_statement(EngineConnection& connection) {
  if (!connection.in_txn) {
    return EngineError::operational("cannot rollback - no transaction is active");
  }
  QEL_TRY(rollback_transaction(connection));
  return empty_result();
}

Result<void, EngineError> commit_connection(EngineConnection& connection) {
  if (connection.in_txn) {
    QEL_TRY(commit_transaction(connection));
  }
  after_commit(connection);
  return {};
}

Result<void, EngineError> rollback_connection(EngineConnection& connection) {
  if (!connection.in_txn) {
    connection.txn_write_failed = false;
    connection.txn_statement_failed = false;
    drop_all_indexes(connection);
    return {};
  }
  return rollback_transaction(connection);
}

void note_failed_write(EngineConnection& connection, const DmlProgress& progress) {
  if (!connection.in_txn) {
    return;
  }
  connection.txn_write_failed = true;
  if (progress.wrote) {
    connection.txn_statement_failed = true;
  }
}

}  // namespace qel::engine
