// Atomic replacement of a file: new content goes to a temporary file beside the target, which a rename
// then moves over it, so readers in other processes see the old or the new content, never a mixture.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "io_error.hpp"
#include "target_lock.hpp"

namespace qim::store {

// Rename attempts in all, the first one included.
inline constexpr std::uint32_t RENAME_ATTEMPTS = 10;
// The rename errors worth another attempt. Windows refuses a rename with access denied (5) or a
// sharing violation (32) while another process holds the target; rename(2) reports the same two
// conditions as EACCES/EPERM and EBUSY/ETXTBSY.
inline constexpr std::array<int, 4> TRANSIENT_OS_ERRORS = {EACCES, EPERM, EBUSY, ETXTBSY};
// Upper bound of one pause, in milliseconds.
inline constexpr std::uint64_t BACKOFF_CAP_MS = 50;
using RenameFn = std::function<std::expected<void, sys::IoError>(const std::filesystem::path& source,
                                                                 const std::filesystem::path& target)>;
using PauseFn = std::function<void(std::chrono::milliseconds)>;

// The platform's rename, replacing an existing target.
std::expected<void, sys::IoError> platform_rename(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);
// Sleeps the calling thread.
void sleep_pause(std::chrono::milliseconds span);

// How a write renames and pauses; tests put their own in place of the platform's.
struct AtomicHooks {
  RenameFn rename = platform_rename;
  PauseFn pause = sleep_pause;
};

bool is_transient(const sys::IoError& error);

// min(2 * attempt, BACKOFF_CAP_MS) milliseconds, in 64-bit arithmetic.
constexpr std::chrono::milliseconds backoff(std::uint32_t attempt) {
  const std::uint64_t ms = std::min<std::uint64_t>(2 * std::uint64_t{attempt}, BACKOFF_CAP_MS);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// Runs `operation` (returning std::expected<T, IoError>) until it succeeds, fails `max_attempts` times,
// or fails with an error that is not transient; pauses backoff(n) after the n-th transient failure.
template <class Operation, class Pause>
auto retry_with_backoff(std::uint32_t max_attempts, Operation&& operation, Pause&& pause)
    -> decltype(operation()) {
  std::uint32_t failures = 0;
  for (;;) {
    auto result = operation();
    if (result) return result;
    ++failures;
    if (failures >= max_attempts || !is_transient(result.error())) return result;
    pause(backoff(failures));
  }
}

template <class Operation>
auto retry_with_backoff(std::uint32_t max_attempts, Operation&& operation) -> decltype(operation()) {
  return retry_with_backoff(max_attempts, std::forward<Operation>(operation), sleep_pause);
}

// The temporary file of a target: beside_target(target, ".tmp").
std::filesystem::path temporary_path(const std::filesystem::path& target);

std::expected<void, sys::IoError> rename_with_retry(const std::filesystem::path& source,
                                                    const std::filesystem::path& target,
                                                    const AtomicHooks& hooks = {});

// Writers of one target, in any thread or process, hold the target's lock (TargetLock) in turn from
// creating the temporary file to the rename. Readers take no lock.
std::expected<void, sys::IoError> write_atomic_inner(const std::filesystem::path& path,
                                                     std::string_view bytes, const AtomicHooks& hooks = {});
std::expected<void, sys::IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qim::store
