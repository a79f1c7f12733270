#include "graph/clustering.h"

namespace qel::graph {

double average_clustering(const CsrView& csr) {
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
    sum += 2.0 * static_cast<double>(closed) / static_cast<double>(k * (k - 1));
  }
  return sum / static_cast<double>(n);
}

}  // namespace qel::graph
