// The projection table behind `project`: 384 rows (input dimensions) by 10000
// columns (output bits) of little-endian float32, row-major, no header:
// value (i, j) sits at byte 4 * (10000 * i + j). 15,360,000 bytes in all.
//
// Where the bytes come from, on every load attempt until one succeeds:
//   1. the environment variable QEL_MCP_HDC_FIXTURES, when set (and valid
//      UTF-8), names a directory; its "projection.bin" is read whole;
//   2. when the variable is unset or that file cannot be opened or read, the
//      table built into the module (see builtin_projection_table.cpp.in) is
//      used instead, silently.
// Whichever was chosen must then have exactly the expected length and the
// locked SHA-256 digest. A file that was read but fails either check is a
// fault: there is no fallback from a bad fixture to the built-in table, so a
// broken fixture is noticed instead of being papered over.
//
// The table is loaded through a once-cell: the first caller loads while other
// first callers wait on the same mutex; a failed load leaves the cell empty,
// so the next caller (or a waiter) repeats the whole load, rereading the
// variable and the file. Once loaded, the table is immutable, never freed and
// read by any number of threads without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "hd/hd_error.h"

namespace qel::hd {

inline constexpr size_t kProjectionRows = 384;
inline constexpr size_t kProjectionColumns = 10000;
inline constexpr size_t kProjectionValues = kProjectionRows * kProjectionColumns;
inline constexpr size_t kProjectionBytes = kProjectionValues * sizeof(float);
inline constexpr std::string_view kProjectionDigest =
    "df97cc72a960567da17edbba16107881340349bd47b69f9b58d3091d96eb4e4e";
inline constexpr const char* kFixturesEnvVar = "QEL_MCP_HDC_FIXTURES";
inline constexpr const char* kFixtureFileName = "projection.bin";

// What a table must look like: its byte length and its SHA-256 as 64
// lower-case hex digits. The process-wide table uses kProjectionBytes and
// kProjectionDigest; tests check the same logic on small tables.
struct ProjectionCheck {
  size_t byte_length;
  std::string_view digest_hex;
};

// The bytes built into the module; empty when the build was given no table.
std::span<const uint8_t> builtin_projection_bytes();

// The bytes of "projection.bin" in the directory named by `env_var`, or
// nothing when the variable is unset, not valid UTF-8, or the file cannot be
// opened or read.
std::optional<std::vector<uint8_t>> read_fixture_projection(const char* env_var);

// Checks length, then digest.
Result<void, ProjectionFault> check_projection(std::span<const uint8_t> bytes, const ProjectionCheck& check);

// check_projection, then decode_projection.
Result<std::vector<float>, ProjectionFault> verify_projection(std::span<const uint8_t> bytes,
                                                              const ProjectionCheck& check);

// Each consecutive 4 bytes, little-endian, to one float32, in order.
std::vector<float> decode_projection(std::span<const uint8_t> bytes);

// A once-only loaded table (see the essay above).
class ProjectionTableCell {
 public:
  ProjectionTableCell(ProjectionCheck check, std::span<const uint8_t> builtin, const char* env_var)
      : check_(check), builtin_(builtin), env_var_(env_var) {}
  ProjectionTableCell(const ProjectionTableCell&) = delete;
  ProjectionTableCell& operator=(const ProjectionTableCell&) = delete;

  // The decoded table (byte_length / 4 values), loading it first if no load
  // has succeeded yet. Thread-safe.
  Result<const float*, ProjectionFault> get() QEL_EXCLUDES(load_mutex_);

  // How many load attempts ran (successful or not); for tests.
  uint64_t load_attempts() const { return load_attempts_.load(); }

 private:
  const ProjectionCheck check_;
  const std::span<const uint8_t> builtin_;
  const char* const env_var_;

  std::atomic<const float*> table_{nullptr};
  Mutex load_mutex_;
  // Written once, before table_ publishes it; read through table_ after.
  std::vector<float> values_ QEL_GUARDED_BY(load_mutex_);
  std::atomic<uint64_t> load_attempts_{0};
};

// The process-wide projection table (kProjectionValues floats).
Result<const float*, ProjectionFault> projection_table();

}  // namespace qel::hd
