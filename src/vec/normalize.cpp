#include "vec/normalize.h"

#include <algorithm>
#include <cmath>

namespace qel::vec {

void l2_normalize(std::span<const float> input, std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  float sum = -0.0f;
  for (float x : input) {
    const float square = x * x;
    sum = sum + square;
  }
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  const size_t count = std::min(input.size(), out.size());
  for (size_t idx = 0; idx < count; ++idx) out[idx] = input[idx] / norm;
}

}  // namespace qel::vec
