// Average clustering coefficient (Watts–Strogatz) straight on the CSR rows.
//
// Rows are taken as they stand: k is the row length with its repeats and
// self-entries, pairs skip only self-entries, and membership of w in row u is
// the fixed binary search below (exact on ascending rows; on unsorted rows it
// answers whatever that search answers, which callers may rely on). The
// per-node coefficients are summed in node order on the calling thread.
// When every row is ascending the search is exact membership and a counting
// pass gives the same pair counts faster (clustering.cpp).
#pragma once

#include <cstdint>
#include <span>

#include "graph/csr.h"

namespace qel::graph {

// REQUIRES (both): validate_csr(csr) succeeded.
double average_clustering(const CsrView& csr);

// The same measure with one row search per pair, whatever the row order.
// `average_clustering` uses it when some row is not ascending; on ascending
// rows it takes a counting path with the identical integer pair counts.
double average_clustering_searching(const CsrView& csr);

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
