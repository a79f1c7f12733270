/*
 * Expands a 64-bit seed into the generator's 256 bits of state and increment, and precomputes the
 * rejection threshold that each bounded draw reads.
 */
#include "graph/pcg64.h"

namespace qel::graph {
namespace {

constexpr uint64_t kSeedMultiplier = 6364136223846793005ull;
constexpr uint64_t kSeedIncrement = 11634580027462260723ull;

inline uint32_t rotr32(uint32_t x, uint32_t r) { return (x >> (r & 31)) | (x << ((32 - r) & 31)); }

}  // namespace

Pcg64 Pcg64::from_seed(uint64_t seed) {
  uint64_t s = seed;
  uint32_t words[8];
  for (uint32_t& word : words) {
    s = s * kSeedMultiplier + kSeedIncrement;
    const uint32_t xorshifted = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    word = rotr32(xorshifted, static_cast<uint32_t>(s >> 59));
  }
  auto u128 = [&](int first) {
    unsigned __int128 value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 32) | words[first + i];
    return value;
  };
  Pcg64 rng(u128(0), u128(4) | 1);
  rng.state_ += rng.increment_;
  rng.step();
  return rng;
}

// Requires n >= 1, since 0 would divide by zero. n = 2^32 truncates to 0 in 32 bits, so it takes
// the other branch; n = 3 gives 4294967293 % 3 = 1.
UniformBelow::UniformBelow(uint64_t n)
    : n_(n),
      threshold_(
          n >= (uint64_t{1} << 32) ? 0 : static_cast<uint32_t>(-static_cast<uint32_t>(n)) % static_cast<uint32_t>(n)) {}

}  // namespace qel::graph
