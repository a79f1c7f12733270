// SharedConnection: the holder of one opened database, shared by every
// Python handle of it (the Connection that opened it, its shares, every
// Cursor and RawConn made from them), and HolderRef, one counted reference.
//
// The holder is a count of references and the connection; the mutex that
// guards the connection is the connection's own (`Conn::mutex()`, for the
// engine's connection engine/connection/engine_connection.h, which says how
// it is held). The states and their order:
//
//   1. An open creates the holder with count 1 (HolderRef::create).
//   2. Taking a reference (HolderRef::share) adds 1; no lock is needed.
//   3. Giving one back (HolderRef::release, the release_holder of the
//      handles' close and deallocation) runs, with the interpreter lock held:
//        a. when the count is 1 (read without the mutex, so a holder that is
//           not the last never waits behind a running statement): lock the
//           mutex, test count == 1 again under it, and if so close the store
//           (its error discarded: release never reports, never rolls back,
//           never flushes), unlock;
//        b. subtract 1; the subtraction that reaches 0 deletes the holder and
//           with it the connection (file handles closed, nothing flushed).
//      Connection.close uses the same steps through give_back_locked with
//      its own work (roll back, flush, and as the last holder close), with
//      the interpreter lock released, and reports its error only after the
//      reference is given back.
//   4. A closed store stays in the holder until the count reaches 0; handles
//      that still hold references meet the closed store in their operations.
//
// Invariants:
//   (1) The store is released exactly once whatever the order of closes and
//       deallocations: only a holder that sees count == 1 under the mutex
//       closes it, and the count only falls afterwards; if two holders ever
//       raced past step 3a both seeing 2, the one reaching 0 still drops the
//       connection, which releases the file.
//   (2) No Python code runs and no Python reference is dropped while the
//       mutex is held (a decref could run __del__ and re-enter the holder).
//   (3) Every engine call locks the mutex (the lock analysis checks it: the
//       connection's state and the engine's entry points are annotated).
//
// Lock disciplines of the callers (the mutex and the interpreter lock never
// deadlock because of them):
//   - released-then-locked (statements, open, export, adoption, refresh,
//     commit, rollback, sidecar persistence, close):
//     release the interpreter lock, lock the mutex, run, unlock, retake the
//     interpreter lock, then convert the outcome (with_connection_released);
//   - locked-with-lock-held (short calls): lock the mutex while holding the
//     interpreter lock, run C++ only, unlock, then raise or return;
//   - tried (try_export_built_indexes): try_lock once, give up when held.
//
// `Conn` is the connection type; it needs `mutex()` (a qel::Mutex that lives
// as long as the connection, annotated QEL_RETURN_CAPABILITY) and
// `close_store()` (any result, discarded; QEL_REQUIRES(mutex())) for release.
// Work run under the mutex is a lambda declared
// `[](Conn& connection) QEL_REQUIRES(connection.mutex()) {...}` and is called
// as `work.operator()(connection)`: Clang's analysis matches a lambda's
// parameters to the arguments only through an explicit operator() call.
// Thread safety: the count is atomic; the connection is reached only under
// its mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "common/thread_annotations.h"

namespace qel::bindings::engine {

template <class Conn>
class SharedConnection {
 public:
  explicit SharedConnection(Conn connection) : connection_(std::move(connection)) {}
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // The connection's own mutex.
  Mutex& mutex() QEL_RETURN_CAPABILITY(connection_.mutex()) { return connection_.mutex(); }
  // The state behind it is guarded by mutex(), as Conn declares.
  Conn& connection() { return connection_; }
  size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  template <class>
  friend class HolderRef;

  std::atomic<size_t> count_{1};
  Conn connection_;
};

// One counted reference to a SharedConnection; move-only. Destroying a
// non-empty reference gives it back as release() does.
template <class Conn>
class HolderRef {
 public:
  HolderRef() = default;
  // A new holder with count 1 around a freshly opened connection.
  static HolderRef create(Conn connection) { return HolderRef(new SharedConnection<Conn>(std::move(connection))); }

  HolderRef(HolderRef&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}
  HolderRef& operator=(HolderRef&& other) noexcept {
    if (this != &other) {
      release();
      holder_ = std::exchange(other.holder_, nullptr);
    }
    return *this;
  }
  HolderRef(const HolderRef&) = delete;
  HolderRef& operator=(const HolderRef&) = delete;
  ~HolderRef() { release(); }

  explicit operator bool() const { return holder_ != nullptr; }
  SharedConnection<Conn>& operator*() const { return *holder_; }
  SharedConnection<Conn>* operator->() const { return holder_; }

  // REQUIRES: non-empty. Another reference to the same holder.
  HolderRef share() const {
    holder_->count_.fetch_add(1, std::memory_order_relaxed);
    return HolderRef(holder_);
  }

  // Gives the reference back without a flush (release_holder); an empty
  // reference does nothing. Leaves this reference empty.
  void release() {
    give_back([](Conn& connection) QEL_REQUIRES(connection.mutex()) { (void)connection.close_store(); });
  }

  // Gives the reference back, running `when_last(connection)` under the
  // mutex when this is the only reference; `when_last` must be plain C++
  // (invariant 2). Returns whether it ran. Leaves this reference empty.
  template <class WhenLast>
  bool give_back(WhenLast&& when_last) {
    SharedConnection<Conn>* holder = std::exchange(holder_, nullptr);
    if (holder == nullptr) return false;
    // The reference is given back even when `when_last` faults.
    Subtract subtract{holder};
    if (holder->count_.load(std::memory_order_acquire) != 1) return false;
    Conn& connection = holder->connection_;
    MutexLock lock(connection.mutex());
    if (holder->count_.load(std::memory_order_acquire) != 1) return false;
    when_last.operator()(connection);
    return true;
  }

  // Gives the reference back after running `work(connection, last)` under
  // the mutex whatever the count, `last` telling whether this is the only
  // reference (Connection.close rolls back and flushes as any holder, and
  // closes the store only as the last). Returns what `work` returns; `work`
  // must be plain C++ (invariant 2). REQUIRES: non-empty. Leaves this
  // reference empty; the mutex is unlocked before the count falls.
  template <class Work>
  auto give_back_locked(Work&& work) {
    SharedConnection<Conn>* holder = std::exchange(holder_, nullptr);
    Subtract subtract{holder};
    Conn& connection = holder->connection_;
    MutexLock lock(connection.mutex());
    return work.operator()(connection, holder->count_.load(std::memory_order_acquire) == 1);
  }

 private:
  explicit HolderRef(SharedConnection<Conn>* holder) : holder_(holder) {}

  // Subtracts 1 from the holder's count at scope exit; the subtraction that
  // reaches 0 deletes the holder.
  struct Subtract {
    SharedConnection<Conn>* holder;
    ~Subtract() {
      if (holder->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete holder;
    }
  };
  SharedConnection<Conn>* holder_ = nullptr;
};

}  // namespace qel::bindings::engine
