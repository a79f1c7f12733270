// G(n, m): m distinct edges between distinct nodes among n, drawn uniformly
// by a seeded Pcg64, so that (n, m, seed) always gives the same edges in the
// same order and orientation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qel::graph {

class GnmError {
 public:
  enum class Kind : uint8_t {
    InvalidArgument,  // n = 0, n(n-1) overflows, m above the maximum
    OutOfMemory,      // the m edges cannot be held
  };

  GnmError() = default;
  GnmError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  // No kind carries a prefix: the message is the text users see.
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

 private:
  Kind kind_ = Kind::InvalidArgument;
  std::string message_;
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
