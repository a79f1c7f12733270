// SharedBar: one query's bar, shared by the ranges of its search that are
// scanned at once.
//
// A range bounds its rows against a bar: a distance that k distinct rows
// found so far reach or beat. A row that certainly scores farther can never
// be among the best k of the whole index (ExactIndexCore::scan_range_many),
// so the bar decides how many rows a range reads in full. A range on its
// own holds no bar for its first rows and a weak one for a while after;
// ranges scanned side by side lend each other theirs.
//
// A SharedBar holds the k best distances of the rows its ranges have
// reported (a max-heap) and, as the bar, the top of that heap once it holds
// k. Ranges report rows as they find them, each row once: a range reports
// what it keeps when it first bounds against its own k-th best, then, from
// time to time and when it ends, only what it has kept since (rows of later
// slots: a row kept at the end and scanned before the last report was kept
// at that report too, since a range's best k only ever lose members). The
// rows of different ranges are distinct, so every bar is reached by k
// distinct rows. Readers load the bar relaxed: a stale, higher bar only
// leaves fewer rows out, so the answers keep their bits whenever a bar
// arrives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "vec/top_k.h"

namespace qel::vec {

// Queries asking for more neighbours than this keep no bar from reports
// (a bar keeps k distances).
constexpr uint64_t kBarLimit = 4096;

class SharedBar {
 public:
  SharedBar() = default;
  SharedBar(const SharedBar&) = delete;
  SharedBar& operator=(const SharedBar&) = delete;

  // No bar yet, for a query of `k` neighbours. REQUIRES: no range reporting.
  void reset(uint64_t k) {
    bar_.store(kNoBar, std::memory_order_relaxed);
    k_ = k;
    heap_.clear();
  }

  float get() const { return bar_.load(std::memory_order_relaxed); }

  // Lowers the bar to `bar` (a distance k distinct rows reach).
  void lower(float bar) {
    float held = bar_.load(std::memory_order_relaxed);
    while (bar < held && !bar_.compare_exchange_weak(held, bar, std::memory_order_relaxed)) {
    }
  }

  // Reports the rows of `kept` (any order) from slot `from` on, none of
  // them reported before.
  void report(const std::vector<Candidate>& kept, uint64_t from) {
    if (k_ == 0 || k_ > kBarLimit) return;
    // Only a distance under the bar can lower it; while there is no bar,
    // every row counts.
    const float held = get();
    const bool helps = std::any_of(kept.begin(), kept.end(), [&](const Candidate& candidate) {
      return candidate.slot >= from && !(candidate.distance >= held) && !std::isnan(candidate.distance);
    });
    if (!helps) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Candidate& candidate : kept) {
      if (candidate.slot >= from && !std::isnan(candidate.distance)) keep(candidate.distance);
    }
    if (heap_.size() == k_) lower(heap_.front());
  }

 private:
  // REQUIRES: mutex_ held, k_ >= 1. Keeps `distance` among the k best in
  // the heap: it enters while there is room, or in place of the top when
  // it is below it.
  void keep(float distance) {
    if (heap_.size() < k_) {
      heap_.push_back(distance);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (distance < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = distance;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  static constexpr float kNoBar = std::numeric_limits<float>::infinity();
  // The bar, read at every stretch of every range, on a cache line of its
  // own: a report's writes to the lock and the heap must not take it from
  // the readers.
  alignas(64) std::atomic<float> bar_{kNoBar};
  uint64_t k_ = 0;
  alignas(64) std::mutex mutex_;
  std::vector<float> heap_;  // guarded by mutex_ while ranges report
};

}  // namespace qel::vec
