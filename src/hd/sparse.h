// Sparse index sets: hypervectors of dimension SPARSE_DIM = 2048 with about
// SPARSE_K = 20 active positions, stored as lists of 16-bit indices.
//
// Inputs are not checked against either bound: any length, any order,
// duplicates and indices of 2048 or more are accepted. Bind and unbind return
// exactly 20 indices, cutting the set down to its 20 smallest or topping it
// up with indices drawn from a SplitMix64 stream seeded from the operands
// themselves (the first 8 bytes, big-endian, of the SHA-256 of
// "sparse-pad:[a...]|[b...]"), so equal operands always give equal results.
// No operation fails. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qel::hd {

inline constexpr uint32_t kSparseDim = 2048;
inline constexpr size_t kSparseK = 20;

using SparseVector = std::vector<uint16_t>;
using SparseView = std::span<const uint16_t>;

// "sparse-pad:" + operand + "|" + operand, each operand sorted ascending with
// duplicates kept, written as "[1, 2, 3]" ("[]" when empty).
std::string sparse_pad_seed_text(SparseView first, SparseView second);
uint64_t sparse_pad_seed(SparseView first, SparseView second);

// Union, then the 20 smallest or padding to 20 (seeded from a, b).
SparseVector sparse_bind(SparseView a, SparseView b);

// Indices of `bound` not in `key`, then the 20 smallest or padding to 20
// (seeded from bound, key; padding may bring back indices of `key`).
SparseVector sparse_unbind(SparseView bound, SparseView key);

// The (at most) 20 most frequent indices over all vectors, counting every
// occurrence; ties go to the smaller index. Ascending.
SparseVector sparse_bundle(std::span<const SparseVector> vectors);

// Every index i to (i + (shift & 0x7FF)) mod 2048; ascending, duplicates kept.
SparseVector sparse_permute(SparseView hv, int64_t shift);

// Jaccard index of the two sets; 0.0 when both are empty.
double sparse_similarity(SparseView a, SparseView b);

}  // namespace qel::hd
