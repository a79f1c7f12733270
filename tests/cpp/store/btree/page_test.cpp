/*
 * Tests the functions that build, read and edit 8192-byte B-tree page images, comparing whole
 * images, decoded cells and error texts. Encoded cells go through a builder into a page, and the
 * readers must give them back or refuse bytes damaged on purpose. In-place edits must equal, byte
 * for byte, the page built from the edited cell list. The literal offsets rest on one layout: a
 * 12-byte header, two-byte big-endian cell pointers, and cells packed downwards from 8188, with
 * four bytes left after them. Each test makes its own pages, so their order does not matter.
 */
#include "store/btree/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/btree/search.h"
#include "store/varint.h"

namespace qel::store {
namespace {

template <class R>
void ExpectIntegrity(const R& result, const std::string& detail) {
  // The assertion returns from this helper before error() could be read on a success. It does not
  // stop the calling test, which goes on with its next check.
  ASSERT_FALSE(result.ok()) << "expected failure: " << detail;
  EXPECT_EQ(result.error().kind(), StoreError::Kind::Integrity);
  EXPECT_EQ(result.error().display(), "integrity violation: " + detail);
}

Bytes Str(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(BtreePage, EmptyImagesAreZeroBesideTheHeader) {
  auto leaf = build_leaf_page({}, 0);
  ASSERT_TRUE(leaf);
  ASSERT_EQ(leaf->size(), kPageSize);
  PageBuf expected(kPageSize, 0);
  expected[0] = 13;
  // Bytes 5 and 6 hold the content start, high byte first: 0x1ffc is 8188, the usable end, since
  // no cell has moved it down yet.
  expected[5] = 0x1f;
  expected[6] = 0xfc;
  EXPECT_EQ(*leaf, expected);

  const uint32_t child = 77;
  // A node with no keys still has one child. It has no cell to live in, so it goes into the right
  // pointer at offset 8 of the header.
  auto interior = build_interior_page({}, std::vector<uint32_t>{child});
  ASSERT_TRUE(interior);
  expected[0] = 5;
  put_u32(expected.data() + 8, child);
  EXPECT_EQ(*interior, expected);
  auto node = decode_interior_page(*interior);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->keys.empty());
  EXPECT_EQ(node->children, std::vector<uint32_t>{child});
}

TEST(BtreePage, OneCellLeafLayout) {
  const std::vector<Bytes> cells = {encode_leaf_cell_inline(1, Str("abc"))};
  auto leaf = build_leaf_page(cells, 42);
  ASSERT_TRUE(leaf);
  const PageBuf& image = *leaf;
  // The cell is one key byte, one length byte and three value bytes, so it starts at 8188 - 5 =
  // 8183 and its value at 8185.
  EXPECT_EQ(Bytes(image.begin() + 8183, image.begin() + 8188), (Bytes{0x01, 0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(get_u16(image.data() + 12), 8183);
  EXPECT_EQ(read_cell_count_and_content_start(image).cell_count, 1);
  EXPECT_EQ(read_cell_count_and_content_start(image).content_start, 8183);
  EXPECT_EQ(page_right_pointer(image), 42u);
  // The gap between the pointer array and the cells must be zero. The in-place edits further down
  // rely on this when they compare whole images.
  EXPECT_TRUE(std::all_of(image.begin() + 14, image.begin() + 8183, [](uint8_t byte) { return byte == 0; }));

  auto cell = leaf_cell_at(image, 0);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->key, 1);
  EXPECT_EQ(cell->payload_length, 3u);
  EXPECT_EQ(cell->payload_offset, 8185u);
  EXPECT_FALSE(cell->overflow);
  auto payload = inline_payload(image, 0, *cell);
  ASSERT_TRUE(payload);
  EXPECT_EQ(Bytes(payload->begin(), payload->end()), Str("abc"));
}

TEST(BtreePage, CellSizesFollowKeyAndLengthVarints) {
  // A size is the key varint plus the length varint plus either the whole value or a four-byte
  // page number. A varint byte carries seven bits, so 127 takes one byte and 128 two; the length 1
  // << 30 needs 31 bits and so five bytes.
  const struct {
    int64_t key;
    uint64_t length;
    uint64_t size;
  } cases[] = {
      {127, 0, 2},  // one-byte key
      {128, 0, 3},  // two-byte key
      {-1, 0, 10},  // every negative key takes nine bytes
      {INT64_MIN, 5, 9 + 1 + 5},
      {1, 127, 1 + 1 + 127},
      {1, 128, 1 + 2 + 128},
      {1, 8157, 1 + 2 + 8157},  // longest inline value
      {1, 8158, 1 + 2 + 4},     // shortest overflow value
      {-7, 1u << 30, 9 + 5 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(leaf_cell_size(c.key, c.length), c.size);
  }
  EXPECT_EQ(encode_leaf_cell_inline(-1, {}), Concat({Bytes(9, 0xff), Bytes{0x00}}));
  // 8158 is 63 * 128 + 94: 63 with the continuation bit set is 0xbf, and 94 is 0x5e. The page
  // number follows as four big-endian bytes, and no part of the value stays in the cell.
  EXPECT_EQ(encode_leaf_cell_overflow(2, 8158, 0x01020304), (Bytes{0x02, 0xbf, 0x5e, 1, 2, 3, 4}));
  // An interior cell is a four-byte child followed by the key varint, so 4 + 9 for a negative key
  // and 4 + 1 for a small one.
  EXPECT_EQ(interior_cell_size(-1), 13u);
  EXPECT_EQ(interior_cell_size(5), 5u);
}

TEST(BtreePage, PackingFailsOneByteBeyondTheUsableArea) {
  // Two cells whose total is exactly 8188 - 12 - 2 * 2.
  const uint64_t budget = kUsableSize - kBtreeHeaderSize - 4;
  const Bytes first = encode_leaf_cell_inline(1, Bytes(3000, 'x'));
  // The 3 stands for the second cell's one-byte key and two-byte length. With a budget of 8172 and
  // a first cell of 3003 bytes, the value gets 5166 bytes and the cell 5169, which leaves no byte
  // free.
  const Bytes exact = encode_leaf_cell_inline(2, Bytes(budget - first.size() - 3, 'y'));
  ASSERT_EQ(first.size() + exact.size(), budget);
  EXPECT_TRUE(build_leaf_page(std::vector<Bytes>{first, exact}, 0));
  const Bytes one_more = encode_leaf_cell_inline(2, Bytes(budget - first.size() - 3 + 1, 'y'));
  ExpectIntegrity(build_leaf_page(std::vector<Bytes>{first, one_more}, 0), "leaf page overflow while packing cells");

  // Interior: 1168 one-byte keys (5-byte cells) fill the page exactly; a
  // 1169th does not fit, and the size rule agrees with the packer. (The
  // packer does not look at key order.)
  std::vector<int64_t> keys(1168, 5);
  std::vector<uint32_t> children(keys.size() + 1, 9);
  // Each key costs a five-byte cell and a two-byte pointer: 12 + 1168 * 7 = 8188. One more key
  // would need 8195.
  EXPECT_EQ(interior_page_size(keys), kUsableSize);
  EXPECT_TRUE(interior_page_fits(keys));
  EXPECT_TRUE(build_interior_page(keys, children));
  keys.push_back(5);
  children.push_back(9);
  EXPECT_FALSE(interior_page_fits(keys));
  ExpectIntegrity(build_interior_page(keys, children), "interior page overflow while packing cells");
  // There must be one child more than there are keys, whatever room the page has, because the last
  // child goes into the header and not into a cell.
  ExpectIntegrity(build_interior_page(std::vector<int64_t>{1, 2}, std::vector<uint32_t>{4, 5}),
                  "interior node: 2 children for 2 keys");
}

TEST(BtreePage, ReadersRefuseDamagedPointersWithTheirOwnTexts) {
  auto built = build_leaf_page(std::vector<Bytes>{encode_leaf_cell_inline(1, Str("abc"))}, 0);
  ASSERT_TRUE(built);
  const PageBuf good = *built;
  struct Case {
    const char* name;
    // Damages the image it is given and then reads it, so each case must run on a fresh copy of
    // the good page.
    std::function<Result<Bytes, StoreError>(PageBuf&)> run;
    const char* detail;
  };
  auto with_pointer = [](PageBuf& image, uint16_t pointer) { put_u16(image.data() + 12, pointer); };
  // The pointer of slot n sits at 12 + 2 * n. Slot 5000 gives 10012, past the image; slot 2^63 - 6
  // gives exactly 2^64, which would wrap round to offset 0 if the sum were not checked.
  const Case cases[] = {
      {"leaf pointer below the array",
       [&](PageBuf& image) {
         with_pointer(image, 11);
         return copy_leaf_cell(image, 0);
       },
       "leaf cell 0 pointer 11 outside usable area"},
      {"leaf pointer on the checksum",
       [&](PageBuf& image) {
         with_pointer(image, 8188);
         return copy_leaf_cell(image, 0);
       },
       "leaf cell 0 pointer 8188 outside usable area"},
      {"slot beyond the page", [](PageBuf& image) { return copy_leaf_cell(image, 5000); },
       "page read of 2 bytes at 10012 is out of bounds"},
      {"slot offset overflow", [](PageBuf& image) { return copy_leaf_cell(image, (uint64_t{1} << 63) - 6); },
       "leaf cell index 9223372036854775802 pointer offset overflow"},
      {"payload past the page",
       [&](PageBuf& image) {
         // Offset 8184 is the length byte of the cell at 8183. 127 is the largest length that fits
         // one byte, so the value still starts at 8185 and would end at 8312.
         image[8184] = 0x7f;  // length 127 from offset 8185
         return copy_leaf_cell(image, 0);
       },
       "leaf cell 0 spans [8183, 8312) past the page"},
      {"key varint runs off the page",
       [&](PageBuf& image) {
         // 8187 is an accepted pointer, but the five bytes left up to 8191 all have the
         // continuation bit set, so the varint cannot end inside the image.
         with_pointer(image, 8187);
         std::fill(image.begin() + 8187, image.end(), 0xff);
         return copy_leaf_cell(image, 0);
       },
       "varint: buffer too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageBuf image = good;
    ExpectIntegrity(c.run(image), c.detail);
  }

  // This reader is bounded by the image and not by the usable area: four bytes from 8188 end
  // exactly at 8192, while from 8189 one byte lies outside.
  ExpectIntegrity(read_page_u32(good, 8189), "page read of 4 bytes at 8189 is out of bounds");
  EXPECT_TRUE(read_page_u32(good, 8188));

  // A leaf pointer of 8187 is inside the usable area (the cell may then be
  // damaged, but the pointer itself is accepted).
  PageBuf last_byte = good;
  put_u16(last_byte.data() + 12, 8187);
  EXPECT_TRUE(cell_pointer(last_byte, 0));

  auto interior = build_interior_page(std::vector<int64_t>{10}, std::vector<uint32_t>{4, 5});
  ASSERT_TRUE(interior);
  PageBuf bad_interior = *interior;
  // The upper bound is tighter than for a leaf, because the four-byte child must end by 8188, and
  // 8185 + 4 is 8189.
  put_u16(bad_interior.data() + 12, 8185);
  ExpectIntegrity(decode_interior_page(bad_interior), "interior cell 0 pointer 8185 outside usable area");
  put_u16(bad_interior.data() + 12, 8184);
  EXPECT_TRUE(decode_interior_page(bad_interior));  // child at 8184..8187, key varint beyond: still bounded

  // An all-zero page has type byte 0 and must be refused, not taken for an empty leaf or interior
  // page.
  PageBuf zero(kPageSize, 0);
  ExpectIntegrity(page_kind(zero), "unknown page-type byte 0x00");
  zero[0] = 0x0b;
  ExpectIntegrity(page_kind(zero), "unknown page-type byte 0x0b");
}

// The range of a page's cell pointers, against a plain loop: counts around
// the eight-pointer blocks, and the extremes of the byte order and of the
// signed and unsigned halves (0x00ff against 0xff00, 0x7fff against 0x8000)
// in every position.
TEST(BtreePage, CellPointerRangeCoversEveryPointer) {
  std::mt19937_64 rng(7);
  const uint16_t extremes[] = {0, 1, 0x00ff, 0x0100, 0x7fff, 0x8000, 0xff00, 0xffff, 12, 8184};
  // Counts up to 41 give zero to five whole blocks of eight, with tails of every length from 0 to
  // 7.
  for (uint32_t count = 0; count <= 41; ++count) {
    for (int round = 0; round < 30; ++round) {
      std::vector<uint16_t> values(count);
      for (uint16_t& value : values) value = static_cast<uint16_t>(12 + rng() % 8000);
      if (count > 0) values[rng() % count] = extremes[rng() % std::size(extremes)];
      // A second extreme lets the lowest and the highest come from different slots. It may also
      // land on the first one and replace it.
      if (count > 0 && round % 2 == 0) values[rng() % count] = extremes[rng() % std::size(extremes)];
      Bytes pointers;
      for (uint16_t value : values) {
        pointers.push_back(static_cast<uint8_t>(value >> 8));
        pointers.push_back(static_cast<uint8_t>(value & 0xff));
      }
      // With no pointers the loop leaves the range inverted, 65535 to 0, and cell_pointer_range
      // must return just that for a count of 0.
      uint32_t lowest = UINT16_MAX, highest = 0;
      for (uint16_t value : values) {
        lowest = std::min<uint32_t>(lowest, value);
        highest = std::max<uint32_t>(highest, value);
      }
      const CellPointerRange range = cell_pointer_range(pointers.data(), count);
      ASSERT_EQ(range.lowest, lowest) << "count " << count << " round " << round;
      ASSERT_EQ(range.highest, highest) << "count " << count << " round " << round;
    }
  }
}

TEST(BtreePage, RandomPagesRoundTrip) {
  std::mt19937_64 rng(5);
  for (int iteration = 0; iteration < 200; ++iteration) {
    std::set<int64_t> key_set;
    while (key_set.size() < 1 + rng() % 60) key_set.insert(static_cast<int64_t>(rng()) >> (rng() % 64));
    // The set yields distinct keys in ascending order, and the random shift above spreads them
    // over short and long varints. At most 60 cells of 9 + 1 + 99 bytes, each with a two-byte
    // pointer, take 6660 bytes, so the page cannot overflow.
    const std::vector<int64_t> keys(key_set.begin(), key_set.end());

    std::vector<Bytes> cells;
    std::vector<Bytes> values;
    for (const int64_t key : keys) {
      Bytes value(rng() % 100);
      for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
      cells.push_back(rng() % 5 == 0 ? encode_leaf_cell_overflow(key, 9000 + rng() % 100000, 1 + rng() % 1000)
                                     : encode_leaf_cell_inline(key, value));
      values.push_back(value);
    }
    auto leaf = build_leaf_page(cells, 17);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf_keys(*leaf).value(), keys);
    for (size_t slot = 0; slot < cells.size(); ++slot) {
      EXPECT_EQ(copy_leaf_cell(*leaf, slot).value(), cells[slot]);
    }

    std::vector<uint32_t> children;
    for (size_t child_idx = 0; child_idx <= keys.size(); ++child_idx) {
      children.push_back(static_cast<uint32_t>(rng()));
    }
    auto interior = build_interior_page(keys, children);
    ASSERT_TRUE(interior);
    auto node = decode_interior_page(*interior);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->keys, keys);
    EXPECT_EQ(node->children, children);
    // Everything from the content start to 8188 is cell bytes. Adding the header and two bytes per
    // key must give what the size rule computes from the keys alone.
    EXPECT_EQ(interior_page_size(keys),
              kUsableSize - read_cell_count_and_content_start(*interior).content_start + 12 + 2 * keys.size());
  }
}

TEST(BtreePage, InPlaceSplicesMatchARebuildFromTheCells) {
  // Inserting or replacing a cell in place must give the very bytes that
  // packing the edited cell list gives, for every slot, cell size and fill.
  std::mt19937_64 rng(9);
  for (int iteration = 0; iteration < 400; ++iteration) {
    std::set<int64_t> key_set;
    const size_t wanted = rng() % 40;
    while (key_set.size() < wanted) key_set.insert(static_cast<int64_t>(rng() % 2000) - 500);
    const std::vector<int64_t> keys(key_set.begin(), key_set.end());
    std::vector<Bytes> cells;
    for (const int64_t key : keys) {
      Bytes value(rng() % 300);
      for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
      cells.push_back(rng() % 6 == 0 ? encode_leaf_cell_overflow(key, 9000, 1 + rng() % 1000)
                                     : encode_leaf_cell_inline(key, value));
    }
    auto leaf = build_leaf_page(cells, 23);
    ASSERT_TRUE(leaf);
    ASSERT_TRUE(cells_are_packed(*leaf));

    const bool replace = !cells.empty() && rng() % 2 == 0;
    // An insert may also go one past the last cell, which appends; a replacement needs an existing
    // slot.
    const size_t slot = cells.empty() ? 0 : rng() % (cells.size() + (replace ? 0 : 1));
    // An inserted key is random and need not sort into its slot. That does no harm here, as the
    // slot is passed to splice_cell and the packer does not look at key order.
    const int64_t key = replace ? keys[slot] : static_cast<int64_t>(rng());
    Bytes value(rng() % 400);
    for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
    uint8_t head[kMaxLeafCellHead];
    const bool overflow = rng() % 5 == 0;
    // 8158 is the shortest length that overflows, so the head written for it agrees with the
    // overflow encoder used below.
    const uint64_t length = overflow ? 8158 + rng() % 50000 : value.size();
    const size_t head_length = encode_leaf_cell_head(key, length, 77, head);
    const Bytes new_cell = overflow ? encode_leaf_cell_overflow(key, length, 77) : encode_leaf_cell_inline(key, value);
    // The head is everything before an inline value, or the whole cell when the value overflows.
    // That is why the splice below passes an empty body for overflow cells.
    ASSERT_EQ(Bytes(head, head + head_length), Bytes(new_cell.begin(), new_cell.begin() + head_length));

    std::vector<Bytes> edited = cells;
    if (replace) {
      edited[slot] = new_cell;
    } else {
      edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(slot), new_cell);
    }
    uint64_t edited_bytes = 0;
    for (const Bytes& cell : edited) edited_bytes += cell.size();
    // An edit that does not fit is skipped before the splice, since there would be no rebuilt page
    // to compare it with.
    if (!cells_fit(edited.size(), edited_bytes)) continue;
    // The size after an edit must follow from the page alone: all cell bytes, less the extent of
    // the replaced cell, plus the new cell.
    EXPECT_EQ(packed_cells_bytes(*leaf) - (replace ? packed_cell_extent(*leaf, slot) : 0) + new_cell.size(),
              edited_bytes);

    PageBuf spliced = *leaf;
    splice_cell(spliced, slot, replace, std::span<const uint8_t>(head, head_length),
                overflow ? std::span<const uint8_t>() : std::span<const uint8_t>(value));
    EXPECT_EQ(spliced, build_leaf_page(edited, 23).value()) << "iteration " << iteration;
  }
}

TEST(BtreePage, InPlaceRemovalsMatchARebuildWithoutTheCell) {
  std::mt19937_64 rng(11);
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::set<int64_t> key_set;
    const size_t wanted = 1 + rng() % 40;
    while (key_set.size() < wanted) key_set.insert(static_cast<int64_t>(rng() % 5000) - 2500);
    std::vector<Bytes> cells;
    for (const int64_t key : key_set) {
      Bytes value(rng() % 200);
      for (uint8_t& byte : value) byte = static_cast<uint8_t>(rng());
      cells.push_back(encode_leaf_cell_inline(key, value));
    }
    PageBuf page = build_leaf_page(cells, 31).value();
    const size_t slot = rng() % cells.size();
    remove_cell(page, slot);
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(slot));
    // Equality covers the unused gap too, so a removal must move the cells and pointers up and
    // also zero the bytes it frees. Removing the only cell must give the empty page.
    EXPECT_EQ(page, build_leaf_page(cells, 31).value()) << "iteration " << iteration;
  }
}

TEST(BtreePage, InPlaceSeparatorInsertsMatchARebuiltInteriorPage) {
  // A child split in two: its cell takes the new separator and the next
  // cell (or the right-most pointer) the new child, as the rebuilt node has.
  std::mt19937_64 rng(13);
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::set<int64_t> key_set;
    const size_t wanted = rng() % 50;
    while (key_set.size() < wanted) key_set.insert(static_cast<int64_t>(rng()) >> (rng() % 64));
    std::vector<int64_t> keys(key_set.begin(), key_set.end());
    std::vector<uint32_t> children;
    // The child numbers are distinct, so looking a child up by number can only find one slot.
    for (size_t idx = 0; idx <= keys.size(); ++idx) children.push_back(1000 + static_cast<uint32_t>(idx));
    const PageBuf page = build_interior_page(keys, children).value();
    ASSERT_TRUE(packed_interior_decodes(page));

    const size_t child_idx = rng() % children.size();
    // The right-most child has no cell, so its slot is the cell count, one past the last cell.
    ASSERT_EQ(interior_child_slot(page, children[child_idx]), child_idx);
    const int64_t separator = static_cast<int64_t>(rng());
    const uint32_t new_child = 7;
    // The separator goes in at the split child's own index and the new child just after it, so the
    // old child keeps the keys below the separator.
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(child_idx), separator);
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(child_idx + 1), new_child);

    PageBuf edited = page;
    uint8_t cell[kMaxInteriorCell];
    const size_t length = encode_interior_cell(children[child_idx], separator, cell);
    splice_cell(edited, child_idx, false, std::span<const uint8_t>(cell, length), {});
    // Must follow the splice. The old cell has then moved to child_idx + 1 and still names the
    // split child: children {1000, 1001} with key K become (1000, S), (1000, K), right 1001, and
    // this step makes the second cell (7, K). For the right-most child it sets the right pointer
    // instead.
    set_interior_child(edited, child_idx + 1, new_child);
    EXPECT_EQ(edited, build_interior_page(keys, children).value()) << "iteration " << iteration;
  }
  EXPECT_EQ(interior_child_slot(build_interior_page(std::vector<int64_t>{5}, std::vector<uint32_t>{8, 9}).value(), 4),
            std::nullopt);
}

TEST(BtreePage, OnlyPagesLaidOutByTheBuildersCountAsPacked) {
  const Bytes a = encode_leaf_cell_inline(1, Str("abc")), b = encode_leaf_cell_inline(2, Str("de"));
  const PageBuf packed = build_leaf_page(std::vector<Bytes>{a, b}, 0).value();
  EXPECT_TRUE(cells_are_packed(packed));
  EXPECT_TRUE(cells_are_packed(build_leaf_page({}, 0).value()));
  // The sound page has its cells at 8183 and 8179 and its content start at 8179. Each edit breaks
  // one rule: for instance, a count of 5000 puts the pointer array's end at 12 + 10000, far above
  // the content start.
  const std::vector<std::pair<const char*, std::function<void(PageBuf&)>>> damage = {
      {"pointers not descending", [](PageBuf& page) { std::swap(page[12], page[14]), std::swap(page[13], page[15]); }},
      {"last cell above the content start", [](PageBuf& page) { put_u16(page.data() + 5, 8100); }},
      {"content start below the pointers", [](PageBuf& page) { put_u16(page.data() + 3, 5000); }},
      {"first cell at the usable end", [](PageBuf& page) { put_u16(page.data() + 12, kUsableSize); }},
  };
  for (const auto& [what, edit] : damage) {
    PageBuf page = packed;
    edit(page);
    EXPECT_FALSE(cells_are_packed(page)) << what;
  }
  // A long pointer array is compared eight (sixteen, with AVX2) pairs at a
  // time, then the rest: one pair out of order or equal anywhere in it must
  // be seen, by every variant this processor runs. A pointer above 32767
  // must not pass for a small one.
  std::vector<cpu::SimdLevel> levels = {cpu::SimdLevel::portable};
  // Asking for a level the processor lacks could execute illegal instructions, so AVX2 is tried
  // only after this check.
  if (cpu::cpu_runs(cpu::SimdLevel::avx2)) levels.push_back(cpu::SimdLevel::avx2);
  // 30 cells make 29 neighbouring pairs and 71 make 70. Neither is a multiple of 8 or 16, so both
  // the blocks and the remainder are exercised.
  for (const size_t cells : {30, 71}) {
    std::vector<Bytes> many;
    for (int64_t key = 0; key < static_cast<int64_t>(cells); ++key) {
      many.push_back(encode_leaf_cell_inline(key, Str("value")));
    }
    const PageBuf long_page = build_leaf_page(many, 0).value();
    for (const cpu::SimdLevel level : levels) {
      const char* name = cpu::simd_level_name(level);
      EXPECT_TRUE(cells_are_packed(long_page, level)) << name;
      for (size_t slot = 0; slot + 1 < many.size(); ++slot) {
        PageBuf page = long_page;
        uint8_t* pointers = page.data() + kBtreeHeaderSize;
        // A pointer is two bytes, so both halves are swapped to exchange two whole, valid
        // pointers.
        std::swap(pointers[2 * slot], pointers[2 * slot + 2]);
        std::swap(pointers[2 * slot + 1], pointers[2 * slot + 3]);
        EXPECT_FALSE(cells_are_packed(page, level)) << name << ": slots " << slot << " and " << slot + 1 << " swapped";
        page = long_page;
        std::copy_n(page.data() + kBtreeHeaderSize + 2 * slot + 2, 2, page.data() + kBtreeHeaderSize + 2 * slot);
        EXPECT_FALSE(cells_are_packed(page, level)) << name << ": slot " << slot << " equal to the next";
        page = long_page;
        // Slot 0 is left out because no pointer precedes it. In a later slot the value is larger
        // than the one before it, which is at most 8181, so the descending order breaks.
        if (slot > 0) {
          put_u16(page.data() + kBtreeHeaderSize + 2 * slot, 0x8000 + slot);
          EXPECT_FALSE(cells_are_packed(page, level)) << name << ": slot " << slot << " above 32767";
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::store

namespace qel::store {
namespace {

// The fast readers (leaf_cell_fast, the searches' probes, the one-pass
// validation) must agree with the checked reader on every pointer a damaged
// page can hold: the same cell where it decodes, the same first fault where
// it does not.
TEST(BtreePage, FastReadersAgreeWithTheCheckedReaderOnEveryPointer) {
  // Three short cells, and thirty longer ones whose heads lie clear of the
  // image's end: the validation passes over runs of sound pointers, which
  // must not pass over a damaged one.
  const std::vector<Bytes> cells = {encode_leaf_cell_inline(10, Str("a")), encode_leaf_cell_inline(20, Str("bb")),
                                    encode_leaf_cell_inline(300, Str("ccc"))};
  std::vector<Bytes> many;
  for (int64_t key = 0; key < 30; ++key) many.push_back(encode_leaf_cell_inline(key, Str(std::string(40, 'v'))));
  // Each page comes with the slots to damage. For the thirty cells these lie at and around
  // multiples of eight, plus the first and last slot.
  const std::vector<std::pair<std::vector<Bytes>, std::vector<uint64_t>>> pages = {
      {cells, {0, 1, 2}}, {many, {0, 1, 7, 8, 9, 16, 23, 24, 29}}};
  // Around the header, the usable end and the last 18 bytes of the image.
  const uint16_t pointers[] = {0, 11, 12, 13, 4000, 8170, 8173, 8174, 8175, 8180, 8186, 8187, 8188, 8191, 9000};
  // A damaged key can break the sort order, and then the answer depends on which slots are probed.
  // Only faults on the probe path are reported, so leaf_lower_bound has to meet the same first
  // fault as this plain search.
  const auto reference_lower_bound = [](PageView page, int64_t key) -> Result<uint64_t, StoreError> {
    uint64_t lo = 0, hi = page_cell_count(page);
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, mid));
      if (cell.key < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  const auto text = [](const auto& result) { return result ? std::string("ok") : result.error().display(); };
  for (const auto& [page_cells, slots] : pages) {
    const PageBuf sound = build_leaf_page(page_cells, 0).value();
    for (const uint64_t slot : slots) {
      for (const uint16_t pointer : pointers) {
        SCOPED_TRACE(std::to_string(page_cells.size()) + " cells, slot " + std::to_string(slot) + " pointer " +
                     std::to_string(pointer));
        PageBuf page = sound;
        put_u16(page.data() + kBtreeHeaderSize + 2 * slot, pointer);
        // Bytes that a varint read at the end of the image may meet.
        for (size_t offset = 8170; offset < kPageSize; ++offset) page[offset] = 0x81;
        // The fill has overwritten all three short cells (8175 to 8187), so their untouched slots
        // no longer decode. In the thirty-cell page it reaches only the tail of the first value,
        // and the other heads stay sound.
        const auto checked = leaf_cell_at(page, slot);
        LeafCell fast;
        // The fast reader may decline a cell that the checked one decodes, so a false return is
        // not held against it. It must never accept one that the checked reader refuses.
        if (leaf_cell_fast(page, slot, &fast)) {
          ASSERT_TRUE(checked);
          EXPECT_EQ(fast.key, checked->key);
          EXPECT_EQ(fast.payload_length, checked->payload_length);
          EXPECT_EQ(fast.payload_offset, checked->payload_offset);
          EXPECT_EQ(fast.overflow, checked->overflow);
        }
        // Starts as a success and keeps the fault of the lowest damaged slot, as the loop stops
        // there.
        Result<void, StoreError> first_fault;
        for (uint64_t each = 0; each < page_cells.size() && first_fault; ++each) {
          if (auto cell = leaf_cell_at(page, each); !cell) first_fault = cell.error();
        }
        EXPECT_EQ(text(validate_leaf_cells(page)), text(first_fault));
        // The one-pass check of a packed page falls back to the full one when
        // the first cell sits near the end: the same fault, or the packing.
        const auto packed = validate_leaf_cells_packed(page);
        EXPECT_EQ(text(packed), text(first_fault));
        if (packed) {
          // Sound cells need not be packed. Pointer 4000 in slot 0 of the thirty-cell page reads
          // zeros, an empty cell with key 0, but the next pointer is 8104, so the order is broken.
          EXPECT_EQ(*packed, cells_are_packed(page));
        }
        // The direct view of a cell is the one the checked readers give.
        const auto view = leaf_cell_view(page, slot);
        if (checked) {
          // The checked reader decodes the head without bounding what follows it. The view must do
          // that itself, counting four bytes for an overflow page number and the full length for
          // an inline value.
          const uint64_t end = checked->payload_offset + (checked->overflow ? 4 : checked->payload_length);
          ASSERT_EQ(view.ok(), end <= page.size()) << text(view);
          if (view) {
            EXPECT_EQ(view->data(), page.data() + pointer);
            EXPECT_EQ(view->size(), end - pointer);
          }
        } else {
          EXPECT_EQ(text(view), text(checked));
        }
        for (const int64_t key : {5, 10, 15, 20, 300, 301}) {
          const auto got = leaf_lower_bound(page, key);
          const auto want = reference_lower_bound(page, key);
          ASSERT_EQ(text(got), text(want)) << "key " << key;
          if (got) {
            EXPECT_EQ(*got, *want) << "key " << key;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::store
