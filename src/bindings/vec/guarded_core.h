// GuardedCore: an ExactIndexCore behind its object's reader-writer lock,
// poisoned by an internal fault.
//
// Why reads share the lock: a search only reads the core (the stored rows,
// labels and flags, never a cache), so any number of them can run side by
// side. With one exclusive mutex, several Python threads querying one index
// took turns, each query leaving most of the machine idle between its
// parallel ranges; shared, they overlap and keep every core and the memory
// bus busy. Changes (add_items, mark_deleted, unmark_deleted, resize_index)
// take the lock exclusively, so a reader sees the core either before or after
// a whole call, never halfway through one. A waiting writer goes ahead of
// readers that come later (see shared_lock.h), so a stream of queries cannot
// hold an insertion off.
//
// Poisoning. A C++ exception other than an allocation failure that escapes
// while the lock is held means the core may be half-changed, or (in a read,
// which changes nothing) that it failed a check the code relies on: its state
// is not what the code believes either way. The guard then marks itself
// poisoned and lets the exception travel on (the binding reports it as the
// internal-error exception); every later `with_core` / `with_core_shared`
// refuses to run and returns false. Reads already running beside a faulting
// read finish with what they saw: they could as well have run before it.
// Allocation failures do not poison: the core performs its allocations
// before its first change, and reads change nothing.
//
// No Python here: callers decide whether the interpreter lock is held.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "bindings/vec/shared_lock.h"

namespace qel::bindings::vec {

template <class Core>
class GuardedCore {
 public:
  explicit GuardedCore(Core&& core) : core_(std::move(core)) {}

  // Runs fn(core) with the lock held exclusively: for every change.
  // False when poisoned (fn not run).
  // REQUIRES: the caller does not hold the lock.
  template <class Fn>
  bool with_core(Fn&& fn) {
    std::unique_lock<SharedLock> lock(lock_);
    return run(std::forward<Fn>(fn), core_);
  }

  // Runs fn(const core) with the lock held shared: for reads, which may run
  // side by side with other reads. False when poisoned (fn not run).
  // REQUIRES: the caller does not hold the lock.
  template <class Fn>
  bool with_core_shared(Fn&& fn) {
    std::shared_lock<SharedLock> lock(lock_);
    return run(std::forward<Fn>(fn), static_cast<const Core&>(core_));
  }

 private:
  template <class Fn, class CoreRef>
  bool run(Fn&& fn, CoreRef& core) {
    // Written only under the lock, but by shared holders too, hence atomic.
    if (poisoned_.load(std::memory_order_acquire)) return false;
    try {
      std::forward<Fn>(fn)(core);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      poisoned_.store(true, std::memory_order_release);
      throw;
    }
    return true;
  }

  SharedLock lock_;
  std::atomic<bool> poisoned_{false};
  Core core_;
};

}  // namespace qel::bindings::vec
