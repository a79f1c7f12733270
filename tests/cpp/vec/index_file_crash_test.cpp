// A save of the index file cut short at every file operation, under
// process-crash semantics (every completed call survives) and power-loss
// semantics (only what was synced survives, or a random part of the rest):
// the target must always load as the old index or the new one, never as a
// damaged file, and no temporary file may stand in for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/io/testing/crash_sim_file_ops.h"
#include "vec/index_file.h"

namespace qel::vec {
namespace {

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using CrashMode = io::testing::CrashSimFileOps::CrashMode;

ExactIndexCore make_core(uint64_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  ExactIndexCore core(6, 0);
  for (uint64_t row = 0; row < rows; ++row) {
    std::vector<float> v(6);
    for (float& x : v) x = std::normal_distribution<float>()(rng);
    EXPECT_TRUE(core.add_item(v, static_cast<int64_t>(row * seed)).ok());
  }
  return core;
}

// The file image a save writes (through a crash simulator that never crashes).
std::vector<uint8_t> image_of(const ExactIndexCore& core) {
  CrashSimFileOps sim;
  EXPECT_TRUE(write_index_file(core, "d/x.vec", sim).ok());
  return *sim.contents("d/x.vec");
}

// Loads `bytes` with the real reader, from a real file.
Result<ExactIndexCore, VecError> load_bytes(const std::vector<uint8_t>& bytes) {
  const std::string file =
      (std::filesystem::temp_directory_path() / ("qel_vec_crash_" + std::to_string(::getpid()) + ".vec")).string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto loaded = read_index_file(file, 0);
  std::filesystem::remove(file);
  return loaded;
}

TEST(IndexFileCrash, EveryCrashPointLeavesTheOldOrTheNewIndex) {
  const std::string target = "d/main.vec";
  // Large enough for several payload writes (4 MiB chunks).
  const ExactIndexCore old_core = make_core(300, 3);
  const ExactIndexCore new_core = make_core(180000, 7);
  const std::vector<uint8_t> old_image = image_of(old_core);
  const std::vector<uint8_t> new_image = image_of(new_core);
  // Every crash below must leave one of these two images to the byte, so each
  // is loaded once here rather than at every crash point (the reader is
  // deterministic; under the thread sanitizer a load of the new image takes
  // seconds).
  for (const std::vector<uint8_t>* image : {&old_image, &new_image}) {
    auto loaded = load_bytes(*image);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->get_ids_list(), (image == &new_image ? new_core : old_core).get_ids_list());
  }

  for (const bool had_old : {true, false}) {
    // The calls of one whole save.
    uint64_t total_calls = 0;
    {
      CrashSimFileOps sim;
      if (had_old) sim.put_file(target, old_image);
      sim.clear_calls();
      ASSERT_TRUE(write_index_file(new_core, target, sim).ok());
      total_calls = sim.call_count();
      ASSERT_GE(total_calls, 5u);
    }
    for (uint64_t crash_at = 0; crash_at <= total_calls; ++crash_at) {
      for (const auto& [mode, seed] : {std::pair{CrashMode::ProcessCrash, 0},
                                       {CrashMode::PowerLoss, 0},
                                       {CrashMode::Adversarial, 1},
                                       {CrashMode::Adversarial, 2}}) {
        SCOPED_TRACE(testing::Message() << "old file " << had_old << ", crash at call " << crash_at << " of "
                                        << total_calls << ", mode " << static_cast<int>(mode) << " seed " << seed);
        CrashSimFileOps sim;
        if (had_old) sim.put_file(target, old_image);
        sim.clear_calls();
        sim.crash_at_call(crash_at);
        const bool saved = write_index_file(new_core, target, sim).ok();
        EXPECT_EQ(saved, crash_at == total_calls);
        std::string temporary;
        for (const auto& call : sim.calls()) {
          if (call.kind == CallKind::Open) temporary = call.path;
        }
        const std::unique_ptr<CrashSimFileOps> disk = sim.after_crash(mode, seed);
        const std::optional<std::vector<uint8_t>> found = disk->contents(target);
        if (!found) {
          // Only a first save may leave no file, and a completed save that
          // reached the disk (process crash) leaves the new one.
          EXPECT_FALSE(had_old);
          EXPECT_FALSE(saved && mode == CrashMode::ProcessCrash);
          continue;
        }
        const bool is_old = had_old && *found == old_image;
        const bool is_new = *found == new_image;
        ASSERT_TRUE(is_old || is_new) << "the target holds " << found->size() << " other bytes";
        if (saved && mode == CrashMode::ProcessCrash) {
          EXPECT_TRUE(is_new);
        }
        // The temporary file is never the target, and a completed save
        // leaves none behind.
        EXPECT_NE(temporary, target);
        if (saved) {
          EXPECT_FALSE(sim.exists(temporary));
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::vec
