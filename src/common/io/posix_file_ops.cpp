// POSIX implementation of FileOps.
//
// Descriptors are opened with O_CLOEXEC so a child process never inherits the
// writer's lock. The lock is flock(LOCK_EX|LOCK_NB): it belongs to the open
// file description, so a second open of the same file conflicts even inside
// this process, and closing some other descriptor of the file (a journal
// replay's, a reader's) leaves it in place. Classic fcntl record locks have
// neither property.
//
// An unnamed file (O_TMPFILE) gets its name through the /proc/self/fd link of
// its descriptor, which needs no privilege; where /proc is not mounted,
// linkat with AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH, is tried.
#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/io/file_ops.h"

namespace qel::io {

namespace {

// Parts per gathered write; IOV_MAX is 1024 on Linux.
constexpr size_t kMaxGather = 1024;
// Bytes per write system call. Linux (6.x, with large page-cache folios)
// copies a single write of 512 KiB or more into a fresh range of the file
// several times slower per byte than writes of 256 KiB: measured on ext4,
// 1.6 GB took 3 to 10 s in 8 MiB writes and 0.3 to 0.6 s in 256 KiB ones.
// Callers loop on short writes, so a long write is simply cut into pieces.
constexpr size_t kMaxWriteBytes = 256 * 1024;
// Smallest range worth reserving blocks for.
constexpr uint64_t kMinReserve = 1024 * 1024;

// The system calls take C strings: a path with a NUL inside would name a
// different, shorter path (the store at "a\0b" would play the file "a",
// and its journal "a.journal" would be the store itself). Refused instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Result<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) return IoError::from_errno(errno);
    return static_cast<size_t>(n);
  }

  Result<size_t, IoError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    const ssize_t n = ::pwrite(fd_, data.data(), std::min(data.size(), kMaxWriteBytes), static_cast<off_t>(offset));
    if (n < 0) return IoError::from_errno(errno);
    return static_cast<size_t>(n);
  }

  Result<size_t, IoError> write_gather_at(uint64_t offset, std::span<const std::span<const uint8_t>> parts) override {
    iovec vecs[kMaxGather];
    size_t count = 0;
    size_t bytes = 0;
    for (; count < parts.size() && count < kMaxGather && bytes < kMaxWriteBytes; ++count) {
      vecs[count].iov_base = const_cast<uint8_t*>(parts[count].data());
      vecs[count].iov_len = std::min(parts[count].size(), kMaxWriteBytes - bytes);
      bytes += vecs[count].iov_len;
    }
    const ssize_t n = ::pwritev(fd_, vecs, static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0) return IoError::from_errno(errno);
    return static_cast<size_t>(n);
  }

  void reserve(uint64_t offset, uint64_t length) override {
    // Allocating blocks up front is much cheaper than one delayed allocation
    // per page written past the end of the file; for a few pages it is not
    // worth a system call.
    if (length < kMinReserve) return;
    (void)::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length));
  }

  void start_writeback(uint64_t offset, uint64_t length) override {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  }

  Result<void, IoError> sync_data() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return IoError::from_errno(errno);
    }
    return {};
  }

  Result<void, IoError> sync_all() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return IoError::from_errno(errno);
    }
    return {};
  }

  Result<void, IoError> truncate(uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return IoError::from_errno(errno);
    }
    return {};
  }

  Result<uint64_t, IoError> length() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<FileStatus, IoError> status() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return IoError::from_errno(errno);
    FileStatus out;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.length = static_cast<uint64_t>(st.st_size);
    out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.regular = S_ISREG(st.st_mode);
    return out;
  }

  Result<void, IoError> try_lock_exclusive() override {
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        return IoError::custom(IoKind::WouldBlock, kWouldBlockText);
      }
      return IoError::from_errno(errno);
    }
    return {};
  }

  Result<void, IoError> unlock() override {
    while (::flock(fd_, LOCK_UN) != 0) {
      if (errno != EINTR) return IoError::from_errno(errno);
    }
    return {};
  }

  Result<void, IoError> link(const std::string& path) override {
    if (has_nul(path)) return IoError::from_errno(EINVAL);
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    const int err = errno;
    if (err != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return IoError::from_errno(err);
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) != 0) return IoError::from_errno(errno);
    return {};
  }

 private:
  int fd_;
};

class PosixFileOps final : public FileOps {
 public:
  Result<std::unique_ptr<File>, IoError> open(const std::string& path, OpenMode mode) override {
    if (has_nul(path)) return IoError::from_errno(EINVAL);
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::ReadOnly: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      case OpenMode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
      case OpenMode::ReadWriteCreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
      case OpenMode::CreateNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
      case OpenMode::ReadOnlyNoWait: flags |= O_RDONLY | O_NONBLOCK; break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  Result<std::unique_ptr<File>, IoError> create_unnamed(const std::string& dir_path) override {
    if (has_nul(dir_path)) return IoError::from_errno(EINVAL);
    int fd;
    do {
      fd = ::open(dir_path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    return std::unique_ptr<File>(new PosixFile(fd));
  }

  Result<std::vector<std::string>, IoError> list_dir(const std::string& dir_path) override {
    if (has_nul(dir_path)) return IoError::from_errno(EINVAL);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
    if (!dir) return IoError::from_errno(errno);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    if (errno != 0) return IoError::from_errno(errno);
    return names;
  }

  size_t name_max(const std::string& dir_path) override {
    // -1 both when the call fails (a missing folder: the save fails later
    // with the system's own error) and when there is no limit.
    const long limit = has_nul(dir_path) ? -1 : ::pathconf(dir_path.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : FileOps::name_max(dir_path);
  }

  Result<void, IoError> sync_dir(const std::string& dir_path) override {
    if (has_nul(dir_path)) return IoError::from_errno(EINVAL);
    int fd;
    do {
      fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::from_errno(errno);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return IoError::from_errno(err);
    return {};
  }

  Result<void, IoError> remove(const std::string& path) override {
    if (has_nul(path)) return IoError::from_errno(EINVAL);
    if (::unlink(path.c_str()) != 0) return IoError::from_errno(errno);
    return {};
  }

  Result<void, IoError> rename(const std::string& from, const std::string& to) override {
    if (has_nul(from) || has_nul(to)) return IoError::from_errno(EINVAL);
    if (::rename(from.c_str(), to.c_str()) != 0) return IoError::from_errno(errno);
    return {};
  }

  Result<uint64_t, IoError> file_size(const std::string& path) override {
    if (has_nul(path)) return IoError::from_errno(EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return IoError::from_errno(errno);
    return static_cast<uint64_t>(st.st_size);
  }
};

}  // namespace

FileOps& FileOps::posix() {
  static PosixFileOps ops;
  return ops;
}

}  // namespace qel::io
