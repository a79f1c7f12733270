/*
 * Binary searches over the slot array of one page image, for leaves and for interior pages. Each
 * probe tries a fast decode first; a slot it declines is read again by the checked reader, whose
 * error ends the search. Both searches rely on keys ascending by slot and do not verify it.
 */
#include "store/btree/search.h"

#include <string>

#include "store/varint.h"

namespace qel::store {

namespace {

StoreError interior_error(const std::string& detail) { return StoreError::integrity(detail); }

struct InteriorCell {
  uint32_t child;
  int64_t key;
};

Result<InteriorCell, StoreError> interior_cell_at(PageView page, uint32_t slot) {
  // Cell pointers are two bytes each after the header: with a 12-byte header, slot 3 is read at
  // offset 18.
  const uint64_t offset = kBtreeHeaderSize + 2 * uint64_t{slot};
  if (offset + 2 > page.size()) return interior_error("interior cell " + std::to_string(slot) + " pointer out of page");
  const uint16_t pointer = get_u16(page.data() + offset);
  if (pointer < kBtreeHeaderSize || pointer > kMaxInteriorCellPointer || uint64_t{pointer} + 4 > page.size()) {
    return interior_error("interior cell " + std::to_string(slot) + " pointer " + std::to_string(pointer) +
                          " outside usable area");
  }
  VarintRead key;
  if (!try_decode_varint(page, pointer + 4u, &key)) return interior_error("varint: buffer too short");
  return InteriorCell{get_u32(page.data() + pointer), static_cast<int64_t>(key.value)};
}

// The probes of a search read the cell straight from the page where the
// checked readers cannot fail (see leaf_cell_fast: an interior cell needs its
// child and key, 13 bytes, before the image end); any other pointer goes
// through the checked reader, which reports the fault.
inline bool fast_interior_cell(PageView page, uint64_t slot, InteriorCell* cell) {
  const uint64_t offset = kBtreeHeaderSize + 2 * slot;
  if (offset + 2 > page.size()) return false;
  const uint16_t pointer = get_u16(page.data() + offset);
  // Declining is not a fault: a short key near the image's end may fail this test and still decode
  // in interior_cell_at.
  if (pointer < kBtreeHeaderSize || pointer > kMaxInteriorCellPointer ||
      uint64_t{pointer} + 4 + kMaxVarintLength > page.size()) {
    return false;
  }
  VarintRead read;
  (void)try_decode_varint(page, pointer + 4u, &read);
  *cell = InteriorCell{get_u32(page.data() + pointer), static_cast<int64_t>(read.value)};
  return true;
}

}  // namespace

Result<uint64_t, StoreError> leaf_lower_bound(PageView page, int64_t key) {
  uint64_t lo = 0;
  uint64_t hi = page_cell_count(page);
  // Slots below `lo` hold smaller keys, slots from `hi` on hold `key` or larger. For keys 10, 20,
  // 30, searching 20 gives 1 and 35 gives 3, the cell count, so callers must check the slot before
  // reading it.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    LeafCell cell;
    if (!leaf_cell_fast(page, mid, &cell)) {
      QEL_ASSIGN_OR_RETURN(cell, leaf_cell_at(page, mid));
    }
    if (cell.key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<ChildChoice, StoreError> interior_child_for(PageView page, int64_t key) {
  const uint32_t count = page_cell_count(page);
  uint32_t lo = 0;
  uint32_t hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    InteriorCell cell;
    if (!fast_interior_cell(page, mid, &cell)) {
      QEL_ASSIGN_OR_RETURN(cell, interior_cell_at(page, mid));
    }
    if (key < cell.key) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // No separator is above `key`, or the page has no cells: the last child sits in the header, not
  // in a cell.
  if (lo == count) return ChildChoice{lo, page_right_pointer(page)};
  // The last probe may have been another slot: with separators 10 and 20, key 10 ends on slot 1
  // after probing slot 0.
  InteriorCell cell;
  if (!fast_interior_cell(page, lo, &cell)) {
    QEL_ASSIGN_OR_RETURN(cell, interior_cell_at(page, lo));
  }
  return ChildChoice{lo, cell.child};
}

}  // namespace qel::store
