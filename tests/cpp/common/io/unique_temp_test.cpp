// replace_file: a crash at any call of a replacement leaves nothing that the
// next replacement does not remove, a writer at work keeps its temporary
// file (of this release or an earlier one), another target's files are never
// touched, and two writers of one target never break each other; through
// unnamed files and through named ones (a layer that refuses unnamed files).
#include "common/io/unique_temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/clock/wall_clock.h"
#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"

namespace qel::io {
namespace {

namespace fs = std::filesystem;
using testing::CallKind;
using testing::CrashSimFileOps;
using testing::FaultFileOps;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Targets "t.a" and "t.b" have prefixes of their own; earlier releases named
// the temporary files of both after their stem, "t.tmp".
TempNames temp_names_of(const std::string& target) {
  const size_t dot = target.rfind('.');
  const bool has_extension = dot != std::string::npos && target.find('/', dot) == std::string::npos;
  return TempNames{target + ".tmp", (has_extension ? target.substr(0, dot) : target) + ".tmp"};
}

Result<void, ReplaceError> replace_with(FileOps& ops, const std::string& target, const std::string& text) {
  return replace_file(ops, target, temp_names_of(target), [&](File& file) -> Result<void, IoError> {
    // Several writes and a sync, so a crash can fall between them.
    const std::vector<uint8_t> bytes = bytes_of(text);
    const size_t half = bytes.size() / 2;
    QEL_TRY(write_all_at(file, std::span(bytes).first(half), 0));
    QEL_TRY(write_all_at(file, std::span(bytes).subspan(half), half));
    return file.sync_all();
  });
}

// Refuses unnamed files, as a file system without O_TMPFILE does.
void refuse_unnamed(FaultFileOps& ops) {
  FaultFileOps::Rule rule;
  rule.kind = CallKind::CreateUnnamed;
  rule.err = EOPNOTSUPP;
  rule.sticky = true;
  ops.add_rule(rule);
}

std::vector<std::string> names_in(CrashSimFileOps& sim, const std::string& dir) {
  auto names = sim.list_dir(dir);
  EXPECT_TRUE(names);
  return names ? *names : std::vector<std::string>{};
}

// A crash at every call of a replacement, as the process dying (the kernel
// keeps what was done) and as a power cut: the target is the old or the new
// file whole, and after the next replacement the folder holds the target
// and nothing else.
TEST(ReplaceFile, ACrashAtAnyCallLeavesNothingPastTheNextReplacement) {
  const std::string target = "d/t";
  for (const bool named : {false, true}) {
    for (const auto mode : {CrashSimFileOps::CrashMode::ProcessCrash, CrashSimFileOps::CrashMode::PowerLoss}) {
      bool finished = false;
      for (uint64_t crash_at = 0; !finished; ++crash_at) {
        SCOPED_TRACE(::testing::Message() << "named " << named << " mode " << int(mode) << " crash at " << crash_at);
        CrashSimFileOps sim;
        sim.put_file(target, bytes_of("old contents"));
        // A leftover of an earlier crash, its writer gone.
        sim.put_file("d/t.tmp.qel-00000000000000ab", bytes_of("half"));
        FaultFileOps ops(sim);
        if (named) refuse_unnamed(ops);
        sim.crash_at_call(crash_at);
        finished = replace_with(ops, target, "new contents, longer").ok() && !sim.crashed();
        auto rebooted = sim.after_crash(mode, crash_at);
        const auto after = rebooted->contents(target);
        ASSERT_TRUE(after);
        EXPECT_TRUE(*after == bytes_of("old contents") || *after == bytes_of("new contents, longer"));

        FaultFileOps next(*rebooted);
        if (named) refuse_unnamed(next);
        ASSERT_TRUE(replace_with(next, target, "third"));
        EXPECT_EQ(rebooted->contents(target), bytes_of("third"));
        EXPECT_EQ(names_in(*rebooted, "d"), std::vector<std::string>{"t"});
      }
    }
  }
}

class ReplaceFileOnDisk : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel_replace_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam()) refuse_unnamed(ops_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  FaultFileOps ops_{FileOps::posix()};
};

// A second process holding flock on files, as a writer at work does, until
// release() or the end of the holder.
class LockHolder {
 public:
  explicit LockHolder(const std::vector<std::string>& paths) {
    int to_child[2];
    int to_parent[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
      }
      const char ready = 'r';
      if (::write(to_parent[1], &ready, 1) != 1) ::_exit(1);
      char ignored;
      while (::read(to_child[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    release_fd_ = to_child[1];
    char ready = 0;
    locked_ = ::read(to_parent[0], &ready, 1) == 1 && ready == 'r';
    ::close(to_parent[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }
  // Ends the holder; the system drops its locks.
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

// The clock the sweep reads in the tests below: fixed, so that file ages are
// exact to the nanosecond.
std::atomic<int64_t> test_now_ns{0};

class FixedClock {
 public:
  FixedClock() {
    test_now_ns.store(wall_clock_ns());
    set_wall_clock_for_testing([] { return test_now_ns.load(); });
  }
  ~FixedClock() { set_wall_clock_for_testing(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

  // Sets the file's mtime to `age_ns` before now.
  static void age(const std::string& path, int64_t age_ns) {
    const int64_t mtime = test_now_ns.load() - age_ns;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime / 1'000'000'000, mtime % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
};

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kHour = 3600 * kSecond;

// Which files a replacement of "t.a" removes. Files of this release's form
// and of its own prefix go once their lock can be taken; files of the
// earlier form (its stem's prefix, unlocked by older releases' writers) go only
// once an hour old; everything else stays: "t.b"'s files, malformed names.
TEST_P(ReplaceFileOnDisk, RemovesOnlyTheTargetsOwnLeftoversOfGoneWriters) {
  struct Case {
    const char* name;
    int64_t age_ns;
    bool locked;  // by a second process, until the second replacement
    bool kept;    // by the first replacement
    bool kept_once_unlocked;
  };
  const Case cases[] = {
      // This release's form, "t.a"'s own: the lock decides, not the age.
      {"t.a.tmp.qel-0123456789abcdef", 0, false, false, false},
      {"t.a.tmp.qel-fedcba9876543210", 0, true, true, false},
      {"t.a.tmp.qel-1111111111111111", 2 * kHour, true, true, false},
      // The earlier form, of "t.a" or "t.b" alike: the age decides, and a
      // lock, should anyone hold one, still keeps it.
      {"t.tmp.2222222222222222", 0, false, true, true},
      {"t.tmp.3333333333333333", kHour - 1, false, true, true},
      {"t.tmp.4444444444444444", kHour, false, false, false},
      {"t.tmp.5555555555555555", 30 * kHour, false, false, false},
      {"t.tmp.6666666666666666", 2 * kHour, true, true, false},
      // Another target's files, of either form, abandoned and old.
      {"t.b.tmp.qel-0123456789abcdef", 2 * kHour, false, true, true},
      {"t.tmp.qel-0123456789abcdef", 2 * kHour, false, true, true},
      {"t.a.tmp.0123456789abcdef", 2 * kHour, false, true, true},
      {"u.tmp.0123456789abcdef", 2 * kHour, false, true, true},
      // Not of either form.
      {"t.a.tmp.qel-0123456789ABCDEF", 2 * kHour, false, true, true},
      {"t.a.tmp.qel-0123456789abcde", 2 * kHour, false, true, true},
      {"t.a.tmp.qel-0123456789abcdef0", 2 * kHour, false, true, true},
      {"t.a.tmp.qel0123456789abcdef", 2 * kHour, false, true, true},
      {"t.a.tmp.qel-", 2 * kHour, false, true, true},
      {"t.tmp.0123456789abcde", 2 * kHour, false, true, true},
      {"t.tmp.0123456789ABCDEF", 2 * kHour, false, true, true},
      {"t.tmp", 2 * kHour, false, true, true},
  };
  FixedClock clock;
  const std::string target = path("t.a");
  std::vector<std::string> locked;
  for (const Case& c : cases) {
    std::ofstream(path(c.name)) << "x";
    FixedClock::age(path(c.name), c.age_ns);
    if (c.locked) locked.push_back(path(c.name));
  }
  auto expected = [&](bool unlocked) {
    std::vector<std::string> out{"t.a"};
    for (const Case& c : cases) {
      if (unlocked ? c.kept_once_unlocked : c.kept) out.emplace_back(c.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  LockHolder holder(locked);
  ASSERT_TRUE(holder.locked());

  ASSERT_TRUE(replace_with(ops_, target, "new"));
  EXPECT_EQ(names(), expected(false));
  holder.release();  // the writers are gone now
  ASSERT_TRUE(replace_with(ops_, target, "newer"));
  EXPECT_EQ(names(), expected(true));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
}

// A writer of an earlier release at work beside this one: it writes its
// temporary file slowly, unlocked, under the earlier form, and renames it
// over the target; the replacements meanwhile never take its file.
TEST_P(ReplaceFileOnDisk, AnEarlierReleasesWriterAtWorkKeepsItsFile) {
  const std::string target = path("t.a");
  ASSERT_TRUE(replace_with(ops_, target, "first"));
  constexpr int kSaves = 10;
  const pid_t earlier = ::fork();
  ASSERT_GE(earlier, 0);
  if (earlier == 0) {
    for (int save = 0; save < kSaves; ++save) {
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016x", 0xe0 + save);
      const std::string name = path(std::string("t.tmp.") + digits);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) ::_exit(10);
      for (int chunk = 0; chunk < 20; ++chunk) {
        if (::write(fd, "earlier ", 8) != 8) ::_exit(11);
        ::usleep(500);
      }
      ::close(fd);
      if (::rename(name.c_str(), target.c_str()) != 0) ::_exit(12);
    }
    ::_exit(0);
  }
  int failures = 0;
  int saves = 0;
  int status = 0;
  while (::waitpid(earlier, &status, WNOHANG) == 0 || saves < 20) {
    if (!replace_with(ops_, target, "this release")) ++failures;
    ++saves;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the earlier writer's file was taken";
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"t.a"});
}

// A failed write or rename leaves the target and no temporary file; the
// step is reported.
TEST_P(ReplaceFileOnDisk, AFailedReplacementLeavesTheTargetAndNoTemporary) {
  const std::string target = path("t");
  std::ofstream(target) << "old";
  struct Case {
    CallKind kind;
    ReplaceError::Step step;
  };
  for (const Case& c :
       {Case{CallKind::Write, ReplaceError::Step::Write}, Case{CallKind::SyncAll, ReplaceError::Step::Write},
        Case{CallKind::Link, ReplaceError::Step::Rename}, Case{CallKind::Rename, ReplaceError::Step::Rename}}) {
    if (GetParam() && c.kind == CallKind::Link) continue;  // named files are never linked
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.err = EIO;
    rule.sticky = true;
    ops_.add_rule(rule);
    auto replaced = replace_with(ops_, target, "new");
    ops_.clear_rules();
    if (GetParam()) refuse_unnamed(ops_);
    if (c.kind == CallKind::Link) {
      // An unnamed file that cannot be named is written again as a named one.
      ASSERT_TRUE(replaced) << testing::call_kind_name(c.kind);
      std::ofstream(target) << "old";
    } else {
      ASSERT_FALSE(replaced) << testing::call_kind_name(c.kind);
      EXPECT_EQ(replaced.error().step, c.step) << testing::call_kind_name(c.kind);
      EXPECT_EQ(replaced.error().error.os_code(), EIO);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"t"}) << testing::call_kind_name(c.kind);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  }
}

// A file system without flock (ENOLCK) still saves; with nobody able to
// lock, nothing is swept either, not even an hour-old file of the earlier
// form.
TEST_P(ReplaceFileOnDisk, SavesWhereFilesCannotBeLocked) {
  const std::string target = path("t");
  FixedClock clock;
  for (const char* name : {"t.tmp.0123456789abcdef", "t.tmp.qel-0123456789abcdef"}) {
    std::ofstream(path(name)) << "x";
    FixedClock::age(path(name), 2 * kHour);
  }
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Lock;
  rule.err = ENOLCK;
  rule.sticky = true;
  ops_.add_rule(rule);
  auto replaced = replace_with(ops_, target, "new");
  ASSERT_TRUE(replaced) << replaced.error().error.message();
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "t.tmp.0123456789abcdef", "t.tmp.qel-0123456789abcdef"}));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

// Two writers replacing one target at once, each sweeping the folder first:
// neither ever fails, and the target is always one of the two files whole.
TEST_P(ReplaceFileOnDisk, TwoWritersOfOneTargetNeverBreakEachOther) {
  const std::string target = path("t");
  const std::string first(5000, 'a');
  const std::string second(7000, 'b');
  ASSERT_TRUE(replace_with(ops_, target, first));
  const char* env = std::getenv("QEL_STRESS_SECONDS");
  const double seconds = env != nullptr ? std::strtod(env, nullptr) : 1.0;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> saves{0};
  auto writer = [&](const std::string& text) {
    while (!stop.load()) {
      if (!replace_with(ops_, target, text)) failures.fetch_add(1);
      saves.fetch_add(1);
    }
  };
  std::thread a(writer, first);
  std::thread b(writer, second);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline || saves.load() < 40) {
    std::ifstream in(target);
    const std::string got(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(got == first || got == second) << got.size();
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"t"});
}

INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, ReplaceFileOnDisk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Named" : "Unnamed");
                         });

}  // namespace
}  // namespace qel::io
