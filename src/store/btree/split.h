// B-tree insert and split.
//
// `tree_insert` puts a (key, value) pair into a tree, replacing the value of
// an existing key. A leaf takes a new cell in place while the bytes fit and it
// holds fewer than `leaf_max_cells()` cells; otherwise the leaf is split.
//
// Split protocol (every page is rebuilt whole):
//   leaf split      take the leaf's cells as they are (an overflow cell keeps
//                   its chain), insert the new one, and group them by bytes
//                   (the cell limit plays no part): an append at the leaf's
//                   end packs the left pages full, so ascending keys leave
//                   every leaf full; an insert elsewhere halves the leaf, so
//                   random keys do not split one full page at every insert.
//                   All new pages are allocated before any is written; the
//                   new value's chain is written then, the siblings chained
//                   last.
//   parent update   the new children and separators go right after the old
//                   child; a parent that no longer fits one page, or holds
//                   more keys than the limit, is split in turn: packed when
//                   the new separators are its last keys, else balanced.
//   interior split  packed: greedy by bytes and by the key limit; balanced:
//                   the two-way cut closest in bytes (packed when none fits).
//                   The key at each group boundary moves up and stays in
//                   neither group. A packed group may end with no keys and a
//                   single child.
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

// How an interior split groups keys: packed fills the left nodes as far as
// bytes and the key limit allow (the shape ascending keys want); balanced
// halves the node when a two-way cut fits, and packs otherwise.
enum class InteriorSplit { Packed, Balanced };

// Writes an interior node too long for one page (or for the key limit) over
// as many pages as needed and pushes the separators up.
Result<void, StoreError> split_interior(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                        std::span<const int64_t> keys, std::span<const uint32_t> children,
                                        InteriorSplit style = InteriorSplit::Packed);

// `pages[0]` is the root; makes it an interior node over a copy of itself
// and the other pages.
Result<void, StoreError> split_root(Pager& pager, std::span<const uint32_t> pages, std::span<const int64_t> separators);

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
