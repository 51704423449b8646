// The writers' lock of one target: an flock(2) on the lock file, which the kernel drops when its holder
// dies, however it ends. The file holds nothing, so nothing done to it (cut, grown, linked, removed) can
// end a writer by a signal or reach another file; a waiter polls the lock and sleeps between tries.
#include "target_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fs.hpp"
#include "stall.hpp"
#include "text.hpp"

namespace qim::store {

std::filesystem::path beside_target(const std::filesystem::path& target, std::string_view suffix) {
  std::string name = target.filename().string();
  if (name.empty() || !sys::is_valid_utf8(name)) name = "epoch";
  return std::filesystem::path(target).replace_filename(name.append(suffix));
}

std::filesystem::path lock_path(const std::filesystem::path& target) {
  return beside_target(target, ".lock");
}

namespace {

using Clock = std::chrono::steady_clock;

sys::IoError timed_out(const std::filesystem::path& target) {
  return sys::IoError(
      sys::IoErrorKind::TimedOut,
      fmt::format("{}: another writer holds it; gave up after {} s and wrote nothing", target.string(),
                  std::chrono::duration_cast<std::chrono::seconds>(LOCK_WAIT).count()));
}

bool is_lock_refusal(int err) {
  // ENOLCK and EOPNOTSUPP: file systems without locks (some FUSE ones); EBADF: NFS, which turns flock
  // into a byte-range lock and refuses an exclusive one on a descriptor it thinks unfit for writing.
  return err == ENOLCK || err == EOPNOTSUPP || err == EBADF;
}

// 0 when the flock is now held, else the error (EWOULDBLOCK while another writer has it).
int try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

sys::IoError not_private(const std::filesystem::path& file, std::string_view what) {
  return sys::IoError(sys::IoErrorKind::PermissionDenied,
                      fmt::format("lock file {} {}, not a private file of this user: another user could "
                                  "hold or replace it, so nothing was written",
                                  file.string(), what));
}

sys::IoError not_private(const std::filesystem::path& file, const struct stat& st) {
  return not_private(file, fmt::format("has owner uid {} and mode {:04o}", st.st_uid, st.st_mode & 07777));
}

sys::IoError linked(const std::filesystem::path& file, const struct stat& st) {
  return sys::IoError(sys::IoErrorKind::InvalidInput,
                      fmt::format("lock file {} has {} links, not a file of its own, so nothing was written",
                                  file.string(), st.st_nlink));
}

sys::IoError not_a_file(const std::filesystem::path& file, mode_t mode) {
  const char* what = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "not a file";
  return sys::IoError(
      sys::IoErrorKind::InvalidInput,
      fmt::format("lock file {} is {}, not a regular file, so nothing was written", file.string(), what));
}

// Opens the lock file, creating it 0600, and keeps it only while it is a regular file of this user with
// one name that no one else may open: a lock taken through a descriptor, so whoever cannot open the file
// cannot hold it. Another user can only put a file of their own (or a link) in its place in a folder they may
// write, and there they could replace the record itself; such a file is refused, never waited on. This
// user's own file that others may open (a copy made without modes, a `chmod -R go+r`) is made private
// again: a process that opened it meanwhile can at worst hold it, and the wait's bound meets that as any
// stuck holder. A file with a second name (a hard link to another record, or to the target itself) is
// refused and left as it is: its mode is another file's too. O_NONBLOCK: a FIFO put there opens without
// waiting for a peer, and is then refused.
std::expected<int, sys::IoError> open_lock_file(const std::filesystem::path& file, struct stat& st) {
  const int fd =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(not_private(file, "is a symbolic link"));
    if (::lstat(file.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(file, st.st_mode));
      // Denied: a file another user put there. In a folder this user may not write, the plain error is
      // the one the temporary file would meet.
      if (err == EACCES && st.st_uid != ::geteuid()) return std::unexpected(not_private(file, st));
    }
    return std::unexpected(sys::IoError::from_errno(err));
  }
  auto refuse = [fd](sys::IoError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  if (::fstat(fd, &st) != 0) return refuse(sys::IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return refuse(not_a_file(file, st.st_mode));
  if (st.st_uid != ::geteuid()) return refuse(not_private(file, st));
  if (st.st_nlink > 1) return refuse(linked(file, st));
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    return refuse(not_private(file, st));
  }
  return fd;
}

// True while `file` still names the file `st` describes: the lock file that was opened may have been
// removed or replaced since, and a lock on it then keeps out no writer that opens the file there now.
bool still_names(const std::filesystem::path& file, const struct stat& st) {
  struct stat now {};
  return ::lstat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace

std::expected<TargetLock, sys::IoError> TargetLock::take(const std::filesystem::path& target) {
  const auto file = lock_path(target);
  // Started at the first try that finds the lock held, so a write that finds it free pays nothing for it.
  std::optional<StallWait<sys::FileMark>> wait;
  int fd = -1;
  struct stat st {};
  for (;;) {
    if (fd < 0) {
      auto opened = open_lock_file(file, st);
      if (!opened) return std::unexpected(std::move(opened.error()));
      fd = *opened;
    }
    const int err = try_flock(fd);
    if (err != 0 && is_lock_refusal(err)) return TargetLock(fd, false);
    if (err != 0 && err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(sys::IoError::from_errno(err));
    }
    // Checked after the lock is held, so that no writer can have come in on the file there now unseen;
    // while waiting, so that a waiter on a file that is gone moves to the one there now.
    if (!still_names(file, st)) {
      if (err == 0) ::flock(fd, LOCK_UN);
      ::close(fd);
      fd = -1;
    } else if (err == 0) {
      return TargetLock(fd, true);
    }
    const auto now = Clock::now();
    const auto mark = sys::file_mark(target);
    if (!wait) wait.emplace(LOCK_WAIT, now, mark);
    const auto pause = wait->next(now, mark);
    if (!pause) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(timed_out(target));
    }
    std::this_thread::sleep_for(*pause);
  }
}

TargetLock::TargetLock(TargetLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(other.locked_) {}

TargetLock::~TargetLock() {
  if (fd_ < 0) return;
  // Let go explicitly: a child forked meanwhile shares the descriptor, and its copy would keep the lock.
  if (locked_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace qim::store
