// The gateway test's fixture and its helpers.
#include "fixture.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "env.hpp"
#include "fatal.hpp"

namespace qim::e2e {

// The process-wide lock that enter_data_home takes when no other lock is passed; the tests give it
// a local EnvLock so that its broken mark stays their own.
EnvLock ENV_LOCK;

// Runs while the mutex is already held, so was_broken_ reads the mark after the previous holder's
// destructor stored it; exceptions_at_entry_ is the baseline the destructor compares against.
EnvLock::Guard::Guard(EnvLock& owner, std::unique_lock<std::mutex> held)
    : owner_(&owner),
      held_(std::move(held)),
      exceptions_at_entry_(std::uncaught_exceptions()),
      was_broken_(owner.broken_.load()) {}

// A moved-from Guard no longer owns the lock, so only the last owner can mark it. The destructor
// body runs before held_ is destroyed, so the mark is stored before the mutex is let go. Example:
// taken with 0 exceptions in flight and destroyed during unwinding with 1, so the lock is marked
// broken.
EnvLock::Guard::~Guard() {
  // More exceptions in flight than when the lock was taken: this holder is ending by one.
  if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->broken_.store(true);
}

EnvLock::Guard EnvLock::lock() {
  return Guard(*this, std::unique_lock<std::mutex>(mutex_));
}

bool EnvLock::is_broken() const {
  return broken_.load();
}

// The guard is taken before the folder is made and QIM_HOME is set, so the environment changes
// only under the lock. If the folder cannot be made, fatal throws while the guard is alive, and
// the unwinding guard marks the lock broken.
DataHome enter_data_home(EnvLock& lock) {
  EnvLock::Guard guard = lock.lock();
  auto dir = sys::TempDir::create("qim-e2e-");
  if (!dir) fatal(describe(dir.error()));
  sys::set_env("QIM_HOME", dir->path().string());
  return DataHome{std::move(guard), std::move(*dir)};
}

ProgramPaths program_paths(const std::filesystem::path& qim_exe) {
  ProgramPaths paths{qim_exe, bin_path("mock-session", qim_exe)};
  std::error_code ec;
  // Anything at the path will do (as for a plain existence test); the existence of qim.exe is not checked.
  if (!std::filesystem::exists(paths.mock_session, ec)) {
    fatal(fmt::format("mock-session must be built: {}", path_text(paths.mock_session)));
  }
  return paths;
}

// Only the last component changes: "/F/qim.exe" with "x" gives "/F/x.exe", and a bare "qim.exe"
// gives "x.exe".
std::filesystem::path bin_path(std::string_view name, const std::filesystem::path& qim_exe) {
  std::filesystem::path path = qim_exe;
  path.replace_filename(std::string(name) + ".exe");
  return path;
}

// insert_or_assign lets a later pair with the same name overwrite the earlier one instead of being
// dropped.
std::map<std::string, std::string> vars(std::span<const std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : pairs) out.insert_or_assign(name, value);
  return out;
}

std::map<std::string, std::string> vars(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  return vars(std::span<const std::pair<std::string, std::string>>(pairs.begin(), pairs.size()));
}

sys::Command& no_window(sys::Command& command) {
  return command.creation_flags(sys::CREATE_NO_WINDOW);
}

std::string path_text(const std::filesystem::path& path) {
  return sys::to_lossy_utf8(path.native());
}

std::string describe(const sys::IoError& error) {
  return fmt::format("{}: {}", sys::kind_name(error.kind()), error.to_string());
}

void fail_with(std::string_view words, std::string_view error) {
  fatal(fmt::format("{}: {}", words, error));
}

}  // namespace qim::e2e
