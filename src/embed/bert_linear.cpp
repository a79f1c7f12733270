/*
 * Computes C = A · B + bias in small tiles, with B laid out in panels of 16 columns. pack_weight
 * and pack_rows build that layout, and gemm_panels walks it: bands of rows, then panels, then
 * tiles, passing each tile to a function pointer. The pointer comes from a table entry picked once
 * from the processor's features and shared by later calls. A tile function writes 16 full columns,
 * so gemm_panels is responsible for ranges that end inside a panel.
 */
#include "embed/bert_linear.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QEL_EMBED_X86 1
#endif

namespace qel::embed {

namespace {

using TileFn = void (*)(const float* a, std::size_t lda, std::size_t depth, const float* b,
                        std::size_t k_stride, const float* bias, float* c, std::size_t ldc,
                        int rows);

// Portable tile: up to 4 rows by 16 columns; the compiler vectorises the
// inner loop with whatever the baseline instruction set offers.
constexpr int kPortableRows = 4;

// R is a compile-time constant so the row loops can be fully unrolled. Sums build up in a local
// array that starts from the bias, and C is written only after the last step, so its previous
// contents don't matter and a depth of 0 yields just the bias.
template <int R>
void tile_portable_rows(const float* a, std::size_t lda, std::size_t depth, const float* b,
                        std::size_t k_stride, const float* bias, float* c, std::size_t ldc) {
  float acc[R][kPanelWidth];
  _Pragma("GCC unroll 16") for (int r = 0; r < R; ++r) {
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

void tile_portable(const float* a, std::size_t lda, std::size_t depth, const float* b,
                   std::size_t k_stride, const float* bias, float* c, std::size_t ldc, int rows) {
  // The default case computes one row, so a count outside 1 to 4 would not fail but leave rows
  // unwritten or write one too many.
  switch (rows) {
    case 4: return tile_portable_rows<4>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 3: return tile_portable_rows<3>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 2: return tile_portable_rows<2>(a, lda, depth, b, k_stride, bias, c, ldc);
    default: return tile_portable_rows<1>(a, lda, depth, b, k_stride, bias, c, ldc);
  }
}

#if QEL_EMBED_X86
// Six rows need 12 accumulators of 8 floats; with two registers for the panel step and one for the
// broadcast value that makes 15 of the 16 AVX2 registers.
constexpr int kAvx2Rows = 6;

// The target attribute lets this compile without raising the baseline of the whole file, so it may
// run only after the processor check in select_kernel. Each 16-lane panel step is split into a low
// and a high half of 8, loaded once and used by the R rows.
template <int R>
__attribute__((target("avx2,fma"))) void tile_avx2_rows(const float* a, std::size_t lda,
                                                        std::size_t depth, const float* b,
                                                        std::size_t k_stride, const float* bias,
                                                        float* c, std::size_t ldc) {
  __m256 lo[R], hi[R];
  // With a bias, 16 floats are read from it even when fewer columns are wanted; the caller must
  // provide them.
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

void tile_avx2(const float* a, std::size_t lda, std::size_t depth, const float* b,
               std::size_t k_stride, const float* bias, float* c, std::size_t ldc, int rows) {
  switch (rows) {
    case 6: return tile_avx2_rows<6>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 5: return tile_avx2_rows<5>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 4: return tile_avx2_rows<4>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 3: return tile_avx2_rows<3>(a, lda, depth, b, k_stride, bias, c, ldc);
    case 2: return tile_avx2_rows<2>(a, lda, depth, b, k_stride, bias, c, ldc);
    default: return tile_avx2_rows<1>(a, lda, depth, b, k_stride, bias, c, ldc);
  }
}

// The largest row count the switch below handles. Raising it needs matching cases there, and
// beyond 16 the spill buffer in gemm_panels would be too small.
constexpr int kAvx512Rows = 12;

// One 512-bit register holds a whole panel step, so each row needs a single accumulator. The loads
// and stores are unaligned variants, so no argument needs special alignment.
template <int R>
__attribute__((target("avx512f"))) void tile_avx512_rows(const float* a, std::size_t lda,
                                                         std::size_t depth, const float* b,
                                                         std::size_t k_stride, const float* bias,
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

void tile_avx512(const float* a, std::size_t lda, std::size_t depth, const float* b,
                 std::size_t k_stride, const float* bias, float* c, std::size_t ldc, int rows) {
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

// Pairs a tile function with the most rows it accepts per call; the two must change together,
// because gemm_panels steps through A by this count.
struct Kernel {
  TileFn tile;
  int rows;
  const char* name;
};

// Tests the widest instruction set first, since a processor with AVX-512F would also pass the AVX2
// test. FMA is a separate feature bit and is checked as well, because the AVX2 tile uses both.
Kernel select_kernel() {
#if QEL_EMBED_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {tile_avx512, kAvx512Rows, "avx512"};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {tile_avx2, kAvx2Rows, "avx2"};
  }
#endif
  return {tile_portable, kPortableRows, "portable"};
}

// The function-local static is initialised on first use, and C++ guarantees this happens once even
// if several threads arrive together.
const Kernel& kernel() {
  static const Kernel selected = select_kernel();
  return selected;
}

// Rows handled per band: the band's slice of A stays in cache while every
// panel of the column range passes over it.
constexpr std::size_t kBandRows = 96;

}  // namespace

// The weight's rows lie back to back, so `in` serves as both stride and depth. Each weight row
// becomes one lane, that is, one output column.
PackedMatrix pack_weight(const float* weight, std::size_t out, std::size_t in) {
  PackedMatrix packed;
  packed.out = out;
  packed.in = in;
  pack_rows(weight, out, in, in, packed.panels);
  return packed;
}

void pack_rows(const float* rows, std::size_t count, std::size_t ld, std::size_t depth,
               std::vector<float>& panels) {
  const std::size_t panel_count = (count + kPanelWidth - 1) / kPanelWidth;
  // Zeroing everything first gives the unused lanes of the last panel a defined value and clears
  // leftovers when the vector is reused.
  panels.assign(panel_count * depth * kPanelWidth, 0.0f);
  for (std::size_t row = 0; row < count; ++row) {
    // Row 18 with depth 3 goes to panel 1, lane 2: it starts at 1 * 48 + 2 = 50 and its values
    // land at 50, 66 and 82.
    float* panel = panels.data() + (row / kPanelWidth) * depth * kPanelWidth + row % kPanelWidth;
    const float* source = rows + row * ld;
    for (std::size_t k = 0; k < depth; ++k) panel[k * kPanelWidth] = source[k];
  }
}

void gemm_panels(const float* a, std::size_t rows, std::size_t lda, std::size_t depth,
                 PanelView b, std::size_t col_begin, std::size_t col_end, const float* bias,
                 float* c, std::size_t ldc) {
  const Kernel& k = kernel();
  const std::size_t tile_rows = static_cast<std::size_t>(k.rows);
  float spill[16 * kPanelWidth];  // one tile of a partial last panel
  float bias_tail[kPanelWidth];
  // 96 is a multiple of 4, 6 and 12, so only the last band can contain a short tile. With 100 rows
  // and 12-row tiles, the first band takes eight full tiles and the second a single tile of 4.
  for (std::size_t band = 0; band < rows; band += kBandRows) {
    const std::size_t band_end = std::min(rows, band + kBandRows);
    for (std::size_t col = col_begin; col < col_end; col += kPanelWidth) {
      // The division finds the right panel start only because col_begin is a multiple of 16.
      const float* panel = b.data + (col / kPanelWidth) * b.panel_stride;
      const std::size_t width = std::min(kPanelWidth, col_end - col);
      const float* panel_bias = bias ? bias + col : nullptr;
      // A tile reads 16 bias values, which could run past the end of the array here. For columns
      // 32 to 40 the 8 real values are copied and the rest are zero.
      if (bias && width < kPanelWidth) {
        std::fill(std::begin(bias_tail), std::end(bias_tail), 0.0f);
        std::memcpy(bias_tail, bias + col, width * sizeof(float));
        panel_bias = bias_tail;
      }
      for (std::size_t row = band; row < band_end; row += tile_rows) {
        const int count = static_cast<int>(std::min(tile_rows, band_end - row));
        if (width == kPanelWidth) {
          k.tile(a + row * lda, lda, depth, panel, b.k_stride, panel_bias, c + row * ldc + col, ldc,
                 count);
        } else {
          // Writing 16 columns straight into C would overwrite values past col_end, or run beyond
          // the matrix on its last row. The tile goes to the buffer instead, and only `width`
          // values per row are copied out.
          k.tile(a + row * lda, lda, depth, panel, b.k_stride, panel_bias, spill, kPanelWidth, count);
          for (int r = 0; r < count; ++r) {
            std::memcpy(c + (row + r) * ldc + col, spill + r * kPanelWidth, width * sizeof(float));
          }
        }
      }
    }
  }
}

const char* gemm_kernel_name() { return kernel().name; }

}  // namespace qel::embed
