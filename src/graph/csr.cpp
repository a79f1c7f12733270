/*
 * Checks the shape of a CSR and reports the first broken rule as an InvalidNode error quoting the
 * numbers involved. Both checks start with the length test. validate_csr builds on it: a matching
 * length means indptr holds at least one value, so back() is defined.
 */
#include "graph/csr.h"

namespace qel::graph {

std::string n_plus_one_text(uint64_t n) {
  if (n == UINT64_MAX) return "18446744073709551616";
  return std::to_string(n + 1);
}

Result<void, GraphError> check_indptr_length(const CsrView& csr) {
  if (!indptr_length_matches(csr)) {
    return GraphError::invalid_node("indptr length " + std::to_string(csr.indptr.size()) + " != n_nodes + 1 (" +
                                    n_plus_one_text(csr.n_nodes) + ")");
  }
  return {};
}

Result<void, GraphError> validate_csr(const CsrView& csr) {
  if (!indptr_length_matches(csr)) {
    return GraphError::invalid_node("indptr length " + std::to_string(csr.indptr.size()) +
                                    " != n_nodes + 1 = " + n_plus_one_text(csr.n_nodes));
  }
  // Starting from 0 makes a negative first value fail at position 0; a first value above 0 passes.
  int64_t prev = 0;
  for (size_t pos = 0; pos < csr.indptr.size(); ++pos) {
    const int64_t value = csr.indptr[pos];
    if (value < prev) {
      return GraphError::invalid_node("indptr not monotonic at " + std::to_string(pos) + ": " + std::to_string(value) +
                                      " < " + std::to_string(prev));
    }
    prev = value;
  }
  const int64_t tail = csr.indptr.back();
  // The loop has shown the tail to be non-negative, so the cast keeps its value.
  if (static_cast<uint64_t>(tail) != csr.indices.size()) {
    return GraphError::invalid_node("indptr tail " + std::to_string(tail) + " != indices length " +
                                    std::to_string(csr.indices.size()));
  }
  const uint64_t n = csr.n_nodes;
  for (size_t pos = 0; pos < csr.indices.size(); ++pos) {
    const int64_t value = csr.indices[pos];
    // The sign test comes first so that the cast sees non-negative values.
    if (value < 0 || static_cast<uint64_t>(value) >= n) {
      return GraphError::invalid_node("indices[" + std::to_string(pos) + "] = " + std::to_string(value) +
                                      " out of range [0, " + std::to_string(n) + ")");
    }
  }
  return {};
}

}  // namespace qel::graph
