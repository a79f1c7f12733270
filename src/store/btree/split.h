// B-tree insert and split.
//
// `tree_insert` puts a (key, value) pair into a tree, replacing the value of
// an existing key. A leaf takes a new cell in place while the bytes fit and it
// holds fewer than `leaf_max_cells()` cells; otherwise the leaf is split.
//
// Split protocol (every page is rebuilt whole, never edited in place):
//   leaf split      read every entry back (overflow values included), free
//                   the old chains, insert the new entry, group greedily by
//                   bytes into 1..3 groups (the cell limit plays no part), then
//                   allocate all new pages before writing any, write each
//                   group with right sibling 0 and chain the siblings last.
//   parent update   the new children and separators go right after the old
//                   child; a parent that no longer fits one page, or holds
//                   more keys than the limit, is split in turn.
//   interior split  greedy by bytes and by the key limit; the key at each
//                   group boundary moves up and stays in neither group. A
//                   group may end with no keys and a single child.
//   root split      the root's page number never changes: its current image
//                   is copied to a new page and the root is rebuilt in place
//                   as an interior node over that copy and the new pages.
// A failure part-way leaves already written pages dirty in the cache;
// undoing them is the transaction layer's job (rollback).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "store/btree/cursor.h"
#include "store/btree/page.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

// Inserts or replaces; true when the key was new.
Result<bool, StoreError> tree_insert(Pager& pager, uint32_t root, int64_t key, std::span<const uint8_t> value);

// Inserts (key, value) into leaf `leaf_page`, which cannot take it in place.
Result<void, StoreError> split_leaf(Pager& pager, std::vector<PathStep> path, uint32_t leaf_page, int64_t key,
                                    std::span<const uint8_t> value);

// Puts `new_children` (each right of its separator in `separators`) into
// `parent` right after `old_child`.
Result<void, StoreError> insert_into_parent(Pager& pager, std::vector<PathStep> path, uint32_t parent,
                                            uint32_t old_child, std::span<const uint32_t> new_children,
                                            std::span<const int64_t> separators);

// Writes an interior node too long for one page (or for the key limit) over
// as many pages as needed and pushes the separators up.
Result<void, StoreError> split_interior(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                        std::span<const int64_t> keys, std::span<const uint32_t> children);

// `pages[0]` is the root; makes it an interior node over a copy of itself
// and the other pages.
Result<void, StoreError> split_root(Pager& pager, std::span<const uint32_t> pages,
                                    std::span<const int64_t> separators);

// Writes a leaf from whole entries; long values get new overflow chains,
// written in entry order before the page.
Result<void, StoreError> write_leaf_entries(Pager& pager, uint32_t page_no, std::span<const LeafEntry> entries,
                                            uint32_t right_sibling);

// Rewrites the right pointer (offset 8) of `page_no`.
Result<void, StoreError> set_right_pointer(Pager& pager, uint32_t page_no, uint32_t pointer);

// Leaf image helpers of the insert path.
Result<bool, StoreError> replacement_fits(PageView leaf, uint64_t slot, int64_t key, uint64_t value_length);
Result<PageBuf, StoreError> rebuild_leaf_with(Pager& pager, PageView leaf, uint64_t slot, bool replace, int64_t key,
                                              std::span<const uint8_t> value, uint32_t right_sibling);
Result<PageBuf, StoreError> rebuild_leaf_without(PageView leaf, uint64_t slot, uint32_t right_sibling);

}  // namespace qel::store
