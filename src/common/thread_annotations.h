// Clang's thread-safety annotations, and a mutex they understand.
//
// A member written `T value_ QEL_GUARDED_BY(mu_);` may only be touched with mu_
// held; a function declared `QEL_REQUIRES(mu_)` may only be called with it held,
// `QEL_EXCLUDES(mu_)` only without it. Clang checks these at compile time
// (-Wthread-safety, on in every Clang build: the ThreadSanitizer build of
// `make test` and `make lint`); other compilers see empty macros.
//
// libstdc++'s std::mutex carries no annotations, so the analysis cannot see
// std::lock_guard take it: code that annotates its members uses qel::Mutex
// and qel::MutexLock below instead. A lock needed across functions or with a
// condition variable stays a MutexLock; `MutexLock::wait` blocks on a
// std::condition_variable while the analysis still counts the lock as held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QEL_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QEL_THREAD_ANNOTATION_(x)
#endif

#define QEL_CAPABILITY(x) QEL_THREAD_ANNOTATION_(capability(x))
#define QEL_SCOPED_CAPABILITY QEL_THREAD_ANNOTATION_(scoped_lockable)
#define QEL_GUARDED_BY(x) QEL_THREAD_ANNOTATION_(guarded_by(x))
#define QEL_PT_GUARDED_BY(x) QEL_THREAD_ANNOTATION_(pt_guarded_by(x))
#define QEL_ACQUIRED_BEFORE(...) QEL_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define QEL_ACQUIRED_AFTER(...) QEL_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define QEL_REQUIRES(...) QEL_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define QEL_REQUIRES_SHARED(...) QEL_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define QEL_ACQUIRE(...) QEL_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define QEL_ACQUIRE_SHARED(...) QEL_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define QEL_RELEASE(...) QEL_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define QEL_RELEASE_SHARED(...) QEL_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define QEL_TRY_ACQUIRE(...) QEL_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define QEL_EXCLUDES(...) QEL_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define QEL_ASSERT_CAPABILITY(x) QEL_THREAD_ANNOTATION_(assert_capability(x))
#define QEL_RETURN_CAPABILITY(x) QEL_THREAD_ANNOTATION_(lock_returned(x))
#define QEL_NO_THREAD_SAFETY_ANALYSIS QEL_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace qel {

// std::mutex with annotations. Not recursive; lock order is the caller's.
class QEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QEL_ACQUIRE() { mu_.lock(); }
  void unlock() QEL_RELEASE() { mu_.unlock(); }
  bool try_lock() QEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// The tag of MutexLock's constructor that takes over a held mutex.
struct AdoptLock {
  explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a Mutex for its scope (std::lock_guard for qel::Mutex), or until
// `unlock`.
class QEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over `mu`, which this thread has locked (a try_lock that
  // succeeded), and unlocks it at the end of the scope.
  MutexLock(Mutex& mu, AdoptLock /*tag*/) QEL_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() QEL_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope.
  void unlock() QEL_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

  // Takes the mutex again after `unlock`.
  void lock() QEL_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

  // Waits on `cv` until `ready()` holds; the mutex is released while
  // waiting and held again when this returns, as std::condition_variable does.
  // `ready` runs with the mutex held: a lambda reading guarded members says
  // so with QEL_REQUIRES.
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    cv.wait(lock, std::move(ready));
    lock.release();  // still held; this MutexLock releases it
  }

  // One wait on `cv`, which may also end spuriously.
  void wait(std::condition_variable& cv) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

  // As wait(cv, ready), giving up at `deadline`; returns ready().
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    const bool result = cv.wait_until(lock, deadline, std::move(ready));
    lock.release();
    return result;
  }

  // As wait(cv, ready), giving up after `timeout`; returns ready().
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
    std::unique_lock<std::mutex> lock(mu_.mu_, std::adopt_lock);
    const bool result = cv.wait_for(lock, timeout, std::move(ready));
    lock.release();
    return result;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace qel
