// Layout of the store file's pages.
//
// The main file is a sequence of 8192-byte pages numbered from 1; page N sits
// at byte offset (N-1)*8192. Page number 0 never names a page: link fields use
// it for "none". Every page ends in a big-endian CRC-32 (zlib's polynomial) of
// its first 8188 bytes, so the usable part of a page is bytes 0..8187. The
// checksum is stamped before a dirty page's bytes leave the cache (see
// page_cache.h) and verified on every load from disk. All integers in the file
// are big-endian.
//
// Page 1 is the header page:
//   0   16  "MORVA storage 1" + NUL
//   16   2  page size (8192)
//   18   1  write version: 1 rollback journal, 2 write-ahead log
//   19   1  read version (written equal to the write version)
//   20   8  zero
//   28   4  page count (db_size): the authority on which pages exist
//   32   4  first freelist trunk page, 0 = empty freelist
//   36   4  number of pages on the freelist
//   40   4  commit counter: raised by every rollback-journal commit that
//           changes the store, so that a reader without a lock notices a
//           commit landing between two of its page reads (0 in a new file)
//   44  16  store id: 16 random bytes drawn when the file is created, so
//           that a new file at the same path, or a copy, is told apart
//           from this store (see store_id below); all zero in a file made
//           before the id existed, which gets one in the first commit that
//           writes to it
//   60 8128 zero
// A new file holds three pages: the header (page count 3), page 2 (reserved)
// and page 3 (root of the engine's meta table), both zero-filled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "store/store_error.h"

namespace qel::store {

inline constexpr uint32_t kPageSize = 8192;
inline constexpr uint32_t kUsableSize = 8188;  // bytes before the checksum
inline constexpr uint32_t kChecksumOffset = 8188;

inline constexpr char kFileMagic[16] = "MORVA storage 1";  // 15 chars + NUL
inline constexpr size_t kHeaderMagicOffset = 0;
inline constexpr size_t kHeaderPageSizeOffset = 16;
inline constexpr size_t kHeaderWriteVersionOffset = 18;
inline constexpr size_t kHeaderReadVersionOffset = 19;
inline constexpr size_t kHeaderPageCountOffset = 28;
inline constexpr size_t kHeaderFreelistHeadOffset = 32;
inline constexpr size_t kHeaderFreelistCountOffset = 36;
inline constexpr size_t kHeaderCommitCounterOffset = 40;
inline constexpr size_t kHeaderStoreIdOffset = 44;

// The header's store id; all zero means none was recorded.
using StoreId = std::array<uint8_t, 16>;
inline bool store_id_present(const StoreId& id) {
  for (uint8_t byte : id) {
    if (byte != 0) return true;
  }
  return false;
}
// A fresh random id (never all zero).
StoreId new_store_id();
inline constexpr uint8_t kVersionJournal = 1;
inline constexpr uint8_t kVersionWal = 2;

// Pages 2 and 3 exist in every store and are never handed to the freelist.
inline constexpr uint32_t kReservedPage = 2;
inline constexpr uint32_t kMetaRootPage = 3;
inline constexpr uint32_t kNewFilePageCount = 3;

// A page image as the pager hands it out: always kPageSize bytes, a copy.
using PageBuf = std::vector<uint8_t>;

// A page image on its way to a file: its number and kPageSize bytes held
// elsewhere.
struct PageRef {
  uint32_t page_no;
  const uint8_t* image;
};

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Byte offset of page `page_no` in the main file, in 64-bit arithmetic.
inline uint64_t page_offset(uint32_t page_no) { return (uint64_t{page_no} - 1) * kPageSize; }

// Standard CRC-32 (IEEE 802.3) of `data`.
uint32_t crc32_of(std::span<const uint8_t> data);

// CRC-32 of bytes 0..8187 of a page image.
uint32_t page_checksum(const uint8_t* page);

// Writes page_checksum into bytes 8188..8191.
void stamp_checksum(uint8_t* page);

// CrcMismatch{page_no, stored, computed} when the stored checksum differs.
Result<void, StoreError> verify_checksum(uint32_t page_no, const uint8_t* page);
// verify_checksum with page_checksum(page) computed earlier as `computed`.
Result<void, StoreError> verify_checksum_value(uint32_t page_no, const uint8_t* page, uint32_t computed);

// True when the first 16 bytes are the store's magic text and its NUL.
bool has_file_magic(const uint8_t* first16);

// The header page of a new store with the id `id`, checksum not yet stamped.
PageBuf new_header_page(const StoreId& id);

}  // namespace qel::store
