#include "common/io/whole_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace qel::io {
namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel_whole_file_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// Both readers return every byte, past the read loop's chunk size too; the
// prefix reader keeps exactly the bytes asked for, whatever chunk the limit
// falls in, and counts the whole length.
TEST_F(WholeFile, ReadsEveryByteOfARegularFile) {
  std::string big(200'000, '\0');
  for (size_t idx = 0; idx < big.size(); ++idx) big[idx] = static_cast<char>(idx * 7 + idx / 251);
  for (const std::string& content : {std::string(), std::string("x"), big}) {
    SCOPED_TRACE(content.size());
    const std::string path = write("data", content);
    auto whole = read_whole_file(path);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, content);
    auto regular = read_regular_file(path);
    ASSERT_TRUE(regular);
    EXPECT_EQ(*regular, content);
    for (const size_t limit : {size_t{0}, size_t{1}, size_t{65'537}, big.size(), SIZE_MAX}) {
      SCOPED_TRACE(limit);
      auto prefix = read_file_prefix(path, limit);
      ASSERT_TRUE(prefix);
      EXPECT_EQ(prefix->bytes, content.substr(0, limit));
      EXPECT_EQ(prefix->length, content.size());
    }
  }
  auto missing = read_file_prefix((dir_ / "missing").string(), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

// What a path that is no readable regular file reports, with the text users
// see in the cores' messages.
TEST_F(WholeFile, RefusalsCarryTheSystemsText) {
  const std::string missing = (dir_ / "missing").string();
  const std::string folder = dir_.string();
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string with_nul = write("real", "keep") + std::string("\0b", 2);

  struct Case {
    std::string path;
    int os_code;
    std::string text;
  };
  const Case cases[] = {
      {missing, ENOENT, "No such file or directory (os error 2)"},
      {folder, EISDIR, "Is a directory (os error 21)"},
      // Refused at once: a blocking open would wait for a writer forever.
      {fifo, 0, "not a regular file"},
      {with_nul, EINVAL, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_regular_file(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().os_code(), c.os_code);
    EXPECT_EQ(read.error().display_with_code(), c.text);
  }
  auto missing_whole = read_whole_file(missing);
  ASSERT_FALSE(missing_whole);
  EXPECT_TRUE(missing_whole.error().is_not_found());
  auto nul_whole = read_whole_file(with_nul);
  ASSERT_FALSE(nul_whole);
  EXPECT_EQ(nul_whole.error().os_code(), EINVAL);
}

// The descriptor handed out reads blocking again, so a caller's read loop
// needs no EAGAIN case.
TEST_F(WholeFile, OpenRegularFileHandsOutABlockingDescriptor) {
  const std::string path = write("data", "abc");
  auto fd = open_regular_file(path);
  ASSERT_TRUE(fd);
  const int flags = ::fcntl(*fd, F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
}

}  // namespace
}  // namespace qel::io
