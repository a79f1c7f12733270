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
  Pcg64(unsigned __int128 state, unsigned __int128 increment) : state_(state), increment_(increment) {}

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

// The per-draw functions are here so that the generator loop inlines them.

inline void Pcg64::step() {
  constexpr unsigned __int128 kMultiplier =
      (static_cast<unsigned __int128>(0x2360ED051FC65DA4ull) << 64) | 0x4385DF649FCCF645ull;
  state_ = state_ * kMultiplier + increment_;
}

inline uint64_t Pcg64::next_u64() {
  step();
  const uint64_t hi = static_cast<uint64_t>(state_ >> 64);
  const uint64_t lo = static_cast<uint64_t>(state_);
  const uint32_t r = static_cast<uint32_t>(hi >> 58);
  const uint64_t x = hi ^ lo;
  return (x >> (r & 63)) | (x << ((64 - r) & 63));
}

inline uint32_t UniformBelow::draw(Pcg64& rng) const {
  if (n_ == (uint64_t{1} << 32)) return static_cast<uint32_t>(rng.next_u64());
  for (;;) {
    const uint64_t x = static_cast<uint32_t>(rng.next_u64());
    const uint64_t product = x * n_;
    if (static_cast<uint32_t>(product) >= threshold_) return static_cast<uint32_t>(product >> 32);
  }
}

}  // namespace qel::graph
