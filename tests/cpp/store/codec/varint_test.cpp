/*
 * Pins down the varint format: groups of seven bits, highest first, with the top bit set while
 * more bytes follow, and a ninth byte that holds a full eight bits. Fixed vectors and random
 * values tie encoder, length function and decoder to one another, so a change to one of them alone
 * shows up. The remaining cases feed the decoder input that the encoder would not produce, either
 * cut short or padded.
 */
#include "store/varint.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "store/codec/codec_test_util.h"

namespace qel::store {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Varint, EncodesTheBoundaryVectors) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // 128 splits into the groups 1 and 0, hence 0x81 0x00. 2^56 no longer fits in eight groups: its
  // low eight bits fill the last byte, and the remaining 2^48 sets the top bit of the second
  // group, hence 0xc0.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x81, 0x00}},
      {16383, {0xff, 0x7f}},
      {16384, {0x81, 0x80, 0x00}},
      {(uint64_t{1} << 56) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {uint64_t{1} << 56, {0x80, 0xc0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {~uint64_t{0}, Bytes(9, 0xff)},  // the key -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode_varint(c.value), c.bytes);
    EXPECT_EQ(varint_length(c.value), c.bytes.size());
    auto decoded = decode_varint(c.bytes, 0);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->length, c.bytes.size());
  }
}

TEST(Varint, LengthStepsAtEverySevenBitGroup) {
  // For one group the edge is 127 against 128. The loop ends at eight, since 2^56 already needs
  // nine bytes and there is no longer form.
  for (int group_count = 1; group_count <= 8; ++group_count) {
    const uint64_t first_too_big = uint64_t{1} << (7 * group_count);
    EXPECT_EQ(varint_length(first_too_big - 1), static_cast<size_t>(group_count));
    EXPECT_EQ(varint_length(first_too_big), static_cast<size_t>(group_count + 1));
  }
  // Every negative key needs the nine-byte form.
  EXPECT_EQ(varint_length(static_cast<uint64_t>(int64_t{-1})), 9u);
  EXPECT_EQ(varint_length(static_cast<uint64_t>(INT64_MIN)), 9u);
}

TEST(Varint, RoundTripsRandomValuesOfEveryMagnitudeAtAnOffset) {
  std::mt19937_64 rng(7);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    // Unshifted 64-bit draws would nearly all need nine bytes. Shifting by 0 to 63 spreads the
    // lengths: a shift of 57 leaves at most seven bits, one byte.
    const int shift = static_cast<int>(rng() % 64);
    const uint64_t value = rng() >> shift;
    // The two leading bytes prove that append_varint adds to the buffer and that decoding starts
    // at the given position.
    Bytes buffer = {0xaa, 0xbb};
    append_varint(value, buffer);
    buffer.push_back(0xcc);  // trailing byte must be left alone
    auto decoded = decode_varint(buffer, 2);
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->value, value);
    ASSERT_EQ(decoded->length, varint_length(value));
  }
}

TEST(Varint, TruncatedOrMisplacedInputIsTooShort) {
  const struct {
    Bytes bytes;
    uint64_t pos;
  } cases[] = {
      {{0x80}, 0},              // continuation with nothing after it
      {{0x05}, 1},              // position equal to the length
      {{}, 0},                  // empty buffer
      {{0x05}, ~uint64_t{0}},   // far past the end
      {Bytes(8, 0xff), 0},      // the ninth byte is missing
      {{0x00, 0x81, 0x81}, 1},  // runs off the end mid-way
  };
  for (const auto& c : cases) {
    ExpectIntegrity(decode_varint(c.bytes, c.pos), "varint: buffer too short");
  }
}

TEST(Varint, AcceptsLongerThanNecessaryEncodings) {
  // The two 0x80 bytes add only zero bits. The length must be the three bytes read, not the one
  // byte that encoding 1 takes, or a caller would resume at the wrong place.
  const Bytes padded_one = {0x80, 0x80, 0x01};
  auto decoded = decode_varint(padded_one, 0);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->value, 1u);
  EXPECT_EQ(decoded->length, 3u);

  // Nine bytes whose value is small: the last byte counts all 8 bits.
  const Bytes padded_nine = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xff};
  decoded = decode_varint(padded_nine, 0);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->value, 255u);
  EXPECT_EQ(decoded->length, 9u);
}

}  // namespace
}  // namespace qel::store
