// A coarse copy of the stored rows (one signed byte per component and a
// scale per row) that bounds every row's dot product with a query, so a
// search reads the full rows only of the blocks that may hold an answer.
//
// A search of a large index is limited by how fast memory delivers the
// rows. The codes are a quarter of the rows' size; with the bound they
// rule out nearly every row, and the few blocks that may hold a better
// row than a query's current k-th are scored exactly by score_blocks. A
// row is only ever skipped when its exact score (the in-order float32 sum
// of score_kernel.h) is certainly worse than a distance already held by k
// others, so answers are bit for bit those of a full scan.
//
// Codes. Lane l of block b (slot 16b + l) has scale s = max_j |row_j| / 127
// and codes c_j = row_j / s rounded to the nearest integer, so that
// |row_j - s c_j| <= s (0.5 + 2^-15). The codes of a block lie
// component-major like its rows: code j of lane l at codes[j * 16 + l].
// A row holding a non-finite value, or too large or too small a magnitude
// for the bound to hold in float32, gets a NaN scale: it is never skipped.
// An all-zero row gets scale 0 and codes 0.
//
// Bound. For a normalised query q, with the row's exact kernel score dot
// (rounded in order, see score_kernel.h):
//
//     dot <= s * (sum_j c_j q_j + factor(dim) * |q|_1)
//
// where factor covers the rounding of the codes, of the exact sum and of
// the coarse sum itself (each at most (dim + 2) units of 2^-24 per term,
// whatever order the coarse sum takes).
#pragma once

#include <cstdint>

namespace qel::vec {

// The codes and scales of one block of rows (see slot_blocks.h): `codes`
// dim * 16 bytes, `scales` 16 floats. Lanes holding zero rows get zeros.
void quantize_block(const float* block, uint64_t dim, int8_t* codes, float* scales);

// The factor of the bound above for rows of `dim` components.
double sketch_bound_factor(uint64_t dim);

// The exact score below which a row cannot be reached (as a lower bound on
// 1 - distance), for a query whose k-th best distance so far is `worst`:
// a row whose dot is below the returned value scores a distance strictly
// greater than `worst`. -infinity (skip nothing) when `worst` is not a
// finite number.
float dot_floor_for(float worst);

// For blocks [0, block_count) of codes and scales and `query_count`
// queries (each dim values, dim apart), with `slack[q]` = factor * |q|_1
// and `floors[q]` from dot_floor_for: masks[q * mask_stride + b] gets bit l
// set when lane l of block b may score at or above floors[q] (the bound
// says nothing, or says it may). A NaN scale always sets its bit.
void sketch_candidates(const int8_t* codes, const float* scales, uint64_t dim, uint64_t block_count,
                       const float* queries, uint64_t query_count, const float* slack, const float* floors,
                       uint16_t* masks, uint64_t mask_stride);

}  // namespace qel::vec
