#include "vec/sketch_kernel.h"

#include <immintrin.h>

// GCC 12 reports the intrinsics' own deliberately undefined start values
// (_mm512_undefined_*) as maybe-uninitialized once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cfloat>
#include <cmath>
#include <limits>

#include "vec/slot_blocks.h"

namespace qel::vec {
namespace {

typedef float Lanes __attribute__((vector_size(64), aligned(64), may_alias));
typedef int32_t Ints __attribute__((vector_size(64), aligned(64), may_alias));
typedef int8_t Codes __attribute__((vector_size(16), aligned(16), may_alias));
constexpr uint64_t kLanes = SlotBlocks::kLanes;
static_assert(sizeof(Lanes) / sizeof(float) == kLanes);

// Row magnitudes outside [kLeast, kMost] get no bound: beyond them float32
// products and sums could overflow or lose their relative precision.
constexpr float kMost = 1e18f;
constexpr float kLeast = 1e-18f;
constexpr float kCodeMax = 127.0f;

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default"))) void quantize_block(const float* block, uint64_t dim,
                                                                                 int8_t* codes, float* scales) {
  const Ints magnitude_bits = Ints{} + 0x7fffffff;
  const Lanes largest_finite = Lanes{} + FLT_MAX;
  Lanes peak = Lanes{};
  Ints unusable = Ints{};
  for (uint64_t component = 0; component < dim; ++component) {
    const Lanes x = *reinterpret_cast<const Lanes*>(block + component * kLanes);
    const Lanes magnitude = reinterpret_cast<Lanes>(reinterpret_cast<Ints>(x) & magnitude_bits);
    unusable |= ~(magnitude <= largest_finite);  // NaN and infinities
    peak = magnitude > peak ? magnitude : peak;
  }
  Lanes inverse;
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    const float most = peak[lane];
    if (unusable[lane] != 0 || most > kMost || (most != 0.0f && most < kLeast)) {
      scales[lane] = std::numeric_limits<float>::quiet_NaN();
      inverse[lane] = 0.0f;
    } else if (most == 0.0f) {
      scales[lane] = 0.0f;
      inverse[lane] = 0.0f;
    } else {
      scales[lane] = most / kCodeMax;
      inverse[lane] = 1.0f / scales[lane];
    }
  }
  const Lanes half = Lanes{} + 0.5f;
  const Lanes top = Lanes{} + kCodeMax;
  for (uint64_t component = 0; component < dim; ++component) {
    const Lanes x = *reinterpret_cast<const Lanes*>(block + component * kLanes);
    Lanes scaled = x * inverse;
    scaled = scaled == scaled ? scaled : Lanes{};  // lanes without a scale
    scaled = scaled > top ? top : scaled;
    scaled = scaled < -top ? -top : scaled;
    // Round half away from zero; the conversion truncates.
    const Lanes rounded = scaled < Lanes{} ? scaled - half : scaled + half;
    const Ints whole = __builtin_convertvector(rounded, Ints);
    *reinterpret_cast<Codes*>(codes + component * kLanes) = __builtin_convertvector(whole, Codes);
  }
}

double sketch_bound_factor(uint64_t dim) {
  // gamma = (n + 2) u / (1 - (n + 2) u) bounds the relative rounding of an
  // n-term float32 dot product in any order (u = 2^-24), beyond which it is
  // meaningless. The row error is s (0.5 + 2^-15) per |q_j|; the exact and
  // the coarse sums each add gamma * 128 s |q|_1; the last two operations
  // of the bound add a few units of 2^-24 of 128 s |q|_1. 1e-3 covers the
  // small terms with room to spare.
  const double unit = std::ldexp(1.0, -24);
  const double terms = static_cast<double>(dim) + 2.0;
  if (terms * unit >= 0.25) return std::numeric_limits<double>::infinity();
  const double gamma = terms * unit / (1.0 - terms * unit);
  return 0.5 + 1e-3 + 2.0 * 130.0 * gamma;
}

float dot_floor_for(float worst) {
  if (!std::isfinite(worst)) return -std::numeric_limits<float>::infinity();
  // A real 1 - dot at least two units of worst's last place above it rounds
  // to a float above it; compute that edge in double and round it down.
  const float above = std::nextafter(worst, std::numeric_limits<float>::infinity());
  const double gap = static_cast<double>(above) - static_cast<double>(worst);
  const double edge = 1.0 - (static_cast<double>(worst) + 2.0 * gap);
  float floor = static_cast<float>(edge);
  if (static_cast<double>(floor) > edge) floor = std::nextafter(floor, -std::numeric_limits<float>::infinity());
  return floor;
}

namespace {

// A tile of kBlocks blocks by kQueries queries, all sums in registers. The
// coarse sums may take any rounding (the bound covers it), so they use
// fused multiply-adds.
template <int kBlocks, int kQueries>
__attribute__((target("avx512f"), always_inline)) inline void sketch_tile(const int8_t* codes, const float* scales,
                                                                          uint64_t dim, const float* queries,
                                                                          const float* slack, const float* floors,
                                                                          uint16_t* masks, uint64_t mask_stride) {
  const uint64_t stride = dim * kLanes;
  __m512 acc[kBlocks][kQueries];
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) acc[block][query] = _mm512_setzero_ps();
  }
  for (uint64_t component = 0; component < dim; ++component) {
    __m512 rows[kBlocks];
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      const auto* line = reinterpret_cast<const __m128i*>(codes + block * stride + component * kLanes);
      rows[block] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_load_si128(line)));
    }
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) {
      const __m512 q = _mm512_set1_ps(queries[query * dim + component]);
#pragma GCC unroll 16
      for (int block = 0; block < kBlocks; ++block)
        acc[block][query] = _mm512_fmadd_ps(rows[block], q, acc[block][query]);
    }
  }
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
    const __m512 scale = _mm512_load_ps(scales + block * kLanes);
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) {
      const __m512 high = _mm512_mul_ps(scale, _mm512_add_ps(acc[block][query], _mm512_set1_ps(slack[query])));
      // Not below the floor, or unordered (a NaN scale or query): keep.
      masks[query * mask_stride + block] =
          static_cast<uint16_t>(_mm512_cmp_ps_mask(high, _mm512_set1_ps(floors[query]), _CMP_NLT_UQ));
    }
  }
}

template <int kQueries>
__attribute__((target("avx512f"), always_inline)) inline void sketch_group(const int8_t* codes, const float* scales,
                                                                           uint64_t dim, uint64_t block_count,
                                                                           const float* queries, const float* slack,
                                                                           const float* floors, uint16_t* masks,
                                                                           uint64_t mask_stride) {
  constexpr int kBlocks = kQueries >= 5 ? 2 : kQueries >= 3 ? 4 : 8;
  const uint64_t stride = dim * kLanes;
  uint64_t block = 0;
  for (; block + kBlocks <= block_count; block += kBlocks) {
    sketch_tile<kBlocks, kQueries>(codes + block * stride, scales + block * kLanes, dim, queries, slack, floors,
                                   masks + block, mask_stride);
  }
  for (; block < block_count; ++block) {
    sketch_tile<1, kQueries>(codes + block * stride, scales + block * kLanes, dim, queries, slack, floors,
                             masks + block, mask_stride);
  }
}

__attribute__((target("avx512f"))) void sketch_candidates_avx512(const int8_t* codes, const float* scales, uint64_t dim,
                                                                 uint64_t block_count, const float* queries,
                                                                 uint64_t query_count, const float* slack,
                                                                 const float* floors, uint16_t* masks,
                                                                 uint64_t mask_stride) {
  uint64_t first = 0;
  for (; first + 8 <= query_count; first += 8) {
    sketch_group<8>(codes, scales, dim, block_count, queries + first * dim, slack + first, floors + first,
                    masks + first * mask_stride, mask_stride);
  }
  const float* q = queries + first * dim;
  const float* s = slack + first;
  const float* f = floors + first;
  uint16_t* m = masks + first * mask_stride;
  switch (query_count - first) {
    case 7: sketch_group<7>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    case 6: sketch_group<6>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    case 5: sketch_group<5>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    case 4: sketch_group<4>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    case 3: sketch_group<3>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    case 2: sketch_group<2>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    case 1: sketch_group<1>(codes, scales, dim, block_count, q, s, f, m, mask_stride); break;
    default: break;
  }
}

// Without AVX-512: one query and one block at a time, lane-wise.
__attribute__((target_clones("avx2", "default"))) void sketch_candidates_fallback(
    const int8_t* codes, const float* scales, uint64_t dim, uint64_t block_count, const float* queries,
    uint64_t query_count, const float* slack, const float* floors, uint16_t* masks, uint64_t mask_stride) {
  for (uint64_t query = 0; query < query_count; ++query) {
    for (uint64_t block = 0; block < block_count; ++block) {
      const int8_t* base = codes + block * dim * kLanes;
      Lanes acc = Lanes{};
      for (uint64_t component = 0; component < dim; ++component) {
        const Codes line = *reinterpret_cast<const Codes*>(base + component * kLanes);
        acc = acc + __builtin_convertvector(line, Lanes) * queries[query * dim + component];
      }
      const Lanes scale = *reinterpret_cast<const Lanes*>(scales + block * kLanes);
      const Lanes high = scale * (acc + slack[query]);
      uint16_t mask = 0;
      for (uint64_t lane = 0; lane < kLanes; ++lane) {
        if (!(high[lane] < floors[query])) mask = static_cast<uint16_t>(mask | (1u << lane));
      }
      masks[query * mask_stride + block] = mask;
    }
  }
}

using SketchKernel = void (*)(const int8_t*, const float*, uint64_t, uint64_t, const float*, uint64_t, const float*,
                              const float*, uint16_t*, uint64_t);

SketchKernel pick_sketch_kernel() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") ? sketch_candidates_avx512 : sketch_candidates_fallback;
}

}  // namespace

void sketch_candidates(const int8_t* codes, const float* scales, uint64_t dim, uint64_t block_count,
                       const float* queries, uint64_t query_count, const float* slack, const float* floors,
                       uint16_t* masks, uint64_t mask_stride) {
  static const SketchKernel kernel = pick_sketch_kernel();
  kernel(codes, scales, dim, block_count, queries, query_count, slack, floors, masks, mask_stride);
}

}  // namespace qel::vec
