// A watchdog for tests of statements that must return: a statement still
// running when its time is up fails the test binary at once (abort, with the
// statement named on stderr) instead of leaving it blocked until an outside
// timeout, which would name nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace qel::engine::testing {

class StatementWatchdog {
 public:
  explicit StatementWatchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~StatementWatchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StatementWatchdog(const StatementWatchdog&) = delete;
  StatementWatchdog& operator=(const StatementWatchdog&) = delete;

  // Runs `work` (which names itself `what`) under the limit.
  template <class Work>
  decltype(auto) run(const std::string& what, Work&& work) {
    arm(what);
    struct Disarm {
      StatementWatchdog* dog;
      ~Disarm() { dog->disarm(); }
    } disarm_at_exit{this};
    return work();
  }

 private:
  void arm(const std::string& what) {
    std::lock_guard lock(mutex_);
    what_ = what;
    deadline_ = std::chrono::steady_clock::now() + limit_;
    armed_ = true;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      const auto deadline = deadline_;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ && deadline_ == deadline) {
        std::fprintf(stderr, "statement did not return within %lld s: %s\n", static_cast<long long>(limit_.count()),
                     what_.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool stopping_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace qel::engine::testing
