// IoError: the error of one file operation.
//
// Either an operating-system error (errno and the system's text) or one of
// the caller's own messages ("pager file already closed", "failed to fill
// whole buffer", ...) tagged with the kind of failure callers may test for
// (not found, would block, ...). Each core wraps it in its own error type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qel::io {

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

class IoError {
 public:
  IoError() = default;

  static IoError from_errno(int err);
  static IoError custom(IoKind kind, std::string message);

  IoKind kind() const { return kind_; }
  // errno of an operating-system error, 0 for a custom one.
  int os_code() const { return os_code_; }
  // The system's text or the caller's own; no prefix.
  const std::string& message() const { return message_; }
  bool is_not_found() const { return kind_ == IoKind::NotFound; }
  // The text users see: the message as it stands.
  const std::string& display() const { return message_; }
  // The display text with " (os error N)" after an operating-system error's
  // text, the form the cores put in messages about files (see os_error_text).
  std::string display_with_code() const;
  std::string debug_string() const;

 private:
  IoError(IoKind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoKind kind_ = IoKind::Other;
  int os_code_ = 0;
  std::string message_;
};

// The file layer's own messages.
inline constexpr const char* kShortReadText = "failed to fill whole buffer";
inline constexpr const char* kShortWriteText = "failed to write whole buffer";
inline constexpr const char* kWouldBlockText = "try_lock failed because the operation would block";

// The system's text for errno `code` (strerror_r: safe from any thread).
std::string system_error_text(int code);

// "{system text} (os error {code})", the form the cores put in messages
// about files they could not open, read or write.
std::string os_error_text(int code);

}  // namespace qel::io
