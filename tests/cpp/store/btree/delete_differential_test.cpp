// The store's delete against the previous one (reference_delete.h): two
// copies of one store file take the same seeded stream of inserts, deletes,
// commits and rollbacks, one deleting with tree_delete, the other with the
// previous delete. After every operation both must have counted the same page
// reads and returned the same result; after every commit and rollback every
// page must read the same, byte for byte, and in journal mode (and after each
// checkpoint in log mode) the main files must be equal on disk.
//
// The stream mixes values of every size class (short, mid-size, both sides of
// the inline limit, overflow chains), runs of cells of one size whose slots
// add up to exactly the underflow line (so a sibling left with exactly that
// many bytes decides whether it lends), runs where every few values overflow
// (so lent and joined cells sit beside overflow cells), deletes in ascending,
// descending and random order, deletes of absent keys and whole trees
// emptied, over three trees, under each cell limit the tree knows (none, 4,
// 9998), under the smallest ones (1, 2, 3: deep trees, where interior
// rebalance and root shrink run all the time), under a limit that changes
// while the trees hold pages written under another, and with no limit on a
// tree of three levels. Some pages are laid out otherwise than packed or
// with litter in their unused bytes (as this store never writes them, but
// reads them). A page cache budget in some runs makes reads miss the cache.
//
// Every 750 operations, right after a commit, a run of deletes meets a
// fault, the same on both sides: a file call fails (injected through the
// file operations), a page is damaged in the transaction so that it no
// longer decodes, or, in journal mode, a page's bytes are damaged in the
// main file so that its checksum fails. The run stops at the first delete
// that fails, mostly part way through its writes. Both sides must return the
// same results; after the rollback every page must read from the files as
// the commit left it, and every tree and the file around it must pass the
// integrity checks.
//
// QEL_DELETE_DIFF_OPS sets the operations per run (default small, so the
// suite stays fast; raise it for a longer soak) and QEL_DELETE_DIFF_SEED the
// first seed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "common/io/testing/fault_file_ops.h"
#include "reference_delete.h"
#include "store/btree/delete.h"
#include "store/btree/rebalance.h"
#include "store/btree/split.h"
#include "store/file_check.h"
#include "store/pager.h"

namespace qel::store {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  if (const char* text = std::getenv(name)) return std::strtoull(text, nullptr, 10);
  return fallback;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Describe(const Result<bool, StoreError>& result) {
  if (!result) return "error: " + result.error().display();
  return *result ? "removed" : "absent";
}

struct Config {
  const char* name;
  bool wal;
  std::optional<std::string> limit;  // MORVA_LEAF_MAX_CELLS, nullopt = unset
  std::optional<uint64_t> cache_pages;
  // Whether the limit changes every few hundred operations (unset, 4, 9998,
  // 6): pages written under one limit are then changed under another.
  bool cycle_limits = false;
  // Whether some tree pages are laid out unpacked, or carry litter in the
  // bytes no reader looks at, before each run of deletes (see Unpacked and
  // WithLitter).
  bool unpack = false;
  // Whether the first tree starts with no limit and three levels: rows of
  // large values under keys of nine-byte varints (the fewest keys an
  // interior page holds) until the root's children are interior pages.
  bool three_levels = false;
};

// The page with bytes no reader looks at set: the header's zero bytes and
// the free space between the pointers and the cells. A page rebuilt from its
// cells loses them.
PageBuf WithLitter(PageView page) {
  PageBuf out(page.begin(), page.end());
  out[1] = out[2] = out[7] = 0xA5;
  const uint64_t pointers_end = kBtreeHeaderSize + 2 * uint64_t{page_cell_count(page)};
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(pointers_end),
            out.begin() + get_u16(page.data() + kContentStartOffset), uint8_t{0x5A});
  return out;
}

// The page with its cells in the reverse of the packed layout (cell 0 lowest,
// pointers ascending): every reader accepts it, but it is not packed, as no
// page this store writes is; deletes then take the paths that rebuild such
// pages from their cells.
PageBuf Unpacked(PageView page) {
  std::vector<Bytes> cells;
  const uint16_t count = page_cell_count(page);
  if (page[0] == kLeafPageType) {
    for (uint16_t slot = 0; slot < count; ++slot) cells.push_back(*copy_leaf_cell(page, slot));
  } else {
    const InteriorNode node = *decode_interior_page(page);
    for (uint16_t slot = 0; slot < count; ++slot) {
      uint8_t cell[kMaxInteriorCell];
      cells.emplace_back(cell, cell + encode_interior_cell(node.children[slot], node.keys[slot], cell));
    }
  }
  uint64_t at = kUsableSize;
  for (const Bytes& cell : cells) at -= cell.size();
  PageBuf out(kPageSize, 0);
  out[0] = page[0];
  put_u16(out.data() + kCellCountOffset, count);
  put_u16(out.data() + kContentStartOffset, static_cast<uint16_t>(at));
  put_u32(out.data() + kRightPointerOffset, page_right_pointer(page));
  for (uint16_t slot = 0; slot < count; ++slot) {
    put_u16(out.data() + kBtreeHeaderSize + 2 * slot, static_cast<uint16_t>(at));
    std::memcpy(out.data() + at, cells[slot].data(), cells[slot].size());
    at += cells[slot].size();
  }
  return out;
}

// Leaf cell sizes whose slots (the cell and its 2-byte pointer) fill the
// bytes from the page header to the underflow line exactly: 13 slots of 314
// bytes, 26 of 157, 157 of 26. A leaf of such cells ends on the line itself.
constexpr uint64_t kBoundaryCells[] = {312, 155, 24};
static_assert(std::all_of(std::begin(kBoundaryCells), std::end(kBoundaryCells),
                          [](uint64_t cell) { return (kUnderflowBytes - kBtreeHeaderSize) % (cell + 2) == 0; }));

void PrintTo(const Config& config, std::ostream* out) { *out << config.name; }

class DeleteDifferentialTest : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qel_delete_diff_" + std::to_string(::getpid()) + "_" + GetParam().name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    paths_ = {(dir_ / "new.db").string(), (dir_ / "previous.db").string()};
  }
  void TearDown() override {
    for (auto& pager : pagers_) pager.reset();
    std::filesystem::remove_all(dir_);
  }

  // One file with `trees` empty trees, committed (and switched to the log),
  // copied so that both sides start from the same bytes and store id.
  std::vector<uint32_t> make_files(int trees) {
    std::vector<uint32_t> roots;
    {
      auto opened = Pager::open(paths_[0]);
      EXPECT_TRUE(opened) << opened.error().display();
      Pager& pager = **opened;
      EXPECT_TRUE(pager.begin_write());
      for (int tree = 0; tree < trees; ++tree) {
        auto page_no = pager.append_page();
        EXPECT_TRUE(page_no);
        EXPECT_TRUE(write_empty_leaf(pager, *page_no));
        roots.push_back(*page_no);
      }
      EXPECT_TRUE(pager.commit());
      if (GetParam().wal) {
        EXPECT_TRUE(pager.enable_wal_mode());
      }
      EXPECT_TRUE(pager.close());
    }
    std::filesystem::copy_file(paths_[0], paths_[1]);
    for (size_t side = 0; side < 2; ++side) {
      faults_[side] = std::make_unique<io::testing::FaultFileOps>(io::FileOps::posix());
      auto opened = Pager::open(paths_[side], *faults_[side]);
      EXPECT_TRUE(opened) << opened.error().display();
      pagers_[side] = std::move(*opened);
      if (GetParam().cache_pages) pagers_[side]->set_cache_pages(GetParam().cache_pages);
      EXPECT_EQ(pagers_[side]->wal_mode(), GetParam().wal);
    }
    return roots;
  }

  // Both sides' pages read the same (uncounted reads), and so do the main
  // files when they hold every commit.
  void expect_same_pages(const std::string& when, bool files_hold_commits) {
    auto sizes = std::make_pair(pagers_[0]->db_size(), pagers_[1]->db_size());
    ASSERT_TRUE(sizes.first && sizes.second);
    ASSERT_EQ(*sizes.first, *sizes.second) << when << ": page counts differ";
    for (uint32_t page_no = 1; page_no <= *sizes.first; ++page_no) {
      auto a = pagers_[0]->read_page_for_scan(page_no);
      auto b = pagers_[1]->read_page_for_scan(page_no);
      ASSERT_TRUE(a && b) << when << ": page " << page_no << " unreadable";
      const auto differs = std::mismatch(a->begin(), a->end(), b->begin());
      ASSERT_TRUE(differs.first == a->end())
          << when << ": page " << page_no << " differs first at byte " << (differs.first - a->begin()) << " ("
          << int{*differs.first} << " against the previous delete's " << int{*differs.second} << ")";
    }
    if (files_hold_commits) {
      ASSERT_EQ(FileBytes(paths_[0]), FileBytes(paths_[1])) << when << ": the main files differ";
    }
  }

  // Every page as the files (and the log) hold it: the cache is emptied
  // first, so that nothing a rollback left in it stands in for the files.
  std::vector<PageBuf> pages_from_files(size_t side) {
    pagers_[side]->set_cache_pages(0);
    pagers_[side]->set_cache_pages(GetParam().cache_pages);
    std::vector<PageBuf> pages;
    const uint32_t count = *pagers_[side]->db_size();
    for (uint32_t page_no = 1; page_no <= count; ++page_no) {
      auto image = pagers_[side]->read_page_for_scan(page_no);
      EXPECT_TRUE(image) << "page " << page_no << ": " << image.error().display();
      pages.push_back(image ? *image : PageBuf());
    }
    return pages;
  }

  // Each tree checks clean, and so does the file around each one (the
  // pages of the other trees, the reserved page and the meta root counted
  // as known), on both sides. The checks' reads are counted alike.
  void expect_intact(const std::vector<uint32_t>& roots, const std::string& when) {
    for (auto& pager : pagers_) {
      std::vector<TreeCheckState> states(roots.size());
      for (size_t tree = 0; tree < roots.size(); ++tree) {
        states[tree].page_count = *pager->db_size();
        check_tree(*pager, roots[tree], 0, std::nullopt, std::nullopt, states[tree]);
        ASSERT_TRUE(states[tree].violations.empty())
            << when << ", tree " << roots[tree] << ": " << states[tree].violations.front();
      }
      for (size_t tree = 0; tree < roots.size(); ++tree) {
        std::vector<uint32_t> others = {kReservedPage, kMetaRootPage};
        for (size_t other = 0; other < roots.size(); ++other) {
          if (other == tree) continue;
          others.insert(others.end(), states[other].visited.begin(), states[other].visited.end());
          others.insert(others.end(), states[other].overflow_pages.begin(), states[other].overflow_pages.end());
        }
        auto violations = check_file_integrity(*pager, roots[tree], others);
        ASSERT_TRUE(violations) << when << ": " << violations.error().display();
        ASSERT_TRUE(violations->empty()) << when << ", file around tree " << roots[tree] << ": " << violations->front();
      }
    }
  }

  void expect_same_reads(const std::string& when) {
    ASSERT_EQ(pagers_[0]->page_reads(), pagers_[1]->page_reads()) << when << ": counted page reads differ";
  }

  void run(uint64_t seed);

  std::filesystem::path dir_;
  std::vector<std::string> paths_;
  // Declared before the pagers, which call them until they go.
  std::unique_ptr<io::testing::FaultFileOps> faults_[2];
  std::unique_ptr<Pager> pagers_[2];
};

void DeleteDifferentialTest::run(uint64_t seed) {
  EnvGuard env("MORVA_LEAF_MAX_CELLS", GetParam().limit);
  const std::vector<uint32_t> roots = make_files(3);
  std::mt19937_64 rng(seed);
  std::vector<std::map<int64_t, size_t>> model(roots.size()), committed(roots.size());
  const uint64_t ops = EnvNumber("QEL_DELETE_DIFF_OPS", 3000);
  uint64_t op = 0;
  uint64_t commits = 0;
  bool open = false;

  auto where = [&](const char* what) {
    return "seed " + std::to_string(seed) + ", op " + std::to_string(op) + " (" + what + ")";
  };
  // A few pages of each tree (the same on both sides) laid out unpacked.
  auto unpack_some = [&]() {
    for (const uint32_t root : roots) {
      // Both sides walk their tree, so that both count the same reads.
      TreeCheckState states[2];
      for (size_t side = 0; side < 2; ++side) {
        states[side].page_count = *pagers_[side]->db_size();
        check_tree(*pagers_[side], root, 0, std::nullopt, std::nullopt, states[side]);
      }
      std::vector<uint32_t> pages(states[0].visited.begin(), states[0].visited.end());
      std::sort(pages.begin(), pages.end());
      for (const uint32_t page_no : pages) {
        if (rng() % 4 != 0) continue;
        const PageBuf image = *pagers_[0]->read_page_for_scan(page_no);
        if (page_cell_count(image) < 2) continue;
        const PageBuf changed = rng() % 2 ? Unpacked(image) : WithLitter(image);
        for (auto& pager : pagers_) ASSERT_TRUE(pager->write_page(page_no, changed));
      }
    }
  };
  auto begin = [&]() {
    if (open) return;
    for (auto& pager : pagers_) ASSERT_TRUE(pager->begin_write());
    open = true;
  };
  auto value_length = [&]() -> size_t {
    const uint64_t roll = rng() % 100;
    if (roll < 55) return rng() % 48;
    if (roll < 80) return 100 + rng() % 60;
    if (roll < 90) return 500 + rng() % 3000;
    if (roll < 95) return 8150 + rng() % 16;  // both sides of the inline limit
    return 8158 + rng() % (2 * 8184);         // overflow chains of one to three pages
  };
  // The value length that makes the leaf cell of `key` exactly `cell` bytes.
  auto length_for_cell = [](int64_t key, uint64_t cell) -> size_t {
    uint64_t length = cell - varint_length(static_cast<uint64_t>(key)) - 2;
    if (leaf_cell_size(key, length) != cell) ++length;
    return length;
  };
  auto insert = [&](size_t tree, int64_t key, size_t length) {
    begin();
    const Bytes value = PatternBytes(length, static_cast<uint32_t>(rng()));
    for (auto& pager : pagers_) {
      auto inserted = tree_insert(*pager, roots[tree], key, value);
      ASSERT_TRUE(inserted) << where("insert") << ": " << inserted.error().display();
    }
    model[tree][key] = value.size();
  };
  auto erase = [&](size_t tree, int64_t key) {
    begin();
    const auto result = tree_delete(*pagers_[0], roots[tree], key);
    const auto previous = reference::tree_delete(*pagers_[1], roots[tree], key);
    ASSERT_EQ(Describe(result), Describe(previous)) << where("delete") << ", key " << key;
    ASSERT_TRUE(result) << where("delete") << ": " << result.error().display();
    ASSERT_EQ(*result, model[tree].erase(key) == 1) << where("delete") << ", key " << key;
    expect_same_reads(where("delete"));
  };
  auto finish = [&](bool commit) {
    if (!open) return;
    for (auto& pager : pagers_) {
      auto done = commit ? pager->commit() : pager->rollback();
      ASSERT_TRUE(done) << where(commit ? "commit" : "rollback") << ": " << done.error().display();
    }
    open = false;
    if (commit) {
      committed = model;
    } else {
      model = committed;
    }
    expect_same_reads(where("end of transaction"));
    ASSERT_NO_FATAL_FAILURE(expect_same_pages(where(commit ? "commit" : "rollback"), !GetParam().wal));
    if (GetParam().wal && ++commits % 8 == 0) {
      for (auto& pager : pagers_) ASSERT_TRUE(pager->checkpoint());
      ASSERT_NO_FATAL_FAILURE(expect_same_pages(where("checkpoint"), true));
    }
  };
  auto sorted_keys = [&](size_t tree) {
    std::vector<int64_t> keys;
    keys.reserve(model[tree].size());
    for (const auto& entry : model[tree]) keys.push_back(entry.first);
    return keys;
  };
  // Deletes from a committed state that fail part way (see the file's
  // opening comment); `fault` picks how: 0 a file call, 1 a page in the
  // transaction that no longer decodes, 2 a page's bytes in the main file.
  auto failed_deletes = [&](size_t tree, uint64_t fault) {
    ASSERT_NO_FATAL_FAILURE(finish(true));
    const std::vector<PageBuf> at_commit = pages_from_files(0);
    ASSERT_NO_FATAL_FAILURE(begin());
    // The deletes go up from a few keys before the first key of a leaf
    // (the one damaged, mostly): the leaves before it lose cells and
    // rebalance against it, then it loses its own. Those before the fault
    // succeed, so the rollback has their pages to undo too.
    TreeCheckState states[2];
    for (size_t side = 0; side < 2; ++side) {
      states[side].page_count = *pagers_[side]->db_size();
      check_tree(*pagers_[side], roots[tree], 0, std::nullopt, std::nullopt, states[side]);
    }
    const std::vector<uint32_t>& leaves = states[0].leaves;
    const uint32_t leaf = leaves[rng() % leaves.size()];
    const std::vector<int64_t> keys = sorted_keys(tree);
    const PageBuf leaf_image = *pagers_[0]->read_page_for_scan(leaf);
    const int64_t leaf_first = page_cell_count(leaf_image) ? leaf_key_at(leaf_image, 0) : keys.front();
    const size_t at = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), leaf_first) - keys.begin());
    size_t next = at - std::min<size_t>(at, rng() % 40);
    std::optional<std::pair<uint64_t, uint8_t>> on_disk;  // a damaged byte's offset and old value
    if (fault == 2 && GetParam().wal) fault = 1;          // a page's latest image may be in the log
    if (fault == 0) {
      const uint64_t nth = rng() % 24;
      for (size_t side = 0; side < 2; ++side) {
        faults_[side]->add_rule({.kind = std::nullopt, .nth = nth, .path_suffix = ""});
      }
    } else {
      // The leaf, or now and then any page of the tree (an interior page
      // fails every descent through it).
      std::vector<uint32_t> pages(states[0].visited.begin(), states[0].visited.end());
      std::sort(pages.begin(), pages.end());
      const uint32_t page_no = rng() % 4 ? leaf : pages[rng() % pages.size()];
      if (fault == 1) {
        PageBuf damaged = *pagers_[0]->read_page_for_scan(page_no);
        if (rng() % 2) {
          damaged[0] = 0;  // no page type
        } else {
          put_u16(damaged.data() + kCellCountOffset, 4000);  // pointers past the content start
        }
        for (auto& pager : pagers_) ASSERT_TRUE(pager->write_page(page_no, damaged));
      } else {
        const uint64_t offset = uint64_t{page_no - 1} * kPageSize + kBtreeHeaderSize + rng() % 64;
        for (size_t side = 0; side < 2; ++side) {
          pagers_[side]->set_cache_pages(0);
          pagers_[side]->set_cache_pages(GetParam().cache_pages);
          std::fstream file(paths_[side], std::ios::in | std::ios::out | std::ios::binary);
          file.seekg(static_cast<std::streamoff>(offset));
          const auto old = static_cast<uint8_t>(file.get());
          on_disk.emplace(offset, old);
          file.seekp(static_cast<std::streamoff>(offset));
          file.put(static_cast<char>(old ^ 0x10));
          ASSERT_TRUE(file.good());
        }
      }
    }
    bool failed = false;
    for (const size_t end = std::min(keys.size(), next + 80); next < end && !failed; ++next, ++op) {
      // Each delete reads its pages from the files, so that the failing
      // call can be any read of a descent, a sibling or a before-image.
      for (size_t side = 0; side < 2 && fault == 0; ++side) {
        pagers_[side]->set_cache_pages(0);
        pagers_[side]->set_cache_pages(GetParam().cache_pages);
      }
      const auto result = tree_delete(*pagers_[0], roots[tree], keys[next]);
      const auto previous = reference::tree_delete(*pagers_[1], roots[tree], keys[next]);
      ASSERT_EQ(Describe(result), Describe(previous)) << where("failing delete") << ", key " << keys[next];
      ASSERT_NO_FATAL_FAILURE(expect_same_reads(where("failing delete")));
      failed = !result;
      if (result) model[tree].erase(keys[next]);
    }
    for (size_t side = 0; side < 2; ++side) {
      faults_[side]->clear_rules();
      if (on_disk) {
        std::fstream file(paths_[side], std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(on_disk->first));
        file.put(static_cast<char>(on_disk->second));
        ASSERT_TRUE(file.good());
      }
    }
    ASSERT_NO_FATAL_FAILURE(finish(false));
    for (size_t side = 0; side < 2; ++side) {
      const std::vector<PageBuf> now = pages_from_files(side);
      ASSERT_EQ(now.size(), at_commit.size()) << where("rollback of a failed delete") << ": page count";
      for (size_t page = 0; page < now.size(); ++page) {
        ASSERT_TRUE(std::equal(now[page].begin(), now[page].begin() + kUsableSize, at_commit[page].begin()))
            << where("rollback of a failed delete") << ": page " << page + 1 << " is not as committed";
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_intact(roots, where("rollback of a failed delete")));
  };

  if (GetParam().three_levels) {
    // Ascending negative keys: every separator is a nine-byte varint.
    const auto height = [&]() {
      int levels = 1;
      for (PageBuf page = *pagers_[0]->read_page_for_scan(roots[0]); page[0] == kInteriorPageType; ++levels) {
        page = *pagers_[0]->read_page_for_scan(page_right_pointer(page));
      }
      return levels;
    };
    for (int64_t key = -1'000'000'000; height() < 3; key += 1 + static_cast<int64_t>(rng() % 4)) {
      ASSERT_LT(key, -1'000'000'000 + 10'000) << "the first tree never reached three levels";
      ASSERT_NO_FATAL_FAILURE(insert(0, key, 1000 + rng() % (kMaxInlinePayload - 1000)));
    }
    ASSERT_NO_FATAL_FAILURE(finish(true));
  }

  const std::optional<std::string> cycle[] = {std::nullopt, "4", "9998", "6"};
  constexpr uint64_t kFaultEvery = 750;
  uint64_t faults = 0;
  while (op < ops) {
    if (GetParam().cycle_limits) env.set(cycle[(op / 300) % std::size(cycle)]);
    const size_t tree = rng() % roots.size();
    if (op >= (faults + 1) * kFaultEvery && model[tree].size() >= 50) {
      ASSERT_NO_FATAL_FAILURE(failed_deletes(tree, faults++ % 3));
      continue;
    }
    const uint64_t kind = rng() % 100;
    const uint64_t run_length = 1 + rng() % 400;
    if (kind < 34 || model[tree].size() < 50) {
      // A run of inserts: dense ascending keys, or keys anywhere (negative
      // ones take nine-byte varints), some replacing present keys. Values
      // of any length; or of one length (leaves of equal cells are where an
      // even split has two best answers); or, dense, cells of one of the
      // kBoundaryCells sizes, so that a sibling can be left with exactly
      // the underflow line's bytes; or mid-size values with every third one
      // or so overflowing, beside the cells that a lend or a join moves.
      const uint64_t shape = rng() % 4;
      const bool dense = shape == 2 || rng() % 2;
      const size_t length = value_length();
      const uint64_t cell = kBoundaryCells[rng() % std::size(kBoundaryCells)];
      int64_t next = static_cast<int64_t>(rng() % 100000) - 50000;
      for (uint64_t i = 0; i < run_length && op < ops; ++i, ++op) {
        int64_t key = dense ? next++ : static_cast<int64_t>(rng() >> (rng() % 64));
        if (shape != 2 && rng() % 8 == 0) key = -key;
        switch (shape) {
          case 0: ASSERT_NO_FATAL_FAILURE(insert(tree, key, value_length())); break;
          case 1: ASSERT_NO_FATAL_FAILURE(insert(tree, key, length)); break;
          case 2: ASSERT_NO_FATAL_FAILURE(insert(tree, key, length_for_cell(key, cell))); break;
          default:
            ASSERT_NO_FATAL_FAILURE(
                insert(tree, key, rng() % 3 == 0 ? kMaxInlinePayload + 1 + rng() % 8000 : 100 + rng() % 400));
        }
      }
    } else if (kind < 80) {
      // A run of deletes from a random start: ascending, descending or in
      // random order, with absent keys among them.
      if (GetParam().unpack) {
        ASSERT_NO_FATAL_FAILURE(begin());
        ASSERT_NO_FATAL_FAILURE(unpack_some());
      }
      std::vector<int64_t> keys = sorted_keys(tree);
      const uint64_t order = rng() % 3;
      const size_t count = std::min<size_t>(run_length, keys.size());
      const size_t start = rng() % (keys.size() - count + 1);
      std::vector<int64_t> run(keys.begin() + static_cast<std::ptrdiff_t>(start),
                               keys.begin() + static_cast<std::ptrdiff_t>(start + count));
      if (order == 1) std::reverse(run.begin(), run.end());
      if (order == 2) std::shuffle(run.begin(), run.end(), rng);
      for (size_t i = 0; i < run.size() && op < ops; ++i, ++op) {
        if (rng() % 16 == 0) {
          ASSERT_NO_FATAL_FAILURE(erase(tree, run[i] + 1 + static_cast<int64_t>(rng() % 3)));  // often absent
        }
        ASSERT_NO_FATAL_FAILURE(erase(tree, run[i]));
      }
    } else if (kind < 86) {
      // The whole tree emptied, in one of the three orders.
      std::vector<int64_t> keys = sorted_keys(tree);
      if (rng() % 3 == 1) std::reverse(keys.begin(), keys.end());
      if (rng() % 3 == 2) std::shuffle(keys.begin(), keys.end(), rng);
      for (const int64_t key : keys) {
        ASSERT_NO_FATAL_FAILURE(erase(tree, key));
        ++op;
      }
      ASSERT_NO_FATAL_FAILURE(erase(tree, static_cast<int64_t>(rng())));  // from the empty tree
    } else if (kind < 96) {
      ASSERT_NO_FATAL_FAILURE(finish(true));
    } else {
      ASSERT_NO_FATAL_FAILURE(finish(false));
    }
  }
  ASSERT_NO_FATAL_FAILURE(finish(true));
}

TEST_P(DeleteDifferentialTest, SamePagesAndReadsAsThePreviousDelete) {
  const uint64_t first = EnvNumber("QEL_DELETE_DIFF_SEED", 1);
  for (uint64_t seed = first; seed < first + 2; ++seed) {
    ASSERT_NO_FATAL_FAILURE(run(seed)) << "seed " << seed;
    TearDown();
    SetUp();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeleteDifferentialTest,
    ::testing::Values(
        Config{"journal", false, std::nullopt, std::nullopt}, Config{"journal_limit_1", false, "1", std::nullopt},
        Config{"log_limit_2_small_cache", true, "2", 24}, Config{"log_limit_3", true, "3", std::nullopt},
        Config{"journal_limit_4", false, "4", std::nullopt}, Config{"journal_limit_9998", false, "9998", std::nullopt},
        Config{"log", true, std::nullopt, std::nullopt}, Config{"log_limit_4_small_cache", true, "4", 24},
        Config{"log_limit_9998_small_cache", true, "9998", 24}, Config{"journal_small_cache", false, std::nullopt, 24},
        Config{"journal_limits_changing", false, std::nullopt, std::nullopt, true},
        Config{"log_limits_changing", true, std::nullopt, 24, true},
        Config{"journal_unpacked_pages", false, std::nullopt, std::nullopt, false, true},
        Config{"log_unpacked_pages_limit_4", true, "4", std::nullopt, false, true},
        Config{"journal_three_levels", false, std::nullopt, std::nullopt, false, false, true}),
    [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::store
