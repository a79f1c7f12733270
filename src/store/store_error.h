// StoreError: the error of every page-store operation.
//
// A value type with one variant per kind of failure. Its display text
// (`to_string`) is the message users see, word for word; `debug_string` names
// the variant and its fields for logs and test failures.
//
// I/O failures carry an `IoError`: either an operating-system error (errno and
// the system's text) or one of the store's own messages ("pager file already
// closed", "failed to fill whole buffer", ...) tagged with the kind of failure
// callers may test for (not found, would block, ...).
#pragma once

#include <cstdint>
#include <string>

namespace qel::store {

enum class IoKind : uint8_t {
  Other = 0,
  NotFound,
  NotConnected,
  UnexpectedEof,
  WriteZero,
  WouldBlock,
  Interrupted,
  PermissionDenied,
  StorageFull,
};

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;      // errno of an operating-system error, 0 for the store's own
  std::string message;  // the display text

  static IoError from_errno(int err);
  static IoError custom(IoKind kind, std::string message);
  std::string debug_string() const;
};

class StoreError {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    CrcMismatch,
    FreelistCorruption,
    Integrity,
    PageOutOfBounds,
    SnapshotFence,
  };

  StoreError() = default;  // Io with an empty error; only for Result<void, E>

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

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  // Only meaningful for the matching variant.
  const IoError& io_error() const { return io_; }
  IoKind io_kind() const { return io_.kind; }
  uint32_t page_no() const { return page_no_; }
  uint32_t expected() const { return expected_; }
  uint32_t actual() const { return actual_; }
  uint32_t db_size() const { return db_size_; }
  const std::string& detail() const { return detail_; }

  std::string to_string() const;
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

// The store's own I/O messages.
inline constexpr const char* kFileClosedText = "pager file already closed";
inline constexpr const char* kShortReadText = "failed to fill whole buffer";
inline constexpr const char* kShortWriteText = "failed to write whole buffer";
inline constexpr const char* kLockedPrefix = "store is locked: ";
inline constexpr const char* kWouldBlockText = "try_lock failed because the operation would block";

inline StoreError file_closed_error() {
  return StoreError::io_custom(IoKind::NotConnected, kFileClosedText);
}

}  // namespace qel::store
