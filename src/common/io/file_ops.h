// FileOps: every byte a core moves to or from disk goes through here.
//
// Production uses the POSIX implementation (posix_file_ops.cpp): pread/pwrite at
// explicit offsets, fsync/fdatasync, O_CLOEXEC descriptors, flock for the
// writer's lock. Tests substitute a fault injector and a crash simulator
// (common/io/testing/), which is what makes it possible to check what a power cut
// at any single call leaves on disk.
//
// The raw calls do one transfer each and may move fewer bytes than asked or
// fail with EINTR; `read_exact_at` and `write_all_at` below are the loops the
// store actually uses. Implementations must be safe to call from several
// threads on different handles; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/io/io_error.h"
#include "common/result.h"

namespace qel::io {

enum class OpenMode : uint8_t {
  ReadOnly,                 // must exist
  ReadWrite,                // must exist
  ReadWriteCreate,          // created when missing, never truncated
  ReadWriteCreateTruncate,  // created when missing, emptied when present
  CreateNew,                // created; fails with EEXIST when present (O_EXCL)
  // Read only, must exist, and the open itself never waits (O_NONBLOCK): a
  // FIFO or a device opens at once instead of hanging, for the caller to
  // refuse after a look at status(). Reads of a regular file are unaffected.
  ReadOnlyNoWait
};

// What fstat says of an open file.
struct FileStatus {
  // The file's identity while it exists: (device, inode). Another file may
  // get the same pair once this one is gone.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  int64_t mtime_ns = 0;
  // A regular file (not a FIFO, socket, device or folder).
  bool regular = false;
};

class File {
 public:
  virtual ~File() = default;

  // One read at `offset`; returns the count read, 0 at end of file.
  virtual Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
  // One write at `offset`; returns the count written (possibly short).
  virtual Result<size_t, IoError> write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  // One gathered write of `parts`, back to back from `offset`; returns the
  // count written (possibly short). The default writes the first non-empty
  // part alone through write_at, so a wrapper that only intercepts write_at
  // sees one call per part.
  virtual Result<size_t, IoError> write_gather_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // A hint that [offset, offset + length) is about to be written: blocks
  // may be reserved there without changing the file's length, so the writes
  // need no allocation of their own. Failures are not reported (the writes
  // report whatever is really wrong); the default does nothing.
  virtual void reserve(uint64_t /*offset*/, uint64_t /*length*/) {}
  // A hint that [offset, offset + length) was written and will be synced:
  // the system may start writing it out now, so the sync has less left to
  // wait for. Promises nothing about durability; the default does nothing.
  virtual void start_writeback(uint64_t /*offset*/, uint64_t /*length*/) {}
  // Data plus the metadata needed to read it back (fdatasync).
  virtual Result<void, IoError> sync_data() = 0;
  // Data and all metadata (fsync).
  virtual Result<void, IoError> sync_all() = 0;
  virtual Result<void, IoError> truncate(uint64_t length) = 0;
  virtual Result<uint64_t, IoError> length() = 0;
  // The status of the open file itself (fstat), never of whatever its path
  // names now.
  virtual Result<FileStatus, IoError> status() = 0;
  // Exclusive whole-file lock, never waiting. It must conflict with any other
  // handle of the same file, in this process too, and be released when this
  // handle is closed; closing other handles of the file must not release it.
  // A conflict fails with IoKind::WouldBlock.
  virtual Result<void, IoError> try_lock_exclusive() = 0;
  virtual Result<void, IoError> unlock() = 0;
  // Gives the file the name `path` as well (a hard link); for a file made
  // by create_unnamed, its first name. Fails with EEXIST when `path` exists.
  // The default fails with EOPNOTSUPP.
  virtual Result<void, IoError> link(const std::string& path);
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) = 0;
  // A new, empty, read-write file in the folder `dir_path` that has no name
  // (O_TMPFILE): it vanishes when closed, or when the process dies, unless
  // File::link named it first. A file system that cannot make one fails
  // with EOPNOTSUPP (older kernels: EISDIR or EINVAL), and so does the
  // default: a layer that does not offer such files leaves its callers to
  // named ones.
  virtual Result<std::unique_ptr<File>, IoError> create_unnamed(const std::string& dir_path);
  // The names in the folder `dir_path`, without "." and "..", in no order.
  // The default fails with EOPNOTSUPP.
  virtual Result<std::vector<std::string>, IoError> list_dir(const std::string& dir_path);
  // The longest name, in bytes, that a file in the folder `dir_path` may
  // have (pathconf's _PC_NAME_MAX). Where the system does not say, and in
  // the default, 255: the limit of the common file systems.
  virtual size_t name_max(const std::string& dir_path);
  // Makes the directory's entry changes (creations, deletions) durable.
  virtual Result<void, IoError> sync_dir(const std::string& dir_path) = 0;
  // Removing a missing file fails with IoKind::NotFound.
  virtual Result<void, IoError> remove(const std::string& path) = 0;
  virtual Result<void, IoError> rename(const std::string& from, const std::string& to) = 0;
  // Size of the file at `path`; IoKind::NotFound when it does not exist.
  virtual Result<uint64_t, IoError> file_size(const std::string& path) = 0;

  // The process-wide POSIX implementation.
  static FileOps& posix();
};

// Fills `out` from `offset`, retrying interrupted and short reads. Reaching
// end of file first fails with "failed to fill whole buffer".
Result<void, IoError> read_exact_at(File& file, std::span<uint8_t> out, uint64_t offset);

// Writes all of `data` at `offset`, retrying interrupted and short writes. A
// write that moves nothing fails with "failed to write whole buffer".
Result<void, IoError> write_all_at(File& file, std::span<const uint8_t> data, uint64_t offset);

// Writes all of `parts` back to back from `offset` with gathered writes,
// retrying interrupted and short ones like write_all_at.
Result<void, IoError> write_all_gather_at(File& file, std::span<const std::span<const uint8_t>> parts, uint64_t offset);

// The durability sync: data-only when MORVA_FSYNC_MODE is exactly "fast"
// (read anew on every call), a full sync otherwise.
Result<void, IoError> sync_file(File& file);

// Syncs the directory holding `path` ("." when it has none).
Result<void, IoError> sync_parent_dir(FileOps& ops, const std::string& path);

// The directory part of `path`, "." when there is none.
std::string parent_dir(const std::string& path);

}  // namespace qel::io
