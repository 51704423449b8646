// The lock that keeps the writers of one target apart: an flock on a private, empty lock file beside the
// target, whose wait gives up only on a holder that stopped moving.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "io_error.hpp"

namespace qim::store {

// How long the lock may stay with one holder, while no write of the target lands, before a waiter gives
// up. An honest holder keeps it for one small file write and a rename with at most 90 ms of pauses; one
// that is stopped (^Z, a debugger) or hung never lets go, and its waiters must not hang with it. A queue
// of writers, however long, is never stuck: each write that lands starts the bound again. Five seconds is
// the patience the spool gives a busy database by default, so one stuck resource of the store costs a
// caller the same.
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// The file beside a target that is named "{file name}{suffix}", or "epoch{suffix}" when the file name is
// missing or not valid UTF-8: the one rule that names a target's temporary file and its lock file, so
// targets that share a temporary file share a lock.
std::filesystem::path beside_target(const std::filesystem::path& target, std::string_view suffix);

// The lock file of a target: beside_target(target, ".lock").
std::filesystem::path lock_path(const std::filesystem::path& target);

// Held from creating the temporary file to the rename; dropping it lets the next writer in. The lock
// file is only ever opened (created empty when missing) and locked: never written, cut or grown.
class TargetLock {
 public:
  // Waits until this writer holds the lock of `target`; writers are not served in the order they came.
  // Where the file system gives no locks the write goes ahead unlocked. Fails with TimedOut when the lock
  // stayed with its holder for LOCK_WAIT while no write of the target landed, with PermissionDenied or
  // InvalidInput for a lock file that is not a private regular file of this user with one name.
  static std::expected<TargetLock, sys::IoError> take(const std::filesystem::path& target);

  TargetLock(TargetLock&& other) noexcept;
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  TargetLock& operator=(TargetLock&&) = delete;
  ~TargetLock();

 private:
  TargetLock(int fd, bool locked) : fd_(fd), locked_(locked) {}

  int fd_;
  bool locked_;
};

}  // namespace qim::store
