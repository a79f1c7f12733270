// Phase vectors (Fourier holographic reduced representations) quantised to
// bytes: byte b is the phase 2*pi*b/256, computed in double as
// (b * 0.00390625) * 6.283185307179586, the two products in that order.
//
// Bind adds phases, unbind subtracts them (both mod 256), bundle takes the
// per-position circular mean, permute rotates positions, similarity is the
// mean cosine of the phase differences. The trigonometry is the C library's
// double cos, sin, atan2 and fmod, and the per-position sums run over the
// items in list order: with the truncation of the mean phase to a byte, both
// are part of the result. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "hd/bsc.h"
#include "hd/hd_error.h"

namespace qel::hd {

inline constexpr size_t kFhrrDim = 10000;

// (a + b) mod 256 per byte; OperandLength when the lengths differ.
Result<Bytes, HdError> fhrr_bind(ByteView a, ByteView b);

// (bound - key) mod 256 per byte; OperandLength when the lengths differ.
Result<Bytes, HdError> fhrr_unbind(ByteView bound, ByteView key);

// Circular mean of 10000-byte vectors: an empty list gives 10000 zero bytes,
// the first item of another length fails with LengthMismatch(10000, length),
// one item is returned unchanged.
Result<Bytes, HdError> fhrr_bundle(std::span<const ByteView> vectors);

// Rotates positions by `shift` toward higher indices, modulo the length.
Bytes fhrr_permute(ByteView hv, int64_t shift);

// Mean of cos(phase(a[p]) - phase(b[p])); 0.0 for an empty `a` or different
// lengths.
double fhrr_similarity(ByteView a, ByteView b);

}  // namespace qel::hd
