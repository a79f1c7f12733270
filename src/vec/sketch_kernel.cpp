#include "vec/sketch_kernel.h"

#include <immintrin.h>

// GCC 12 reports the intrinsics' own deliberately undefined start values
// (_mm512_undefined_*) as maybe-uninitialized, or uninitialized, once
// they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#include "vec/kernel_level.h"
#include "vec/slot_blocks.h"
#include "vec/transpose.h"
#include "vec/transpose_tile.h"

namespace qel::vec {
namespace {

typedef float Lanes __attribute__((vector_size(64), aligned(64), may_alias));
typedef int32_t Ints __attribute__((vector_size(64), aligned(64), may_alias));
typedef int8_t Codes __attribute__((vector_size(16), aligned(16), may_alias));
typedef int8_t Line __attribute__((vector_size(64), aligned(64), may_alias));
constexpr uint64_t kLanes = SlotBlocks::kLanes;
static_assert(sizeof(Lanes) / sizeof(float) == kLanes);

// Row magnitudes outside [kLeast, kMost] get no bound: beyond them float32
// products and sums could overflow or lose their relative precision.
constexpr float kMost = 1e18f;
constexpr float kLeast = 1e-18f;
constexpr float kCodeMax = 127.0f;

// The factor of |q|_1 in the bound (sketch_kernel.h).
double sketch_bound_factor(uint64_t dim) {
  // gamma = (n + 2) u / (1 - (n + 2) u) bounds the relative rounding of an
  // n-term float32 dot product in any order (u = 2^-24), beyond which it is
  // meaningless. The row's codes err by s (0.5 + 2^-15) per |q_j|; the
  // exact sum's rounding adds gamma * 128 s |q|_1 (counted twice here);
  // the query's codes are covered by the sum_j |c_j| term, and the bound's
  // own float operations by the 1e-4 terms (and 1e-3 here).
  const double unit = std::ldexp(1.0, -24);
  const double terms = static_cast<double>(dim) + 2.0;
  if (terms * unit >= 0.25) return std::numeric_limits<double>::infinity();
  const double gamma = terms * unit / (1.0 - terms * unit);
  return 0.5 + 1e-3 + 2.0 * 130.0 * gamma;
}

}  // namespace

namespace {

// The pieces of coding a block, shared by quantize_block and
// rows_to_block_sketched so that both give the same bits by construction.
// Inlined into each caller, which compiles them for its own instruction set.

// The largest magnitudes' bits of one component's 16 lanes folded in. For
// floats without a sign the bits order as the values do, infinities and
// then NaNs above every finite one; an integer maximum is one cycle where a
// float one would hold up every step of the chain for several.
// (Vectors go by reference: these also serve code compiled without AVX-512.)
__attribute__((always_inline)) inline void fold_peak(Ints& peak_bits, const Ints& x) {
  const Ints magnitude = x & 0x7fffffff;
  peak_bits = magnitude > peak_bits ? magnitude : peak_bits;
}

// The lanes' scales into `meta`, and into `inverse` what coding multiplies by.
__attribute__((always_inline)) inline void set_scales(const Ints& peak_bits, SketchMeta* meta, Lanes& inverse) {
  const Ints unusable = peak_bits > std::bit_cast<int32_t>(FLT_MAX);  // NaN and infinities
  const Lanes peak = reinterpret_cast<Lanes>(peak_bits);
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    const float most = peak[lane];
    if (unusable[lane] != 0 || most > kMost || (most != 0.0f && most < kLeast)) {
      meta->scales[lane] = std::numeric_limits<float>::quiet_NaN();
      inverse[lane] = 0.0f;
    } else if (most == 0.0f) {
      meta->scales[lane] = 0.0f;
      inverse[lane] = 0.0f;
    } else {
      meta->scales[lane] = most / kCodeMax;
      inverse[lane] = 1.0f / meta->scales[lane];
    }
  }
}

// One component's 16 codes into byte `part` of each lane's word, with their
// sums and magnitudes accumulated.
__attribute__((always_inline)) inline void add_codes(const Lanes& x, const Lanes& inverse, uint64_t part, Ints& words,
                                                     Ints& sums, Ints& magnitudes) {
  const Lanes half = Lanes{} + 0.5f;
  const Lanes top = Lanes{} + kCodeMax;
  Lanes scaled = x * inverse;
  scaled = scaled == scaled ? scaled : Lanes{};  // lanes without a scale
  scaled = scaled > top ? top : scaled;
  scaled = scaled < -top ? -top : scaled;
  // Round half away from zero; the conversion truncates.
  const Lanes rounded = scaled < Lanes{} ? scaled - half : scaled + half;
  const Ints whole = __builtin_convertvector(rounded, Ints);
  sums += whole;
  magnitudes += whole < 0 ? -whole : whole;
  words |= (whole & 0xff) << static_cast<int>(part * 8);
}

__attribute__((always_inline)) inline void set_code_totals(const Ints& sums, const Ints& magnitudes, SketchMeta* meta) {
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    meta->code_sums[lane] = sums[lane];
    // Rounded up where float cannot hold it exactly (huge dims).
    const auto exact = static_cast<int64_t>(magnitudes[lane]);
    float as_float = static_cast<float>(exact);
    if (static_cast<int64_t>(as_float) < exact) as_float = std::nextafter(as_float, FLT_MAX);
    meta->code_magnitudes[lane] = as_float;
  }
}

}  // namespace

namespace {

// The body of every quantize_block variant (one per instruction set, see
// kernel_level.h), inlined into each and compiled for its set.
__attribute__((always_inline)) inline void quantize_block_body(const float* block, uint64_t dim, int8_t* codes,
                                                               SketchMeta* meta) {
  Ints peak_bits = Ints{};
  for (uint64_t component = 0; component < dim; ++component) {
    fold_peak(peak_bits, *reinterpret_cast<const Ints*>(block + component * kLanes));
  }
  Lanes inverse;
  set_scales(peak_bits, meta, inverse);
  Ints sums = Ints{};
  Ints magnitudes = Ints{};
  const uint64_t groups = (dim + 3) / 4;
  for (uint64_t group = 0; group < groups; ++group) {
    // Lane l's four codes as one little-endian word: byte 4l + p of the
    // line is component 4g + p.
    Ints words = Ints{};
    for (uint64_t part = 0; part < 4; ++part) {
      const uint64_t component = group * 4 + part;
      if (component >= dim) break;
      const Lanes x = *reinterpret_cast<const Lanes*>(block + component * kLanes);
      add_codes(x, inverse, part, words, sums, magnitudes);
    }
    __builtin_memcpy(codes + group * 64, &words, sizeof words);  // any alignment
  }
  set_code_totals(sums, magnitudes, meta);
}

__attribute__((target("avx512f"))) void quantize_block_avx512(const float* block, uint64_t dim, int8_t* codes,
                                                              SketchMeta* meta) {
  quantize_block_body(block, dim, codes, meta);
}
__attribute__((target("avx2"))) void quantize_block_avx2(const float* block, uint64_t dim, int8_t* codes,
                                                         SketchMeta* meta) {
  quantize_block_body(block, dim, codes, meta);
}
void quantize_block_portable(const float* block, uint64_t dim, int8_t* codes, SketchMeta* meta) {
  quantize_block_body(block, dim, codes, meta);
}

using QuantizeKernel = void (*)(const float*, uint64_t, int8_t*, SketchMeta*);
// Indexed by cpu::SimdLevel.
constexpr QuantizeKernel kQuantizeKernels[] = {quantize_block_portable, quantize_block_avx2, quantize_block_avx512};

// rows_to_block_sketched for a dimension that is a multiple of 16: the
// lanes' peaks from the rows, then each 16 x 16 tile transposed once, its
// lines streamed to the block and coded from the registers.
__attribute__((target("avx512f"))) void rows_to_block_sketched_avx512(const unsigned char* rows, uint64_t dim,
                                                                      float* block, int8_t* codes, SketchMeta* meta) {
  // Each row's peak over 16 partial ones, which one transposition turns
  // into 16 partials per lane.
  __m512 partial[kLanes];
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    const unsigned char* row = rows + lane * dim * sizeof(float);
    Ints row_peak = Ints{};
    for (uint64_t component = 0; component < dim; component += kLanes) {
      fold_peak(row_peak, reinterpret_cast<Ints>(_mm512_loadu_si512(row + component * sizeof(float))));
    }
    partial[lane] = reinterpret_cast<__m512>(row_peak);
  }
  transpose_16x16_avx512(partial);
  Ints peak_bits = Ints{};
  for (uint64_t idx = 0; idx < kLanes; ++idx) fold_peak(peak_bits, reinterpret_cast<Ints>(partial[idx]));
  Lanes inverse;
  set_scales(peak_bits, meta, inverse);
  Ints sums = Ints{};
  Ints magnitudes = Ints{};
  for (uint64_t component = 0; component < dim; component += kLanes) {
    __m512 r[kLanes];
    for (uint64_t lane = 0; lane < kLanes; ++lane) {
      r[lane] = _mm512_loadu_ps(rows + (lane * dim + component) * sizeof(float));
    }
    transpose_16x16_avx512(r);
    // Past the caches: a load writes far more blocks than they hold, and
    // nothing here reads the lines back.
    for (uint64_t idx = 0; idx < kLanes; ++idx) _mm512_stream_ps(block + (component + idx) * kLanes, r[idx]);
    for (uint64_t group = 0; group < kLanes / 4; ++group) {
      Ints words = Ints{};
      for (uint64_t part = 0; part < 4; ++part) {
        const Lanes x = reinterpret_cast<Lanes>(r[group * 4 + part]);
        add_codes(x, inverse, part, words, sums, magnitudes);
      }
      __builtin_memcpy(codes + (component / 4 + group) * 64, &words, sizeof words);
    }
  }
  set_code_totals(sums, magnitudes, meta);
  // Streamed stores are not ordered with later ones: fence them before the
  // block is published.
  _mm_sfence();
}

}  // namespace

void quantize_block(const float* block, uint64_t dim, int8_t* codes, SketchMeta* meta) {
  kQuantizeKernels[static_cast<int>(kernel_level())](block, dim, codes, meta);
}

void rows_to_block_sketched(const void* rows, uint64_t dim, float* block, int8_t* codes, SketchMeta* meta) {
  if (kernel_level() == cpu::SimdLevel::avx512 && dim % kLanes == 0) {
    rows_to_block_sketched_avx512(static_cast<const unsigned char*>(rows), dim, block, codes, meta);
  } else {
    rows_to_block(rows, dim, block);
    quantize_block(block, dim, codes, meta);
  }
}

void prepare_sketch_query(const float* query, uint64_t dim, SketchQuery& out) {
  const uint64_t groups = (dim + 3) / 4;
  out.packed.assign(groups, 0x80808080u);
  double l1 = 0.0;
  float most = 0.0f;
  bool finite = true;
  for (uint64_t component = 0; component < dim; ++component) {
    const float x = query[component];
    finite = finite && std::isfinite(x);
    l1 += std::fabs(static_cast<double>(x));
    most = std::max(most, std::fabs(x));
  }
  if (!finite || most > kMost || (most != 0.0f && most < kLeast)) {
    out.step = out.step_half = 0.0f;
    out.slack = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  const float step = most / kCodeMax;
  const float inverse = most == 0.0f ? 0.0f : 1.0f / step;
  for (uint64_t component = 0; component < dim; ++component) {
    float scaled = std::clamp(query[component] * inverse, -kCodeMax, kCodeMax);
    const auto code = static_cast<int32_t>(scaled < 0.0f ? scaled - 0.5f : scaled + 0.5f);
    const uint32_t byte = static_cast<uint32_t>(code + 128);
    const uint64_t shift = (component % 4) * 8;
    uint32_t& word = out.packed[component / 4];
    word = (word & ~(0xffu << shift)) | (byte << shift);
  }
  // Bounds rounded up, computed in double.
  const double wanted = sketch_bound_factor(dim) * l1 + 1e-4 * static_cast<double>(step) * static_cast<double>(dim);
  float slack = static_cast<float>(wanted);
  if (static_cast<double>(slack) < wanted) slack = std::nextafter(slack, std::numeric_limits<float>::infinity());
  out.step = step;
  out.step_half = step * (0.5f + 1e-4f);
  out.slack = slack;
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

// The epilogue shared by both kernels: from D + 128 sum_j c_j (`raw`, per
// lane) to the mask of lanes that may reach the query's floor.
template <class Raw>
inline uint16_t lanes_in_reach(const Raw& raw, const SketchMeta& meta, const SketchQuery& query) {
  uint16_t mask = 0;
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    const auto dot = static_cast<float>(raw[lane] - meta.code_sums[lane] * 128);
    const float high =
        meta.scales[lane] * ((query.step * dot + query.slack) + query.step_half * meta.code_magnitudes[lane]);
    if (!(high < query.floor)) mask = static_cast<uint16_t>(mask | (1u << lane));
  }
  return mask;
}

// A tile of kBlocks blocks by kQueries queries, the integer sums in
// registers: one 64-byte line of codes feeds a 4-way byte dot product of
// 16 lanes for every query.
template <int kBlocks, int kQueries>
__attribute__((target("avx512f,avx512vnni"), always_inline)) inline void sketch_tile_avx512(
    const int8_t* codes, const SketchMeta* meta, uint64_t groups, const SketchQuery* const* queries, uint16_t* masks,
    uint64_t mask_stride) {
  const uint64_t stride = groups * 64;
  __m512i acc[kBlocks][kQueries];
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) acc[block][query] = _mm512_setzero_si512();
  }
  const uint32_t* packed[kQueries];
#pragma GCC unroll 16
  for (int query = 0; query < kQueries; ++query) packed[query] = queries[query]->packed.data();
  for (uint64_t group = 0; group < groups; ++group) {
    __m512i lines[kBlocks];
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      const int8_t* line = codes + block * stride + group * 64;
      lines[block] = _mm512_loadu_si512(line);
      // The same line of the next tile, into L2 (a prefetch never faults;
      // the address is an integer so no pointer leaves the codes).
      // NOLINTBEGIN(performance-no-int-to-ptr)
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(line) + kBlocks * stride), 0, 2);
      // NOLINTEND(performance-no-int-to-ptr)
    }
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) {
      const __m512i q = _mm512_set1_epi32(static_cast<int>(packed[query][group]));
#pragma GCC unroll 16
      for (int block = 0; block < kBlocks; ++block) {
        acc[block][query] = _mm512_dpbusd_epi32(acc[block][query], q, lines[block]);
      }
    }
  }
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
    const SketchMeta& lane_meta = meta[block];
    const __m512 scale = _mm512_load_ps(lane_meta.scales);
    const __m512i sums = _mm512_slli_epi32(_mm512_load_si512(lane_meta.code_sums), 7);
    const __m512 magnitudes = _mm512_load_ps(lane_meta.code_magnitudes);
#pragma GCC unroll 16
    for (int query = 0; query < kQueries; ++query) {
      const SketchQuery& q = *queries[query];
      const __m512 dot = _mm512_cvtepi32_ps(_mm512_sub_epi32(acc[block][query], sums));
      const __m512 inner = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(q.step), dot), _mm512_set1_ps(q.slack));
      const __m512 high =
          _mm512_mul_ps(scale, _mm512_add_ps(inner, _mm512_mul_ps(_mm512_set1_ps(q.step_half), magnitudes)));
      // Not below the floor, or unordered (a NaN scale or slack): keep.
      masks[query * mask_stride + block] =
          static_cast<uint16_t>(_mm512_cmp_ps_mask(high, _mm512_set1_ps(q.floor), _CMP_NLT_UQ));
    }
  }
}

template <int kQueries>
__attribute__((target("avx512f,avx512vnni"), always_inline)) inline void sketch_group_avx512(
    const int8_t* codes, const SketchMeta* meta, uint64_t groups, uint64_t block_count,
    const SketchQuery* const* queries, uint16_t* masks, uint64_t mask_stride) {
  constexpr int kBlocks = kQueries >= 5 ? 3 : kQueries >= 3 ? 4 : 8;
  const uint64_t stride = groups * 64;
  uint64_t block = 0;
  for (; block + kBlocks <= block_count; block += kBlocks) {
    sketch_tile_avx512<kBlocks, kQueries>(codes + block * stride, meta + block, groups, queries, masks + block,
                                          mask_stride);
  }
  for (; block < block_count; ++block) {
    sketch_tile_avx512<1, kQueries>(codes + block * stride, meta + block, groups, queries, masks + block, mask_stride);
  }
}

__attribute__((target("avx512f,avx512vnni"))) void sketch_candidates_avx512vnni(
    const int8_t* codes, const SketchMeta* meta, uint64_t dim, uint64_t block_count, const SketchQuery* const* queries,
    uint64_t query_count, uint16_t* masks, uint64_t mask_stride) {
  const uint64_t groups = (dim + 3) / 4;
  uint64_t first = 0;
  for (; first + 8 <= query_count; first += 8) {
    sketch_group_avx512<8>(codes, meta, groups, block_count, queries + first, masks + first * mask_stride, mask_stride);
  }
  const SketchQuery* const* q = queries + first;
  uint16_t* m = masks + first * mask_stride;
  switch (query_count - first) {
    case 7: sketch_group_avx512<7>(codes, meta, groups, block_count, q, m, mask_stride); break;
    case 6: sketch_group_avx512<6>(codes, meta, groups, block_count, q, m, mask_stride); break;
    case 5: sketch_group_avx512<5>(codes, meta, groups, block_count, q, m, mask_stride); break;
    case 4: sketch_group_avx512<4>(codes, meta, groups, block_count, q, m, mask_stride); break;
    case 3: sketch_group_avx512<3>(codes, meta, groups, block_count, q, m, mask_stride); break;
    case 2: sketch_group_avx512<2>(codes, meta, groups, block_count, q, m, mask_stride); break;
    case 1: sketch_group_avx512<1>(codes, meta, groups, block_count, q, m, mask_stride); break;
    default: break;
  }
}

// AVX2 has no byte dot product into 32-bit sums, but vpmaddubsw multiplies
// unsigned by signed bytes into saturating 16-bit sums of pairs, and
// vpmaddwd adds pairs of those into 32-bit ones. With the query's codes as
// magnitudes |d_j| and the row's codes given the sign of d_j, no pair sum
// exceeds 2 * 127 * 127, so none saturates, and each 32-bit lane ends as
// the four products of one row's group: D itself, without the VNNI
// kernel's 128 sum_j c_j, and the same mask from the same float steps.
template <int kBlocks>
__attribute__((target("avx2"), always_inline)) inline void sketch_tile_avx2(const int8_t* codes, const SketchMeta* meta,
                                                                            uint64_t groups, const SketchQuery& query,
                                                                            uint16_t* masks) {
  const uint64_t stride = groups * 64;
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[kBlocks][2];
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) acc[block][0] = acc[block][1] = _mm256_setzero_si256();
  const uint32_t* packed = query.packed.data();
  for (uint64_t group = 0; group < groups; ++group) {
    const __m256i signs = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(packed[group])), flip);  // d_j
    const __m256i magnitudes = _mm256_abs_epi8(signs);
#pragma GCC unroll 16
    for (int block = 0; block < kBlocks; ++block) {
      const int8_t* line = codes + block * stride + group * 64;
      // The same line of the next tile, into L2, as the VNNI kernel does.
      // NOLINTBEGIN(performance-no-int-to-ptr)
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(line) + kBlocks * stride), 0, 2);
      // NOLINTEND(performance-no-int-to-ptr)
#pragma GCC unroll 2
      for (int half = 0; half < 2; ++half) {
        const __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + half * 32));
        const __m256i pairs = _mm256_maddubs_epi16(magnitudes, _mm256_sign_epi8(row, signs));
        acc[block][half] = _mm256_add_epi32(acc[block][half], _mm256_madd_epi16(pairs, ones));
      }
    }
  }
  const __m256 step = _mm256_set1_ps(query.step);
  const __m256 slack = _mm256_set1_ps(query.slack);
  const __m256 step_half = _mm256_set1_ps(query.step_half);
  const __m256 floor = _mm256_set1_ps(query.floor);
#pragma GCC unroll 16
  for (int block = 0; block < kBlocks; ++block) {
    unsigned mask = 0;
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
      const __m256 scale = _mm256_load_ps(meta[block].scales + half * 8);
      const __m256 code_magnitudes = _mm256_load_ps(meta[block].code_magnitudes + half * 8);
      const __m256 dot = _mm256_cvtepi32_ps(acc[block][half]);
      const __m256 inner = _mm256_add_ps(_mm256_mul_ps(step, dot), slack);
      const __m256 high = _mm256_mul_ps(scale, _mm256_add_ps(inner, _mm256_mul_ps(step_half, code_magnitudes)));
      // Not below the floor, or unordered (a NaN scale or slack): keep.
      const auto keep = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(high, floor, _CMP_NLT_UQ)));
      mask |= keep << (half * 8);
    }
    masks[block] = static_cast<uint16_t>(mask);
  }
}

__attribute__((target("avx2"))) void sketch_candidates_avx2(const int8_t* codes, const SketchMeta* meta, uint64_t dim,
                                                            uint64_t block_count, const SketchQuery* const* queries,
                                                            uint64_t query_count, uint16_t* masks,
                                                            uint64_t mask_stride) {
  // Three blocks: six accumulators, and each query code broadcast once
  // serves three lines, with registers left for the temporaries (four spill).
  constexpr int kBlocks = 3;
  const uint64_t groups = (dim + 3) / 4;
  const uint64_t stride = groups * 64;
  for (uint64_t query = 0; query < query_count; ++query) {
    uint16_t* out = masks + query * mask_stride;
    uint64_t block = 0;
    for (; block + kBlocks <= block_count; block += kBlocks) {
      sketch_tile_avx2<kBlocks>(codes + block * stride, meta + block, groups, *queries[query], out + block);
    }
    for (; block < block_count; ++block) {
      sketch_tile_avx2<1>(codes + block * stride, meta + block, groups, *queries[query], out + block);
    }
  }
}

}  // namespace

// Without any byte multiply-add: the same integer sums, lane-wise.
void sketch_candidates_portable(const int8_t* codes, const SketchMeta* meta, uint64_t dim, uint64_t block_count,
                                const SketchQuery* const* queries, uint64_t query_count, uint16_t* masks,
                                uint64_t mask_stride) {
  const uint64_t groups = (dim + 3) / 4;
  for (uint64_t query = 0; query < query_count; ++query) {
    const uint32_t* packed = queries[query]->packed.data();
    for (uint64_t block = 0; block < block_count; ++block) {
      const int8_t* base = codes + block * groups * 64;
      Ints raw = Ints{};
      for (uint64_t group = 0; group < groups; ++group) {
        Line line;
        __builtin_memcpy(&line, base + group * 64, sizeof line);
        const uint32_t word = packed[group];
        const Codes part0 =
            __builtin_shufflevector(line, line, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
        const Codes part1 =
            __builtin_shufflevector(line, line, 1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 49, 53, 57, 61);
        const Codes part2 =
            __builtin_shufflevector(line, line, 2, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42, 46, 50, 54, 58, 62);
        const Codes part3 =
            __builtin_shufflevector(line, line, 3, 7, 11, 15, 19, 23, 27, 31, 35, 39, 43, 47, 51, 55, 59, 63);
        raw += __builtin_convertvector(part0, Ints) * static_cast<int32_t>(word & 0xffu);
        raw += __builtin_convertvector(part1, Ints) * static_cast<int32_t>(word >> 8 & 0xffu);
        raw += __builtin_convertvector(part2, Ints) * static_cast<int32_t>(word >> 16 & 0xffu);
        raw += __builtin_convertvector(part3, Ints) * static_cast<int32_t>(word >> 24);
      }
      masks[query * mask_stride + block] = lanes_in_reach(raw, meta[block], *queries[query]);
    }
  }
}

void sketch_candidates(const int8_t* codes, const SketchMeta* meta, uint64_t dim, uint64_t block_count,
                       const SketchQuery* const* queries, uint64_t query_count, uint16_t* masks, uint64_t mask_stride) {
  if (kernel_level_has_vnni()) {
    sketch_candidates_avx512vnni(codes, meta, dim, block_count, queries, query_count, masks, mask_stride);
  } else if (kernel_level() != cpu::SimdLevel::portable) {
    sketch_candidates_avx2(codes, meta, dim, block_count, queries, query_count, masks, mask_stride);
  } else {
    sketch_candidates_portable(codes, meta, dim, block_count, queries, query_count, masks, mask_stride);
  }
}

}  // namespace qel::vec
