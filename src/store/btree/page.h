// B-tree page layout: the byte form of interior and leaf pages, the encoding
// of their cells, and the readers and builders every tree operation uses.
//
// Page layout (both kinds; big-endian; bytes 8188..8191 are the page
// checksum, so 8188 is the end of the usable area):
//   0   1  page type: 5 interior, 13 leaf; anything else is an error
//   1   2  zero
//   3   2  cell count
//   5   2  content start: offset of the lowest cell byte (8188 when empty)
//   7   1  zero
//   8   4  interior: right-most child; leaf: right sibling (0 on the last leaf)
//   12  2n cell pointers, in slot (= ascending key) order
// Cells are packed downward from 8188 in slot order without gaps: cell 0
// ends at 8187, cell 1 directly below it, and so on. Bytes between the
// pointer array and the content start are zero.
//
// Leaf cell:     varint key | varint payload length | value bytes, or, when
//                the length exceeds kMaxInlinePayload, the u32 first page of
//                an overflow chain holding the whole value.
// Interior cell: u32 child | varint key. Child i holds keys below key i (and
//                not below key i-1); the right-most child the keys >= the last.
// Keys are varints of the signed key's two's-complement pattern, so negative
// keys take 9 bytes.
//
// Pages are never edited in place: every change packs a whole new image from
// a list of cells. The builders never touch the store; the readers bound
// every access by the page, so a damaged page yields an Integrity error, never
// a read outside the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/cpu/simd_level.h"
#include "common/result.h"
#include "store/page_format.h"
#include "store/store_error.h"
#include "store/varint.h"

namespace qel::store {

class Pager;

inline constexpr uint8_t kInteriorPageType = 5;
inline constexpr uint8_t kLeafPageType = 13;
inline constexpr uint32_t kBtreeHeaderSize = 12;
inline constexpr uint32_t kCellCountOffset = 3;
inline constexpr uint32_t kContentStartOffset = 5;
inline constexpr uint32_t kRightPointerOffset = 8;
// Longest value kept inside a leaf cell; a longer one lives entirely in an
// overflow chain. An inline cell is then at most 9 + 2 + 8157 = 8168 bytes,
// so one cell always fits an empty page.
inline constexpr uint64_t kMaxInlinePayload = 8157;
// Highest offset a cell pointer may hold: a leaf cell needs one byte, an
// interior cell its 4-byte child before the checksum.
inline constexpr uint32_t kMaxLeafCellPointer = kUsableSize - 1;      // 8187
inline constexpr uint32_t kMaxInteriorCellPointer = kUsableSize - 4;  // 8184

using PageView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

enum class PageKind : uint8_t { Interior, Leaf };

// A decoded leaf cell. The payload itself is not bounds-checked here; the
// payload readers do that.
struct LeafCell {
  int64_t key = 0;
  uint64_t payload_length = 0;
  uint64_t payload_offset = 0;  // where the inline value or overflow pointer begins
  bool overflow = false;        // payload_length > kMaxInlinePayload
};

// A decoded interior page: always one more child than keys.
struct InteriorNode {
  std::vector<int64_t> keys;
  std::vector<uint32_t> children;
};

// A leaf record with its whole value (any overflow chain read back): the unit
// in which splits and merges rewrite leaves.
struct LeafEntry {
  int64_t key = 0;
  Bytes value;
};

// ---- readers (REQUIRES: `page` is a whole page image of kPageSize bytes) ----

Result<PageKind, StoreError> page_kind(PageView page);

struct CellCountAndContentStart {
  uint16_t cell_count = 0;
  uint16_t content_start = 0;
};
CellCountAndContentStart read_cell_count_and_content_start(PageView page);
inline uint16_t page_cell_count(PageView page) { return get_u16(page.data() + kCellCountOffset); }
uint32_t page_right_pointer(PageView page);

// The big-endian u32 at `offset`, bounded by the page.
Result<uint32_t, StoreError> read_page_u32(PageView page, uint64_t offset);

// The cell offset stored in leaf slot `slot`, checked to lie in 12..8187.
Result<uint16_t, StoreError> cell_pointer(PageView page, uint64_t slot);
Result<LeafCell, StoreError> leaf_cell_at(PageView page, uint64_t slot);
// leaf_cell_at without building an error, for the read paths' inner loops:
// true with the same cell when the slot's pointer lies in 12..8187 and at
// least 18 bytes (two longest varints) before the image end, where
// leaf_cell_at cannot fail; false otherwise, and the caller asks leaf_cell_at,
// which reports the fault. REQUIRES: `slot` below 65536.
[[gnu::always_inline]] inline bool leaf_cell_fast(PageView page, uint64_t slot, LeafCell* out) {
  const uint64_t offset = kBtreeHeaderSize + 2 * slot;
  if (offset + 2 > page.size()) return false;
  const uint16_t pointer = get_u16(page.data() + offset);
  if (pointer < kBtreeHeaderSize || pointer > kMaxLeafCellPointer ||
      uint64_t{pointer} + 2 * kMaxVarintLength > page.size()) {
    return false;
  }
  VarintRead key, length;
  (void)try_decode_short_varint(page, pointer, &key);
  (void)try_decode_short_varint(page, pointer + key.length, &length);
  out->key = static_cast<int64_t>(key.value);
  out->payload_length = length.value;
  out->payload_offset = pointer + key.length + length.length;
  out->overflow = length.value > kMaxInlinePayload;
  return true;
}
Result<std::vector<int64_t>, StoreError> leaf_keys(PageView page);
// Raw bytes of leaf cell `slot`, from its pointer to the end of its payload.
Result<Bytes, StoreError> copy_leaf_cell(PageView page, uint64_t slot);
// The same bytes as copy_leaf_cell, as a view into `page`.
Result<std::span<const uint8_t>, StoreError> leaf_cell_view(PageView page, uint64_t slot);
// The inline value of `cell` (slot `slot` of `page`), bounded by the page.
// REQUIRES: !cell.overflow.
Result<std::span<const uint8_t>, StoreError> inline_payload(PageView page, uint64_t slot, const LeafCell& cell);
Result<InteriorNode, StoreError> decode_interior_page(PageView page);

// Checks what leaf_keys would check of every cell, reporting the same first
// fault, without building the key list (it falls back to leaf_cell_at only
// for cells near the page end or with a bad pointer).
Result<void, StoreError> validate_leaf_cells(PageView page);
// validate_leaf_cells, then whether the page is packed (cells_are_packed);
// a packed page is checked in one pass.
Result<bool, StoreError> validate_leaf_cells_packed(PageView page);
// The key of leaf slot `slot`. REQUIRES: validate_leaf_cells passed, slot <
// cell count.
int64_t leaf_key_at(PageView page, uint64_t slot);

// ---- in-place edits ----
//
// A page the builders packed can take a change in place, with the bytes a
// rebuild from its cells would produce, moving only the cells after the
// changed slot instead of repacking the page. Both page kinds pack their
// cells the same way.

// Whether a page's cells lie as the builders pack them: pointers strictly
// descending from below the usable end, the last one at the content start,
// the content start above the pointer array. Every page this store writes
// does; any other page is rebuilt from its cells instead of edited.
bool cells_are_packed(PageView page);
// cells_are_packed with the instruction set of `level` (the one above takes
// the processor's, capped by QEL_SIMD); tests compare them.
// REQUIRES: cpu::cpu_runs(level).
bool cells_are_packed(PageView page, cpu::SimdLevel level);
// The lowest and the highest of `count` big-endian 16-bit cell pointers
// stored from `pointers` on (UINT16_MAX and 0 when `count` is 0): checking a
// page's pointers against its usable area takes one pass.
struct CellPointerRange {
  uint32_t lowest = UINT16_MAX;
  uint32_t highest = 0;
};
CellPointerRange cell_pointer_range(const uint8_t* pointers, uint32_t count);

// Bytes the cells of a packed page take (8188 - content start).
inline uint64_t packed_cells_bytes(PageView page) { return kUsableSize - get_u16(page.data() + kContentStartOffset); }
// Bytes slot `slot` of a packed page spans, up to the cell before it.
uint64_t packed_cell_extent(PageView page, uint64_t slot);
// The head of a leaf cell (varint key, varint payload length, and the first
// overflow page when the payload length exceeds kMaxInlinePayload) into
// `out`; returns its length (at most 22 bytes).
inline constexpr size_t kMaxLeafCellHead = 2 * 9 + 4;
size_t encode_leaf_cell_head(int64_t key, uint64_t payload_length, uint32_t first_overflow_page, uint8_t* out);
// An interior cell (child, then varint key) into `out`; returns its length
// (at most 13 bytes).
inline constexpr size_t kMaxInteriorCell = 4 + 9;
size_t encode_interior_cell(uint32_t child, int64_t key, uint8_t* out);
// Puts the cell `head` + `body` into slot `slot` of a packed page, before the
// cell now there (or replacing it), as a rebuild would place it.
// REQUIRES: cells_are_packed(page); slot <= cell count (< when replacing);
// the result fits: 12 + 2 * (new count) + cells bytes - (the replaced slot's
// extent) + head + body <= 8188.
void splice_cell(std::span<uint8_t> page, uint64_t slot, bool replace, std::span<const uint8_t> head,
                 std::span<const uint8_t> body);

// Removes slot `slot` of a packed page in place, as a rebuild without it
// would lay the page out. REQUIRES: cells_are_packed(page), slot < count.
void remove_cell(std::span<uint8_t> page, uint64_t slot);

// Sets what a builder would write of a packed page besides its cells: the
// type byte, the zero header bytes, the zero bytes between the pointer
// array and the content start, and the zero checksum bytes. A packed page
// whose cells are tight (each one's bytes end where the cell before it
// begins, as every page this store writes) then reads exactly as the
// builders would pack its cells, and every in-place edit keeps it so.
// REQUIRES: cells_are_packed(page).
void clear_unused_bytes(std::span<uint8_t> page, uint8_t page_type);
// Appends every cell of the packed page `from`, in slot order, after the
// last cell of the packed page `page`, as packing both lists in one would
// place them. REQUIRES: both packed; the cells of both fit one page.
void append_cells(std::span<uint8_t> page, PageView from);

// Whether a packed interior page decodes (decode_interior_page would accept
// it), checking only what the packing does not already bound.
bool packed_interior_decodes(PageView page);
// The first slot of an interior page whose child is `child`; the cell count
// stands for the right-most child; nothing when no child is `child`.
// REQUIRES: packed_interior_decodes(page).
std::optional<uint64_t> interior_child_slot(PageView page, uint32_t child);
// The child of interior slot `slot` (the right-most child when `slot` is the
// cell count). REQUIRES: packed_interior_decodes(page), slot <= cell count.
uint32_t interior_child(PageView page, uint64_t slot);
// Sets the child of interior slot `slot` (the right-most child when `slot` is
// the cell count). REQUIRES: packed_interior_decodes(page).
void set_interior_child(std::span<uint8_t> page, uint64_t slot, uint32_t child);

// ---- builders ----

Bytes encode_leaf_cell_inline(int64_t key, std::span<const uint8_t> value);
Bytes encode_leaf_cell_overflow(int64_t key, uint64_t total_length, uint32_t first_overflow_page);

uint64_t leaf_cell_size(int64_t key, uint64_t payload_length);
uint64_t interior_cell_size(int64_t key);
// 12 + 2 * keys + the interior cells of `keys`: the bytes an interior page
// with these keys needs.
uint64_t interior_page_size(std::span<const int64_t> keys);
bool interior_page_fits(std::span<const int64_t> keys);
// Whether a page of `cell_count` cells whose sizes add up to `cells_bytes`
// fits the usable area.
inline bool cells_fit(uint64_t cell_count, uint64_t cells_bytes) {
  return kBtreeHeaderSize + 2 * cell_count + cells_bytes <= kUsableSize;
}

// Packs encoded cells (in slot order) into a new leaf image; the checksum
// bytes stay zero until the page is stored.
Result<PageBuf, StoreError> build_leaf_page(std::span<const Bytes> cells, uint32_t right_sibling);
// The same page from views of the cells (no copies of them needed).
Result<PageBuf, StoreError> build_leaf_page_from_views(std::span<const std::span<const uint8_t>> cells,
                                                       uint32_t right_sibling);
Result<PageBuf, StoreError> build_interior_page(std::span<const int64_t> keys, std::span<const uint32_t> children);

// Formats `page_no` as an empty leaf with no sibling (a new tree's root).
Result<void, StoreError> write_empty_leaf(Pager& pager, uint32_t page_no);

}  // namespace qel::store
