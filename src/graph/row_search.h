// Searching one row of a CSR `indices` array for a value.
#pragma once

#include <cstdint>
#include <vector>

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
  RowListsItself fn;
};

// The kernels this CPU can run, fastest first: callers take the front one,
// tests compare them all.
const std::vector<RowListsItselfKernel>& row_lists_itself_kernels();

}  // namespace qel::graph
