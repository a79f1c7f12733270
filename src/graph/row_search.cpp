/*
 * Tests whether a slice of column indices contains a given value, through scalar, AVX2 and AVX-512
 * kernels that gather every comparison into one accumulator and agree on the answer. The kernel
 * table is built once from what the CPU can run, widest first. The selector walks it in that order
 * and keeps the first kernel whose level is allowed, so the order of the pushes decides which one
 * callers get.
 */
#include "graph/row_search.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu/simd_level.h"
#include "graph/csr.h"

namespace qel::graph {
namespace {

bool row_lists_itself_scalar(const int64_t* indices, uint64_t from, uint64_t to, uint64_t row) {
  bool hit = false;
  for (uint64_t pos = from; pos < to; ++pos) hit |= static_cast<uint64_t>(load_once(indices + pos)) == row;
  return hit;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) bool row_lists_itself_avx2(const int64_t* indices, uint64_t from, uint64_t to,
                                                           uint64_t row) {
  const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(row));
  __m256i hits = _mm256_setzero_si256();
  uint64_t pos = from;
  for (; pos + 4 <= to; pos += 4) {
    const __m256i values = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(indices + pos));
    hits = _mm256_or_si256(hits, _mm256_cmpeq_epi64(values, wanted));
  }
  if (pos < to) {
    // Lanes past `to` are neither read nor compared: their mask bits are 0,
    // so the masked load gives 0 there and the comparison's lane is dropped.
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    // With 3 entries left, 3 > {0, 1, 2, 3} sets lanes 0 to 2 to all ones and lane 3 to zero.
    const __m256i live = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(to - pos)), lane);
    const __m256i values = _mm256_maskload_epi64(reinterpret_cast<const long long*>(indices + pos), live);
    // Without the AND, a search for row 0 would match the zeros in the dropped lanes.
    hits = _mm256_or_si256(hits, _mm256_and_si256(live, _mm256_cmpeq_epi64(values, wanted)));
  }
  return !_mm256_testz_si256(hits, hits);
}

__attribute__((target("avx512f"))) bool row_lists_itself_avx512(const int64_t* indices, uint64_t from, uint64_t to,
                                                                uint64_t row) {
  const __m512i wanted = _mm512_set1_epi64(static_cast<long long>(row));
  __mmask8 hits = 0;
  uint64_t pos = from;
  for (; pos + 8 <= to; pos += 8) hits |= _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(indices + pos), wanted);
  if (pos < to) {
    // Between 1 and 7 entries remain, so the mask fits 8 bits: 3 left gives (1 << 3) - 1 = 0b111.
    const __mmask8 live = static_cast<__mmask8>((1u << (to - pos)) - 1);
    hits |= _mm512_mask_cmpeq_epi64_mask(live, _mm512_maskz_loadu_epi64(live, indices + pos), wanted);
  }
  return hits != 0;
}
#endif

}  // namespace

const std::vector<RowListsItselfKernel>& row_lists_itself_kernels() {
  static const std::vector<RowListsItselfKernel> kernels = [] {
    std::vector<RowListsItselfKernel> found;
#if defined(__x86_64__)
    if (cpu::cpu_runs(cpu::SimdLevel::avx512)) {
      found.push_back({"avx512", cpu::SimdLevel::avx512, row_lists_itself_avx512});
    }
    if (cpu::cpu_runs(cpu::SimdLevel::avx2)) {
      found.push_back({"avx2", cpu::SimdLevel::avx2, row_lists_itself_avx2});
    }
#endif
    // Pushed without a CPU check, so the list is never empty, and last, so it is chosen only when
    // no wider kernel is allowed.
    found.push_back({"scalar", cpu::SimdLevel::portable, row_lists_itself_scalar});
    return found;
  }();
  return kernels;
}

RowListsItself row_lists_itself() {
  // Decided on the first call; a later change of the allowed level has no effect here.
  static const RowListsItself chosen = [] {
    for (const RowListsItselfKernel& kernel : row_lists_itself_kernels()) {
      if (cpu::simd_allows(kernel.level)) return kernel.fn;
    }
    return row_lists_itself_scalar;
  }();
  return chosen;
}

}  // namespace qel::graph
