#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/io/file_ops.h"

namespace qel::io {
namespace {

namespace fs = std::filesystem;

// A path with a NUL inside names, at the system call, the shorter path
// before it. Every call refuses it and leaves that file alone.
TEST(PosixFileOps, PathsWithANulAreRefusedAndTouchNothing) {
  const fs::path dir = fs::temp_directory_path() / ("qel_nul_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string real = (dir / "data").string();
  std::ofstream(real) << "keep";
  const std::string cut = real + std::string("\0b", 2);
  FileOps& ops = FileOps::posix();

  auto opened = ops.open(cut, OpenMode::ReadWriteCreateTruncate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().os_code(), EINVAL);
  auto removed = ops.remove(cut);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().os_code(), EINVAL);
  auto renamed = ops.rename(real, cut);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().os_code(), EINVAL);
  auto renamed_from = ops.rename(cut, real + ".moved");
  ASSERT_FALSE(renamed_from);
  EXPECT_EQ(renamed_from.error().os_code(), EINVAL);
  auto size = ops.file_size(cut);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().os_code(), EINVAL);
  auto synced = ops.sync_dir(dir.string() + std::string("\0x", 2));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().os_code(), EINVAL);

  std::ifstream in(real);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  fs::remove_all(dir);
}

// Writes are cut into system calls of a bounded size, some of them in the
// middle of a part: every byte must still land once, at its own offset.
TEST(PosixFileOps, LongWritesLandWholeWhateverTheirParts) {
  const fs::path dir = fs::temp_directory_path() / ("qel_long_write_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "data").string();
  FileOps& ops = FileOps::posix();
  struct Case {
    const char* name;
    std::vector<size_t> parts;  // sizes, written back to back at offset 8192
  };
  const std::vector<Case> cases = {
      {"one 3 MiB part", {3u << 20}},
      {"pages past several calls", std::vector<size_t>(300, 8192)},
      {"parts cut mid-way", {100000, 300000, 1, 700001, 262144, 5}},
      {"more parts than one call takes", std::vector<size_t>(2500, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = ops.open(path, OpenMode::ReadWriteCreateTruncate);
    ASSERT_TRUE(opened);
    File& file = **opened;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<std::span<const uint8_t>> parts;
    std::vector<uint8_t> expected;
    uint32_t seed = 1;
    for (const size_t size : c.parts) {
      std::vector<uint8_t> bytes(size);
      for (uint8_t& byte : bytes) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      buffers.push_back(std::move(bytes));
    }
    for (const std::vector<uint8_t>& bytes : buffers) parts.emplace_back(bytes);
    ASSERT_TRUE(write_all_gather_at(file, parts, 8192));
    std::vector<uint8_t> back(expected.size());
    ASSERT_TRUE(read_exact_at(file, back, 8192));
    EXPECT_TRUE(back == expected);
    // The same bytes once more as one plain write, shifted by one.
    ASSERT_TRUE(write_all_at(file, expected, 1));
    ASSERT_TRUE(read_exact_at(file, back, 1));
    EXPECT_TRUE(back == expected);
    auto length = file.length();
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, 8192 + expected.size());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::io
