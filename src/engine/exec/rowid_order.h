// Whether a rowid list is in ascending order, eight pairs of neighbours at a
// time where the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cpu/simd_level.h"

namespace qel::engine {

// std::is_sorted over a rowid list: a column-index lookup checks its whole
// list before every read, ten thousand rowids for a value on a tenth of a
// 100k-row table. The variant is the widest qel::cpu::simd_level() allows.
bool rowids_ascending(std::span<const int64_t> rowids);

using RowidsAscendingFn = bool (*)(const int64_t* rowids, size_t count);

struct RowidsAscendingKernel {
  const char* name;
  cpu::SimdLevel level;
  RowidsAscendingFn fn;
};

// The variants this processor runs, widest first: tests compare them all.
const std::vector<RowidsAscendingKernel>& rowids_ascending_kernels();

}  // namespace qel::engine
