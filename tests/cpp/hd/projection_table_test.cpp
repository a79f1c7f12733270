/*
 * Tests how a projection table is chosen, verified, decoded and cached. A cell takes
 * projection.bin from the directory named by its environment variable, or else its built-in bytes,
 * and checks length and SHA-256 before handing out a float pointer. A failed load is tried again
 * on the next get(), while a successful one is kept by that cell. The fixture supplies a private
 * directory, a valid 384-byte table and its digest. Environment variables belong to the whole
 * process, so the fixture clears its own before and after each case.
 */
#include "hd/projection_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/hash/sha256.h"

namespace qel::hd {

// Declared outside the unnamed namespace, since inside it the function would have internal linkage
// and could not name a definition from another translation unit.
std::span<const uint8_t> embedded_sample_bytes();

namespace {

namespace fs = std::filesystem;

// A cell of its own (own variable, small table) so every case starts unloaded
// and can be told apart from the process-wide table.
constexpr const char* kTestEnvVar = "QEL_HD_TEST_PROJECTION_FIXTURES";

// The salt changes the content without changing the length, which separates digest faults from
// length faults. With the same salt a shorter table is a prefix of a longer one; salt 1 starts 1,
// 32, 63, 94.
std::vector<uint8_t> table_bytes(uint8_t salt, size_t size = 4 * 96) {
  std::vector<uint8_t> bytes(size);
  for (size_t idx = 0; idx < size; ++idx) bytes[idx] = static_cast<uint8_t>(idx * 31 + salt);
  return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // Truncation drops any longer earlier content, and the stream closes on return, so the bytes are
  // written out before a following get().
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ProjectionTableCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and cases apart; the removal below clears
    // leftovers if an id is reused.
    dir_ = fs::temp_directory_path() / ("hd_table_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    good_ = table_bytes(1);
    // Derived from good_, so check() matches it by construction. Both members outlive any cell
    // created in a test body.
    digest_ = to_hex(sha256(good_.data(), good_.size()));
    unsetenv(kTestEnvVar);
  }
  void TearDown() override {
    unsetenv(kTestEnvVar);
    fs::remove_all(dir_);
  }
  ProjectionCheck check() const { return {good_.size(), digest_}; }
  void point_at_dir() { setenv(kTestEnvVar, dir_.c_str(), 1); }
  fs::path fixture() const { return dir_ / "projection.bin"; }

  // size is in bytes and must not exceed the table. Comparing the result with file bytes works
  // where floats are stored little-endian.
  static std::vector<uint8_t> as_bytes(const float* table, size_t size) {
    const auto* raw = reinterpret_cast<const uint8_t*>(table);
    return std::vector<uint8_t>(raw, raw + size);
  }

  fs::path dir_;
  std::vector<uint8_t> good_;
  std::string digest_;
};

TEST(EmbeddedBytes, IncbinCarriesTheFileVerbatim) {
  std::ifstream in(QEL_HD_EMBED_SAMPLE_PATH, std::ios::binary);
  const std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file would also give an empty vector, which could then match an empty embedding.
  ASSERT_FALSE(expected.empty());
  const auto embedded = embedded_sample_bytes();
  EXPECT_EQ(std::vector<uint8_t>(embedded.begin(), embedded.end()), expected);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(embedded.data()) % 64, 0u);
}

TEST_F(ProjectionTableCellTest, VerifyChecksLengthThenDigestAndDecodesLittleEndian) {
  auto decoded = verify_projection(good_, check());
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->size(), good_.size() / 4);
  // Compares bits, not floats, because an arbitrary pattern might be a NaN, which is unequal to
  // itself. The first four bytes 1, 32, 63, 94 must give 0x5E3F2001.
  uint32_t first_bits;
  std::memcpy(&first_bits, &(*decoded)[0], 4);
  EXPECT_EQ(first_bits,
            uint32_t{good_[0]} | uint32_t{good_[1]} << 8 | uint32_t{good_[2]} << 16 | uint32_t{good_[3]} << 24);

  // 380 bytes are still a whole number of floats, so the exact length must be compared, not just
  // divisibility by 4.
  auto short_table = verify_projection(std::span(good_).first(good_.size() - 4), check());
  ASSERT_FALSE(short_table.ok());
  EXPECT_NE(short_table.error().message().find("projection matrix length is not 384 bytes"), std::string::npos)
      << short_table.error().message();

  // Same length as the good table, so only the digest can reject it.
  auto drifted = table_bytes(2);
  auto wrong = verify_projection(drifted, check());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("projection matrix hash drifted from the locked value"), std::string::npos);
  EXPECT_NE(wrong.error().message().find(digest_), std::string::npos);
}

TEST_F(ProjectionTableCellTest, SourceSelection) {
  // Variable unset: the built-in bytes.
  {
    // Each block makes a new cell, since one that has loaded would keep its table and ignore the
    // changed setup.
    ProjectionTableCell cell(check(), good_, kTestEnvVar);
    auto table = cell.get();
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(as_bytes(*table, good_.size()), good_);
  }
  // Variable set, no file there (or a directory in its place): built-in, silently.
  point_at_dir();
  {
    ProjectionTableCell cell(check(), good_, kTestEnvVar);
    EXPECT_TRUE(cell.get().ok());
  }
  fs::create_directory(fixture());
  {
    ProjectionTableCell cell(check(), good_, kTestEnvVar);
    EXPECT_TRUE(cell.get().ok());
  }
  fs::remove(fixture());
  // Variable not valid UTF-8: counts as unset, even if such a directory holds a bad file.
  {
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. The 8-byte file inside would cause a length
    // fault if it were read, so success shows that the built-in table was used.
    const fs::path odd_dir = dir_ / "\xff\xfe";
    fs::create_directory(odd_dir);
    write_file(odd_dir / "projection.bin", table_bytes(9, 8));
    setenv(kTestEnvVar, odd_dir.c_str(), 1);
    ProjectionTableCell cell(check(), good_, kTestEnvVar);
    EXPECT_TRUE(cell.get().ok());
  }
}

TEST_F(ProjectionTableCellTest, BadFixtureNeverFallsBackAndIsRetriedUntilFixed) {
  point_at_dir();
  // The built-in table is valid here, yet a bad fixture must still fail.
  ProjectionTableCell cell(check(), good_, kTestEnvVar);
  struct Step {
    std::vector<uint8_t> content;
    const char* expected_fault;
  };
  // The 385-byte case begins with the whole valid table, so the surplus byte must be noticed. An
  // empty file is a fault, unlike an absent one. The last step has the right length and fails on
  // the digest.
  const Step steps[] = {
      {table_bytes(1, 100), "projection matrix length is not 384 bytes (got 100"},
      {table_bytes(1, 385), "projection matrix length is not 384 bytes (got 385"},
      {table_bytes(1, 4000), "projection matrix length is not 384 bytes (got 4000"},
      {{}, "projection matrix length is not 384 bytes (got 0"},
      {table_bytes(3), "projection matrix hash drifted from the locked value"},
  };
  uint64_t attempts = 0;
  for (const Step& step : steps) {
    write_file(fixture(), step.content);
    auto table = cell.get();
    ASSERT_FALSE(table.ok());
    EXPECT_NE(table.error().message().find(step.expected_fault), std::string::npos) << table.error().message();
    // Each failed get() must count as exactly one attempt, so a failure is neither cached nor
    // retried internally.
    EXPECT_EQ(cell.load_attempts(), ++attempts);
  }
  write_file(fixture(), good_);
  auto table = cell.get();
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(as_bytes(*table, good_.size()), good_);
  // Loaded for good: neither the variable nor the file is consulted again.
  write_file(fixture(), table_bytes(4, 8));
  unsetenv(kTestEnvVar);
  auto again = cell.get();
  ASSERT_TRUE(again.ok());
  // Equal pointers show the very same table is returned, so earlier callers' pointers still match
  // it.
  EXPECT_EQ(*again, *table);
  // Five failures and one successful load make six; the final get() adds none.
  EXPECT_EQ(cell.load_attempts(), attempts + 1);
}

TEST_F(ProjectionTableCellTest, EmptyBuiltInFailsWithTheLengthFault) {
  // SetUp left the variable unset, so the empty built-in is what gets checked, giving an error
  // instead of an empty table.
  ProjectionTableCell cell(check(), {}, kTestEnvVar);
  auto table = cell.get();
  ASSERT_FALSE(table.ok());
  EXPECT_NE(table.error().message().find("projection matrix length is not 384 bytes (got 0"), std::string::npos);
}

TEST_F(ProjectionTableCellTest, ConcurrentFirstCallersShareOneLoad) {
  point_at_dir();
  write_file(fixture(), good_);
  // With no built-in bytes, success can only come from the fixture file.
  ProjectionTableCell cell(check(), {}, kTestEnvVar);
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  // Sized up front so that each thread writes its own element without a lock; the joins come
  // before any element is read.
  std::vector<const float*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < kThreads; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      ready.fetch_add(1);
      // Holds every thread until all have started, so that their first get() calls overlap.
      while (ready.load() < kThreads) {
      }
      auto table = cell.get();
      if (table.ok()) seen[thread_idx] = *table;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const float* table : seen) EXPECT_EQ(table, seen[0]);
  // Equality alone would also hold if every load had failed and left null.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(cell.load_attempts(), 1u);
}

}  // namespace
}  // namespace qel::hd
