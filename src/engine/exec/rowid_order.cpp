/*
 * Tests a rowid list for descents with a kernel picked once per process: the first call walks the
 * kernel list, widest first, and keeps the first one the SIMD level allows.
 */
#include "engine/exec/rowid_order.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qel::engine {
namespace {

bool rowids_ascending_portable(const int64_t* rowids, size_t count) { return std::is_sorted(rowids, rowids + count); }

#if defined(__x86_64__)
// Eight pairs of neighbours compared at a time.
__attribute__((target("avx2"))) bool rowids_ascending_avx2(const int64_t* rowids, size_t count) {
  size_t at = 0;
  // A step reads nine values, rowids[at] to rowids[at + 8], hence the 9: with 16 rowids only one
  // block runs and the tail covers indexes 8 to 15.
  for (; at + 9 <= count; at += 8) {
    const auto* block = reinterpret_cast<const __m256i*>(rowids + at);
    const auto* shifted = reinterpret_cast<const __m256i*>(rowids + at + 1);
    // The signed compare is strict, so equal neighbours pass, as in std::is_sorted.
    const __m256i descents =
        _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_loadu_si256(block), _mm256_loadu_si256(shifted)),
                        _mm256_cmpgt_epi64(_mm256_loadu_si256(block + 1), _mm256_loadu_si256(shifted + 1)));
    if (!_mm256_testz_si256(descents, descents)) return false;
  }
  // Starts at the last value the previous block compared, so no pair is skipped at the seam.
  return std::is_sorted(rowids + at, rowids + count);
}
#endif

}  // namespace

const std::vector<RowidsAscendingKernel>& rowids_ascending_kernels() {
  static const std::vector<RowidsAscendingKernel> kernels = [] {
    std::vector<RowidsAscendingKernel> found;
#if defined(__x86_64__)
    if (cpu::cpu_runs(cpu::SimdLevel::avx2)) found.push_back({"avx2", cpu::SimdLevel::avx2, rowids_ascending_avx2});
#endif
    // Pushed last because rowids_ascending takes the first allowed entry.
    found.push_back({"portable", cpu::SimdLevel::portable, rowids_ascending_portable});
    return found;
  }();
  return kernels;
}

bool rowids_ascending(std::span<const int64_t> rowids) {
  static const RowidsAscendingFn chosen = [] {
    for (const RowidsAscendingKernel& kernel : rowids_ascending_kernels()) {
      if (cpu::simd_allows(kernel.level)) return kernel.fn;
    }
    return rowids_ascending_portable;
  }();
  return chosen(rowids.data(), rowids.size());
}

}  // namespace qel::engine
