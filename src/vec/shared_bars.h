// Bars shared by the ranges of one search that are scanned at once.
//
// A range bounds its rows against a bar: a distance that k distinct rows
// found so far reach or beat. A row that certainly scores farther can never
// be among the best k of the whole index (ExactIndexCore::scan_range_many),
// so the bar decides how many rows a range reads in full. A range on its
// own holds no bar for its first rows and a weak one for a while after;
// ranges scanned side by side lend each other theirs.
//
// BarBoard holds, per query, the k best distances of the rows the ranges
// have reported (a max-heap) and, as the query's bar, the top of that heap
// once it holds k. Ranges report rows as they find them, each row once: a
// range reports what it keeps when it first bounds against its own k-th
// best, then, from time to time and when it ends, only what it has kept
// since (rows of later slots: a row kept at the end and scanned before the
// last report was kept at that report too, since a range's best k only
// ever lose members). The rows of different ranges are distinct, so every
// bar is reached by k distinct rows. Readers load a bar relaxed: a stale,
// higher bar only leaves fewer rows out, so the answers keep their bits
// whenever a bar arrives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "vec/top_k.h"

namespace qel::vec {

// Queries asking for more neighbours than this keep no bar from reports
// (a bar keeps k distances per query).
constexpr uint64_t kBarLimit = 4096;

// Offers `distance` to `heap`, a max-heap of at most k distances: kept when
// the heap has room or the distance is below its top (which then goes).
// False when not kept (always, for k = 0).
inline bool keep_distance(std::vector<float>& heap, uint64_t k, float distance) {
  if (k == 0) return false;
  if (heap.size() < k) {
    heap.push_back(distance);
    std::push_heap(heap.begin(), heap.end());
    return true;
  }
  if (!(distance < heap.front())) return false;
  std::pop_heap(heap.begin(), heap.end());
  heap.back() = distance;
  std::push_heap(heap.begin(), heap.end());
  return true;
}

class BarBoard {
 public:
  BarBoard() = default;
  BarBoard(const BarBoard&) = delete;
  BarBoard& operator=(const BarBoard&) = delete;

  // `count` queries with their ks, none holding a bar yet.
  // REQUIRES: `ks` outlives the board's use; no range reporting.
  void reset(uint64_t count, const uint64_t* ks) {
    if (count > capacity_) {
      bars_ = std::make_unique<std::atomic<float>[]>(count);
      capacity_ = count;
    }
    heaps_.resize(std::max<size_t>(heaps_.size(), count));
    for (uint64_t idx = 0; idx < count; ++idx) {
      bars_[idx].store(kNoBar, std::memory_order_relaxed);
      heaps_[idx].clear();
    }
    ks_ = ks;
  }

  float bar(uint64_t idx) const { return bars_[idx].load(std::memory_order_relaxed); }

  // Lowers query idx's bar to `bar` (a distance k distinct rows reach).
  void lower(uint64_t idx, float bar) {
    float held = bars_[idx].load(std::memory_order_relaxed);
    while (bar < held && !bars_[idx].compare_exchange_weak(held, bar, std::memory_order_relaxed)) {
    }
  }

  // Reports the rows of `kept` (any order) from slot `from` on, none of
  // them reported before, for query idx.
  void report(uint64_t idx, const std::vector<Candidate>& kept, uint64_t from) {
    const uint64_t k = ks_[idx];
    if (k == 0 || k > kBarLimit) return;
    // Only a distance under the bar can lower it; while there is no bar,
    // every row counts.
    const float held = bar(idx);
    const bool helps = std::any_of(kept.begin(), kept.end(), [&](const Candidate& candidate) {
      return candidate.slot >= from && !(candidate.distance >= held) && !std::isnan(candidate.distance);
    });
    if (!helps) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<float>& heap = heaps_[idx];
    for (const Candidate& candidate : kept) {
      if (candidate.slot >= from && !std::isnan(candidate.distance)) keep_distance(heap, k, candidate.distance);
    }
    if (heap.size() == k) lower(idx, heap.front());
  }

 private:
  static constexpr float kNoBar = std::numeric_limits<float>::infinity();
  std::unique_ptr<std::atomic<float>[]> bars_;
  uint64_t capacity_ = 0;
  const uint64_t* ks_ = nullptr;
  std::mutex mutex_;
  std::vector<std::vector<float>> heaps_;  // guarded by mutex_ while ranges report
};

// The queries [first, ...) of a board, as one range's scan indexes them
// (from 0). A null board: no bars shared.
struct BoardSlice {
  BarBoard* board = nullptr;
  uint64_t first = 0;
};

// Folds one range's candidates (`best`, best first, rows distinct from all
// folded before) into `heap`, a max-heap of the k best numeric distances
// folded so far. Returns its top once it holds k (a bar: k rows reach it),
// +infinity before.
inline float fold_best_distances(std::vector<float>& heap, uint64_t k, const std::vector<Candidate>& best) {
  for (const Candidate& candidate : best) {
    if (std::isnan(candidate.distance)) continue;
    if (!keep_distance(heap, k, candidate.distance)) break;  // best first: the rest are no better
  }
  return heap.size() == k && k != 0 ? heap.front() : std::numeric_limits<float>::infinity();
}

}  // namespace qel::vec
