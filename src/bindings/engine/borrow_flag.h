// BorrowFlag: the access flag every engine handle (Connection, Cursor,
// RawConn, IndexSnapshot) carries, and the two scoped borrows that take it.
//
// The flag is memory safety, not politeness: a method that changes the
// object (close, fetches, execute, attribute assignment) takes it
// exclusively, every other method shares it, and the borrow is held for the
// whole call, also while the interpreter lock is released inside it. So a
// second thread can never close a cursor, or swap its result, under a
// statement or a fetch that is still using it. A refused borrow never waits:
// it raises RuntimeError at once, "Already borrowed" when exclusive access
// was refused and "Already mutably borrowed" when shared access was refused.
//
// Thread safety: the flag is read and changed only with the interpreter lock
// held (the borrows are taken before and given back after any released
// stretch), so the lock serialises every change and a plain integer is enough.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qel::bindings::engine {

inline constexpr const char kAlreadyBorrowed[] = "Already borrowed";
inline constexpr const char kAlreadyMutablyBorrowed[] = "Already mutably borrowed";

class BorrowFlag {
 public:
  // REQUIRES: the interpreter lock. Each returns false, changing nothing,
  // when the access is refused.
  bool try_shared() {
    if (state_ < 0) return false;
    ++state_;
    return true;
  }
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = kExclusive;
    return true;
  }
  void release_shared() { --state_; }
  void release_exclusive() { state_ = 0; }

 private:
  static constexpr int64_t kExclusive = -1;
  int64_t state_ = 0;  // > 0: that many shared borrows; kExclusive; 0: free
};

// A borrow of `flag` for one scope, shared or exclusive. Check `ok()` right
// after construction: when it is false, the refusal has been raised
// (RuntimeError "Already mutably borrowed" for a shared borrow, "Already
// borrowed" for an exclusive one).
template <bool Exclusive>
class ScopedBorrow {
 public:
  explicit ScopedBorrow(BorrowFlag& flag)
      : flag_((Exclusive ? flag.try_exclusive() : flag.try_shared()) ? &flag : nullptr) {
    if (flag_ == nullptr) PyErr_SetString(PyExc_RuntimeError, Exclusive ? kAlreadyBorrowed : kAlreadyMutablyBorrowed);
  }
  ~ScopedBorrow() {
    if (flag_ == nullptr) return;
    if (Exclusive) {
      flag_->release_exclusive();
    } else {
      flag_->release_shared();
    }
  }
  ScopedBorrow(const ScopedBorrow&) = delete;
  ScopedBorrow& operator=(const ScopedBorrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

using SharedBorrow = ScopedBorrow<false>;
using ExclusiveBorrow = ScopedBorrow<true>;

}  // namespace qel::bindings::engine
