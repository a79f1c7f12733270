// B-tree delete and leaf rebalance.
//
// `tree_delete` removes one key's cell from its leaf (freeing its overflow
// chain) and, when a non-root leaf underflows, repairs the leaf level against
// a sibling under the same parent, in this order of preference: lend from the
// right, lend from the left, join with the right, join with the left. A join
// makes one page when all entries fit (the right page is freed and leaves
// the parent), otherwise two pages split evenly by bytes. Everything above
// the leaf is rebalance.h; every removal ends with `shrink_root`. Entries
// move between leaves as stored cells: an overflow cell takes its chain
// along, so no long value is read back or rewritten.
//
// Underflow: no cells; at the default cell limit, fewer than 4094 used bytes;
// below it, fewer than L / 2 cells as well.
//
// A leaf whose parent has a single child (interior splits leave that shape)
// has no sibling. A non-empty one is left alone. An empty one would leave a
// tree whose right-most leaf is empty, so the single-child interior chain
// above it is repaired first (the lowest ancestor that has a sibling is
// rebalanced), then the leaf is found again and rebalanced.
//
// A plain delete leaves the separators above unchanged: a separator routes
// correctly even when no key equals it. Failures stop where they are; the
// transaction layer undoes the pages written so far.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/btree/cursor.h"
#include "store/btree/page.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

// True when the key was present and is removed; false writes nothing.
Result<bool, StoreError> tree_delete(Pager& pager, uint32_t root, int64_t key);

Result<bool, StoreError> delete_from_leaf(Pager& pager, uint32_t leaf_page, int64_t key);

// A leaf cell as stored (an overflow cell with its chain pointer) and its
// key: the unit in which the rebalance moves entries between leaves, so a
// long value keeps its chain instead of being read back and rewritten.
struct StoredCell {
  int64_t key = 0;
  Bytes bytes;
};

struct LoadedLeaf {
  std::vector<StoredCell> cells;
  uint32_t right_sibling = 0;
};
Result<LoadedLeaf, StoreError> load_leaf_cells(Pager& pager, uint32_t leaf_page);

bool leaf_cells_underflow(std::span<const StoredCell> cells);
bool leaf_fits_with(std::span<const StoredCell> cells, const StoredCell& extra);
uint64_t leaf_cells_used_bytes(std::span<const StoredCell> cells);
Result<uint64_t, StoreError> choose_leaf_split(std::span<const StoredCell> cells);

}  // namespace qel::store
