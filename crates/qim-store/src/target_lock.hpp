// The lock that keeps the writers of one target apart: a private lock file beside the target, taken in
// the order the writers came, whose wait gives up only on a holder that stopped moving.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "io_error.hpp"

namespace qim::store {

// How long the lock may stay with one holder, while no write of the target lands, before a waiter gives
// up. An honest holder keeps it for one small file write and a rename with at most 90 ms of pauses; one
// that is stopped (^Z, a debugger) or hung never lets go, and its waiters must not hang with it. A queue
// of writers, however long, is never stuck: each write that lands starts the bound again. Five seconds is
// the patience the spool gives a busy database by default, so one stuck resource of the store costs a
// caller the same.
inline constexpr std::chrono::milliseconds LOCK_WAIT{5000};

// Held from creating the temporary file to the rename; dropping it lets the next writer in.
class TargetLock {
 public:
  // Waits for this writer's turn at the lock of `target`. Where the file system gives no locks the
  // write goes ahead unlocked. Fails with TimedOut when the lock stayed with one holder for LOCK_WAIT
  // while no write of the target landed, and with PermissionDenied or InvalidInput for a lock file that
  // is not a private regular file of this user.
  static std::expected<TargetLock, sys::IoError> take(const std::filesystem::path& target);

  TargetLock(TargetLock&& other) noexcept;
  TargetLock(const TargetLock&) = delete;
  TargetLock& operator=(const TargetLock&) = delete;
  TargetLock& operator=(TargetLock&&) = delete;
  ~TargetLock();

 private:
  TargetLock(int fd, bool locked, std::uint32_t* board, bool ticketed, std::uint32_t ticket)
      : fd_(fd), locked_(locked), board_(board), ticketed_(ticketed), ticket_(ticket) {}

  int fd_;
  bool locked_;
  std::uint32_t* board_;  // the lock file's shared queue, or null where it could not be mapped
  bool ticketed_;         // came through the queue, with `ticket_`, rather than finding the lock free
  std::uint32_t ticket_;
};

}  // namespace qim::store
