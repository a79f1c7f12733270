#include "vec/transpose.h"

#include <immintrin.h>

// GCC 12 reports the intrinsics' own deliberately undefined start values
// (_mm512_undefined_*) as maybe-uninitialized once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstring>

namespace qel::vec {
namespace {

constexpr uint64_t kLanes = 16;

// r[i] holds 16 consecutive values of row i; afterwards r[j] holds value j
// of the 16 rows. Three rounds of shuffles, none of which looks at the bits.
__attribute__((target("avx512f"), always_inline)) inline void transpose_16x16(__m512 r[16]) {
  __m512 t[16];
  for (int pair = 0; pair < 8; ++pair) {
    t[2 * pair] = _mm512_unpacklo_ps(r[2 * pair], r[2 * pair + 1]);
    t[2 * pair + 1] = _mm512_unpackhi_ps(r[2 * pair], r[2 * pair + 1]);
  }
  for (int quad = 0; quad < 4; ++quad) {
    const __m512d a = _mm512_castps_pd(t[4 * quad]);
    const __m512d b = _mm512_castps_pd(t[4 * quad + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * quad + 2]);
    const __m512d d = _mm512_castps_pd(t[4 * quad + 3]);
    r[4 * quad] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    r[4 * quad + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    r[4 * quad + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    r[4 * quad + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
  // r[4q + m] now holds value m, m + 4, m + 8, m + 12 (one 128-bit lane
  // each) of rows 4q .. 4q + 3.
  for (int m = 0; m < 4; ++m) {
    const __m512 low_ab = _mm512_shuffle_f32x4(r[m], r[4 + m], 0x88);
    const __m512 high_ab = _mm512_shuffle_f32x4(r[m], r[4 + m], 0xdd);
    const __m512 low_cd = _mm512_shuffle_f32x4(r[8 + m], r[12 + m], 0x88);
    const __m512 high_cd = _mm512_shuffle_f32x4(r[8 + m], r[12 + m], 0xdd);
    t[m] = _mm512_shuffle_f32x4(low_ab, low_cd, 0x88);
    t[m + 8] = _mm512_shuffle_f32x4(low_ab, low_cd, 0xdd);
    t[m + 4] = _mm512_shuffle_f32x4(high_ab, high_cd, 0x88);
    t[m + 12] = _mm512_shuffle_f32x4(high_ab, high_cd, 0xdd);
  }
  for (int idx = 0; idx < 16; ++idx) r[idx] = t[idx];
}

void rows_to_block_scalar(const unsigned char* rows, uint64_t dim, float* block, uint64_t first_component) {
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    for (uint64_t component = first_component; component < dim; ++component) {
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
  for (; component + kLanes <= dim; component += kLanes) {
    __m512 r[16];
    for (uint64_t lane = 0; lane < kLanes; ++lane) {
      r[lane] = _mm512_loadu_ps(bytes + (lane * dim + component) * sizeof(float));
    }
    transpose_16x16(r);
    for (uint64_t idx = 0; idx < kLanes; ++idx) _mm512_store_ps(block + (component + idx) * kLanes, r[idx]);
  }
  if (component < dim) rows_to_block_scalar(bytes, dim, block, component);
}

__attribute__((target("avx512f"))) void block_to_rows_avx512(const float* block, uint64_t dim, void* rows) {
  auto* bytes = static_cast<unsigned char*>(rows);
  uint64_t component = 0;
  for (; component + kLanes <= dim; component += kLanes) {
    __m512 r[16];
    for (uint64_t idx = 0; idx < kLanes; ++idx) r[idx] = _mm512_load_ps(block + (component + idx) * kLanes);
    transpose_16x16(r);
    for (uint64_t lane = 0; lane < kLanes; ++lane) {
      _mm512_storeu_ps(bytes + (lane * dim + component) * sizeof(float), r[lane]);
    }
  }
  if (component < dim) block_to_rows_scalar(block, dim, bytes, component);
}

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

}  // namespace

void rows_to_block(const void* rows, uint64_t dim, float* block) {
  static const bool avx512 = has_avx512();
  if (avx512) {
    rows_to_block_avx512(rows, dim, block);
  } else {
    rows_to_block_scalar(static_cast<const unsigned char*>(rows), dim, block, 0);
  }
}

void block_to_rows(const float* block, uint64_t dim, void* rows) {
  static const bool avx512 = has_avx512();
  if (avx512) {
    block_to_rows_avx512(block, dim, rows);
  } else {
    block_to_rows_scalar(block, dim, static_cast<unsigned char*>(rows), 0);
  }
}

}  // namespace qel::vec
