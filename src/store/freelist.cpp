/*
 * Hands out and takes back pages through a chain of trunk pages, each listing free leaf pages.
 * Allocation and release touch only the head trunk, patching its image in place when the layout
 * allows and decoding and re-encoding it otherwise, then adjust the header fields. The integrity
 * walk follows the whole chain instead. An error returns at once and leaves earlier writes of the
 * same call standing, so undoing them falls to the caller's rollback.
 */
#include "store/freelist.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "store/pager.h"

namespace qel::store {

namespace {

constexpr uint32_t kFirstFreeablePage = kMetaRootPage + 1;

Result<FreelistTrunk, StoreError> read_trunk(Pager& pager, uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const PageBuf page, pager.read_page(page_no));
  return decode_trunk(page);
}

Result<void, StoreError> decrement_count(Pager& pager) {
  QEL_ASSIGN_OR_RETURN(const uint32_t count, pager.read_header_u32(kHeaderFreelistCountOffset));
  // A count of 0 stays 0, since the unsigned subtraction would wrap to 4294967295.
  return pager.write_header_u32(kHeaderFreelistCountOffset, count > 0 ? count - 1 : 0);
}

Result<void, StoreError> increment_count(Pager& pager) {
  QEL_ASSIGN_OR_RETURN(const uint32_t count, pager.read_header_u32(kHeaderFreelistCountOffset));
  return pager.write_header_u32(kHeaderFreelistCountOffset, count + 1);
}

// Both ends are included: with a db_size of 10, pages 4 to 10 pass. Page 0 fails, so a caller for
// whom 0 means the end of the chain must test for it first.
bool freeable(uint32_t page_no, uint32_t db_size) { return page_no >= kFirstFreeablePage && page_no <= db_size; }

// The head trunk as a page image, for editing one entry in place instead of
// decoding and re-encoding up to two thousand of them on every allocation and
// free. Only an image exactly as encode_trunk would write it qualifies (count
// within capacity, zeros after the last entry), so the edited page is byte
// for byte the page a decode/encode round trip would give; anything else
// takes the general path.
bool is_canonical_trunk(const PageBuf& image) {
  if (image.size() != kPageSize) return false;
  const uint32_t count = get_u32(image.data() + 4);
  // Must come before tail is formed, or a damaged count would point it past the image.
  if (count > trunk_capacity(image.size())) return false;
  const uint8_t* tail = image.data() + 8 + size_t{count} * 4;
  const uint8_t* end = image.data() + kUsableSize;
  // Comparing the tail with itself shifted by one byte proves that all its bytes are equal, and
  // the first is known to be 0. A full trunk of 2045 entries has tail at 8 + 8180 = 8188, equal to
  // end, so there is nothing to compare.
  if (tail < end && (*tail != 0 || std::memcmp(tail, tail + 1, static_cast<size_t>(end - tail - 1)) != 0)) {
    return false;
  }
  return true;
}

}  // namespace

uint32_t trunk_capacity(size_t page_length) {
  const size_t usable = std::min<size_t>(page_length, kUsableSize);
  // For 8192 bytes this is (8188 - 8) / 4 = 2045. Lengths below 8 are caught first because the
  // unsigned subtraction would wrap.
  return usable < 8 ? 0 : static_cast<uint32_t>((usable - 8) / 4);
}

Result<FreelistTrunk, StoreError> decode_trunk(std::span<const uint8_t> page) {
  const uint32_t capacity = trunk_capacity(page.size());
  if (page.size() < 8) {
    return StoreError::freelist_corruption("trunk page of " + std::to_string(page.size()) + " bytes");
  }
  FreelistTrunk trunk;
  trunk.next = get_u32(page.data());
  const uint32_t count = get_u32(page.data() + 4);
  // Checked before the reserve and the loop, so a damaged count can neither ask for a huge buffer
  // nor read past the page. The page numbers themselves are not judged here.
  if (count > capacity) {
    return StoreError::freelist_corruption("trunk leaf_count " + std::to_string(count) + " exceeds capacity " +
                                           std::to_string(capacity));
  }
  trunk.leaves.reserve(count);
  for (uint32_t leaf_idx = 0; leaf_idx < count; ++leaf_idx) {
    trunk.leaves.push_back(get_u32(page.data() + 8 + size_t{leaf_idx} * 4));
  }
  return trunk;
}

// The caller must keep the leaves within trunk_capacity(page_length), as no bound is checked here.
// The zero-filled buffer provides the zero tail that is_canonical_trunk looks for.
PageBuf encode_trunk(const FreelistTrunk& trunk, size_t page_length) {
  PageBuf page(page_length, 0);
  put_u32(page.data(), trunk.next);
  put_u32(page.data() + 4, static_cast<uint32_t>(trunk.leaves.size()));
  for (size_t leaf_idx = 0; leaf_idx < trunk.leaves.size(); ++leaf_idx) {
    put_u32(page.data() + 8 + leaf_idx * 4, trunk.leaves[leaf_idx]);
  }
  return page;
}

Result<uint32_t, StoreError> allocate_page(Pager& pager) {
  QEL_ASSIGN_OR_RETURN(const uint32_t head, pager.read_header_u32(kHeaderFreelistHeadOffset));
  if (head == 0) return pager.append_page();
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  if (head < kFirstFreeablePage) {
    return StoreError::freelist_corruption("page " + std::to_string(head) +
                                           " cannot be on the freelist (db_size=" + std::to_string(db_size) + ")");
  }
  QEL_ASSIGN_OR_RETURN(PageBuf image, pager.read_page(head));
  // A trunk without leaves fails this test and goes on to the end of the function, where the trunk
  // page itself is handed out.
  if (is_canonical_trunk(image) && get_u32(image.data() + 4) > 0) {
    const uint32_t count = get_u32(image.data() + 4);
    // With a count of 3 the last entry sits at 8 + 2 * 4 = 16.
    uint8_t* slot = image.data() + 8 + size_t{count - 1} * 4;
    const uint32_t leaf = get_u32(slot);
    if (!freeable(leaf, db_size)) {
      return StoreError::freelist_corruption("page " + std::to_string(leaf) +
                                             " cannot be on the freelist (db_size=" + std::to_string(db_size) + ")");
    }
    // Clearing the slot keeps everything after the new last entry zero, so the next call still
    // finds the image canonical.
    put_u32(slot, 0);
    put_u32(image.data() + 4, count - 1);
    put_u32(image.data() + kUsableSize, 0);  // as encode_trunk leaves it; stamped on write
    QEL_TRY(pager.write_page(head, image));
    QEL_TRY(decrement_count(pager));
    return leaf;
  }
  QEL_ASSIGN_OR_RETURN(FreelistTrunk trunk, decode_trunk(image));
  if (!trunk.leaves.empty()) {
    const uint32_t leaf = trunk.leaves.back();
    if (!freeable(leaf, db_size)) {
      return StoreError::freelist_corruption("page " + std::to_string(leaf) +
                                             " cannot be on the freelist (db_size=" + std::to_string(db_size) + ")");
    }
    trunk.leaves.pop_back();
    QEL_TRY(pager.write_page(head, encode_trunk(trunk, pager.page_size())));
    QEL_TRY(decrement_count(pager));
    return leaf;
  }
  // The next trunk is checked before it becomes the head; 0 is allowed and leaves the list empty.
  if (trunk.next != 0 && !freeable(trunk.next, db_size)) {
    return StoreError::freelist_corruption("page " + std::to_string(trunk.next) +
                                           " cannot be on the freelist (db_size=" + std::to_string(db_size) + ")");
  }
  // This trunk holds no leaves, so unlinking it loses no entries. The count still drops by one
  // because trunks are counted too.
  QEL_TRY(pager.write_header_u32(kHeaderFreelistHeadOffset, trunk.next));
  QEL_TRY(decrement_count(pager));
  return head;
}

Result<void, StoreError> free_page(Pager& pager, uint32_t page_no) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.db_size());
  if (!freeable(page_no, db_size)) {
    return StoreError::freelist_corruption("page " + std::to_string(page_no) +
                                           " cannot be freed (db_size=" + std::to_string(db_size) + ")");
  }
  QEL_ASSIGN_OR_RETURN(const uint32_t head, pager.read_header_u32(kHeaderFreelistHeadOffset));
  if (head == 0) {
    // The page becomes a trunk with no next and no leaves, written before the header points to it.
    QEL_TRY(pager.write_page(page_no, encode_trunk(FreelistTrunk{}, pager.page_size())));
    QEL_TRY(pager.write_header_u32(kHeaderFreelistHeadOffset, page_no));
    return increment_count(pager);
  }
  QEL_ASSIGN_OR_RETURN(PageBuf image, pager.read_page(head));
  // Freeing the head itself or adding to a full trunk is left to the general path below. The
  // capacity bound keeps the new entry clear of the checksum: the last slot starts at 8 + 2044 * 4
  // = 8184 and ends at 8188.
  if (is_canonical_trunk(image) && page_no != head && get_u32(image.data() + 4) < trunk_capacity(pager.page_size())) {
    const uint32_t count = get_u32(image.data() + 4);
    // Only the head trunk is searched, which limits the cost to one page per call.
    for (uint32_t leaf_idx = 0; leaf_idx < count; ++leaf_idx) {
      if (get_u32(image.data() + 8 + size_t{leaf_idx} * 4) == page_no) {
        return StoreError::freelist_corruption("double free: page " + std::to_string(page_no) +
                                               " is already on the head trunk");
      }
    }
    put_u32(image.data() + 8 + size_t{count} * 4, page_no);
    put_u32(image.data() + 4, count + 1);
    put_u32(image.data() + kUsableSize, 0);  // as encode_trunk leaves it; stamped on write
    QEL_TRY(pager.write_page(head, image));
    return increment_count(pager);
  }
  QEL_ASSIGN_OR_RETURN(FreelistTrunk trunk, decode_trunk(image));
  if (page_no == head || std::find(trunk.leaves.begin(), trunk.leaves.end(), page_no) != trunk.leaves.end()) {
    return StoreError::freelist_corruption("double free: page " + std::to_string(page_no) +
                                           " is already on the head trunk");
  }
  if (trunk.leaves.size() < trunk_capacity(pager.page_size())) {
    trunk.leaves.push_back(page_no);
    QEL_TRY(pager.write_page(head, encode_trunk(trunk, pager.page_size())));
    return increment_count(pager);
  }
  // The head is full, so the freed page becomes a new, empty head whose next is the old one. The
  // old trunk needs no rewrite, and the following free adds its page as the first leaf here.
  QEL_TRY(pager.write_page(page_no, encode_trunk(FreelistTrunk{head, {}}, pager.page_size())));
  QEL_TRY(pager.write_header_u32(kHeaderFreelistHeadOffset, page_no));
  return increment_count(pager);
}

Result<std::set<uint32_t>, StoreError> walk_freelist(Pager& pager) {
  QEL_ASSIGN_OR_RETURN(const uint32_t db_size, pager.read_header_u32(kHeaderPageCountOffset));
  QEL_ASSIGN_OR_RETURN(uint32_t trunk_no, pager.read_header_u32(kHeaderFreelistHeadOffset));
  std::set<uint32_t> seen;
  while (trunk_no != 0) {
    // Trunks and leaves share one set, so a page listed twice in either role ends the walk.
    // Together with the range check below, this bounds the number of trunks read by db_size.
    if (!seen.insert(trunk_no).second) {
      return StoreError::freelist_corruption("chain cycle: page " + std::to_string(trunk_no) + " repeated");
    }
    if (trunk_no > db_size) {
      return StoreError::freelist_corruption("trunk page " + std::to_string(trunk_no) +
                                             " exceeds db_size=" + std::to_string(db_size));
    }
    QEL_ASSIGN_OR_RETURN(const FreelistTrunk trunk, read_trunk(pager, trunk_no));
    for (uint32_t leaf : trunk.leaves) {
      if (!seen.insert(leaf).second) {
        return StoreError::freelist_corruption("chain cycle: leaf page " + std::to_string(leaf) + " repeated");
      }
    }
    trunk_no = trunk.next;
  }
  return seen;
}

}  // namespace qel::store
