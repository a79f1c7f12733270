// Packed bit vectors (binary spatter codes): bind, bundle, permute, compare.
//
// A vector of n bytes holds bits 0..8n-1; bit j is bit 7 - (j mod 8) of byte
// j div 8, most significant first, the order `project` writes its codes in.
// Any length is allowed, the empty vector included. All functions are pure
// and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "hd/hd_error.h"

namespace qel::hd {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Bytewise exclusive or; OperandLength when the lengths differ.
Result<Bytes, HdError> bsc_bind(ByteView a, ByteView b);

// Per-bit majority of `vectors`, each d / 8 bytes long; a tie sets the bit.
// Fails with LengthMismatch(d rounded up to a multiple of 8, d) when d is not
// a multiple of 8, then with LengthMismatch(d / 8, length) for the first
// vector of another length. An empty list gives d / 8 zero bytes.
Result<Bytes, HdError> bsc_bundle(std::span<const ByteView> vectors, uint64_t d);

// Rotates the bit sequence by `shift` positions toward higher bit numbers
// (negative shifts the other way), modulo the bit count.
Bytes bsc_permute(ByteView hv, int64_t shift);

// Hamming distance / bit count; 1.0 for different lengths, 0.0 for two empty.
double bsc_hamming(ByteView a, ByteView b);

// (N - 2h) / N, the cosine of the vectors read as +-1; 0.0 for an empty `a`
// or different lengths.
double bsc_cosine_packed(ByteView a, ByteView b);

}  // namespace qel::hd
