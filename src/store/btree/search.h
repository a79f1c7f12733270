// Binary searches inside one B-tree page image, for the descent: they decode
// only the O(log n) cells they probe instead of the whole page, so a lookup
// costs the same whatever the fan-out. Every probed cell is bounds-checked
// as the full decoders do; cells not probed are left to the checker.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "store/btree/page.h"
#include "store/store_error.h"

namespace qel::store {

// The number of leaf keys below `key` (its slot when present).
Result<uint64_t, StoreError> leaf_lower_bound(PageView page, int64_t key);

struct ChildChoice {
  uint32_t index = 0;  // position among the page's children
  uint32_t page_no = 0;
};
// The child an interior page routes `key` to: keys equal to a separator go
// right of it.
Result<ChildChoice, StoreError> interior_child_for(PageView page, int64_t key);

}  // namespace qel::store
