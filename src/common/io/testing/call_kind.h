// The kinds of FileOps calls, as the test doubles count and log them.
#pragma once

#include <cstdint>
#include <string>

namespace qel::io::testing {

enum class CallKind : uint8_t {
  Open,
  Read,
  Write,
  SyncData,
  SyncAll,
  Truncate,
  Length,
  Lock,
  Unlock,
  SyncDir,
  Remove,
  Rename,
  FileSize,
  Status,
  CreateUnnamed,
  Link,
  ListDir,
};

const char* call_kind_name(CallKind kind);

struct Call {
  CallKind kind;
  // The file's path (for a directory sync, a listing or an unnamed file's
  // creation, the directory; for a link, the new name).
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
};

}  // namespace qel::io::testing
