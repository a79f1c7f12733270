// The hd kernels that have variants per instruction set, and which variant
// runs.
//
// Two loops carry the hd operations' time: the column sums of a projection
// band and the popcount of two vectors' exclusive or. Each variant gives the
// same bits as the portable one: the band sums keep every output's term
// order in every lane width (-ffp-contract=off keeps each multiply and add
// rounded on its own), and popcounts are exact. A variant is chosen once,
// the widest that qel::cpu::simd_level() allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::hd {

// sums[c] = ((0 + t[0][c] * e[0]) + t[1][c] * e[1]) + ... for the columns
// first_column .. first_column + width of a row-major table of `columns`
// columns; sums holds `width` floats.
using AccumulateBandFn = void (*)(const float* table, size_t rows, size_t columns, const float* emb,
                                  size_t first_column, size_t width, float* sums);
// The number of bits set in a[i] ^ b[i] over `size` bytes.
using XorPopcountFn = uint64_t (*)(const uint8_t* a, const uint8_t* b, size_t size);

struct HdKernels {
  const char* name;  // "avx512", "avx2", "popcnt" or "portable"
  AccumulateBandFn accumulate_band;
  XorPopcountFn xor_popcount;
};

namespace detail {
// Chosen while the library loads; until then the portable variant, which
// gives the same bits.
extern constinit HdKernels hd_kernels_in_use;
}  // namespace detail

// The variant in use. Inline, so that a call costs what an indirect call
// costs: bsc_hamming of two 10,000-bit vectors is a few hundred instructions.
inline const HdKernels& hd_kernels() { return detail::hd_kernels_in_use; }

// Tests only: every hd operation uses the variant `name` from now on; false
// when there is none of that name or this processor cannot run it. Not
// thread-safe with running operations.
bool select_hd_kernels_for_testing(const char* name);

}  // namespace qel::hd
