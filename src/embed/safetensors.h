// SafetensorsFile: a read-only view of a "model.safetensors" weight file.
//
// Layout of the format (all integers little-endian):
//   bytes [0, 8)          N, the length of the JSON header, unsigned 64-bit
//   bytes [8, 8 + N)      UTF-8 JSON object: for each tensor name an object
//                         {"dtype": "F32", "shape": [d0, d1, ...],
//                          "data_offsets": [begin, end]}; the optional key
//                         "__metadata__" holds free-form strings
//   bytes [8 + N, size)   the data buffer; a tensor's bytes are
//                         [begin, end) relative to the buffer's start
//
// The file is memory-mapped read-only and every number in the header is
// checked before it is used: the header length against the file size, each
// tensor's offsets against the buffer, and (for dtypes this reader knows) the
// byte length against the element count times the element size, with
// overflow checks. The tensors must tile the data buffer exactly, as the
// format requires: sorted by offset, each begins where the one before ends,
// and the last ends where the file does. That catches a header length that is
// off by a few bytes yet still parses (the JSON is padded with blanks), which
// would otherwise shift every tensor by as much and read garbage weights. A tensor of an unknown dtype is accepted as
// long as its offsets are in bounds: it just cannot be read. Data is copied out with memcpy, so tensors that are not
// 4-byte aligned in the file read correctly.
//
// Thread-safety: a const SafetensorsFile may be read from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace qel::embed {

class SafetensorsFile {
 public:
  struct TensorInfo {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;  // offset in the data buffer
    std::uint64_t end = 0;
  };

  // Maps and validates the file. Errors carry a readable message.
  static Result<SafetensorsFile, std::string> open(const std::string& path);
  // Validates an in-memory image (used by tests and by open()).
  static Result<SafetensorsFile, std::string> from_bytes(std::vector<std::uint8_t> bytes);

  SafetensorsFile(SafetensorsFile&& other) noexcept;
  SafetensorsFile& operator=(SafetensorsFile&& other) noexcept;
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;
  ~SafetensorsFile();

  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }

  // Copies the named float32 tensor out, requiring exactly `shape`.
  Result<std::vector<float>, std::string> read_f32(const std::string& name, std::span<const std::uint64_t> shape) const;

 private:
  SafetensorsFile() = default;
  Result<void, std::string> parse();
  // No gap and no overlap between the tensors, none after the last.
  Result<void, std::string> check_tiling() const;

  const std::uint8_t* data_ = nullptr;  // whole file
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::vector<std::uint8_t> owned_;       // from_bytes only
  const std::uint8_t* buffer_ = nullptr;  // start of the data buffer
  std::uint64_t buffer_size_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

}  // namespace qel::embed
