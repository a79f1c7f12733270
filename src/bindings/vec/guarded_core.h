// GuardedCore: an ExactIndexCore behind its object's mutex, poisoned by an
// internal fault.
//
// A C++ exception other than an allocation failure that escapes while the
// mutex is held means the core may be half-changed. The guard then marks
// itself poisoned and lets the exception travel on (the binding reports it as
// the internal-error exception); every later `with_core` refuses to run and
// returns false. Allocation failures do not poison: the core performs its
// allocations before its first change.
//
// No Python here: callers decide whether the interpreter lock is held.
#pragma once

#include <mutex>
#include <new>
#include <utility>

namespace qel::bindings::vec {

template <class Core>
class GuardedCore {
 public:
  explicit GuardedCore(Core&& core) : core_(std::move(core)) {}

  // Runs fn(core) under the mutex. False when poisoned (fn not run).
  // REQUIRES: the caller does not hold the mutex.
  template <class Fn>
  bool with_core(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<Fn>(fn)(core_);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Core core_;
};

}  // namespace qel::bindings::vec
