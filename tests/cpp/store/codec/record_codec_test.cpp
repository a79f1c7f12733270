/*
 * Pins down the record format byte by byte and checks that encode_record, decode_record and
 * decode_record_projected agree on it. A record is a header, made of its own size and one serial
 * type varint per column, followed by the column bodies in the same order. The first tests compare
 * literal bytes, the middle ones feed hand-built records to the decoders and match the exact error
 * detail, and the last one round-trips random rows. Reals are compared by bit pattern through
 * SameBits and ExpectSameRow, because plain equality fails on NaN.
 */
#include "store/record_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "store/codec/codec_test_util.h"
#include "store/varint.h"

namespace qel::store {
namespace {

using Bytes = std::vector<uint8_t>;

Value TextOf(const std::string& s) { return Value::text(s); }
Value BlobOf(const std::string& s) { return Value::blob(Bytes(s.begin(), s.end())); }

// Equality that also distinguishes -0.0 from 0.0 and keeps NaN payloads.
bool SameBits(const Value& a, const Value& b) {
  // Only a pair of reals needs the bit comparison; a real against another kind falls through to
  // the ordinary operator.
  if (a.is_real() && b.is_real()) {
    return std::bit_cast<uint64_t>(a.as_real()) == std::bit_cast<uint64_t>(b.as_real());
  }
  return a == b;
}

void ExpectSameRow(const Row& actual, const Row& expected) {
  // A fatal assertion in a helper returns from the helper only. It keeps the loop from indexing
  // past the shorter row, but the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t column_idx = 0; column_idx < actual.size(); ++column_idx) {
    EXPECT_TRUE(SameBits(actual[column_idx], expected[column_idx])) << "column " << column_idx;
  }
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Each literal is checked in both directions. The decoder reads the expected bytes, not the
// encoder's output, so a matching mistake in both functions cannot cancel out.
TEST(RecordCodec, SingleValueRowsMatchTheFormat) {
  struct Case {
    const char* name;
    Value value;
    Bytes bytes;
  };
  // The first byte is the header size, 2 for itself and one type byte. Types 1, 2, 4 and 6 are
  // big-endian integers of 1, 2, 4 and 8 bytes, while 8 and 9 stand for 0 and 1 with no body. A
  // text of n bytes has type 2n + 12 and a blob 2n + 13, so "abc" gives 18 (0x12) or 19 (0x13).
  const Case cases[] = {
      {"zero", Value::integer(0), {0x02, 0x08}},
      {"one", Value::integer(1), {0x02, 0x09}},
      {"minus one", Value::integer(-1), {0x02, 0x01, 0xff}},
      {"int8 max", Value::integer(127), {0x02, 0x01, 0x7f}},
      {"int8 min", Value::integer(-128), {0x02, 0x01, 0x80}},
      {"128", Value::integer(128), {0x02, 0x02, 0x00, 0x80}},
      {"-129", Value::integer(-129), {0x02, 0x02, 0xff, 0x7f}},
      {"int16 min", Value::integer(-32768), {0x02, 0x02, 0x80, 0x00}},
      {"32768 takes four bytes", Value::integer(32768), {0x02, 0x04, 0x00, 0x00, 0x80, 0x00}},
      {"70000 takes four bytes, never three", Value::integer(70000), {0x02, 0x04, 0x00, 0x01, 0x11, 0x70}},
      {"int32 min", Value::integer(INT32_MIN), {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
      {"2^31 takes eight bytes, never six",
       Value::integer(int64_t{1} << 31),
       {0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}},
      {"int64 min", Value::integer(INT64_MIN), {0x02, 0x06, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"int64 max", Value::integer(INT64_MAX), {0x02, 0x06, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"null", Value::null(), {0x02, 0x00}},
      {"real 1.0", Value::real(1.0), {0x02, 0x07, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"real -0.0", Value::real(-0.0), {0x02, 0x07, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"text is even", TextOf("abc"), {0x02, 0x12, 0x61, 0x62, 0x63}},
      {"blob is odd", BlobOf("abc"), {0x02, 0x13, 0x61, 0x62, 0x63}},
      {"empty text", TextOf(""), {0x02, 0x0c}},
      {"empty blob", BlobOf(""), {0x02, 0x0d}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Row row = {c.value};
    EXPECT_EQ(encode_record(row), c.bytes);
    auto decoded = decode_record(c.bytes, 0);
    ASSERT_TRUE(decoded.ok());
    ExpectSameRow(decoded->row, row);
    EXPECT_EQ(decoded->consumed, c.bytes.size());
  }
}

TEST(RecordCodec, EmptyRowIsOneByte) {
  // With no columns the header holds just its own size, 1, and no body follows.
  EXPECT_EQ(encode_record({}), Bytes{0x01});
  auto decoded = decode_record(Bytes{0x01}, 0);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(decoded->row.empty());
  EXPECT_EQ(decoded->consumed, 1u);
}

// The size field is part of the size it states, so growing from one to two bytes raises the total
// again. With 127 columns, 1 + 127 = 128 does not fit in seven bits; the second byte makes it 129,
// written 81 01.
TEST(RecordCodec, HeaderSizeCountsItsOwnVarint) {
  // 126 bytes of serial types fit a one-byte header size (127); one more
  // column needs a two-byte header size, so 127 + 2 = 129.
  const struct {
    size_t columns;
    Bytes prefix;
    size_t header_size;
  } cases[] = {
      {126, {0x7f}, 127},
      {127, {0x81, 0x01}, 129},
  };
  for (const auto& c : cases) {
    const Row row(c.columns, Value::null());
    const Bytes bytes = encode_record(row);
    // Nulls have no body, so the whole record is exactly as long as its header.
    ASSERT_EQ(bytes.size(), c.header_size);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.prefix.size()), c.prefix);
    auto decoded = decode_record(bytes, 0);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->row.size(), c.columns);
  }
}

TEST(RecordCodec, SerialTypeVarintGrowsWithTextLength) {
  // 57 bytes give type 2 * 57 + 12 = 126, the last text type that fits a one-byte varint, since
  // 127 is odd and means a blob.
  EXPECT_EQ(serial_types({TextOf(std::string(57, 'x'))}), std::vector<int64_t>{126});
  EXPECT_EQ(serial_types({TextOf(std::string(58, 'x'))}), std::vector<int64_t>{128});
  const Bytes long_text = encode_record({TextOf(std::string(58, 'x'))});
  // Type 128 is written 81 00, so the header is 1 + 2 = 3 bytes and the text starts at index 3.
  EXPECT_EQ(Bytes(long_text.begin(), long_text.begin() + 3), (Bytes{0x03, 0x81, 0x00}));
  EXPECT_EQ(long_text.size(), 3u + 58u);
}

TEST(RecordCodec, RefusesSerialTypesThatDoNotExist) {
  Bytes negative_type = {0x0a};  // header of 10 bytes: itself and a 9-byte type
  // A value with all 64 bits set takes the full nine varint bytes and becomes -1 when read as a
  // signed type.
  append_varint(~uint64_t{0}, negative_type);
  const struct {
    Bytes bytes;
    const char* detail;
  } cases[] = {
      {{0x02, 0x03, 0, 0, 0}, "record: unknown serial type 3"},
      {{0x02, 0x05, 0, 0, 0, 0, 0, 0}, "record: unknown serial type 5"},
      {{0x02, 0x0a}, "record: unknown serial type 10"},
      {{0x02, 0x0b}, "record: unknown serial type 11"},
      {negative_type, "record: unknown serial type -1"},
      // The bad type is found even behind a good column and a wanted-less column.
      {{0x03, 0x09, 0x03, 0, 0, 0}, "record: unknown serial type 3"},
  };
  // Empty flags make every column unwanted. The projected decoder must still refuse the type,
  // because without a known body length it could not find the next column.
  const Bytes no_flags;
  const Bytes all_flags(8, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    ExpectIntegrity(decode_record(c.bytes, 0), c.detail);
    ExpectIntegrity(decode_record_projected(c.bytes, 0, no_flags), c.detail);
    ExpectIntegrity(decode_record_projected(c.bytes, 0, all_flags), c.detail);
  }
}

// Three unwanted blob columns of about 2^62 bytes each, then the columns of
// `tail`: only the projected decoder can get that far without first failing
// on a body that runs past the buffer.
Bytes HugeBodies(const std::vector<uint64_t>& tail) {
  const uint64_t huge_blob = uint64_t{INT64_MAX};  // odd: a blob of 2^62 - 7 bytes
  Bytes types;
  for (int column_idx = 0; column_idx < 3; ++column_idx) append_varint(huge_blob, types);
  for (const uint64_t type : tail) append_varint(type, types);
  Bytes out;
  // The extra 1 is the size field itself, which stays one byte while the types take at most 126
  // bytes; the calls here stay far below that.
  append_varint(types.size() + 1, out);
  out.insert(out.end(), types.begin(), types.end());
  return out;
}

// With a fourth huge blob the header is 1 + 4 * 9 = 37 bytes and the first three blobs end at 3 *
// 2^62 + 16. Adding 2^62 - 7 more gives 2^64 + 9, which no 64-bit offset can hold. The same record
// yields two details: one when the fourth column is skipped, another when it is wanted.
TEST(RecordCodec, EveryDamagedRecordFailsWithItsOwnDetail) {
  const Bytes want_all(8, 1);
  // The single set flag picks the column right behind the three blobs of HugeBodies, so those are
  // stepped over without being read.
  const Bytes want_fourth = {0, 0, 0, 1};
  const Bytes want_fifth = {0, 0, 0, 0, 1};
  // Nine 0xff bytes decode to 2^64 - 1, which is -1 as a signed number; that is how the negative
  // header size arises.
  const struct {
    const char* name;
    Bytes bytes;
    Bytes wanted;  // used by the projected decoder
    bool projected_only;
    const char* detail;
  } cases[] = {
      {"empty buffer", {}, want_all, false, "varint: buffer too short"},
      {"header size varint cut short", {0x81}, want_all, false, "varint: buffer too short"},
      {"type varint cut short", {0x02, 0x81}, want_all, false, "varint: buffer too short"},
      {"negative header size", Bytes(9, 0xff), want_all, false, "record: negative header size"},
      {"header past buffer", {0x05, 0x00}, want_all, false, "record: header runs past buffer"},
      {"float body short", {0x02, 0x07, 0, 0}, want_all, false, "record: float body past end"},
      {"int8 body missing", {0x02, 0x01}, want_all, false, "record: integer body past end"},
      {"int32 body short", {0x02, 0x04, 0, 0}, want_all, false, "record: integer body past end"},
      {"int64 body short", {0x02, 0x06, 0, 0, 0, 0, 0, 0, 0}, want_all, false, "record: integer body past end"},
      {"text body short", {0x02, 0x12, 0x61}, want_all, false, "record: text body past end"},
      {"blob body short", {0x02, 0x13, 0x61}, want_all, false, "record: blob body past end"},
      {"second body short", {0x03, 0x09, 0x13, 0x61}, want_all, false, "record: blob body past end"},
      {"lone continuation byte", {0x02, 0x0e, 0x80}, want_all, false, "record: text column is not valid UTF-8"},
      {"body offsets overflow", HugeBodies({INT64_MAX}), {}, true, "record: body offset overflow"},
      {"blob end overflows", HugeBodies({INT64_MAX}), want_fourth, true, "record: body end offset overflow"},
      // Header 38 bytes; the fourth blob ends at 2^64 - 4, so the float's
      // eight bytes cannot end anywhere.
      {"float end overflows", HugeBodies({(uint64_t{1} << 63) - 29, 7}), want_fifth, true,
       "record: body end offset overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.projected_only) ExpectIntegrity(decode_record(c.bytes, 0), c.detail);
    ExpectIntegrity(decode_record_projected(c.bytes, 0, c.wanted), c.detail);
  }
}

// The lengths of the ASCII runs put the bad or multi-byte sequence just before, on and just after
// the block edges, where a fast path that skips whole blocks could miss it.
TEST(RecordCodec, InvalidUtf8IsRefused) {
  const struct {
    const char* name;
    Bytes text;
    bool valid;
  } cases[] = {
      {"ascii with nul", {'a', 0x00, 'b'}, true},
      {"two-byte", {0xc3, 0xa9}, true},
      {"three-byte", {0xe2, 0x82, 0xac}, true},
      {"four-byte max", {0xf4, 0x8f, 0xbf, 0xbf}, true},
      {"long ascii then multibyte", Concat({Bytes(20, 'a'), {0xf0, 0x9f, 0x98, 0x80}}), true},
      {"overlong nul", {0xc0, 0x80}, false},
      {"overlong three-byte", {0xe0, 0x80, 0xaf}, false},
      {"surrogate", {0xed, 0xa0, 0x80}, false},
      {"above U+10FFFF", {0xf4, 0x90, 0x80, 0x80}, false},
      {"truncated sequence", {'a', 0xe2, 0x82}, false},
      {"bad continuation", {0xe2, 0x28, 0xa1}, false},
      {"invalid after ascii run", Concat({Bytes(17, 'a'), {0xff}}), false},
      // Around the 32-byte ASCII skip.
      {"multibyte across byte 32", Concat({Bytes(30, 'a'), {0xf0, 0x9f, 0x98, 0x80}, Bytes(20, 'b')}), true},
      {"invalid at byte 31", Concat({Bytes(31, 'a'), {0xff}, Bytes(9, 'b')}), false},
      {"invalid at byte 32", Concat({Bytes(32, 'a'), {0xff}, Bytes(9, 'b')}), false},
      {"invalid in the last word", Concat({Bytes(3, 'a'), {0x80}, Bytes(36, 'b')}), false},
      {"invalid past two skips", Concat({Bytes(50, 'a'), {0xc3}}), false},
      // Around the 64-byte ASCII skip, in each of its four 16-byte lanes.
      {"multibyte across byte 64", Concat({Bytes(62, 'a'), {0xe2, 0x82, 0xac}, Bytes(70, 'b')}), true},
      {"long ascii", Bytes(300, 'a'), true},
      {"invalid at byte 63", Concat({Bytes(63, 'a'), {0xff}, Bytes(70, 'b')}), false},
      {"invalid at byte 64", Concat({Bytes(64, 'a'), {0xff}, Bytes(70, 'b')}), false},
      {"invalid in lane two", Concat({Bytes(64 + 21, 'a'), {0x80}, Bytes(70, 'b')}), false},
      {"invalid in lane three", Concat({Bytes(128 + 37, 'a'), {0xc0, 0x80}, Bytes(70, 'b')}), false},
      {"invalid in lane four", Concat({Bytes(128 + 63, 'a'), {0xed, 0xa0, 0x80}, Bytes(70, 'b')}), false},
      {"truncated at the end of a long text", Concat({Bytes(128, 'a'), {0xf0, 0x9f, 0x98}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes serial;
    // The record is assembled by hand so that invalid text reaches the decoder without passing
    // through Value or encode_record. The longest text, 300 bytes, has type 612, a two-byte
    // varint, so the header size is 2 or 3 and fits the single byte below.
    append_varint(2 * c.text.size() + 12, serial);
    Bytes record = {static_cast<uint8_t>(1 + serial.size())};
    record.insert(record.end(), serial.begin(), serial.end());
    record.insert(record.end(), c.text.begin(), c.text.end());
    auto decoded = decode_record(record, 0);
    if (c.valid) {
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded->row[0].as_text(), std::string(c.text.begin(), c.text.end()));
    } else {
      ExpectIntegrity(decoded, "record: text column is not valid UTF-8");
    }
  }
}

// The types are 0x0e = 14, a text of 1 byte, 0x09, and 0x15 = 21, a blob of 4 bytes. Bodies start
// at index 4: the text is ff, the integer takes nothing, and the blob would need indexes 5 to 8 of
// a 6-byte buffer.
TEST(RecordCodec, ProjectionSkipsUnwantedBodiesEntirely) {
  // Column 0: invalid UTF-8 text; column 1: the integer 1; column 2: a blob
  // whose body runs past the buffer.
  const Bytes record = {0x04, 0x0e, 0x09, 0x15, 0xff, 0x61};
  ExpectIntegrity(decode_record(record, 0), "record: text column is not valid UTF-8");

  // The flags cover two of three columns; a column beyond their end counts as unwanted and comes
  // back as null, so the result keeps its full width.
  auto only_middle = decode_record_projected(record, 0, Bytes{0, 1});
  ASSERT_TRUE(only_middle.ok());
  ExpectSameRow(*only_middle, {Value::null(), Value::integer(1), Value::null()});

  ExpectIntegrity(decode_record_projected(record, 0, Bytes{1}), "record: text column is not valid UTF-8");
  // Any nonzero flag means wanted, not just 1. The bad text in column 0 goes unnoticed here
  // because its body is not looked at.
  ExpectIntegrity(decode_record_projected(record, 0, Bytes{0, 0, 7}), "record: blob body past end");
}

TEST(RecordCodec, TrailingBytesAndStartOffset) {
  const Row row = {Value::integer(300), TextOf("hi"), Value::null()};
  const Bytes record = encode_record(row);
  // Bytes on both sides of the record show that decoding starts at the given offset and stops at
  // the record's own end.
  const Bytes framed = Concat({{0xde, 0xad}, record, {0x77, 0x88, 0x99}});
  auto decoded = decode_record(framed, 2);
  ASSERT_TRUE(decoded.ok());
  ExpectSameRow(decoded->row, row);
  // The consumed length counts from the start offset, so the two leading bytes are not included.
  EXPECT_EQ(decoded->consumed, record.size());

  // Five flags for three columns: the surplus ones are ignored.
  auto projected = decode_record_projected(framed, 2, Bytes{1, 1, 1, 1, 1});
  ASSERT_TRUE(projected.ok());
  ExpectSameRow(*projected, row);
}

TEST(RecordCodec, TypeVarintStraddlingTheHeaderEndStillCounts) {
  // The header claims 2 bytes, but its only type varint (81 00 = 128, a text
  // of 58 bytes) ends one byte later. The body still starts at the header end,
  // so it begins with that 00 byte.
  Bytes record = {0x02, 0x81, 0x00};
  // Together with the 00 byte these 57 make up the 58 bytes the type asks for, so the record ends
  // at 2 + 58 = 60.
  record.insert(record.end(), 57, 'z');
  auto decoded = decode_record(record, 0);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->row.size(), 1u);
  EXPECT_EQ(decoded->row[0].as_text(), std::string(1, '\0') + std::string(57, 'z'));
  EXPECT_EQ(decoded->consumed, 60u);
}

TEST(RecordCodec, RealsKeepTheirExactBits) {
  const uint64_t patterns[] = {
      0x7ff8000000000000ull,  // quiet NaN
      0x7ff0000000000001ull,  // signalling NaN with a payload
      0xfff8dead0000beefull,  // negative NaN with a payload
      0x8000000000000000ull,  // -0.0
      0x0000000000000001ull,  // smallest subnormal
      0x7ff0000000000000ull,  // +inf
  };
  for (const uint64_t bits : patterns) {
    SCOPED_TRACE(bits);
    const Row row = {Value::real(std::bit_cast<double>(bits))};
    auto decoded = decode_record(encode_record(row), 0);
    ASSERT_TRUE(decoded.ok());
    // Compared as integers, since a NaN is unequal even to itself and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(decoded->row[0].as_real()), bits);
  }
}

// Picks each kind of value with similar weight, two of the six cases being integers. The result
// depends only on the state of `rng`, so a fixed seed repeats the same rows.
Value RandomValue(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return Value::null();
    case 1: {
      // Concentrate on the width boundaries.
      const int64_t bases[] = {0,
                               1,
                               127,
                               128,
                               -128,
                               -129,
                               32767,
                               32768,
                               -32768,
                               -32769,
                               INT32_MAX,
                               INT32_MIN,
                               int64_t{1} << 31,
                               INT64_MAX,
                               INT64_MIN};
      // Step one either side, wrapping at the ends of the range.
      const uint64_t base = static_cast<uint64_t>(bases[rng() % std::size(bases)]);
      // The sum is done in unsigned arithmetic because signed overflow would be undefined;
      // INT64_MAX + 1 becomes INT64_MIN.
      return Value::integer(static_cast<int64_t>(base + rng() % 3 - 1));
    }
    // The right shift keeps the sign and spreads the magnitudes over all body widths; a shift of
    // 63 leaves only 0 or -1.
    case 2: return Value::integer(static_cast<int64_t>(rng()) >> (rng() % 64));
    // Arbitrary bits include NaNs and infinities, which is why rows are compared with SameBits.
    case 3: return Value::real(std::bit_cast<double>(rng()));
    case 4: {
      std::string text;
      const size_t length = rng() % 200;
      for (size_t char_idx = 0; char_idx < length; ++char_idx) {
        if (rng() % 8 == 0) {
          text += "\xc3\xa9";  // keep multi-byte sequences in the mix
        } else {
          // Values below 128 are complete UTF-8 characters, NUL included, so the text is valid
          // whatever the mix.
          text += static_cast<char>(rng() % 128);
        }
      }
      return Value::text(text);
    }
    default: {
      Bytes blob(rng() % 300);
      for (uint8_t& byte : blob) byte = static_cast<uint8_t>(rng());
      return Value::blob(blob);
    }
  }
}

TEST(RecordCodec, RandomRowsRoundTripThroughBothDecoders) {
  std::mt19937_64 rng(2024);
  for (int iteration = 0; iteration < 2000; ++iteration) {
    // Between 0 and 149 columns, so some headers need a two-byte size and some rows are empty.
    Row row(rng() % 150);
    for (Value& value : row) value = RandomValue(rng);
    const Bytes record = encode_record(row);

    auto decoded = decode_record(record, 0);
    ASSERT_TRUE(decoded.ok());
    ExpectSameRow(decoded->row, row);
    ASSERT_EQ(decoded->consumed, record.size());

    // The flag list may be shorter than the row, equal to it or one longer, and flag values of 2
    // must act like 1.
    Bytes wanted(rng() % (row.size() + 2));
    for (uint8_t& flag : wanted) flag = static_cast<uint8_t>(rng() % 3);
    auto projected = decode_record_projected(record, 0, wanted);
    ASSERT_TRUE(projected.ok());
    ASSERT_EQ(projected->size(), row.size());
    for (size_t column_idx = 0; column_idx < row.size(); ++column_idx) {
      const bool want = column_idx < wanted.size() && wanted[column_idx] != 0;
      EXPECT_TRUE(SameBits((*projected)[column_idx], want ? row[column_idx] : Value::null()));
    }

    // Every body is bounded by the buffer, so any cut short of the whole
    // record must fail cleanly (and, under ASan, without reading past it).
    const size_t cut = rng() % record.size();
    // The cut lies between 0 and size - 1. Even an empty row encodes to one byte, so the modulus
    // is not zero and at least one byte is lost.
    const Bytes truncated(record.begin(), record.begin() + cut);
    EXPECT_FALSE(decode_record(truncated, 0).ok()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace qel::store
