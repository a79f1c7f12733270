/*
 * Opens a path, proves on the descriptor itself that it is a regular file, and can read it whole
 * into memory. open_regular_file closes the descriptor on its own failures; on success the caller
 * owns it and must close it.
 */
#include "embed/model_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel::embed {

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<int, std::string> open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK makes the open of a FIFO return at once; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err{os_error_text(errno)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first because close() may overwrite errno.
    const int code = errno;
    ::close(fd);
    return Err{os_error_text(code)};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    if (S_ISDIR(info.st_mode)) return Err{os_error_text(EISDIR)};  // as read() would say
    return Err{std::string("not a regular file")};
  }
  // Non-blocking mode was needed only for the open. Clearing just that bit keeps the other status
  // flags.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return Err{os_error_text(code)};
  }
  return fd;
}

Result<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  QEL_ASSIGN_OR_RETURN(const int fd, open_regular_file(path));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so retrying loses nothing.
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Err{os_error_text(code)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace qel::embed
