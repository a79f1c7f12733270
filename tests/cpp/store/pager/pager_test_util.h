// Helpers shared by the pager tests: page images with recognisable contents
// and whole-store snapshots to compare a reopened store against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/io/testing/crash_sim_file_ops.h"
#include "store/pager.h"

namespace qel::store::test {

// A page whose usable bytes are a pattern derived from `seed`.
inline PageBuf pattern_page(uint32_t seed) {
  PageBuf page(kPageSize, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t idx = 0; idx < kUsableSize; ++idx) {
    x = x * 1103515245u + 12345u;
    page[idx] = static_cast<uint8_t>(x >> 24);
  }
  return page;
}

// Every page 1..page count as the pager sees it (usable bytes only, so the
// comparison does not care whether the checksum was stamped by the cache).
using StoreImage = std::map<uint32_t, PageBuf>;

inline Result<StoreImage, StoreError> snapshot(Pager& pager) {
  QEL_ASSIGN_OR_RETURN(const uint32_t count, pager.db_size());
  StoreImage image;
  for (uint32_t page_no = 1; page_no <= count; ++page_no) {
    QEL_ASSIGN_OR_RETURN(PageBuf page, pager.read_page(page_no));
    page.resize(kUsableSize);
    image[page_no] = std::move(page);
  }
  return image;
}

// Opens the store at `path` on `disk` (a disk after a crash) and reads it
// whole; a failed open or read is a test failure, reported with `where`.
inline std::optional<StoreImage> reopened_image(io::FileOps& disk, const std::string& path, const std::string& where) {
  auto pager = Pager::open(path, disk);
  if (!pager) {
    ADD_FAILURE() << where << ": reopen failed: " << pager.error().display();
    return std::nullopt;
  }
  auto image = snapshot(**pager);
  if (!image) {
    ADD_FAILURE() << where << ": reading the store failed: " << image.error().display();
    return std::nullopt;
  }
  const uint64_t file_length = *(*pager)->file_length();
  const uint64_t extent = uint64_t{*(*pager)->db_size()} * kPageSize;
  EXPECT_EQ(file_length, extent) << where << ": file of " << file_length / kPageSize << " pages, header count "
                                 << extent / kPageSize;
  return std::move(*image);
}

// Makes the store at `path` a file of a release before store ids: page 1
// with bytes 44..59 zero (its checksum made again).
inline void remove_store_id(io::testing::CrashSimFileOps& sim, const std::string& path) {
  std::vector<uint8_t> bytes = *sim.contents(path);
  std::fill(bytes.begin() + kHeaderStoreIdOffset, bytes.begin() + kHeaderStoreIdOffset + 16, uint8_t{0});
  stamp_checksum(bytes.data());
  sim.put_file(path, bytes);
}

// The store id in the main file's page 1, as a fresh process would read it
// before any log is copied in.
inline StoreId id_on_disk(io::testing::CrashSimFileOps& sim, const std::string& path) {
  StoreId id{};
  std::memcpy(id.data(), sim.contents(path)->data() + kHeaderStoreIdOffset, id.size());
  return id;
}

inline std::string describe(const StoreImage& image) { return std::to_string(image.size()) + " pages"; }

// Both StoreError and the file layer's IoError, as the store displays them.
inline std::string error_text(const StoreError& error) { return error.display(); }

#define ASSERT_OK(expr)                                                            \
  do {                                                                             \
    auto&& ok_result_ = (expr);                                                    \
    ASSERT_TRUE(ok_result_) << ::qel::store::test::error_text(ok_result_.error()); \
  } while (0)

#define EXPECT_ERR_TEXT(expr, text)                                         \
  do {                                                                      \
    auto&& err_result_ = (expr);                                            \
    ASSERT_FALSE(err_result_) << "expected failure: " << (text);            \
    EXPECT_EQ(::qel::store::test::error_text(err_result_.error()), (text)); \
  } while (0)

}  // namespace qel::store::test
