// replace_file: a crash at any call of a replacement leaves nothing that the
// next replacement does not remove, a writer at work keeps its temporary
// file, and two writers of one target never break each other; through
// unnamed files and through named ones (a layer that refuses unnamed files).
#include "common/io/unique_temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"

namespace qel::io {
namespace {

namespace fs = std::filesystem;
using testing::CallKind;
using testing::CrashSimFileOps;
using testing::FaultFileOps;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Result<void, ReplaceError> replace_with(FileOps& ops, const std::string& target, const std::string& text) {
  return replace_file(ops, target, target + ".tmp", [&](File& file) -> Result<void, IoError> {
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
        sim.put_file("d/t.tmp.00000000000000ab", bytes_of("half"));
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

// A leftover whose lock can be taken goes; one whose writer holds its lock,
// in this process or another, stays; files of other names stay.
TEST_P(ReplaceFileOnDisk, RemovesLeftoversOfGoneWritersOnly) {
  const std::string target = path("t");
  for (const char* name : {"t.tmp.0123456789abcdef", "t.tmp.fedcba9876543210", "t.tmp.0123456789ABCDEF",
                           "t.tmp.0123456789abcde", "t.tmp", "u.tmp.0123456789abcdef"}) {
    std::ofstream(path(name)) << "x";
  }
  // A writer at work: another open file description holds the lock.
  const int held = ::open(path("t.tmp.fedcba9876543210").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(replace_with(ops_, target, "new"));
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "t.tmp", "t.tmp.0123456789ABCDEF", "t.tmp.0123456789abcde",
                                               "t.tmp.fedcba9876543210", "u.tmp.0123456789abcdef"}));
  ::close(held);  // its writer is gone now
  ASSERT_TRUE(replace_with(ops_, target, "newer"));
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "t.tmp", "t.tmp.0123456789ABCDEF", "t.tmp.0123456789abcde",
                                               "u.tmp.0123456789abcdef"}));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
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
// lock, nothing is swept either.
TEST_P(ReplaceFileOnDisk, SavesWhereFilesCannotBeLocked) {
  const std::string target = path("t");
  std::ofstream(path("t.tmp.0123456789abcdef")) << "x";
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Lock;
  rule.err = ENOLCK;
  rule.sticky = true;
  ops_.add_rule(rule);
  auto replaced = replace_with(ops_, target, "new");
  ASSERT_TRUE(replaced) << replaced.error().error.message();
  EXPECT_EQ(names(), (std::vector<std::string>{"t", "t.tmp.0123456789abcdef"}));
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
