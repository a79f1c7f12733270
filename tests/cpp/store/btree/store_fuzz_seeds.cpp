// store_fuzz_seeds DIR: writes small store files (trees with interior levels,
// overflow chains and a freelist) as seeds for the store-file fuzz target.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/btree/overflow.h"
#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store/pager.h"

namespace {

using namespace qel::store;

// Ends the process on the first failed step with exit status 1, so a partly written seed directory
// is reported as an error.
void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_fuzz_seeds: %s failed\n", what);
    std::exit(1);
  }
}

// Inserts `keys` rows with keys -keys, 3 - keys, 6 - keys and so on, so both signs occur.
void Build(const std::string& path, const char* leaf_limit, int keys, size_t small_value, bool with_free_pages) {
  std::filesystem::remove(path);
  // Set before any insert so that leaves split early; nullptr leaves the variable alone.
  if (leaf_limit) ::setenv("MORVA_LEAF_MAX_CELLS", leaf_limit, 1);
  auto pager = std::move(*Pager::open(path));
  const uint32_t root = *pager->append_page();
  Must(write_empty_leaf(*pager, root).ok(), "format root");
  for (int key = 0; key < keys; ++key) {
    // Every fifth value is too long to stay inline and gets an overflow chain: of 12 keys, numbers
    // 0, 5 and 10.
    const size_t length = key % 5 == 0 ? 8200 : small_value;
    Must(tree_insert(*pager, root, key * 3 - keys, Bytes(length, static_cast<uint8_t>(key))).ok(), "insert");
  }
  if (with_free_pages) {
    // Replacing long values by short ones frees their chains.
    Must(tree_insert(*pager, root, -keys, Bytes(3, 1)).ok(), "replace");
    // Key number 5 was stored as 5 * 3 - keys, so this hits the second long value.
    Must(tree_insert(*pager, root, 15 - keys, Bytes(3, 2)).ok(), "replace");
  }
  Must(pager->begin_write().ok() && pager->commit().ok(), "commit");
  ::unsetenv("MORVA_LEAF_MAX_CELLS");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  Build(dir + "/two_levels_with_chains", nullptr, 12, 2500, true);
  // At most two cells per leaf, so 14 rows are enough for a deeper tree.
  Build(dir + "/three_levels", "2", 14, 3000, false);
  Build(dir + "/one_leaf", nullptr, 6, 20, false);
  return 0;
}
