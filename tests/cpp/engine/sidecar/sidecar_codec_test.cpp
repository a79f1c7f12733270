// The sidecar's CBOR layout: exact bytes of the writer, the reader's
// tolerance and its refusals.
#include "engine/index/sidecar_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/page_format.h"

namespace qel::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// A short text as the writer spells it: head 0x60 + length, then the bytes.
Bytes t(std::string_view text) {
  // The length shares one byte with the text type, which works for 0 to 23 bytes only: 0x60 + 24
  // is 0x78, which CBOR reads as "the length follows in the next byte". Longer texts need their
  // head written out, as the 32-digit store id does with 7820.
  Bytes out(text.size() + 1);
  out[0] = static_cast<uint8_t>(0x60 + text.size());
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A text's bytes with no head.
Bytes raw(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes two digits for each byte, and a single digit left over at the end is dropped, so literals
// need an even number of digits.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t at = 0; at + 1 < text.size(); at += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16)));
  }
  return out;
}

// The fixture that one_table_golden spells out byte by byte, so a change to a value here needs the
// same change there. The id index and the ordered index stay at their defaults, which the golden
// bytes show as empty maps with built false.
PersistedTableIndex one_table_entry() {
  PersistedTableIndex entry;
  entry.table = "t";
  entry.columns = {"tag"};
  entry.generation = 4;
  entry.tag = 0x1122334455667788;
  entry.row_count = 2;
  entry.store.id = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  entry.store.device = 1;
  entry.store.inode = 2;
  entry.index.columns = {"tag"};
  auto map = std::make_shared<ColumnIndexMap>();
  (*map)[{"tag", "tred"}] = {1, 2};
  entry.index.map = map;
  entry.index.built = true;
  return entry;
}

// How to read the heads: a2 and a9 open maps of 2 and 9 keys, 81 an array of one, 1b an eight-byte
// integer, 7820 a text of 32 bytes, 60 an empty text, and f5 and f4 are true and false. The column
// map's key is itself an array of two texts (82). Later tests patch these bytes by searching for a
// sequence or by fixed offset, so moving or renaming a key here breaks them as well.
Bytes one_table_golden() {
  return cat({hex("a2"),
              t("format_version"),
              hex("05"),
              t("tables"),
              hex("81a9"),
              t("table"),
              t("t"),
              t("columns"),
              hex("81"),
              t("tag"),
              t("generation"),
              hex("04"),
              t("tag"),
              hex("1b1122334455667788"),
              t("row_count"),
              hex("02"),
              t("store"),
              hex("a3"),
              t("id"),
              hex("7820"),
              raw("000102030405060708090a0b0c0d0e0f"),
              t("device"),
              hex("01"),
              t("inode"),
              hex("02"),
              t("index"),
              hex("a3"),
              t("columns"),
              hex("81"),
              t("tag"),
              t("map"),
              hex("a1"),
              hex("82"),
              t("tag"),
              t("tred"),
              hex("820102"),
              t("built"),
              hex("f5"),
              t("id_index"),
              hex("a2"),
              t("map"),
              hex("a0"),
              t("built"),
              hex("f4"),
              t("ordered_index"),
              hex("a3"),
              t("column"),
              hex("60"),
              t("map"),
              hex("a0"),
              t("built"),
              hex("f4")});
}

// On failure the test is marked failed and empty bytes come back, so callers go on without
// dereferencing a missing result.
Bytes encode(const PersistedColIndexes& file) {
  auto encoded = encode_persisted_col_indexes(file);
  EXPECT_TRUE(encoded) << encoded.error();
  return encoded ? *encoded : Bytes{};
}

OrderedKey key_of(const Value& value) { return ordered_key_of(value); }

TEST(SidecarCodec, WritesTheDocumentedBytes) {
  // With no tables the root is a map of two keys: 6e is 0x60 + 14 for "format_version" with the
  // value 05, and 66 is 0x60 + 6 for "tables" with the empty array 80.
  EXPECT_EQ(encode(PersistedColIndexes{}), hex("a26e666f726d61745f76657273696f6e05667461626c657380"));

  PersistedColIndexes file;
  file.tables.push_back(one_table_entry());
  Bytes golden = one_table_golden();
  // Pins the length of the handwritten bytes first, so that a slip in the golden data is told
  // apart from a change in the encoder.
  ASSERT_EQ(golden.size(), 244u);
  EXPECT_EQ(encode(file), golden);

  // The whole file: the item, "MORVAcix" and the big-endian CRC-32 of all
  // that precedes the checksum.
  auto whole = encode_sidecar_file(file);
  ASSERT_TRUE(whole);
  Bytes sealed = cat({golden, raw("MORVAcix")});
  const uint32_t crc = store::crc32_of(sealed);
  for (int shift = 24; shift >= 0; shift -= 8) sealed.push_back(static_cast<uint8_t>(crc >> shift));
  EXPECT_EQ(*whole, sealed);
  auto decoded = decode_sidecar_file(*whole);
  ASSERT_TRUE(decoded);
  // The store stamp is compared because it has to survive the seal as well: it ties the indexes to
  // one store.
  EXPECT_EQ(decoded->tables.at(0).store, file.tables[0].store);
}

// Any damage to a whole file, or a file without its trailer, makes it
// unreadable: a flip of every single byte, in the item or the trailer.
TEST(SidecarCodec, TheChecksumCoversEveryByte) {
  PersistedColIndexes file;
  file.tables.push_back(one_table_entry());
  auto whole = encode_sidecar_file(file);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(decode_sidecar_file(*whole));
  for (size_t at = 0; at < whole->size(); ++at) {
    // Lowest bit, highest bit, then the whole byte. A CRC-32 detects every change confined to 32
    // adjacent bits, so none of these flips can pass by chance.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      Bytes damaged = *whole;
      damaged[at] ^= flip;
      EXPECT_FALSE(decode_sidecar_file(damaged)) << at;
    }
  }
  EXPECT_FALSE(decode_sidecar_file(encode(file)));  // the item alone (a version 3 file's shape)
  EXPECT_FALSE(decode_sidecar_file(Bytes(whole->begin(), whole->end() - 1)));
  EXPECT_FALSE(decode_sidecar_file(Bytes{}));
}

TEST(SidecarCodec, OrderedKeysHaveTheirDocumentedSpelling) {
  struct Case {
    Value value;
    Bytes key;
  };
  // A key is an array of a class number and a variant: class 0 for null, 1 for both integers and
  // reals, 2 for text, 3 for blobs. Null is a bare text, the others a map of one from the
  // variant's name to its value. The integer -1 is the single byte 20. A blob is written as an
  // array of numbers and not as a byte string, so {1, 255} becomes 82 01 18ff, as numbers above 23
  // need a further byte.
  const Case cases[] = {
      {Value::null(), cat({hex("8200"), t("Null")})},
      {Value::integer(5), cat({hex("8201a1"), t("Int"), hex("05")})},
      {Value::integer(-1), cat({hex("8201a1"), t("Int"), hex("20")})},
      {Value::real(1.5), cat({hex("8201a1"), t("Float"), hex("f93e00")})},
      {Value::real(0.1), cat({hex("8201a1"), t("Float"), hex("fb3fb999999999999a")})},
      {Value::text("x"), cat({hex("8202a1"), t("Text"), t("x")})},
      {Value::blob(Blob{1, 255}), cat({hex("8203a1"), t("Blob"), hex("820118ff")})},
  };
  for (size_t case_idx = 0; case_idx < std::size(cases); ++case_idx) {
    const Case& c = cases[case_idx];
    PersistedTableIndex entry = one_table_entry();
    entry.ordered_index.column = "c";
    entry.ordered_index.built = true;
    make_exclusive(entry.ordered_index.map)[key_of(c.value)] = {7};
    Bytes out;
    ASSERT_TRUE(encode_persisted_table_index(entry, out));
    // The whole ordered map as it should appear: a map of one (a1), the key, then the rowid list
    // [7] as 8107. Searching for it with both neighbours fixes where the key starts and ends,
    // which a search for the key alone would not.
    Bytes expected = cat({hex("a1"), c.key, hex("8107")});
    EXPECT_NE(std::search(out.begin(), out.end(), expected.begin(), expected.end()), out.end()) << "case " << case_idx;
  }
}

TEST(SidecarCodec, FloatsTakeTheShortestExactWidthAndReadBackBitForBit) {
  struct Case {
    double value;
    uint8_t head;
  };
  // Each value sits at a limit of a width. 65504 is the largest half and 2^-24 the smallest;
  // 100000 is past the half range but exact as a single; 2^-149 and 3.4028234663852886e38 are the
  // smallest and largest singles. 3 * 2^-25 is one and a half steps of 2^-24, so a half would
  // round it. The NaN with only its lowest bit set needs all 64 bits, while 0xFFF8000000000000
  // keeps its sign and quiet bit in a half.
  const Case cases[] = {
      {1.5, 0xF9},
      {0.0, 0xF9},
      {-0.0, 0xF9},
      {65504.0, 0xF9},
      {std::ldexp(1.0, -24), 0xF9},
      {std::numeric_limits<double>::infinity(), 0xF9},
      {std::nan(""), 0xF9},
      {100000.0, 0xFA},
      {std::ldexp(1.0, -149), 0xFA},
      {3.4028234663852886e38, 0xFA},
      {0.1, 0xFB},
      {1e300, 0xFB},
      {std::ldexp(1.0, -25) * 3, 0xFA},
      {std::bit_cast<double>(0x7FF0000000000001ull), 0xFB},  // signalling NaN, payload in low bits
      {std::bit_cast<double>(0xFFF8000000000000ull), 0xF9},
  };
  for (const Case& c : cases) {
    PersistedColIndexes file;
    file.tables.push_back(one_table_entry());
    file.tables[0].ordered_index.built = true;
    file.tables[0].ordered_index.column = "c";
    // The key is put together by hand with class 1, the class of numbers, so the bits under test
    // go to the writer without passing through ordered_key_of.
    make_exclusive(file.tables[0].ordered_index.map)[OrderedKey{1, SortKey{c.value}}] = {1};
    Bytes bytes = encode(file);
    Bytes marker = t("Float");
    auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(at, bytes.end());
    // The byte right after the variant's name is the head of the number: F9, FA and FB announce
    // two, four and eight bytes.
    EXPECT_EQ(*(at + static_cast<long>(marker.size())), c.head) << c.value;
    auto decoded = decode_persisted_col_indexes(bytes);
    ASSERT_TRUE(decoded) << c.value;
    const auto& map = *decoded->tables.at(0).ordered_index.map;
    ASSERT_EQ(map.size(), 1u);
    double back = std::get<SortKey::Float>(map.begin()->first.key.repr);
    // Compares bits because == would not do: a NaN differs from itself, and -0.0 equals 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(c.value)) << c.value;
  }
}

TEST(SidecarCodec, RoundTripsEveryIndexForm) {
  PersistedColIndexes file;
  file.tables.push_back(one_table_entry());
  PersistedTableIndex second;
  second.table = "docs";
  second.columns = {"kind", "embedding_pending"};
  // Values chosen for the integer forms: a negative generation, and a row count of 2^40 that does
  // not fit 32 bits. The rowids below add both ends of the int64 range, and the ids a non-ASCII
  // and an empty text.
  second.generation = -3;
  second.row_count = uint64_t{1} << 40;
  second.index.columns = second.columns;
  auto columns = std::make_shared<ColumnIndexMap>();
  (*columns)[{"kind", "tnote"}] = {INT64_MIN, -1, 0, INT64_MAX};
  (*columns)[{"embedding_pending", "i1"}] = {3};
  second.index.map = columns;
  second.index.built = true;
  auto ids = std::make_shared<IdIndexMap>();
  (*ids)["a\xC3\xA9"] = 9;
  (*ids)[""] = -7;
  second.id_index = {ids, true};
  second.ordered_index.column = "created";
  second.ordered_index.built = true;
  // One key for each variant. The integer and the real share class 1, so reading the map back also
  // depends on the order within a class: -5 before 2.5.
  for (const Value& value :
       {Value::null(), Value::integer(-5), Value::real(2.5), Value::text("b"), Value::blob(Blob{0, 7})}) {
    make_exclusive(second.ordered_index.map)[key_of(value)] = {1, 4};
  }
  file.tables.push_back(second);

  auto decoded = decode_persisted_col_indexes(encode(file));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->tables.size(), 2u);
  const PersistedTableIndex& got = decoded->tables[1];
  EXPECT_EQ(got.table, "docs");
  EXPECT_EQ(got.columns, second.columns);
  EXPECT_EQ(got.generation, -3);
  EXPECT_EQ(got.row_count, uint64_t{1} << 40);
  EXPECT_EQ(*got.index.map, *columns);
  EXPECT_TRUE(got.index.built);
  EXPECT_EQ(*got.id_index.map, *ids);
  EXPECT_TRUE(got.id_index.built);
  EXPECT_EQ(got.ordered_index.column, "created");
  EXPECT_EQ(*got.ordered_index.map, *second.ordered_index.map);
  EXPECT_TRUE(got.ordered_index.built);
}

TEST(SidecarCodec, RefusesToWriteTextThatIsNotUtf8) {
  PersistedColIndexes file;
  file.tables.push_back(one_table_entry());
  // The byte FF occurs nowhere in UTF-8, and a CBOR text must be UTF-8. The writer has to fail
  // here, because the reader refuses a whole file over one such text.
  file.tables[0].table = "bad\xFF";
  EXPECT_FALSE(encode_persisted_col_indexes(file));
}

// ------------------------------------------------------------ the reader

// The one-table entry with `replace` put in place of `find` (first match).
Bytes edited(std::string_view find_hex, std::string_view replace_hex) {
  // Only the sequence itself is exchanged; the counts in the heads around it stay as they were. A
  // caller that adds or removes a key must patch the count or reckon with the shift. Because the
  // first match wins, callers add neighbouring bytes where a name occurs more than once: "tag" is
  // a column name, a record key and part of a map key.
  Bytes bytes = one_table_golden();
  Bytes find = hex(find_hex);
  Bytes replace = hex(replace_hex);
  auto at = std::search(bytes.begin(), bytes.end(), find.begin(), find.end());
  EXPECT_NE(at, bytes.end()) << find_hex;
  at = bytes.erase(at, at + static_cast<long>(find.size()));
  bytes.insert(at, replace.begin(), replace.end());
  return bytes;
}

// Two lower-case digits for each byte with no head, for joining into the hex arguments of edited
// and replaced.
std::string h(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// The hex spelling of what t gives, with the same limit of 23 bytes.
std::string th(std::string_view text) {
  std::string out;
  out += "0123456789abcdef"[(0x60 + text.size()) >> 4];
  out += "0123456789abcdef"[(0x60 + text.size()) & 15];
  return out + h(text);
}

TEST(SidecarCodec, ReaderAcceptsOtherSpellingsOfTheSameContent) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes golden = one_table_golden();
  Bytes trailing = golden;
  trailing.insert(trailing.end(), {0xFF, 0x00, 0x12});
  // The insertions here leave the entry's count at nine. With "extra" added before generation, it
  // takes one of the nine places, so ordered_index falls outside the entry and is left over as
  // trailing bytes; the file still reads because that key is optional and trailing bytes are
  // accepted. The skipped value a1617a9f80ff is a map from "z" to an indefinite array holding an
  // empty array, so skipping has to follow nesting and the break byte. d9d9f7 is CBOR's
  // self-described tag.
  const Case cases[] = {
      {"trailing bytes", trailing},
      {"tag before the root", cat({hex("d9d9f7"), golden})},
      {"wide integer heads", edited(th("generation") + "04", th("generation") + "1b0000000000000004")},
      {"indefinite rowid array", edited("820102", "9f0102ff")},
      {"indefinite text", edited(th("table") + th("t"), th("table") + "7f" + th("t") + "ff")},
      {"byte-string key", edited(th("row_count"), "49" + h("row_count"))},
      {"unknown key skipped", edited(th("generation"), th("extra") + "a1617a9f80ff" + th("generation"))},
      {"tagged value", edited(th("row_count") + "02", th("row_count") + "c102")},
  };
  for (const Case& c : cases) {
    auto decoded = decode_persisted_col_indexes(c.bytes);
    ASSERT_TRUE(decoded) << c.name;
    ASSERT_EQ(decoded->tables.size(), 1u) << c.name;
    EXPECT_EQ(decoded->tables[0].table, "t") << c.name;
    EXPECT_EQ(decoded->tables[0].generation, 4) << c.name;
    EXPECT_EQ(decoded->tables[0].row_count, 2u) << c.name;
    EXPECT_EQ(decoded->tables[0].index.map->at({"tag", "tred"}), (std::vector<int64_t>{1, 2})) << c.name;
  }
}

TEST(SidecarCodec, MissingOptionalPartsReadAsNotBuilt) {
  // The entry map shrinks from 9 to 7 keys; the last two are dropped.
  Bytes bytes = one_table_golden();
  Bytes id_key = t("id_index");
  // id_index and ordered_index are the last keys of the only entry, so cutting from the first of
  // them to the end of the bytes removes exactly those two and nothing of the root.
  auto at = std::search(bytes.begin(), bytes.end(), id_key.begin(), id_key.end());
  bytes.erase(at, bytes.end());
  Bytes header = hex("81a9");
  auto entry = std::search(bytes.begin(), bytes.end(), header.begin(), header.end());
  *(entry + 1) = 0xA7;
  auto decoded = decode_persisted_col_indexes(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->tables[0].id_index.built);
  EXPECT_FALSE(decoded->tables[0].ordered_index.built);
  EXPECT_EQ(decoded->tables[0].ordered_index.column, "");
}

// The map's count goes from a1 to a2 and the same key follows twice, first with [1, 2], then with
// [9], which wins. Keys of a record are treated differently: a second row_count makes the file
// unreadable, as the refusals below check.
TEST(SidecarCodec, RepeatedKeysInsideIndexMapsKeepTheLastValue) {
  Bytes bytes = edited(
      "a1"
      "82" +
          th("tag") + th("tred") + "820102",
      "a2"
      "82" +
          th("tag") + th("tred") +
          "820102"
          "82" +
          th("tag") + th("tred") + "8109");
  auto decoded = decode_persisted_col_indexes(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tables[0].index.map->at({"tag", "tred"}), (std::vector<int64_t>{9}));
}

// Each 81 is an array of one that holds the next, and the last byte becomes the empty array 80.
// The root map counts as one level, so 255 arrays reach depth 256 and 256 arrays reach 257. The
// depth must be at least 1, since the last byte is overwritten.
Bytes nested_arrays(int depth) {
  // An unknown key whose value nests `depth` arrays, inside the root (depth 1).
  Bytes inner(static_cast<size_t>(depth), 0x81);
  inner.back() = 0x80;
  return cat({hex("a3"), t("format_version"), hex("03"), t("tables"), hex("80"), t("deep"), inner});
}

TEST(SidecarCodec, ReaderRefusesDamagedFiles) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Some edits work by shifting keys. With the store's count lowered from a3 to a2, its inode
  // becomes a key of the entry and the stamp lacks one. Renaming "index" to "indox" turns a
  // required key into an unknown one that is skipped.
  Bytes golden = one_table_golden();
  // The numbers lie one step past a limit: 1b8000000000000000 is 2^63, 3b8000000000000000 is -2^63
  // - 1, and the large version is 2^32. The name head 791001 announces 4097 bytes, one more than a
  // key may have. The offset 1 + 15 + 1 + 7 = 24 skips the root head, the version's key and value,
  // and the "tables" key. An indefinite text is refused as a key although it is accepted as a
  // value.
  const Case cases[] = {
      {"empty", {}},
      {"truncated", Bytes(golden.begin(), golden.end() - 1)},
      {"truncated inside a text", Bytes(golden.begin(), golden.begin() + 10)},
      {"not cbor", hex("ffffffff")},
      {"root is an array", hex("8203"
                               "80")},
      {"missing index", edited(th("index"), th("indox"))},
      {"missing format_version", cat({hex("a1"), t("tables"), hex("80")})},
      // The version is the root's first key, in a definite or an indefinite map.
      {"format_version second", cat({hex("a2"), t("tables"), hex("80"), t("format_version"), hex("05")})},
      {"format_version second, indefinite root",
       cat({hex("bf"), t("tables"), hex("80"), t("format_version"), hex("05"), hex("ff")})},
      {"unknown key before format_version",
       cat({hex("a3"), t("extra"), hex("00"), t("format_version"), hex("05"), t("tables"), hex("80")})},
      {"format_version after the tables of one entry",
       cat({hex("a2"), t("tables"),
            Bytes(golden.begin() + 1 + 15 + 1 + 7, golden.end()),  // the tables' array, from the golden file
            t("format_version"), hex("05")})},
      {"duplicate record key", edited(th("row_count") + "02", th("row_count") + "02" + th("row_count") + "02")},
      {"format_version beyond 32 bits",
       cat({hex("a2"), t("format_version"), hex("1b0000000100000000"), t("tables"), hex("80")})},
      {"negative row_count", edited(th("row_count") + "02", th("row_count") + "21")},
      {"store id too short", edited("7820" + h("000102030405060708090a0b0c0d0e0f"), th("0001"))},
      {"store id not hex",
       edited("7820" + h("000102030405060708090a0b0c0d0e0f"), "7820" + h("000102030405060708090a0b0c0d0e0g"))},
      {"store stamp without inode", edited(th("store") + "a3", th("store") + "a2") /* inode read as a key */},
      {"generation beyond int64", edited(th("generation") + "04", th("generation") + "1b8000000000000000")},
      {"rowid below int64", edited("820102", "82013b8000000000000000")},
      {"text not utf-8", edited(th("table") + th("t"), th("table") + "61ff")},
      {"overlong utf-8", edited(th("table") + th("t"), th("table") + "62c0af")},
      {"boolean as integer", edited(th("built") + "f5", th("built") + "01")},
      {"indefinite key name", edited(th("row_count"), "7f" + th("row_count") + "ff")},
      {"long key name",
       edited(th("row_count") + "02", "791001" + std::string(4097 * 2, '6') + "00" + th("row_count") + "02")},
      {"depth 257", nested_arrays(256)},
      {"break outside a container", edited(th("row_count") + "02", th("row_count") + "ff")},
  };
  // Only the refusal is checked, not its reason, so a case proves its point only while the rest of
  // its bytes stays valid. The two reads after the loop cover the accepted side of the depth and
  // name limits.
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_persisted_col_indexes(c.bytes)) << c.name;
  }
  // Depth 256 is still read.
  EXPECT_TRUE(decode_persisted_col_indexes(nested_arrays(255)));
  // A 4096-byte name is still a name.
  EXPECT_TRUE(decode_persisted_col_indexes(
      edited(th("row_count") + "02", "791000" + std::string(4096 * 2, '6') + "00" + th("row_count") + "02")));
}

TEST(SidecarCodec, SortKeyShapes) {
  // Each ordered key inside an otherwise valid ordered index.
  auto with_key = [](const std::string& key_hex, const std::string& map_hex = "") {
    std::string map = map_hex.empty() ? "a1" + key_hex + "8101" : map_hex;
    // Rewrites the ordered index from its empty form to column "c", the given map and built true.
    // The sequence starts at "column" because "map, a0, built, f4" also stands in the id index,
    // which comes first. Without map_hex the map holds the one key with rowid 1; with it, key_hex
    // is not used.
    return edited(th("column") + "60" + th("map") + "a0" + th("built") + "f4",
                  th("column") + th("c") + th("map") + map + th("built") + "f5");
  };
  std::string int5 = "8201a1" + th("Int") + "05";
  std::string int9 = "8201a1" + th("Int") + "09";
  std::string text_x = "8202a1" + th("Text") + th("x");
  struct Case {
    const char* name;
    Bytes bytes;
    int outcome;  // 0 unreadable, 1 index read, 2 index dropped
  };
  // The outcome depends on what is wrong. A key whose shape or type cannot be read makes the file
  // unreadable: a class of 256 (190100), an unknown variant, a variant map that does not hold
  // exactly one pair. A key that can be read but contradicts the index, by descending order or a
  // class that does not fit its variant, costs only the ordered index. So class 7 is dropped while
  // class 256 is refused.
  const Case cases[] = {
      {"null", with_key("8200" + th("Null")), 1},
      {"int", with_key(int5), 1},
      {"text", with_key(text_x), 1},
      {"blob", with_key("8203a1" + th("Blob") + "820118ff"), 1},
      {"ascending", with_key("", "a2" + int5 + "8101" + int9 + "8102"), 1},
      {"repeated key keeps last", with_key("", "a2" + int5 + "8101" + int5 + "8102"), 1},
      {"descending", with_key("", "a2" + int9 + "8101" + int5 + "8102"), 2},
      {"class mismatch", with_key("8202a1" + th("Int") + "05"), 2},
      {"unknown class value", with_key("8207" + th("Null")), 2},
      {"class beyond 255", with_key("82190100" + th("Null")), 0},
      {"unknown variant", with_key("8201a1" + th("Long") + "05"), 0},
      {"variant map of two", with_key("8201a2" + th("Int") + "05" + th("Int") + "06"), 0},
      {"indefinite variant map", with_key("8201bf" + th("Int") + "05ff"), 0},
      {"blob byte beyond 255", with_key("8203a1" + th("Blob") + "81190100"), 0},
      {"int as float", with_key("8201a1" + th("Float") + "05"), 0},
      {"bare other text", with_key("8200" + th("Nul")), 0},
  };
  for (const Case& c : cases) {
    auto decoded = decode_persisted_col_indexes(c.bytes);
    if (c.outcome == 0) {
      EXPECT_FALSE(decoded) << c.name;
      continue;
    }
    ASSERT_TRUE(decoded) << c.name;
    const PersistedOrderedIndex& ordered = decoded->tables[0].ordered_index;
    EXPECT_EQ(ordered.built, c.outcome == 1) << c.name;
    // A dropped index must be empty as well as not built, so no part of the keys read before the
    // fault is left behind.
    EXPECT_EQ(ordered.map->empty(), c.outcome == 2) << c.name;
    // The column index of the same entry has to survive when the ordered index is dropped.
    EXPECT_TRUE(decoded->tables[0].index.built) << c.name;
  }
  // The loop only sees that a repeated key is accepted; this shows which rowids remain, those of
  // the second.
  auto last = decode_persisted_col_indexes(with_key("", "a2" + int5 + "8101" + int5 + "8102"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->tables[0].ordered_index.map->begin()->second, (std::vector<int64_t>{2}));
}

// A file with more than 1 MiB of index maps, whose maps are decoded side by
// side: two tables with every index form, and marked places to damage.
PersistedColIndexes large_file() {
  PersistedColIndexes file;
  for (const char* name : {"a", "b"}) {
    PersistedTableIndex entry;
    entry.table = name;
    entry.columns = {"created"};
    entry.generation = 1;
    entry.row_count = 30000;
    entry.index.columns = entry.columns;
    auto columns = std::make_shared<ColumnIndexMap>();
    auto ids = std::make_shared<IdIndexMap>();
    for (int64_t row = 1; row <= 30000; ++row) {
      // 100000 + row has six digits for each row up to 30000, so text order equals row order. The
      // whole text is 23 bytes, the most that th can spell, which the swap in the test below
      // relies on.
      std::string created = "2026-01-01 00:00:" + std::to_string(100000 + row);
      (*columns)[{"created", "t" + created}] = {row};
      (*ids)["id-" + std::to_string(row)] = row;
      make_exclusive(entry.ordered_index.map)[key_of(Value::text(created))] = {row};
    }
    (*columns)[{"created", "tmarker"}] = {777777, 888888};
    (*ids)["id-marker"] = 5;
    // The map is filled through the local pointer first, markers included, and handed over
    // afterwards.
    entry.index.map = columns;
    entry.index.built = true;
    entry.id_index = {ids, true};
    entry.ordered_index.column = "created";
    entry.ordered_index.built = true;
    file.tables.push_back(std::move(entry));
  }
  return file;
}

// `bytes` with its first `find` replaced by `replace` (hex), or unchanged.
Bytes replaced(Bytes bytes, std::string_view find_hex, std::string_view replace_hex) {
  // Unlike edited this works on the bytes it is given, so calls can be chained. In a large file
  // the first match lies in table "a", which leaves table "b" as it was.
  Bytes find = hex(find_hex);
  Bytes replace = hex(replace_hex);
  auto at = std::search(bytes.begin(), bytes.end(), find.begin(), find.end());
  EXPECT_NE(at, bytes.end()) << find_hex;
  // Erasing from the end iterator would be undefined, so a sequence that is not found fails the
  // test and returns the bytes untouched.
  if (at == bytes.end()) return bytes;
  at = bytes.erase(at, at + static_cast<long>(find.size()));
  bytes.insert(at, replace.begin(), replace.end());
  return bytes;
}

TEST(SidecarCodec, LargeFilesDecodeAsSmallOnesDo) {
  const PersistedColIndexes file = large_file();
  const Bytes bytes = encode(file);
  // Twice the 1 MiB from which maps are decoded side by side, so small changes to the layout do
  // not move the test back to the other path.
  ASSERT_GT(bytes.size(), size_t{2} << 20);
  // Used for each accepted spelling. A failed ASSERT in here leaves only the lambda, and the test
  // goes on with the next spelling.
  auto expect_equal = [&](const PersistedColIndexes& got) {
    ASSERT_EQ(got.tables.size(), 2u);
    for (size_t at = 0; at < 2; ++at) {
      EXPECT_EQ(got.tables[at].table, file.tables[at].table);
      EXPECT_EQ(*got.tables[at].index.map, *file.tables[at].index.map);
      EXPECT_EQ(*got.tables[at].id_index.map, *file.tables[at].id_index.map);
      EXPECT_EQ(*got.tables[at].ordered_index.map, *file.tables[at].ordered_index.map);
      EXPECT_TRUE(got.tables[at].ordered_index.built);
    }
  };
  auto decoded = decode_persisted_col_indexes(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  expect_equal(*decoded);

  // Other spellings of the same content: an indefinite rowid list (the
  // whole map then delimited the slow way), a tag before an index record.
  const std::string marker_rowids = "821a000bde311a000d9038";
  auto indefinite = decode_persisted_col_indexes(replaced(bytes, marker_rowids, "9f1a000bde311a000d9038ff"));
  ASSERT_TRUE(indefinite) << indefinite.error();
  expect_equal(*indefinite);
  auto tagged = decode_persisted_col_indexes(replaced(bytes, th("id_index") + "a2", th("id_index") + "c0a2"));
  ASSERT_TRUE(tagged) << tagged.error();
  expect_equal(*tagged);

  // A fault inside any one map makes the whole file unreadable.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The first 200000 bytes end early in the first column map, whose 30000 entries take more than
  // 30 bytes each. Cutting 10 bytes from the end removes the 7 bytes of the last built field and 3
  // of the last map. The bad id keeps its length of 9, so only its content is wrong. The large
  // count, bb0000000100000000, declares 2^32 entries.
  const Case cases[] = {
      {"truncated inside the first column map", Bytes(bytes.begin(), bytes.begin() + 200000)},
      {"truncated inside the last map", Bytes(bytes.begin(), bytes.end() - 10)},
      {"id not utf-8", replaced(bytes, th("id-marker"), "69ff" + h("d-marker"))},
      {"rowid not an integer", replaced(bytes, marker_rowids, "821a000bde3160")},
      {"map count beyond the file", replaced(bytes, th("map"), th("map") + "bb0000000100000000")},
      {"break inside a definite map", replaced(bytes, marker_rowids, "82ff1a000d9038")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_persisted_col_indexes(c.bytes)) << c.name;
  }

  // An ordered index out of order is read as not built; the rest stands.
  const std::string first = th("Text") + th("2026-01-01 00:00:100001");
  // The "Text" name in front limits the match to the ordered index, since the column map holds the
  // same dates inside longer texts.
  const std::string second = th("Text") + th("2026-01-01 00:00:100002");
  const std::string held = th("Text") + th("2026-01-01 00:00:1000xx");
  // The swap goes through a placeholder of equal length. Writing the second key over the first
  // directly would leave two copies of it, and the next replacement would hit the first again.
  // Afterwards 100002 stands before 100001 in table "a".
  Bytes swapped = replaced(replaced(replaced(bytes, first, held), second, first), held, second);
  auto unordered = decode_persisted_col_indexes(swapped);
  ASSERT_TRUE(unordered) << unordered.error();
  EXPECT_FALSE(unordered->tables[0].ordered_index.built);
  EXPECT_TRUE(unordered->tables[0].ordered_index.map->empty());
  EXPECT_EQ(*unordered->tables[0].index.map, *file.tables[0].index.map);
  EXPECT_EQ(*unordered->tables[0].id_index.map, *file.tables[0].id_index.map);
  // Only table "a" was touched, so the loss of its ordered index must not spread to the other
  // entry.
  EXPECT_TRUE(unordered->tables[1].ordered_index.built);
}

TEST(SidecarCodec, Utf8CheckFindsFaultsAtAnyPlaceInLongTexts) {
  const std::string ascii = "abcdefghijklmnopq";  // runs of eight and more
  struct Case {
    std::string text;
    bool valid;
  };
  // The faults stand in front of, between and behind long ASCII runs, so a check that takes eight
  // bytes at a time has to notice them in the middle of a run as well as in the remainder. In
  // "abcdefg" plus three bytes, the sequence covers offsets 7 to 9.
  std::vector<Case> cases = {
      {"", true},
      {ascii, true},
      {ascii + "\xC3\xA9" + ascii, true},
      {"abcdefg\xE2\x82\xAC" + ascii, true},  // a sequence across an eight-byte boundary
      {ascii + "\xF0\x9F\x98\x80", true},     // four bytes at the end
      {ascii + "\xFF" + ascii, false},
      {ascii + ascii + "\x80", false},          // a lone continuation byte last
      {ascii + "\xE2\x82", false},              // cut short at the end
      {"abcdefg\xC0\xAF" + ascii, false},       // overlong
      {ascii + "\xED\xA0\x80" + ascii, false},  // a surrogate
      {ascii + "\xF4\x90\x80\x80", false},      // past U+10FFFF
  };
  // Moves the lead byte C3 through offsets 0 to 8, each place in an eight-byte block and the first
  // of the next. Followed by "a" it is invalid, as it needs a continuation byte; followed by A9 it
  // is valid.
  for (size_t shift = 0; shift < 9; ++shift) {
    cases.push_back({std::string(shift, 'x') + "\xC3" + ascii, false});
    cases.push_back({std::string(shift, 'x') + "\xC3\xA9" + ascii, true});
  }
  for (const Case& c : cases) {
    // Prints the text as hex, since the bytes of the invalid cases cannot be shown as they are.
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << h(c.text);
  }
}

TEST(SidecarCodec, OtherFormatVersionsStillDecode) {
  // Covers versions below and above the 5 that the writer uses. The number is reported as read and
  // does not turn the file away.
  for (uint8_t version : {3, 4, 6}) {
    Bytes bytes = one_table_golden();
    bytes[1 + 15] = version;  // after a2 and the 15-byte key
    auto decoded = decode_persisted_col_indexes(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->format_version, version);
  }
  // A version 4 entry, as that release wrote it: no tag, so no commit.
  Bytes old_entry = edited(th("tag") + "1b1122334455667788", "");
  old_entry[1 + 15] = 4;
  // Offset 25 holds the entry's map head. It must drop from a9 to a8 along with the removed tag,
  // or the reader would look for a ninth key behind the end.
  old_entry[1 + 15 + 1 + 7 + 1] = 0xA8;  // after the version, "tables" and the array head: 8 keys
  auto decoded = decode_persisted_col_indexes(old_entry);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->tables.size(), 1u);
  EXPECT_EQ(decoded->tables[0].generation, 4);
  EXPECT_EQ(decoded->tables[0].tag, 0u);
  EXPECT_EQ(decoded->tables[0].row_count, 2u);
}

// The head of an item: what its first bytes tell, on any number of them.
TEST(SidecarCodec, HeadTellsTheVersionAndTheFirstStampFromTheFirstBytes) {
  const StoreIdentity stamp = one_table_entry().store;
  const Bytes golden = one_table_golden();
  // Where the stamp's record ends in the golden bytes: after inode's value.
  const Bytes inode = cat({t("inode"), hex("02")});
  // This comes to 142, so prefixes of 17 to 141 bytes give the version without a stamp, and
  // shorter ones give neither.
  const size_t stamp_end =
      static_cast<size_t>(std::search(golden.begin(), golden.end(), inode.begin(), inode.end()) - golden.begin()) +
      inode.size();
  // Every prefix tells a part of what the whole item tells, never more.
  for (size_t size = 0; size <= golden.size(); ++size) {
    SidecarHead head = read_sidecar_head(std::span<const uint8_t>(golden).first(size));
    // Too few bytes must not count as unreadable: the head only refuses what it can already see to
    // be wrong, and the empty prefix is undecided.
    EXPECT_FALSE(head.unreadable) << size;
    EXPECT_EQ(head.format_version.has_value(), size >= 17) << size;  // a2, the 15-byte key, 05
    if (head.format_version) {
      EXPECT_EQ(*head.format_version, 5u) << size;
    }
    EXPECT_EQ(head.first_store.has_value(), size >= stamp_end) << size;
    if (head.first_store) {
      EXPECT_EQ(*head.first_store, stamp) << size;
    }
  }

  struct Case {
    const char* name;
    Bytes bytes;
    bool unreadable;
    std::optional<uint32_t> version;
    bool stamp;  // the first entry's stamp found (as `stamp`)
  };
  Bytes version4 = golden;
  version4[1 + 15] = 4;
  Bytes indefinite = golden;
  indefinite[0] = 0xBF;  // the root as an indefinite map
  indefinite.push_back(0xFF);
  // A name of 5000 bytes fills more than the 4096 that are looked at. Table name and columns both
  // come before the store in an entry, so either one pushes the stamp out of reach while the whole
  // file stays readable.
  const std::string long_name(5000, 'n');
  PersistedColIndexes long_file;
  long_file.tables.push_back(one_table_entry());
  long_file.tables[0].table = long_name;
  PersistedColIndexes long_columns = long_file;
  long_columns.tables[0].table = "t";
  long_columns.tables[0].columns = {long_name};
  PersistedColIndexes empty;
  PersistedColIndexes unstamped;
  unstamped.tables.push_back(one_table_entry());
  unstamped.tables[0].store = StoreIdentity{};
  // Three results are possible. A version that is missing from first place or beyond 32 bits is
  // refused outright. A root that is not a map, or a version that is not a number, leaves
  // everything open. Otherwise the version is known, and the stamp only if "tables" is the second
  // root key and the first entry's store lies within reach. A default stamp counts as found,
  // unlike no entry at all.
  const Case cases[] = {
      {"version 4", version4, false, 4, true},
      {"tag before the root", cat({hex("d9d9f7"), golden}), false, 5, true},
      {"indefinite root", indefinite, false, 5, true},
      {"key before the stamp skipped", edited(th("row_count"), th("extra") + "a1617a9f80ff" + th("row_count")), false,
       5, true},
      {"byte-string keys", edited(th("store"), "45" + h("store")), false, 5, true},
      {"no entries", encode(empty), false, 5, false},
      {"unknown stamp", encode(unstamped), false, 5, true},
      // The first stamp beyond the first 4 KiB.
      {"long table name", encode(long_file), false, 5, false},
      {"long column name", encode(long_columns), false, 5, false},
      {"second root key not tables",
       cat({hex("a3"), t("format_version"), hex("05"), t("extra"), hex("00"), t("tables"),
            Bytes(golden.begin() + 1 + 15 + 1 + 7, golden.end())}),
       false, 5, false},
      {"format_version not first", cat({hex("a2"), t("tables"), hex("80"), t("format_version"), hex("05")}), true,
       std::nullopt, false},
      {"indefinite root, format_version not first",
       cat({hex("bf"), t("tables"), hex("80"), t("format_version"), hex("05"), hex("ff")}), true, std::nullopt, false},
      {"empty root", hex("a0"), true, std::nullopt, false},
      {"empty indefinite root", hex("bfff"), true, std::nullopt, false},
      {"version beyond 32 bits", cat({hex("a2"), t("format_version"), hex("1b0000000100000000")}), true, std::nullopt,
       false},
      // Not enough to tell anything: the whole read decides.
      {"root not a map", hex("8203"), false, std::nullopt, false},
      {"version not a number", cat({hex("a2"), t("format_version"), t("5")}), false, std::nullopt, false},
      {"empty", {}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The first 4 KiB, as an open reads them.
    SidecarHead head =
        read_sidecar_head(std::span<const uint8_t>(c.bytes).first(std::min<size_t>(c.bytes.size(), 4096)));
    EXPECT_EQ(head.unreadable, c.unreadable) << c.name;
    EXPECT_EQ(head.format_version, c.version) << c.name;
    EXPECT_EQ(head.first_store.has_value(), c.stamp) << c.name;
    auto decoded = decode_persisted_col_indexes(c.bytes);
    // What the head tells, the decoder finds too.
    if (c.unreadable) {
      EXPECT_FALSE(decoded) << c.name;
    }
    // A file may have a version in its head and still not decode, so the two are compared only
    // when both gave an answer.
    if (decoded && c.version) {
      EXPECT_EQ(decoded->format_version, *c.version) << c.name;
    }
    if (head.first_store) {
      // The unstamped entry has to give back the default identity, and the other cases that find a
      // stamp give the fixture's.
      EXPECT_EQ(*head.first_store, std::string(c.name) == "unknown stamp" ? StoreIdentity{} : stamp) << c.name;
      if (decoded) {
        EXPECT_EQ(decoded->tables.at(0).store, *head.first_store) << c.name;
      }
    }
  }
}

// A length in the file is only a claim. Reserving room for it first would fail on memory before
// the missing content is noticed: 2^60 rowids of eight bytes would be 2^63 bytes. The test expects
// an ordinary refusal for a map and for a rowid list.
TEST(SidecarCodec, HugeDeclaredLengthsDoNotReserveMemory) {
  // A map declaring 2^60 entries ends at once: truncation, not an allocation.
  Bytes bytes = edited(
      "a1"
      "82" +
          th("tag") + th("tred") + "820102",
      "bb1000000000000000");
  EXPECT_FALSE(decode_persisted_col_indexes(bytes));
  Bytes rowids = edited("820102", "9b1000000000000000");
  EXPECT_FALSE(decode_persisted_col_indexes(rowids));
}

}  // namespace
}  // namespace qel::engine
