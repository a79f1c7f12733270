// Opening the model's three files (weights, tokenizer, configuration).
//
// A model file must be a regular file once the snapshot's links are
// followed. The check is made on the open descriptor (no window between a
// check and the open), and the open itself never blocks: a FIFO or a device
// placed in the cache is refused at once instead of hanging the constructor
// until some other process writes to it.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace qel::embed {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// A read-only descriptor (close-on-exec, blocking reads) of the regular file
// at `path`. The error is os_error_text of the failure (EISDIR for a
// folder), or "not a regular file" for a FIFO, socket or device.
Result<int, std::string> open_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path`, errors as above.
Result<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace qel::embed
