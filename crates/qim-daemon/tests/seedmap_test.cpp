// The seed daemon over real sockets: its command set and reply bytes, refused connections, the stop
// sequence, and the ping client.
#include "seedmap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "env.hpp"
#include "running_daemon.hpp"
#include "tempdir.hpp"

namespace qim::daemon {
namespace {

using sys::IoErrorKind;
using testing::PONG;
using testing::RawClient;
using testing::RunningDaemon;
using testing::STOPPING;
using testing::unique_socket_name;

// The hello a brain sends. It is sent again on a connection that is already greeted, and cut short
// to stand for a client that stalls in the middle of its hello.
constexpr const char* HELLO_BODY =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

// Builds an envelope body by splicing `payload` in as raw text, so tests can send JSON the encoder
// would never write: repeated keys, wrong types, positional forms. For example, request("ping",
// "null") gives {"protocol_version":1,"kind":"ping","payload":null}.
std::string request(std::string_view kind, std::string_view payload) {
  return R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":)" + std::string(payload) +
         "}";
}
// The exact reply bytes expected for a seed_put or seed_take. Replies are compared as strings, so
// key order and spacing must match byte for byte.
std::string seed_result(std::string_view payload) {
  return request("seed_result", payload);
}

// A seed with no cwd and a fixed created value. EXPECT_EQ compares these against what the map's
// take returns.
store::Seed seed(std::uint32_t pid, std::string session) {
  return store::Seed{pid, std::move(session), std::nullopt, "created"};
}

// One body sent on the connection and the body expected back, taken in script order.
struct Exchange {
  std::string request;
  std::string reply;
};

TEST(Daemon, AnswersEachCommandWithItsReplyBytes) {
  RunningDaemon d;
  RawClient c = RawClient::greeted(d.name);
  // The steps share one connection and one map, so each depends on the ones before it. The first
  // take finds the s2 seed, the second finds nothing, and the positional take of 99 finds nothing.
  // The last three show that a ping is answered whatever its version or payload, and even in the
  // two-element positional form.
  const Exchange script[] = {
      {request("seed_put", R"({"parent_pid":7,"session_id":"s1","created":"t1"})"),
       seed_result(R"({"seed":{"parent_pid":7,"session_id":"s1","created":"t1"}})")},
      // Replaces the first; the reply writes the keys in declared order and keeps an empty cwd.
      {request("seed_put", R"({"created":"t2","x":[1],"session_id":"s2","cwd":"","parent_pid":7})"),
       seed_result(R"({"seed":{"parent_pid":7,"session_id":"s2","cwd":"","created":"t2"}})")},
      {request("seed_take", R"({"parent_pid":7})"),
       seed_result(R"({"seed":{"parent_pid":7,"session_id":"s2","cwd":"","created":"t2"}})")},
      {request("seed_take", R"({"parent_pid":7})"), seed_result("{}")},
      {request("seed_take", R"([99])"), seed_result("{}")},
      // A key repeated inside a payload counts once, with its last value.
      {request("seed_put", R"({"parent_pid":1,"session_id":"a","created":"c","session_id":"b","cwd":null})"),
       seed_result(R"({"seed":{"parent_pid":1,"session_id":"b","created":"c"}})")},
      {request("seed_take", R"({"parent_pid":8,"parent_pid":1,"x":null})"),
       seed_result(R"({"seed":{"parent_pid":1,"session_id":"b","created":"c"}})")},
      {request("seed_put", R"([4294967295,"s",null,"c"])"),
       seed_result(R"({"seed":{"parent_pid":4294967295,"session_id":"s","created":"c"}})")},
      {request("ping", "null"), PONG},
      {R"({"protocol_version":9,"kind":"ping","payload":[1,{"a":2}]})", PONG},
      {R"([1,"ping"])", PONG},
  };
  // Each reply is read before the next body goes out, so a reply always belongs to the step that
  // sent it.
  for (const auto& step : script) {
    c.send_body(step.request);
    auto got = c.reply();
    ASSERT_TRUE(got) << step.request << ": " << got.error().to_string();
    EXPECT_EQ(*got, step.reply) << step.request;
  }
  // The stop's string payload is not read. After STOPPING the daemon closes this connection, and
  // serve returns success, as join checks.
  c.send_body(request("stop", R"("ignored")"));
  auto got = c.reply();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, STOPPING);
  EXPECT_TRUE(c.closed_by_daemon()) << "the connection ends after stopping";
  EXPECT_TRUE(d.join());
}

// Two connections race to take the same pid. Which one wins is not fixed, so only the pair of
// replies is checked: one seed and one empty result.
TEST(Daemon, SeedTakeIsOncePerSeed) {
  RunningDaemon d;
  d.map->put(seed(5, "five"));
  RawClient a = RawClient::greeted(d.name);
  RawClient b = RawClient::greeted(d.name);
  a.send("seed_take", Value{{"parent_pid", 5}});
  b.send("seed_take", Value{{"parent_pid", 5}});
  auto ra = a.reply();
  auto rb = b.reply();
  ASSERT_TRUE(ra && rb);
  const std::string taken =
      seed_result(R"({"seed":{"parent_pid":5,"session_id":"five","created":"created"}})");
  EXPECT_THAT((std::vector<std::string>{*ra, *rb}),
              ::testing::UnorderedElementsAre(taken, seed_result("{}")));
}

TEST(Daemon, UnreadablePayloadClosesOnlyThatConnection) {
  const std::string bad[] = {
      request("seed_put", "null"),
      request("seed_put", R"({"parent_pid":5,"session_id":1,"created":"c"})"),
      request("seed_put", R"({"parent_pid":-1,"session_id":"s","created":"c"})"),
      request("seed_put", R"([5,"s","c"])"),
      request("seed_take", "{}"),
      request("seed_take", "null"),
      request("seed_take", "[]"),
      request("seed_take", R"({"parent_pid":"5"})"),
  };
  // This connection stays greeted through every bad body. Its pong after each one shows that only
  // the offending connection was closed.
  RunningDaemon d;
  RawClient other = RawClient::greeted(d.name);
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    // The seed is put back on each round, because the check at the end of the round takes it out.
    // A bad put must not have replaced it.
    d.map->put(seed(5, "original"));
    RawClient c = RawClient::greeted(d.name);
    c.send_body(body);
    EXPECT_TRUE(c.closed_by_daemon());
    other.send("ping", nullptr);
    EXPECT_EQ(other.reply().value_or(""), PONG);
    auto kept = d.map->take(5);
    ASSERT_TRUE(kept) << "the map is unchanged";
    EXPECT_EQ(kept->session_id, "original");
  }
}

// The largest seed a reply can carry is stored and handed back; one byte more is refused before the map
// changes, since its seed_result could never be sent.
TEST(Daemon, SeedPutIsRefusedWhenItsReplyWouldNotFitAFrame) {
  // Session ids made of 's' need no escaping, so each byte of the session adds exactly one byte to
  // the reply. If the reply for an empty session is 100 bytes and MAX_FRAME_LEN is 1000, a
  // 900-byte session gives a reply of exactly 1000 bytes.
  auto with_session = [](std::uint32_t pid, std::size_t len) { return seed(pid, std::string(len, 's')); };
  const std::size_t overhead = envelope_json(seed_result_envelope(SeedResult{with_session(7, 0)})).size();
  const store::Seed largest = with_session(7, MAX_FRAME_LEN - overhead);
  const std::string largest_reply = envelope_json(seed_result_envelope(SeedResult{largest}));
  ASSERT_EQ(largest_reply.size(), MAX_FRAME_LEN);

  RunningDaemon d;
  // A seed under 8 exists beforehand, so the refused put of pid 8 below can be shown to have left
  // it in place.
  d.map->put(seed(8, "original"));
  RawClient c = RawClient::greeted(d.name);
  c.send("seed_put", store::seed_to_value(largest));
  EXPECT_EQ(c.reply().value_or(""), largest_reply);
  c.send("seed_take", Value{{"parent_pid", 7}});
  EXPECT_EQ(c.reply().value_or(""), largest_reply);

  // One byte past the largest session. Its reply would exceed the frame limit, so the daemon
  // closes the connection instead of storing the seed.
  c.send("seed_put", store::seed_to_value(with_session(8, MAX_FRAME_LEN - overhead + 1)));
  EXPECT_TRUE(c.closed_by_daemon());
  EXPECT_EQ(d.map->take(8), seed(8, "original")) << "the map is unchanged";
}

// None of these bodies is answered and none closes the connection: "PING" and "seed_putx" are
// unknown because kinds are matched exactly. If any of them had closed the connection, reply()
// would fail and yield "closed" instead of PONG.
TEST(Daemon, UnknownKindsAndASecondHelloGetNoReply) {
  RunningDaemon d;
  RawClient c = RawClient::greeted(d.name);
  c.send_body(request("PING", "null"));
  c.send_body(HELLO_BODY);
  c.send_body(request("seed_putx", "null"));
  c.send_body(request("", "null"));
  c.send_body(request("ping", "null"));
  EXPECT_EQ(c.reply().value_or("closed"), PONG);
}

TEST(Daemon, RefusedFirstFramesCloseWithoutAWord) {
  // A ping before any hello, a wrong role, protocol version 0, a null hello payload, text that is
  // not JSON, an empty body, and a bare length header with no body behind it.
  const std::string first_frames[] = {
      testing::framed(request("ping", "null")),
      testing::framed(request("hello", R"({"protocol_version":1,"role":"broker"})")),
      testing::framed(request("hello", R"({"protocol_version":0,"role":"brain"})")),
      testing::framed(request("hello", "null")),
      testing::framed("not json"),
      testing::framed(""),
      std::string("\x01\x00\x00\x01", 4),
  };
  RunningDaemon d;
  for (const auto& bytes : first_frames) {
    SCOPED_TRACE(bytes);
    // Connected without a hello, so the bytes below are this connection's first frame.
    RawClient c = RawClient::plain(d.name);
    c.send_bytes(bytes);
    // A request after a refused hello is never answered either; the write may already fail.
    const std::string ping = testing::framed(request("ping", "null"));
    (void)sys::write_all(c.stream, std::as_bytes(std::span(ping)));
    EXPECT_TRUE(c.closed_by_daemon());
  }
  // After every refused connection, the daemon still answers others.
  EXPECT_TRUE(testing::bounded_ping(d.name));
}

// The connection is first shown to work. The overlong header is followed by a well-formed body,
// and the daemon must disconnect rather than read that body as a frame.
TEST(Daemon, OverlongLengthDisconnects) {
  RunningDaemon d;
  RawClient c = RawClient::greeted(d.name);
  c.send("ping", nullptr);
  EXPECT_EQ(c.reply().value_or(""), PONG);
  c.send_bytes(std::string("\x01\x00\x00\x01", 4) + request("ping", "null"));
  EXPECT_TRUE(c.closed_by_daemon());
  EXPECT_TRUE(testing::bounded_ping(d.name));
}

// Three connections hang: one sends nothing, one sends 30 bytes of its hello frame, and one sends
// 2 of the 4 length bytes. Pings and a put on fresh connections are still answered while they
// wait.
TEST(Daemon, ClientsThatStallDoNotHoldUpOthers) {
  RunningDaemon d;
  RawClient silent = RawClient::plain(d.name);
  RawClient half_hello = RawClient::plain(d.name);
  half_hello.send_bytes(testing::framed(HELLO_BODY).substr(0, 30));
  RawClient half_request = RawClient::greeted(d.name);
  half_request.send_bytes(std::string("\x00\x00", 2));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(testing::bounded_ping(d.name));
  RawClient c = RawClient::greeted(d.name);
  c.send("seed_put", store::seed_to_value(seed(3, "s")));
  EXPECT_TRUE(c.reply());
}

// After a stop the listener is gone and the name is free, yet a connection greeted before the stop
// is still served and still sees the shared map.
TEST(Daemon, StopEndsTheLoopWhileGreetedConnectionsGoOn) {
  RunningDaemon d;
  RawClient before = RawClient::greeted(d.name);
  before.send("ping", nullptr);
  ASSERT_EQ(before.reply().value_or(""), PONG) << "accepted before the stop";

  d.stop();
  EXPECT_TRUE(d.join()) << "serve returns success after a stop";

  auto refused = testing::bounded_ping(d.name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused) << "fails at the connect step";
  EXPECT_TRUE(listen(d.name)) << "the name is released";

  before.send("ping", nullptr);
  EXPECT_EQ(before.reply().value_or(""), PONG);
  before.send("seed_put", store::seed_to_value(seed(11, "late")));
  EXPECT_TRUE(before.reply());
  EXPECT_EQ(d.map->take(11).value_or(seed(0, "")).session_id, "late") << "the map is still shared";
  // A stop on a surviving connection still answers, though nothing listens any more.
  before.send("stop", nullptr);
  EXPECT_EQ(before.reply().value_or(""), STOPPING);
}

// Run directly, with nothing listening under the name: the wake-up connect fails and is ignored.
TEST(HandleConnection, StopSetsTheFlagOnlyOnceItsReplyIsWritten) {
  // Either the client reads the stop's reply, or its end is closed before the connection is
  // handled, so that writing the reply fails.
  for (bool client_stays : {true, false}) {
    SCOPED_TRACE(client_stays ? "client waits for the reply" : "client left before the reply");
    auto ends = sys::LocalStream::pair();
    ASSERT_TRUE(ends);
    sys::LocalStream client = std::move(ends->first);
    ASSERT_TRUE(send_hello(client, Role::Brain));
    ASSERT_TRUE(write_frame(client, Envelope("stop", nullptr)));
    // `gone` lives only for the if statement, so the client's end is destroyed, and the socket
    // closed, right away.
    if (!client_stays) sys::LocalStream gone = std::move(client);
    SeedMap map;
    StopFlag stop;
    auto r = ::qim::test::bounded(testing::REPLY_LIMIT, "a connection that was sent stop", [&] {
      // Nothing listens under a fresh unique name, so the wake-up connect after a stop fails and
      // is ignored.
      return handle_connection(std::move(ends->second), map, stop, unique_socket_name("nobody"));
    });
    // The flag follows whether the reply was written. With the client gone the write fails with
    // BrokenPipe and the flag stays clear.
    EXPECT_EQ(stop.is_set(), client_stays);
    if (client_stays) {
      EXPECT_TRUE(r) << r.error().to_string();
      auto reply = ::qim::test::bounded(testing::REPLY_LIMIT, "the read of the stop's reply",
                                        [&] { return read_frame(client); });
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->kind, "stopping");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
    }
  }
}

// A second serve on a held name returns AddrInUse instead of waiting, and the first daemon keeps
// answering.
TEST(Daemon, SecondServeOnAHeldNameReturnsTheError) {
  RunningDaemon d;
  auto second = serve(d.name, std::make_shared<SeedMap>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoErrorKind::AddrInUse);
  EXPECT_TRUE(testing::bounded_ping(d.name));
}

// A bare server that reads the hello and the ping, then answers with `reply` (or closes).
void fake_server(sys::LocalListener& listener, std::optional<Envelope> reply) {
  auto s = listener.accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(read_frame(*s));
  ASSERT_TRUE(read_frame(*s));
  if (reply) {
    ASSERT_TRUE(write_frame(*s, *reply));
  }
}

TEST(PingDaemon, AcceptsOnlyPong) {
  const std::string name = unique_socket_name("fake");
  auto listener = listen(name);
  ASSERT_TRUE(listener);
  struct Case {
    std::optional<Envelope> reply;
    std::optional<IoErrorKind> error;
    std::string message;
  };
  // A pong is accepted whatever its payload. Any other kind, matched exactly, is InvalidData, and
  // a close before any reply is UnexpectedEof.
  const Case cases[] = {
      {Envelope("pong", Value{{"odd", true}}), std::nullopt, ""},
      {Envelope("PONG", nullptr), IoErrorKind::InvalidData, "expected pong"},
      {Envelope("stopping", nullptr), IoErrorKind::InvalidData, "expected pong"},
      {std::nullopt, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // All cases share one listener. The server thread is joined before the checks, so the next
    // case's accept never overlaps this one.
    std::thread server([&] { fake_server(*listener, c.reply); });
    auto r = testing::bounded_ping(name);
    ::qim::test::bounded(testing::REPLY_LIMIT, "the fake server", [&] { server.join(); });
    ASSERT_EQ(r.has_value(), !c.error) << c.message;
    if (c.error) {
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// How long the squatter's side waits: for its child to bind, for a report, and for a client's bytes
// once it has sent its frame. Far beyond what a starved child needs; a client that is let through sends
// at once, so a report of '0' is never a late '1'.
constexpr int REPORT_LIMIT_MS = 30'000;

// A process of another user that holds the name first, answering every connection at once with a
// forged frame; it reports for each connection whether any byte of the client reached it.
class Squatter {
 public:
  // An abstract-namespace address: sun_path starts with the zero byte left by the zero-initialised
  // struct. The length counts only the bytes used, since the name has no terminator and its length
  // is part of it.
  Squatter(const std::string& name, std::vector<std::string> forged) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // The child writes one byte here once it listens, so the parent knows the name is bound before
    // any client connects.
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(report_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
      int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 16) != 0) {
        ::_exit(11);
      }
      (void)!::write(ready[1], "L", 1);
      // Exactly one connection is accepted for each forged frame, and then the child exits.
      for (const std::string& reply : forged) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) ::_exit(12);
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // A receive timeout ends the read loop on a client that stays silent without closing. read
        // then returns -1 and the count so far is reported.
        timeval limit{REPORT_LIMIT_MS / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[256];
        ssize_t n = 0;
        std::size_t got = 0;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) got += static_cast<std::size_t>(n);
        (void)!::write(report_[1], got == 0 ? "0" : "1", 1);
        ::close(fd);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report_[1]);
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    // True only when the child's byte arrives within the limit. A child that exits early makes the
    // read return 0.
    listening_ = ::poll(&p, 1, REPORT_LIMIT_MS) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  // Kills the child however many connections it has served, and reaps it.
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(report_[0]);
  }

  bool listening() const { return listening_; }

  // One character a connection it served: '0' when nothing reached it, '1' when something did.
  std::string reports(std::size_t count) {
    std::string out;
    pollfd p{report_[0], POLLIN, 0};
    char c = 0;
    while (out.size() < count && ::poll(&p, 1, REPORT_LIMIT_MS) == 1 && ::read(report_[0], &c, 1) == 1)
      out += c;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  bool listening_ = false;
};

// A whole frame, length header included, made by the real encoder into memory.
std::string frame_bytes(const Envelope& e) {
  testing::MemoryStream s;
  EXPECT_TRUE(write_frame(s, e));
  return s.output;
}

// As root, a child that drops to another user binds the data home's name before the daemon: clients
// must refuse it before sending a byte, so neither its pong nor its seed is ever taken for the daemon's.
TEST(Clients, RefuseAServerOfAnotherUser) {
  // Switching to another user's ids with setresuid needs privilege.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  auto home = sys::TempDir::create("qim-daemon-squat-");
  ASSERT_TRUE(home);
  // socket_name is derived from QIM_HOME, so a fresh temporary home gives a name no other test
  // holds.
  sys::set_env("QIM_HOME", home->path().string());
  const std::string name = socket_name();
  const std::string pong = frame_bytes(Envelope("pong", nullptr));
  const std::string forged_seed =
      frame_bytes(seed_result_envelope(SeedResult{store::Seed{7, "forged", "/forged", "c"}}));
  // Three forged frames, one for each connection the squatter accepts. The test expects three
  // reports from it.
  Squatter squatter(name, {pong, pong, forged_seed});
  ASSERT_TRUE(squatter.listening());

  auto ping = ping_daemon(name);
  if (ping) {
    ADD_FAILURE() << "a forged pong was taken for the daemon's";
  } else {
    EXPECT_EQ(ping.error().kind(), IoErrorKind::PermissionDenied) << ping.error().to_string();
  }
  EXPECT_FALSE(is_running());
  auto brain = connect_brain(name);
  if (brain) {
    // Were it let through, this is how a client would take a seed.
    ASSERT_TRUE(write_frame(*brain, Envelope("seed_take", Value{{"parent_pid", 7}})));
    auto reply = read_frame(*brain);
    ADD_FAILURE() << "a seed_take reached the squatter: " << (reply ? reply->payload->dump() : "no reply");
  } else {
    EXPECT_EQ(brain.error().kind(), IoErrorKind::PermissionDenied);
  }
  // All three reports are '0': each client closed without writing a byte, not even its hello.
  EXPECT_EQ(squatter.reports(3), "000") << "no byte of any client reaches the squatter";
  sys::remove_env("QIM_HOME");
}

// is_running follows the name derived from QIM_HOME. The daemon in the inner scope serves under
// that name, and its destructor stops and joins it, so afterwards is_running is false again.
TEST(IsRunning, AnswersForTheDaemonOfTheCurrentDataHome) {
  auto home = sys::TempDir::create("qim-daemon-home-");
  ASSERT_TRUE(home);
  sys::set_env("QIM_HOME", home->path().string());
  EXPECT_FALSE(is_running());
  {
    RunningDaemon d(socket_name());
    EXPECT_TRUE(is_running());
  }
  EXPECT_FALSE(is_running());
  sys::remove_env("QIM_HOME");
}

// A put under a pid already present replaces that seed, and a take removes what it returns.
TEST(SeedMap, PutReplacesAndTakeRemoves) {
  SeedMap map;
  EXPECT_FALSE(map.take(1));
  map.put(seed(1, "a"));
  map.put(seed(2, "b"));
  map.put(seed(1, "c"));
  EXPECT_EQ(map.take(1), seed(1, "c"));
  EXPECT_FALSE(map.take(1));
  EXPECT_EQ(map.take(2), seed(2, "b"));
}

// What a take's answer does while it is made, and what the map holds afterwards.
struct AnsweredTakeCase {
  const char* what;
  // The callback handed to take_answered. It is also given the map, so it can change the map while
  // an answer is being made.
  std::function<std::expected<std::string, std::string>(SeedMap&, const store::Seed*)> answer;
  // Only answers that held a value are recorded here.
  std::vector<std::string> answers_seen;  // the seed each call of the answer saw ("-": none)
  std::optional<std::string> left;        // the session of the seed left under the pid
};

TEST(SeedMap, ASeedLeavesOnlyOnceItsTakeHasAnswered) {
  auto seen = [](const store::Seed* s) { return s ? s->session_id : std::string("-"); };
  // The seed stays when the answer throws or holds no value, and goes once an answer holds one.
  // The last two cases show the answer being called again when the seed under the pid changed
  // while it ran: with nothing ("-") after another take removed it, or with the replacing seed,
  // which is then removed.
  const AnsweredTakeCase cases[] = {
      {"answered", [&](SeedMap&, const store::Seed* s) { return seen(s); }, {"a"}, std::nullopt},
      {"out of memory while answering",
       [](SeedMap&, const store::Seed*) -> std::expected<std::string, std::string> {
         throw std::bad_alloc();
       },
       {},
       "a"},
      {"an answer that holds no value",
       [](SeedMap&, const store::Seed*) -> std::expected<std::string, std::string> {
         return std::unexpected("frame too large");
       },
       {},
       "a"},
      {"another take got it first",
       [&, first = true](SeedMap& map,
                         const store::Seed* s) mutable -> std::expected<std::string, std::string> {
         if (std::exchange(first, false)) {
           EXPECT_EQ(map.take(1), seed(1, "a"));
         }
         return seen(s);
       },
       {"a", "-"},
       std::nullopt},
      {"a put replaced it",
       [&, first = true](SeedMap& map,
                         const store::Seed* s) mutable -> std::expected<std::string, std::string> {
         if (std::exchange(first, false)) map.put(seed(1, "b"));
         return seen(s);
       },
       {"a", "b"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SeedMap map;
    map.put(seed(1, "a"));
    std::vector<std::string> answers;
    // Catches the bad_alloc case so the map can still be checked after the exception.
    try {
      auto answered = map.take_answered(1, [&](const store::Seed* s) {
        auto a = c.answer(map, s);
        if (a) answers.push_back(*a);
        return a;
      });
      // Only the case whose answer returns an error gets here, and that error must come back
      // unchanged.
      if (!answered) {
        EXPECT_EQ(answered.error(), "frame too large");
      }
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(answers, c.answers_seen);
    auto left = map.take(1);
    EXPECT_EQ(left ? std::optional(left->session_id) : std::nullopt, c.left);
  }
}

// An absent seed leaves out the "seed" key, giving an empty object. A present cwd is written
// between session_id and created.
TEST(SeedResultEnvelope, LeavesOutAnAbsentSeed) {
  EXPECT_EQ(envelope_json(seed_result_envelope(SeedResult{})), seed_result("{}"));
  store::Seed s{9, "s", "/w", "c"};
  EXPECT_EQ(envelope_json(seed_result_envelope(SeedResult{s})),
            seed_result(R"({"seed":{"parent_pid":9,"session_id":"s","cwd":"/w","created":"c"}})"));
}

// An empty error means a refusal's message is not compared.
struct TakeReqCase {
  Value payload;
  std::optional<std::uint32_t> pid;
  std::string error;
};

TEST(TakeReq, ReadsFromThePayloadValue) {
  // An object is read, and extra keys are ignored; so is a one-element array. The full uint32
  // range is accepted. A string pid and a negative pid are refused, but their messages are not
  // checked.
  const TakeReqCase cases[] = {
      {Value{{"parent_pid", 3}}, 3u, ""},
      {Value{{"x", "y"}, {"parent_pid", 4294967295u}}, 4294967295u, ""},
      {Value::array({3}), 3u, ""},
      {Value::object(), std::nullopt, "missing field `parent_pid`"},
      {Value::array(), std::nullopt, "invalid length 0, expected struct TakeReq with 1 element"},
      {Value::array({3, 4}), std::nullopt, "invalid length 2, expected struct TakeReq with 1 element"},
      {nullptr, std::nullopt, "invalid type: null, expected struct TakeReq"},
      {Value(3), std::nullopt, "invalid type: integer `3`, expected struct TakeReq"},
      {Value{{"parent_pid", "3"}}, std::nullopt, ""},
      {Value{{"parent_pid", -3}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto r = read_take_req(c.payload);
    ASSERT_EQ(r.has_value(), c.pid.has_value());
    if (r) {
      EXPECT_EQ(r->parent_pid, *c.pid);
    } else if (!c.error.empty()) {
      // Read from a Value rather than from text, so the message carries no line or column suffix.
      EXPECT_EQ(r.error().to_string(), c.error) << "no position for a value";
    }
  }
}

}  // namespace
}  // namespace qim::daemon
