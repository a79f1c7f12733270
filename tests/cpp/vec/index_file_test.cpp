// The exact-vec index file: golden bytes, every read check in its order,
// round trips, and saves that share a temporary file.
#include "vec/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "index_file_fuzz_input.h"

namespace qel::vec {
namespace {

namespace fs = std::filesystem;

class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qel_vec_file_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static std::vector<unsigned char> slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  static void spill(const std::string& file, const std::vector<unsigned char>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
};

template <class T>
void put(std::vector<unsigned char>& out, T value) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

// A file from its parts, checksummed with zlib (an independent CRC-32).
std::vector<unsigned char> make_file(const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> file = {'M', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
  put<uint32_t>(file, static_cast<uint32_t>(crc32(0, payload.data(), static_cast<uInt>(payload.size()))));
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

std::vector<unsigned char> make_payload(uint64_t dim, const std::vector<int64_t>& labels,
                                        const std::vector<uint8_t>& flags, const std::vector<float>& rows) {
  std::vector<unsigned char> payload;
  put<uint64_t>(payload, dim);
  put<uint64_t>(payload, labels.size());
  for (int64_t label : labels) put(payload, label);
  payload.insert(payload.end(), flags.begin(), flags.end());
  for (float x : rows) put(payload, x);
  return payload;
}

// This release's prefix keeps the whole final component, so targets sharing
// a stem never share it; the earlier one replaced the extension.
TEST(TemporaryNames, AreThoseOfTheFinalComponent) {
  struct Case {
    const char* target;
    const char* prefix;
    const char* earlier_prefix;
  } cases[] = {
      {"idx/main.vec", "idx/main.vec.tmp-vecidx", "idx/main.tmp-vecidx"},
      {"idx/main.idx", "idx/main.idx.tmp-vecidx", "idx/main.tmp-vecidx"},
      {"idx/main", "idx/main.tmp-vecidx", "idx/main.tmp-vecidx"},
      {"a.b.c", "a.b.c.tmp-vecidx", "a.b.tmp-vecidx"},
      {".hidden", ".hidden.tmp-vecidx", ".hidden.tmp-vecidx"},
      {"dir.d/file", "dir.d/file.tmp-vecidx", "dir.d/file.tmp-vecidx"},
      {"name.", "name..tmp-vecidx", "name.tmp-vecidx"},
      {"/abs/x.vec", "/abs/x.vec.tmp-vecidx", "/abs/x.tmp-vecidx"},
      {"idx/main/", "idx/main.tmp-vecidx", "idx/main.tmp-vecidx"},
  };
  for (const Case& c : cases) {
    const auto names = temporary_names_for(c.target, 255);
    ASSERT_TRUE(names) << c.target;
    EXPECT_EQ(names->prefix, c.prefix) << c.target;
    EXPECT_EQ(names->earlier_prefix, c.earlier_prefix) << c.target;
  }
  for (const char* no_file : {"", "/", "idx/.", "idx/..", ".."}) {
    EXPECT_FALSE(temporary_names_for(no_file, 255)) << no_file;
  }
}

// A name whose whole-name temporary name would pass the folder's limit
// keeps its first bytes, cut at a UTF-8 character, and a digest of the whole
// name (SHA-256, here from an independent implementation); names that fit
// keep the whole-name prefix, and every name its stem's earlier prefix.
TEST(TemporaryNames, OfLongNamesFitTheFolderAndStayApart) {
  const std::string e_acute = "\xC3\xA9";       // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  const auto times = [](const std::string& text, size_t count) {
    std::string out;
    for (size_t idx = 0; idx < count; ++idx) out += text;
    return out;
  };
  const std::string a = "a";
  struct Case {
    std::string target;
    size_t name_max;
    std::string prefix;
    std::string earlier_prefix;
  } cases[] = {
      // The longest name that keeps its whole name: 223 + 11 + 21 = 255.
      {"d/" + times(a, 219) + ".vec", 255, "d/" + times(a, 219) + ".vec.tmp-vecidx",
       "d/" + times(a, 219) + ".tmp-vecidx"},
      // 224, 231 and 232 bytes share their first 190 bytes, not their prefixes.
      {"d/" + times(a, 220) + ".vec", 255, "d/" + times(a, 190) + ".tmp-vecidx~712a43a7a386e8ad152036130e1274fc",
       "d/" + times(a, 220) + ".tmp-vecidx"},
      {"d/" + times(a, 227) + ".vec", 255, "d/" + times(a, 190) + ".tmp-vecidx~0317402b1aed9d79988325acb945b660",
       "d/" + times(a, 227) + ".tmp-vecidx"},
      {"d/" + times(a, 228) + ".vec", 255, "d/" + times(a, 190) + ".tmp-vecidx~80926e612cfd69507a4670556a3e7a0e",
       "d/" + times(a, 228) + ".tmp-vecidx"},
      {times(a, 251) + ".vec", 255, times(a, 190) + ".tmp-vecidx~0cb71feb0049a48c43fbd89afc5629d5",
       times(a, 251) + ".tmp-vecidx"},
      // Byte 190 inside a character of 2, 3 or 4 bytes: the cut goes back
      // to its start.
      {a + times(e_acute, 120), 255, a + times(e_acute, 94) + ".tmp-vecidx~533731b52fb380ff20504f7dd7370328",
       a + times(e_acute, 120) + ".tmp-vecidx"},
      {times(euro, 80), 255, times(euro, 63) + ".tmp-vecidx~ac2f5328a87c91aeca8dfeddbb5274a8",
       times(euro, 80) + ".tmp-vecidx"},
      {times(clef, 60), 255, times(clef, 47) + ".tmp-vecidx~dbae4addbcbd489da512a899c3894712",
       times(clef, 60) + ".tmp-vecidx"},
      // A folder of a smaller limit (143, as on an encrypting file system).
      {times("b", 111), 143, times("b", 111) + ".tmp-vecidx", times("b", 111) + ".tmp-vecidx"},
      {times("b", 112), 143, times("b", 78) + ".tmp-vecidx~2e00e3a07d2633eb2a2ae7a01effd634",
       times("b", 112) + ".tmp-vecidx"},
      // No room even for the shortened form (the save fails with the
      // system's error): it keeps none of the name.
      {times("c", 40), 60, ".tmp-vecidx~83ba021acb570beba262883af95e224a", times("c", 40) + ".tmp-vecidx"},
  };
  for (const Case& c : cases) {
    const auto names = temporary_names_for(c.target, c.name_max);
    ASSERT_TRUE(names) << c.target;
    EXPECT_EQ(names->prefix, c.prefix) << c.target;
    EXPECT_EQ(names->earlier_prefix, c.earlier_prefix) << c.target;
  }
}

TEST_F(IndexFileTest, GoldenBytesOfASmallIndex) {
  ExactIndexCore core(2, 8);
  ASSERT_TRUE(core.add_item(std::vector<float>{3, 4}, 5).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{0, -2}, -1).ok());
  ASSERT_TRUE(core.add_item(std::vector<float>{1, 0}, 1LL << 40).ok());
  ASSERT_TRUE(core.mark_deleted(-1).ok());
  ASSERT_TRUE(write_index_file(core, path("g.vec")).ok());
  const std::vector<unsigned char> want =
      make_file(make_payload(2, {5, -1, 1LL << 40}, {0, 1, 0}, {0.6f, 0.8f, 0.0f, -1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(slurp(path("g.vec")), want);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left

  // The empty index is the 28-byte header.
  ExactIndexCore empty(7, 0);
  ASSERT_TRUE(write_index_file(empty, path("e")).ok());
  EXPECT_EQ(slurp(path("e")), make_file(make_payload(7, {}, {}, {})));
  auto loaded = read_index_file(path("e"), 5);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  EXPECT_EQ(loaded->dim(), 7u);
  EXPECT_EQ(loaded->get_current_count(), 0u);
  EXPECT_EQ(loaded->get_max_elements(), 5u);
}

TEST_F(IndexFileTest, RoundTripIsBitExactInSlotOrder) {
  std::mt19937_64 rng(5);
  const uint64_t dim = 19;
  ExactIndexCore core(dim, 0);
  for (int64_t label = 0; label < 300; ++label) {
    std::vector<float> v(dim);
    for (float& x : v) x = std::normal_distribution<float>()(rng);
    if (label == 17) v[3] = std::numeric_limits<float>::infinity();  // a NaN row
    ASSERT_TRUE(core.add_item(v, label * 7 - 100).ok());
    if (label % 4 == 1) {
      ASSERT_TRUE(core.mark_deleted(label * 7 - 100).ok());
    }
  }
  ASSERT_TRUE(write_index_file(core, path("r.vec")).ok());
  // Capacity: the larger of the caller's figure and the slot count.
  for (auto [asked, want] : {std::pair<uint64_t, uint64_t>{10, 300}, {1000, 1000}}) {
    auto loaded = read_index_file(path("r.vec"), asked);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->get_max_elements(), want);
    EXPECT_EQ(loaded->get_ids_list(), core.get_ids_list());
    EXPECT_EQ(loaded->deleted_flags(), core.deleted_flags());
    std::vector<float> a(300 * dim), b(300 * dim);
    core.copy_rows(0, 300, a.data());
    loaded->copy_rows(0, 300, b.data());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // And saving the loaded core reproduces the file.
    ASSERT_TRUE(write_index_file(*loaded, path("r2.vec")).ok());
    EXPECT_EQ(slurp(path("r2.vec")), slurp(path("r.vec")));
  }
}

// Large files are read by the pool in ranges, each with its own CRC, the
// CRCs then chained. A file of several ranges (sizes not multiples of the
// range or piece sizes) must load bit for bit, and one flipped bit in any
// range, or at a range's edge, must fail the CRC check.
TEST_F(IndexFileTest, ParallelReadChecksEveryRange) {
  std::mt19937_64 rng(6);
  const uint64_t dim = 67;
  const uint64_t count = 70001;  // about 19 MB of rows
  std::vector<float> rows(count * dim);
  for (float& x : rows) x = std::normal_distribution<float>()(rng);
  std::vector<int64_t> labels(count);
  for (uint64_t idx = 0; idx < count; ++idx) labels[idx] = static_cast<int64_t>(idx * 3);
  std::vector<uint8_t> flags(count, 0);
  flags[5] = 1;
  const std::vector<unsigned char> good = make_file(make_payload(dim, labels, flags, rows));
  spill(path("big.vec"), good);
  auto loaded = read_index_file(path("big.vec"), 0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  ASSERT_EQ(loaded->get_current_count(), count);
  std::vector<float> back(count * dim);
  loaded->copy_rows(0, count, back.data());
  EXPECT_EQ(std::memcmp(back.data(), rows.data(), rows.size() * sizeof(float)), 0);
  EXPECT_EQ(loaded->get_ids_list(), labels);
  const size_t rows_at = 12 + 16 + 9 * count;
  for (size_t at : {rows_at, rows_at + 4 * dim * 16384 - 1, rows_at + 4 * dim * 16384, good.size() / 2, good.size() - 1,
                    size_t{40}}) {
    std::vector<unsigned char> bad = good;
    bad[at] ^= 0x10;
    spill(path("bad.vec"), bad);
    auto refused = read_index_file(path("bad.vec"), 0);
    ASSERT_FALSE(refused.ok()) << at;
    EXPECT_EQ(refused.error().display(), "exact-vec index CRC mismatch") << at;
  }
}

TEST_F(IndexFileTest, ReadChecksRunInOrder) {
  const std::vector<unsigned char> good = make_file(make_payload(1, {9}, {0}, {1.0f}));
  std::vector<unsigned char> flipped = good;
  flipped[30] ^= 0x01;
  std::vector<unsigned char> wrong_magic = good;
  wrong_magic[0] = 'X';
  std::vector<unsigned char> short_payload(15, 0);
  std::vector<unsigned char> longer = make_payload(1, {9}, {0}, {1.0f});
  longer.push_back(0);
  // d = 2^62, c = 2^62: 16 + 9c + 4dc is far past 64 bits.
  std::vector<unsigned char> overflowing;
  put<uint64_t>(overflowing, 1ULL << 62);
  put<uint64_t>(overflowing, 1ULL << 62);
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string message;
  } cases[] = {
      {"empty", {}, "not an exact-vec index file"},
      {"eleven bytes", std::vector<unsigned char>(good.begin(), good.begin() + 11), "not an exact-vec index file"},
      {"wrong magic", wrong_magic, "not an exact-vec index file"},
      {"short and wrong magic", {'X', 'V'}, "not an exact-vec index file"},
      {"flipped payload byte", flipped, "exact-vec index CRC mismatch"},
      {"flipped header byte",
       [&] {
         auto b = good;
         b[13] ^= 0x80;
         return b;
       }(),
       "exact-vec index CRC mismatch"},
      {"15-byte payload", make_file(short_payload), "exact-vec index truncated header"},
      {"one byte long", make_file(longer), "exact-vec index length 30 != expected 29"},
      {"truncated rows", make_file(make_payload(2, {9}, {0}, {1.0f})), "exact-vec index length 29 != expected 33"},
      {"overflowing header", make_file(overflowing),
       "exact-vec index length 16 != expected 85070591730234615907348826023788544016"},
  };
  for (const Case& c : cases) {
    spill(path("c.vec"), c.bytes);
    auto loaded = read_index_file(path("c.vec"), 0);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().display(), c.message) << c.name;
  }
  auto missing = read_index_file(path("missing.vec"), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "read " + path("missing.vec") + ": No such file or directory (os error 2)");
  auto directory = read_index_file(dir_.string(), 0);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().display(), "read " + dir_.string() + ": Is a directory (os error 21)");
}

TEST_F(IndexFileTest, CraftedHeadersCannotTakeTheProcessDown) {
  // Valid checksums, zero slots, absurd dimensions: the capacity hint cannot
  // be honoured and is skipped; the index loads and answers.
  for (uint64_t dim : {uint64_t{1} << 62, UINT64_MAX, uint64_t{1} << 40}) {
    std::vector<unsigned char> payload;
    put<uint64_t>(payload, dim);
    put<uint64_t>(payload, 0);
    spill(path("h.vec"), make_file(payload));
    ASSERT_EQ(slurp(path("h.vec")).size(), 28u);
    for (uint64_t max_elements : {uint64_t{0}, uint64_t{1000}, UINT64_MAX}) {
      auto loaded = read_index_file(path("h.vec"), max_elements);
      ASSERT_TRUE(loaded.ok());
      EXPECT_EQ(loaded->dim(), dim);
      EXPECT_EQ(loaded->get_max_elements(), max_elements);
      EXPECT_EQ(loaded->get_current_count(), 0u);
    }
  }
}

TEST_F(IndexFileTest, FlagBytesAndDuplicateLabels) {
  // Label 4 sits in slots 0 and 2; flag byte 2 counts as deleted.
  spill(path("d.vec"), make_file(make_payload(1, {4, 6, 4}, {2, 0, 0}, {1.0f, -1.0f, 0.5f})));
  auto loaded = read_index_file(path("d.vec"), 0);
  ASSERT_TRUE(loaded.ok());
  ExactIndexCore& core = *loaded;
  EXPECT_EQ(core.get_ids_list(), (std::vector<int64_t>{4, 6, 4}));
  EXPECT_EQ(core.deleted_flags(), (std::vector<uint8_t>{1, 0, 0}));
  // Rows are taken as stored (0.5 is not normalised); both slots of 4 search.
  auto found = core.search(std::vector<float>{1.0f}, 10);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->labels, (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(found->distances, (std::vector<float>{0.5f, 2.0f}));
  // The lookup names the later slot: its row, its deletion mark.
  auto rows = core.get_items(std::vector<int64_t>{4});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<float>{0.5f}));
  ASSERT_TRUE(core.mark_deleted(4).ok());
  EXPECT_EQ(core.deleted_flags(), (std::vector<uint8_t>{1, 0, 1}));
  ASSERT_TRUE(core.add_item(std::vector<float>{-3.0f}, 4).ok());
  EXPECT_EQ(core.get_current_count(), 3u);
  found = core.search(std::vector<float>{1.0f}, 10);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->labels, (std::vector<int64_t>{6, 4}));
  // Saved back, the flag byte 2 is written as 1.
  ASSERT_TRUE(write_index_file(core, path("d2.vec")).ok());
  EXPECT_EQ(slurp(path("d2.vec")), make_file(make_payload(1, {4, 6, 4}, {1, 0, 0}, {1.0f, -1.0f, -1.0f})));
}

TEST_F(IndexFileTest, SaveErrorsCarryTheSystemMessage) {
  ExactIndexCore core(2, 0);
  auto missing_dir = write_index_file(core, path("no/such/dir/x.vec"));
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().display(), "No such file or directory (os error 2)");
  // A failed rename (target is a non-empty directory) keeps the target.
  fs::create_directories(path("busy/inner"));
  auto onto_dir = write_index_file(core, path("busy"));
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_TRUE(fs::is_directory(path("busy/inner")));
  // The failed save removed its temporary file again.
  for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path().filename(), "busy");
  // A target naming no file fails with the system's error for it.
  auto no_name = write_index_file(core, path("busy") + "/..");
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error().display(), "Is a directory (os error 21)");
}

uint64_t stress_millis() {
  const char* env = std::getenv("QEL_VEC_STRESS_MS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : 300;
}

TEST_F(IndexFileTest, ConcurrentSavesSharingAStemNeverCross) {
  // "x" and "x.vec" share the stem of their temporary files. Each index has
  // its own dimension, so a file that loads as the other index is caught at
  // once.
  ExactIndexCore first(3, 0);
  ExactIndexCore second(5, 0);
  for (int64_t label = 0; label < 2000; ++label) {
    ASSERT_TRUE(first.add_item(std::vector<float>{1, 2, float(label)}, label).ok());
    ASSERT_TRUE(second.add_item(std::vector<float>{5, 4, 3, 2, float(label)}, -label).ok());
  }
  const std::string target_a = path("x");
  const std::string target_b = path("x.vec");
  const std::string relative_b = fs::relative(target_b).string();  // same file, other spelling
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto saver = [&](const ExactIndexCore& core, const std::string& target) {
    while (!stop.load()) {
      if (!write_index_file(core, target).ok()) failures.fetch_add(1);
    }
  };
  std::thread a(saver, std::cref(first), target_a);
  std::thread b(saver, std::cref(second), relative_b);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stress_millis());
  int checks = 0;
  while (std::chrono::steady_clock::now() < deadline || checks < 20) {
    for (const auto& [target, dim] : {std::pair<std::string, uint64_t>{target_a, 3}, {target_b, 5}}) {
      if (!fs::exists(target)) continue;
      auto loaded = read_index_file(target, 0);
      ASSERT_TRUE(loaded.ok()) << target << ": " << loaded.error().display();
      ASSERT_EQ(loaded->dim(), dim) << target;
      ++checks;
    }
  }
  stop.store(true);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(IndexFileTest, MutatedFilesNeverCrashTheReader) {
  // Random corruptions of valid files, with the CRC either kept stale or
  // recomputed so that the structural checks behind it are reached too.
  std::mt19937_64 rng(2024);
  std::vector<std::vector<unsigned char>> seeds = {
      make_file(make_payload(3, {1, 2, 1}, {0, 1, 0}, std::vector<float>(9, 0.5f))),
      make_file(make_payload(0, {7, 8}, {0, 0}, {})),
      make_file(make_payload(5, {}, {}, {})),
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stress_millis());
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline || rounds < 200) {
    std::vector<unsigned char> bytes = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int edit = 0; edit < edits; ++edit) {
      switch (rng() % 4) {
        case 0:
          if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
          break;
        case 1:
          if (!bytes.empty()) bytes.resize(rng() % bytes.size());
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<long>(rng() % (bytes.size() + 1)),
                       static_cast<unsigned char>(rng()));
          break;
        default:
          if (bytes.size() >= 28) {  // a random header field
            const uint64_t value = rng() % 3 == 0 ? rng() : rng() % 64;
            std::memcpy(bytes.data() + 12 + 8 * (rng() % 2), &value, sizeof value);
          }
      }
    }
    if (rng() % 2 == 0 && bytes.size() >= 12) {
      const uint32_t crc = static_cast<uint32_t>(crc32(0, bytes.data() + 12, static_cast<uInt>(bytes.size() - 12)));
      std::memcpy(bytes.data() + 8, &crc, sizeof crc);
    }
    testing::run_index_file_fuzz_input(bytes.data(), bytes.size());
    ++rounds;
  }
  std::remove(testing::fuzz_scratch_path().c_str());
}

}  // namespace
}  // namespace qel::vec
