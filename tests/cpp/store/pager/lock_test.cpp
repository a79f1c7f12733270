// The writer's lock on the real POSIX backend: conflicts inside one process
// and across processes with the exact message, survives other descriptors of
// the file being closed, and dies with its holder (after which recovery runs).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "journal_end_hook.h"
#include "pager_test_util.h"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using test::pattern_page;
using test::snapshot;
using test::StoreImage;

const std::string kLockedText = "io error: store is locked: try_lock failed because the operation would block";

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel_lock_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "store.qel").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs Pager::open in a child process; returns its error text ("" = opened).
  std::string open_in_child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto pager = Pager::open(path_);
      const std::string text = pager ? "" : pager.error().display();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    return text;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LockTest, SecondOpenInTheSameProcessFailsUntilTheFirstCloses) {
  auto first = Pager::open(path_);
  ASSERT_OK(first);
  auto second = Pager::open(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), kLockedText);
  EXPECT_EQ(second.error().io_kind(), IoKind::WouldBlock);
  ASSERT_OK((*first)->close());
  ASSERT_OK(Pager::open(path_));
}

TEST_F(LockTest, OtherDescriptorsOfTheFileDoNotReleaseTheLock) {
  auto holder = Pager::open(path_);
  ASSERT_OK(holder);
  EXPECT_EQ(open_in_child(), kLockedText);
  // What journal replay, read-only opens and failed opens do in this process:
  // open and close other descriptors of the same file.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    auto reader = FileOps::posix().open(path_, OpenMode::ReadOnly);
    ASSERT_OK(reader);
  }
  { EXPECT_FALSE(Pager::open(path_)); }
  { std::ifstream in(path_, std::ios::binary); }
  EXPECT_EQ(open_in_child(), kLockedText);
  ASSERT_OK((*holder)->close());
  EXPECT_EQ(open_in_child(), "");
}

TEST_F(LockTest, KilledHolderReleasesTheLockAndItsHotJournalIsReplayed) {
  StoreImage committed;
  {
    auto pager = std::move(*Pager::open(path_));
    ASSERT_OK(pager->begin_write());
    for (uint32_t seed = 0; seed < 3; ++seed) {
      auto page_no = pager->append_page();
      ASSERT_OK(page_no);
      ASSERT_OK(pager->write_page(*page_no, pattern_page(seed)));
    }
    ASSERT_OK(pager->commit());
    committed = *snapshot(*pager);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Freezes just before the commit ends its journal: the journal is hot.
    test::JournalEndHook ops([fd = fds[1]] {
      (void)!::write(fd, "x", 1);
      for (;;) ::pause();
    });
    auto pager = Pager::open(path_, ops);
    if (!pager) ::_exit(2);
    ops.armed = true;
    if (!(*pager)->begin_write()) ::_exit(3);
    for (uint32_t page_no = 4; page_no <= 6; ++page_no) {
      if (!(*pager)->write_page(page_no, pattern_page(100 + page_no))) ::_exit(4);
    }
    if (!(*pager)->append_page()) ::_exit(5);
    (void)(*pager)->commit();  // freezes before the journal is ended
    ::_exit(6);
  }
  ::close(fds[1]);
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the child never reached its commit";
  ::close(fds[0]);
  EXPECT_EQ(Pager::open(path_).error().display(), kLockedText);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(path_ + ".journal"));

  auto pager = Pager::open(path_);
  ASSERT_OK(pager);
  EXPECT_FALSE(fs::exists(path_ + ".journal"));  // replayed and deleted
  EXPECT_EQ(*snapshot(**pager), committed);
}

}  // namespace
}  // namespace qel::store
