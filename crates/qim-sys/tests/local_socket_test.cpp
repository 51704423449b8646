// Local sockets over real abstract-namespace names, and the whole-buffer helpers over scripted streams.
#include "local_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "watchdog.hpp"

namespace qim::sys {
namespace {

using namespace std::chrono_literals;

// Bound on a case's reads, writes, accepts and joins, which move at most a few hundred kilobytes: far
// beyond what they take on a starved machine, so that only one a fault leaves waiting reaches it.
constexpr auto CASE_LIMIT = 30s;

std::string unique_name(std::string_view tag) {
  static std::atomic<int> counter{0};
  return "qim-sys-test-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s));
}

std::string read_to_end(LocalStream& s) {
  std::string out;
  std::byte buf[256];
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().to_string();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Two connected ends. While they live, a watchdog bounds every wait on them: a read whose bytes never
// come, a writer's join, ends the test naming the pair.
struct Connected {
  LocalListener listener;
  LocalStream client;
  LocalStream server;
  std::unique_ptr<qim::test::Watchdog> bound;
};

Connected connect_pair(const std::string& name) {
  auto bound = std::make_unique<qim::test::Watchdog>(CASE_LIMIT, "the reads and writes on " + name);
  auto listener = LocalListener::bind(name);
  EXPECT_TRUE(listener) << listener.error().to_string();
  auto client = LocalStream::connect(name);
  EXPECT_TRUE(client) << client.error().to_string();
  auto server = listener->accept();
  EXPECT_TRUE(server) << server.error().to_string();
  return {std::move(*listener), std::move(*client), std::move(*server), std::move(bound)};
}

TEST(LocalSocket, BytesTravelBothWays) {
  auto c = connect_pair(unique_name("both"));
  ASSERT_TRUE(write_all(c.client, bytes_of("hello daemon")));
  std::string got(12, '\0');
  ASSERT_TRUE(read_exact(c.server, std::as_writable_bytes(std::span(got))));
  EXPECT_EQ(got, "hello daemon");
  ASSERT_TRUE(write_all(c.server, bytes_of("pong")));
  ASSERT_TRUE(c.server.shutdown_write());
  EXPECT_EQ(read_to_end(c.client), "pong");
}

TEST(LocalSocket, SmallAndLargeReadsSeeTheBytesInOrder) {
  auto c = connect_pair(unique_name("order"));
  std::string sent(20000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] { EXPECT_TRUE(write_all(c.client, bytes_of(sent))); });
  std::string got;
  // Small reads come from the buffer; a large one takes what the buffer holds first, then the socket.
  for (std::size_t len : {3u, 1u, 5000u, 4u, 9000u, 40u}) {
    std::string piece(len, '\0');
    ASSERT_TRUE(read_exact(c.server, std::as_writable_bytes(std::span(piece))));
    got += piece;
  }
  writer.join();
  ASSERT_TRUE(c.client.shutdown_write());
  got += read_to_end(c.server);
  EXPECT_EQ(got, sent);
}

// Writes of every size, a flush between them and the close: every byte arrives once and in order.
TEST(LocalSocket, WritesArriveInOrderWhateverTheirSizes) {
  auto c = connect_pair(unique_name("order-w"));
  const std::string large(20000, 'L');
  std::thread writer([&] {
    LocalStream out = std::move(c.client);
    EXPECT_TRUE(write_all(out, bytes_of("ab")));
    EXPECT_TRUE(write_all(out, bytes_of("cdefgh")));
    EXPECT_TRUE(write_all(out, bytes_of(large)));
    EXPECT_TRUE(write_all(out, bytes_of("1234")));
    EXPECT_TRUE(out.flush());
    EXPECT_TRUE(write_all(out, bytes_of("z")));
    // Leaving the scope closes `out` right after its last write.
  });
  std::string got = read_to_end(c.server);
  writer.join();
  EXPECT_EQ(got, "abcdefgh" + large + "1234z");
}

// A stream keeps no written bytes back, so none is lost whichever way it ends right after a write
// (a frame's 4-byte length once stayed behind when another stream was moved over the one holding it).
TEST(LocalSocket, BytesWrittenReachThePeerHoweverTheStreamEnds) {
  struct Ending {
    const char* what;
    void (*end)(LocalStream& written, LocalStream& other);
  };
  const Ending endings[] = {
      {"replaced by move-assignment", [](LocalStream& w, LocalStream& o) { w = std::move(o); }},
      {"moved out and dropped", [](LocalStream& w, LocalStream&) { LocalStream gone = std::move(w); }},
      {"shut down for writing", [](LocalStream& w, LocalStream&) { EXPECT_TRUE(w.shutdown_write()); }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.what);
    auto c = connect_pair(unique_name("end"));
    auto other = LocalStream::pair();
    ASSERT_TRUE(other);
    const std::string_view length("\x00\x00\x00\x33", 4);
    ASSERT_TRUE(write_all(c.client, bytes_of(length)));
    e.end(c.client, other->first);
    { LocalStream gone = std::move(c.client); }
    EXPECT_EQ(read_to_end(c.server), length);
  }
}

// One vectored write of many buffers, empty ones and ones larger than the socket takes at once among
// them, arrives as their concatenation.
TEST(LocalSocket, VectoredWritesArriveAsTheirConcatenation) {
  auto c = connect_pair(unique_name("vec"));
  std::vector<std::string> parts = {"len!", "",  std::string(300000, 'b'), "c", "", "", "d", "e", "f",
                                    "g",    "h", std::string(70000, 'i')};
  std::string whole;
  for (const auto& p : parts) whole += p;
  std::thread writer([&] {
    std::vector<std::span<const std::byte>> bufs;
    for (const auto& p : parts) bufs.push_back(bytes_of(p));
    EXPECT_TRUE(write_all_vectored(c.client, bufs));
    EXPECT_TRUE(c.client.shutdown_write());
  });
  std::string got = read_to_end(c.server);
  writer.join();
  EXPECT_EQ(got.size(), whole.size());
  EXPECT_EQ(got, whole);
}

TEST(LocalSocket, HeldNameRefusesSecondBindUntilReleased) {
  const std::string name = unique_name("held");
  auto first = LocalListener::bind(name);
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = LocalListener::bind(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoErrorKind::AddrInUse);
  first = LocalListener::bind(unique_name("other"));  // drops the holder of `name`
  ASSERT_TRUE(first);
  EXPECT_TRUE(LocalListener::bind(name));
}

// Another thread ends a waiting accept, and every later one, even with a connection queued; the wake
// outlives its listener.
TEST(LocalSocket, AWakeEndsAcceptNowAndLater) {
  const std::string name = unique_name("wake");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto wake = listener->accept_wake();
  auto waiting = std::async(std::launch::async, [&] { return listener->accept(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  wake->wake();
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "a later accept, a connection queued" : "the waiting accept");
    std::optional<std::expected<LocalStream, IoError>> client;
    if (queued) {
      client = LocalStream::connect(name);
      ASSERT_TRUE(*client);
    }
    auto r = qim::test::bounded(CASE_LIMIT, queued ? "an accept after the wake" : "the accept the wake ends",
                                [&] { return queued ? listener->accept() : waiting.get(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::Interrupted);
  }
  *listener = std::move(*LocalListener::bind(unique_name("other")));
  wake->wake();
}

TEST(LocalSocket, ConnectWithoutListenerIsRefused) {
  auto s = LocalStream::connect(unique_name("nobody"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), IoErrorKind::ConnectionRefused);
}

TEST(LocalSocket, UnusableNamesAreInvalidInput) {
  for (const std::string& name : {std::string(), std::string(MAX_LOCAL_NAME_LEN + 1, 'n')}) {
    auto l = LocalListener::bind(name);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), IoErrorKind::InvalidInput);
    auto s = LocalStream::connect(name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidInput);
  }
  EXPECT_TRUE(LocalListener::bind(std::string(MAX_LOCAL_NAME_LEN - 30, 'n') + unique_name("long")));
}

TEST(LocalSocket, DroppedStreamStillDeliversWhatItWrote) {
  auto c = connect_pair(unique_name("drop"));
  // The server side also leaves bytes of the client's unread, which Linux reports to the client as a
  // reset; the client must still read everything and then the end.
  ASSERT_TRUE(write_all(c.client, bytes_of("unread by the server")));
  const std::string reply(200000, 'r');  // more than one socket buffer
  std::thread writer([&] {
    EXPECT_TRUE(write_all(c.server, bytes_of(reply)));
    LocalStream gone = std::move(c.server);  // closes the accepted end on leaving the scope
  });
  std::string got = read_to_end(c.client);
  writer.join();
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_EQ(got, reply);
}

TEST(LocalSocket, WriteToDepartedPeerIsBrokenPipeNotSignal) {
  auto c = connect_pair(unique_name("pipe"));
  { LocalStream gone = std::move(c.server); }
  std::expected<void, IoError> r;
  // The first write may still be queued before the kernel notices; the next one must fail.
  for (int i = 0; i < 3 && r; ++i) {
    r = write_all(c.client, bytes_of("x"));
    if (r) r = c.client.flush();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
}

TEST(LocalSocket, DescriptorsAreCloseOnExec) {
  auto c = connect_pair(unique_name("cloexec"));
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  for (int fd : {c.client.fd(), c.server.fd(), p->first.fd(), p->second.fd()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}

// As root, a child that drops to another user connects: the listener must close that connection at
// once and hand out only the next one, from this user.
TEST(LocalSocket, OtherUsersAreClosedAtOnceAndAcceptGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const std::string name = unique_name("cred");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(11);
    // Without the check nobody would close us: fail instead of hanging, once the listener, however
    // starved, has long had its turn.
    timeval limit{std::chrono::seconds(CASE_LIMIT).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The server may close before this byte goes out; that is the outcome sought, not a failure.
    char c = 'x';
    ssize_t sent = ::send(fd, &c, 1, MSG_NOSIGNAL);
    if (sent != 1 && errno != EPIPE && errno != ECONNRESET) ::_exit(12);
    ssize_t n = ::read(fd, &c, 1);  // the server closes without a word: end (or reset), no byte
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
  }

  // The child's read ends within the case limit; the accept, once this user has connected.
  const qim::test::Watchdog bound(2 * CASE_LIMIT, "the connections of another user and of this one");
  auto accepted = std::async(std::launch::async, [&] { return listener->accept(); });
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  // Connect before any check, so the accept above always finishes.
  auto mine = LocalStream::connect(name);
  if (mine) {
    EXPECT_TRUE(write_all(*mine, bytes_of("me")));
    EXPECT_TRUE(mine->flush());
  }
  auto server = accepted.get();
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(server) << server.error().to_string();
  std::string got(2, '\0');
  ASSERT_TRUE(read_exact(*server, std::as_writable_bytes(std::span(got))));
  EXPECT_EQ(got, "me");
}

// A stream that plays back a script of results, one per call.
class ScriptedStream final : public ByteStream {
 public:
  struct Step {
    std::size_t n;  // bytes taken or given
    std::optional<IoErrorKind> error;
  };
  explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}
  std::expected<std::size_t, IoError> read(std::span<std::byte> buf) override { return next(buf.size()); }
  std::expected<std::size_t, IoError> write(std::span<const std::byte> buf) override {
    return next(buf.size());
  }
  // Takes from the buffers together, as a socket's vectored write does.
  std::expected<std::size_t, IoError> write_vectored(
      std::span<const std::span<const std::byte>> bufs) override {
    std::size_t room = 0;
    for (auto b : bufs) room += b.size();
    auto n = next(room);
    if (n) {
      std::size_t left = *n;
      for (auto b : bufs) {
        const std::size_t step = std::min(left, b.size());
        written.append(reinterpret_cast<const char*>(b.data()), step);
        left -= step;
      }
    }
    return n;
  }
  std::size_t calls = 0;
  std::string written;

 private:
  std::expected<std::size_t, IoError> next(std::size_t room) {
    ++calls;
    if (steps_.empty()) return 0;
    Step s = steps_.front();
    steps_.pop_front();
    if (s.error) return std::unexpected(IoError(*s.error, "scripted"));
    return std::min(s.n, room);
  }
  std::deque<Step> steps_;
};

struct WholeBufferCase {
  const char* what;
  std::deque<ScriptedStream::Step> steps;
  std::optional<IoErrorKind> read_error;
  std::optional<IoErrorKind> write_error;
};

TEST(WholeBuffer, RetriesInterruptionsAndReportsShortStreams) {
  const WholeBufferCase cases[] = {
      {"pieces", {{3, {}}, {1, {}}, {4, {}}}, {}, {}},
      {"interrupted then whole", {{0, IoErrorKind::Interrupted}, {8, {}}}, {}, {}},
      {"ends early", {{5, {}}}, IoErrorKind::UnexpectedEof, IoErrorKind::WriteZero},
      {"other error",
       {{2, {}}, {0, IoErrorKind::ConnectionReset}},
       IoErrorKind::ConnectionReset,
       IoErrorKind::ConnectionReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::byte buf[8];
    ScriptedStream r(c.steps);
    auto got_read = read_exact(r, buf);
    ASSERT_EQ(got_read.has_value(), !c.read_error);
    if (c.read_error) {
      EXPECT_EQ(got_read.error().kind(), *c.read_error);
      if (*c.read_error == IoErrorKind::UnexpectedEof) {
        EXPECT_EQ(got_read.error().message(), "failed to fill whole buffer");
      }
    }
    // The same writes from one buffer, and from the same eight bytes cut into buffers (an empty one
    // among them), which a short write leaves inside or between.
    const std::string text = "lenbody!";
    for (std::vector<std::size_t> cuts :
         {std::vector<std::size_t>{8}, std::vector<std::size_t>{3, 0, 1, 4}}) {
      SCOPED_TRACE(cuts.size() == 1 ? "one buffer" : "four buffers");
      ScriptedStream w(c.steps);
      std::vector<std::span<const std::byte>> bufs;
      std::size_t at = 0;
      for (std::size_t n : cuts) {
        bufs.push_back(bytes_of(std::string_view(text).substr(at, n)));
        at += n;
      }
      auto got_write = cuts.size() == 1 ? write_all(w, bufs[0]) : write_all_vectored(w, bufs);
      ASSERT_EQ(got_write.has_value(), !c.write_error);
      if (c.write_error) {
        EXPECT_EQ(got_write.error().kind(), *c.write_error);
        if (*c.write_error == IoErrorKind::WriteZero) {
          EXPECT_EQ(got_write.error().message(), "failed to write whole buffer");
        }
      } else {
        EXPECT_EQ(w.written, text);
      }
    }
  }
}

}  // namespace
}  // namespace qim::sys
