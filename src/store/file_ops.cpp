/*
 * Builds whole-buffer transfers on File calls that may move fewer bytes than asked, and chooses
 * which flush a sync uses. A transfer either covers the full span or returns an error.
 */
#include "store/file_ops.h"

#include <cstdlib>
#include <cstring>

namespace qel::store {

Result<void, StoreError> read_exact_at(File& file, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = file.read_at(offset + done, out.subspan(done));
    if (!n) {
      // An interrupted call leaves done unchanged, so the same range is asked for again.
      if (n.error().is_io() && n.error().io_kind() == IoKind::Interrupted) continue;
      return n.error();
    }
    // Without this exit, a read at end of file would repeat forever.
    if (*n == 0) return StoreError::io_custom(IoKind::UnexpectedEof, kShortReadText);
    done += *n;
  }
  return {};
}

Result<void, StoreError> write_all_at(File& file, std::span<const uint8_t> data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = file.write_at(offset + done, data.subspan(done));
    if (!n) {
      if (n.error().is_io() && n.error().io_kind() == IoKind::Interrupted) continue;
      return n.error();
    }
    if (*n == 0) return StoreError::io_custom(IoKind::WriteZero, kShortWriteText);
    done += *n;
  }
  return {};
}

Result<void, StoreError> sync_file(File& file) {
  const char* mode = std::getenv("MORVA_FSYNC_MODE");
  // Unset or any other value gets the full sync.
  if (mode != nullptr && std::strcmp(mode, "fast") == 0) return file.sync_data();
  return file.sync_all();
}

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a.db" substr would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void, StoreError> sync_parent_dir(FileOps& ops, const std::string& path) {
  return ops.sync_dir(parent_dir(path));
}

}  // namespace qel::store
