#include "vec/top_k.h"

#include <algorithm>
#include <cstddef>

namespace qel::vec {

namespace {

// ranks_before as a function object: the standard algorithms inline it,
// where a function pointer costs an indirect call per comparison.
struct RanksBefore {
  bool operator()(const Candidate& a, const Candidate& b) const { return ranks_before(a, b); }
};

}  // namespace

void TopK::refresh_worst() {
  if (heap_.empty()) return;
  worst_ = heap_.front().distance;
  worst_is_nan_ = std::isnan(worst_);
}

void TopK::push(Candidate candidate) {
  heap_.push_back(candidate);
  std::push_heap(heap_.begin(), heap_.end(), RanksBefore{});
  refresh_worst();
}

void TopK::replace_worst(Candidate candidate) {
  // The newcomer takes the top's place and sinks to where it belongs: one
  // pass down the heap, where a pop then a push would make two.
  const size_t size = heap_.size();
  size_t hole = 0;
  for (size_t child = 1; child < size; child = 2 * hole + 1) {
    if (child + 1 < size && ranks_before(heap_[child], heap_[child + 1])) ++child;
    if (!ranks_before(candidate, heap_[child])) break;
    heap_[hole] = heap_[child];
    hole = child;
  }
  heap_[hole] = candidate;
  refresh_worst();
}

std::vector<Candidate> TopK::take_sorted() {
  std::sort_heap(heap_.begin(), heap_.end(), RanksBefore{});
  std::vector<Candidate> out = std::move(heap_);
  heap_.clear();
  return out;
}

void keep_best(std::vector<Candidate>& candidates, uint64_t k) {
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, candidates.size()));
  if (keep < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                     RanksBefore{});
    candidates.resize(keep);
  }
  std::sort(candidates.begin(), candidates.end(), RanksBefore{});
}

}  // namespace qel::vec
