// Reading a whole file at once, for files read once and parsed in memory (a
// model's tokenizer and configuration, an index file the streaming reader
// could not take).
//
// `open_regular_file` is for paths a user or a cache may have pointed at
// anything: the check is made on the open descriptor (no window between a
// check and the open), and the open itself never blocks, so a FIFO or a
// device is refused at once instead of hanging until some other process
// writes to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/io/io_error.h"
#include "common/result.h"

namespace qel::io {

// The error of `open_regular_file` for a FIFO, socket or device.
inline constexpr const char* kNotRegularFileText = "not a regular file";

// A read-only descriptor (close-on-exec, blocking reads) of the regular file
// at `path`; the caller closes it. A folder fails with EISDIR (as read()
// would say), any other file that is not regular with kNotRegularFileText.
Result<int, IoError> open_regular_file(const std::string& path);

// The whole content of the regular file at `path`, errors as above.
Result<std::string, IoError> read_regular_file(const std::string& path);

// The whole content of whatever `path` opens, read until end of file. Running
// out of memory fails with ENOMEM.
Result<std::string, IoError> read_whole_file(const std::string& path);

// The first bytes of a file and the length of the whole.
struct FilePrefix {
  std::string bytes;
  uint64_t length = 0;
};

// read_whole_file keeping only the first `keep_limit` bytes: the rest is
// read and counted but not kept, so a file that only has to be checked
// against an expected length costs no copy of an arbitrarily large file.
Result<FilePrefix, IoError> read_file_prefix(const std::string& path, size_t keep_limit);

}  // namespace qel::io
