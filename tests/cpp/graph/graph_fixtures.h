// Small CSR fixtures shared by the graph tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "graph/csr.h"

namespace qel::graph::testing {

// Owns the arrays a CsrView points into.
struct Csr {
  std::vector<int64_t> indptr;
  std::vector<int64_t> indices;
  uint64_t n_nodes = 0;

  CsrView view() const { return CsrView{indptr, indices, n_nodes}; }
};

// Symmetric CSR of an undirected edge list: each edge in both rows (a loop
// once), rows sorted ascending.
inline Csr symmetric(uint64_t n, const std::vector<std::pair<int64_t, int64_t>>& edges) {
  std::vector<std::vector<int64_t>> rows(n);
  for (const auto& [a, b] : edges) {
    rows[a].push_back(b);
    if (a != b) rows[b].push_back(a);
  }
  Csr csr;
  csr.n_nodes = n;
  csr.indptr.push_back(0);
  for (auto& row : rows) {
    std::sort(row.begin(), row.end());
    csr.indices.insert(csr.indices.end(), row.begin(), row.end());
    csr.indptr.push_back(static_cast<int64_t>(csr.indices.size()));
  }
  return csr;
}

// Rows given literally.
inline Csr rows(const std::vector<std::vector<int64_t>>& rows) {
  Csr csr;
  csr.n_nodes = rows.size();
  csr.indptr.push_back(0);
  for (const auto& row : rows) {
    csr.indices.insert(csr.indices.end(), row.begin(), row.end());
    csr.indptr.push_back(static_cast<int64_t>(csr.indices.size()));
  }
  return csr;
}

// A random simple graph (edges as distinct unordered pairs).
inline std::vector<std::pair<int64_t, int64_t>> random_edges(uint64_t n, uint64_t m, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> pick(0, static_cast<int64_t>(n) - 1);
  std::vector<std::pair<int64_t, int64_t>> edges;
  std::vector<std::vector<bool>> seen(n, std::vector<bool>(n, false));
  while (edges.size() < m) {
    int64_t a = pick(rng);
    int64_t b = pick(rng);
    if (a == b || seen[a][b]) continue;
    seen[a][b] = seen[b][a] = true;
    edges.emplace_back(a, b);
  }
  return edges;
}

}  // namespace qel::graph::testing
