// QueryBatcher: answers the queries waiting on one index together.
//
// A search of a large index is limited by memory bandwidth, not arithmetic:
// every query streams all the rows from memory. When several threads query
// the same index, reading the rows once for all of them (and scoring each
// stretch against every query while it sits in cache) multiplies the
// throughput, where running the queries side by side only shares the
// bandwidth among them.
//
// Protocol. A thread hands in its request and waits. When no batch is
// running, a waiting thread becomes the leader: it takes the waiting requests
// (its own among them, all of them, however many), runs them as one
// batch without holding the batcher's mutex, marks them done and wakes the
// others. Requests that arrive meanwhile form the next batch. A thread alone
// leads a batch of one at once (but see Gathering, for the moments right
// after a batch), so a lone query does not wait.
//
// Gathering. The threads of a batch just answered ask again moments later,
// but the one request already waiting would lead a batch of its own at once
// and the others would form the batch after it: every round would read the
// rows twice. Worse, the callers settle into two cohorts that take turns,
// each batch holding half of them, if a leader waits only for as many as
// the previous batch had. So when a batch ends, the batcher expects its
// askers back along with the requests that queued while it ran, and a
// leader with fewer waiting first waits, a bounded moment, for that many:
// until a quarter of the previous batch's running time (and never more
// than kMaxLinger) has passed since it ended, so the wait costs little next
// to the pass it saves, and a query that comes long after does not wait at
// all. A caller that does not come back costs one such wait; the next
// expectation counts only those that came. Requests that arrive while a
// leader gathers wait as followers.
//
// Invariants: (1) at most one batch runs at a time; (2) a request is in
// `pending_` until a leader takes it, and done once that leader's batch has
// run; (3) every request taken is marked done, with the batch's exception if
// it threw, so no waiter is left behind.
//
// Each batch is one consistent read: a request's answer comes from a state
// of the index between its submission and its return.
//
// No Python here: callers release the interpreter lock before submitting.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

namespace qel::vec {

template <class Request>
class QueryBatcher {
 public:
  static constexpr std::chrono::microseconds kMaxLinger{500};

  // Returns once a batch containing `request` has run: `run` is called as
  // run(std::span<Request* const>) by whichever thread leads that batch. An
  // exception from `run` is rethrown in every thread of its batch.
  // REQUIRES: `request` outlives the call (it does: the call waits for it).
  template <class Run>
  void submit(Request& request, Run&& run) {
    Waiter self{&request, false, nullptr};
    MutexLock lock(mutex_);
    pending_.push_back(&self);
    if (running_) gathered_.notify_one();
    while (!self.done) {
      if (running_) {
        lock.wait(wakeup_);
        continue;
      }
      lead(lock, run);
    }
    if (self.fault) std::rethrow_exception(self.fault);
  }

 private:
  struct Waiter {
    Request* request;
    bool done = false;
    std::exception_ptr fault;
  };

  // REQUIRES: `lock` holds mutex_, no batch running, pending_ not empty.
  template <class Run>
  void lead(MutexLock& lock, Run& run) QEL_REQUIRES(mutex_) {
    running_ = true;
    if (pending_.size() < expected_) {
      const auto linger = std::min<std::chrono::nanoseconds>(kMaxLinger, last_batch_time_ / 4);
      lock.wait_until(gathered_, last_batch_end_ + linger,
                      [&]() QEL_REQUIRES(mutex_) { return pending_.size() >= expected_; });
    }
    // Every waiting request: the scan reads the rows once whatever the
    // count, and the work per row grows with it, so a larger batch only
    // makes each row load serve more queries.
    std::vector<Waiter*> batch(pending_.begin(), pending_.end());
    pending_.clear();
    mutex_.unlock();
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr fault;
    try {
      std::vector<Request*> requests;
      requests.reserve(batch.size());
      for (Waiter* waiter : batch) requests.push_back(waiter->request);
      run(std::span<Request* const>(requests));
    } catch (...) {
      fault = std::current_exception();
    }
    const auto ended = std::chrono::steady_clock::now();
    mutex_.lock();
    last_batch_time_ = std::chrono::duration_cast<std::chrono::nanoseconds>(ended - started);
    last_batch_end_ = ended;
    // The askers of this batch will be back, and those that queued while
    // it ran are waiting: together, the next batch to wait for.
    expected_ = batch.size() + pending_.size();
    for (Waiter* waiter : batch) {
      waiter->fault = fault;
      waiter->done = true;
    }
    running_ = false;
    wakeup_.notify_all();
  }

  Mutex mutex_;
  std::condition_variable wakeup_;
  std::condition_variable gathered_;  // a request arrived while a leader gathers
  std::deque<Waiter*> pending_ QEL_GUARDED_BY(mutex_);
  bool running_ QEL_GUARDED_BY(mutex_) = false;  // a batch gathers or runs
  size_t expected_ QEL_GUARDED_BY(mutex_) = 0;
  std::chrono::nanoseconds last_batch_time_ QEL_GUARDED_BY(mutex_){0};
  std::chrono::steady_clock::time_point last_batch_end_ QEL_GUARDED_BY(mutex_);
};

}  // namespace qel::vec
