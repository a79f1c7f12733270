// G(n, m): m distinct edges between distinct nodes among n, drawn uniformly
// by a seeded Pcg64, so that (n, m, seed) always gives the same edges in the
// same order and orientation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::graph {

struct GnmError {
  enum class Kind {
    InvalidArgument,  // n = 0, n(n-1) overflows, m above the maximum
    OutOfMemory,      // the m edges cannot be held
  };
  Kind kind;
  std::string message;
};

// Edge e is (u[e], v[e]); node ids fit 32 bits because n <= 2^32 after the
// checks.
struct GnmEdges {
  std::vector<uint32_t> u;
  std::vector<uint32_t> v;
};

// Checks in order: n >= 1; n(n-1) fits 64 bits; m <= n(n-1)/2. m = 0 draws
// nothing; m at the maximum enumerates the complete graph without drawing.
Result<GnmEdges, GnmError> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed);

}  // namespace qel::graph
