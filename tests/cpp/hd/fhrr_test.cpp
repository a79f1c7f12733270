/*
 * Checks operations on vectors whose bytes are phases, byte b meaning b/256 of a full turn. Bind
 * and unbind add and subtract phases modulo 256, bundle sums unit vectors at each position and
 * turns the resulting angle back into a byte, and similarity averages the cosines of phase
 * differences. Bundles and similarity are compared exactly with plain libm loops, so a change in
 * summation order or rounding can show up as a failure.
 */
#include "hd/fhrr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace qel::hd {
namespace {

Bytes random_bytes(size_t size, std::mt19937& rng) {
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(rng());
  return bytes;
}

// 0.00390625 is exactly 1/256, so only the multiplication by the full turn rounds. Byte 64 gives a
// quarter turn, about 1.5708.
double phase(uint8_t byte) { return (static_cast<double>(byte) * 0.00390625) * 6.283185307179586; }

// The definition, with a libm call per element.
Bytes reference_bundle(const std::vector<Bytes>& vectors) {
  Bytes out(kFhrrDim);
  for (size_t pos = 0; pos < kFhrrDim; ++pos) {
    double x = 0.0, y = 0.0;
    // Adds in list order; floating-point addition is not associative, so another order could alter
    // the last bits and then the truncated byte.
    for (const Bytes& vector : vectors) {
      x += std::cos(phase(vector[pos]));
      y += std::sin(phase(vector[pos]));
    }
    double angle = std::fmod(std::atan2(y, x), 6.283185307179586);
    // atan2 returns angles from minus to plus half a turn. Minus a quarter turn becomes three
    // quarters, which corresponds to byte 192.
    if (angle < 0.0) angle += 6.283185307179586;
    const double v = (angle / 6.283185307179586) * 256.0;
    // The cast truncates instead of rounding. A tiny negative angle plus a full turn can round to
    // the full turn itself, making v 256, which the remainder brings back to 0.
    out[pos] = static_cast<uint8_t>(static_cast<int64_t>(v) % 256);
  }
  return out;
}

Result<Bytes, HdError> bundle(const std::vector<Bytes>& vectors) {
  std::vector<ByteView> views(vectors.begin(), vectors.end());
  return fhrr_bundle(views);
}

TEST(FhrrBindUnbind, ModularArithmeticAndLengthRule) {
  // Sums wrap at 256: 200 + 100 = 300 gives 44. Unbinding wraps the other way, so 44 - 100 gives
  // 200 and 0 - 1 gives 255.
  EXPECT_EQ(*fhrr_bind(Bytes{200, 1, 0}, Bytes{100, 2, 0}), (Bytes{44, 3, 0}));
  EXPECT_EQ(*fhrr_unbind(Bytes{44, 3, 0}, Bytes{100, 2, 1}), (Bytes{200, 1, 255}));
  EXPECT_EQ(fhrr_bind(Bytes{1, 2, 3}, Bytes{1, 2}).error().message(), "operands differ in length: 3 vs 2");
  EXPECT_EQ(fhrr_unbind(Bytes{1}, Bytes{1, 2}).error().message(), "operands differ in length: 1 vs 2");
  std::mt19937 rng(5);
  const Bytes x = random_bytes(100, rng), key = random_bytes(100, rng);
  EXPECT_EQ(*fhrr_bind(x, Bytes(100, 0)), x);
  EXPECT_EQ(*fhrr_unbind(*fhrr_bind(x, key), key), x);
}

TEST(FhrrBundle, LengthsEmptyAndSingle) {
  EXPECT_EQ(*bundle({}), Bytes(kFhrrDim, 0));
  EXPECT_EQ(bundle({Bytes(9999, 1)}).error().message(), "length mismatch: expected 10000, got 9999");
  EXPECT_EQ(bundle({Bytes(kFhrrDim, 1), Bytes(10001, 1), Bytes(3, 1)}).error().message(),
            "length mismatch: expected 10000, got 10001");
  std::mt19937 rng(6);
  const Bytes x = random_bytes(kFhrrDim, rng);
  // A lone vector must come back byte for byte, although two copies of the same values can lose a
  // step, as a later test shows.
  EXPECT_EQ(*bundle({x}), x);
}

TEST(FhrrBundle, OppositePhases) {
  // cos cancels to exactly 0; the sine of phase 128 is a tiny positive
  // number, so atan2 gives exactly a quarter turn.
  EXPECT_EQ(*bundle({Bytes(kFhrrDim, 0), Bytes(kFhrrDim, 128)}), Bytes(kFhrrDim, 64));
  // The sines cancel to 0, and the computed cosine of phase 192 is slightly more negative than
  // that of 64 is positive. atan2 of 0 over a tiny negative number is half a turn.
  EXPECT_EQ(*bundle({Bytes(kFhrrDim, 64), Bytes(kFhrrDim, 192)}), Bytes(kFhrrDim, 128));
}

TEST(FhrrBundle, MatchesLibmPerElementInListOrder) {
  std::mt19937 rng(7);
  for (size_t count : {2u, 3u, 8u, 33u}) {
    std::vector<Bytes> vectors;
    for (size_t idx = 0; idx < count; ++idx) vectors.push_back(random_bytes(kFhrrDim, rng));
    EXPECT_EQ(*bundle(vectors), reference_bundle(vectors)) << count;
  }
  // Two copies of every byte value: truncation can land one step below.
  Bytes all_values(kFhrrDim);
  for (size_t pos = 0; pos < kFhrrDim; ++pos) all_values[pos] = static_cast<uint8_t>(pos);
  const Bytes doubled = *bundle({all_values, all_values});
  EXPECT_EQ(doubled, reference_bundle({all_values, all_values}));
  size_t below = 0;
  for (size_t pos = 0; pos < kFhrrDim; ++pos) {
    // Adding 256 keeps the difference non-negative, so byte 0 falling to 255 also counts as one
    // step below.
    const int diff = (all_values[pos] - doubled[pos] + 256) % 256;
    EXPECT_TRUE(diff == 0 || diff == 1) << pos;
    below += diff == 1;
  }
  // At least one value has to drop, so a bundle that rounded to the nearest byte would fail here.
  EXPECT_GT(below, 0u);
}

TEST(FhrrPermute, RotatesPositions) {
  const Bytes input = {1, 2, 3};
  struct Case {
    int64_t shift;
    Bytes expected;
  };
  // Both extremes equal 1 modulo 3, hence the same result as a shift of 1. INT64_MIN has no
  // positive counterpart, so it cannot be handled by negation.
  const Case cases[] = {{1, {3, 1, 2}},  {-1, {2, 3, 1}},        {3, {1, 2, 3}},        {0, {1, 2, 3}},
                        {-3, {1, 2, 3}}, {INT64_MAX, {3, 1, 2}}, {INT64_MIN, {3, 1, 2}}};
  for (const Case& c : cases) EXPECT_EQ(fhrr_permute(input, c.shift), c.expected) << c.shift;
  EXPECT_EQ(fhrr_permute(Bytes{}, 7), Bytes{});
}

TEST(FhrrSimilarity, MeanCosineOfDifferences) {
  std::mt19937 rng(8);
  const Bytes x = random_bytes(kFhrrDim, rng), y = random_bytes(kFhrrDim, rng);
  EXPECT_EQ(fhrr_similarity(x, x), 1.0);
  Bytes opposite(x);
  // Adding 128 is half a turn for each byte, wrapping included, so every cosine is -1.
  for (uint8_t& byte : opposite) byte = static_cast<uint8_t>(byte + 128);
  EXPECT_EQ(fhrr_similarity(x, opposite), -1.0);
  // Mismatched lengths give 0.0 here, not an error as in bind.
  EXPECT_EQ(fhrr_similarity(x, Bytes(10, 0)), 0.0);
  EXPECT_EQ(fhrr_similarity(Bytes{}, Bytes{}), 0.0);
  double sum = 0.0;
  for (size_t pos = 0; pos < kFhrrDim; ++pos) sum += std::cos(phase(x[pos]) - phase(y[pos]));
  EXPECT_EQ(fhrr_similarity(x, y), sum / static_cast<double>(kFhrrDim));
}

}  // namespace
}  // namespace qel::hd
