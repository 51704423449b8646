// The gateway test's fixture: the process-wide environment lock with its broken mark, the temporary data
// home that QIM_HOME names, the paths of the platform programs, and the small helpers the road uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "io_error.hpp"
#include "process.hpp"
#include "tempdir.hpp"

namespace qim::e2e {

// Fixed where the test is built; a second test executable passes its own path instead.
inline const std::filesystem::path DEFAULT_QIM_EXE = QIM_EXE;

// A lock that guards no data, only the process environment. A holder that ends by an exception marks it
// broken; later holders take it all the same and can see the mark (a broken lock never fails anyone).
class EnvLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

    // The lock carried the broken mark when this holder took it.
    bool was_broken() const { return was_broken_; }

   private:
    friend class EnvLock;
    Guard(EnvLock& owner, std::unique_lock<std::mutex> held);
    EnvLock* owner_;
    std::unique_lock<std::mutex> held_;
    int exceptions_at_entry_;
    bool was_broken_;
  };

  // Waits for the lock and takes it, broken or not.
  Guard lock();
  bool is_broken() const;

 private:
  std::mutex mutex_;
  // Written only by the holder, read by anyone.
  std::atomic<bool> broken_{false};
};

extern EnvLock ENV_LOCK;

// Steps 1 to 3 of the body's fixture. Members are released in reverse order: the folder (with its
// contents) first, the lock last.
struct DataHome {
  EnvLock::Guard lock;
  sys::TempDir dir;

  const std::filesystem::path& path() const { return dir.path(); }
};

// Takes `lock`, creates the temporary data home and sets QIM_HOME to its path (never restored). A folder
// that cannot be created fails with the error.
DataHome enter_data_home(EnvLock& lock = ENV_LOCK);

// Steps 5 and 6: the qim.exe path and the mock-session path beside it, which must exist.
struct ProgramPaths {
  std::filesystem::path qim;
  std::filesystem::path mock_session;
};
ProgramPaths program_paths(const std::filesystem::path& qim_exe = DEFAULT_QIM_EXE);

// `qim_exe` with its file name replaced by `name` + ".exe": a program beside qim.exe.
std::filesystem::path bin_path(std::string_view name, const std::filesystem::path& qim_exe = DEFAULT_QIM_EXE);

// Role variables by name; of two pairs with one name the later wins. (The runtime's RoleVars.)
std::map<std::string, std::string> vars(std::span<const std::pair<std::string, std::string>> pairs);
std::map<std::string, std::string> vars(std::initializer_list<std::pair<std::string, std::string>> pairs);

// Sets CREATE_NO_WINDOW as the command's only creation flag; returns the command for further settings.
sys::Command& no_window(sys::Command& command);

// A path shown as text: bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid sequence.
std::string path_text(const std::filesystem::path& path);

// An input/output error with its kind and contents: "NotFound: No such file or directory (os error 2)".
std::string describe(const sys::IoError& error);

// Ends the step with "{words}: {error}".
[[noreturn]] void fail_with(std::string_view words, std::string_view error);

}  // namespace qim::e2e
