#include "vec/top_k.h"

#include <algorithm>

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

}  // namespace qel::vec
