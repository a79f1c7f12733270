// SharedLock: a reader-writer lock that lets a waiting writer in ahead of
// readers that arrive after it.
//
// Why not std::shared_mutex: on glibc it is a default pthread rwlock, which
// prefers readers. An index serving several query threads is almost never
// without an active reader, so an add_items or mark_deleted behind them
// would wait for as long as the queries keep coming. Here, once a writer
// waits, new readers queue behind it; the readers already inside finish,
// the writer runs, and the queued readers follow.
//
// Not recursive: a thread holding the lock (in either mode) must not take it
// again, since a writer queued in between would deadlock it.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock
// and std::shared_lock work with it; members it guards are checked by
// Clang's lock analysis (common/thread_annotations.h) when it is taken
// through ExclusiveHold and SharedHold (common/sync/guarded.h).
#pragma once

#include <pthread.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "common/thread_annotations.h"

namespace qel::sync {

class QEL_CAPABILITY("shared mutex") SharedLock {
 public:
  SharedLock() {
    pthread_rwlockattr_t attr;
    if (pthread_rwlockattr_init(&attr) != 0) throw std::bad_alloc();
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::bad_alloc();
  }
  ~SharedLock() { pthread_rwlock_destroy(&lock_); }

  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock() QEL_ACQUIRE() { check(pthread_rwlock_wrlock(&lock_)); }
  void unlock() QEL_RELEASE() { pthread_rwlock_unlock(&lock_); }
  // Only fails when the number of readers would overflow the lock's count.
  void lock_shared() QEL_ACQUIRE_SHARED() { check(pthread_rwlock_rdlock(&lock_)); }
  void unlock_shared() QEL_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "SharedLock");
  }

  pthread_rwlock_t lock_;
};

}  // namespace qel::sync
