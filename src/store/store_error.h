// StoreError: the error of every page-store operation.
//
// A value type with one variant per kind of failure. Its display text
// (`display`) is the message users see, word for word; `debug_string` names
// the variant and its fields for logs and test failures.
//
// I/O failures carry the `IoError` of the file operation that failed
// (common/io/io_error.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io/io_error.h"

namespace qel::store {

using io::IoError;
using io::IoKind;

class StoreError {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    CrcMismatch,
    FreelistCorruption,
    Integrity,
    PageOutOfBounds,
    SnapshotFence,
    // A write refused on a read-only store. Callers may tell it apart from
    // damage; users read the same text as an Integrity failure
    // ("integrity violation: begin_write: pager is read-only").
    ReadOnly,
  };

  StoreError() = default;  // Io with an empty error; only for Result<void, E>
  // A failed file operation is an Io error of the store.
  StoreError(IoError err) : io_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  static StoreError io(IoError err);
  static StoreError io_errno(int err) { return io(IoError::from_errno(err)); }
  static StoreError io_custom(IoKind kind, std::string message) {
    return io(IoError::custom(kind, std::move(message)));
  }
  static StoreError crc_mismatch(uint32_t page_no, uint32_t expected, uint32_t actual);
  static StoreError freelist_corruption(std::string detail);
  static StoreError integrity(std::string detail);
  static StoreError page_out_of_bounds(uint32_t page_no, uint32_t db_size);
  static StoreError snapshot_fence(std::string detail);
  // "<operation>: pager is read-only".
  static StoreError read_only(std::string_view operation);

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  // Only meaningful for the matching variant.
  const IoError& io_error() const { return io_; }
  IoKind io_kind() const { return io_.kind(); }
  bool is_not_found() const { return is_io() && io_.is_not_found(); }
  uint32_t page_no() const { return page_no_; }
  uint32_t expected() const { return expected_; }
  uint32_t actual() const { return actual_; }
  uint32_t db_size() const { return db_size_; }
  const std::string& detail() const { return detail_; }

  // The message without the kind's prefix ("io error: ", "integrity
  // violation: ", ...); for kinds without a prefix, the display text.
  std::string message() const;
  // The text users see, word for word.
  std::string display() const;
  std::string debug_string() const;

 private:
  Kind kind_ = Kind::Io;
  IoError io_;
  uint32_t page_no_ = 0;
  uint32_t expected_ = 0;
  uint32_t actual_ = 0;
  uint32_t db_size_ = 0;
  std::string detail_;
};

// The store's own I/O messages (the file layer's are in io_error.h).
inline constexpr const char* kFileClosedText = "pager file already closed";
inline constexpr const char* kLockedPrefix = "store is locked: ";

inline StoreError file_closed_error() { return StoreError::io_custom(IoKind::NotConnected, kFileClosedText); }

}  // namespace qel::store
