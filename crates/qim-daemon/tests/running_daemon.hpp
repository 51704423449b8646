// Test support: a seed daemon served on a thread under a name of its own, and a raw client that sends
// frame bodies and reads reply bodies byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "codec.hpp"
#include "memory_stream.hpp"
#include "seedmap.hpp"
#include "transport.hpp"

namespace qim::daemon::testing {

// How long a test waits on a daemon before it takes the daemon for stuck. Starved of the CPU on a loaded
// machine, under a sanitizer, a daemon that works may fall behind by minutes; a stuck one never comes
// back, so this bound only ends a test that would hang, and no wait on a daemon that works reaches it.
inline constexpr std::chrono::seconds STALL_LIMIT{300};

// Polls `done` until it holds, or until the stall limit passes; whether it held.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + STALL_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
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

class RawClient {
 public:
  explicit RawClient(sys::LocalStream s) : stream(std::move(s)) {}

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

  void send_bytes(std::string_view bytes) {
    auto r = sys::write_all(stream, std::as_bytes(std::span(bytes)));
    if (r) r = stream.flush();
    EXPECT_TRUE(r) << r.error().to_string();
  }
  void send_body(std::string_view body) { send_bytes(framed(body)); }
  void send(std::string_view kind, Value payload) {
    auto r = write_frame(stream, Envelope(kind, std::move(payload)));
    EXPECT_TRUE(r) << r.error().to_string();
  }

  // The next reply's body as sent, or the read error.
  std::expected<std::string, sys::IoError> reply() {
    std::byte len[FRAME_LEN_BYTES];
    if (auto r = sys::read_exact(stream, len); !r) return std::unexpected(r.error());
    std::size_t n = 0;
    for (std::byte b : len) n = (n << 8) | std::to_integer<std::size_t>(b);
    std::string body(n, '\0');
    if (auto r = sys::read_exact(stream, std::as_writable_bytes(std::span(body))); !r) {
      return std::unexpected(r.error());
    }
    return body;
  }

  // True when the daemon closed the connection without another byte.
  bool closed_by_daemon() {
    auto r = reply();
    if (r) ADD_FAILURE() << "unexpected reply " << *r;
    return !r && r.error().kind() == sys::IoErrorKind::UnexpectedEof;
  }

  sys::LocalStream stream;
};

inline const std::string PONG = R"({"protocol_version":1,"kind":"pong","payload":null})";
inline const std::string STOPPING = R"({"protocol_version":1,"kind":"stopping","payload":null})";

// serve() on a thread; stopped and joined when the value goes away.
class RunningDaemon {
 public:
  explicit RunningDaemon(std::string name_ = unique_socket_name("d"))
      : name(std::move(name_)), map(std::make_shared<SeedMap>()) {
    thread_ = std::thread([this] { result_ = serve(name, map); });
    EXPECT_TRUE(eventually([this] { return ping_daemon(name).has_value(); }))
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
    thread_.join();
    return result_;
  }

  const std::string name;
  std::shared_ptr<SeedMap> map;

 private:
  std::thread thread_;
  std::expected<void, sys::IoError> result_;
};

}  // namespace qim::daemon::testing
