// Test aid: a bound on a call that a fault could leave waiting (a lock take, a run, a daemon's reply, a
// join), so that the test fails within seconds and says what did not end, instead of hanging until
// ctest's own timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qim::test {

// While it lives, a thread of its own watches the clock; if `limit` passes first, it prints
// "<what> did not end within <limit>" and ends the test process with exit code 1 (ctest runs each case
// in a process of its own, so only the hung case fails). A call that hangs cannot be cancelled from
// outside, so ending the process is the only bound that always holds. The watcher is a thread: take a
// count of the process's threads only after the watchdog is gone.
class Watchdog {
 public:
  // Returns once the watcher waits, so that a fork that follows finds no thread of the watchdog's in
  // the middle of its start (under AddressSanitizer, one that holds an allocator lock then leaves the
  // child hung at its first allocation).
  Watchdog(std::chrono::milliseconds limit, std::string what)
      : what_(std::move(what)), watcher_([this, limit] { watch(limit); }) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return watching_; });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }

 private:
  void watch(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    watching_ = true;
    cv_.notify_all();
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s did not end within %.1f s\n", what_.c_str(),
                 std::chrono::duration<double>(limit).count());
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool watching_ = false;
  bool done_ = false;
  std::thread watcher_;  // last, so that it starts once the rest is in place
};

// Runs `call` under a watchdog and returns what it returns.
template <class Call>
decltype(auto) bounded(std::chrono::milliseconds limit, std::string what, Call&& call) {
  Watchdog dog(limit, std::move(what));
  return std::forward<Call>(call)();
}

}  // namespace qim::test
