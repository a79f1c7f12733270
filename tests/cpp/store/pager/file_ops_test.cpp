// The gathered write loop, on the real POSIX files and through the fault
// injector's short and interrupted transfers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "pager_test_util.h"
#include "store/io.h"

namespace qel::store {
namespace {

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;

// Parts of assorted sizes (empty ones included) and their concatenation.
struct Parts {
  std::vector<std::vector<uint8_t>> owned;
  std::vector<std::span<const uint8_t>> views;
  std::vector<uint8_t> joined;
};

Parts MakeParts(size_t count, uint64_t seed) {
  Parts parts;
  std::mt19937_64 rng(seed);
  for (size_t idx = 0; idx < count; ++idx) {
    std::vector<uint8_t> part(idx % 7 == 3 ? 0 : 1 + rng() % 300);
    for (uint8_t& byte : part) byte = static_cast<uint8_t>(rng());
    parts.joined.insert(parts.joined.end(), part.begin(), part.end());
    parts.owned.push_back(std::move(part));
  }
  for (const auto& part : parts.owned) parts.views.emplace_back(part);
  return parts;
}

TEST(FileOpsTest, GatheredWritesLandBackToBackOnARealFile) {
  // More parts than one system call takes, at an offset past the end.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qel_gather_" + std::to_string(::getpid()));
  const Parts parts = MakeParts(2500, 1);
  {
    auto file = FileOps::posix().open(path.string(), OpenMode::ReadWriteCreateTruncate);
    ASSERT_OK(file);
    (*file)->reserve(100, parts.joined.size());
    ASSERT_OK(write_all_gather_at(**file, parts.views, 100));
    EXPECT_EQ(*(*file)->length(), 100 + parts.joined.size());
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  ASSERT_EQ(bytes.size(), 100 + parts.joined.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 100, bytes.end()), parts.joined);
}

TEST(FileOpsTest, GatheredWritesRetryShortAndInterruptedTransfers) {
  const Parts parts = MakeParts(40, 2);
  for (const auto effect : {FaultFileOps::Effect::ShortWrite, FaultFileOps::Effect::Interrupted}) {
    CrashSimFileOps sim;
    FaultFileOps faults(sim);
    FaultFileOps::Rule rule;
    rule.kind = CallKind::Write;
    rule.effect = effect;
    rule.nth = 3;
    rule.sticky = effect == FaultFileOps::Effect::ShortWrite;  // every later part is cut in two
    faults.add_rule(rule);
    auto file = faults.open("/f", OpenMode::ReadWriteCreate);
    ASSERT_OK(file);
    ASSERT_OK(write_all_gather_at(**file, parts.views, 0));
    EXPECT_EQ(*sim.contents("/f"), parts.joined);
  }
  CrashSimFileOps sim;
  FaultFileOps faults(sim);
  FaultFileOps::Rule zero;
  zero.kind = CallKind::Write;
  zero.effect = FaultFileOps::Effect::ZeroWrite;
  faults.add_rule(zero);
  auto file = faults.open("/f", OpenMode::ReadWriteCreate);
  ASSERT_OK(file);
  EXPECT_ERR_TEXT(write_all_gather_at(**file, parts.views, 0), "io error: failed to write whole buffer");
}

}  // namespace
}  // namespace qel::store

namespace qel::store {
namespace {

// The simulator's model of a failed sync: the writes it could not flush are
// dropped (reads still see them), and a later sync that succeeds does not
// bring them back, which is how a store that retries a failed sync and
// trusts its data would lose it.
TEST(CrashSimTest, AFailedSyncDropsTheUnsyncedWritesForGood) {
  CrashSimFileOps sim;
  FaultFileOps faults(sim);
  auto file = std::move(*faults.open("/d/f", OpenMode::ReadWriteCreate));
  ASSERT_OK(faults.sync_dir("/d"));
  const std::vector<uint8_t> first(100, 1);
  const std::vector<uint8_t> second(50, 2);
  ASSERT_OK(write_all_at(*file, first, 0));
  ASSERT_OK(file->sync_all());
  ASSERT_OK(write_all_at(*file, second, 0));
  FaultFileOps::Rule rule;
  rule.kind = CallKind::SyncAll;
  faults.add_rule(rule);
  EXPECT_FALSE(file->sync_all());
  faults.clear_rules();
  ASSERT_OK(file->sync_all());  // the retry "succeeds"
  EXPECT_EQ((*sim.contents("/d/f"))[0], 2);
  const std::vector<uint8_t> third(10, 3);
  ASSERT_OK(write_all_at(*file, third, 90));
  ASSERT_OK(file->sync_all());
  auto disk = sim.after_crash(CrashSimFileOps::CrashMode::PowerLoss, 0);
  std::vector<uint8_t> expected = first;
  std::fill(expected.begin() + 90, expected.end(), 3);
  EXPECT_EQ(*disk->contents("/d/f"), expected);
}

// Adversarial crashes tear any write that made it, not only the last one.
TEST(CrashSimTest, AdversarialCrashesTearMoreThanOneWritePerFile) {
  int most_torn = 0;
  for (uint64_t seed = 0; seed < 64; ++seed) {
    CrashSimFileOps sim;
    auto file = std::move(*sim.open("/d/f", OpenMode::ReadWriteCreate));
    ASSERT_OK(sim.sync_dir("/d"));
    for (uint8_t block = 0; block < 8; ++block) {
      ASSERT_OK(write_all_at(*file, std::vector<uint8_t>(64, block + 1), uint64_t{block} * 64));
    }
    auto disk = sim.after_crash(CrashSimFileOps::CrashMode::Adversarial, seed);
    const auto bytes = *disk->contents("/d/f");
    int torn = 0;
    for (uint8_t block = 0; block < 8; ++block) {
      int present = 0;
      for (size_t idx = block * 64u; idx < std::min<size_t>(bytes.size(), (block + 1) * 64u); ++idx) {
        present += bytes[idx] == block + 1;
      }
      torn += present > 0 && present < 64;
    }
    most_torn = std::max(most_torn, torn);
  }
  EXPECT_GE(most_torn, 2);
}

}  // namespace
}  // namespace qel::store
