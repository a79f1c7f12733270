/*
 * Scales vectors to unit length by summing squares in index order, taking the square root and
 * dividing each component by it. l2_normalize does this for one vector and sets the bits that the
 * two batch forms must reproduce. Those go faster by advancing many independent sums together,
 * over separate rows or over the lanes of a slot block, and never by splitting one vector's sum.
 * Each batch call reads the current kernel level and jumps through a table to the same inlined
 * body compiled for that instruction set.
 */
#include "vec/normalize.h"

#include <algorithm>
#include <cmath>

#include "vec/kernel_level.h"

namespace qel::vec {

// `out` is cleared before `input` is read, so the two must not overlap.
void l2_normalize(std::span<const float> input, std::span<float> out) {
  std::fill(out.begin(), out.end(), 0.0f);
  float sum = -0.0f;
  for (float x : input) {
    const float square = x * x;
    // Fusing this add with the multiply above would skip one rounding and change the last bits.
    sum = sum + square;
  }
  // Written as a negated comparison so that NaN also returns here, as does empty input, whose sum
  // is still -0.0.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  // The norm covers the whole input even when `out` is shorter: {3, 4} sums to 25, so an `out` of
  // one value gets 3 / 5 = 0.6.
  const size_t count = std::min(input.size(), out.size());
  for (size_t idx = 0; idx < count; ++idx) out[idx] = input[idx] / norm;
}

namespace {

// Independent add chains in flight: enough to hide the add latency.
constexpr uint64_t kRowsAtOnce = 8;

// `sum` must be the row's finished in-order sum. The `__restrict` pointers require that the row
// and its output don't overlap.
inline __attribute__((always_inline)) void divide_row(const float* __restrict row, uint64_t dim, float sum,
                                                      float* __restrict out) {
  if (!(sum > 0.0f)) {
    std::fill(out, out + dim, 0.0f);
    return;
  }
  const float norm = std::sqrt(sum);
  for (uint64_t idx = 0; idx < dim; ++idx) out[idx] = row[idx] / norm;
}

// The kernels' bodies, inlined into one variant per instruction set below
// (kernel_level.h), each compiled for its own.
inline __attribute__((always_inline)) void normalize_rows_body(const float* rows, uint64_t count, uint64_t dim,
                                                               float* out) {
  uint64_t first = 0;
  // With 19 rows, groups start at 0 and 8; 16 + 8 exceeds 19, so rows 16 to 18 go one by one
  // through l2_normalize.
  for (; first + kRowsAtOnce <= count; first += kRowsAtOnce) {
    float sums[kRowsAtOnce];
    for (float& sum : sums) sum = -0.0f;
    const float* base = rows + first * dim;
    // Components are the outer loop, so each row still adds its own squares in index order while
    // eight sums advance together.
    for (uint64_t idx = 0; idx < dim; ++idx) {
      for (uint64_t lane = 0; lane < kRowsAtOnce; ++lane) {
        const float x = base[lane * dim + idx];
        const float square = x * x;
        sums[lane] = sums[lane] + square;
      }
    }
    for (uint64_t lane = 0; lane < kRowsAtOnce; ++lane) {
      divide_row(base + lane * dim, dim, sums[lane], out + (first + lane) * dim);
    }
  }
  for (; first < count; ++first) {
    l2_normalize(std::span<const float>(rows + first * dim, dim), std::span<float>(out + first * dim, dim));
  }
}

// `may_alias` permits viewing the float block through this type, and its alignment is why the
// block must start on a 64-byte boundary.
typedef float Lanes __attribute__((vector_size(64), aligned(64), may_alias));
typedef int32_t LaneMask __attribute__((vector_size(64), aligned(64)));
constexpr uint64_t kLanes = sizeof(Lanes) / sizeof(float);

inline __attribute__((always_inline)) void normalize_block_lanes_body(float* block, uint64_t dim, uint64_t lane_begin,
                                                                      uint64_t lane_end) {
  // Negating a zero vector gives -0.0 in every lane, the same start as the scalar sum.
  Lanes sums = -Lanes{};
  for (uint64_t component = 0; component < dim; ++component) {
    const Lanes x = *reinterpret_cast<const Lanes*>(block + component * kLanes);
    const Lanes square = x * x;
    sums = sums + square;
  }
  // Per lane: keep (outside the range), zero (unusable sum) or divide.
  Lanes norms;
  LaneMask keep;
  LaneMask zero;
  // For range [3, 5), lanes 0 to 2 and 5 to 15 get keep = -1. Lanes not divided for real take a
  // norm of 1, so the division below never sees a zero or NaN divisor.
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    const bool inside = lane >= lane_begin && lane < lane_end;
    const bool usable = sums[lane] > 0.0f;
    keep[lane] = inside ? 0 : -1;
    zero[lane] = inside && !usable ? -1 : 0;
    norms[lane] = inside && usable ? std::sqrt(sums[lane]) : 1.0f;
  }
  const Lanes zeros = Lanes{};
  for (uint64_t component = 0; component < dim; ++component) {
    Lanes* line = reinterpret_cast<Lanes*>(block + component * kLanes);
    const Lanes x = *line;
    const Lanes quotient = x / norms;
    // Masks select lane by lane, and `keep` is applied last so lanes outside the range get their
    // loaded value back, not a quotient.
    const Lanes changed = zero ? zeros : quotient;
    *line = keep ? x : changed;
  }
}

__attribute__((target("avx512f"))) void l2_normalize_rows_avx512(const float* rows, uint64_t count, uint64_t dim,
                                                                 float* out) {
  normalize_rows_body(rows, count, dim, out);
}
__attribute__((target("avx2"))) void l2_normalize_rows_avx2(const float* rows, uint64_t count, uint64_t dim,
                                                            float* out) {
  normalize_rows_body(rows, count, dim, out);
}
void l2_normalize_rows_portable(const float* rows, uint64_t count, uint64_t dim, float* out) {
  normalize_rows_body(rows, count, dim, out);
}

__attribute__((target("avx512f"))) void l2_normalize_block_lanes_avx512(float* block, uint64_t dim, uint64_t lane_begin,
                                                                        uint64_t lane_end) {
  normalize_block_lanes_body(block, dim, lane_begin, lane_end);
}
__attribute__((target("avx2"))) void l2_normalize_block_lanes_avx2(float* block, uint64_t dim, uint64_t lane_begin,
                                                                   uint64_t lane_end) {
  normalize_block_lanes_body(block, dim, lane_begin, lane_end);
}
void l2_normalize_block_lanes_portable(float* block, uint64_t dim, uint64_t lane_begin, uint64_t lane_end) {
  normalize_block_lanes_body(block, dim, lane_begin, lane_end);
}

// Indexed by cpu::SimdLevel.
constexpr void (*kNormalizeRows[])(const float*, uint64_t, uint64_t, float*) = {
    l2_normalize_rows_portable, l2_normalize_rows_avx2, l2_normalize_rows_avx512};
constexpr void (*kNormalizeBlockLanes[])(float*, uint64_t, uint64_t, uint64_t) = {
    l2_normalize_block_lanes_portable, l2_normalize_block_lanes_avx2, l2_normalize_block_lanes_avx512};

}  // namespace

void l2_normalize_rows(const float* rows, uint64_t count, uint64_t dim, float* out) {
  // The level indexes the table directly, so it must be one this processor can run.
  kNormalizeRows[static_cast<int>(kernel_level())](rows, count, dim, out);
}

void l2_normalize_block_lanes(float* block, uint64_t dim, uint64_t lane_begin, uint64_t lane_end) {
  kNormalizeBlockLanes[static_cast<int>(kernel_level())](block, dim, lane_begin, lane_end);
}

}  // namespace qel::vec
