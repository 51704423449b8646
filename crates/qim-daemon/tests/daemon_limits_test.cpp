// The daemon in a child process under resource limits: what one client costs it may fail that client's
// connection, never serve or the other clients.
#include <gtest/gtest.h>
#include <pthread.h>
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
#include <thread>
#include <vector>

#include "child_daemon.hpp"

namespace qim::daemon {
namespace {

using namespace std::chrono_literals;
using testing::address_space_in_use;
using testing::bound_waits;
using testing::ChildDaemon;
using testing::expect_clean_exit;
using testing::open_fds;
using testing::RawClient;
using testing::set_limit;

// A legal ping whose payload holds `count` zeros: 2 bytes of text a value, a DOM node of 16 or more.
std::string wide_ping_body(std::size_t count) {
  std::string body = R"({"protocol_version":1,"kind":"ping","payload":[)";
  body.reserve(body.size() + 2 * count + 2);
  for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "0" : ",0";
  return body + "]}";
}

constexpr rlim_t MiB = rlim_t{1} << 20;
constexpr int WIDE_CLIENTS = 6;
constexpr std::size_t WIDE_VALUES = 8'000'000;
constexpr rlim_t WIDE_BUDGET = 512 * MiB;

// Six frames of 16 MB at once, with 512 MiB of address space to spare: even a DOM of 16 bytes a value
// needs 128 MB a frame, more while its array grows, so together they cannot fit. The daemon may fail
// those connections as it runs out, but must go on serving.
TEST(DaemonUnderLimits, FramesBeyondTheMemoryLimitEndOnlyTheirConnections) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  const std::string body = wide_ping_body(WIDE_VALUES);
  ASSERT_LE(body.size(), MAX_FRAME_LEN);
  ChildDaemon d([] { set_limit(RLIMIT_AS, address_space_in_use() + WIDE_BUDGET); });
  ASSERT_TRUE(d.answers_ping(10s));

  std::vector<std::thread> clients;
  for (int i = 0; i < WIDE_CLIENTS; ++i) {
    clients.emplace_back([&] {
      auto s = connect_brain(d.name);
      if (!s) return;
      bound_waits(*s, 120s);
      // The daemon may end the connection before the body is all sent (the send then fails with a
      // broken pipe); a pong or the end of the connection: either way the client is done.
      const std::string frame = testing::framed(body);
      if (sys::write_all(*s, std::as_bytes(std::span(frame))) && s->flush()) {
        RawClient c(std::move(*s));
        (void)c.reply();
      }
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_TRUE(d.alive()) << "the daemon process ended";
  EXPECT_TRUE(d.answers_ping(10s));
  expect_clean_exit(d.stop());
}

// With no room for a thread's stack, each connection closes unserved; once room returns, the same
// serve answers again.
TEST(DaemonUnderLimits, AThreadThatCannotStartClosesOnlyItsConnection) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  ChildDaemon d([] {
    // Stacks that this process's finished threads left cached would start threads without a new
    // mapping; a larger default stack fits none of them.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0 || ::pthread_attr_setstacksize(&attr, 64 * MiB) != 0 ||
        ::pthread_setattr_default_np(&attr) != 0) {
      ::_exit(22);
    }
    set_limit(RLIMIT_AS, address_space_in_use() + MiB);
  });
  for (int i = 0; i < 3; ++i) {
    auto s = connect_brain(d.name);
    ASSERT_TRUE(s) << "still listening";
    bound_waits(*s, 10s);
    RawClient c(std::move(*s));
    c.send("ping", nullptr);
    auto r = c.reply();
    EXPECT_FALSE(r) << "served without a thread";
  }
  ASSERT_TRUE(d.alive()) << "the daemon process ended";
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  EXPECT_TRUE(d.answers_ping(10s));
  expect_clean_exit(d.stop());
}

constexpr int SPARE_FDS = 16;
constexpr int IDLE_CLIENTS = 48;

// Idle connections past the descriptor limit make accept fail; once they close, accepting resumes.
TEST(DaemonUnderLimits, AcceptGoesOnWhenDescriptorsRunOut) {
  SKIP_WITHOUT_FORKED_THREADS();
  // Descriptors are numbered from the lowest free one, so a limit of the count open now plus the spare
  // leaves at least the spare free, whatever numbers the open ones have.
  ChildDaemon d([] { set_limit(RLIMIT_NOFILE, open_fds(::getpid()) + SPARE_FDS); });
  ASSERT_TRUE(d.answers_ping(10s));
  const std::size_t before = open_fds(d.pid());
  std::vector<sys::LocalStream> idle;
  for (int i = 0; i < IDLE_CLIENTS; ++i) {
    auto s = connect(d.name);
    ASSERT_TRUE(s) << i << ": " << s.error().to_string();
    idle.push_back(std::move(*s));
  }
  // Wait until the daemon holds every descriptor it may, so its next accept fails.
  for (int i = 0; i < 500 && d.alive() && open_fds(d.pid()) < before + SPARE_FDS - 2; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(d.alive()) << "the daemon process ended";
  idle.clear();
  EXPECT_TRUE(d.answers_ping(10s));
  expect_clean_exit(d.stop());
}

}  // namespace
}  // namespace qim::daemon
