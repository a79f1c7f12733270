// Guarded<T, Lock>: an object behind its owner's lock, poisoned by an
// internal fault.
//
// Users: a Python ExactIndex (a SharedLock, so that searches share it and
// changes take it alone) and a Python Store (a qel::Mutex). The lock is an
// annotated capability (common/thread_annotations.h), so Clang checks that
// the object is only reached with it held. Every access
// goes through with_exclusive or with_shared, which take the lock, run the
// caller's function on the object and give the lock back.
//
// Why reads share the lock (ExactIndex): a search only reads the index, so
// any number of them can run side by side; changes take the lock
// exclusively, so a reader sees the object either before or after a whole
// call, never halfway through one. A waiting writer goes ahead of readers
// that come later (see shared_lock.h), so a stream of reads cannot hold a
// change off.
//
// Poisoning. A C++ exception escaping the function while the lock is held
// means the object may be half-changed, or (in a read, which changes
// nothing) that it failed a check the code relies on: its state is not what
// the code believes either way. The guard then marks itself poisoned and
// lets the exception travel on (the binding reports it as an internal
// error); every later access refuses to run and returns false. Reads already
// running beside a faulting read finish with what they saw: they could as
// well have run before it. An allocation failure poisons too, unless the
// owner says the object performs its allocations before its first change
// (OnAllocationFailure::kKeepUsable), as the vector index does.
//
// No Python here: callers decide whether the interpreter lock is held.
#pragma once

#include <atomic>
#include <concepts>
#include <new>
#include <utility>

#include "common/sync/shared_lock.h"
#include "common/thread_annotations.h"

namespace qel::sync {

enum class OnAllocationFailure { kPoison, kKeepUsable };

// Holds `lock` exclusively for a scope (std::unique_lock, visible to the
// lock analysis).
template <class Lock>
class QEL_SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(Lock& lock) QEL_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~ExclusiveHold() QEL_RELEASE() { lock_.unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Lock& lock_;
};

// Holds `lock` shared for a scope (std::shared_lock, visible to the lock
// analysis).
template <class Lock>
class QEL_SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(Lock& lock) QEL_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedHold() QEL_RELEASE() { lock_.unlock_shared(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  Lock& lock_;
};

template <class T, class Lock = SharedLock>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(OnAllocationFailure on_allocation_failure, Args&&... args)
      : on_allocation_failure_(on_allocation_failure), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(object) with the lock held exclusively: for every change.
  // False when poisoned (fn not run).
  // REQUIRES: the caller does not hold the lock.
  template <class Fn>
  bool with_exclusive(Fn&& fn) QEL_EXCLUDES(lock_) {
    ExclusiveHold<Lock> hold(lock_);
    return run(std::forward<Fn>(fn), value_);
  }

  // Runs fn(const object) with the lock held shared: for reads, which may
  // run side by side with other reads. False when poisoned (fn not run).
  // REQUIRES: the caller does not hold the lock.
  template <class Fn>
  requires requires(Lock& lock) { lock.lock_shared(); }
  bool with_shared(Fn&& fn) QEL_EXCLUDES(lock_) {
    SharedHold<Lock> hold(lock_);
    return run(std::forward<Fn>(fn), static_cast<const T&>(value_));
  }

 private:
  template <class Fn, class Ref>
  bool run(Fn&& fn, Ref& value) {
    // Written only under the lock, but by shared holders too, hence atomic.
    if (poisoned_.load(std::memory_order_acquire)) return false;
    try {
      std::forward<Fn>(fn)(value);
    } catch (const std::bad_alloc&) {
      if (on_allocation_failure_ == OnAllocationFailure::kPoison) poisoned_.store(true, std::memory_order_release);
      throw;
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
    return true;
  }

  const OnAllocationFailure on_allocation_failure_;
  Lock lock_;
  std::atomic<bool> poisoned_{false};
  T value_ QEL_GUARDED_BY(lock_);
};

}  // namespace qel::sync
