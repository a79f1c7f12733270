/*
 * Begins a store transaction only when the caller has none open, and settles it by commit or, from
 * the destructor, by rollback.
 */
#include "engine/exec/implicit_write_txn.h"

namespace qel::engine {

ImplicitWriteTxn::~ImplicitWriteTxn() {
  if (!finished_) (void)store_->rollback();
}

Result<ImplicitWriteTxn, EngineError> begin_implicit_write(store::Store& store, bool in_transaction) {
  if (!in_transaction) {
    auto begun = store.begin_write();
    if (!begun) return store_error_to_engine_error(begun.error());
  }
  return ImplicitWriteTxn(store, in_transaction);
}

Result<void, EngineError> finish_implicit_write(ImplicitWriteTxn txn) {
  if (txn.outer_) return {};
  auto committed = txn.store_->commit();
  if (!committed) return store_error_to_engine_error(committed.error());  // txn rolls back as it goes
  // Set only after the commit succeeded; the destructor of txn runs on return and would otherwise
  // roll back.
  txn.finished_ = true;
  return {};
}

}  // namespace qel::engine
