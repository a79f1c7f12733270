// Pcg64: the PCG-64 generator in its XSL-RR 128/64 form, with the seeding
// from one 64-bit value and the bounded 32-bit draw that G(n, m) uses.
//
// Both are written out here on purpose: the numbers a seed produces are part
// of the contract (the same (n, m, seed) gives the same graph on every
// platform and release), and the generators and distributions of the C++
// standard library are free to differ between implementations.
//
// Seeding: eight outputs of a PCG-32 (XSH-RR) sequence started from the seed
// give 32 bytes; read as little-endian 32-bit words w0..w7, the state is
// w0..w3 and the increment w4..w7 with its low bit set. Then
// state += increment and one step.
//
// Output: step (state = state * M + increment mod 2^128), then
// (hi ^ lo) rotated right by hi >> 58.
//
// Not thread-safe; one generator per call.
#pragma once

#include <cstdint>

namespace qel::graph {

class Pcg64 {
 public:
  static Pcg64 from_seed(uint64_t seed);

  uint64_t next_u64();

  unsigned __int128 state() const { return state_; }
  unsigned __int128 increment() const { return increment_; }

 private:
  Pcg64(unsigned __int128 state, unsigned __int128 increment)
      : state_(state), increment_(increment) {}

  void step();

  unsigned __int128 state_;
  unsigned __int128 increment_;
};

// Uniform integers in [0, n) for 1 <= n <= 2^32, from the low 32 bits of
// each output: widening multiply, rejecting products whose low half falls
// below (2^32 - n) mod n. The threshold is computed once per sampler.
class UniformBelow {
 public:
  explicit UniformBelow(uint64_t n);

  uint32_t draw(Pcg64& rng) const;

 private:
  uint64_t n_;
  uint32_t threshold_;
};

}  // namespace qel::graph
