// The linear-map kernel of the BERT forward pass: y = x · Wᵀ + b over a range
// of output columns, so that a pass can split one map across its workers.
#pragma once

#include <cstddef>

namespace qel::embed {

// x: (rows, in) row-major; weight: (out, in) row-major; bias: (out);
// y: (rows, out) row-major. Writes y[:, col_begin:col_end] only.
void linear_columns(const float* x, std::size_t rows, std::size_t in, const float* weight,
                    const float* bias, std::size_t out, std::size_t col_begin,
                    std::size_t col_end, float* y);

}  // namespace qel::embed
