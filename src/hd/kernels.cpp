#include "hd/kernels.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <string_view>

#include "common/cpu/simd_level.h"

namespace qel::hd {
namespace {

typedef float FloatLanes __attribute__((vector_size(32)));
constexpr size_t kLanes = sizeof(FloatLanes) / sizeof(float);

// Lanes are independent outputs, so vectorising keeps every output's term
// order. Inlined into each variant, which compiles it for its own
// instruction set: 8 lanes are one ymm register with AVX, two xmm without.
__attribute__((always_inline)) inline void accumulate_band_lanes(const float* table, size_t rows, size_t columns,
                                                                 const float* emb, size_t first_column, size_t width,
                                                                 float* sums) {
  const size_t vector_width = width - width % kLanes;
  for (size_t column_idx = 0; column_idx < width; ++column_idx) sums[column_idx] = 0.0f;
  for (size_t row_idx = 0; row_idx < rows; ++row_idx) {
    const float* row = table + row_idx * columns + first_column;
    const float weight = emb[row_idx];
    size_t column_idx = 0;
    for (; column_idx < vector_width; column_idx += kLanes) {
      FloatLanes values, acc;
      std::memcpy(&values, row + column_idx, sizeof(values));
      std::memcpy(&acc, sums + column_idx, sizeof(acc));
      const FloatLanes product = values * weight;
      acc = acc + product;
      std::memcpy(sums + column_idx, &acc, sizeof(acc));
    }
    for (; column_idx < width; ++column_idx) {
      const float product = row[column_idx] * weight;
      sums[column_idx] = sums[column_idx] + product;
    }
  }
}

void accumulate_band_portable(const float* table, size_t rows, size_t columns, const float* emb, size_t first_column,
                              size_t width, float* sums) {
  accumulate_band_lanes(table, rows, columns, emb, first_column, width, sums);
}

uint64_t load_word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  return word;
}

__attribute__((always_inline)) inline uint64_t xor_popcount_words(const uint8_t* a, const uint8_t* b, size_t size) {
  uint64_t count = 0;
  size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    count += static_cast<uint64_t>(std::popcount(load_word(a + pos) ^ load_word(b + pos)));
  }
  for (; pos < size; ++pos) count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(a[pos] ^ b[pos])));
  return count;
}

uint64_t xor_popcount_portable(const uint8_t* a, const uint8_t* b, size_t size) {
  return xor_popcount_words(a, b, size);
}

#if defined(__x86_64__)
// Each variant is compiled for its level's instruction sets, those
// qel::cpu::simd_level() checks, and POPCNT. GCC makes the same code for the
// AVX-512 and AVX2 band sums (8 lanes are one ymm register) and a scalar
// POPCNT per word in every popcount variant; Clang widens both loops to the
// registers it has.
#define QEL_HD_AVX512 "avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c,popcnt"
#define QEL_HD_AVX2 "avx2,fma,f16c,popcnt"

__attribute__((target(QEL_HD_AVX512))) void accumulate_band_avx512(const float* table, size_t rows, size_t columns,
                                                                   const float* emb, size_t first_column, size_t width,
                                                                   float* sums) {
  accumulate_band_lanes(table, rows, columns, emb, first_column, width, sums);
}

__attribute__((target(QEL_HD_AVX2))) void accumulate_band_avx2(const float* table, size_t rows, size_t columns,
                                                               const float* emb, size_t first_column, size_t width,
                                                               float* sums) {
  accumulate_band_lanes(table, rows, columns, emb, first_column, width, sums);
}

__attribute__((target(QEL_HD_AVX512))) uint64_t xor_popcount_avx512(const uint8_t* a, const uint8_t* b, size_t size) {
  return xor_popcount_words(a, b, size);
}

__attribute__((target(QEL_HD_AVX2))) uint64_t xor_popcount_avx2(const uint8_t* a, const uint8_t* b, size_t size) {
  return xor_popcount_words(a, b, size);
}

__attribute__((target("popcnt"))) uint64_t xor_popcount_popcnt(const uint8_t* a, const uint8_t* b, size_t size) {
  return xor_popcount_words(a, b, size);
}

bool cpu_has_popcnt() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
}
#endif

struct Variant {
  HdKernels kernels;
  cpu::SimdLevel level;
  bool needs_popcnt;
};

// Widest first. POPCNT predates AVX2 by years, so a processor below the
// AVX2 level may still count bits in one instruction.
constexpr Variant kVariants[] = {
#if defined(__x86_64__)
    {{"avx512", accumulate_band_avx512, xor_popcount_avx512}, cpu::SimdLevel::avx512, true},
    {{"avx2", accumulate_band_avx2, xor_popcount_avx2}, cpu::SimdLevel::avx2, true},
    {{"popcnt", accumulate_band_portable, xor_popcount_popcnt}, cpu::SimdLevel::portable, true},
#endif
    {{"portable", accumulate_band_portable, xor_popcount_portable}, cpu::SimdLevel::portable, false},
};

bool cpu_runs(const Variant& variant) {
#if defined(__x86_64__)
  if (variant.needs_popcnt && !cpu_has_popcnt()) return false;
#endif
  return cpu::cpu_runs(variant.level);
}

const HdKernels& chosen_for_this_processor() {
  for (const Variant& variant : kVariants) {
    if (cpu::simd_allows(variant.level) && cpu_runs(variant)) {
      return variant.kernels;
    }
  }
  return std::end(kVariants)[-1].kernels;
}

}  // namespace

constinit HdKernels detail::hd_kernels_in_use = std::end(kVariants)[-1].kernels;

namespace {
[[maybe_unused]] const bool kChosen = (detail::hd_kernels_in_use = chosen_for_this_processor(), true);
}  // namespace

bool select_hd_kernels_for_testing(const char* name) {
  for (const Variant& variant : kVariants) {
    if (std::string_view(variant.kernels.name) == name && cpu_runs(variant)) {
      detail::hd_kernels_in_use = variant.kernels;
      return true;
    }
  }
  return false;
}

}  // namespace qel::hd
