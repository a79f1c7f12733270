// One 16 x 16 tile of floats transposed in AVX-512 registers, for the
// kernels that move rows between row-major order and slot blocks
// (transpose.h, sketch_kernel.h). Only for code compiled or dispatched for
// AVX-512F.
#pragma once

#include <immintrin.h>

namespace qel::vec {

// r[i] holds 16 consecutive values of row i; afterwards r[j] holds value j
// of the 16 rows. Three rounds of shuffles, none of which looks at the bits.
__attribute__((target("avx512f"), always_inline)) inline void transpose_16x16_avx512(__m512 r[16]) {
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

}  // namespace qel::vec
