// Atomic file write: temporary file, then a rename retried while the target is briefly held.
#include "atomic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "text.hpp"

namespace qim::store {

namespace {

std::expected<void, sys::IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(sys::IoError::last_os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = sys::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (n == 0) {
      ::close(fd);
      return std::unexpected(sys::IoError(sys::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close can be the first report of a failed write (NFS, quota).
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(sys::IoError::last_os_error());
  return {};
}

// An exclusive advisory lock on a folder, held while this lives. flock(2) locks belong to one open file
// description, so two threads that each open the folder exclude each other as two processes do, and the
// kernel drops the lock when its holder exits, however it ends.
class FolderLock {
 public:
  static std::expected<FolderLock, sys::IoError> take(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys::IoError::last_os_error());
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      auto err = sys::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    return FolderLock(fd);
  }

  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::expected<void, sys::IoError> platform_rename(const std::filesystem::path& source,
                                                  const std::filesystem::path& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) return std::unexpected(sys::IoError::last_os_error());
  return {};
}

void sleep_pause(std::chrono::milliseconds span) {
  std::this_thread::sleep_for(span);
}

bool is_transient(const sys::IoError& error) {
  if (auto code = error.raw_os_error()) {
    return std::find(TRANSIENT_OS_ERRORS.begin(), TRANSIENT_OS_ERRORS.end(), *code) !=
           TRANSIENT_OS_ERRORS.end();
  }
  return error.kind() == sys::IoErrorKind::PermissionDenied;
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !sys::is_valid_utf8(name)) name = "epoch";
  return std::filesystem::path(target).replace_filename(name + ".tmp");
}

std::expected<void, sys::IoError> rename_with_retry(const std::filesystem::path& source,
                                                    const std::filesystem::path& target,
                                                    const AtomicHooks& hooks) {
  return retry_with_backoff(
      RENAME_ATTEMPTS, [&] { return hooks.rename(source, target); }, hooks.pause);
}

std::expected<void, sys::IoError> write_atomic_inner(const std::filesystem::path& path,
                                                     std::string_view bytes, const AtomicHooks& hooks) {
  const auto tmp = temporary_path(path);
  // Every write of this target shares one temporary file, and the platform's programs write side by side:
  // without the lock one writer truncates the temporary while another renames it, and readers meet an
  // empty or torn record. The lock sits on the folder, not on a file of its own, so nothing that could
  // be taken for data is added to the perch, and a folder that cannot be written can still be locked.
  auto lock = FolderLock::take(path.parent_path());
  if (!lock) return std::unexpected(std::move(lock.error()));
  // A temporary file left by a failed write stays: the next write of this target truncates it.
  if (auto written = write_file(tmp, bytes); !written) return written;
  auto renamed = rename_with_retry(tmp, path, hooks);
  if (!renamed) ::unlink(tmp.c_str());
  return renamed;
}

std::expected<void, sys::IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_atomic_inner(path, bytes);
}

}  // namespace qim::store
