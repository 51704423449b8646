// Atomic file write: temporary file, then a rename retried while the target is briefly held.
#include "atomic.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Longest pause between two tries of a held lock: short, since an honest holder lets go within
// milliseconds and a waiter that sleeps past that only delays the record.
constexpr std::chrono::microseconds LOCK_POLL_CAP{500};

bool is_lock_refusal(int err) {
  // ENOLCK and EOPNOTSUPP: file systems without locks (some FUSE ones); EBADF: NFS, which turns flock
  // into a byte-range lock and refuses an exclusive one on a descriptor it thinks unfit for writing.
  return err == ENOLCK || err == EOPNOTSUPP || err == EBADF;
}

// A lock of one target's writers, held while this lives. The lock file is created 0600 and used only
// while it is a regular file of this user that no one else may open: a lock taken through a descriptor,
// so whoever cannot open the file cannot hold it, whatever else in the perch they can read and lock.
// Another user can only put a file of their own (or a symbolic link) in its place in a folder they may
// write, and there they could replace the record itself; such a file is refused, never waited on.
// flock(2) locks belong to one open file description, so two threads that each open the file exclude
// each other as two processes do, and the kernel drops the lock when its holder exits, however it ends.
// The file stays after the write: removing it safely would need the lock it carries.
class TargetLock {
 public:
  static std::expected<TargetLock, sys::IoError> take(const std::filesystem::path& target) {
    const auto file = lock_path(target);
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) return std::unexpected(not_private(file, "is a symbolic link"));
      // Denied: a file another user put there, or a folder this user may not write (whose plain error
      // is the one the temporary file would meet).
      if (err == EACCES && ::lstat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        return std::unexpected(not_private(file, st));
      }
      return std::unexpected(sys::IoError::from_errno(err));
    }
    TargetLock lock(fd);
    if (::fstat(fd, &st) != 0) return std::unexpected(sys::IoError::last_os_error());
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      return std::unexpected(not_private(file, st));
    }
    const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    std::chrono::microseconds pause{100};
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
      const int err = errno;
      if (err == EINTR) continue;
      if (is_lock_refusal(err)) return TargetLock(-1);
      if (err != EWOULDBLOCK) return std::unexpected(sys::IoError::from_errno(err));
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return std::unexpected(sys::IoError(
            sys::IoErrorKind::TimedOut,
            fmt::format("{}: another writer holds it; gave up after {} s and wrote nothing", target.string(),
                        std::chrono::duration_cast<std::chrono::seconds>(LOCK_WAIT).count())));
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(2 * pause, LOCK_POLL_CAP);
    }
  }

  TargetLock(TargetLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  TargetLock& operator=(TargetLock&&) = delete;
  ~TargetLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit TargetLock(int fd) : fd_(fd) {}

  static sys::IoError not_private(const std::filesystem::path& file, const struct stat& st) {
    return not_private(file, fmt::format("has owner uid {} and mode {:04o}", st.st_uid, st.st_mode & 07777));
  }
  static sys::IoError not_private(const std::filesystem::path& file, std::string_view what) {
    return sys::IoError(sys::IoErrorKind::PermissionDenied,
                        fmt::format("lock file {} {}, not a private file of this user: another user could "
                                    "hold or replace it, so nothing was written",
                                    file.string(), what));
  }

  int fd_;  // -1 where the file system gave no lock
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

namespace {

std::filesystem::path beside(const std::filesystem::path& target, std::string_view suffix) {
  std::string name = target.filename().string();
  if (name.empty() || !sys::is_valid_utf8(name)) name = "epoch";
  return std::filesystem::path(target).replace_filename(name.append(suffix));
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  return beside(target, ".tmp");
}

std::filesystem::path lock_path(const std::filesystem::path& target) {
  return beside(target, ".lock");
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
