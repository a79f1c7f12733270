/*
 * Loads a weight file into a checked index of tensors and copies single tensors out of it as
 * floats. open() maps a file and from_bytes() takes over a vector; both set data_ and size_, then
 * run parse(), which fills buffer_, buffer_size_ and tensors_ and ends with check_tiling().
 * Callers get an object only after these checks pass, so read_f32() uses the stored offsets
 * without testing them again. The bytes belong to the mapping, flagged by mapped_, or to owned_,
 * and buffer_ points into them.
 */
#include "embed/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/io/io_error.h"
#include "common/io/whole_file.h"

// parse() copies the header length and read_f32() copies floats straight from the file's bytes
// without swapping, so a big-endian build would read wrong values.
static_assert(std::endian::native == std::endian::little, "the weight file is little-endian and read in place");

namespace qel::embed {

namespace {

// Element sizes of the dtypes this reader can check; others are accepted but
// never read.
int dtype_size(const std::string& dtype) {
  static const std::pair<const char*, int> kSizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
      {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8},
  };
  for (const auto& [name, size] : kSizes) {
    if (dtype == name) return size;
  }
  // 0 means an unknown dtype: parse() then skips the comparison of shape and byte length, and
  // read_f32() still refuses the tensor because it takes F32 alone.
  return 0;
}

std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string text = "[";
  for (std::size_t dim_idx = 0; dim_idx < shape.size(); ++dim_idx) {
    if (dim_idx != 0) text += ", ";
    text += std::to_string(shape[dim_idx]);
  }
  return text + "]";
}

// The JSON library stores non-negative integers as unsigned, so -1, 1.0 and "4" are refused here
// instead of being converted; out is left alone on failure.
bool read_u64(const nlohmann::json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) return false;
  out = value.get<std::uint64_t>();
  return true;
}

}  // namespace

// The member defaults run first, so mapped_ is false when the assignment looks for an old mapping
// to release.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept { *this = std::move(other); }

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
  if (this == &other) return *this;
  if (mapped_) munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  // Clearing the source's flag hands over ownership: with both flags set, two destructors would
  // unmap the same range.
  mapped_ = std::exchange(other.mapped_, false);
  // Moving a vector keeps its heap block, so pointers into it stay valid.
  owned_ = std::move(other.owned_);
  buffer_ = std::exchange(other.buffer_, nullptr);
  buffer_size_ = std::exchange(other.buffer_size_, 0);
  tensors_ = std::move(other.tensors_);
  return *this;
}

SafetensorsFile::~SafetensorsFile() {
  if (mapped_) munmap(const_cast<std::uint8_t*>(data_), size_);
}

Result<SafetensorsFile, std::string> SafetensorsFile::open(const std::string& path) {
  auto opened = io::open_regular_file(path);
  if (!opened) {
    if (opened.error().os_code() == 0 && opened.error().message() == io::kNotRegularFileText) {
      return Err{path + " is not a regular file"};
    }
    return Err{"cannot open " + path + ": " + opened.error().display_with_code()};
  }
  const int fd = *opened;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    // errno is saved first because close() may overwrite it.
    int code = errno;
    ::close(fd);
    return Err{"cannot stat " + path + ": " + io::os_error_text(code)};
  }
  SafetensorsFile file;
  file.size_ = static_cast<std::size_t>(info.st_size);
  // mmap rejects a length of 0, so an empty file is left unmapped and parse() reports it as too
  // small.
  if (file.size_ > 0) {
    void* mapping = mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      int code = errno;
      ::close(fd);
      return Err{"cannot map " + path + ": " + io::os_error_text(code)};
    }
    file.data_ = static_cast<const std::uint8_t*>(mapping);
    // From here on file's destructor releases the mapping, also when parse() fails below.
    file.mapped_ = true;
  }
  ::close(fd);  // the mapping keeps the file open
  QEL_TRY(file.parse());
  return file;
}

Result<SafetensorsFile, std::string> SafetensorsFile::from_bytes(std::vector<std::uint8_t> bytes) {
  SafetensorsFile file;
  file.owned_ = std::move(bytes);
  file.data_ = file.owned_.data();
  file.size_ = file.owned_.size();
  QEL_TRY(file.parse());
  return file;
}

Result<void, std::string> SafetensorsFile::parse() {
  if (size_ < 8) {
    return Err{"safetensors file of " + std::to_string(size_) + " bytes is too small to hold a header length"};
  }
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, data_, 8);
  // size_ is at least 8 here, so the subtraction cannot wrap, whereas header_len + 8 could. A
  // 100-byte file allows a header of up to 92 bytes.
  if (header_len > size_ - 8) {
    return Err{"safetensors header length " + std::to_string(header_len) + " exceeds the " + std::to_string(size_ - 8) +
               " bytes that follow it"};
  }
  const char* header_begin = reinterpret_cast<const char*>(data_ + 8);
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(header_begin, header_begin + header_len);
  } catch (const nlohmann::json::exception& error) {
    return Err{std::string("safetensors header is not valid JSON: ") + error.what()};
  }
  if (!header.is_object()) return Err{std::string("safetensors header is not a JSON object")};
  // With a 100-byte file and a 60-byte header, the buffer starts at byte 68 and holds 32 bytes.
  buffer_ = data_ + 8 + header_len;
  buffer_size_ = size_ - 8 - header_len;

  for (const auto& item : header.items()) {
    const std::string& name = item.key();
    const nlohmann::json& entry = item.value();
    if (name == "__metadata__") continue;
    auto bad = [&name](const std::string& what) { return Err{"safetensors entry " + name + ": " + what}; };
    if (!entry.is_object()) return bad("not a JSON object");
    TensorInfo info;
    auto dtype = entry.find("dtype");
    if (dtype == entry.end() || !dtype->is_string()) return bad("missing dtype");
    info.dtype = dtype->get<std::string>();
    auto shape = entry.find("shape");
    if (shape == entry.end() || !shape->is_array()) return bad("missing shape");
    for (const auto& dim : *shape) {
      std::uint64_t extent = 0;
      if (!read_u64(dim, extent)) return bad("shape holds a value that is not a size");
      info.shape.push_back(extent);
    }
    auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 ||
        !read_u64((*offsets)[0], info.begin) || !read_u64((*offsets)[1], info.end)) {
      return bad("data_offsets must be two sizes");
    }
    // Testing begin against end keeps the later end - begin from wrapping, and with end inside the
    // buffer begin is inside too. Equal offsets are allowed and describe an empty tensor.
    if (info.begin > info.end || info.end > buffer_size_) {
      return bad("data_offsets [" + std::to_string(info.begin) + ", " + std::to_string(info.end) +
                 "] fall outside the " + std::to_string(buffer_size_) + "-byte data buffer");
    }
    if (int element_size = dtype_size(info.dtype); element_size != 0) {
      // F32 with shape [2, 3] needs 4 * 2 * 3 = 24 bytes; an empty shape means one element, 4
      // bytes, and an extent of 0 gives 0 bytes.
      std::uint64_t bytes = static_cast<std::uint64_t>(element_size);
      for (std::uint64_t extent : info.shape) {
        if (__builtin_mul_overflow(bytes, extent, &bytes)) return bad("shape is too large");
      }
      if (bytes != info.end - info.begin) {
        return bad("shape " + shape_text(info.shape) + " of " + info.dtype + " needs " + std::to_string(bytes) +
                   " bytes but data_offsets span " + std::to_string(info.end - info.begin));
      }
    }
    tensors_.emplace(name, std::move(info));
  }
  return check_tiling();
}

Result<void, std::string> SafetensorsFile::check_tiling() const {
  // By offset, then by end so that empty tensors sit before a tensor that
  // starts where they do; names break ties for a stable message.
  std::vector<std::pair<const std::string*, const TensorInfo*>> order;
  order.reserve(tensors_.size());
  for (const auto& [name, info] : tensors_) order.emplace_back(&name, &info);
  // Tensors [0, 8), [8, 8) and [8, 16) sort in that order and move covered to 8, 8 and 16. With
  // [8, 16) before [8, 8), covered would be 16 and the empty tensor would look like an overlap.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second->begin, a.second->end, *a.first) < std::tie(b.second->begin, b.second->end, *b.first);
  });
  std::uint64_t covered = 0;  // the buffer's bytes [0, covered) belong to tensors seen so far
  const std::string* last = nullptr;
  for (const auto& [name, info] : order) {
    if (info->begin > covered) {
      return Err{"safetensors data buffer bytes [" + std::to_string(covered) + ", " + std::to_string(info->begin) +
                 ") belong to no tensor (before " + *name + ")"};
    }
    // covered rises above 0 only through a tensor with bytes, so last is set whenever this branch
    // is taken.
    if (info->begin < covered) {
      return Err{"safetensors entry " + *name + ": data_offsets [" + std::to_string(info->begin) + ", " +
                 std::to_string(info->end) + "] overlap those of " + *last};
    }
    covered = info->end;
    if (info->end > info->begin) last = name;
  }
  if (covered != buffer_size_) {
    return Err{"safetensors data buffer bytes [" + std::to_string(covered) + ", " + std::to_string(buffer_size_) +
               ") belong to no tensor" + (last != nullptr ? " (after " + *last + ")" : std::string())};
  }
  return {};
}

Result<std::vector<float>, std::string> SafetensorsFile::read_f32(const std::string& name,
                                                                  std::span<const std::uint64_t> shape) const {
  auto found = tensors_.find(name);
  if (found == tensors_.end()) return Err{"cannot find tensor " + name};
  const TensorInfo& info = found->second;
  if (info.dtype != "F32") {
    return Err{"unexpected dtype for " + name + ", expected F32, got " + info.dtype};
  }
  // The four-iterator form compares lengths as well, so [2, 3] does not match [2, 3, 1].
  if (!std::equal(info.shape.begin(), info.shape.end(), shape.begin(), shape.end())) {
    return Err{"shape mismatch for " + name + ", expected " + shape_text(shape) + ", got " + shape_text(info.shape)};
  }
  // parse() has matched the F32 byte length to the shape, so the division leaves no remainder: 24
  // bytes give 6 floats.
  std::vector<float> values((info.end - info.begin) / sizeof(float));
  // An empty vector's data() may be null, which must not be handed to memcpy.
  if (!values.empty()) std::memcpy(values.data(), buffer_ + info.begin, info.end - info.begin);
  return values;
}

}  // namespace qel::embed
