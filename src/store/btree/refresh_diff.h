// The rows of one tree that a read-only pager's last refresh changed.
//
// After a refresh whose changes are known (Pager::pages_written_by_refresh),
// every page not written since the previous snapshot reads the same in both
// snapshots. A leaf that is in both trees and was not written holds the same
// rows in both, and since the trees' keys are sorted across leaves no other
// leaf of either tree holds them. So the rows that differ all lie in the
// leaves of the previous tree that were written or left it, and in the leaves
// of the current tree that were written or joined it. Both trees' interior
// levels are walked to find those leaves (the previous tree through
// Pager::read_page_before_refresh); their rows are read whole (overflow
// chains through the same snapshot's pages), and a row found on both sides
// with the same key and the same value is no change.
//
// Reads are uncounted and do not fill the cache. A damaged page, a cycle, or
// a previous image that cannot be read (SnapshotFence when a checkpoint is
// copying) fails the whole call: the caller then treats the tree as unknown.
//
// Thread safety: as the pager's reads; the caller serialises refreshes.
#pragma once

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/result.h"
#include "store/btree/page.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

struct TreeRowChanges {
  std::vector<LeafEntry> removed;  // in the previous snapshot only, ascending keys
  std::vector<LeafEntry> added;    // in the current snapshot only, ascending keys
};

// `written` is what pages_written_by_refresh gave.
Result<TreeRowChanges, StoreError> tree_rows_changed_by_refresh(Pager& pager, uint32_t root,
                                                                const absl::flat_hash_set<uint32_t>& written);

}  // namespace qel::store
