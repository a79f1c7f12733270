/*
 * Checks the store file a pager leaves on disk: freshly created, after a one-page commit, and
 * after commits of thousands of pages. The fixture gives each test its own directory and store
 * path. The tests write through a Pager, finish with it, and then inspect the result through a
 * second Pager or as raw bytes, which bypass the page cache.
 */
#include "store/pager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "pager_test_util.h"
#include "store/freelist.h"
#include "store/page_format.h"

namespace qel::store {
namespace {

namespace fs = std::filesystem;

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time in separate directories; a
    // leftover directory under a reused id is emptied below.
    dir_ = fs::temp_directory_path() / ("qel_pager_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<uint8_t> file_bytes() const {
    std::ifstream in(path_, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened gives an
    // empty vector, so callers assert the size before indexing.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(PagerTest, NewFileHasThreeChecksummedPagesAndNoJournal) {
  auto pager = Pager::open(path_);
  ASSERT_TRUE(pager) << pager.error().display();
  EXPECT_EQ((*pager)->page_reads(), 0u);
  ASSERT_TRUE((*pager)->close());
  const auto bytes = file_bytes();
  ASSERT_EQ(bytes.size(), 3u * kPageSize);
  // The explicit length 16 keeps the trailing NUL, at which a plain C string would stop.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 16), std::string("MORVA storage 1\0", 16));
  EXPECT_EQ(bytes[16], 0x20);
  EXPECT_EQ(bytes[17], 0x00);
  EXPECT_EQ(bytes[18], 1);
  EXPECT_EQ(bytes[19], 1);
  EXPECT_EQ(get_u32(bytes.data() + 28), 3u);
  for (uint32_t page_no = 1; page_no <= 3; ++page_no) {
    EXPECT_TRUE(verify_checksum(page_no, bytes.data() + page_offset(page_no)));
  }
  EXPECT_FALSE(fs::exists(path_ + ".journal"));
}

TEST_F(PagerTest, CommittedPagesSurviveReopen) {
  {
    auto pager = std::move(*Pager::open(path_));
    ASSERT_TRUE(pager->begin_write());
    auto page_no = allocate_page(*pager);
    ASSERT_TRUE(page_no);
    // A new store has pages 1 to 3 and nothing to reuse, so the allocation extends it to page 4.
    EXPECT_EQ(*page_no, 4u);
    PageBuf page(kPageSize, 0xab);
    ASSERT_TRUE(pager->write_page(*page_no, page));
    ASSERT_TRUE(pager->commit());
  }
  auto pager = std::move(*Pager::open(path_));
  // Opening an existing store costs one counted read, while creating one costs none. Check this
  // before read_page adds its own.
  EXPECT_EQ(pager->page_reads(), 1u);
  auto page = pager->read_page(4);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ((*page)[100], 0xab);
  EXPECT_EQ(*pager->db_size(), 4u);
}

// A commit of more pages than one write (and one writeback hint) covers,
// first as one run of appended pages, then as runs split by pages left
// alone: every page lands at its own place, whole.
TEST_F(PagerTest, LargeCommitsLandEveryPageInPlace) {
  constexpr uint32_t kAppended = 4600;  // above 32 MiB of pages
  // Leaves out pages 5, 1002, 1999, 2996 and 3993, and 1024, 2048, 3072 and 4096, so the second
  // commit has gaps at uneven distances.
  auto skipped = [](uint32_t page_no) { return page_no % 997 == 5 || page_no % 1024 == 0; };
  {
    auto pager = std::move(*Pager::open(path_));
    ASSERT_OK(pager->begin_write());
    for (uint32_t idx = 0; idx < kAppended; ++idx) {
      auto page_no = pager->append_page();
      ASSERT_OK(page_no);
      ASSERT_OK(pager->write_page(*page_no, test::pattern_page(*page_no)));
    }
    ASSERT_OK(pager->commit());
    ASSERT_OK(pager->begin_write());
    for (uint32_t page_no = 4; page_no <= 3 + kAppended; ++page_no) {
      // The shifted seed tells a rewritten page from one still holding its first image.
      if (!skipped(page_no)) ASSERT_OK(pager->write_page(page_no, test::pattern_page(page_no + 100000)));
    }
    ASSERT_OK(pager->commit());
  }
  const auto bytes = file_bytes();
  ASSERT_EQ(bytes.size(), uint64_t{3 + kAppended} * kPageSize);
  for (uint32_t page_no = 4; page_no <= 3 + kAppended; ++page_no) {
    const uint8_t* on_disk = bytes.data() + page_offset(page_no);
    const PageBuf expected = test::pattern_page(skipped(page_no) ? page_no : page_no + 100000);
    // Only the usable bytes are compared, because the commit stamps a checksum outside them; the
    // next check covers that.
    ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + kUsableSize, on_disk)) << "page " << page_no;
    ASSERT_TRUE(verify_checksum(page_no, on_disk)) << "page " << page_no;
  }
}

}  // namespace
}  // namespace qel::store
