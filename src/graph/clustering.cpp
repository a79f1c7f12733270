#include "graph/clustering.h"

#include <vector>

namespace qel::graph {
namespace {

enum class RowOrder { kUnsorted, kAscending, kStrictlyAscending };

RowOrder row_order(const CsrView& csr) {
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  bool repeats = false;
  for (uint64_t node = 0; node < csr.n_nodes; ++node) {
    for (int64_t pos = indptr[node] + 1; pos < indptr[node + 1]; ++pos) {
      if (indices[pos] < indices[pos - 1]) return RowOrder::kUnsorted;
      repeats |= indices[pos] == indices[pos - 1];
    }
  }
  return repeats ? RowOrder::kAscending : RowOrder::kStrictlyAscending;
}

double coefficient(uint64_t closed, uint64_t k) {
  return 2.0 * static_cast<double>(closed) / static_cast<double>(k * (k - 1));
}

}  // namespace

double average_clustering_searching(const CsrView& csr) {
  const uint64_t n = csr.n_nodes;
  if (n == 0) return 0.0;
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  double sum = 0.0;
  for (uint64_t node = 0; node < n; ++node) {
    const int64_t self = static_cast<int64_t>(node);
    const int64_t begin = indptr[node];
    const uint64_t k = static_cast<uint64_t>(indptr[node + 1] - begin);
    if (k < 2) continue;
    const int64_t* row = indices + begin;
    uint64_t closed = 0;
    for (uint64_t p = 0; p < k; ++p) {
      const int64_t u = row[p];
      if (u == self) continue;
      const std::span<const int64_t> row_u(indices + indptr[u], indices + indptr[u + 1]);
      for (uint64_t q = p + 1; q < k; ++q) {
        const int64_t w = row[q];
        if (w != self && row_contains(row_u, w)) ++closed;
      }
    }
    sum += coefficient(closed, k);
  }
  return sum / static_cast<double>(n);
}

// The counting path; `Count` holds occurrences within one row, so it only
// needs to be as wide as the longest row (narrow counters keep the table in
// cache). Without repeats in any row (`kDistinct`), every entry of row u is
// a distinct x and needs no comparison with the one before.
template <class Count, bool kDistinct>
double average_clustering_counting(const CsrView& csr) {
  const uint64_t n = csr.n_nodes;
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  std::vector<Count> later(n, 0);  // all zero between nodes; never set for i itself
  double sum = 0.0;
  for (uint64_t node = 0; node < n; ++node) {
    const int64_t self = static_cast<int64_t>(node);
    const int64_t begin = indptr[node];
    const uint64_t k = static_cast<uint64_t>(indptr[node + 1] - begin);
    if (k < 2) continue;
    const int64_t* row = indices + begin;
    for (uint64_t p = 0; p < k; ++p) {
      if (row[p] != self) ++later[row[p]];
    }
    uint64_t closed = 0;
    for (uint64_t p = 0; p < k; ++p) {
      const int64_t u = row[p];
      if (u == self) continue;
      --later[u];
      if constexpr (kDistinct) {
        for (int64_t pos = indptr[u]; pos < indptr[u + 1]; ++pos) closed += later[indices[pos]];
      } else {
        int64_t previous = -1;
        for (int64_t pos = indptr[u]; pos < indptr[u + 1]; ++pos) {
          const int64_t x = indices[pos];
          closed += x != previous ? later[x] : 0;
          previous = x;
        }
      }
    }
    sum += coefficient(closed, k);
  }
  return sum / static_cast<double>(n);
}

// Every row ascending: picks the narrowest counter that holds a row.
template <bool kDistinct>
double average_clustering_ascending(const CsrView& csr) {
  const uint64_t n = csr.n_nodes;

  // Every row ascending: the search is an exact membership test, and the
  // pair count c of node i is, for each position p (entry u != i), the
  // number of later non-self entries of row i that occur in row u. Keeping
  // `later[x]` = occurrences of x in row i after position p, that is the sum
  // of later[x] over the distinct entries x of row u: one pass over row u
  // instead of one search per later entry. Same integer c, same coefficient.
  uint64_t longest = 0;
  for (uint64_t node = 0; node < n; ++node) {
    const uint64_t k = static_cast<uint64_t>(csr.indptr[node + 1] - csr.indptr[node]);
    longest = k > longest ? k : longest;
  }
  if (longest <= UINT8_MAX) return average_clustering_counting<uint8_t, kDistinct>(csr);
  if (longest <= UINT16_MAX) return average_clustering_counting<uint16_t, kDistinct>(csr);
  if (longest <= UINT32_MAX) return average_clustering_counting<uint32_t, kDistinct>(csr);
  return average_clustering_counting<uint64_t, kDistinct>(csr);
}

double average_clustering(const CsrView& csr) {
  const uint64_t n = csr.n_nodes;
  if (n == 0) return 0.0;
  const RowOrder order = row_order(csr);
  if (order == RowOrder::kUnsorted) return average_clustering_searching(csr);
  return order == RowOrder::kStrictlyAscending ? average_clustering_ascending<true>(csr)
                                               : average_clustering_ascending<false>(csr);
}

}  // namespace qel::graph
