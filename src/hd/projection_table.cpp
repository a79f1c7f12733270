#include "hd/projection_table.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/hash/sha256.h"
#include "common/io/whole_file.h"

namespace qel::hd {
namespace {

// Environment values are text; one that is not valid UTF-8 counts as unset.
bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<uint8_t>(text[pos]);
    size_t extra = 0;
    uint32_t code_point = 0;
    if (lead < 0x80) {
      ++pos;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    if (pos + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[pos + k]);
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
    if (code_point < kMinForLength[extra] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    pos += extra + 1;
  }
  return true;
}

// The fixture file named by `env_var`, keeping at most `keep_limit` bytes
// (its true length beside them), or nothing when the variable is unset or
// the file cannot be opened or read.
std::optional<io::FilePrefix> read_fixture(const char* env_var, size_t keep_limit) {
  const char* value = std::getenv(env_var);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  const std::filesystem::path path = std::filesystem::path(value) / kFixtureFileName;
  auto read = io::read_file_prefix(path.string(), keep_limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::vector<uint8_t>> read_fixture_projection(const char* env_var) {
  std::optional<io::FilePrefix> fixture = read_fixture(env_var, SIZE_MAX);
  if (!fixture) return std::nullopt;
  const std::span<const uint8_t> bytes = as_bytes(fixture->bytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

Result<void, ProjectionFault> check_projection(std::span<const uint8_t> bytes, const ProjectionCheck& check) {
  if (bytes.size() != check.byte_length) return ProjectionFault::wrong_length(check.byte_length, bytes.size());
  const std::string digest = to_hex(sha256(bytes.data(), bytes.size()));
  if (digest != check.digest_hex) return ProjectionFault::digest_drift(digest, check.digest_hex);
  return {};
}

std::vector<float> decode_projection(std::span<const uint8_t> bytes) {
  std::vector<float> values(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
  } else {
    for (size_t idx = 0; idx < values.size(); ++idx) {
      const uint8_t* src = bytes.data() + 4 * idx;
      const uint32_t bits = uint32_t{src[0]} | uint32_t{src[1]} << 8 | uint32_t{src[2]} << 16 | uint32_t{src[3]} << 24;
      values[idx] = std::bit_cast<float>(bits);
    }
  }
  return values;
}

Result<std::vector<float>, ProjectionFault> verify_projection(std::span<const uint8_t> bytes,
                                                              const ProjectionCheck& check) {
  QEL_TRY(check_projection(bytes, check));
  return decode_projection(bytes);
}

Result<const float*, ProjectionFault> ProjectionTableCell::get() {
  if (const float* table = table_.load(std::memory_order_acquire)) return table;
  MutexLock lock(load_mutex_);
  if (const float* table = table_.load(std::memory_order_acquire)) return table;
  load_attempts_.fetch_add(1);

  // Keep one byte more than a valid table: enough to fail the length check
  // without holding a copy of an arbitrarily large file.
  std::optional<io::FilePrefix> fixture = read_fixture(env_var_, check_.byte_length + 1);
  if (fixture) {
    if (fixture->length != check_.byte_length) {
      return ProjectionFault::wrong_length(check_.byte_length, fixture->length);
    }
    QEL_ASSIGN_OR_RETURN(values_, verify_projection(as_bytes(fixture->bytes), check_));
  } else {
    QEL_TRY(check_projection(builtin_, check_));
    // The built-in bytes are already little-endian float32 in static,
    // aligned storage; on a little-endian host they serve as they are.
    if (std::endian::native == std::endian::little &&
        reinterpret_cast<uintptr_t>(builtin_.data()) % alignof(float) == 0) {
      table_.store(reinterpret_cast<const float*>(builtin_.data()), std::memory_order_release);
      return reinterpret_cast<const float*>(builtin_.data());
    }
    values_ = decode_projection(builtin_);
  }
  table_.store(values_.data(), std::memory_order_release);
  return values_.data();
}

Result<const float*, ProjectionFault> projection_table() {
  // Never destroyed: threads may still read the table while the process exits.
  static ProjectionTableCell* const cell = new ProjectionTableCell(ProjectionCheck{kProjectionBytes, kProjectionDigest},
                                                                   builtin_projection_bytes(), kFixturesEnvVar);
  return cell->get();
}

}  // namespace qel::hd
