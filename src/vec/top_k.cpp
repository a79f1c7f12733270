#include "vec/top_k.h"

#include <algorithm>
#include <cstddef>

namespace qel::vec {

void TopK::refresh_worst() {
  if (heap_.empty()) return;
  worst_ = heap_.front().distance;
  worst_is_nan_ = std::isnan(worst_);
}

void TopK::push(Candidate candidate) {
  heap_.push_back(candidate);
  std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  refresh_worst();
}

void TopK::replace_worst(Candidate candidate) {
  std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
  heap_.back() = candidate;
  std::push_heap(heap_.begin(), heap_.end(), ranks_before);
  refresh_worst();
}

std::vector<Candidate> TopK::take_sorted() {
  std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
  std::vector<Candidate> out = std::move(heap_);
  heap_.clear();
  return out;
}

void keep_best(std::vector<Candidate>& candidates, uint64_t k) {
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, candidates.size()));
  if (keep < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(),
                     ranks_before);
    candidates.resize(keep);
  }
  std::sort(candidates.begin(), candidates.end(), ranks_before);
}

}  // namespace qel::vec
