// Cosine distances of whole slot blocks against one query.
//
// For every lane of blocks [0, block_count) (see slot_blocks.h for the
// layout) the kernel computes
//
//     dot = -0.0;  for j in 0..dim: dot = dot + row[j] * query[j];
//     out = 1.0 - dot
//
// in float32 with each product and each sum rounded separately: the exact
// sequence of operations a scalar loop performs. The speed comes from running
// 16 rows side by side (one SIMD lane per row) and several blocks at once to
// hide add latency, never from reassociating a row's sum. The kernel is built
// once per instruction set (AVX-512, AVX2, baseline) and picked through
// kernel_level.h; the module is compiled with -ffp-contract=off, so no
// variant fuses a multiply and an add, and all variants give identical bits.
#pragma once

#include <cstdint>

namespace qel::vec {

// REQUIRES: `blocks` 64-byte aligned; `out` has room for block_count * 16 floats.
void score_blocks(const float* blocks, uint64_t dim, uint64_t block_count, const float* query, float* out);

// score_blocks for `query_count` queries (each dim values, dim apart): the
// distances of query q go to out + q * out_stride. Each (row, query) pair
// gets exactly the operations score_blocks performs, so the same bits; with
// AVX-512 a register tile of several blocks by several queries is scored at
// once, so every vector load feeds several queries' sums.
// REQUIRES: as score_blocks; out_stride >= block_count * 16.
void score_blocks_multi(const float* blocks, uint64_t dim, uint64_t block_count, const float* queries,
                        uint64_t query_count, float* out, uint64_t out_stride);

// score_blocks of `block_count` blocks found anywhere, blocks[i] each (the
// distances of blocks[i] to out + 16 i): the same bits.
// REQUIRES: every block 64-byte aligned; `out` has room for block_count * 16.
void score_block_list(const float* const* blocks, uint64_t block_count, uint64_t dim, const float* query, float* out);

// The plain one-row-at-a-time definition, for tests and odd sizes.
float score_row_reference(const float* row, const float* query, uint64_t dim);

}  // namespace qel::vec
