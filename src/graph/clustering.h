// Average clustering coefficient (Watts–Strogatz) straight on the CSR rows.
//
// Rows are taken as they stand: k is the row length with its repeats and
// self-entries, pairs skip only self-entries, and membership of w in row u is
// the fixed binary search below (exact on ascending rows; on unsorted rows it
// answers whatever that search answers, which callers may rely on). The
// per-node coefficients are summed in node order on the calling thread.
#pragma once

#include <cstdint>
#include <span>

#include "graph/csr.h"

namespace qel::graph {

// REQUIRES: validate_csr(csr) succeeded.
double average_clustering(const CsrView& csr);

// The row search: base/size halving, then one equality test.
inline bool row_contains(std::span<const int64_t> row, int64_t w) {
  size_t size = row.size();
  if (size == 0) return false;
  size_t base = 0;
  while (size > 1) {
    const size_t half = size / 2;
    base = row[base + half] <= w ? base + half : base;
    size -= half;
  }
  return row[base] == w;
}

}  // namespace qel::graph
