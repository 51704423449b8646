// Test aids for writers of one record: contents whose reads show a torn or mixed write, a count of the
// writers inside their write at once across processes, a crowd of writers in processes and threads, and
// a writer stopped inside its write while it holds the record's lock.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// How many writers are inside their write at once, counted in a page shared with every process forked
// after it: each writer counts itself in around its rename, which it reaches only through the lock, and
// stays a moment so that a second writer let in beside it shows.
class InsideCount {
 public:
  InsideCount() {
    void* page = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    counts_ = page == MAP_FAILED ? nullptr : new (page) Counts{};
  }
  InsideCount(const InsideCount&) = delete;
  InsideCount& operator=(const InsideCount&) = delete;
  ~InsideCount() {
    if (counts_ != nullptr) ::munmap(counts_, sizeof(Counts));
  }

  bool mapped() const { return counts_ != nullptr; }
  // The most writers seen inside at once.
  int most() const { return counts_->most.load(); }

  // Hooks whose rename counts the writer in for `stay`, then runs `inside` (when given) and renames.
  AtomicHooks hooks(std::chrono::microseconds stay = std::chrono::microseconds(200),
                    std::function<void()> inside = {}) {
    return AtomicHooks{
        [this, stay, inside](const std::filesystem::path& from, const std::filesystem::path& to) {
          const int now = counts_->inside.fetch_add(1) + 1;
          int most = counts_->most.load();
          while (now > most && !counts_->most.compare_exchange_weak(most, now)) {
          }
          std::this_thread::sleep_for(stay);
          if (inside) inside();
          auto renamed = platform_rename(from, to);
          counts_->inside.fetch_sub(1);
          return renamed;
        },
        sleep_pause};
  }

 private:
  struct Counts {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
  };
  Counts* counts_ = nullptr;
};

// Writers in forked processes and in threads, each running `write(w)` once and reporting what it
// returns (0 for success). A process reports its exit code, or KILLED_BY + the signal that ended it.
class Crowd {
 public:
  static constexpr int KILLED_BY = 128;
  static constexpr int STILL_RUNNING = -1;

  Crowd(int processes, int threads, const std::function<int(int)>& write) {
    for (int w = 0; w < processes; ++w) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(write(w));
      children_.push_back(pid);
    }
    for (int w = processes; w < processes + threads; ++w) {
      threads_.push_back(std::async(std::launch::async, write, w));
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { (void)reports(std::chrono::seconds(0)); }

  bool done() {
    for (pid_t& child : children_) {
      int status = 0;
      if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
        reports_.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : KILLED_BY + WTERMSIG(status));
        child = -1;
      }
      if (child > 0) return false;
    }
    for (auto& t : threads_) {
      if (t.valid() && t.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    return true;
  }

  // Every writer's report, once all are done or `patience` has passed; processes still running then are
  // killed and reported as STILL_RUNNING (threads cannot be: the caller bounds them with a watchdog).
  std::vector<int> reports(std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t& child : children_) {
      if (child <= 0) continue;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      reports_.push_back(STILL_RUNNING);
      child = -1;
    }
    for (auto& t : threads_) {
      if (t.valid()) reports_.push_back(t.get());
    }
    return reports_;
  }

 private:
  std::vector<pid_t> children_;
  std::vector<std::future<int>> threads_;
  std::vector<int> reports_;
};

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
