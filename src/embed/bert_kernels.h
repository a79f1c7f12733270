// The numeric kernels of the BERT forward pass: matrix products, softmax
// and GELU.
//
// Every product of the pass (the linear maps, q·kᵀ and probabilities·v) is
// C = A · B (+ bias) where B is read as "panels": groups of 16 output columns
// stored so that, for each step k of the inner dimension, the 16 values of
// the panel are contiguous. Weights are packed into panels once at load time
// (so a pass never re-packs 130 MB of weights), the keys of each attention
// head are packed per pass, and v is already in panel form (16 adjacent
// columns of a row-major matrix).
//
// The kernel is chosen once at run time from what the processor supports
// (AVX-512F, AVX2 with FMA, or portable C++); all produce the same sums up to
// rounding. Products with FMA round once per step instead of twice, which is
// why results may differ in the last bits between machines.
#pragma once

#include <cstddef>
#include <vector>

namespace qel::embed {

inline constexpr std::size_t kPanelWidth = 16;

// A (rows x in) weight, row-major as stored in the file, repacked into
// ceil(rows / 16) panels of in x 16 floats; the last panel is zero-padded.
struct PackedMatrix {
  std::vector<float> panels;
  std::size_t out = 0;  // columns of the product (rows of the weight)
  std::size_t in = 0;   // inner dimension
};

PackedMatrix pack_weight(const float* weight, std::size_t out, std::size_t in);

// Packs the rows [0, count) of a row-major matrix slice (row stride `ld`,
// `depth` values per row) as panels into `panels` (resized as needed):
// used for the keys of one head, so that scores = q · kᵀ.
void pack_rows(const float* rows, std::size_t count, std::size_t ld, std::size_t depth, std::vector<float>& panels);

// Where the panels of B are: panel p, step k, lane j is at
//   data[p * panel_stride + k * k_stride + j].
struct PanelView {
  const float* data;
  std::size_t k_stride;
  std::size_t panel_stride;
};

inline PanelView view(const PackedMatrix& packed) {
  return {packed.panels.data(), kPanelWidth, packed.in * kPanelWidth};
}

// C[r, c] = (bias ? bias[c] : 0) + sum over k < depth of A[r, k] * B[k, c]
// for r < rows and c in [col_begin, col_end). A is row-major with stride
// `lda`; C with stride `ldc`. col_begin must be a multiple of 16; panels must
// be readable 16 lanes wide even past col_end.
void gemm_panels(const float* a, std::size_t rows, std::size_t lda, std::size_t depth, PanelView b,
                 std::size_t col_begin, std::size_t col_end, const float* bias, float* c, std::size_t ldc);

// For each of `rows` rows of `count` values (row stride `ld`): multiply by
// `scale`, add the additive mask (one value per column), then softmax:
// exp(v - max) / sum. Masked columns (mask -FLT_MAX) come out as exactly 0.
void softmax_rows(float* data, std::size_t rows, std::size_t count, std::size_t ld, float scale, const float* mask);

// In place: v = 0.5 * v * (1 + erf(v / sqrt(2))), the exact (erf) GELU.
void gelu(float* data, std::size_t count);

// Name of the kernel in use ("avx512", "avx2" or "portable"), for benchmarks.
const char* gemm_kernel_name();

// Tests only: switch every kernel to "portable", "avx2" or "avx512"; false
// when this processor cannot run it. Not thread-safe with running passes.
bool select_kernel_for_testing(const char* name);

}  // namespace qel::embed
