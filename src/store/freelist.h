// Freelist: pages released by the trees, kept for reuse before the file grows.
//
// Header fields (page 1): 32 first trunk page (0 = empty), 36 number of pages
// on the list (trunks plus leaves). A trunk page:
//   0  4   next trunk, 0 on the last
//   4  4   leaf count n (at most 2045: the list never reaches the checksum)
//   8  4n  leaf page numbers
// Leaf pages are not formatted; they keep their old bytes.
//
// Allocation takes the last leaf of the head trunk (most recently freed
// first), then the head trunk itself, and appends a page when the list is
// empty. Release appends to the head trunk, or makes the page the new head.
// All reads and writes go through the pager, so inside a transaction they
// are journaled and rolled back like any other page.
//
// Pages 1 to 3 (header, reserved page, meta root) and pages beyond the page
// count are never handed out or taken back: a damaged list must not let a
// tree overwrite the header or a page that does not exist.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "common/result.h"
#include "store/page_format.h"
#include "store/store_error.h"

namespace qel::store {

class Pager;

struct FreelistTrunk {
  uint32_t next = 0;
  std::vector<uint32_t> leaves;
};

// Leaf capacity of a trunk page of `page_length` bytes (2045 for 8192).
uint32_t trunk_capacity(size_t page_length);

Result<FreelistTrunk, StoreError> decode_trunk(std::span<const uint8_t> page);
PageBuf encode_trunk(const FreelistTrunk& trunk, size_t page_length);

// A page the caller now owns and will overwrite completely.
Result<uint32_t, StoreError> allocate_page(Pager& pager);
// Puts `page_no` on the freelist.
Result<void, StoreError> free_page(Pager& pager, uint32_t page_no);
// Every page on the list, trunks and leaves (for the integrity check).
Result<std::set<uint32_t>, StoreError> walk_freelist(Pager& pager);

}  // namespace qel::store
