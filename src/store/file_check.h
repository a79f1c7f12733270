// Whole-file integrity check: one tree (check_tree) and the accounting of
// the store file around it: header page count against the file length, the
// freelist, pages that belong to nothing, the global key order across
// leaves, the leaf sibling chain, and overlaps between tree, freelist and
// overflow pages.
//
// Only the given tree is considered: every other page must be on the
// freelist, an overflow page of that tree or one of the `other_roots`; the
// pages of any other tree in the file are reported as orphaned.
//
// Violations are texts in the order of the steps; a StoreError is returned
// only when the header fields or a leaf cannot be read. Nothing is written.
// Every walk is bounded by the header's page count (and the orphan scan by
// the file's length), so a damaged file cannot make the check run away.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

Result<std::vector<std::string>, StoreError> check_file_integrity(Pager& pager, uint32_t root,
                                                                  std::span<const uint32_t> other_roots);

}  // namespace qel::store
