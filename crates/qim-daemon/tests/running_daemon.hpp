// Test support: a seed daemon served on a thread under a name of its own, and a raw client that sends
// frame bodies and reads reply bodies byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "codec.hpp"
#include "memory_stream.hpp"
#include "seedmap.hpp"
#include "transport.hpp"
#include "watchdog.hpp"

namespace qim::daemon::testing {

// How long a test waits on a call that takes the daemon only a few steps (a ping, serve's return after a
// stop): far beyond what it takes on the most loaded machine, so that only a daemon that will never
// answer reaches it, and the test then fails within a minute instead of at ctest's timeout.
inline constexpr std::chrono::seconds REPLY_LIMIT{60};

// How long a daemon in a process of its own may do no work at all while a test waits on it. Starved of
// the CPU, a daemon that has work to do still runs a little in every second; one that is stuck does
// nothing, and the wait on it ends after this.
inline constexpr std::chrono::seconds IDLE_LIMIT{30};

// Polls `done` until it holds, or until the reply limit passes; whether it held. For conditions that a
// few steps of work bring about.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + REPLY_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// How much CPU time a daemon may spend while one call on it waits: many times what the largest call
// takes it, so that only a daemon spinning without end reaches it; counted on the CPU, not the clock,
// since a starved daemon runs little.
inline constexpr std::chrono::seconds BUSY_LIMIT{120};

// The work a process has done: its threads' time on the CPU and the times they were scheduled, both
// of which grow while any of them runs. They stay the same only while every thread sleeps. The calling
// thread, which polls, does not count.
struct Work {
  std::uint64_t on_cpu_ns = 0;
  std::uint64_t slices = 0;
  bool operator==(const Work&) const = default;
};

inline Work work_of(pid_t pid) {
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  Work work;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::ifstream schedstat(it->path() / "schedstat");
    std::uint64_t on_cpu = 0, waited = 0, slices = 0;
    schedstat >> on_cpu >> waited >> slices;
    work.on_cpu_ns += on_cpu;
    work.slices += slices;
  }
  return work;
}

// Polls `done` as long as the process `pid` goes on working, so that a slow machine makes the wait
// longer, never failed; once `pid` has done no work for the idle limit, has spent the busy limit on the
// CPU, or is gone, `done` gets one last look. Whether it held.
inline bool while_working(pid_t pid, const std::function<bool()>& done) {
  if (done()) return true;  // before the first look at the work, which costs a read a thread
  using clock = std::chrono::steady_clock;
  Work seen = work_of(pid);
  const std::uint64_t busy_until = seen.on_cpu_ns + std::chrono::nanoseconds(BUSY_LIMIT).count();
  auto idle_since = clock::now();
  auto next_look = idle_since;
  while (!done()) {
    const auto now = clock::now();
    if (now >= next_look) {
      next_look = now + std::chrono::milliseconds(100);
      const Work work = work_of(pid);
      if (work.on_cpu_ns >= busy_until) return done();
      if (work != seen) {
        seen = work;
        idle_since = now;
      } else if (now - idle_since >= IDLE_LIMIT) {
        return done();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Unique per process and call, so test processes can run side by side.
inline std::string unique_socket_name(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "qim-daemon-test-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

// A wait on a daemon that stopped working, or spun, before the call ended, named for the failure.
inline sys::IoError stalled(std::string_view what) {
  return sys::IoError(sys::IoErrorKind::TimedOut,
                      std::string(what) + " did not end: the daemon did no work for " +
                          std::to_string(IDLE_LIMIT.count()) + " s, or spun for " +
                          std::to_string(BUSY_LIMIT.count()) + " s of CPU time");
}

// A client on one connection to the daemon run by the process `daemon` (this one unless named). Its
// waits last as long as that process goes on working: a slow machine makes them longer, a daemon that
// leaves the call waiting ends them.
class RawClient {
 public:
  explicit RawClient(sys::LocalStream s, pid_t daemon = ::getpid()) : stream(std::move(s)), daemon_(daemon) {}

  static RawClient plain(const std::string& name) {
    auto s = connect(name);
    EXPECT_TRUE(s) << s.error().to_string();
    return RawClient(std::move(*s));
  }
  static RawClient greeted(const std::string& name) {
    auto s = connect_brain(name);
    EXPECT_TRUE(s) << s.error().to_string();
    return RawClient(std::move(*s));
  }

  // Sends `bytes` whole, or gives the error that ended the connection first.
  std::expected<void, sys::IoError> try_send_bytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = -1;
      int err = 0;
      const bool moved = while_working(daemon_, [&] {
        n = ::send(stream.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        err = errno;
        return n >= 0 || (err != EAGAIN && err != EINTR);
      });
      if (!moved) return std::unexpected(stalled("a send"));
      if (n < 0) return std::unexpected(sys::IoError::from_errno(err));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, sys::IoError> try_send(std::string_view kind, Value payload) {
    MemoryStream frame;
    if (auto r = write_frame(frame, Envelope(kind, std::move(payload))); !r) return r;
    return try_send_bytes(frame.output);
  }

  void send_bytes(std::string_view bytes) {
    auto r = try_send_bytes(bytes);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  void send_body(std::string_view body) { send_bytes(framed(body)); }
  void send(std::string_view kind, Value payload) {
    auto r = try_send(kind, std::move(payload));
    EXPECT_TRUE(r) << r.error().to_string();
  }

  // The next reply's body as sent, or the read error.
  std::expected<std::string, sys::IoError> reply() {
    std::byte len[FRAME_LEN_BYTES];
    if (auto r = read_all(len); !r) return std::unexpected(r.error());
    std::size_t n = 0;
    for (std::byte b : len) n = (n << 8) | std::to_integer<std::size_t>(b);
    std::string body(n, '\0');
    if (auto r = read_all(std::as_writable_bytes(std::span(body))); !r) return std::unexpected(r.error());
    return body;
  }

  // True when the daemon closed the connection without another byte.
  bool closed_by_daemon() {
    auto r = reply();
    if (r) ADD_FAILURE() << "unexpected reply " << *r;
    return !r && r.error().kind() == sys::IoErrorKind::UnexpectedEof;
  }

  sys::LocalStream stream;

 private:
  std::expected<void, sys::IoError> read_all(std::span<std::byte> buf) {
    while (!buf.empty()) {
      ssize_t n = -1;
      int err = 0;
      const bool moved = while_working(daemon_, [&] {
        n = ::recv(stream.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        err = errno;
        return n >= 0 || (err != EAGAIN && err != EINTR);
      });
      if (!moved) return std::unexpected(stalled("a reply"));
      if (n == 0) {
        return std::unexpected(sys::IoError(sys::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
      }
      if (n < 0) return std::unexpected(sys::IoError::from_errno(err));
      buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  pid_t daemon_;
};

// Pings the daemon under `name` once, bounded by the reply limit.
inline std::expected<void, sys::IoError> bounded_ping(const std::string& name) {
  return ::qim::test::bounded(REPLY_LIMIT, "a ping of daemon " + name, [&] { return ping_daemon(name); });
}

inline const std::string PONG = R"({"protocol_version":1,"kind":"pong","payload":null})";
inline const std::string STOPPING = R"({"protocol_version":1,"kind":"stopping","payload":null})";

// serve() on a thread; stopped and joined when the value goes away.
class RunningDaemon {
 public:
  explicit RunningDaemon(std::string name_ = unique_socket_name("d"))
      : name(std::move(name_)), map(std::make_shared<SeedMap>()) {
    thread_ = std::thread([this] { result_ = serve(name, map); });
    EXPECT_TRUE(eventually([this] { return bounded_ping(name).has_value(); }))
        << "daemon " << name << " did not come up";
  }
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;
  ~RunningDaemon() {
    if (thread_.joinable()) {
      stop();
      join();
    }
  }

  // Sends stop on a connection of its own and checks the reply.
  void stop() {
    RawClient c = RawClient::greeted(name);
    c.send("stop", nullptr);
    auto r = c.reply();
    EXPECT_TRUE(r && *r == STOPPING) << (r ? *r : r.error().to_string());
  }
  // Waits for serve() to return and gives its result.
  std::expected<void, sys::IoError> join() {
    ::qim::test::bounded(REPLY_LIMIT, "serve of daemon " + name + " after its stop",
                         [this] { thread_.join(); });
    return result_;
  }

  const std::string name;
  std::shared_ptr<SeedMap> map;

 private:
  std::thread thread_;
  std::expected<void, sys::IoError> result_;
};

}  // namespace qim::daemon::testing
