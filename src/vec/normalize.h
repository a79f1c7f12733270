// L2 normalisation with a fixed summation order.
//
// The sum of squares adds x[0]^2, x[1]^2, ... one after another in float32,
// starting from -0.0, with every product and every sum rounded on its own (no
// fused multiply-add, no pairwise or multi-lane sums), and each component is
// divided by the float32 square root of that sum. Stored rows and queries are
// therefore bit-for-bit reproducible by anyone who sums in the same order.
// A sum that is zero or NaN (zero vector, a NaN component, underflow) yields
// all zeros; a sum that overflows to infinity divides every finite component
// to zero and every infinite one to NaN.
#pragma once

#include <cstdint>
#include <span>

namespace qel::vec {

// Writes `out.size()` values: input[i] / norm for i < min(input, out) sizes
// and zeros elsewhere (or all zeros when the norm is unusable).
void l2_normalize(std::span<const float> input, std::span<float> out);

// `count` rows of `dim` values, each normalised exactly as l2_normalize
// would (same order, same bits), from `rows` into `out` (both row-major).
// Several rows' sums run side by side, so a batch goes much faster than
// row by row while every row keeps its own in-order sum.
void l2_normalize_rows(const float* rows, uint64_t count, uint64_t dim, float* out);

// Normalises, in place, lanes [lane_begin, lane_end) of one slot block (dim
// components of 16 lanes, see slot_blocks.h), each lane exactly as
// l2_normalize would normalise that row (same order, same bits); the other
// lanes keep their bits. The 16 sums run side by side, one SIMD lane each.
// REQUIRES: `block` 64-byte aligned; lane_begin <= lane_end <= 16.
void l2_normalize_block_lanes(float* block, uint64_t dim, uint64_t lane_begin, uint64_t lane_end);

}  // namespace qel::vec
