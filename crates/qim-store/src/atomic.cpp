// Atomic file write: temporary file, then a rename retried while the target is briefly held.
#include "atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "target_lock.hpp"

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
  return beside_target(target, ".tmp");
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
  // empty or torn record. The lock file asks for what the temporary file asks for, a folder this user
  // may write into, and nothing more.
  auto lock = TargetLock::take(path);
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
