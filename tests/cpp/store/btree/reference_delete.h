// The B-tree delete as it was before deletes edited pages in place and
// rebalanced from the page images they had already read: every step decodes
// the pages it needs into lists of cells or keys and packs them afresh. Kept
// in the test build only, as the oracle of delete_differential_test.cpp: for
// any sequence of operations the store's delete must leave the same page
// images and count the same page reads.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

namespace reference {

// True when the key was present and is removed; false writes nothing.
Result<bool, StoreError> tree_delete(Pager& pager, uint32_t root, int64_t key);

}  // namespace reference
}  // namespace qel::store
