// SharedBars: per query, a distance that k distinct rows found so far reach
// or beat, shared by the ranges of one search that are scanned at once.
//
// A range bounds its rows against the lower of its own k-th best and this
// bar (ExactIndexCore::scan_range_many): a row that certainly scores
// farther than k rows already found can never be among the best k of the
// whole index. A range on its own holds no bar for its first rows and a
// weak one for a while after; ranges scanned side by side lend each other
// theirs. Any one range's k-th best is such a bar (its k rows are found),
// and so is the k-th best of the union of finished ranges' answers (their
// rows are distinct): both only ever lower it. Readers load it relaxed: a
// stale, higher bar only skips fewer rows, never a row that could be an
// answer, so the answers are the same bits whenever the bar arrives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "vec/top_k.h"

namespace qel::vec {

// A bar, +infinity while there is none. Lowered by lower_bar only.
using Bar = std::atomic<float>;

inline float read_bar(const Bar& bar) { return bar.load(std::memory_order_relaxed); }

// Lowers `bar` to `value` when that is lower (a NaN is no bar).
inline void lower_bar(Bar& bar, float value) {
  float held = bar.load(std::memory_order_relaxed);
  while (value < held && !bar.compare_exchange_weak(held, value, std::memory_order_relaxed)) {
  }
}

// The bars of a set of queries, indexed like them.
class SharedBars {
 public:
  SharedBars() = default;
  SharedBars(const SharedBars&) = delete;
  SharedBars& operator=(const SharedBars&) = delete;

  // `count` bars, none holding a bar yet.
  void reset(uint64_t count) {
    if (count > capacity_) {
      bars_ = std::make_unique<Bar[]>(count);
      capacity_ = count;
    }
    for (uint64_t idx = 0; idx < count; ++idx) bars_[idx].store(kNoBar, std::memory_order_relaxed);
  }
  Bar* data() { return bars_.get(); }

 private:
  static constexpr float kNoBar = std::numeric_limits<float>::infinity();
  std::unique_ptr<Bar[]> bars_;
  uint64_t capacity_ = 0;
};

// Queries asking for more neighbours than this fold no answers into a bar
// (the fold keeps k distances per query).
constexpr uint64_t kBarLimit = 4096;

// Folds one range's candidates (`best`, best first, rows distinct from all
// folded before) into `heap`, a max-heap of the k best numeric distances
// folded so far. Returns its top once it holds k (a bar: k rows reach it),
// +infinity before.
inline float fold_best_distances(std::vector<float>& heap, uint64_t k, const std::vector<Candidate>& best) {
  for (const Candidate& candidate : best) {
    if (std::isnan(candidate.distance)) continue;
    if (heap.size() < k) {
      heap.push_back(candidate.distance);
      std::push_heap(heap.begin(), heap.end());
    } else if (candidate.distance < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = candidate.distance;
      std::push_heap(heap.begin(), heap.end());
    } else {
      break;  // best first: the rest are no better
    }
  }
  return heap.size() == k && k != 0 ? heap.front() : std::numeric_limits<float>::infinity();
}

}  // namespace qel::vec
