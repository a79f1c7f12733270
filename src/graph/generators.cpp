#include "graph/generators.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

#include "graph/pcg64.h"

namespace qel::graph {
namespace {

GnmError invalid(std::string message) { return GnmError{GnmError::Kind::InvalidArgument, std::move(message)}; }

// Bytes a G(n, m) of m edges needs at least while it is made and handed over:
// the two 32-bit vectors, the pair set (at most 32 bytes a pair), and the
// caller's two lists of object pointers. Refusing what the machine cannot hold up front is what keeps an
// overcommitting kernel from killing the process halfway through.
bool fits_in_memory(uint64_t m) {
  constexpr uint64_t kBytesPerEdge = 4 + 4 + 32 + 16;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return true;
  const unsigned __int128 physical = static_cast<unsigned __int128>(pages) * page_size;
  return static_cast<unsigned __int128>(m) * kBytesPerEdge <= physical;
}

// The pairs drawn so far, by open addressing with linear probing. A key is
// u << 32 | v with u < v, so 0 never occurs and marks an empty slot; the
// table is at most half full, and Fibonacci hashing spreads the keys, whose
// low and high halves are both small node ids.
class PairSet {
 public:
  explicit PairSet(uint64_t m)
      : slots_(std::bit_ceil(std::max<uint64_t>(2 * m, 16)), 0),
        mask_(slots_.size() - 1),
        shift_(64 - std::countr_zero(slots_.size())) {}

  void prefetch(uint64_t key) const { __builtin_prefetch(&slots_[slot_of(key)]); }

  // Adds `key`; false when it was already there.
  bool insert(uint64_t key) {
    for (size_t i = slot_of(key);; i = (i + 1) & mask_) {
      const uint64_t slot = slots_[i];
      if (slot == key) return false;
      if (slot == 0) {
        slots_[i] = key;
        return true;
      }
    }
  }

 private:
  size_t slot_of(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }

  std::vector<uint64_t> slots_;
  size_t mask_;
  int shift_;
};

// Pairs u < v are tracked as bits of a triangular bitmap when it takes at
// most this many bits per edge.
constexpr uint64_t kBitmapBitsPerEdge = 128;

// Draws pairs until m distinct ones are accepted, in draw order. `insert(key)`
// records a pair (key = u << 32 | v, u < v) and says whether it is new;
// `prefetch(key)` may load its slot ahead.
//
// The draws do not depend on which pairs were accepted, so they are made a
// few dozen ahead and their slots prefetched: the inserts, in draw order as
// before, then mostly find their cache lines already loaded. Draws left over
// when the m-th edge is accepted are simply unused.
template <class Insert, class Prefetch>
void draw_edges(Pcg64& rng, const UniformBelow& sampler, uint64_t m, GnmEdges& edges, Insert&& insert,
                Prefetch&& prefetch) {
  constexpr int kAhead = 32;
  uint64_t keys[kAhead];
  uint32_t ends[kAhead][2];
  while (edges.u.size() < m) {
    int ready = 0;
    while (ready < kAhead) {
      const uint32_t u = sampler.draw(rng);
      const uint32_t v = sampler.draw(rng);
      if (u == v) continue;
      keys[ready] = u < v ? (uint64_t{u} << 32) | v : (uint64_t{v} << 32) | u;
      ends[ready][0] = u;
      ends[ready][1] = v;
      prefetch(keys[ready]);
      ++ready;
    }
    for (int i = 0; i < ready && edges.u.size() < m; ++i) {
      if (!insert(keys[i])) continue;
      edges.u.push_back(ends[i][0]);
      edges.v.push_back(ends[i][1]);
    }
  }
}

}  // namespace

Result<GnmEdges, GnmError> gnm_random_graph(uint64_t n, uint64_t m, uint64_t seed) {
  if (n == 0) return invalid("n must be >= 1 (G(n, m) is undefined for n=0)");
  uint64_t max_edges = 0;
  if (n >= 2) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(n, n - 1, &product)) {
      return invalid("n=" + std::to_string(n) + " is too large: n*(n-1) overflows 64-bit unsigned arithmetic");
    }
    max_edges = product / 2;
  }
  if (m > max_edges) {
    return invalid("m=" + std::to_string(m) + " exceeds n*(n-1)/2=" + std::to_string(max_edges) +
                   " for undirected G(n, m) with n=" + std::to_string(n));
  }

  GnmEdges edges;
  if (m == 0) return edges;
  const GnmError out_of_memory{GnmError::Kind::OutOfMemory, "not enough memory for " + std::to_string(m) + " edges"};
  if (!fits_in_memory(m)) return out_of_memory;
  try {
    edges.u.reserve(m);
    edges.v.reserve(m);
    if (m == max_edges) {
      // n <= 2^32 here, so u and v fit 32 bits.
      for (uint64_t u = 0; u < n; ++u) {
        for (uint64_t v = u + 1; v < n; ++v) {
          edges.u.push_back(static_cast<uint32_t>(u));
          edges.v.push_back(static_cast<uint32_t>(v));
        }
      }
      return edges;
    }
    Pcg64 rng = Pcg64::from_seed(seed);
    const UniformBelow sampler(n);
    if (static_cast<unsigned __int128>(max_edges) <= static_cast<unsigned __int128>(kBitmapBitsPerEdge) * m) {
      // Dense enough that one bit per pair costs little memory: a bit test
      // replaces a hash probe. Pair u < v is bit
      // u * n - u * (u + 1) / 2 + (v - u - 1).
      std::vector<uint64_t> drawn(max_edges / 64 + 1, 0);
      draw_edges(
          rng, sampler, m, edges,
          [&](uint64_t key) {
            const uint64_t u = key >> 32;
            const uint64_t v = key & 0xFFFFFFFFu;
            const uint64_t bit = u * n - u * (u + 1) / 2 + (v - u - 1);
            uint64_t& word = drawn[bit >> 6];
            const uint64_t mask = uint64_t{1} << (bit & 63);
            const bool fresh = (word & mask) == 0;
            word |= mask;
            return fresh;
          },
          [&](uint64_t) {});
    } else {
      PairSet drawn(m);
      draw_edges(
          rng, sampler, m, edges, [&](uint64_t key) { return drawn.insert(key); },
          [&](uint64_t key) { drawn.prefetch(key); });
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory;
  } catch (const std::length_error&) {
    return out_of_memory;
  }
  return edges;
}

}  // namespace qel::graph
