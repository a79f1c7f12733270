#include "store/btree/overflow.h"

#include <gtest/gtest.h>

#include "btree_fixture.h"

namespace qel::store {
namespace {

using OverflowTest = BtreeTest;

TEST_F(OverflowTest, ChainsSplitValuesIntoWholePages) {
  const struct {
    size_t length;
    size_t pages;
  } cases[] = {
      {1, 1}, {8158, 1}, {8184, 1}, {8185, 2}, {16368, 2}, {16369, 3}, {5 * 8184 + 17, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const uint32_t before = db_size();
    const Bytes value = PatternBytes(c.length, static_cast<uint32_t>(c.length));
    auto first = write_overflow_chain(*pager_, value);
    ASSERT_TRUE(first) << first.error().display();
    // Empty freelist: a run of consecutive appended pages.
    EXPECT_EQ(*first, before + 1);
    ASSERT_EQ(db_size(), before + c.pages);
    for (size_t page_idx = 0; page_idx < c.pages; ++page_idx) {
      const PageBuf image = page(*first + static_cast<uint32_t>(page_idx));
      const bool last = page_idx + 1 == c.pages;
      EXPECT_EQ(get_u32(image.data()), last ? 0u : *first + page_idx + 1);
      const size_t begin = page_idx * kOverflowPagePayload;
      const size_t carried = std::min<size_t>(kOverflowPagePayload, c.length - begin);
      EXPECT_TRUE(std::equal(value.begin() + begin, value.begin() + begin + carried, image.begin() + 4));
      EXPECT_TRUE(std::all_of(image.begin() + 4 + carried, image.begin() + kUsableSize,
                              [](uint8_t byte) { return byte == 0; }));
    }
    auto back = read_overflow_chain(*pager_, *first, c.length);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, value);
    Bytes into(c.length);
    ASSERT_TRUE(read_overflow_chain_into(*pager_, *first, c.length, into.data()));
    EXPECT_EQ(into, value);
  }
  auto empty = write_overflow_chain(*pager_, Bytes{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "integrity violation: overflow: payload must be non-empty");
}

TEST_F(OverflowTest, FreedPagesGoToTheFreelistAndAreReused) {
  auto first = write_overflow_chain(*pager_, PatternBytes(3 * 8184, 1));
  ASSERT_TRUE(first);
  const uint32_t size_after_write = db_size();
  ASSERT_TRUE(free_overflow_chain(*pager_, *first));
  EXPECT_EQ(*pager_->read_header_u32(kHeaderFreelistCountOffset), 3u);
  auto again = write_overflow_chain(*pager_, PatternBytes(2 * 8184, 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(db_size(), size_after_write);  // no growth: the freed pages served
  EXPECT_EQ(*pager_->read_header_u32(kHeaderFreelistCountOffset), 1u);
  EXPECT_EQ(read_overflow_chain(*pager_, *again, 2 * 8184).value(), PatternBytes(2 * 8184, 2));
}

TEST_F(OverflowTest, DamagedChainsFailWithTheirOwnErrors) {
  // A two-page chain at f, f + 1 (value of 8185 bytes) plus spare pages.
  const Bytes value = PatternBytes(8185, 3);
  const uint32_t first = write_overflow_chain(*pager_, value).value();
  const uint32_t second = first + 1;
  const std::string f = std::to_string(first);
  struct Case {
    const char* name;
    std::function<void()> damage;
    uint64_t declared;
    std::string read_error;
    std::string free_error;  // empty: the free succeeds
  };
  const Case cases[] = {
      {"declared length shorter than a full first page", [] {}, 8000,
       "integrity violation: overflow chain from page " + f + ": exceeds declared 8000 bytes", ""},
      {"chain ends one page early", [&] { patch(first, [](uint8_t* p) { put_u32(p, 0); }); }, 8185,
       "integrity violation: overflow chain from page " + f + ": collected 8184 of 8185 bytes", ""},
      // Declared long enough that every page may be full, so the walk comes
      // back to the first page before the length check stops it.
      {"last page points back to the first", [&] { patch(second, [&](uint8_t* p) { put_u32(p, first); }); }, 100000,
       "integrity violation: overflow chain cycle at page " + f,
       "integrity violation: overflow chain cycle during free at page " + f},
      {"next pointer beyond the page count", [&] { patch(first, [&](uint8_t* p) { put_u32(p, 999); }); }, 8185,
       "page 999 out of bounds (db_size=" + std::to_string(second) + ")",
       "page 999 out of bounds (db_size=" + std::to_string(second) + ")"},
  };
  const PageBuf first_image = page(first), second_image = page(second);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pager_->write_page(first, first_image));
    ASSERT_TRUE(pager_->write_page(second, second_image));
    c.damage();
    auto read = read_overflow_chain(*pager_, first, c.declared);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.read_error);
    // The in-place read stays inside its buffer and fails the same way.
    Bytes buffer(c.declared + 64, 0xee);
    auto into = read_overflow_chain_into(*pager_, first, c.declared, buffer.data());
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().display(), c.read_error);
    EXPECT_TRUE(std::all_of(buffer.end() - 64, buffer.end(), [](uint8_t byte) { return byte == 0xee; }));
    if (!c.free_error.empty()) {
      auto freed = free_overflow_chain(*pager_, first);
      ASSERT_FALSE(freed);
      EXPECT_EQ(freed.error().display(), c.free_error);
      // A failed free may have released pages already; start from a clean
      // freelist for the next case by taking them back.
      while (*pager_->read_header_u32(kHeaderFreelistCountOffset) > 0) ASSERT_TRUE(allocate_page(*pager_));
    }
  }
}

TEST_F(OverflowTest, ExtraLastPageContributesNothing) {
  // 8184 bytes need one page; chain a second, empty last page behind it.
  const Bytes value = PatternBytes(8184, 4);
  const uint32_t first = write_overflow_chain(*pager_, value).value();
  const uint32_t extra = write_overflow_chain(*pager_, Bytes{1}).value();
  patch(first, [&](uint8_t* p) { put_u32(p, extra); });
  EXPECT_EQ(read_overflow_chain(*pager_, first, 8184).value(), value);
}

TEST_F(OverflowTest, EachChainOfAWalkHasItsOwnCycleCheck) {
  // 21 pages: the check has moved past its inline pages when the second
  // read of the same chain starts, which must not see the first's pages.
  const Bytes value = PatternBytes(20 * 8184 + 3, 5);
  ASSERT_TRUE(pager_->begin_write());
  const uint32_t first = write_overflow_chain(*pager_, value).value();
  ASSERT_TRUE(pager_->commit());
  Bytes once(value.size()), twice(value.size());
  const OverflowRead reads[] = {{first, value.size(), once.data()}, {first, value.size(), twice.data()}};
  auto read = read_overflow_chains_into(*pager_, reads, db_size());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(once, value);
  EXPECT_EQ(twice, value);
}

TEST_F(OverflowTest, SeveralChainsReadInOneWalkAsOneAtATime) {
  // Values of 2, 1, 4 and 2 pages, written one after another, plus the
  // fault the third meets once its first page's link is cut.
  const size_t lengths[] = {8185, 1, 3 * 8184 + 5, 9000};
  std::vector<Bytes> values;
  std::vector<uint32_t> firsts;
  std::vector<uint32_t> pages;  // every chain page, in walk order
  ASSERT_TRUE(pager_->begin_write());
  for (size_t idx = 0; idx < std::size(lengths); ++idx) {
    values.push_back(PatternBytes(lengths[idx], static_cast<uint32_t>(idx + 10)));
    firsts.push_back(write_overflow_chain(*pager_, values.back()).value());
    for (uint32_t page_no = firsts.back(); page_no < db_size() + 1; ++page_no) pages.push_back(page_no);
  }
  ASSERT_TRUE(pager_->commit());

  // One buffer per value, filled with `fill`, and the reads into them.
  auto reads_into = [&](std::vector<Bytes>& out, uint8_t fill) {
    out.clear();
    std::vector<OverflowRead> reads;
    for (const Bytes& value : values) out.emplace_back(value.size(), fill);
    for (size_t idx = 0; idx < values.size(); ++idx) {
      reads.push_back({firsts[idx], values[idx].size(), out[idx].data()});
    }
    return reads;
  };
  struct Budget {
    const char* name;
    std::optional<uint64_t> pages;
  };
  for (const Budget& budget : {Budget{"unbounded cache", std::nullopt}, Budget{"cache of 2 pages", 2}}) {
    SCOPED_TRACE(budget.name);
    // Oracle: the same pages read one by one, from a cold cache.
    reopen();
    pager_->set_cache_pages(budget.pages);
    for (const uint32_t page_no : pages) ASSERT_TRUE(pager_->read_page(page_no));
    const size_t cached_one_by_one = pager_->cached_page_count();

    reopen();
    pager_->set_cache_pages(budget.pages);
    std::vector<Bytes> out;
    const std::vector<OverflowRead> reads = reads_into(out, 0);
    pager_->reset_page_reads();
    auto read = read_overflow_chains_into(*pager_, reads, db_size());
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(out, values);
    EXPECT_EQ(pager_->page_reads(), pages.size());
    EXPECT_EQ(pager_->cached_page_count(), cached_one_by_one);
  }

  // A fault in the third chain ends the walk there: the values before it are
  // whole, the one after it untouched, and the error is the one a read of
  // that chain alone meets.
  patch(firsts[2], [](uint8_t* p) { put_u32(p, 0); });
  Bytes alone(values[2].size());
  auto alone_read = read_overflow_chain_into(*pager_, firsts[2], values[2].size(), alone.data());
  ASSERT_FALSE(alone_read);
  std::vector<Bytes> out;
  const std::vector<OverflowRead> reads = reads_into(out, 0xee);
  pager_->reset_page_reads();
  auto read = read_overflow_chains_into(*pager_, reads, db_size());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), alone_read.error().display());
  EXPECT_EQ(out[0], values[0]);
  EXPECT_EQ(out[1], values[1]);
  EXPECT_TRUE(std::all_of(out[3].begin(), out[3].end(), [](uint8_t byte) { return byte == 0xee; }));
  EXPECT_EQ(pager_->page_reads(), 2u + 1u + 1u);
}

}  // namespace
}  // namespace qel::store
