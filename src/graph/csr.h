// CsrView: an undirected graph handed in as compressed sparse row arrays.
//
// Row r of node r is indices[indptr[r] .. indptr[r + 1]); an entry (r, c) is
// one undirected edge r–c, c == r a self-loop. Nothing here is validated by
// construction: `validate_csr` is the full check, and the graph builders make
// the narrower checks of their own.
//
// Some callers read arrays that another Python thread could write during the
// call (the lock is released and the arrays are not copied). Such readers go
// through `load_once`, read every value exactly once into a local and check
// the local, so a concurrent writer can make the answer meaningless but can
// never send a read out of bounds.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "graph/graph_error.h"

namespace qel::graph {

struct CsrView {
  std::span<const int64_t> indptr;
  std::span<const int64_t> indices;
  uint64_t n_nodes = 0;
};

// Node and edge indices of the graphs built here are 32-bit; the all-ones
// value is reserved.
inline constexpr uint64_t kMaxNodes = 0xFFFFFFFFull;
inline constexpr uint64_t kMaxEdges = 0xFFFFFFFFull;

// One relaxed atomic load: the compiler may neither re-read nor tear it.
inline int64_t load_once(const int64_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// n + 1 in decimal, also for n = 2^64 - 1 where the 64-bit sum would wrap.
std::string n_plus_one_text(uint64_t n);

// Whether indptr.size() == n_nodes + 1, without wrapping at n_nodes = 2^64 - 1.
inline bool indptr_length_matches(const CsrView& csr) {
  return csr.n_nodes != UINT64_MAX && csr.indptr.size() == csr.n_nodes + 1;
}

// The full check used before the arrays are copied: length, monotonic indptr
// starting at or above 0, tail equal to the indices length, every index in
// [0, n_nodes). Success means every row is a valid subrange of `indices`.
Result<void, GraphError> validate_csr(const CsrView& csr);

// Length check with the "(n+1)" wording of the indexed-graph builder and of
// selfloop_edges.
Result<void, GraphError> check_indptr_length(const CsrView& csr);

}  // namespace qel::graph
