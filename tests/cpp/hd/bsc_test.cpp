/*
 * Checks bind, bundle, permute and similarity on bit vectors packed eight to a byte, using fixed
 * examples and slow bit-by-bit computations. Bit 0 is the top bit of byte 0; bit_at,
 * reference_bundle and the literal expectations all depend on that numbering. Random inputs come
 * from generators with fixed seeds, so a failing case can be reproduced. The comparisons with
 * random vectors in the similarity test are repeated under each kernel variant the processor runs,
 * while the other tests use the variant already selected.
 */
#include "hd/bsc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hd_variants.h"

namespace qel::hd {
namespace {

// Keeps the low 8 bits of each draw. The generator is taken by reference and advances, so
// successive calls give different data and reordering calls changes what a test sees.
Bytes random_bytes(size_t size, std::mt19937& rng) {
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(rng());
  return bytes;
}

// Counts from the most significant bit: bit 9 is byte 1 shifted right by 6. The caller must keep
// bit below 8 times the byte count.
bool bit_at(const Bytes& bytes, size_t bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; }

// Bit-by-bit majority with the tie rule 2c >= n.
Bytes reference_bundle(const std::vector<Bytes>& vectors, size_t size) {
  Bytes out(size, 0);
  for (size_t bit = 0; bit < size * 8; ++bit) {
    size_t ones = 0;
    for (const Bytes& vector : vectors) ones += bit_at(vector, bit);
    // With two vectors a single one sets the bit (2 >= 2); with three, one is too few (2 < 3) and
    // two suffice. Without the empty check, 0 >= 0 would set every bit, whereas an empty bundle is
    // all zeros.
    if (!vectors.empty() && 2 * ones >= vectors.size()) {
      out[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
  }
  return out;
}

Result<Bytes, HdError> bundle(const std::vector<Bytes>& vectors, uint64_t d) {
  // The views borrow the bytes held by vectors, which outlive the call. d is in bits and
  // independent of the vectors' sizes, so a test can pass a mismatched count.
  std::vector<ByteView> views(vectors.begin(), vectors.end());
  return bsc_bundle(views, d);
}

TEST(BscBind, XorAndLengthRule) {
  EXPECT_EQ(*bsc_bind(Bytes{}, Bytes{}), Bytes{});
  EXPECT_EQ(*bsc_bind(Bytes{0xF0, 0x0F}, Bytes{0xFF, 0x01}), (Bytes{0x0F, 0x0E}));
  auto refused = bsc_bind(Bytes{1}, Bytes{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "operands differ in length: 1 vs 0");
  EXPECT_EQ(bsc_bind(Bytes{}, Bytes{1, 2}).error().message(), "operands differ in length: 0 vs 2");
  std::mt19937 rng(1);
  const Bytes x = random_bytes(1250, rng), key = random_bytes(1250, rng);
  // XOR with the same key twice cancels, so binding again undoes the first bind.
  EXPECT_EQ(*bsc_bind(*bsc_bind(x, key), key), x);
}

TEST(BscBundle, ErrorsComeInOrder) {
  struct Case {
    std::vector<Bytes> vectors;
    uint64_t d;
    std::string message;
  };
  // A bit count that is not a multiple of 8 is reported against the next multiple, 10 against 16.
  // For 2^64 - 1 that multiple is 2^64, which does not fit in uint64_t, so the message must not
  // wrap to 0. Among the vectors, the first wrong length is the one named: 3, not the later 0.
  const Case cases[] = {
      {{}, 10, "length mismatch: expected 16, got 10"},
      {{Bytes{1}}, 10, "length mismatch: expected 16, got 10"},  // bit count first
      {{Bytes{1}}, 16, "length mismatch: expected 2, got 1"},
      {{Bytes{1, 2}, Bytes{1, 2, 3}, Bytes{}}, 16, "length mismatch: expected 2, got 3"},
      {{}, 18446744073709551615ull, "length mismatch: expected 18446744073709551616, got 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto result = bundle(c.vectors, c.d);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(BscBundle, SmallCasesByTheRule) {
  const Bytes x = {0b10110000, 0x0F}, y = {0b01100000, 0xF0};
  EXPECT_EQ(*bundle({}, 16), (Bytes{0, 0}));
  EXPECT_EQ(*bundle({Bytes{}, Bytes{}}, 0), Bytes{});
  EXPECT_EQ(*bundle({x}, 16), x);
  EXPECT_EQ(*bundle({x, y}, 16), (Bytes{0b11110000, 0xFF}));  // tie sets: bitwise or
  // x holds two of the three votes on every bit, so y cannot change anything.
  EXPECT_EQ(*bundle({x, x, y}, 16), x);
}

TEST(BscBundle, MatchesBitByBitMajority) {
  // Counts crossing powers of two exercise the carry planes and threshold;
  // 13- and 1250-byte vectors have a partial last word or none; 600 and 1025
  // vectors of 1250 bytes take the parallel path.
  std::mt19937 rng(42);
  for (size_t count : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 200u, 600u, 1025u}) {
    for (size_t size : {1u, 8u, 13u, 1250u}) {
      std::vector<Bytes> vectors;
      for (size_t idx = 0; idx < count; ++idx) vectors.push_back(random_bytes(size, rng));
      auto result = bundle(vectors, size * 8);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, reference_bundle(vectors, size)) << count << " x " << size;
    }
  }
  // Skewed inputs: ties everywhere (half ones, half zeros) and near-unanimity.
  std::vector<Bytes> ties;
  // Odd positions are all ones, giving 250 ones out of 500: 500 >= 500 sets each bit. The extra
  // zero vector below makes it 500 against 501, and each bit clears.
  for (int idx = 0; idx < 500; ++idx) ties.push_back(Bytes(1250, idx % 2 ? 0xFF : 0x00));
  EXPECT_EQ(*bundle(ties, 10000), Bytes(1250, 0xFF));
  ties.push_back(Bytes(1250, 0x00));
  EXPECT_EQ(*bundle(ties, 10000), Bytes(1250, 0x00));
}

TEST(BscPermute, RotatesTowardHigherBits) {
  struct Case {
    Bytes input;
    int64_t shift;
    Bytes expected;
  };
  // A shift of 1 moves bit 0 to bit 1, so 0x80 becomes 0x40; a shift of -1 wraps it round to bit
  // 15, the lowest bit of the second byte.
  const Case cases[] = {
      {{0x80, 0x00}, 1, {0x40, 0x00}},
      {{0x80, 0x00}, 16, {0x80, 0x00}},
      {{0x80, 0x00}, -16, {0x80, 0x00}},
      {{0x80, 0x00}, -1, {0x00, 0x01}},
      {{0x80, 0x00}, 17, {0x40, 0x00}},
      {{0x00, 0x01}, 1, {0x80, 0x00}},
      {{0x12, 0x34, 0x56}, 8, {0x56, 0x12, 0x34}},
      {{0x12, 0x34, 0x56}, 4, {0x61, 0x23, 0x45}},
      {{0x80}, INT64_MIN, {0x80}},                          // INT64_MIN is a multiple of 8
      {{0x80, 0x00, 0x00}, INT64_MAX, {0x01, 0x00, 0x00}},  // 2^63 - 1 = 7 mod 24
      {{}, 5, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bsc_permute(c.input, c.shift), c.expected) << c.shift;
  }
  // Against the definition: result bit i = input bit (i - s) mod N.
  std::mt19937 rng(3);
  const Bytes hv = random_bytes(13, rng);
  for (int64_t shift : {int64_t{0}, int64_t{3}, int64_t{-5}, int64_t{99}, int64_t{-1000}, INT64_MAX, INT64_MIN + 1}) {
    const Bytes out = bsc_permute(hv, shift);
    const int64_t bits = 104;
    // The remainder takes the sign of the dividend, so a second step brings it into 0..103: -1000
    // leaves -64, which becomes 40. With s in that range, bit - s + bits below stays positive.
    const int64_t s = ((shift % bits) + bits) % bits;
    for (int64_t bit = 0; bit < bits; ++bit) {
      ASSERT_EQ(bit_at(out, static_cast<size_t>(bit)), bit_at(hv, static_cast<size_t>((bit - s + bits) % bits)))
          << shift << " bit " << bit;
    }
  }
}

TEST(BscSimilarity, HammingAndCosine) {
  EXPECT_EQ(bsc_hamming(Bytes{0x0F}, Bytes{0x00}), 0.5);
  EXPECT_EQ(bsc_hamming(Bytes{}, Bytes{}), 0.0);
  // Unequal lengths count as the largest distance but as cosine 0, and two empty vectors give 0
  // for both. Cosine is therefore not 1 - 2 * hamming in these cases.
  EXPECT_EQ(bsc_hamming(Bytes{1}, Bytes{}), 1.0);
  EXPECT_EQ(bsc_cosine_packed(Bytes{1}, Bytes{}), 0.0);
  EXPECT_EQ(bsc_cosine_packed(Bytes{}, Bytes{}), 0.0);
  std::mt19937 rng(9);
  for (size_t size : {1u, 7u, 8u, 9u, 1250u}) {
    const Bytes x = random_bytes(size, rng), y = random_bytes(size, rng);
    Bytes complement(x);
    // The complement is computed as an int, so the cast is needed to cut it back to 8 bits.
    for (uint8_t& byte : complement) byte = static_cast<uint8_t>(~byte);
    EXPECT_EQ(bsc_cosine_packed(x, x), 1.0);
    EXPECT_EQ(bsc_cosine_packed(x, complement), -1.0);
    EXPECT_EQ(bsc_hamming(x, complement), 1.0);
    size_t distance = 0;
    for (size_t bit = 0; bit < size * 8; ++bit) distance += bit_at(x, bit) != bit_at(y, bit);
    const double bits = 8.0 * static_cast<double>(size);
    // Exact equality is possible because both numerators and the bit count are whole numbers held
    // exactly in a double, leaving one rounding, in the division. Each variant must return that
    // same double.
    for_each_hd_variant([&] {
      EXPECT_EQ(bsc_hamming(x, y), static_cast<double>(distance) / bits);
      EXPECT_EQ(bsc_cosine_packed(x, y), (bits - 2.0 * static_cast<double>(distance)) / bits);
      EXPECT_EQ(bsc_hamming(x, complement), 1.0);
    });
  }
}

}  // namespace
}  // namespace qel::hd
