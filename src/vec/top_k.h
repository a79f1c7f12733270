// Bounded selection of the nearest slots, in a total order.
//
// Results are ordered by distance ascending and, among equal distances, by
// slot ascending. Distances that are not a number (possible only for rows
// holding NaN, e.g. loaded from a file as they were) rank after every number,
// again in slot order. Comparing NaN with `<` inside a sort is undefined
// behaviour in C++, so everything here goes through `ranks_before`, which is a
// strict weak (in fact total) order on (distance, slot).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace qel::vec {

struct Candidate {
  float distance;
  uint64_t slot;
};

inline bool ranks_before(const Candidate& a, const Candidate& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.slot < b.slot;
}

// Keeps the `capacity` best candidates offered. Candidates must be offered in
// increasing slot order: a newcomer that ties the current worst then loses,
// which lets `offer` reject most of them with one comparison.
class TopK {
 public:
  explicit TopK(uint64_t capacity) : capacity_(capacity) {}

  // `capacity` entries are not reserved up front: the caller bounds it by the
  // number of slots it will offer, never by a user's k alone.
  void reserve(uint64_t count) { heap_.reserve(count); }

  void offer(float distance, uint64_t slot) {
    if (heap_.size() < capacity_) {
      push(Candidate{distance, slot});
      return;
    }
    if (capacity_ == 0) return;
    // Full: only a strictly better distance (or a number against a NaN worst)
    // can enter, since every newcomer has a larger slot than all kept ones.
    if (worst_is_nan_ ? std::isnan(distance) : !(distance < worst_)) return;
    replace_worst(Candidate{distance, slot});
  }

  // Cheap pre-filter for callers that batch: false means `offer` would reject.
  bool may_accept(float distance) const {
    if (heap_.size() < capacity_) return true;
    return worst_is_nan_ ? !std::isnan(distance) : distance < worst_;
  }

  // A distance every later offer must beat to be kept: the worst kept once
  // full, when it is a number; +infinity otherwise (any may be kept).
  float bar() const {
    if (heap_.size() < capacity_ || capacity_ == 0 || worst_is_nan_) return std::numeric_limits<float>::infinity();
    return worst_;
  }

  // The kept candidates, in no order.
  const std::vector<Candidate>& kept() const { return heap_; }

  // The kept candidates, best first. Leaves the selector empty.
  std::vector<Candidate> take_sorted();

 private:
  void push(Candidate candidate);
  void replace_worst(Candidate candidate);
  void refresh_worst();

  uint64_t capacity_;
  std::vector<Candidate> heap_;  // max-heap under ranks_before: worst on top
  float worst_ = 0.0f;
  bool worst_is_nan_ = false;
};

// Keeps the `k` best of `candidates` (distinct slots, any order), best
// first. The order is total, so the outcome does not depend on how the
// candidates were gathered or split.
void keep_best(std::vector<Candidate>& candidates, uint64_t k);

}  // namespace qel::vec
