/*
 * Copies 16 rows of floats into a component-major block and back, choosing on each call between an
 * AVX-512 path and a scalar one by kernel_level(). The AVX-512 path moves whole groups of 16
 * components and leaves the last dim % 16 to the scalar loops, which otherwise start at component
 * 0. Both directions share one tile transpose, since transposing twice restores the input.
 */
#include "vec/transpose.h"

#include <immintrin.h>

// GCC 12 reports the intrinsics' own deliberately undefined start values
// (_mm512_undefined_*) as maybe-uninitialized once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstring>

#include "vec/kernel_level.h"
#include "vec/transpose_tile.h"

namespace qel::vec {
namespace {

constexpr uint64_t kLanes = 16;

void rows_to_block_scalar(const unsigned char* rows, uint64_t dim, float* block, uint64_t first_component) {
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    for (uint64_t component = first_component; component < dim; ++component) {
      // memcpy because `rows` may be unaligned for float. With dim 20, lane 2 and component 17,
      // the source is byte (2 * 20 + 17) * 4 = 228 and the target block[274].
      std::memcpy(&block[component * kLanes + lane], rows + (lane * dim + component) * sizeof(float), sizeof(float));
    }
  }
}

void block_to_rows_scalar(const float* block, uint64_t dim, unsigned char* rows, uint64_t first_component) {
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    for (uint64_t component = first_component; component < dim; ++component) {
      std::memcpy(rows + (lane * dim + component) * sizeof(float), &block[component * kLanes + lane], sizeof(float));
    }
  }
}

__attribute__((target("avx512f"))) void rows_to_block_avx512(const void* rows, uint64_t dim, float* block) {
  const auto* bytes = static_cast<const unsigned char*>(rows);
  uint64_t component = 0;
  // Only full tiles, so no load runs past a row's end: dim 20 gives one tile and leaves components
  // 16 to 19, dim 10 gives none.
  for (; component + kLanes <= dim; component += kLanes) {
    __m512 r[16];
    for (uint64_t lane = 0; lane < kLanes; ++lane) {
      r[lane] = _mm512_loadu_ps(bytes + (lane * dim + component) * sizeof(float));
    }
    transpose_16x16_avx512(r);
    for (uint64_t idx = 0; idx < kLanes; ++idx) _mm512_store_ps(block + (component + idx) * kLanes, r[idx]);
  }
  if (component < dim) rows_to_block_scalar(bytes, dim, block, component);
}

__attribute__((target("avx512f"))) void block_to_rows_avx512(const float* block, uint64_t dim, void* rows) {
  auto* bytes = static_cast<unsigned char*>(rows);
  uint64_t component = 0;
  for (; component + kLanes <= dim; component += kLanes) {
    __m512 r[16];
    // The aligned load needs the 64-byte aligned block; each step of 16 floats keeps that
    // alignment.
    for (uint64_t idx = 0; idx < kLanes; ++idx) r[idx] = _mm512_load_ps(block + (component + idx) * kLanes);
    transpose_16x16_avx512(r);
    for (uint64_t lane = 0; lane < kLanes; ++lane) {
      _mm512_storeu_ps(bytes + (lane * dim + component) * sizeof(float), r[lane]);
    }
  }
  if (component < dim) block_to_rows_scalar(block, dim, bytes, component);
}

}  // namespace

void rows_to_block(const void* rows, uint64_t dim, float* block) {
  if (kernel_level() == cpu::SimdLevel::avx512) {
    rows_to_block_avx512(rows, dim, block);
  } else {
    rows_to_block_scalar(static_cast<const unsigned char*>(rows), dim, block, 0);
  }
}

void block_to_rows(const float* block, uint64_t dim, void* rows) {
  if (kernel_level() == cpu::SimdLevel::avx512) {
    block_to_rows_avx512(block, dim, rows);
  } else {
    block_to_rows_scalar(block, dim, static_cast<unsigned char*>(rows), 0);
  }
}

}  // namespace qel::vec
