/*
 * Builds store errors and turns them into text. Each factory starts from a default StoreError,
 * sets the kind and fills only the fields that kind uses, so the rest keep their zero or empty
 * defaults. The three text methods switch on the kind and read those same fields back, with
 * message() falling back on display() for kinds that have no detail of their own. A new kind
 * therefore needs a case in all three.
 */
#include "store/store_error.h"

#include <cstdio>
#include <cstring>

namespace qel::store {

namespace {

std::string hex8(uint32_t v) {
  // Ten characters and the terminating NUL fit; 255 gives 0x000000ff.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The escape goes in before the character it protects, so a"b becomes "a\"b"; other
    // characters, newlines included, pass through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

StoreError StoreError::io(IoError err) {
  StoreError e;
  e.kind_ = Kind::Io;
  e.io_ = std::move(err);
  return e;
}

StoreError StoreError::crc_mismatch(uint32_t page_no, uint32_t expected, uint32_t actual) {
  StoreError e;
  e.kind_ = Kind::CrcMismatch;
  e.page_no_ = page_no;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

StoreError StoreError::freelist_corruption(std::string detail) {
  StoreError e;
  e.kind_ = Kind::FreelistCorruption;
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::integrity(std::string detail) {
  StoreError e;
  e.kind_ = Kind::Integrity;
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::page_out_of_bounds(uint32_t page_no, uint32_t db_size) {
  StoreError e;
  e.kind_ = Kind::PageOutOfBounds;
  e.page_no_ = page_no;
  e.db_size_ = db_size;
  return e;
}

StoreError StoreError::snapshot_fence(std::string detail) {
  StoreError e;
  e.kind_ = Kind::SnapshotFence;
  e.detail_ = std::move(detail);
  return e;
}

StoreError StoreError::read_only(std::string_view operation) {
  StoreError e;
  e.kind_ = Kind::ReadOnly;
  // The view is copied into the string, so the error does not depend on the caller's buffer.
  e.detail_ = std::string(operation) + ": pager is read-only";
  return e;
}

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Io: return io_.message();
    case Kind::FreelistCorruption:
    case Kind::Integrity:
    case Kind::SnapshotFence:
    case Kind::ReadOnly: return detail_;
    // These kinds never fill detail_, so they leave the switch for display(), which must not call
    // message() in turn or the two would recurse.
    case Kind::CrcMismatch:
    case Kind::PageOutOfBounds: break;
  }
  return display();
}

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::Io: return "io error: " + io_.message();
    case Kind::CrcMismatch:
      return "checksum mismatch on page " + std::to_string(page_no_) + " (expected " + hex8(expected_) + ", got " +
             hex8(actual_) + ")";
    case Kind::FreelistCorruption: return "freelist corruption: " + detail_;
    case Kind::Integrity:
    case Kind::ReadOnly: return "integrity violation: " + detail_;
    case Kind::PageOutOfBounds:
      return "page " + std::to_string(page_no_) + " out of bounds (db_size=" + std::to_string(db_size_) + ")";
    case Kind::SnapshotFence: return detail_;
  }
  // Each enumerator returns above, so only a kind_ outside the enum gets here.
  return detail_;
}

// Unlike display(), this gives ReadOnly its own name and prints checksums in decimal: 255, not
// 0x000000ff.
std::string StoreError::debug_string() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug_string() + ")";
    case Kind::CrcMismatch:
      return "CrcMismatch { page_no: " + std::to_string(page_no_) + ", expected: " + std::to_string(expected_) +
             ", actual: " + std::to_string(actual_) + " }";
    case Kind::FreelistCorruption: return "FreelistCorruption { detail: " + quoted(detail_) + " }";
    case Kind::Integrity: return "Integrity { detail: " + quoted(detail_) + " }";
    case Kind::PageOutOfBounds:
      return "PageOutOfBounds { page_no: " + std::to_string(page_no_) + ", db_size: " + std::to_string(db_size_) + " }";
    case Kind::SnapshotFence: return "SnapshotFence { detail: " + quoted(detail_) + " }";
    case Kind::ReadOnly: return "ReadOnly { detail: " + quoted(detail_) + " }";
  }
  return "";
}

}  // namespace qel::store
