// Whole-file reading.
#include "fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qim::sys {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return std::unexpected(IoError::from_errno(err));
    return text;
  }
}

}  // namespace qim::sys
