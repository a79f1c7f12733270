#include "vec/score_kernel.h"

#include <immintrin.h>

#include "vec/kernel_level.h"
#include "vec/slot_blocks.h"

namespace qel::vec {
namespace {

// One lane per row. GCC lowers this generic vector type to whatever the clone
// targets (one zmm, two ymm or four xmm registers), lane-wise and IEEE-exact.
typedef float Lanes __attribute__((vector_size(64), aligned(64), may_alias));
static_assert(sizeof(Lanes) / sizeof(float) == SlotBlocks::kLanes);

// Macros rather than helpers: a function passing Lanes by value would have a
// different ABI in each clone. The output need not be aligned.
#define QEL_VEC_LOAD(p) (*reinterpret_cast<const Lanes*>(p))
#define QEL_VEC_STORE(p, v)                                \
  do {                                                     \
    const Lanes qel_vec_value_ = (v);                      \
    __builtin_memcpy((p), &qel_vec_value_, sizeof(Lanes)); \
  } while (0)

// Four blocks in flight: four independent add chains, enough to cover the add
// latency while the loads stream.
constexpr uint64_t kBlocksPerStep = 4;

// One query against kBlocks blocks found anywhere, their add chains side by
// side: each lane's sum in order, multiply then add, then 1 - sum.
template <int kBlocks>
inline __attribute__((always_inline)) void score_one_query_tile(const float* const* blocks, uint64_t dim,
                                                                const float* query, float* out) {
  const Lanes negative_zero = -Lanes{};
  const float one = 1.0f;
  Lanes acc[kBlocks];
#pragma GCC unroll 4
  for (int block = 0; block < kBlocks; ++block) acc[block] = negative_zero;
  for (uint64_t component = 0; component < dim; ++component) {
    const float q = query[component];
#pragma GCC unroll 4
    for (int block = 0; block < kBlocks; ++block) {
      const Lanes m = QEL_VEC_LOAD(blocks[block] + component * SlotBlocks::kLanes) * q;
      acc[block] = acc[block] + m;
    }
  }
#pragma GCC unroll 4
  for (int block = 0; block < kBlocks; ++block) QEL_VEC_STORE(out + block * SlotBlocks::kLanes, one - acc[block]);
}

// The body of every score_blocks and score_block_list variant (one per
// instruction set, see kernel_level.h), inlined into each and compiled for
// its set: block i at block_at(i), kBlocksPerStep at a time.
template <class BlockAt>
inline __attribute__((always_inline)) void score_blocks_body(BlockAt block_at, uint64_t block_count, uint64_t dim,
                                                             const float* query, float* out) {
  uint64_t block_idx = 0;
  for (; block_idx + kBlocksPerStep <= block_count; block_idx += kBlocksPerStep) {
    const float* blocks[kBlocksPerStep];
    for (uint64_t idx = 0; idx < kBlocksPerStep; ++idx) blocks[idx] = block_at(block_idx + idx);
    score_one_query_tile<kBlocksPerStep>(blocks, dim, query, out + block_idx * SlotBlocks::kLanes);
  }
  for (; block_idx < block_count; ++block_idx) {
    const float* block = block_at(block_idx);
    score_one_query_tile<1>(&block, dim, query, out + block_idx * SlotBlocks::kLanes);
  }
}

// Block i of the contiguous blocks at `blocks`.
inline auto contiguous(const float* blocks, uint64_t dim) {
  return [blocks, stride = dim * SlotBlocks::kLanes](uint64_t idx) { return blocks + idx * stride; };
}
// Block i of a list.
inline auto listed(const float* const* blocks) {
  return [blocks](uint64_t idx) { return blocks[idx]; };
}

__attribute__((target("avx512f"))) void score_blocks_avx512(const float* blocks, uint64_t dim, uint64_t block_count,
                                                            const float* query, float* out) {
  score_blocks_body(contiguous(blocks, dim), block_count, dim, query, out);
}
// AVX2 with intrinsics: GCC lowers the 64-byte Lanes type to two ymm
// registers only clumsily, passing each sum through the stack at every
// step. Here each block's 16 lanes are two __m256 halves, and a tile of
// kBlocks blocks (found anywhere) by kQueries queries keeps 2 kBlocks kQueries
// sums in registers: the same multiply, then add, per lane as
// score_one_query_tile.
template <int kBlocks, int kQueries>
__attribute__((target("avx2"), always_inline)) inline void score_tile_avx2(const float* const* blocks, uint64_t dim,
                                                                           const float* queries, float* out,
                                                                           uint64_t out_stride) {
  const __m256 negative_zero = _mm256_set1_ps(-0.0f);
  __m256 acc[kBlocks][kQueries][2];
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) acc[block][query][0] = acc[block][query][1] = negative_zero;
  }
  for (uint64_t component = 0; component < dim; ++component) {
    __m256 rows[kBlocks][2];
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      const float* line = blocks[block] + component * SlotBlocks::kLanes;
      rows[block][0] = _mm256_load_ps(line);
      rows[block][1] = _mm256_load_ps(line + 8);
    }
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) {
      const __m256 q = _mm256_broadcast_ss(queries + query * dim + component);
#pragma GCC unroll 16
      for (int block = 0; block < kBlocks; ++block) {
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
          const __m256 product = _mm256_mul_ps(rows[block][half], q);
          acc[block][query][half] = _mm256_add_ps(acc[block][query][half], product);
        }
      }
    }
  }
  const __m256 one = _mm256_set1_ps(1.0f);
#pragma GCC unroll 16
  for (int query = 0; query < kQueries; ++query) {
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      float* at = out + query * out_stride + block * SlotBlocks::kLanes;
      _mm256_storeu_ps(at, _mm256_sub_ps(one, acc[block][query][0]));
      _mm256_storeu_ps(at + 8, _mm256_sub_ps(one, acc[block][query][1]));
    }
  }
}

// One query: four blocks in flight (eight add chains) cover the add latency.
template <class BlockAt>
__attribute__((target("avx2"), always_inline)) inline void score_blocks_body_avx2(BlockAt block_at,
                                                                                  uint64_t block_count, uint64_t dim,
                                                                                  const float* query, float* out) {
  uint64_t block_idx = 0;
  for (; block_idx + kBlocksPerStep <= block_count; block_idx += kBlocksPerStep) {
    const float* blocks[kBlocksPerStep];
    for (uint64_t idx = 0; idx < kBlocksPerStep; ++idx) blocks[idx] = block_at(block_idx + idx);
    score_tile_avx2<kBlocksPerStep, 1>(blocks, dim, query, out + block_idx * SlotBlocks::kLanes, 0);
  }
  for (; block_idx < block_count; ++block_idx) {
    const float* block = block_at(block_idx);
    score_tile_avx2<1, 1>(&block, dim, query, out + block_idx * SlotBlocks::kLanes, 0);
  }
}

__attribute__((target("avx2"))) void score_blocks_avx2(const float* blocks, uint64_t dim, uint64_t block_count,
                                                       const float* query, float* out) {
  score_blocks_body_avx2(contiguous(blocks, dim), block_count, dim, query, out);
}
void score_blocks_portable(const float* blocks, uint64_t dim, uint64_t block_count, const float* query, float* out) {
  score_blocks_body(contiguous(blocks, dim), block_count, dim, query, out);
}

using ScoreKernel = void (*)(const float*, uint64_t, uint64_t, const float*, float*);
// Indexed by cpu::SimdLevel.
constexpr ScoreKernel kScoreKernels[] = {score_blocks_portable, score_blocks_avx2, score_blocks_avx512};

// A tile of kBlocks blocks by kQueries queries: kBlocks * kQueries
// accumulators, each the in-order sum of one (row, query) pair. Inlined into
// the AVX-512 entry below, where all of them live in registers: 3 x 8 takes
// 24 of the 32, so up to 8 queries read each row from memory once (a batch
// from 8 callers scores in one sweep, the loads overlapping the arithmetic).
template <int kBlocks, int kQueries>
inline __attribute__((always_inline)) void score_tile(const float* blocks, uint64_t dim, const float* queries,
                                                      float* out, uint64_t out_stride) {
  const uint64_t stride = dim * SlotBlocks::kLanes;
  const Lanes negative_zero = -Lanes{};
  Lanes acc[kBlocks][kQueries];
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) acc[block][query] = negative_zero;
  }
  for (uint64_t component = 0; component < dim; ++component) {
    Lanes rows[kBlocks];
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      const uint64_t at = block * stride + component * SlotBlocks::kLanes;
      rows[block] = QEL_VEC_LOAD(blocks + at);
      // The same line of the next tile, into L2: a tile of several queries
      // takes long enough per line that, left to the hardware, the stream
      // from memory stalls the arithmetic instead of running under it. A
      // prefetch never faults, so past the last block it only costs a slot;
      // the address is computed as an integer so no pointer leaves the rows.
      // The integer route is the point (see above).
      // NOLINTBEGIN(performance-no-int-to-ptr)
      __builtin_prefetch(
          reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(blocks) + (at + kBlocks * stride) * sizeof(float)),
          0, 2);
      // NOLINTEND(performance-no-int-to-ptr)
    }
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) {
      const float q = queries[query * dim + component];
#pragma GCC unroll 16
      for (int block = 0; block < kBlocks; ++block) {
        const Lanes product = rows[block] * q;
        acc[block][query] = acc[block][query] + product;
      }
    }
  }
  const float one = 1.0f;
#pragma GCC unroll 16
  for (int query = 0; query < kQueries; ++query) {
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      QEL_VEC_STORE(out + query * out_stride + block * SlotBlocks::kLanes, one - acc[block][query]);
    }
  }
}

constexpr int kTileBlocks = 3;
constexpr int kTileQueries = 8;

template <int kQueries>
inline __attribute__((always_inline)) void score_query_group(const float* blocks, uint64_t dim, uint64_t block_count,
                                                             const float* queries, float* out, uint64_t out_stride) {
  const uint64_t stride = dim * SlotBlocks::kLanes;
  uint64_t block_idx = 0;
  for (; block_idx + kTileBlocks <= block_count; block_idx += kTileBlocks) {
    score_tile<kTileBlocks, kQueries>(blocks + block_idx * stride, dim, queries, out + block_idx * SlotBlocks::kLanes,
                                      out_stride);
  }
  if (block_count - block_idx == 2) {
    score_tile<2, kQueries>(blocks + block_idx * stride, dim, queries, out + block_idx * SlotBlocks::kLanes,
                            out_stride);
  } else if (block_count - block_idx == 1) {
    score_tile<1, kQueries>(blocks + block_idx * stride, dim, queries, out + block_idx * SlotBlocks::kLanes,
                            out_stride);
  }
}

__attribute__((target("avx512f"))) void score_blocks_multi_avx512(const float* blocks, uint64_t dim,
                                                                  uint64_t block_count, const float* queries,
                                                                  uint64_t query_count, float* out,
                                                                  uint64_t out_stride) {
  uint64_t query_idx = 0;
  for (; query_idx + kTileQueries <= query_count; query_idx += kTileQueries) {
    score_query_group<kTileQueries>(blocks, dim, block_count, queries + query_idx * dim, out + query_idx * out_stride,
                                    out_stride);
  }
  const float* rest = queries + query_idx * dim;
  float* rest_out = out + query_idx * out_stride;
  switch (query_count - query_idx) {
    case 7: score_query_group<7>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    case 6: score_query_group<6>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    case 5: score_query_group<5>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    case 4: score_query_group<4>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    case 3: score_query_group<3>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    case 2: score_query_group<2>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    case 1: score_query_group<1>(blocks, dim, block_count, rest, rest_out, out_stride); break;
    default: break;
  }
}

// Without AVX-512 a Lanes value takes two AVX2 or four SSE registers. AVX2
// still holds a tile of one block by four queries (8 of its 16 registers
// accumulate), which reads each line once for four queries; fewer queries
// go one at a time, four blocks in flight. The baseline level goes one
// query at a time.
void score_blocks_multi_portable(const float* blocks, uint64_t dim, uint64_t block_count, const float* queries,
                                 uint64_t query_count, float* out, uint64_t out_stride) {
  for (uint64_t query_idx = 0; query_idx < query_count; ++query_idx) {
    score_blocks_portable(blocks, dim, block_count, queries + query_idx * dim, out + query_idx * out_stride);
  }
}

constexpr int kAvx2TileQueries = 4;

__attribute__((target("avx2"))) void score_blocks_multi_avx2(const float* blocks, uint64_t dim, uint64_t block_count,
                                                             const float* queries, uint64_t query_count, float* out,
                                                             uint64_t out_stride) {
  const auto block_at = contiguous(blocks, dim);
  uint64_t query_idx = 0;
  for (; query_idx + kAvx2TileQueries <= query_count; query_idx += kAvx2TileQueries) {
    for (uint64_t block_idx = 0; block_idx < block_count; ++block_idx) {
      const float* block = block_at(block_idx);
      score_tile_avx2<1, kAvx2TileQueries>(&block, dim, queries + query_idx * dim,
                                           out + query_idx * out_stride + block_idx * SlotBlocks::kLanes, out_stride);
    }
  }
  for (; query_idx < query_count; ++query_idx) {
    score_blocks_avx2(blocks, dim, block_count, queries + query_idx * dim, out + query_idx * out_stride);
  }
}

using MultiKernel = void (*)(const float*, uint64_t, uint64_t, const float*, uint64_t, float*, uint64_t);
constexpr MultiKernel kMultiKernels[] = {score_blocks_multi_portable, score_blocks_multi_avx2,
                                         score_blocks_multi_avx512};

// score_block_list: blocks from anywhere, through the bodies of score_blocks.
__attribute__((target("avx512f"))) void score_list_avx512(const float* const* blocks, uint64_t block_count,
                                                          uint64_t dim, const float* query, float* out) {
  score_blocks_body(listed(blocks), block_count, dim, query, out);
}
__attribute__((target("avx2"))) void score_list_avx2(const float* const* blocks, uint64_t block_count, uint64_t dim,
                                                     const float* query, float* out) {
  score_blocks_body_avx2(listed(blocks), block_count, dim, query, out);
}
void score_list_portable(const float* const* blocks, uint64_t block_count, uint64_t dim, const float* query,
                         float* out) {
  score_blocks_body(listed(blocks), block_count, dim, query, out);
}

using ListKernel = void (*)(const float* const*, uint64_t, uint64_t, const float*, float*);
constexpr ListKernel kListKernels[] = {score_list_portable, score_list_avx2, score_list_avx512};

}  // namespace

void score_blocks(const float* blocks, uint64_t dim, uint64_t block_count, const float* query, float* out) {
  kScoreKernels[static_cast<int>(kernel_level())](blocks, dim, block_count, query, out);
}

void score_blocks_multi(const float* blocks, uint64_t dim, uint64_t block_count, const float* queries,
                        uint64_t query_count, float* out, uint64_t out_stride) {
  kMultiKernels[static_cast<int>(kernel_level())](blocks, dim, block_count, queries, query_count, out, out_stride);
}

void score_block_list(const float* const* blocks, uint64_t block_count, uint64_t dim, const float* query, float* out) {
  kListKernels[static_cast<int>(kernel_level())](blocks, block_count, dim, query, out);
}

float score_row_reference(const float* row, const float* query, uint64_t dim) {
  float dot = -0.0f;
  for (uint64_t component = 0; component < dim; ++component) {
    const float product = row[component] * query[component];
    dot = dot + product;
  }
  return 1.0f - dot;
}

}  // namespace qel::vec
