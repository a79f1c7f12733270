// Readers on several threads while one thread writes, commits and rolls back:
// no deadlock between the cache, transaction and file mutexes, every image a
// reader gets is whole (one version of the page throughout), and errors on
// one thread leave the pager usable for the others. Runs for
// QEL_STRESS_SECONDS (default 0.5).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/io/testing/crash_sim_file_ops.h"
#include "pager_test_util.h"

namespace qel::store {
namespace {

using io::testing::CrashSimFileOps;

constexpr uint32_t kFirst = 4;
constexpr uint32_t kLast = 19;

PageBuf versioned_page(uint32_t version) {
  PageBuf page(kPageSize, static_cast<uint8_t>(version));
  put_u32(page.data(), version);
  return page;
}

// Whole: every usable byte agrees with the version in the first four.
bool whole(const PageBuf& page) {
  const uint32_t version = get_u32(page.data());
  for (size_t idx = 4; idx < kUsableSize; ++idx) {
    if (page[idx] != static_cast<uint8_t>(version)) return false;
  }
  return verify_checksum(0, page.data()).ok();
}

TEST(ConcurrencyTest, ReadersSeeWholePagesWhileAWriterCommitsAndRollsBack) {
  const char* env = std::getenv("QEL_STRESS_SECONDS");
  const double seconds = env ? std::atof(env) : 0.5;
  CrashSimFileOps sim;
  auto pager = std::move(*Pager::open("/db/store.qel", sim));
  ASSERT_OK(pager->begin_write());
  for (uint32_t page_no = kFirst; page_no <= kLast; ++page_no) {
    ASSERT_EQ(*pager->append_page(), page_no);
    ASSERT_OK(pager->write_page(page_no, versioned_page(0)));
  }
  ASSERT_OK(pager->commit());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::atomic<int> failures{0};
  auto reader = [&](uint32_t seed) {
    uint32_t x = seed;
    while (!stop.load()) {
      x = x * 1103515245u + 12345u;
      const uint32_t page_no = kFirst + (x >> 16) % (kLast - kFirst + 1);
      auto page = (x & 1) ? pager->read_page(page_no) : pager->read_page_for_scan(page_no);
      if (!page || !whole(*page)) failures.fetch_add(1);
      auto count = pager->read_header_u32(kHeaderPageCountOffset);
      if (!count || *count < kLast) failures.fetch_add(1);
      (void)pager->read_page(kLast + 100);  // a refused read on the way
      reads.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (uint32_t seed = 1; seed <= 3; ++seed) readers.emplace_back(reader, seed);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint32_t version = 0;
  uint32_t committed = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++version;
    pager->set_cache_pages(version % 3 == 0 ? std::optional<uint64_t>(4) : std::nullopt);
    ASSERT_OK(pager->begin_write());
    for (uint32_t page_no = kFirst; page_no <= kLast; page_no += 1 + version % 3) {
      ASSERT_OK(pager->write_page(page_no, versioned_page(version)));
    }
    if (version % 4 == 0) {
      ASSERT_OK(pager->rollback());
    } else {
      ASSERT_OK(pager->commit());
      ++committed;
    }
  }
  stop.store(true);
  for (auto& thread : readers) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_GT(committed, 0u);
  // What the readers saw last is what a fresh open finds.
  auto image = test::snapshot(*pager);
  ASSERT_OK(image);
  ASSERT_OK(pager->close());
  auto reopened = Pager::open("/db/store.qel", sim);
  ASSERT_OK(reopened);
  EXPECT_EQ(*test::snapshot(**reopened), *image);
}

}  // namespace
}  // namespace qel::store
