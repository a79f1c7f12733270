#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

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
  EXPECT_EQ(opened.error().os_code, EINVAL);
  auto removed = ops.remove(cut);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().os_code, EINVAL);
  auto renamed = ops.rename(real, cut);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().os_code, EINVAL);
  auto renamed_from = ops.rename(cut, real + ".moved");
  ASSERT_FALSE(renamed_from);
  EXPECT_EQ(renamed_from.error().os_code, EINVAL);
  auto size = ops.file_size(cut);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().os_code, EINVAL);
  auto synced = ops.sync_dir(dir.string() + std::string("\0x", 2));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().os_code, EINVAL);

  std::ifstream in(real);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::io
