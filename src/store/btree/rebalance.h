// B-tree parent updates, interior rebalance and root shrink: everything a
// delete changes above the leaf level.
//
// A separator rewrite and a removal from the parent change a packed page in
// place, with the bytes a rebuild from its keys and children would give;
// any other page, and every interior rebalance, decodes the pages whole and
// rebuilds them whole. Page positions in their parents never change, so the
// (page, child index) path of the descent stays valid while a delete climbs:
//   set_separator         rewrites one key (a longer key may split the page)
//   remove_from_parent    drops key i and child j; an underflowing non-root
//                         page is rebalanced against a sibling under the
//                         same grandparent: lend from the right, lend from
//                         the left, join with the right, join with the left
//   join                  one page when the keys fit (the grandparent loses a
//                         key and is tested in turn), else an even split
//   shrink_root           a root with no key and one child takes the child's
//                         image and frees the child, so the root page number
//                         of a tree never changes
// Underflow: no keys at all; below the default key limit, fewer than L / 2
// keys; at the default, an interior page size under half a page.
// A failure stops where it is; the transaction layer undoes the pages.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "store/btree/cursor.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

// Half the usable area: below it a page underflows.
inline constexpr uint64_t kUnderflowBytes = 4094;

// What a caller of set_separator knows of the page: nothing, or that its
// own read of it found it packed and decoding (packed_interior_decodes) and
// nothing has written the page since, so that look need not be taken again.
enum class SeparatorPage { kUnknown, kPackedAsRead };
Result<void, StoreError> set_separator(Pager& pager, std::vector<PathStep> path, uint32_t page_no, uint64_t key_index,
                                       int64_t key, SeparatorPage known = SeparatorPage::kUnknown);
Result<void, StoreError> remove_from_parent(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                            uint64_t key_index, uint64_t child_index);
Result<void, StoreError> write_interior_or_split(Pager& pager, std::vector<PathStep> path, uint32_t page_no,
                                                 std::span<const int64_t> keys, std::span<const uint32_t> children);
bool interior_underflows(std::span<const int64_t> keys);
// Rebalances the non-root interior page `page_no` whose ancestors are `path`
// (its parent last). Returns whether it had a sibling to work with.
Result<bool, StoreError> check_interior_underflow(Pager& pager, std::vector<PathStep> path, uint32_t page_no);
Result<void, StoreError> merge_or_redistribute_interiors(Pager& pager, std::vector<PathStep> path, uint32_t a,
                                                         uint32_t b, uint32_t parent, uint64_t j);
Result<uint64_t, StoreError> choose_interior_split(std::span<const int64_t> keys);
Result<void, StoreError> shrink_root(Pager& pager, uint32_t root);

}  // namespace qel::store
