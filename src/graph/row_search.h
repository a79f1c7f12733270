// Searching one row of a CSR `indices` array for a value.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cpu/simd_level.h"

namespace qel::graph {

// Whether indices[from .. to) holds `row`; requires from < to <= the array's
// length. Every entry is compared, hit or not: rows are short (a few
// vectors), and a loop that stops at the first hit mispredicts its exit on
// almost every row. Each value is read once, by a plain or vector load, and
// only compared, so the array may be written by another thread meanwhile
// (csr.h).
using RowListsItself = bool (*)(const int64_t* indices, uint64_t from, uint64_t to, uint64_t row);

struct RowListsItselfKernel {
  const char* name;
  cpu::SimdLevel level;
  RowListsItself fn;
};

// The kernels this CPU can run, fastest first: tests compare them all.
const std::vector<RowListsItselfKernel>& row_lists_itself_kernels();

// The one callers use: the fastest that qel::cpu::simd_level() allows.
RowListsItself row_lists_itself();

}  // namespace qel::graph
