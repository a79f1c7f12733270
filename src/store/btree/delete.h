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
//
// What a delete costs: the descent and the leaf are read in one walk of the
// page cache, and the cell leaves the page where it lies (the cells after it
// move up, as a rebuild of the page would lay them). A rebalance works on
// one copy of each page image it reads: a lent cell, a join or an even split
// moves bytes between those copies, with no cell decoded beyond the keys it
// needs and nothing allocated per cell. The pages are read, counted, written
// and freed in the order the steps above give, each as often as they say:
// a page a step reads again is counted again, its copy reused.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

// True when the key was present and is removed; false writes nothing.
Result<bool, StoreError> tree_delete(Pager& pager, uint32_t root, int64_t key);

}  // namespace qel::store
