// ImplicitWriteTxn: the statement-level write transaction of INSERT, UPDATE
// and DELETE, and the outcome every DML executor returns.
//
// Outside a transaction the guard begins one and the statement commits it
// with finish(); inside one (explicit BEGIN, or the batch transaction of the
// bulk insert) it begins and commits nothing. A guard destroyed unfinished
// (an error return between begin and finish) rolls its own transaction back;
// so does a failed commit. A rollback failure is ignored: the statement's
// own error is the one reported.
//
// Thread safety: REQUIRES the connection mutex.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "engine/engine_error.h"
#include "store/store.h"

namespace qel::engine {

struct DmlOutcome {
  // The vec_label an INSERT assigned automatically; never the rowid.
  std::optional<int64_t> last_label;
  uint64_t rows_affected = 0;
};

// What a failing DML statement leaves behind: `wrote` is set once the
// statement has written anything to the store (a row, a meta row). Inside an
// explicit transaction such a failure leaves the transaction holding part of
// a statement, which the connection must refuse to commit.
struct DmlProgress {
  bool wrote = false;
};

class ImplicitWriteTxn {
 public:
  ImplicitWriteTxn(ImplicitWriteTxn&& other) noexcept
      : store_(other.store_), outer_(other.outer_), finished_(other.finished_) {
    other.finished_ = true;
  }
  ImplicitWriteTxn& operator=(ImplicitWriteTxn&&) = delete;
  ImplicitWriteTxn(const ImplicitWriteTxn&) = delete;
  ImplicitWriteTxn& operator=(const ImplicitWriteTxn&) = delete;
  ~ImplicitWriteTxn();

  bool outer() const { return outer_; }

 private:
  friend Result<ImplicitWriteTxn, EngineError> begin_implicit_write(store::Store& store, bool in_transaction);
  friend Result<void, EngineError> finish_implicit_write(ImplicitWriteTxn txn);
  ImplicitWriteTxn(store::Store& store, bool outer) : store_(&store), outer_(outer), finished_(outer) {}

  store::Store* store_;
  bool outer_;
  bool finished_;
};

Result<ImplicitWriteTxn, EngineError> begin_implicit_write(store::Store& store, bool in_transaction);
// Commits an own transaction (rolled back when the commit fails).
Result<void, EngineError> finish_implicit_write(ImplicitWriteTxn txn);

}  // namespace qel::engine
