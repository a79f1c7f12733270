/*
 * Turns single transfers, which may be short or interrupted, into complete ones, and supplies the
 * fallbacks for the optional File and FileOps calls. The loops advance only by the count a call
 * reports, retry on Interrupted and pass other errors up, so part of the data may already have
 * moved when they fail. The sync helpers only choose which sync to call and on which folder.
 */
#include "common/io/file_ops.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qel::io {

Result<void, IoError> read_exact_at(File& file, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = file.read_at(offset + done, out.subspan(done));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return n.error();
    }
    // An empty `out` never enters the loop, so a count of 0 here means end of file and not an
    // empty request.
    if (*n == 0) return IoError::custom(IoKind::UnexpectedEof, kShortReadText);
    done += *n;
  }
  return {};
}

Result<void, IoError> write_all_at(File& file, std::span<const uint8_t> data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = file.write_at(offset + done, data.subspan(done));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return n.error();
    }
    if (*n == 0) return IoError::custom(IoKind::WriteZero, kShortWriteText);
    done += *n;
  }
  return {};
}

Result<size_t, IoError> File::write_gather_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  for (const std::span<const uint8_t> part : parts) {
    if (!part.empty()) return write_at(offset, part);
  }
  return size_t{0};
}

Result<void, IoError> write_all_gather_at(File& file, std::span<const std::span<const uint8_t>> parts,
                                          uint64_t offset) {
  std::vector<std::span<const uint8_t>> rest;
  rest.reserve(parts.size());
  for (const std::span<const uint8_t> part : parts) {
    // With the empty parts gone, a count of 0 from the gathered write can only mean that nothing
    // moved.
    if (!part.empty()) rest.push_back(part);
  }
  size_t first = 0;  // rest[first..] is still to write
  while (first < rest.size()) {
    auto n = file.write_gather_at(offset, std::span(rest).subspan(first));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return n.error();
    }
    if (*n == 0) return IoError::custom(IoKind::WriteZero, kShortWriteText);
    offset += *n;
    // With parts of 4 and 6 bytes and 7 written, the first takes 4 and is passed over, the second
    // gives up 3, and the next write starts at its remaining 3 bytes.
    for (size_t written = *n; written > 0 && first < rest.size();) {
      const size_t take = std::min(written, rest[first].size());
      rest[first] = rest[first].subspan(take);
      written -= take;
      if (rest[first].empty()) ++first;
    }
  }
  return {};
}

Result<void, IoError> File::link(const std::string& /*path*/) { return IoError::from_errno(EOPNOTSUPP); }

Result<std::unique_ptr<File>, IoError> FileOps::create_unnamed(const std::string& /*dir_path*/) {
  return IoError::from_errno(EOPNOTSUPP);
}

Result<std::vector<std::string>, IoError> FileOps::list_dir(const std::string& /*dir_path*/) {
  return IoError::from_errno(EOPNOTSUPP);
}

size_t FileOps::name_max(const std::string& /*dir_path*/) { return 255; }

Result<void, IoError> sync_file(File& file) {
  const char* mode = std::getenv("MORVA_FSYNC_MODE");
  if (mode != nullptr && std::strcmp(mode, "fast") == 0) return file.sync_data();
  return file.sync_all();
}

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the slash is at 0 and substr would give an empty string instead of the root; "a/b/c"
  // gives "a/b".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void, IoError> sync_parent_dir(FileOps& ops, const std::string& path) { return ops.sync_dir(parent_dir(path)); }

}  // namespace qel::io
