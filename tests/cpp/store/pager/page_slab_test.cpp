// The page cache's image slots: page-aligned, never shared, recycled, and
// all released with the last one; and cached images that keep their bytes
// while the cache rehashes and recycles slots.
#include "store/page_slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "store/page_cache.h"

namespace qel::store {
namespace {

TEST(PageSlabTest, SlotsArePageAlignedDistinctRecycledAndReleasedWithTheLast) {
  PageSlab slab;
  const size_t count = PageSlab::kSlotsPerBlock + 3;  // into a second block
  std::vector<uint8_t*> slots;
  for (size_t idx = 0; idx < count; ++idx) {
    slots.push_back(slab.take());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slots.back()) % 4096, 0u);
    std::memset(slots.back(), static_cast<int>(idx), kPageSize);
  }
  EXPECT_EQ(slab.blocks(), 2u);
  EXPECT_EQ(slab.slots_in_use(), count);
  // No two slots overlap: every one still holds its own pattern.
  for (size_t idx = 0; idx < count; ++idx) {
    EXPECT_TRUE(std::all_of(slots[idx], slots[idx] + kPageSize, [&](uint8_t byte) {
      return byte == static_cast<uint8_t>(idx);
    })) << idx;
  }
  std::vector<uint8_t*> sorted = slots;
  std::sort(sorted.begin(), sorted.end());
  for (size_t idx = 1; idx < sorted.size(); ++idx) EXPECT_GE(sorted[idx] - sorted[idx - 1], kPageSize);

  // The slot given back last is taken first.
  slab.give_back(slots[7]);
  EXPECT_EQ(slab.take(), slots[7]);
  for (uint8_t* slot : slots) slab.give_back(slot);
  EXPECT_EQ(slab.slots_in_use(), 0u);
  EXPECT_EQ(slab.blocks(), 0u);
  uint8_t* again = slab.take();
  EXPECT_EQ(slab.blocks(), 1u);
  slab.give_back(again);
}

TEST(PageSlabTest, ABlockLetGoServesTheNextSlab) {
  // Memory already mapped is filled again instead of being mapped anew.
  uint8_t* first = nullptr;
  {
    PageSlab slab;
    first = slab.take();
    std::memset(first, 7, kPageSize);
    slab.give_back(first);
    EXPECT_EQ(slab.blocks(), 0u);
  }
  PageSlab next;
  uint8_t* again = next.take();
  EXPECT_EQ(again, first);
  EXPECT_EQ(next.blocks(), 1u);
  std::memset(again, 9, kPageSize);  // writable as a fresh slot
  next.give_back(again);
}

PageBuf page_of(uint32_t page_no) {
  PageBuf image(kPageSize);
  for (size_t idx = 0; idx < kPageSize; ++idx) image[idx] = static_cast<uint8_t>(page_no * 31 + idx);
  return image;
}

TEST(PageSlabTest, CachedImagesKeepTheirBytesThroughRehashAndSlotReuse) {
  PageCache cache;
  cache.set_budget(100);
  cache.insert_clean(1, page_of(1));
  const uint8_t* header = cache.header();
  // Far more pages than the budget: the map grows and rehashes, evicted
  // pages' slots serve new pages, some pages are written over.
  for (uint32_t page_no = 2; page_no < 2000; ++page_no) {
    if (page_no % 7 == 0) {
      cache.put_dirty(page_no, page_of(page_no));
      cache.clear_dirty();
    } else {
      cache.insert_clean(page_no, page_of(page_no));
    }
  }
  EXPECT_EQ(cache.size(), 100u);
  EXPECT_EQ(cache.header(), header);
  for (uint32_t page_no = 1; page_no < 2000; ++page_no) {
    if (!cache.contains(page_no)) continue;
    const std::span<const uint8_t> view = cache.view(page_no);
    const PageBuf want = page_of(page_no);
    EXPECT_TRUE(std::equal(view.begin(), view.end(), want.begin())) << page_no;
  }
  // A blank dirty page is the caller's to fill; the bytes it writes are the image.
  const std::span<uint8_t> blank = cache.put_dirty_blank(5000);
  std::fill(blank.begin(), blank.end(), uint8_t{0x5a});
  const std::span<const uint8_t> image = cache.image(5000);  // stamps the checksum
  EXPECT_TRUE(std::all_of(image.begin(), image.begin() + kUsableSize, [](uint8_t byte) { return byte == 0x5a; }));
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace qel::store
