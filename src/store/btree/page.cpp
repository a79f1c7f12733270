#include "store/btree/page.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cpu/simd_level.h"
#include "store/pager.h"
#include "store/varint.h"

namespace qel::store {

namespace {

StoreError page_error(std::string detail) { return StoreError::integrity(std::move(detail)); }

std::string out_of_bounds(uint64_t width, uint64_t offset) {
  return "page read of " + std::to_string(width) + " bytes at " + std::to_string(offset) + " is out of bounds";
}

// Offset of the pointer of `slot`, or nothing when 12 + 2 * slot overflows.
bool slot_offset(uint64_t slot, uint64_t* offset) {
  uint64_t doubled;
  return !__builtin_mul_overflow(slot, uint64_t{2}, &doubled) &&
         !__builtin_add_overflow(doubled, uint64_t{kBtreeHeaderSize}, offset);
}

// Packs cells downward from the end of the usable area in slot order. `cell`
// maps a slot to its bytes; taking views (not owned copies) keeps a rebuild
// free of one allocation per cell.
template <typename CellAt>
Result<PageBuf, StoreError> pack_cells(size_t cell_count, CellAt cell_at, uint8_t page_type, uint32_t right_pointer,
                                       const char* overflow_text) {
  PageBuf image(kPageSize, 0);
  const uint64_t pointer_array_end = kBtreeHeaderSize + 2 * uint64_t{cell_count};
  uint64_t content_start = kUsableSize;
  for (size_t cell_idx = 0; cell_idx < cell_count; ++cell_idx) {
    const std::span<const uint8_t> cell = cell_at(cell_idx);
    if (cell.size() > content_start || content_start - cell.size() < pointer_array_end) {
      return page_error(overflow_text);
    }
    content_start -= cell.size();
    if (!cell.empty()) std::memcpy(image.data() + content_start, cell.data(), cell.size());
    put_u16(image.data() + kBtreeHeaderSize + 2 * cell_idx, static_cast<uint16_t>(content_start));
  }
  image[0] = page_type;
  put_u16(image.data() + kCellCountOffset, static_cast<uint16_t>(cell_count));
  put_u16(image.data() + kContentStartOffset, static_cast<uint16_t>(content_start));
  put_u32(image.data() + kRightPointerOffset, right_pointer);
  return image;
}

}  // namespace

Result<PageKind, StoreError> page_kind(PageView page) {
  const uint8_t type = page[0];
  if (type == kInteriorPageType) return PageKind::Interior;
  if (type == kLeafPageType) return PageKind::Leaf;
  char text[48];
  std::snprintf(text, sizeof text, "unknown page-type byte 0x%02x", type);
  return page_error(text);
}

CellCountAndContentStart read_cell_count_and_content_start(PageView page) {
  return {get_u16(page.data() + kCellCountOffset), get_u16(page.data() + kContentStartOffset)};
}

uint32_t page_right_pointer(PageView page) { return get_u32(page.data() + kRightPointerOffset); }

Result<uint32_t, StoreError> read_page_u32(PageView page, uint64_t offset) {
  if (offset > page.size() || page.size() - offset < 4) return page_error(out_of_bounds(4, offset));
  return get_u32(page.data() + offset);
}

Result<uint16_t, StoreError> cell_pointer(PageView page, uint64_t slot) {
  uint64_t offset;
  if (!slot_offset(slot, &offset)) {
    return page_error("leaf cell index " + std::to_string(slot) + " pointer offset overflow");
  }
  if (offset > page.size() || page.size() - offset < 2) return page_error(out_of_bounds(2, offset));
  const uint16_t pointer = get_u16(page.data() + offset);
  if (pointer < kBtreeHeaderSize || pointer > kMaxLeafCellPointer) {
    return page_error("leaf cell " + std::to_string(slot) + " pointer " + std::to_string(pointer) +
                      " outside usable area");
  }
  return pointer;
}

namespace {

// Eight cell pointers at a time (GCC and Clang vector extensions: SSE2 on
// x86-64, the baseline, so nothing to dispatch).
typedef uint16_t PointerLanes __attribute__((vector_size(16)));

// The eight big-endian pointers from `at`, as numbers.
inline PointerLanes load_pointers(const uint8_t* at) {
  PointerLanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  if constexpr (std::endian::native == std::endian::little) lanes = (lanes << 8) | (lanes >> 8);
  return lanes;
}

// Stores eight pointers at `at`, big-endian.
inline void store_pointers(uint8_t* at, PointerLanes lanes) {
  if constexpr (std::endian::native == std::endian::little) lanes = (lanes << 8) | (lanes >> 8);
  std::memcpy(at, &lanes, sizeof lanes);
}

// Adds `delta` (modulo 2^16) to the `count` big-endian pointers from `at`.
void add_to_pointers(uint8_t* at, uint64_t count, uint16_t delta) {
  uint64_t idx = 0;
  for (; idx + 8 <= count; idx += 8) store_pointers(at + 2 * idx, load_pointers(at + 2 * idx) + delta);
  for (; idx < count; ++idx) put_u16(at + 2 * idx, static_cast<uint16_t>(get_u16(at + 2 * idx) + delta));
}

}  // namespace

CellPointerRange cell_pointer_range(const uint8_t* pointers, uint32_t count) {
  CellPointerRange range;
  uint32_t slot = 0;
  if (count >= 8) {
    PointerLanes low = load_pointers(pointers);
    PointerLanes high = low;
    for (slot = 8; slot + 8 <= count; slot += 8) {
      const PointerLanes lanes = load_pointers(pointers + 2 * size_t{slot});
      low = lanes < low ? lanes : low;
      high = lanes > high ? lanes : high;
    }
    for (size_t lane = 0; lane < 8; ++lane) {
      range.lowest = std::min<uint32_t>(range.lowest, low[lane]);
      range.highest = std::max<uint32_t>(range.highest, high[lane]);
    }
  }
  for (; slot < count; ++slot) {
    const uint32_t pointer = (uint32_t{pointers[2 * slot]} << 8) | pointers[2 * slot + 1];
    range.lowest = std::min(range.lowest, pointer);
    range.highest = std::max(range.highest, pointer);
  }
  return range;
}

Result<LeafCell, StoreError> leaf_cell_at(PageView page, uint64_t slot) {
  QEL_ASSIGN_OR_RETURN(const uint16_t pointer, cell_pointer(page, slot));
  VarintRead key, length;
  if (!try_decode_varint(page, pointer, &key) || !try_decode_varint(page, pointer + key.length, &length)) {
    return page_error(kVarintTooShortText);
  }
  LeafCell cell;
  cell.key = static_cast<int64_t>(key.value);
  cell.payload_length = length.value;
  cell.payload_offset = pointer + key.length + length.length;
  cell.overflow = length.value > kMaxInlinePayload;
  return cell;
}

Result<std::vector<int64_t>, StoreError> leaf_keys(PageView page) {
  const uint16_t count = page_cell_count(page);
  std::vector<int64_t> keys;
  keys.reserve(count);
  for (uint16_t slot = 0; slot < count; ++slot) {
    QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, slot));
    keys.push_back(cell.key);
  }
  return keys;
}

namespace {

std::string spans_past_page(uint64_t slot, uint64_t start, uint64_t end) {
  return "leaf cell " + std::to_string(slot) + " spans [" + std::to_string(start) + ", " + std::to_string(end) +
         ") past the page";
}

}  // namespace

Result<std::span<const uint8_t>, StoreError> leaf_cell_view(PageView page, uint64_t slot) {
  // A cell whose head cannot fail to decode and whose payload ends in the
  // page is the usual case; any other goes through the checked readers,
  // which report the fault.
  if (LeafCell fast; slot < 65536 && leaf_cell_fast(page, slot, &fast)) {
    const uint64_t start = get_u16(page.data() + kBtreeHeaderSize + 2 * slot);
    const uint64_t end = fast.payload_offset + (fast.overflow ? 4 : fast.payload_length);
    if (end <= page.size()) return page.subspan(start, end - start);
  }
  QEL_ASSIGN_OR_RETURN(const LeafCell cell, leaf_cell_at(page, slot));
  const uint64_t start = *cell_pointer(page, slot);
  uint64_t end;
  if (__builtin_add_overflow(cell.payload_offset, cell.overflow ? 4 : cell.payload_length, &end)) {
    end = UINT64_MAX;
  }
  if (end > page.size() || end < start) return page_error(spans_past_page(slot, start, end));
  return page.subspan(start, end - start);
}

Result<Bytes, StoreError> copy_leaf_cell(PageView page, uint64_t slot) {
  QEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> cell, leaf_cell_view(page, slot));
  return Bytes(cell.begin(), cell.end());
}

Result<std::span<const uint8_t>, StoreError> inline_payload(PageView page, uint64_t slot, const LeafCell& cell) {
  uint64_t end;
  if (__builtin_add_overflow(cell.payload_offset, cell.payload_length, &end)) end = UINT64_MAX;
  if (end > page.size()) {
    QEL_ASSIGN_OR_RETURN(const uint16_t start, cell_pointer(page, slot));
    return page_error(spans_past_page(slot, start, end));
  }
  return page.subspan(cell.payload_offset, cell.payload_length);
}

Result<InteriorNode, StoreError> decode_interior_page(PageView page) {
  const uint16_t count = page_cell_count(page);
  InteriorNode node;
  node.keys.resize(count);
  node.children.resize(count + 1u);
  for (uint32_t slot = 0; slot < count; ++slot) {
    const uint64_t offset = kBtreeHeaderSize + 2 * uint64_t{slot};
    if (offset + 2 > page.size()) return page_error(out_of_bounds(2, offset));
    const uint16_t pointer = get_u16(page.data() + offset);
    if (pointer < kBtreeHeaderSize || pointer > kMaxInteriorCellPointer) {
      return page_error("interior cell " + std::to_string(slot) + " pointer " + std::to_string(pointer) +
                        " outside usable area");
    }
    // pointer <= 8184 keeps the child inside any whole page image.
    if (uint64_t{pointer} + 4 > page.size()) return page_error(out_of_bounds(4, pointer));
    const uint32_t child = get_u32(page.data() + pointer);
    VarintRead key;
    if (!try_decode_varint(page, pointer + 4u, &key)) return page_error(kVarintTooShortText);
    node.children[slot] = child;
    node.keys[slot] = static_cast<int64_t>(key.value);
  }
  node.children[count] = page_right_pointer(page);
  return node;
}

namespace {

// The longest a key varint plus what precedes it in a cell can reach past the
// cell pointer; a cell whose pointer lies below `page.size() - reach` cannot
// run off the page.
constexpr uint64_t kLeafCellHeadReach = 2 * kMaxVarintLength;

inline uint16_t pointer_at(PageView page, uint64_t slot) { return get_u16(page.data() + kBtreeHeaderSize + 2 * slot); }

inline int64_t leaf_key_unchecked(PageView page, uint64_t slot) {
  VarintRead key;
  (void)try_decode_varint(page, pointer_at(page, slot), &key);
  return static_cast<int64_t>(key.value);
}

}  // namespace

Result<void, StoreError> validate_leaf_cells(PageView page) {
  const uint16_t count = page_cell_count(page);
  const uint64_t safe_below = page.size() > kLeafCellHeadReach ? page.size() - kLeafCellHeadReach : 0;
  // The common case first, eight pointers a step: every pointer in the
  // array lies in [12, safe_below).
  if (count == 0) return {};
  if (kBtreeHeaderSize + 2 * uint64_t{count} <= page.size()) {
    const CellPointerRange range = cell_pointer_range(page.data() + kBtreeHeaderSize, count);
    if (range.lowest >= kBtreeHeaderSize && range.highest < safe_below) return {};
  }
  // Otherwise the slots whose pointer is not safe get the checked read, in
  // slot order, so that the first fault is the one reported. On a page of
  // short cells those are the first slot or two (the cells that end the
  // page): runs of eight safe pointers are passed over in one step. (A
  // bound past 16 bits only sends more slots to the checked read.)
  const auto below = static_cast<uint16_t>(std::min<uint64_t>(safe_below, UINT16_MAX));
  for (uint64_t slot = 0; slot < count;) {
    const uint64_t offset = kBtreeHeaderSize + 2 * slot;
    if (slot + 8 <= count && offset + 16 <= page.size()) {
      const PointerLanes lanes = load_pointers(page.data() + offset);
      const PointerLanes unsafe = reinterpret_cast<PointerLanes>((lanes < kBtreeHeaderSize) | (lanes >= below));
      uint64_t halves[2];
      std::memcpy(halves, &unsafe, sizeof halves);
      if ((halves[0] | halves[1]) == 0) {
        slot += 8;
        continue;
      }
    }
    if (offset + 2 > page.size() || get_u16(page.data() + offset) < kBtreeHeaderSize ||
        get_u16(page.data() + offset) >= safe_below) {
      QEL_TRY(leaf_cell_at(page, slot));
    }
    ++slot;
  }
  return {};
}

int64_t leaf_key_at(PageView page, uint64_t slot) { return leaf_key_unchecked(page, slot); }

namespace {

// Slots 1 to count - 1 of the pointer array: whether each pointer lies below
// the one before it, eight pairs at a time (the loads stay in the pointer
// array), then the rest. Returns the first slot not yet looked at with the
// verdict so far.
uint64_t pointers_descend_portable(const uint8_t* pointers, uint64_t count, bool* descending) {
  uint64_t slot = 1;
  if (count > 8) {
    PointerLanes below = ~PointerLanes{};
    for (; slot + 8 <= count; slot += 8) {
      below &=
          reinterpret_cast<PointerLanes>(load_pointers(pointers + 2 * slot) < load_pointers(pointers + 2 * (slot - 1)));
    }
    for (size_t lane = 0; lane < 8; ++lane) *descending &= below[lane] != 0;
  }
  return slot;
}

// The same sixteen pairs at a time, with AVX2: an interior page holds up to
// 1168 pointers, and every delete that rebalances looks at its parent's.
typedef uint16_t WidePointerLanes __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline WidePointerLanes load_pointers_avx2(const uint8_t* at) {
  WidePointerLanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  if constexpr (std::endian::native == std::endian::little) lanes = (lanes << 8) | (lanes >> 8);
  return lanes;
}

__attribute__((target("avx2"))) uint64_t pointers_descend_avx2(const uint8_t* pointers, uint64_t count,
                                                               bool* descending) {
  uint64_t slot = 1;
  if (count > 16) {
    WidePointerLanes below = ~WidePointerLanes{};
    for (; slot + 16 <= count; slot += 16) {
      below &= reinterpret_cast<WidePointerLanes>(load_pointers_avx2(pointers + 2 * slot) <
                                                  load_pointers_avx2(pointers + 2 * (slot - 1)));
    }
    uint64_t quarters[4];
    std::memcpy(quarters, &below, sizeof quarters);
    *descending &= (quarters[0] & quarters[1] & quarters[2] & quarters[3]) == UINT64_MAX;
  }
  return slot;
}

}  // namespace

bool cells_are_packed(PageView page, cpu::SimdLevel level) {
  const uint64_t count = page_cell_count(page);
  const uint64_t content_start = get_u16(page.data() + kContentStartOffset);
  if (content_start > kUsableSize || kBtreeHeaderSize + 2 * count > content_start) return false;
  if (count == 0) return content_start == kUsableSize;
  // Strictly descending pointers, the last one at the content start.
  bool descending = pointer_at(page, 0) < kUsableSize;
  const uint8_t* pointers = page.data() + kBtreeHeaderSize;
  uint64_t slot = level >= cpu::SimdLevel::avx2 ? pointers_descend_avx2(pointers, count, &descending)
                                                : pointers_descend_portable(pointers, count, &descending);
  for (; slot < count; ++slot) descending &= pointer_at(page, slot) < pointer_at(page, slot - 1);
  return descending && pointer_at(page, count - 1) == content_start;
}

bool cells_are_packed(PageView page) {
  static const cpu::SimdLevel level = std::min(cpu::simd_level(), cpu::SimdLevel::avx2);
  return cells_are_packed(page, level);
}

Result<bool, StoreError> validate_leaf_cells_packed(PageView page) {
  // Packed pointers lie in [content start, first pointer], and the content
  // start lies above the pointer array: when the first pointer also leaves
  // room for the longest cell head, no pointer can fail the check.
  const bool packed = cells_are_packed(page);
  if (!packed || (page_cell_count(page) > 0 && pointer_at(page, 0) + kLeafCellHeadReach >= page.size())) {
    QEL_TRY(validate_leaf_cells(page));
  }
  return packed;
}

uint64_t packed_cell_extent(PageView page, uint64_t slot) {
  const uint64_t end = slot == 0 ? kUsableSize : pointer_at(page, slot - 1);
  return end - pointer_at(page, slot);
}

size_t encode_leaf_cell_head(int64_t key, uint64_t payload_length, uint32_t first_overflow_page, uint8_t* out) {
  size_t length = encode_varint(static_cast<uint64_t>(key), out);
  length += encode_varint(payload_length, out + length);
  if (payload_length > kMaxInlinePayload) {
    put_u32(out + length, first_overflow_page);
    length += 4;
  }
  return length;
}

void remove_cell(std::span<uint8_t> page, uint64_t slot) {
  uint8_t* const image = page.data();
  const uint64_t count = page_cell_count(page);
  const uint64_t content_start = get_u16(image + kContentStartOffset);
  const uint64_t pointer = pointer_at(page, slot);
  const uint64_t extent = packed_cell_extent(page, slot);
  // The cells after `slot` lie in [content_start, pointer) and move up.
  std::memmove(image + content_start + extent, image + content_start, pointer - content_start);
  std::memset(image + content_start, 0, extent);
  add_to_pointers(image + kBtreeHeaderSize + 2 * (slot + 1), count - slot - 1, static_cast<uint16_t>(extent));
  uint8_t* slot_bytes = image + kBtreeHeaderSize + 2 * slot;
  std::memmove(slot_bytes, slot_bytes + 2, 2 * (count - slot - 1));
  std::memset(image + kBtreeHeaderSize + 2 * (count - 1), 0, 2);
  put_u16(image + kCellCountOffset, static_cast<uint16_t>(count - 1));
  put_u16(image + kContentStartOffset, static_cast<uint16_t>(content_start + extent));
}

void clear_unused_bytes(std::span<uint8_t> page, uint8_t page_type) {
  uint8_t* const image = page.data();
  image[0] = page_type;
  image[1] = image[2] = image[7] = 0;
  const uint64_t pointers_end = kBtreeHeaderSize + 2 * uint64_t{page_cell_count(page)};
  std::memset(image + pointers_end, 0, get_u16(image + kContentStartOffset) - pointers_end);
  std::memset(image + kUsableSize, 0, kPageSize - kUsableSize);
}

void append_cells(std::span<uint8_t> page, PageView from) {
  uint8_t* const image = page.data();
  const uint64_t count = page_cell_count(page);
  const uint64_t added = page_cell_count(from);
  const uint64_t bytes = packed_cells_bytes(from);
  const uint64_t content_start = get_u16(image + kContentStartOffset) - bytes;
  // The cells of `from` keep their order and spacing, `shift` bytes lower.
  const auto shift = static_cast<uint16_t>(kUsableSize - get_u16(image + kContentStartOffset));
  std::memcpy(image + content_start, from.data() + kUsableSize - bytes, bytes);
  uint8_t* const pointers = image + kBtreeHeaderSize + 2 * count;
  std::memcpy(pointers, from.data() + kBtreeHeaderSize, 2 * added);
  add_to_pointers(pointers, added, static_cast<uint16_t>(-shift));
  put_u16(image + kCellCountOffset, static_cast<uint16_t>(count + added));
  put_u16(image + kContentStartOffset, static_cast<uint16_t>(content_start));
}

size_t encode_interior_cell(uint32_t child, int64_t key, uint8_t* out) {
  put_u32(out, child);
  return 4 + encode_varint(static_cast<uint64_t>(key), out + 4);
}

bool packed_interior_decodes(PageView page) {
  if (!cells_are_packed(page)) return false;
  const uint64_t count = page_cell_count(page);
  // Pointers descend, so only the first cells can sit high enough for their
  // child to pass the usable area or their key to run off the page.
  for (uint64_t slot = 0; slot < count; ++slot) {
    const uint64_t pointer = pointer_at(page, slot);
    if (pointer + 4 + kMaxVarintLength <= page.size()) break;
    VarintRead key;
    if (pointer > kMaxInteriorCellPointer || !try_decode_varint(page, pointer + 4, &key)) return false;
  }
  return true;
}

std::optional<uint64_t> interior_child_slot(PageView page, uint32_t child) {
  const uint64_t count = page_cell_count(page);
  for (uint64_t slot = 0; slot < count; ++slot) {
    if (get_u32(page.data() + pointer_at(page, slot)) == child) return slot;
  }
  if (page_right_pointer(page) == child) return count;
  return std::nullopt;
}

uint32_t interior_child(PageView page, uint64_t slot) {
  if (slot == page_cell_count(page)) return page_right_pointer(page);
  return get_u32(page.data() + pointer_at(page, slot));
}

void set_interior_child(std::span<uint8_t> page, uint64_t slot, uint32_t child) {
  const uint64_t offset = slot == page_cell_count(page) ? kRightPointerOffset : pointer_at(page, slot);
  put_u32(page.data() + offset, child);
}

void splice_cell(std::span<uint8_t> page, uint64_t slot, bool replace, std::span<const uint8_t> head,
                 std::span<const uint8_t> body) {
  uint8_t* const image = page.data();
  const uint64_t count = page_cell_count(page);
  const uint64_t content_start = get_u16(image + kContentStartOffset);
  const uint64_t cell_end = slot == 0 ? kUsableSize : pointer_at(page, slot - 1);
  // Cells [first_moved, count) lie in [content_start, moved_top) and shift
  // down by `shift` bytes (up when it is negative).
  const uint64_t first_moved = replace ? slot + 1 : slot;
  const uint64_t moved_top = replace ? pointer_at(page, slot) : cell_end;
  const uint64_t cell_size = head.size() + body.size();
  const int64_t shift = static_cast<int64_t>(cell_size) - static_cast<int64_t>(cell_end - moved_top);
  const uint64_t new_start = static_cast<uint64_t>(static_cast<int64_t>(content_start) - shift);
  // A cell replaced by one of its own size (a separator whose key keeps its
  // varint length, the usual case) moves nothing.
  if (shift != 0) {
    std::memmove(image + new_start, image + content_start, moved_top - content_start);
    if (shift < 0) std::memset(image + content_start, 0, static_cast<size_t>(-shift));
    add_to_pointers(image + kBtreeHeaderSize + 2 * first_moved, count - first_moved,
                    static_cast<uint16_t>(static_cast<uint64_t>(-shift)));
  }
  uint64_t new_count = count;
  if (!replace) {
    uint8_t* slot_bytes = image + kBtreeHeaderSize + 2 * slot;
    std::memmove(slot_bytes + 2, slot_bytes, 2 * (count - slot));
    ++new_count;
  }
  const uint64_t cell_at = cell_end - cell_size;
  std::memcpy(image + cell_at, head.data(), head.size());
  if (!body.empty()) std::memcpy(image + cell_at + head.size(), body.data(), body.size());
  put_u16(image + kBtreeHeaderSize + 2 * slot, static_cast<uint16_t>(cell_at));
  put_u16(image + kCellCountOffset, static_cast<uint16_t>(new_count));
  put_u16(image + kContentStartOffset, static_cast<uint16_t>(new_start));
}

Bytes encode_leaf_cell_inline(int64_t key, std::span<const uint8_t> value) {
  Bytes cell;
  cell.reserve(2 * kMaxVarintLength + value.size());
  append_varint(static_cast<uint64_t>(key), cell);
  append_varint(value.size(), cell);
  cell.insert(cell.end(), value.begin(), value.end());
  return cell;
}

Bytes encode_leaf_cell_overflow(int64_t key, uint64_t total_length, uint32_t first_overflow_page) {
  Bytes cell;
  cell.reserve(2 * kMaxVarintLength + 4);
  append_varint(static_cast<uint64_t>(key), cell);
  append_varint(total_length, cell);
  uint8_t page_no[4];
  put_u32(page_no, first_overflow_page);
  cell.insert(cell.end(), page_no, page_no + 4);
  return cell;
}

uint64_t leaf_cell_size(int64_t key, uint64_t payload_length) {
  return varint_length(static_cast<uint64_t>(key)) + varint_length(payload_length) +
         (payload_length > kMaxInlinePayload ? 4 : payload_length);
}

uint64_t interior_cell_size(int64_t key) { return 4 + varint_length(static_cast<uint64_t>(key)); }

uint64_t interior_page_size(std::span<const int64_t> keys) {
  uint64_t size = kBtreeHeaderSize + 2 * uint64_t{keys.size()};
  for (const int64_t key : keys) size += interior_cell_size(key);
  return size;
}

bool interior_page_fits(std::span<const int64_t> keys) { return interior_page_size(keys) <= kUsableSize; }

Result<PageBuf, StoreError> build_leaf_page(std::span<const Bytes> cells, uint32_t right_sibling) {
  return pack_cells(
      cells.size(), [&](size_t idx) { return std::span<const uint8_t>(cells[idx]); }, kLeafPageType, right_sibling,
      "leaf page overflow while packing cells");
}

Result<PageBuf, StoreError> build_leaf_page_from_views(std::span<const std::span<const uint8_t>> cells,
                                                       uint32_t right_sibling) {
  return pack_cells(
      cells.size(), [&](size_t idx) { return cells[idx]; }, kLeafPageType, right_sibling,
      "leaf page overflow while packing cells");
}

Result<PageBuf, StoreError> build_interior_page(std::span<const int64_t> keys, std::span<const uint32_t> children) {
  if (children.size() != keys.size() + 1) {
    return page_error("interior node: " + std::to_string(children.size()) + " children for " +
                      std::to_string(keys.size()) + " keys");
  }
  uint8_t cell[4 + kMaxVarintLength];
  return pack_cells(
      keys.size(),
      [&](size_t idx) {
        put_u32(cell, children[idx]);
        const size_t length = 4 + encode_varint(static_cast<uint64_t>(keys[idx]), cell + 4);
        return std::span<const uint8_t>(cell, length);
      },
      kInteriorPageType, children.back(), "interior page overflow while packing cells");
}

Result<void, StoreError> write_empty_leaf(Pager& pager, uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const PageBuf image, build_leaf_page({}, 0));
  return pager.write_page(page_no, image);
}

}  // namespace qel::store
