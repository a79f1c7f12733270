// B-tree search and scans: the root-to-leaf descent, point and batched
// lookups, largest key, full and range scans, and reading a cell's value.
//
// The tree algorithms take the pager and the tree's root page number; the
// native `Store`/`Tree` handles wrap them. A tree's root never moves.
//
// Page-read accounting is part of the contract: every page of a descent is a
// counted read, so a lookup in a tree of height h (pages from root to leaf)
// costs h + 1 counted reads (the leaf is read again to take its value); the
// leaf walk of `tree_get_many` uses uncounted scan reads.
//
// Damaged files: every descent and every walk along the leaf chain is bounded
// (a page met twice on one descent, or more leaves than the store has pages,
// is reported as an Integrity error naming the page), so a cycle in a damaged
// file fails instead of running forever.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "common/result.h"
#include "store/btree/page.h"
#include "store/pager.h"
#include "store/store_error.h"

namespace qel::store {

// One step of a descent: an interior page and the child index taken there.
struct PathStep {
  uint32_t page_no = 0;
  uint32_t child_index = 0;
};

// The state of one descent. The path runs from the root down to the leaf's
// parent; a root that is a leaf leaves it empty. Insert keeps it to walk back
// up through the splits.
struct BtreeCursor {
  Pager& pager;
  uint32_t root;
  std::vector<PathStep> path;
};

struct LeafPosition {
  uint32_t leaf_page = 0;
  // Slot of the key when present, otherwise the slot where it would go.
  uint64_t position = 0;
};

using KeyValue = std::pair<int64_t, Bytes>;

// The default leaf-cell limit, and the limit in force: MORVA_LEAF_MAX_CELLS
// when it is an optional "+" and decimal digits that fit 64 bits, read anew at
// every call.
inline constexpr uint64_t kDefaultLeafMaxCells = 9999;
uint64_t leaf_max_cells();

Result<LeafPosition, StoreError> descend(BtreeCursor& cursor, int64_t key);
// descend, then a second counted read of the leaf, whose image goes to
// `at_leaf` with the position descend returns: the reads, counts, checks and
// errors of descend followed by a visit_page of the leaf, in one walk of the
// pager (one hold of its cache lock). `at_leaf` runs under the cache lock and
// must not call the pager; it may change the leaf through the walk's
// edit_if_dirty.
Result<LeafPosition, StoreError> descend_and_visit_leaf(
    BtreeCursor& cursor, int64_t key,
    absl::FunctionRef<void(PageView, const LeafPosition&, const Pager::Walk&)> at_leaf);
// descend_and_visit_leaf whose `at_leaf` may ask for one more counted read
// of the leaf in the same walk (returning true): its image goes to `again`,
// under the cache lock too.
Result<LeafPosition, StoreError> descend_and_visit_leaf(
    BtreeCursor& cursor, int64_t key,
    absl::FunctionRef<bool(PageView, const LeafPosition&, const Pager::Walk&)> at_leaf,
    absl::FunctionRef<void(PageView)> again);

Result<std::optional<Bytes>, StoreError> tree_get(Pager& pager, uint32_t root, int64_t key);
Result<std::optional<int64_t>, StoreError> tree_max_key(Pager& pager, uint32_t root);
Result<uint32_t, StoreError> leftmost_leaf(Pager& pager, uint32_t root);
Result<std::vector<KeyValue>, StoreError> tree_full_scan(Pager& pager, uint32_t root);
// Both bounds inclusive; hi < lo reads nothing.
Result<std::vector<KeyValue>, StoreError> tree_range_scan(Pager& pager, uint32_t root, int64_t lo, int64_t hi);
// `keys` ascending (repeats allowed): one pair per distinct present key.
Result<std::vector<KeyValue>, StoreError> tree_get_many(Pager& pager, uint32_t root, std::span<const int64_t> keys);

// Receives the entries of a lookup or scan in ascending key order, so a
// caller can build its own result straight from the page images instead of
// from a copied KeyValue list. Either callback may stop the walk by
// returning false / nullptr (the sink keeps its own reason). Both may run
// under the pager's cache lock, so neither may call the pager.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // An inline value; `value` is valid only during the call.
  virtual bool inline_value(int64_t key, std::span<const uint8_t> value) = 0;
  // An overflow value of `length` bytes: the buffer to fill with it, or
  // nullptr to stop. The walk fills the buffer later, possibly after it has
  // handed over the next entries of the same leaf, but always before it
  // returns: a walk that succeeds or that the sink stopped leaves every
  // buffer handed out filled; a walk that fails may leave some part-filled.
  virtual uint8_t* overflow_value(int64_t key, uint64_t length) = 0;
  // Every buffer handed out so far is filled. The full and range scans say
  // so after each leaf, so a sink that holds back the entries behind an
  // overflow value (to hand them on in key order) holds at most one leaf's
  // worth of them; other walks may say it only by returning.
  virtual void values_filled() {}
  // Whether the sink may stop a lookup of many keys before its last key. A
  // sink that may reads the leaves of such a lookup in small batches, each
  // read when the walk reaches it, so that a stop leaves the rest unread; the
  // entries, counted reads and errors up to the stop are the same either way.
  virtual bool may_stop() const { return false; }
};

// The sink forms of tree_get, tree_full_scan, tree_range_scan and
// tree_get_many: the same entries, page reads and counters; false when the
// sink stopped the walk.
// `tree_get_into` hands the sink at most one entry.
Result<bool, StoreError> tree_get_into(Pager& pager, uint32_t root, int64_t key, EntrySink& sink);
Result<bool, StoreError> tree_full_scan_into(Pager& pager, uint32_t root, EntrySink& sink);
Result<bool, StoreError> tree_range_scan_into(Pager& pager, uint32_t root, int64_t lo, int64_t hi, EntrySink& sink);
Result<bool, StoreError> tree_get_many_into(Pager& pager, uint32_t root, std::span<const int64_t> keys,
                                            EntrySink& sink);

// The whole value of `cell` (slot `slot` of the leaf image `page`): inline
// bytes, or the overflow chain read back.
Result<Bytes, StoreError> read_leaf_payload(Pager& pager, PageView page, uint64_t slot, const LeafCell& cell);
Result<LeafEntry, StoreError> leaf_entry_at(Pager& pager, PageView page, uint64_t slot);

}  // namespace qel::store
