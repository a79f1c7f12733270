#include "hd/fhrr.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <cmath>

namespace qel::hd {
namespace {

constexpr double kTwoPi = 6.283185307179586;

double phase(uint8_t byte) { return (static_cast<double>(byte) * 0.00390625) * kTwoPi; }

// A phase has only 256 possible values, so its cosine and sine (and the
// cosine of a difference of two phases) take only 256 (65536) values: they
// are computed once with the same libm calls and looked up afterwards, which
// gives bit-for-bit the values a call per element would.
struct PhaseTables {
  std::array<double, 256> cosine;
  std::array<double, 256> sine;
  PhaseTables() {
    for (int byte = 0; byte < 256; ++byte) {
      cosine[byte] = std::cos(phase(static_cast<uint8_t>(byte)));
      sine[byte] = std::sin(phase(static_cast<uint8_t>(byte)));
    }
  }
};

const PhaseTables& phase_tables() {
  static const PhaseTables tables;
  return tables;
}

// cos(phase(a) - phase(b)) for every byte pair, row a. Never freed: a
// thread may still be comparing while the process exits.
const double* difference_cosines() {
  static const double* const table = [] {
    auto* values = new double[256 * 256];
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        values[a * 256 + b] = std::cos(phase(static_cast<uint8_t>(a)) - phase(static_cast<uint8_t>(b)));
      }
    }
    return values;
  }();
  return table;
}

uint8_t mean_phase_byte(double x, double y) {
  double angle = std::fmod(std::atan2(y, x), kTwoPi);
  if (angle < 0.0) angle += kTwoPi;
  const double v = (angle / kTwoPi) * 256.0;
  if (std::isnan(v)) return 0;
  // Truncation toward zero, then mod 256: v == 256.0 (a full turn) gives 0.
  return static_cast<uint8_t>(static_cast<int64_t>(v) % 256);
}

void bundle_positions(std::span<const ByteView> vectors, size_t begin, size_t end, uint8_t* out) {
  constexpr size_t kBlock = 512;  // x and y sums of a block stay in L1
  const PhaseTables& tables = phase_tables();
  double x[kBlock];
  double y[kBlock];
  for (size_t block_begin = begin; block_begin < end; block_begin += kBlock) {
    const size_t width = std::min(kBlock, end - block_begin);
    for (size_t idx = 0; idx < width; ++idx) x[idx] = y[idx] = 0.0;
    for (const ByteView& vector : vectors) {
      const uint8_t* bytes = vector.data() + block_begin;
      for (size_t idx = 0; idx < width; ++idx) {
        x[idx] += tables.cosine[bytes[idx]];
        y[idx] += tables.sine[bytes[idx]];
      }
    }
    for (size_t idx = 0; idx < width; ++idx) out[block_begin + idx] = mean_phase_byte(x[idx], y[idx]);
  }
}

Result<void, HdError> same_length(ByteView a, ByteView b) {
  if (a.size() != b.size()) return HdError::OperandLength(a.size(), b.size());
  return {};
}

size_t rotation(size_t size, int64_t shift) {
  const auto n = static_cast<int64_t>(size);
  return static_cast<size_t>(((shift % n) + n) % n);
}

}  // namespace

Result<Bytes, HdError> fhrr_bind(ByteView a, ByteView b) {
  QEL_TRY(same_length(a, b));
  Bytes out(a.size());
  for (size_t pos = 0; pos < a.size(); ++pos) out[pos] = static_cast<uint8_t>(a[pos] + b[pos]);
  return out;
}

Result<Bytes, HdError> fhrr_unbind(ByteView bound, ByteView key) {
  QEL_TRY(same_length(bound, key));
  Bytes out(bound.size());
  for (size_t pos = 0; pos < bound.size(); ++pos) {
    out[pos] = static_cast<uint8_t>(bound[pos] - key[pos]);
  }
  return out;
}

Result<Bytes, HdError> fhrr_bundle(std::span<const ByteView> vectors) {
  if (vectors.empty()) return Bytes(kFhrrDim, 0);
  for (const ByteView& vector : vectors) {
    if (vector.size() != kFhrrDim) return HdError::LengthMismatch(kFhrrDim, vector.size());
  }
  if (vectors.size() == 1) return Bytes(vectors[0].begin(), vectors[0].end());
  Bytes out(kFhrrDim);
  // Positions are independent; each keeps its items in list order.
  // atan2 alone is about half a millisecond over 10000 positions, so even
  // two items are worth spreading over the pool.
  {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, kFhrrDim, 1024), [&](const tbb::blocked_range<size_t>& range) {
      bundle_positions(vectors, range.begin(), range.end(), out.data());
    });
  }
  return out;
}

Bytes fhrr_permute(ByteView hv, int64_t shift) {
  const size_t size = hv.size();
  if (size == 0) return {};
  const size_t s = rotation(size, shift);
  Bytes out(size);
  for (size_t pos = 0; pos < size; ++pos) out[(pos + s) % size] = hv[pos];
  return out;
}

double fhrr_similarity(ByteView a, ByteView b) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  const double* cosines = difference_cosines();
  double sum = 0.0;
  for (size_t pos = 0; pos < a.size(); ++pos) sum += cosines[a[pos] * 256 + b[pos]];
  return sum / static_cast<double>(a.size());
}

}  // namespace qel::hd
