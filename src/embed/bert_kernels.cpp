/*
 * Multiplies matrices in small tiles and applies softmax and GELU, each in a portable, an AVX2 and
 * an AVX-512 variant. A table of function pointers ties the variants of one instruction set
 * together; it is chosen on first use from the CPU's level and shared by the whole process. The
 * matrix product cuts its work into bands of rows and panels of columns and hands each piece to a
 * tile function, which keeps its running sums in local accumulators and stores them at the end.
 * The right-hand matrix must already be in panels, either packed here or laid out that way by the
 * caller.
 */
#include "embed/bert_kernels.h"

// The vector types below cross no ABI boundary (all calls stay in this file).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
// Defined only on x86-64. Elsewhere the name is undefined, which #if treats as 0, so the tests
// below drop the intrinsics.
#define QEL_EMBED_X86 1
#endif

#include "common/cpu/simd_level.h"

namespace qel::embed {

namespace {

using TileFn = void (*)(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t k_stride,
                        const float* bias, float* c, std::size_t ldc, int rows);
// The same over two panels at once (b0 and b1, 32 columns); the rows as the
// one-panel tile of the same kernel.
using WideTileFn = void (*)(const float* a, std::size_t lda, std::size_t depth, const float* b0, const float* b1,
                            std::size_t k_stride, const float* bias, float* c, std::size_t ldc, int rows);

// Portable tile: up to 4 rows by 16 columns; the compiler vectorises the
// inner loop with whatever the baseline instruction set offers.
constexpr int kPortableRows = 4;

// Computes R rows of C = bias + A · B for one panel of columns: row r takes a[r * lda + k], and
// step k of the panel starts at b + k * k_stride. R is a template constant so the row loops can be
// unrolled completely.
template <int R>
void tile_portable_rows(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t k_stride,
                        const float* bias, float* c, std::size_t ldc) {
  float acc[R][kPanelWidth];
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
    // The sums start from the bias, or zero without one, and never from c. A tile therefore
    // replaces what c held, and the whole depth has to be summed in one call.
    for (std::size_t lane = 0; lane < kPanelWidth; ++lane) acc[r][lane] = bias ? bias[lane] : 0.0f;
  }
  for (std::size_t k = 0; k < depth; ++k) {
    const float* bk = b + k * k_stride;
    _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
      const float av = a[r * lda + k];
      for (std::size_t lane = 0; lane < kPanelWidth; ++lane) acc[r][lane] += av * bk[lane];
    }
  }
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) std::memcpy(c + r * ldc, acc[r], sizeof(acc[r]));
}

// Turns the run-time row count into the template constant. Callers pass 1 to kPortableRows; the
// default branch covers a single row.
void tile_portable(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t k_stride,
                   const float* bias, float* c, std::size_t ldc, int rows) {
  switch (rows) {
    case 4: return tile_portable_rows<4>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 3: return tile_portable_rows<3>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 2: return tile_portable_rows<2>(a, lda, depth, b, k_stride, bias, c, ldc);
    default: return tile_portable_rows<1>(a, lda, depth, b, k_stride, bias, c, ldc);
  }
}

#if QEL_EMBED_X86
// Six rows need 12 accumulators, two registers for B and one for the broadcast of A: 15 of the 16
// vector registers AVX2 has.
constexpr int kAvx2Rows = 6;

// The same product with each 16-column panel row held as two 8-lane halves. Unlike the portable
// tile it names fused multiply-adds, which round once per step, so the low bits of the two may
// differ.
template <int R>
__attribute__((target("avx2,fma"))) void tile_avx2_rows(const float* a, std::size_t lda, std::size_t depth,
                                                        const float* b, std::size_t k_stride, const float* bias,
                                                        float* c, std::size_t ldc) {
  __m256 lo[R], hi[R];
  const __m256 bias_lo = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
  const __m256 bias_hi = bias ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
    lo[r] = bias_lo;
    hi[r] = bias_hi;
  }
  for (std::size_t k = 0; k < depth; ++k) {
    const __m256 b_lo = _mm256_loadu_ps(b + k * k_stride);
    const __m256 b_hi = _mm256_loadu_ps(b + k * k_stride + 8);
    _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
      // One value of A is spread over all lanes and used for both halves, so each row costs one
      // load and two multiply-adds per step.
      const __m256 av = _mm256_broadcast_ss(a + r * lda + k);
      lo[r] = _mm256_fmadd_ps(av, b_lo, lo[r]);
      hi[r] = _mm256_fmadd_ps(av, b_hi, hi[r]);
    }
  }
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, lo[r]);
    _mm256_storeu_ps(c + r * ldc + 8, hi[r]);
  }
}

void tile_avx2(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t k_stride,
               const float* bias, float* c, std::size_t ldc, int rows) {
  switch (rows) {
    case 6: return tile_avx2_rows<6>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 5: return tile_avx2_rows<5>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 4: return tile_avx2_rows<4>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 3: return tile_avx2_rows<3>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 2: return tile_avx2_rows<2>(a, lda, depth, b, k_stride, bias, c, ldc);
    default: return tile_avx2_rows<1>(a, lda, depth, b, k_stride, bias, c, ldc);
  }
}

// Chosen together with the two-panel tile: 24 accumulators, two registers for B and one for the
// broadcast make 27 of AVX-512's 32.
constexpr int kAvx512Rows = 12;

// One register holds a whole 16-column panel row here, so each row of A needs just one
// accumulator.
template <int R>
__attribute__((target("avx512f"))) void tile_avx512_rows(const float* a, std::size_t lda, std::size_t depth,
                                                         const float* b, std::size_t k_stride, const float* bias,
                                                         float* c, std::size_t ldc) {
  __m512 acc[R];
  const __m512 bias_v = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) acc[r] = bias_v;
  for (std::size_t k = 0; k < depth; ++k) {
    const __m512 bk = _mm512_loadu_ps(b + k * k_stride);
    _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
      acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(a[r * lda + k]), bk, acc[r]);
    }
  }
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) _mm512_storeu_ps(c + r * ldc, acc[r]);
}

// Two adjacent panels (32 columns) per tile: each broadcast of A feeds two
// multiply-adds, so a tile of 12 rows does 24 per 14 loads instead of 12 per
// 13. Every output element still sums its products in the same order, from
// the same start, with the same fused multiply-adds: the bits are those of
// the one-panel tile.
template <int R>
__attribute__((target("avx512f"))) void tile_avx512_wide_rows(const float* a, std::size_t lda, std::size_t depth,
                                                              const float* b0, const float* b1, std::size_t k_stride,
                                                              const float* bias, float* c, std::size_t ldc) {
  __m512 lo[R], hi[R];
  const __m512 bias_lo = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
  // The wide tile reads 32 bias values, so its caller must have two full panels of columns left.
  const __m512 bias_hi = bias ? _mm512_loadu_ps(bias + kPanelWidth) : _mm512_setzero_ps();
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
    lo[r] = bias_lo;
    hi[r] = bias_hi;
  }
  // The rows of A in groups of three, each group one pointer that walks
  // along k, its rows one and two strides on: few enough registers that
  // the loop keeps every address in one (the compiler otherwise spills
  // row pointers and reloads them every step, on the ports the
  // multiply-adds need).
  constexpr int kGroups = (R + 2) / 3;
  // For R = 12 there are four groups; for R = 7 there are three, starting at rows 0, 3 and 6, the
  // last holding a single row.
  const float* group[kGroups];
  _Pragma("GCC unroll 16") for (int g = 0; g < kGroups; ++g) group[g] = a + static_cast<std::size_t>(3 * g) * lda;
  // The distance between the panels is constant, so one moving pointer addresses both. Both panels
  // must belong to the same array for this subtraction to be valid.
  const std::ptrdiff_t panel_gap = b1 - b0;
  const float* b = b0;
  for (std::size_t k = 0; k < depth; ++k) {
    const __m512 bk_lo = _mm512_loadu_ps(b);
    const __m512 bk_hi = _mm512_loadu_ps(b + panel_gap);
    b += k_stride;
    _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
      // Row 7 is found through group[2], which starts at row 6, one stride on. The pointers have
      // already advanced to column k, so k does not appear in the index.
      const __m512 av = _mm512_set1_ps(group[r / 3][static_cast<std::size_t>(r % 3) * lda]);
      lo[r] = _mm512_fmadd_ps(av, bk_lo, lo[r]);
      hi[r] = _mm512_fmadd_ps(av, bk_hi, hi[r]);
    }
    // Moves each group to the next column of A, in step with b moving to the next panel row.
    _Pragma("GCC unroll 16") for (int g = 0; g < kGroups; ++g) { ++group[g]; }
  }
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(c + r * ldc, lo[r]);
    _mm512_storeu_ps(c + r * ldc + kPanelWidth, hi[r]);
  }
}

// Same dispatch as the one-panel tile, and it must accept the same row counts, because the product
// loop uses one tile height for both.
void tile_avx512_wide(const float* a, std::size_t lda, std::size_t depth, const float* b0, const float* b1,
                      std::size_t k_stride, const float* bias, float* c, std::size_t ldc, int rows) {
  switch (rows) {
    case 12: return tile_avx512_wide_rows<12>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 11: return tile_avx512_wide_rows<11>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 10: return tile_avx512_wide_rows<10>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 9: return tile_avx512_wide_rows<9>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 8: return tile_avx512_wide_rows<8>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 7: return tile_avx512_wide_rows<7>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 6: return tile_avx512_wide_rows<6>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 5: return tile_avx512_wide_rows<5>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 4: return tile_avx512_wide_rows<4>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 3: return tile_avx512_wide_rows<3>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    case 2: return tile_avx512_wide_rows<2>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
    default: return tile_avx512_wide_rows<1>(a, lda, depth, b0, b1, k_stride, bias, c, ldc);
  }
}

void tile_avx512(const float* a, std::size_t lda, std::size_t depth, const float* b, std::size_t k_stride,
                 const float* bias, float* c, std::size_t ldc, int rows) {
  switch (rows) {
    case 12: return tile_avx512_rows<12>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 11: return tile_avx512_rows<11>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 10: return tile_avx512_rows<10>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 9: return tile_avx512_rows<9>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 8: return tile_avx512_rows<8>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 7: return tile_avx512_rows<7>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 6: return tile_avx512_rows<6>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 5: return tile_avx512_rows<5>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 4: return tile_avx512_rows<4>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 3: return tile_avx512_rows<3>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 2: return tile_avx512_rows<2>(a, lda, depth, b, k_stride, bias, c, ldc);
    default: return tile_avx512_rows<1>(a, lda, depth, b, k_stride, bias, c, ldc);
  }
}
#endif

// Element-wise kernels, written once over GCC vector types and instantiated
// per instruction set (the wrappers below carry the target attribute; the
// always-inline bodies take it on when inlined). Each pass works on whole
// vectors and pads the ragged end, so every element goes through the same
// arithmetic whatever its position.
typedef float F4 __attribute__((vector_size(16)));
// Each integer type has as many lanes as its float partner. Comparing two float vectors yields
// that integer type, with -1 for true and 0 for false, which the exponential uses in its
// arithmetic.
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));
typedef std::int32_t I16 __attribute__((vector_size(64)));

// The lane count follows from the vector's size: 4, 8 or 16 floats.
template <class V>
constexpr std::size_t lanes() {
  return sizeof(V) / sizeof(float);
}

template <class V>
[[gnu::always_inline]] inline V splat(float value) {
  // Adding a scalar to a vector applies it to every lane in the GCC extension.
  return V{} + value;
}

template <class V>
[[gnu::always_inline]] inline V vmin(const V& a, const V& b) {
  // Chooses lane by lane. If either side is NaN the comparison is false and the lane of b is
  // taken.
  return a < b ? a : b;
}

template <class V>
[[gnu::always_inline]] inline V vmax(const V& a, const V& b) {
  return a > b ? a : b;
}

// exp(x) by range reduction to r in [-ln2/2, ln2/2] and a degree-5
// polynomial (the Cephes coefficients), then scaling by 2^m built in the
// exponent bits. Below about -87.3 the result is exactly 0.
template <class V, class I>
[[gnu::always_inline]] inline V exp_approx(const V& input) {
  // Bounding the input keeps the exponent within the integer range for the conversion below. At
  // the lower bound the scale built at the end is zero.
  V x = vmin(vmax(input, splat<V>(-88.3762626647949f)), splat<V>(88.3762626647950f));
  V t = x * splat<V>(1.44269504088896341f) + splat<V>(0.5f);
  I m = __builtin_convertvector(t, I);  // truncates; fix up to floor
  V mf = __builtin_convertvector(m, V);
  // Conversion truncates towards zero, which is one too high for negative fractions. For x = -1, t
  // is about -0.943 and truncates to 0; since 0 > t the lane is -1, and adding it gives the floor,
  // -1.
  I above = mf > t;  // -1 where truncation rounded up
  m = m + above;
  mf = __builtin_convertvector(m, V);
  // ln 2 is subtracted in two parts, 0.693359375 and -0.000212194440. The first has few
  // significant bits, so its product with the small whole number mf is exact, and the second
  // restores the rest. For x = -1 and mf = -1, r is about -0.307.
  V r = x - mf * splat<V>(0.693359375f);
  r = r - mf * splat<V>(-2.12194440e-4f);
  V y = splat<V>(1.9875691500e-4f);
  y = y * r + splat<V>(1.3981999507e-3f);
  y = y * r + splat<V>(8.3334519073e-3f);
  y = y * r + splat<V>(4.1665795894e-2f);
  y = y * r + splat<V>(1.6666665459e-1f);
  y = y * r + splat<V>(5.0000001201e-1f);
  // The polynomial supplies the terms from r squared upwards; r and 1 are added last. For r =
  // -0.307 the result is about 0.736.
  y = y * (r * r) + r + splat<V>(1.0f);
  // Adds the float format's exponent bias, so m = -1 becomes 126, which shifted into place is the
  // bit pattern of 0.5. In the example 0.736 * 0.5 gives 0.368, the value of exp(-1).
  I biased = m + 127;
  // A negative field would spill into the sign bit when shifted. Zero instead yields the pattern
  // of 0.0, which makes the product exactly zero.
  biased = biased < 0 ? I{} + 0 : biased;
  I bits = biased << 23;
  V scale;
  // Reinterprets the integer bits as floats; a conversion would change the value instead of
  // keeping the pattern.
  std::memcpy(&scale, &bits, sizeof(scale));
  return y * scale;
}

// erf(x) as an odd/even rational function on [-4, 4] (outside, erf is +-1
// in single precision); the same approximation Eigen uses for floats.
template <class V>
[[gnu::always_inline]] inline V erf_approx(const V& a) {
  const V x = vmin(vmax(a, splat<V>(-4.0f)), splat<V>(4.0f));
  const V x2 = x * x;
  V p = x2 * splat<V>(-2.72614225801306e-10f) + splat<V>(2.77068142495902e-08f);
  p = x2 * p + splat<V>(-2.10102402082508e-06f);
  p = x2 * p + splat<V>(-5.69250639462346e-05f);
  p = x2 * p + splat<V>(-7.34990630326855e-04f);
  p = x2 * p + splat<V>(-2.95459980854025e-03f);
  p = x2 * p + splat<V>(-1.60960333262415e-02f);
  // The polynomial so far is in x squared and therefore even; this factor makes the numerator odd,
  // so erf(-x) = -erf(x) holds.
  p = x * p;
  V q = x2 * splat<V>(-1.45660718464996e-05f) + splat<V>(-2.13374055278905e-04f);
  q = x2 * q + splat<V>(-1.68282697438203e-03f);
  q = x2 * q + splat<V>(-7.37332916720468e-03f);
  q = x2 * q + splat<V>(-1.42647390514189e-02f);
  // Every coefficient of q is negative and x2 is not, so q stays at or below about -0.0143 and the
  // division never meets zero. Near x = 0 the ratio is about 1.128 x, the slope of erf there.
  return p / q;
}

// Reads exactly count floats, so a row's end is never passed; the remaining lanes take `pad`.
// count must not exceed the lane count.
template <class V>
[[gnu::always_inline]] inline V load_padded(const float* data, std::size_t count, float pad) {
  V v;
  if (count == lanes<V>()) {
    std::memcpy(&v, data, sizeof(V));  // one unaligned load
  } else {
    v = splat<V>(pad);
    std::memcpy(&v, data, count * sizeof(float));
  }
  return v;
}

// The counterpart of load_padded: it writes count lanes and drops the rest. Callers depend on
// that, since the floats after a row's end or a column range may belong to another row or to
// another thread's chunk.
template <class V>
[[gnu::always_inline]] inline void store_part(float* data, const V& v, std::size_t count) {
  // The full-width case has a constant size, so the compiler can emit a single store in place of a
  // general copy.
  if (count == lanes<V>()) {
    std::memcpy(data, &v, sizeof(V));
  } else {
    std::memcpy(data, &v, count * sizeof(float));
  }
}

// Works in three passes over the row: scale and mask while finding the maximum, exponentiate
// relative to that maximum, then divide by the sum. Each pass writes its result back into the row
// for the next, so the input scores are lost.
template <class V, class I>
[[gnu::always_inline]] inline void softmax_row(float* row, std::size_t count, float scale, const float* mask) {
  constexpr std::size_t W = lanes<V>();
  const V vscale = splat<V>(scale);
  V top = splat<V>(-3.4028235e38f);
  for (std::size_t col = 0; col < count; col += W) {
    const std::size_t width = std::min(W, count - col);
    // Scale applies to the score alone, then the mask is added. Padding lanes come out as the
    // lowest finite float, so they cannot raise the maximum.
    V v = load_padded<V>(row + col, width, 0.0f) * vscale + load_padded<V>(mask + col, width, -3.4028235e38f);
    store_part(row + col, v, width);
    top = vmax(top, v);
  }
  // Reduces the per-lane maxima to one for the whole row, needed before any exponential can be
  // taken.
  float row_max = top[0];
  for (std::size_t lane = 1; lane < W; ++lane) row_max = std::max(row_max, top[lane]);
  V sum = splat<V>(0.0f);
  for (std::size_t col = 0; col < count; col += W) {
    const std::size_t width = std::min(W, count - col);
    // Padding lanes hold -FLT_MAX - max: exp gives 0 and adds nothing.
    V e = exp_approx<V, I>(load_padded<V>(row + col, width, -3.4028235e38f) - splat<V>(row_max));
    store_part(row + col, e, width);
    sum += e;
  }
  float total = 0.0f;
  for (std::size_t lane = 0; lane < W; ++lane) total += sum[lane];
  const V vtotal = splat<V>(total);
  for (std::size_t col = 0; col < count; col += W) {
    const std::size_t width = std::min(W, count - col);
    V v = load_padded<V>(row + col, width, 0.0f) / vtotal;
    store_part(row + col, v, width);
  }
}

template <class V, class I>
[[gnu::always_inline]] inline void softmax_rows_impl(float* data, std::size_t rows, std::size_t count, std::size_t ld,
                                                     float scale, const float* mask) {
  for (std::size_t row = 0; row < rows; ++row) softmax_row<V, I>(data + row * ld, count, scale, mask);
}

// Overwrites the values in place. The padded end goes through the same formula and is not stored.
template <class V>
[[gnu::always_inline]] inline void gelu_impl(float* data, std::size_t count) {
  constexpr std::size_t W = lanes<V>();
  const V inv_sqrt2 = splat<V>(0.70710678118654752f);
  for (std::size_t idx = 0; idx < count; idx += W) {
    const std::size_t width = std::min(W, count - idx);
    V t = load_padded<V>(data + idx, width, 0.0f);
    // This is t times the normal distribution function, written with erf. For t = 1, erf(0.707) is
    // 0.683 and the result 0.841; large positive values pass almost unchanged and large negative
    // ones go to nearly zero.
    V g = splat<V>(0.5f) * t * (splat<V>(1.0f) + erf_approx<V>(t * inv_sqrt2));
    store_part(data + idx, g, width);
  }
}

using SoftmaxFn = void (*)(float*, std::size_t, std::size_t, std::size_t, float, const float*);
using GeluFn = void (*)(float*, std::size_t);

// The four-lane types need no target attribute: GCC lowers them to whatever the baseline offers.
void softmax_portable(float* d, std::size_t r, std::size_t c, std::size_t ld, float s, const float* m) {
  softmax_rows_impl<F4, I4>(d, r, c, ld, s, m);
}
void gelu_portable(float* data, std::size_t count) { gelu_impl<F4>(data, count); }

#if QEL_EMBED_X86
// The target attribute lets the inlined body use 256-bit instructions without raising the
// requirements of the rest of the code. It may be called only where the CPU has AVX2, which the
// choice of kernel ensures.
__attribute__((target("avx2"))) void softmax_avx2(float* d, std::size_t r, std::size_t c, std::size_t ld, float s,
                                                  const float* m) {
  softmax_rows_impl<F8, I8>(d, r, c, ld, s, m);
}
__attribute__((target("avx2"))) void gelu_avx2(float* data, std::size_t count) { gelu_impl<F8>(data, count); }
__attribute__((target("avx512f"))) void softmax_avx512(float* d, std::size_t r, std::size_t c, std::size_t ld, float s,
                                                       const float* m) {
  softmax_rows_impl<F16, I16>(d, r, c, ld, s, m);
}
__attribute__((target("avx512f"))) void gelu_avx512(float* data, std::size_t count) { gelu_impl<F16>(data, count); }
#endif

// The functions that belong together for one instruction set.
struct Kernel {
  TileFn tile;
  // The tallest tile that `tile` and `wide` accept. It may not exceed 16, the number of rows the
  // product's spill buffer holds.
  int rows;
  WideTileFn wide;  // null: one panel at a time
  SoftmaxFn softmax;
  GeluFn gelu;
  const char* name;
};

#if QEL_EMBED_X86
constexpr Kernel kAvx512Kernel = {tile_avx512, kAvx512Rows, tile_avx512_wide, softmax_avx512, gelu_avx512, "avx512"};
constexpr Kernel kAvx2Kernel = {tile_avx2, kAvx2Rows, nullptr, softmax_avx2, gelu_avx2, "avx2"};
#endif
constexpr Kernel kPortableKernel = {tile_portable, kPortableRows, nullptr, softmax_portable, gelu_portable, "portable"};

// The kernel of `level`; the variants need no more than the level promises
// (AVX-512 F; AVX2 with FMA).
Kernel kernel_for(cpu::SimdLevel level) {
#if QEL_EMBED_X86
  // On x86-64 any level other than these two falls through to the portable kernel, as does every
  // level on other platforms.
  if (level == cpu::SimdLevel::avx512) return kAvx512Kernel;
  if (level == cpu::SimdLevel::avx2) return kAvx2Kernel;
#else
  (void)level;
#endif
  return kPortableKernel;
}

// Holds the process-wide choice. The static is initialised once, on the first call, and C++ makes
// that initialisation thread-safe. It is returned by reference so that the testing hook can
// replace it.
Kernel& kernel() {
  static Kernel selected = kernel_for(cpu::simd_level());
  return selected;
}

// Rows handled per band: the band's slice of A stays in cache while every
// panel of the column range passes over it.
constexpr std::size_t kBandRows = 96;

}  // namespace

// Outputs become the columns of the panels and inputs their depth, so the product of rows of
// activations with this matrix gives one column per output.
PackedMatrix pack_weight(const float* weight, std::size_t out, std::size_t in) {
  PackedMatrix packed;
  packed.out = out;
  packed.in = in;
  pack_rows(weight, out, in, in, packed.panels);
  return packed;
}

// Transposes rows into panels: each group of 16 rows becomes one panel in which step k holds
// element k of all 16 side by side. Source rows are `ld` apart, so a slice of a wider matrix, such
// as one head's keys, can be packed directly.
void pack_rows(const float* rows, std::size_t count, std::size_t ld, std::size_t depth, std::vector<float>& panels) {
  const std::size_t panel_count = (count + kPanelWidth - 1) / kPanelWidth;
  // Clears old contents but reuses the vector's storage when it is large enough. The zeros also
  // fill the unused lanes of the last panel, which tiles load in full: 20 rows make two panels
  // with 12 empty lanes in the second.
  panels.assign(panel_count * depth * kPanelWidth, 0.0f);
  for (std::size_t row = 0; row < count; ++row) {
    // Row 17 goes to panel 1, lane 1: one whole panel of depth * 16 floats is skipped, then one
    // lane.
    float* panel = panels.data() + (row / kPanelWidth) * depth * kPanelWidth + row % kPanelWidth;
    const float* source = rows + row * ld;
    for (std::size_t k = 0; k < depth; ++k) panel[k * kPanelWidth] = source[k];
  }
}

// Computes the columns [col_begin, col_end) of C = A · B + bias and leaves other columns of c
// untouched, so threads can share c by splitting the range. col_begin must be a multiple of the
// panel width, because the panel is found by division; col_end is free. c must not overlap the
// inputs.
void gemm_panels(const float* a, std::size_t rows, std::size_t lda, std::size_t depth, PanelView b,
                 std::size_t col_begin, std::size_t col_end, const float* bias, float* c, std::size_t ldc) {
  // Copied once so that tile height and tile functions come from the same kernel for the whole
  // call.
  const Kernel k = kernel();
  const std::size_t tile_rows = static_cast<std::size_t>(k.rows);
  // Sixteen rows are enough for the tallest tile in use, which has 12.
  float spill[16 * kPanelWidth];  // one tile of a partial last panel
  float bias_tail[kPanelWidth];
  for (std::size_t band = 0; band < rows; band += kBandRows) {
    const std::size_t band_end = std::min(rows, band + kBandRows);
    for (std::size_t col = col_begin; col < col_end; col += kPanelWidth) {
      const float* panel = b.data + (col / kPanelWidth) * b.panel_stride;
      // Takes two panels while both fit completely. For columns 0 to 48 that is one wide tile for
      // 0 to 31 and a single one for 32 to 47.
      if (k.wide != nullptr && col + 2 * kPanelWidth <= col_end) {
        for (std::size_t row = band; row < band_end; row += tile_rows) {
          // The band of 96 rows is a multiple of 12, 6 and 4, so a shorter tile occurs only at the
          // end of the last band.
          const int count = static_cast<int>(std::min(tile_rows, band_end - row));
          k.wide(a + row * lda, lda, depth, panel, panel + b.panel_stride, b.k_stride, bias ? bias + col : nullptr,
                 c + row * ldc + col, ldc, count);
        }
        col += kPanelWidth;  // the loop adds the second panel's
        continue;
      }
      const std::size_t width = std::min(kPanelWidth, col_end - col);
      const float* panel_bias = bias ? bias + col : nullptr;
      // Tiles load 16 bias values. When fewer columns remain, that could read beyond the array, so
      // the rest is copied into a full-width buffer whose unused lanes are zero.
      if (bias && width < kPanelWidth) {
        std::fill(std::begin(bias_tail), std::end(bias_tail), 0.0f);
        std::memcpy(bias_tail, bias + col, width * sizeof(float));
        panel_bias = bias_tail;
      }
      for (std::size_t row = band; row < band_end; row += tile_rows) {
        const int count = static_cast<int>(std::min(tile_rows, band_end - row));
        if (width == kPanelWidth) {
          k.tile(a + row * lda, lda, depth, panel, b.k_stride, panel_bias, c + row * ldc + col, ldc, count);
        } else {
          // A tile stores all 16 columns, which would overwrite what lies past col_end in c. It
          // writes to the spill buffer instead, and only the wanted columns are copied out.
          k.tile(a + row * lda, lda, depth, panel, b.k_stride, panel_bias, spill, kPanelWidth, count);
          for (int r = 0; r < count; ++r) {
            std::memcpy(c + (row + r) * ldc + col, spill + r * kPanelWidth, width * sizeof(float));
          }
        }
      }
    }
  }
}

void softmax_rows(float* data, std::size_t rows, std::size_t count, std::size_t ld, float scale, const float* mask) {
  kernel().softmax(data, rows, count, ld, scale, mask);
}

void gelu(float* data, std::size_t count) { kernel().gelu(data, count); }

const char* gemm_kernel_name() { return kernel().name; }

// Replaces the shared kernel, so later calls from every thread use the new one. The write takes no
// lock: no other thread may be running these kernels meanwhile.
bool select_kernel_for_testing(const char* name) {
  const std::optional<cpu::SimdLevel> level = cpu::parse_simd_level(name);
  // Refuses an unknown name, and also a level this CPU cannot run, whose instructions would fault.
  // The current kernel then stays in place.
  if (!level || !cpu::cpu_runs(*level)) return false;
  kernel() = kernel_for(*level);
  return true;
}

}  // namespace qel::embed
