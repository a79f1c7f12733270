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
// |row_j - s c_j| <= s (0.5 + 2^-15). A block's codes lie in groups of four
// components: group g is 64 bytes, lane l's codes of components 4g .. 4g+3
// at bytes 4l .. 4l+3 (zero past dim), so one 64-byte line feeds a 4-way
// byte dot product per lane. Each lane also keeps sum_j c_j and
// sum_j |c_j|. A row holding a non-finite value, or too large or too small
// a magnitude for the bound to hold in float32, gets a NaN scale: it is
// never skipped. An all-zero row gets scale 0 and codes 0.
//
// Bound. The query q (normalised) is coded the same way with one step t:
// d_j = q_j / t rounded, |q_j - t d_j| <= t (0.5 + 2^-14). With D = sum_j
// c_j d_j (exact, in integers) and the row's exact kernel score dot
// (rounded in order, see score_kernel.h):
//
//     dot <= s * (t D + slack + t (0.5 + 1e-4) sum_j |c_j|)
//     slack = factor(dim) |q|_1 + 1e-4 t dim
//
// where factor covers the codes' rounding and the rounding of the exact sum
// (at most (dim + 2) units of 2^-24 per term) and the 1e-4 terms the float
// rounding of the bound's own few operations.
#pragma once

#include <cstdint>
#include <vector>

namespace qel::vec {

// Bytes of one block's codes.
constexpr uint64_t sketch_code_bytes(uint64_t dim) { return (dim + 3) / 4 * 64; }

// Per lane of a block.
struct alignas(64) SketchMeta {
  float scales[16];
  int32_t code_sums[16];
  float code_magnitudes[16];  // sum_j |c_j|, rounded up where float cannot hold it
};

// The codes and meta of one block of rows (see slot_blocks.h), `codes`
// sketch_code_bytes(dim) bytes. Lanes holding zero rows get zeros.
void quantize_block(const float* block, uint64_t dim, int8_t* codes, SketchMeta* meta);

// rows_to_block (transpose.h) of 16 row-major rows at `rows` (any
// alignment), then quantize_block of the block, in one pass: the same
// block, codes and meta bit for bit. The block may be written past the
// caches.
void rows_to_block_sketched(const void* rows, uint64_t dim, float* block, int8_t* codes, SketchMeta* meta);

// A query prepared for sketch_candidates.
struct SketchQuery {
  std::vector<uint32_t> packed;  // per group of 4 components: d_j + 128 as bytes
  float step = 0.0f;             // t
  float step_half = 0.0f;        // t (0.5 + 1e-4)
  float slack = 0.0f;            // NaN: the bound says nothing
  float floor = 0.0f;            // set per stretch from dot_floor_for
};

// Codes `query` (normalised, dim values) into `out` (floor left alone).
void prepare_sketch_query(const float* query, uint64_t dim, SketchQuery& out);

// The exact score below which a row cannot be reached (as a lower bound on
// 1 - distance), for a query whose k-th best distance so far is `worst`:
// a row whose dot is below the returned value scores a distance strictly
// greater than `worst`. -infinity (skip nothing) when `worst` is not a
// finite number.
float dot_floor_for(float worst);

// For blocks [0, block_count) of codes and meta and `query_count` queries:
// masks[q * mask_stride + b] gets bit l set when lane l of block b may score
// at or above queries[q]->floor (the bound says so, or says nothing).
void sketch_candidates(const int8_t* codes, const SketchMeta* meta, uint64_t dim, uint64_t block_count,
                       const SketchQuery* const* queries, uint64_t query_count, uint16_t* masks, uint64_t mask_stride);
// The same masks without any byte multiply-add instruction: the variant of
// the portable level (kernel_level.h), and the definition the faster ones
// (AVX-512 VNNI, AVX2) are tested against. sketch_candidates runs the one of
// kernel_level().
void sketch_candidates_portable(const int8_t* codes, const SketchMeta* meta, uint64_t dim, uint64_t block_count,
                                const SketchQuery* const* queries, uint64_t query_count, uint16_t* masks,
                                uint64_t mask_stride);

}  // namespace qel::vec
