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
};

const char* call_kind_name(CallKind kind);

struct Call {
  CallKind kind;
  std::string path;  // the file's path (for a directory sync, the directory)
  uint64_t offset = 0;
  uint64_t size = 0;
};

}  // namespace qel::io::testing
