// Test support: the daemon served in a forked child that first limits its own resources, and the
// bounds that keep a test of it from hanging on a daemon gone astray.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "running_daemon.hpp"
#include "sanitizers.hpp"

namespace qim::daemon::testing {

using namespace std::chrono_literals;

using ::qim::test::ASAN;
using ::qim::test::TSAN;

// ThreadSanitizer ends a forked child that starts threads; both sanitizers reserve terabytes of
// address space up front, so a limit on it means nothing there.
#define SKIP_WITHOUT_FORKED_THREADS() \
  if (::qim::daemon::testing::TSAN) GTEST_SKIP() << "ThreadSanitizer does not run threads in a forked child"
#define SKIP_WITHOUT_ADDRESS_LIMITS()                        \
  SKIP_WITHOUT_FORKED_THREADS();                             \
  if (::qim::daemon::testing::ASAN)                          \
  GTEST_SKIP() << "address-space limits do not apply under " \
                  "AddressSanitizer"

// Address space this process has mapped already.
inline rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

inline std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Threads the process runs; 0 once it is gone. A connection thread ends only after what it held is freed.
inline int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(line.find(':') + 1));
  }
  return 0;
}

inline void set_limit(int resource, rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) ::_exit(20);
  limit.rlim_cur = soft;
  if (::setrlimit(resource, &limit) != 0) ::_exit(21);
}

// serve() in a forked child that first applies `limit` to itself. The child exits 0 when serve returns
// success; an exception that escapes serve ends it with SIGABRT. A fresh child runs serve in a new
// program instead (the seed client's serve), so that what this test process has mapped counts
// nothing against the limit.
class ChildDaemon {
 public:
  enum class Image { Forked, Fresh };

  explicit ChildDaemon(const std::function<void()>& limit, Image image = Image::Forked,
                       std::vector<std::string> env = {})
      : name(unique_socket_name("limits")), env_(std::move(env)) {
    // A fresh child's environment: this process's, and `env`; made before fork, which allows no malloc.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing may unwind from here into the parent's copy of the test.
      try {
        limit();
        if (image == Image::Fresh) {
          ::execle(QIM_SEED_CLIENT, QIM_SEED_CLIENT, "serve", name.c_str(), nullptr, envp.data());
          ::_exit(3);
        }
        auto served = serve(name, std::make_shared<SeedMap>());
        ::_exit(served ? 0 : 1);
      } catch (...) {
        ::_exit(2);
      }
    }
    EXPECT_GT(pid_, 0);
    // Listening once a connection is taken; the probe itself is dropped unserved.
    (void)settles([this] { return connect(name).has_value(); });
  }
  ChildDaemon(const ChildDaemon&) = delete;
  ChildDaemon& operator=(const ChildDaemon&) = delete;
  ~ChildDaemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  bool alive() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  // Polls `done` while the daemon lives and works: whether it held. A slow machine only makes the wait
  // longer; a daemon that has ended, or has done nothing for the idle limit, ends it.
  bool settles(const std::function<bool()>& done) {
    bool held = false;
    (void)while_working(pid_, [&] { return !alive() || (held = done()); });
    return held;
  }

  // A client on `s`, whose waits last while this daemon works.
  RawClient client(sys::LocalStream s) const { return RawClient(std::move(s), pid_); }

  // Pings until one is answered, the daemon being free to drop connections meanwhile.
  bool answers_ping() {
    return settles([this] {
      auto s = connect_brain(name);
      if (!s) return false;
      // A connection dropped unserved may fail the ping's write as well as its reply.
      RawClient c = client(std::move(*s));
      return c.try_send("ping", nullptr) && c.reply().value_or("") == PONG;
    });
  }

  // Stops the daemon and gives the child's wait status, SIGKILL once it stops working. A stop whose
  // reply cannot be written leaves the daemon running.
  int stop() {
    if (auto s = connect_brain(name)) {
      RawClient c = client(std::move(*s));
      c.send("stop", nullptr);
      (void)c.reply();
    }
    return wait_exit();
  }

  // The child's wait status once it ends, SIGKILL once it stops working without ending.
  int wait_exit() {
    if (!while_working(pid_, [this] { return !alive(); })) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }

  const std::string name;

 private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline void expect_clean_exit(int status) {
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace qim::daemon::testing
