// The daemon in a child process under resource limits: what one client costs it may fail that client's
// connection, never serve or the other clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "child_daemon.hpp"
#include "detached_thread.hpp"

namespace qim::daemon {
namespace {

using namespace std::chrono_literals;
using testing::address_space_in_use;
using ::testing::AnyOf;
using testing::ChildDaemon;
using testing::expect_clean_exit;
using testing::open_fds;
using testing::PONG;
using testing::RawClient;
using testing::set_limit;
using testing::unique_socket_name;

// Descriptors numbered below `limit`: when they are `limit` many, the next open fails. Counting every
// open one is not the same: a descriptor inherited at a high number takes no place below the limit.
std::size_t fds_below(pid_t pid, rlim_t limit) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    if (std::stoull(it->path().filename().string()) < limit) ++n;
  }
  return n;
}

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
  ASSERT_TRUE(d.answers_ping());

  std::vector<std::thread> clients;
  for (int i = 0; i < WIDE_CLIENTS; ++i) {
    clients.emplace_back([&] {
      auto s = connect_brain(d.name);
      if (!s) return;
      RawClient c = d.client(std::move(*s));
      // The daemon may end the connection before the body is all sent (the send then fails with a
      // broken pipe); a pong or the end of the connection: either way the client is done.
      if (c.try_send_bytes(testing::framed(body))) (void)c.reply();
    });
  }
  for (auto& t : clients) t.join();

  EXPECT_TRUE(d.alive()) << "the daemon process ended";
  EXPECT_TRUE(d.answers_ping());
  expect_clean_exit(d.stop());
}

// More than glibc caches: at most 40 MiB of stacks.
constexpr int STACK_CACHE_TAKERS = 48;

// With no room for a thread's stack, each connection closes unserved; once room returns, the same
// serve answers again.
TEST(DaemonUnderLimits, AThreadThatCannotStartClosesOnlyItsConnection) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  ChildDaemon d([] {
    // Stacks that this process's finished threads left cached (the parent's, copied by fork) would
    // start connection threads without a new mapping: threads that never end take them first.
    for (int i = 0; i < STACK_CACHE_TAKERS; ++i) {
      if (!sys::spawn_detached(CONNECTION_STACK, [] {
            for (;;) ::pause();
          })) {
        ::_exit(22);
      }
    }
    set_limit(RLIMIT_AS, address_space_in_use() + MiB);
  });
  for (int i = 0; i < 3; ++i) {
    auto s = connect(d.name);
    ASSERT_TRUE(s) << "still listening: " << s.error().to_string();
    RawClient c = d.client(std::move(*s));
    // The daemon may close the connection before the hello and the ping are sent; then the write fails.
    if (send_hello(c.stream, Role::Brain) && c.try_send("ping", nullptr)) {
      auto r = c.reply();
      ASSERT_FALSE(r) << "served without a thread";
      EXPECT_THAT(r.error().kind(), AnyOf(sys::IoErrorKind::UnexpectedEof, sys::IoErrorKind::ConnectionReset))
          << "closed unserved, not left waiting: " << r.error().to_string();
    }
  }
  ASSERT_TRUE(d.alive()) << "the daemon process ended";
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  EXPECT_TRUE(d.answers_ping());
  expect_clean_exit(d.stop());
}

constexpr int SPARE_FDS = 16;
constexpr int IDLE_CLIENTS = 48;

// Times the accept loop of a forked daemon (its first thread) has waited. It waits without end for the
// next connection, and a short pause at a time while accept fails for want of a descriptor.
std::uint64_t accept_loop_waits(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stoull(line.substr(line.find(':') + 1));
  }
  return 0;
}

// Idle connections past the descriptor limit make accept fail; once they close, accepting resumes.
TEST(DaemonUnderLimits, AcceptGoesOnWhenDescriptorsRunOut) {
  SKIP_WITHOUT_FORKED_THREADS();
  // Descriptors are numbered from the lowest free one, so a limit of the count open now plus the spare
  // leaves at least the spare free, whatever numbers the open ones have.
  ChildDaemon d([] { set_limit(RLIMIT_NOFILE, open_fds(::getpid()) + SPARE_FDS); });
  ASSERT_TRUE(d.answers_ping());
  rlimit limit{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  std::vector<sys::LocalStream> idle;
  for (int i = 0; i < IDLE_CLIENTS; ++i) {
    auto s = connect(d.name);
    ASSERT_TRUE(s) << i << ": " << s.error().to_string();
    idle.push_back(std::move(*s));
  }
  ASSERT_TRUE(d.settles([&] { return fds_below(d.pid(), limit.rlim_cur) == limit.rlim_cur; }))
      << (d.alive() ? "the daemon stopped working with descriptors free" : "the daemon process ended");
  // Every descriptor held and connections still queued: no accept can succeed now, so each wait of the
  // loop from here on is a pause after a failed accept. A few of them, and the loop has met the failure.
  const std::uint64_t waits = accept_loop_waits(d.pid());
  ASSERT_TRUE(d.settles([&] { return accept_loop_waits(d.pid()) >= waits + 3; }))
      << (d.alive() ? "the accept loop stopped retrying" : "the daemon process ended");
  idle.clear();
  EXPECT_TRUE(d.answers_ping());
  expect_clean_exit(d.stop());
}

// The client that will send stop is served first; then idle connections take every descriptor the
// daemon may open. The stop's throw-away connection cannot be made, and no other connection comes
// along, so only the wake ends the accept loop; then the name is free for a new server.
TEST(DaemonUnderLimits, StopEndsServeWithEveryDescriptorTaken) {
  SKIP_WITHOUT_FORKED_THREADS();
  ChildDaemon d([] { set_limit(RLIMIT_NOFILE, open_fds(::getpid()) + SPARE_FDS); });
  ASSERT_TRUE(d.answers_ping());
  auto s = connect_brain(d.name);
  ASSERT_TRUE(s);
  RawClient stopper = d.client(std::move(*s));
  stopper.send("ping", nullptr);
  ASSERT_EQ(stopper.reply().value_or(""), PONG);
  // A probe's descriptor closes before its thread ends: with only the accept loop and the stopper's
  // thread left, no descriptor of the daemon can still come free.
  ASSERT_TRUE(d.settles([&] { return testing::threads_of(d.pid()) == 2; }))
      << "the probes' connections still run";

  rlimit limit{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  std::vector<sys::LocalStream> idle;
  auto taken = [&] { return fds_below(d.pid(), limit.rlim_cur); };
  // Each connection is accepted before the next is made, so none waits in the backlog yet.
  for (std::size_t held = taken(); held < limit.rlim_cur; held = taken()) {
    auto c = connect(d.name);
    ASSERT_TRUE(c) << c.error().to_string();
    idle.push_back(std::move(*c));
    ASSERT_TRUE(d.settles([&] { return taken() > held; })) << "connection " << idle.size();
  }
  ASSERT_EQ(taken(), limit.rlim_cur) << "every descriptor of the daemon taken";

  stopper.send("stop", nullptr);
  ASSERT_EQ(stopper.reply().value_or(""), testing::STOPPING);
  EXPECT_TRUE(testing::while_working(d.pid(), [&] { return listen(d.name).has_value(); }))
      << "the name is still held after stopping";
  expect_clean_exit(d.wait_exit());
}

constexpr rlim_t GiB = rlim_t{1} << 30;
constexpr std::size_t THOUSAND = 1000;

// Address space a process has mapped.
rlim_t address_space_of_process(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

Value take_payload(std::uint32_t pid) {
  return Value{{"parent_pid", pid}};
}

// The reply to `kind` on a fresh connection, or the error that ended it.
std::expected<std::string, sys::IoError> call_once(ChildDaemon& d, std::string_view kind, Value payload) {
  auto s = connect_brain(d.name);
  if (!s) return std::unexpected(s.error());
  RawClient c = d.client(std::move(*s));
  // The daemon may end the connection before the request is all sent.
  if (auto w = c.try_send(kind, std::move(payload)); !w) return std::unexpected(w.error());
  auto reply = c.reply();
  // A take whose reply is still being made may yet take the seed: a wait cut short would count it as
  // kept by a take that failed, and the seed as lost when the next take finds it gone. The wait ends
  // only once the daemon does nothing.
  if (!reply && reply.error().kind() == sys::IoErrorKind::TimedOut) {
    ADD_FAILURE() << kind << ": " << reply.error().to_string();
  }
  return reply;
}

// The seed_take reply that hands back `seed`.
std::string taken_reply(const store::Seed& seed) {
  return envelope_json(seed_result_envelope(&seed));
}

// A take whose reply cannot be made for lack of memory leaves the seed for the next take: the daemon
// can store a 15 MiB seed, then is allowed 8 MiB more, less than one copy of it. One malloc arena,
// and large blocks mapped afresh and unmapped when freed: nothing the put freed, and no room that a
// thread's arena reserved beforehand, is at hand for the take.
TEST(DaemonUnderLimits, ATakeThatCannotBuildItsReplyKeepsTheSeed) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  ChildDaemon d([] {}, ChildDaemon::Image::Fresh, {"MALLOC_ARENA_MAX=1", "MALLOC_MMAP_THRESHOLD_=131072"});
  ASSERT_TRUE(d.answers_ping());
  const store::Seed big{1, std::string(15 << 20, 's'), std::nullopt, "c"};
  {
    auto putter = connect_brain(d.name);
    ASSERT_TRUE(putter);
    RawClient put = d.client(std::move(*putter));
    put.send("seed_put", store::seed_to_value(big));
    ASSERT_TRUE(put.reply());
  }
  // The put's connection frees what it read after its reply, and its thread ends after that: the limit
  // is set once no connection thread is left, the accept loop's being the only one.
  ASSERT_TRUE(d.settles([&] { return testing::threads_of(d.pid()) == 1; }))
      << "the put's connection thread still runs";

  auto s = connect_brain(d.name);
  ASSERT_TRUE(s);
  RawClient taker = d.client(std::move(*s));
  taker.send("ping", nullptr);
  ASSERT_EQ(taker.reply().value_or(""), PONG) << "the taker's thread runs";
  const rlimit tight{address_space_of_process(d.pid()) + 8 * MiB, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &tight, nullptr), 0);
  taker.send("seed_take", take_payload(1));
  auto failed = taker.reply();
  ASSERT_FALSE(failed) << "the reply was made under the limit";

  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_AS, &unlimited, nullptr), 0);
  auto again = call_once(d, "seed_take", take_payload(1));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(*again == taken_reply(big)) << "the seed was lost: " << again->substr(0, 80);
  EXPECT_TRUE(d.alive());
  expect_clean_exit(d.stop());
}

constexpr std::uint32_t LARGE_SEEDS = 10;
constexpr std::size_t LARGE_SEED_BYTES = 12 << 20;
constexpr int PRESSING_CLIENTS = 6;
constexpr rlim_t PRESSED_LIMIT = 640 * MiB;
constexpr int ATTEMPTS = 100;

// Seeds of 12 MiB put and taken one after the other while six other connections send frames too wide
// to fit, in a daemon that may map 640 MiB: puts and takes fail for lack of memory and are made again, but
// every seed put is handed back.
TEST(DaemonUnderLimits, TakesUnderMemoryPressureLoseNoSeed) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  ChildDaemon d([] { set_limit(RLIMIT_AS, PRESSED_LIMIT); }, ChildDaemon::Image::Fresh);
  ASSERT_TRUE(d.answers_ping());
  std::atomic<bool> taking{true};
  const std::string wide = testing::framed(wide_ping_body(WIDE_VALUES));
  std::vector<std::thread> pressing;
  for (int i = 0; i < PRESSING_CLIENTS; ++i) {
    pressing.emplace_back([&] {
      for (int frames = 0; frames < 1000 && taking; ++frames) {
        auto s = connect_brain(d.name);
        if (!s) return;
        RawClient c = d.client(std::move(*s));
        if (c.try_send_bytes(wide)) (void)c.reply();
      }
    });
  }
  auto seed_of = [](std::uint32_t pid) {
    return store::Seed{pid, std::string(LARGE_SEED_BYTES, static_cast<char>('a' + pid % 26)), std::nullopt,
                       "c"};
  };
  // A call that the daemon left waiting has failed the test already; another would wait as long again.
  bool stalled = false;
  auto call = [&](std::string_view kind, Value payload) {
    auto r = call_once(d, kind, std::move(payload));
    stalled = stalled || (!r && r.error().kind() == sys::IoErrorKind::TimedOut);
    return r;
  };
  int lost = 0;
  int stored_seeds = 0;
  int failed_puts = 0;
  int failed_takes = 0;
  std::vector<std::uint32_t> unanswered;
  for (std::uint32_t pid = 1; pid <= LARGE_SEEDS && !stalled; ++pid) {
    const store::Seed seed = seed_of(pid);
    const Value put = store::seed_to_value(seed);
    bool stored = false;
    for (int attempt = 0; attempt < ATTEMPTS && !stored && !stalled; ++attempt) {
      stored = call("seed_put", put).has_value();
      if (!stored) ++failed_puts;
    }
    if (!stored) continue;  // memory never allowed this put: nothing of it to lose
    ++stored_seeds;
    const std::string expected = taken_reply(seed);
    bool answered = false;
    for (int attempt = 0; attempt < ATTEMPTS && !answered && !stalled; ++attempt) {
      auto r = call("seed_take", take_payload(pid));
      answered = r.has_value();
      if (!answered) ++failed_takes;
      if (answered && *r != expected) ++lost;
    }
    if (!answered) unanswered.push_back(pid);
  }
  taking = false;
  for (auto& t : pressing) t.join();
  if (stalled) return;
  // With the pressure gone, a seed whose takes never got through is still there.
  for (std::uint32_t pid : unanswered) {
    auto r = call_once(d, "seed_take", take_payload(pid));
    if (!r || *r != taken_reply(seed_of(pid))) ++lost;
  }
  EXPECT_GT(stored_seeds, 0) << "no put got through";
  std::cout << "seeds stored " << stored_seeds << ", puts failed " << failed_puts << ", takes failed "
            << failed_takes << ", seeds lost " << lost << "\n";
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(d.alive()) << "the daemon process ended";
  expect_clean_exit(d.stop());
}

// The VmSize and VmRSS lines of a process's status.
std::string address_space_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string figures;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:") || line.starts_with("VmRSS:")) {
      figures += (figures.empty() ? "" : ", ") + line.substr(0, line.find(':')) + " " +
                 line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
    }
  }
  return figures;
}

// 1,000 greeted connections, each answered at once by a thread of its own, then a ping on a fresh
// connection, in a new daemon process that may map 2 GiB in all.
TEST(DaemonUnderLimits, AThousandIdleConnectionsFitInTwoGibibytes) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  const rlim_t fds = THOUSAND + 64;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < fds) {
    GTEST_SKIP() << "needs " << fds << " descriptors a process; the hard limit is " << own.rlim_max;
  }
  // This process holds the clients' ends; its own limit comes back at the end.
  struct RestoreLimit {
    rlimit saved;
    ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{own};
  own.rlim_cur = std::max(own.rlim_cur, fds);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  ChildDaemon d([] { set_limit(RLIMIT_AS, 2 * GiB); }, ChildDaemon::Image::Fresh);
  ASSERT_TRUE(d.answers_ping());
  std::vector<RawClient> idle;
  idle.reserve(THOUSAND);
  for (std::size_t i = 0; i < THOUSAND; ++i) {
    auto s = connect_brain(d.name);
    ASSERT_TRUE(s) << i << ": " << s.error().to_string();
    idle.push_back(d.client(std::move(*s)));
  }
  for (auto& c : idle) c.send("ping", nullptr);
  std::size_t answered = 0;
  for (auto& c : idle)
    if (c.reply().value_or("") == PONG) ++answered;
  EXPECT_EQ(answered, THOUSAND) << "connections served at once";
  EXPECT_TRUE(d.answers_ping());
  const std::string figures = address_space_of(d.pid());
  RecordProperty("daemon_with_1000_connections", figures);
  std::cout << "daemon with " << THOUSAND << " idle connections: " << figures << "\n";
  idle.clear();
  expect_clean_exit(d.stop());
}

// A connection thread's stack holds the deepest value a frame may carry, read, written back and
// dropped; AddressSanitizer's larger frames included.
TEST(ConnectionStack, HoldsTheDeepestFrameReadAndWritten) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    SCOPED_TRACE(open);
    std::string payload = "0";
    for (int i = 1; i < 128; ++i) payload = open + payload + close;  // with the envelope, 128 levels
    const std::string body = R"({"protocol_version":1,"kind":"x","payload":)" + payload + "}";
    std::promise<std::string> written;
    auto done = written.get_future();
    ASSERT_TRUE(sys::spawn_detached(CONNECTION_STACK, [&body, written = std::move(written)]() mutable {
      testing::MemoryStream in(testing::framed(body));
      testing::MemoryStream out;
      auto frame = read_frame(in);
      if (frame) (void)write_frame(out, *frame);
      written.set_value(frame ? out.output : frame.error().to_string());
    }));
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(done.get(), testing::framed(body));
  }
}

}  // namespace
}  // namespace qim::daemon
