#include "vec/index_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <libdeflate.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include "common/hash/sha256.h"
#include "common/io/unique_temp.h"
#include "common/io/whole_file.h"

namespace qel::vec {
namespace {

static_assert(std::endian::native == std::endian::little, "the file stores native little-endian values as they are");

constexpr char kMagic[8] = {'M', 'V', 'E', 'C', 'I', 'D', 'X', '1'};
constexpr size_t kHeaderBytes = 12;  // magic + CRC
constexpr size_t kFieldsBytes = 16;  // d + c
constexpr size_t kWriteChunk = size_t{4} << 20;

// libdeflate treats a null buffer as a request for the initial value, which
// would silently restart the checksum on an empty field.
uint32_t crc_update(uint32_t crc, const void* data, size_t size) {
  return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close() met, if any.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

VecError os_error(int error_code) { return VecError::refused(io::os_error_text(error_code)); }

VecError io_failure(const io::IoError& error) { return VecError::refused(error.display_with_code()); }

// Streams the payload through a bounded buffer, folding it into the CRC.
class PayloadWriter {
 public:
  PayloadWriter(io::File& file, uint64_t offset) : file_(file), offset_(offset) { buffer_.reserve(kWriteChunk); }

  Result<void, io::IoError> append(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const size_t take = std::min(size, kWriteChunk - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      if (buffer_.size() == kWriteChunk) QEL_TRY(flush());
    }
    return {};
  }

  Result<void, io::IoError> flush() {
    if (buffer_.empty()) return {};
    crc_ = crc_update(crc_, buffer_.data(), buffer_.size());
    QEL_TRY(io::write_all_at(file_, buffer_, offset_));
    offset_ += buffer_.size();
    buffer_.clear();
    return {};
  }

  uint32_t crc() const { return crc_; }

 private:
  io::File& file_;
  uint64_t offset_;
  uint32_t crc_ = 0;
  std::vector<unsigned char> buffer_;
};

Result<void, io::IoError> write_payload(const ExactIndexCore& core, PayloadWriter& out) {
  const uint64_t dim = core.dim();
  const uint64_t count = core.get_current_count();
  QEL_TRY(out.append(&dim, sizeof dim));
  QEL_TRY(out.append(&count, sizeof count));
  QEL_TRY(out.append(core.get_ids_list().data(), count * sizeof(int64_t)));
  // Flags are 0 or 1 in memory already.
  QEL_TRY(out.append(core.deleted_flags().data(), count));
  if (dim == 0 || count == 0) return {};
  // Rows go out row-major, a few thousand slots at a time.
  const uint64_t slots_per_step = std::max<uint64_t>(1, kWriteChunk / sizeof(float) / dim);
  std::vector<float> rows(static_cast<size_t>(std::min(slots_per_step, count) * dim));
  for (uint64_t first = 0; first < count; first += slots_per_step) {
    const uint64_t step = std::min(slots_per_step, count - first);
    core.copy_rows(first, step, rows.data());
    QEL_TRY(out.append(rows.data(), step * dim * sizeof(float)));
  }
  return {};
}

// Appends base-10^9 limbs (least significant first) of `value * factor`.
void multiply_limbs(std::vector<uint32_t>& limbs, uint64_t factor) {
  unsigned __int128 carry = 0;
  for (uint32_t& limb : limbs) {
    const unsigned __int128 product = static_cast<unsigned __int128>(limb) * factor + carry;
    limb = static_cast<uint32_t>(product % 1000000000u);
    carry = product / 1000000000u;
  }
  while (carry != 0) {
    limbs.push_back(static_cast<uint32_t>(carry % 1000000000u));
    carry /= 1000000000u;
  }
}

void add_limbs(std::vector<uint32_t>& limbs, uint64_t addend) {
  unsigned __int128 carry = addend;
  for (size_t idx = 0; carry != 0; ++idx) {
    if (idx == limbs.size()) limbs.push_back(0);
    const unsigned __int128 sum = limbs[idx] + carry;
    limbs[idx] = static_cast<uint32_t>(sum % 1000000000u);
    carry = sum / 1000000000u;
  }
}

// 16 + 9c + 4dc in decimal, exactly, however large.
std::string expected_length_text(uint64_t dim, uint64_t count) {
  std::vector<uint32_t> limbs;
  add_limbs(limbs, dim);
  multiply_limbs(limbs, 4);
  add_limbs(limbs, 9);
  multiply_limbs(limbs, count);
  add_limbs(limbs, 16);
  if (limbs.empty()) return "0";
  std::string text = std::to_string(limbs.back());
  for (size_t idx = limbs.size() - 1; idx-- > 0;) {
    const std::string part = std::to_string(limbs[idx]);
    text += std::string(9 - part.size(), '0') + part;
  }
  return text;
}

bool expected_payload_length(uint64_t dim, uint64_t count, uint64_t* length) {
  uint64_t rows = 0;
  uint64_t per_slot = 0;
  if (__builtin_mul_overflow(dim, count, &rows)) return false;
  if (__builtin_mul_overflow(rows, uint64_t{4}, &rows)) return false;
  if (__builtin_mul_overflow(count, uint64_t{9}, &per_slot)) return false;
  if (__builtin_add_overflow(rows, per_slot, length)) return false;
  return !__builtin_add_overflow(*length, uint64_t{kFieldsBytes}, length);
}

// What a prefix adds to the name, and what a long name's prefix puts
// between the bytes it keeps and its digest (index_file.h, "Long names").
constexpr std::string_view kTempSuffix = ".tmp-vecidx";
constexpr std::string_view kLongNameMarker = ".tmp-vecidx~";
constexpr size_t kLongNameDigestHex = 32;

// The prefix of a name too long to carry whole: as many of its first bytes
// as leave room for the marker, the digest and replace_file's tail within
// `name_max`, cut back to the start of a UTF-8 character, then the marker
// and the first 128 bits of the SHA-256 of the whole name.
std::string long_name_prefix(std::string_view name, size_t name_max) {
  const size_t room = kLongNameMarker.size() + kLongNameDigestHex + io::kTempNameTail;
  size_t kept = name_max > room ? std::min(name_max - room, name.size()) : 0;
  // A character is at most 4 bytes; a name that is not UTF-8 loses no more.
  for (int back = 0; back < 3 && kept > 0 && kept < name.size(); ++back) {
    if ((static_cast<unsigned char>(name[kept]) & 0xC0) != 0x80) break;
    --kept;
  }
  std::string prefix(name.substr(0, kept));
  prefix += kLongNameMarker;
  prefix += to_hex(sha256(name.data(), name.size())).substr(0, kLongNameDigestHex);
  return prefix;
}

// The final component of `target`, ignoring trailing slashes as path APIs do.
std::string_view final_component(const std::string& target) {
  size_t name_end = target.size();
  while (name_end > 1 && target[name_end - 1] == '/') --name_end;
  const size_t slash = target.rfind('/', name_end == 0 ? 0 : name_end - 1);
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  return {target.data() + name_begin, name_end - name_begin};
}

// The limit on names of `target`'s folder, asked only where it can change
// the temporary names: a name of 33 bytes or fewer makes whole-name
// temporary names no longer than the shortest shortened ones (65 bytes), so
// it saves under its whole name or, under a limit below that, not at all.
size_t name_max_for(const std::string& target, io::FileOps& ops) {
  if (final_component(target).size() + kTempSuffix.size() <= kLongNameMarker.size() + kLongNameDigestHex) {
    return SIZE_MAX;
  }
  return ops.name_max(io::parent_dir(target));
}

}  // namespace

std::optional<io::TempNames> temporary_names_for(const std::string& target, size_t name_max) {
  const std::string_view name = final_component(target);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string folder = target.substr(0, static_cast<size_t>(name.data() - target.data()));
  // Earlier releases dropped the extension, so "main.vec" and "main.idx"
  // shared their temporary files' prefix; the whole name keeps them apart.
  const size_t dot = name.rfind('.');
  const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  // Earlier releases saved long names too, while the stem's form fit.
  std::string earlier_prefix = folder + std::string(stem) + std::string(kTempSuffix);
  if (name.size() + kTempSuffix.size() + io::kTempNameTail <= name_max) {
    return io::TempNames{folder + std::string(name) + std::string(kTempSuffix), std::move(earlier_prefix)};
  }
  return io::TempNames{folder + long_name_prefix(name, name_max), std::move(earlier_prefix)};
}

Result<void, VecError> write_index_file(const ExactIndexCore& core, const std::string& path, io::FileOps& ops) {
  // A NUL would silently cut the name short at the system call.
  if (path.find('\0') != std::string::npos) return os_error(EINVAL);
  try {
    const std::optional<io::TempNames> temp_names = temporary_names_for(path, name_max_for(path, ops));
    if (!temp_names) {
      // No file name to save under (a directory, "." or ".."): the system's
      // own error for writing to the target.
      auto target = ops.open(path, io::OpenMode::ReadWrite);
      return target ? os_error(EISDIR) : io_failure(target.error());
    }
    auto replaced = io::replace_file(ops, path, *temp_names, [&](io::File& file) -> Result<void, io::IoError> {
      unsigned char header[kHeaderBytes] = {};
      std::memcpy(header, kMagic, sizeof kMagic);
      QEL_TRY(io::write_all_at(file, header, 0));
      PayloadWriter payload(file, kHeaderBytes);
      QEL_TRY(write_payload(core, payload));
      QEL_TRY(payload.flush());
      const uint32_t crc = payload.crc();
      QEL_TRY(io::write_all_at(file, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&crc), sizeof crc),
                               sizeof kMagic));
      return file.sync_all();
    });
    if (!replaced) return io_failure(replaced.error().error);
    return {};
  } catch (const std::bad_alloc&) {
    return VecError::out_of_memory("out of memory while saving the index");
  }
}

namespace {

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool read_exactly(int fd, void* out, size_t size, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, std::min<size_t>(size, SSIZE_MAX), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Reads the `count` rows stored at `offset` into the core's slots (already
// appended, to be filled) and returns the CRC of their bytes; nullopt on a
// read error or a short file. Ranges of whole blocks go to the pool: each
// reads its bytes in cache-sized pieces, folds them into its own CRC and
// transposes them into its blocks; the range CRCs are then chained with
// crc32_combine in file order, which gives the CRC of the whole. Rows of a
// single range stay on the calling thread.
std::optional<uint32_t> read_rows_parallel(int fd, off_t offset, uint64_t count, ExactIndexCore& core) {
  constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
  constexpr uint64_t kMinRangeBytes = uint64_t{4} << 20;
  const uint64_t dim = core.dim();
  const uint64_t row_bytes = dim * sizeof(float);
  const uint64_t lanes = SlotBlocks::kLanes;
  const uint64_t workers = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Up to four ranges per worker, of at least kMinRangeBytes each but for
  // rounding, and a multiple of the workers when there are more ranges
  // than workers, so that the last round of ranges keeps every one busy.
  uint64_t wanted = std::min(4 * workers, (count * row_bytes + kMinRangeBytes - 1) / kMinRangeBytes);
  if (wanted > workers) wanted = wanted / workers * workers;
  uint64_t range_slots = (count + wanted - 1) / wanted;
  range_slots = (range_slots + lanes - 1) / lanes * lanes;
  const uint64_t piece_slots = std::max<uint64_t>(lanes, kPieceBytes / row_bytes / lanes * lanes);
  const uint64_t range_count = (count + range_slots - 1) / range_slots;
  std::vector<uint32_t> crcs(range_count, 0);
  std::atomic<bool> failed{false};
  const auto read_ranges = [&](uint64_t first_range, uint64_t end_range) {
    // Every byte is read into it before it is looked at.
    std::unique_ptr<unsigned char[]> piece;
    try {
      piece = std::make_unique_for_overwrite<unsigned char[]>(
          static_cast<size_t>(std::min(piece_slots, range_slots) * row_bytes));
    } catch (const std::bad_alloc&) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    for (uint64_t range = first_range; range != end_range; ++range) {
      const uint64_t end = std::min(count, (range + 1) * range_slots);
      uint32_t crc = 0;
      for (uint64_t first = range * range_slots; first < end; first += piece_slots) {
        if (failed.load(std::memory_order_relaxed)) return;
        const uint64_t step = std::min(piece_slots, end - first);
        const size_t bytes = static_cast<size_t>(step * row_bytes);
        if (!read_exactly(fd, piece.get(), bytes, offset + static_cast<off_t>(first * row_bytes))) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        // A block's rows at a time: the checksum brings them into the
        // first-level cache, where the transposition then finds them.
        for (uint64_t done = 0; done < step; done += lanes) {
          const uint64_t slots = std::min(lanes, step - done);
          const unsigned char* rows = piece.get() + done * row_bytes;
          crc = crc_update(crc, rows, static_cast<size_t>(slots * row_bytes));
          core.store_rows(first + done, slots, rows);
        }
      }
      crcs[range] = crc;
    }
  };
  if (range_count == 1) {
    read_ranges(0, 1);
  } else {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, range_count, 1),
        [&](const tbb::blocked_range<uint64_t>& ranges) { read_ranges(ranges.begin(), ranges.end()); },
        tbb::simple_partitioner());
  }
  if (failed.load()) return std::nullopt;
  uint32_t crc = crcs[0];
  for (uint64_t range = 1; range < range_count; ++range) {
    const uint64_t slots = std::min(range_slots, count - range * range_slots);
    crc = static_cast<uint32_t>(crc32_combine64(crc, crcs[range], static_cast<z_off64_t>(slots * row_bytes)));
  }
  return crc;
}

// The common case, a well-formed file, without holding the whole file in
// memory: when the header's length agrees with the file's size, the fields go
// straight into a new core while the CRC is computed along the way; the core
// is returned only if the CRC then matches. Anything unusual (bad magic,
// wrong length, a read error, a file changing under us) returns nullopt and
// the caller takes the whole-file path, which reports the precise error.
std::optional<Result<ExactIndexCore, VecError>> try_read_streaming(const std::string& path, uint64_t max_elements) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  unsigned char header[kHeaderBytes + kFieldsBytes];
  const uint64_t file_size = static_cast<uint64_t>(info.st_size);
  if (file_size < sizeof header || !read_exactly(file.get(), header, sizeof header, 0)) return std::nullopt;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  uint32_t stored_crc = 0;
  uint64_t dim = 0;
  uint64_t count = 0;
  std::memcpy(&stored_crc, header + 8, sizeof stored_crc);
  std::memcpy(&dim, header + 12, sizeof dim);
  std::memcpy(&count, header + 20, sizeof count);
  uint64_t expected = 0;
  if (!expected_payload_length(dim, count, &expected) || expected != file_size - kHeaderBytes) return std::nullopt;

  // From here the sizes are bounded by the file's own size.
  uint32_t crc = libdeflate_crc32(0, header + kHeaderBytes, kFieldsBytes);
  off_t offset = sizeof header;
  std::vector<int64_t> labels(count);
  std::vector<uint8_t> flags(count);
  if (!read_exactly(file.get(), labels.data(), count * sizeof(int64_t), offset)) return std::nullopt;
  crc = crc_update(crc, labels.data(), count * sizeof(int64_t));
  offset += static_cast<off_t>(count * sizeof(int64_t));
  if (!read_exactly(file.get(), flags.data(), count, offset)) return std::nullopt;
  crc = crc_update(crc, flags.data(), count);
  offset += static_cast<off_t>(count);

  ExactIndexCore core(dim, std::max(max_elements, count));
  if (dim == 0 || count == 0) {
    if (auto appended = core.append_stored(labels, flags); !appended) {
      return Result<ExactIndexCore, VecError>(std::move(appended).error());
    }
  } else {
    if (auto appended = core.append_stored(labels, flags); !appended) {
      return Result<ExactIndexCore, VecError>(std::move(appended).error());
    }
    const std::optional<uint32_t> rows_crc = read_rows_parallel(file.get(), offset, count, core);
    if (!rows_crc) return std::nullopt;
    const uint64_t row_bytes = count * dim * sizeof(float);
    crc = static_cast<uint32_t>(crc32_combine64(crc, *rows_crc, static_cast<z_off64_t>(row_bytes)));
    offset += static_cast<off_t>(row_bytes);
  }
  // A file that grew while it was read is left to the whole-file path.
  unsigned char extra = 0;
  if (::pread(file.get(), &extra, 1, offset) != 0) return std::nullopt;
  if (crc != stored_crc) return Result<ExactIndexCore, VecError>(VecError::refused("exact-vec index CRC mismatch"));
  return Result<ExactIndexCore, VecError>(std::move(core));
}

}  // namespace

Result<ExactIndexCore, VecError> read_index_file(const std::string& path, uint64_t max_elements) {
  try {
    if (auto streamed = try_read_streaming(path, max_elements)) return std::move(*streamed);
  } catch (const std::bad_alloc&) {
    return VecError::out_of_memory("out of memory loading " + path);
  }
  auto read = io::read_whole_file(path);
  if (!read) {
    if (read.error().os_code() == ENOMEM) return VecError::out_of_memory("out of memory reading " + path);
    return VecError::refused("read " + path + ": " + read.error().display_with_code());
  }
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(read->data()), read->size());
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return VecError::refused("not an exact-vec index file");
  }
  uint32_t stored_crc = 0;
  std::memcpy(&stored_crc, bytes.data() + sizeof kMagic, sizeof stored_crc);
  const size_t payload_length = bytes.size() - kHeaderBytes;
  const unsigned char* payload = bytes.data() + kHeaderBytes;
  if (crc_update(0, payload, payload_length) != stored_crc) {
    return VecError::refused("exact-vec index CRC mismatch");
  }
  if (payload_length < kFieldsBytes) return VecError::refused("exact-vec index truncated header");
  uint64_t dim = 0;
  uint64_t count = 0;
  std::memcpy(&dim, payload, sizeof dim);
  std::memcpy(&count, payload + 8, sizeof count);
  uint64_t expected = 0;
  if (!expected_payload_length(dim, count, &expected) || expected != payload_length) {
    return VecError::refused("exact-vec index length " + std::to_string(payload_length) + " != expected " +
                             expected_length_text(dim, count));
  }

  // From here every field lies inside `bytes`.
  const unsigned char* label_bytes = payload + kFieldsBytes;
  const unsigned char* flag_bytes = label_bytes + count * sizeof(int64_t);
  const unsigned char* row_bytes = flag_bytes + count;
  try {
    std::vector<int64_t> labels(count);
    if (count != 0) std::memcpy(labels.data(), label_bytes, count * sizeof(int64_t));
    ExactIndexCore core(dim, std::max(max_elements, count));
    QEL_TRY(core.append_stored(labels, std::span<const uint8_t>(flag_bytes, count)));
    core.store_rows(0, count, row_bytes);
    return core;
  } catch (const std::bad_alloc&) {
    return VecError::out_of_memory("out of memory loading " + path);
  }
}

}  // namespace qel::vec
