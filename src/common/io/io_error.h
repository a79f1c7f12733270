// IoError: the error of one file operation.
//
// Either an operating-system error (errno and the system's text) or one of
// the caller's own messages ("pager file already closed", "failed to fill
// whole buffer", ...) tagged with the kind of failure callers may test for
// (not found, would block, ...). Each core wraps it in its own error type.
#pragma once

#include <cstdint>
#include <string>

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

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;      // errno of an operating-system error, 0 for a custom one
  std::string message;  // the display text

  static IoError from_errno(int err);
  static IoError custom(IoKind kind, std::string message);
  bool is_not_found() const { return kind == IoKind::NotFound; }
  // The text users see: the message as it stands (`kind` and `message` are
  // the other two names every core's error offers, here as fields).
  const std::string& display() const { return message; }
  // The display text with " (os error N)" after an operating-system error's
  // text, the form the cores put in messages about files (see os_error_text).
  std::string display_with_code() const;
  std::string debug_string() const;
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
