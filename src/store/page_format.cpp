/*
 * Computes, stamps and checks page checksums, and builds the identity and first page of a new
 * store. Stamping and verifying share page_checksum, so both cover the same bytes.
 */
#include "store/page_format.h"

#include <libdeflate.h>

#include <cstring>

#include "common/random/random_bytes.h"

namespace qel::store {

uint32_t crc32_of(std::span<const uint8_t> data) { return libdeflate_crc32(0, data.data(), data.size()); }

// Stops before the stored checksum, so stamping a page twice gives the same value.
uint32_t page_checksum(const uint8_t* page) { return libdeflate_crc32(0, page, kUsableSize); }

void stamp_checksum(uint8_t* page) { put_u32(page + kChecksumOffset, page_checksum(page)); }

Result<void, StoreError> verify_checksum(uint32_t page_no, const uint8_t* page) {
  return verify_checksum_value(page_no, page, page_checksum(page));
}

Result<void, StoreError> verify_checksum_value(uint32_t page_no, const uint8_t* page, uint32_t computed) {
  const uint32_t stored = get_u32(page + kChecksumOffset);
  if (stored != computed) return StoreError::crc_mismatch(page_no, stored, computed);
  return {};
}

bool has_file_magic(const uint8_t* first16) { return std::memcmp(first16, kFileMagic, sizeof kFileMagic) == 0; }

StoreId new_store_id() {
  StoreId id{};
  random_bytes(id);
  // Sixteen zero bytes would read as no id, so the last one becomes 1.
  if (!store_id_present(id)) id.back() = 1;  // zero means "none"
  return id;
}

PageBuf new_header_page(const StoreId& id) {
  // The zero fill already encodes an empty freelist and a commit counter of 0; only nonzero fields
  // are set below.
  PageBuf page(kPageSize, 0);
  std::memcpy(page.data() + kHeaderMagicOffset, kFileMagic, sizeof kFileMagic);
  put_u16(page.data() + kHeaderPageSizeOffset, static_cast<uint16_t>(kPageSize));
  page[kHeaderWriteVersionOffset] = kVersionJournal;
  page[kHeaderReadVersionOffset] = kVersionJournal;
  put_u32(page.data() + kHeaderPageCountOffset, kNewFilePageCount);
  std::memcpy(page.data() + kHeaderStoreIdOffset, id.data(), id.size());
  return page;
}

}  // namespace qel::store
