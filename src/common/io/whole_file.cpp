#include "common/io/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace qel::io {

namespace {

// Reads `fd` to its end and closes it, keeping the first `keep_limit` bytes.
// The file's size, when it has one, sizes the buffer up front so a large
// file is not copied as it grows.
Result<FilePrefix, IoError> read_to_end_and_close(int fd, size_t keep_limit) {
  FilePrefix read;
  try {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
      // One byte more, so the read that finds the end needs no growth.
      read.bytes.reserve(std::min(static_cast<size_t>(info.st_size) + 1, keep_limit));
    }
    char chunk[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        ::close(fd);
        return IoError::from_errno(code);
      }
      if (got == 0) break;
      const auto count = static_cast<size_t>(got);
      if (read.bytes.size() < keep_limit) read.bytes.append(chunk, std::min(count, keep_limit - read.bytes.size()));
      read.length += count;
    }
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return IoError::from_errno(ENOMEM);
  }
  ::close(fd);
  return read;
}

Result<int, IoError> open_any_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  return fd;
}

}  // namespace

Result<int, IoError> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return IoError::from_errno(EINVAL);
  // O_NONBLOCK makes the open of a FIFO return at once; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return IoError::from_errno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return IoError::from_errno(code);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return IoError::from_errno(EISDIR);
    return IoError::custom(IoKind::Other, kNotRegularFileText);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return IoError::from_errno(code);
  }
  return fd;
}

Result<std::string, IoError> read_regular_file(const std::string& path) {
  QEL_ASSIGN_OR_RETURN(const int fd, open_regular_file(path));
  QEL_ASSIGN_OR_RETURN(FilePrefix read, read_to_end_and_close(fd, SIZE_MAX));
  return std::move(read.bytes);
}

Result<std::string, IoError> read_whole_file(const std::string& path) {
  QEL_ASSIGN_OR_RETURN(const int fd, open_any_file(path));
  QEL_ASSIGN_OR_RETURN(FilePrefix read, read_to_end_and_close(fd, SIZE_MAX));
  return std::move(read.bytes);
}

Result<FilePrefix, IoError> read_file_prefix(const std::string& path, size_t keep_limit) {
  QEL_ASSIGN_OR_RETURN(const int fd, open_any_file(path));
  return read_to_end_and_close(fd, keep_limit);
}

}  // namespace qel::io
