// Fuzz target over whole store files: open, read every tree, check it, and
// write into it. The input is a store file image of at most 64 pages; every
// page's checksum is stamped before the file is opened, so mutations reach
// the tree code instead of stopping at the checksum.
//
// Beyond "no crash, no hang, no read outside a page": when the checker finds
// a tree clean, its leaf chain matches the checker's leaves, it scans without
// error and the freelist is sane and disjoint from it, then an insert must
// succeed, read back, and leave the tree clean, and so must deleting the key
// again.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "store/btree/check.h"
#include "store/btree/cursor.h"
#include "store/btree/delete.h"
#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store/freelist.h"
#include "store/pager.h"

namespace {

using namespace qel::store;

constexpr size_t kMaxPages = 64;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "store_file_fuzz: property failed: %s\n", what);
    std::abort();
  }
}

std::string ScratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/qel_store_fuzz_" + std::to_string(::getpid()) + ".db";
  }();
  return path;
}

std::vector<std::string> CheckOne(Pager& pager, uint32_t root, uint32_t db_size, TreeCheckState* out) {
  TreeCheckState state;
  state.page_count = db_size;
  check_tree(pager, root, 0, std::nullopt, std::nullopt, state);
  *out = state;
  return state.violations;
}

// Whether the tree at `root` is sound by every measure we can take from
// outside; only then must a write keep it sound.
bool SoundTree(Pager& pager, uint32_t root, uint32_t db_size) {
  TreeCheckState state;
  if (!CheckOne(pager, root, db_size, &state).empty()) return false;
  auto first = leftmost_leaf(pager, root);
  if (!first) return false;
  std::vector<uint32_t> chain;
  for (uint32_t leaf = *first; leaf != 0;) {
    if (chain.size() > state.leaves.size()) return false;
    chain.push_back(leaf);
    auto image = pager.read_page(leaf);
    if (!image) return false;
    leaf = page_right_pointer(*image);
  }
  if (chain != state.leaves) return false;
  if (!tree_full_scan(pager, root)) return false;
  auto free_pages = walk_freelist(pager);
  if (!free_pages) return false;
  for (const uint32_t page_no : *free_pages) {
    if (page_no <= kMetaRootPage || page_no > db_size) return false;
    if (state.visited.count(page_no) || state.overflow_pages.count(page_no)) return false;
  }
  // Overflow pages shared with the tree's own pages would be rewritten
  // under it.
  for (const uint32_t page_no : state.overflow_pages) {
    if (state.visited.count(page_no)) return false;
  }
  return true;
}

void Exercise(Pager& pager, uint32_t root, uint32_t db_size, uint8_t salt) {
  TreeCheckState state;
  CheckOne(pager, root, db_size, &state);
  (void)tree_full_scan(pager, root);
  (void)tree_range_scan(pager, root, -1000, 1000);
  (void)tree_max_key(pager, root);
  (void)tree_get(pager, root, salt);
  const std::vector<int64_t> keys = {-5, 0, salt, 100, INT64_MAX};
  (void)tree_get_many(pager, root, keys);

  if (!SoundTree(pager, root, db_size)) {
    // Damaged: writes may fail, but must not crash or hang.
    (void)tree_insert(pager, root, salt, Bytes(salt % 64, salt));
    (void)tree_delete(pager, root, salt);
    (void)tree_delete(pager, root, 0);
    return;
  }
  const int64_t key = static_cast<int64_t>(salt) * 7919 - 500000;
  const Bytes value(salt % 4 == 0 ? 9000 + salt : salt, static_cast<uint8_t>(salt));
  auto inserted = tree_insert(pager, root, key, value);
  Check(inserted.ok(), "insert into a sound tree succeeds");
  auto back = tree_get(pager, root, key);
  Check(back.ok() && back->has_value() && **back == value, "inserted value reads back");
  auto new_size = pager.db_size();
  Check(new_size.ok(), "page count readable");
  TreeCheckState after;
  Check(CheckOne(pager, root, *new_size, &after).empty(), "tree stays clean after an insert");

  auto removed = tree_delete(pager, root, key);
  Check(removed.ok() && *removed, "delete from a sound tree succeeds");
  auto gone = tree_get(pager, root, key);
  Check(gone.ok() && !gone->has_value(), "deleted key is gone");
  new_size = pager.db_size();
  Check(new_size.ok(), "page count readable");
  TreeCheckState after_delete;
  Check(CheckOne(pager, root, *new_size, &after_delete).empty(), "tree stays clean after a delete");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxPages * kPageSize) return 0;
  const size_t page_count = (size + kPageSize - 1) / kPageSize;
  std::vector<uint8_t> file(page_count * kPageSize, 0);
  std::copy(data, data + size, file.begin());
  for (size_t page_idx = 0; page_idx < page_count; ++page_idx) stamp_checksum(file.data() + page_idx * kPageSize);

  const std::string path = ScratchPath();
  std::remove((path + ".journal").c_str());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  {
    auto opened = Pager::open(path);
    if (opened) {
      Pager& pager = **opened;
      auto db_size = pager.db_size();
      if (db_size) {
        // Fewer than 4 pages: nothing to walk but still exercise page 3.
        const uint32_t last_root = std::min<uint32_t>(*db_size, 12);
        for (uint32_t root = kMetaRootPage; root <= last_root; ++root) {
          Exercise(pager, root, *db_size, static_cast<uint8_t>(data[root % size]));
          auto grown = pager.db_size();
          if (!grown) break;
        }
      }
    }
  }
  std::remove(path.c_str());
  std::remove((path + ".journal").c_str());
  return 0;
}
