/*
 * Builds IoError values and the texts made from them. from_errno maps an errno to the kind callers
 * test for and fetches the system's text at once, while custom stores code 0. That 0 is how
 * display_with_code and debug_string tell the two sorts apart.
 */
#include "common/io/io_error.h"

#include <cerrno>
#include <cstring>

namespace qel::io {

namespace {

IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ENOSPC: return IoKind::StorageFull;
    // The errno itself stays in os_code(), so callers can still tell apart codes that share this
    // kind, such as EEXIST and EOPNOTSUPP.
    default: return IoKind::Other;
  }
}

const char* kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::Other: return "Other";
    case IoKind::NotFound: return "NotFound";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::WriteZero: return "WriteZero";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::StorageFull: return "StorageFull";
  }
  return "Other";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes get a backslash in front; line breaks and other control
    // characters pass through as they are.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// strerror_r comes in two shapes; overloads pick whichever the C library has.
[[maybe_unused]] const char* strerror_result(int status, const char* buffer) { return status == 0 ? buffer : nullptr; }
// The GNU form returns the text, which may lie outside the caller's buffer, so the buffer must not
// be read instead.
[[maybe_unused]] const char* strerror_result(const char* text, const char* /*buffer*/) { return text; }

}  // namespace

std::string system_error_text(int code) {
  char buffer[256] = {};
  const char* text = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
  // Covers both a failed lookup, which the first overload turns into null, and an empty text.
  if (text == nullptr || text[0] == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

std::string os_error_text(int code) { return system_error_text(code) + " (os error " + std::to_string(code) + ")"; }

std::string IoError::display_with_code() const { return os_code_ != 0 ? os_error_text(os_code_) : message_; }

IoError IoError::from_errno(int err) { return IoError(kind_of_errno(err), err, system_error_text(err)); }

IoError IoError::custom(IoKind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

std::string IoError::debug_string() const {
  if (os_code_ != 0) {
    return "Os { code: " + std::to_string(os_code_) + ", kind: " + kind_name(kind_) + ", message: " + quoted(message_) +
           " }";
  }
  return "Custom { kind: " + std::string(kind_name(kind_)) + ", error: " + quoted(message_) + " }";
}

}  // namespace qel::io
