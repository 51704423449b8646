// Test aids for writers of one record: contents whose reads show a torn or mixed write, and a writer
// stopped inside its write while it holds the record's lock.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "atomic.hpp"

namespace qim::store::testing {

// The content writer `w` puts down on its write `i`: a head naming both, then a run of one letter whose
// length depends on both, so a read that is empty, cut short or a mix of two writes shows.
inline std::string content(int w, int i) {
  const auto len = static_cast<std::size_t>(1 + (w * 7919 + i * 104729) % 3000);
  return std::to_string(w) + " " + std::to_string(i) + " " +
         std::string(len, static_cast<char>('a' + w % 26));
}

inline bool is_whole(const std::string& text) {
  int w = 0;
  int i = 0;
  if (std::sscanf(text.c_str(), "%d %d", &w, &i) != 2 || w < 0) return false;
  return text == content(w, i);
}

// A forked writer of `target` that stops itself (SIGSTOP) inside its rename, holding the lock, until it
// is killed. `stopped()` tells whether it got that far.
class StoppedHolder {
 public:
  explicit StoppedHolder(const std::filesystem::path& target, const std::string& bytes = "from the holder") {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      AtomicHooks stop{[&](const std::filesystem::path&,
                           const std::filesystem::path&) -> std::expected<void, sys::IoError> {
                         (void)!::write(ready[1], "x", 1);
                         ::raise(SIGSTOP);
                         ::_exit(1);
                       },
                       sleep_pause};
      (void)write_atomic_inner(target, bytes, stop);
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool holds = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    int status = 0;
    stopped_ = holds && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;
  ~StoppedHolder() { kill(); }

  bool stopped() const { return stopped_; }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace qim::store::testing
