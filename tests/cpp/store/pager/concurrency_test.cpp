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
#include "store/btree/cursor.h"
#include "store/btree/page.h"
#include "store/btree/split.h"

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

// Runs `reader(seed)` on three threads while this thread runs transactions
// for QEL_STRESS_SECONDS (default 0.5): transaction `version` (1, 2, ...)
// makes its changes with `write(version)` (false when a change failed), runs
// under a cache budget of `budget` pages when `version` is a multiple of 3
// and is rolled back when it is a multiple of 4. The readers loop until
// `stop`, set once the writer is done. Returns the last committed version, 0
// if none; a failure fails the test and ends the writer.
template <class Reader, class Write>
uint32_t run_with_writer(Pager& pager, uint64_t budget, std::atomic<bool>& stop, Reader reader, Write write) {
  const char* env = std::getenv("QEL_STRESS_SECONDS");
  const double seconds = env ? std::atof(env) : 0.5;
  std::vector<std::thread> readers;
  for (uint32_t seed = 1; seed <= 3; ++seed) readers.emplace_back(reader, seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint32_t version = 0;
  uint32_t committed = 0;
  auto done = [](const Result<void, StoreError>& outcome) {
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
    return static_cast<bool>(outcome);
  };
  while (std::chrono::steady_clock::now() < deadline) {
    ++version;
    pager.set_cache_pages(version % 3 == 0 ? std::optional<uint64_t>(budget) : std::nullopt);
    if (!done(pager.begin_write()) || !write(version)) break;
    if (version % 4 == 0) {
      if (!done(pager.rollback())) break;
    } else {
      if (!done(pager.commit())) break;
      committed = version;
    }
  }
  stop.store(true);
  for (auto& thread : readers) thread.join();
  return committed;
}

TEST(ConcurrencyTest, ReadersSeeWholePagesWhileAWriterCommitsAndRollsBack) {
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
  const uint32_t committed = run_with_writer(*pager, 4, stop, reader, [&](uint32_t version) {
    for (uint32_t page_no = kFirst; page_no <= kLast; page_no += 1 + version % 3) {
      if (!pager->write_page(page_no, versioned_page(version))) return false;
    }
    return true;
  });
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

// A value of `length` bytes, different for every (key, version).
Bytes long_value(int64_t key, uint32_t version, size_t length) {
  Bytes value(length);
  uint32_t x = static_cast<uint32_t>(key) * 2654435761u + version;
  for (uint8_t& byte : value) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(x >> 24);
  }
  return value;
}

class ValueSink final : public EntrySink {
 public:
  bool inline_value(int64_t /*key*/, std::span<const uint8_t> value) override {
    got.assign(value.begin(), value.end());
    return true;
  }
  uint8_t* overflow_value(int64_t /*key*/, uint64_t length) override {
    got.assign(length, 0);
    return got.data();
  }
  Bytes got;
};

// Point lookups of values one to four chain pages long, on several threads,
// while one thread keeps replacing the values of other keys of the same leaf
// (their chains freed and written anew from the freelist), committing and
// rolling back, with a cache budget at times small enough that the lookups'
// walks load and evict pages: every lookup gets its value whole.
TEST(ConcurrencyTest, PointLookupsOfLongValuesWhileAWriterReplacesOthers) {
  CrashSimFileOps sim;
  auto pager = std::move(*Pager::open("/db/store.qel", sim));
  ASSERT_OK(pager->begin_write());
  const uint32_t root = *pager->append_page();
  ASSERT_OK(write_empty_leaf(*pager, root));
  constexpr int64_t kKeys = 16;  // even keys stay, odd keys are rewritten
  auto length_of = [](int64_t key, uint32_t version) -> size_t {
    return 8158 + ((static_cast<size_t>(key) + version) % 4) * 8184 + static_cast<size_t>(key);
  };
  for (int64_t key = 0; key < kKeys; ++key) {
    ASSERT_OK(tree_insert(*pager, root, key, long_value(key, 0, length_of(key, 0))));
  }
  ASSERT_OK(pager->commit());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lookups{0};
  std::atomic<int> failures{0};
  auto reader = [&](uint32_t seed) {
    uint32_t x = seed;
    while (!stop.load()) {
      x = x * 1103515245u + 12345u;
      const int64_t key = 2 * static_cast<int64_t>((x >> 16) % (kKeys / 2));
      ValueSink sink;
      auto found = tree_get_into(*pager, root, key, sink);
      if (!found || !*found || sink.got != long_value(key, 0, length_of(key, 0))) failures.fetch_add(1);
      lookups.fetch_add(1);
    }
  };
  const uint32_t committed = run_with_writer(*pager, 6, stop, reader, [&](uint32_t version) {
    for (int64_t key = 1; key < kKeys; key += 2) {
      if (!tree_insert(*pager, root, key, long_value(key, version, length_of(key, version)))) return false;
    }
    return true;
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(lookups.load(), 0u);
  ASSERT_GT(committed, 0u);
  for (int64_t key = 0; key < kKeys; ++key) {
    const uint32_t expected = key % 2 == 0 ? 0 : committed;
    ValueSink sink;
    ASSERT_TRUE(*tree_get_into(*pager, root, key, sink));
    EXPECT_EQ(sink.got, long_value(key, expected, length_of(key, expected))) << key;
  }
}

}  // namespace
}  // namespace qel::store
