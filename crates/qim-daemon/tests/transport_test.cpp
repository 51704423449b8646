// Socket naming from the data-home path, and the hello handshake on both sides.
#include "transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "codec.hpp"
#include "env.hpp"
#include "memory_stream.hpp"

namespace qim::daemon {
namespace {

using sys::IoErrorKind;
using testing::framed;
using testing::MemoryStream;

// Writes v as eight bytes, least significant first, as the feed expects; u64(5) gives 05 followed
// by seven zero bytes.
std::string u64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
// A prefix name as fed: its length, then its bytes.
std::string name(std::string_view n) {
  // name("pipe") is u64(4) followed by "pipe". The length keeps a server or share name apart from
  // the next field.
  return u64(n.size()) + std::string(n);
}

// One path and the exact bytes path_feed must return for it.
struct FeedCase {
  const char* path;
  std::string feed;
};

TEST(PathFeed, PrefixKindsComponentsAndCounter) {
  const FeedCase cases[] = {
      {R"(C:\tmp\home)", u64(5) + "C" + "tmp" + "home" + u64(0x3000000000000001)},
      {R"(c:)", u64(5) + "C" + u64(0)},
      // Verbatim: only `\` separates and "." is a component like any other.
      {R"(\\?\pipe\x\.\y)", u64(0) + name("pipe") + "x" + "." + "y" + u64(0x5400000000000000)},
      {R"(\\?\pipe\a/b)", u64(0) + name("pipe") + "a/b" + u64(0xc000000000000000)},
      {R"(\\?\UNC\server\share\dir)",
       u64(1) + name("server") + name("share") + "dir" + u64(0xc000000000000000)},
      {R"(\\?\UNC\server)", u64(1) + name("server") + name("") + u64(0)},
      {R"(\\?\UNC/srv\share)", u64(1) + name("srv") + name("share") + u64(0)},
      {R"(\\?\c:\a\b)", u64(2) + "C" + "a" + "b" + u64(0x5000000000000000)},
      // The drive's separator is read with `/` as `\`; the rest still splits at `\` only.
      {R"(\\?\C:/data/home)", u64(2) + "C" + "/data/home" + u64(0x8000000000000002)},
      {R"(\\?\c:/)", u64(2) + "C" + "/" + u64(0x4000000000000000)},
      {R"(\\?\C:)", u64(2) + "C" + u64(0)},
      {R"(\\?\c:x)", u64(0) + name("c:x") + u64(0)},
      {R"(\\?\c:x/y)", u64(0) + name("c:x/y") + u64(0)},
      {R"(\\.\COM42\x)", u64(3) + name("COM42") + "x" + u64(0x4000000000000000)},
      {R"(//./pipe/a)", u64(3) + name("pipe") + "a" + u64(0x4000000000000000)},
      {R"(\\server\share\a)", u64(4) + name("server") + name("share") + "a" + u64(0x4000000000000000)},
      {R"(//server/share/a)", u64(4) + name("server") + name("share") + "a" + u64(0x4000000000000000)},
      // Without a share there is no UNC prefix: the names are plain components.
      {R"(\\server)", "server" + u64(0x8000000000000001)},
      // A slash among the first four bytes makes it no verbatim path but a UNC one.
      {R"(\\?/x)", u64(4) + name("?") + name("x") + u64(0)},
      {"/tmp/home",
       "tmp"
       "home" +
           u64(0x3000000000000001)},
      {"/tmp/./home/",
       "tmp"
       "home" +
           u64(0x3000000000000001)},
      {"./a",
       "."
       "a" +
           u64(0x5000000000000000)},
      {"", u64(0)},
  };
  // Streams the path so a failure names the case that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(path_feed(c.path), c.feed) << c.path;
  }
}

// Drive-letter case, a trailing separator, a "." component, a doubled separator and forward
// slashes all give one feed and so one name. 59d054cc7717c951 is the SipHash-1-3 the siphash test
// checks for the 24-byte feed of C:\tmp\home.
TEST(HomeTag, EquivalentSpellingsShareOneName) {
  for (const char* path :
       {R"(C:\tmp\home)", R"(c:\tmp\home\)", R"(C:\tmp\.\home)", R"(C:\tmp\\home)", "C:/tmp/home"}) {
    EXPECT_EQ("qim-daemon-seed-" + home_tag_of(path) + ".sock", "qim-daemon-seed-59d054cc7717c951.sock")
        << path;
  }
  // Both paths concatenate to "C" "ab", so only the feed's final word can tell them apart.
  EXPECT_NE(home_tag_of(R"(C:\a\b)"), home_tag_of(R"(C:\ab)"));
  EXPECT_EQ(home_tag_of("/tmp/home"), home_tag_of("/tmp//home/."));
  // Only the drive letter is uppercased; other components keep their case, so these two homes get
  // different sockets.
  EXPECT_NE(home_tag_of("/tmp/home"), home_tag_of("/tmp/Home"));
}

// Traced feed: 02 and seven zeros is the verbatim-drive kind, and 43 is "C". "/data/home" stays
// one component because after the drive only `\` splits. The trailing 0200000000000080 is
// 0x8000000000000002 in little-endian order.
TEST(HomeTag, VerbatimDriveSpelledWithASlash) {
  const std::string feed = path_feed(R"(\\?\C:/data/home)");
  std::string hex;
  for (char b : feed) hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
  EXPECT_EQ(hex, "0200000000000000432f646174612f686f6d650200000000000080");
  EXPECT_EQ("qim-daemon-seed-" + home_tag_of(R"(\\?\C:/data/home)") + ".sock",
            "qim-daemon-seed-bcd46de18ea77a0b.sock");
}

// The tag is zero-padded to sixteen hex digits. This hash starts with 0, so unpadded formatting
// would give fifteen digits and a shorter socket name.
TEST(HomeTag, SmallHashesKeepSixteenDigits) {
  // SipHash-1-3 of this path's feed is 08c4b163a5473abd (checked with CPython's SipHash-1-3).
  EXPECT_EQ(home_tag_of("/tmp/qim-home-17"), "08c4b163a5473abd");
}

// The name is recomputed from QIM_HOME at each call, not cached, so changing the variable changes
// the name. 37 is 16 bytes of "qim-daemon-seed-", plus 16 hex digits, plus 5 of ".sock". The
// variable is removed at the end so later tests don't see it.
TEST(SocketName, FollowsQimHomeAtEveryCall) {
  sys::set_env("QIM_HOME", "/tmp/home");
  const std::string first = socket_name();
  EXPECT_EQ(first, socket_name());
  EXPECT_EQ(first, "qim-daemon-seed-" + home_tag_of("/tmp/home") + ".sock");
  EXPECT_EQ(first.size(), 37u);
  EXPECT_EQ(home_tag(), home_tag_of("/tmp/home"));
  sys::set_env("QIM_HOME", "/tmp/other-home");
  EXPECT_NE(socket_name(), first);
  sys::remove_env("QIM_HOME");
}

// The stream starts with six unread bytes ("unread"). They must still be there afterwards, which
// shows send_hello only writes. Its output must be exactly the 85-byte body run through framed.
TEST(SendHello, WritesTheBrainHelloAndReadsNothing) {
  MemoryStream s("unread");
  ASSERT_TRUE(send_hello(s, Role::Brain));
  const std::string body =
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  EXPECT_EQ(body.size(), 85u);
  EXPECT_EQ(s.output, framed(body));
  EXPECT_EQ(s.unread(), 6u);
}

// Sets `accepted` when recv_hello must succeed with that version and role. Otherwise `error` is
// the expected message, and `inner` says which error type must be attached: a JSON decode error, a
// handshake check, or neither (a wrong frame kind).
struct HelloCase {
  const char* what;
  std::string body;
  std::optional<Hello> accepted;
  std::string error;
  enum class Inner { None, Json, Handshake } inner = Inner::None;
};

// Wraps a payload in a hello envelope with protocol version 1, the form most cases share.
std::string hello_body(std::string_view payload) {
  return R"({"protocol_version":1,"kind":"hello","payload":)" + std::string(payload) + "}";
}

class RecvHello : public ::testing::TestWithParam<HelloCase> {};

// Every rejection must have kind InvalidData. Checking both inner types at once ensures exactly
// the expected one is attached, or none.
TEST_P(RecvHello, ChecksKindPayloadVersionAndRole) {
  const HelloCase& c = GetParam();
  MemoryStream s(framed(c.body));
  auto got = recv_hello(s, Role::Brain);
  EXPECT_TRUE(s.output.empty()) << "recv_hello never writes";
  if (c.accepted) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->protocol_version, c.accepted->protocol_version);
    EXPECT_EQ(got->role, c.accepted->role);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(got.error().message(), c.error);
  EXPECT_EQ(got.error().inner<formats::json::JsonError>() != nullptr, c.inner == HelloCase::Inner::Json);
  EXPECT_EQ(got.error().inner<HandshakeError>() != nullptr, c.inner == HelloCase::Inner::Handshake);
}

using Inner = HelloCase::Inner;

// Taken together, these cases show the rules. The envelope's protocol_version is ignored. The
// payload's version is checked before its role. A repeated key keeps its last value. The role may
// be a string or a one-key map, and its spelling is case-sensitive. The payload may also be a
// two-element array.
INSTANTIATE_TEST_SUITE_P(
    FirstFrames, RecvHello,
    ::testing::Values(
        HelloCase{"brain", hello_body(R"({"protocol_version":1,"role":"brain"})"), Hello(1, Role::Brain), ""},
        HelloCase{"newer version", hello_body(R"({"protocol_version":2,"role":"brain"})"),
                  Hello(2, Role::Brain), ""},
        HelloCase{"positional", hello_body(R"([1,"brain"])"), Hello(1, Role::Brain), ""},
        HelloCase{"extra key", hello_body(R"({"client":"x","protocol_version":1,"role":"brain"})"),
                  Hello(1, Role::Brain), ""},
        HelloCase{"role as unit variant map", hello_body(R"({"protocol_version":1,"role":{"brain":null}})"),
                  Hello(1, Role::Brain), ""},
        HelloCase{"envelope version unchecked",
                  R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
                  Hello(1, Role::Brain), ""},
        HelloCase{"version 0", hello_body(R"({"protocol_version":0,"role":"brain"})"), std::nullopt,
                  "peer protocol version 0 below minimum supported 1", Inner::Handshake},
        HelloCase{"broker", hello_body(R"({"protocol_version":1,"role":"broker"})"), std::nullopt,
                  "expected peer role Brain, got Broker", Inner::Handshake},
        HelloCase{"version is checked first", hello_body(R"({"protocol_version":0,"role":"broker"})"),
                  std::nullopt, "peer protocol version 0 below minimum supported 1", Inner::Handshake},
        HelloCase{"repeated key keeps its last value",
                  hello_body(R"({"protocol_version":1,"role":"brain","role":"broker"})"), std::nullopt,
                  "expected peer role Brain, got Broker", Inner::Handshake},
        HelloCase{"broker as unit variant map",
                  hello_body(R"({"protocol_version":1,"role":{"broker":null}})"), std::nullopt,
                  "expected peer role Brain, got Broker", Inner::Handshake},
        HelloCase{"capitalised role", hello_body(R"({"protocol_version":1,"role":"Brain"})"), std::nullopt,
                  "unknown variant `Brain`, expected `broker` or `brain`", Inner::Json},
        HelloCase{"missing version", hello_body(R"({"role":"brain"})"), std::nullopt,
                  "missing field `protocol_version`", Inner::Json},
        HelloCase{"missing role", hello_body(R"({"protocol_version":1})"), std::nullopt,
                  "missing field `role`", Inner::Json},
        HelloCase{"short array", hello_body(R"([1])"), std::nullopt,
                  "invalid length 1, expected struct Hello with 2 elements", Inner::Json},
        HelloCase{"null payload", hello_body("null"), std::nullopt,
                  "invalid type: null, expected struct Hello", Inner::Json},
        HelloCase{"no payload", R"({"protocol_version":1,"kind":"hello"})", std::nullopt,
                  "invalid type: null, expected struct Hello", Inner::Json},
        HelloCase{"role of another type", hello_body(R"({"protocol_version":1,"role":7})"), std::nullopt,
                  "invalid type: integer `7`, expected string or map", Inner::Json},
        HelloCase{"ping first", R"({"protocol_version":1,"kind":"ping","payload":null})", std::nullopt,
                  R"(expected hello frame, got kind "ping")"},
        HelloCase{"kind written as a literal", R"({"protocol_version":1,"kind":"a\"b\\c\nd"})", std::nullopt,
                  R"(expected hello frame, got kind "a\"b\\c\nd")"},
        HelloCase{"C1 controls escaped", "{\"protocol_version\":1,\"kind\":\"\\u0085\xC2\x9B\"}",
                  std::nullopt, R"(expected hello frame, got kind "\u{85}\u{9b}")"},
        HelloCase{"HELLO", R"({"protocol_version":1,"kind":"HELLO"})", std::nullopt,
                  R"(expected hello frame, got kind "HELLO")"}),
    [](const ::testing::TestParamInfo<HelloCase>& p) {
      // gtest parameter names may hold only letters, digits and underscores, so every other byte
      // becomes '_'. For example, "version 0" becomes "version_0".
      std::string n = p.param.what;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// With an empty stream, the end-of-file error comes back as UnexpectedEof. The header 02 00 00 00
// is read as the length 0x02000000 = 33554432, which is refused before any body is read, so the
// stream needs no body.
TEST(RecvHelloStream, ReadFailuresPassUnchanged) {
  MemoryStream closed;
  auto eof = recv_hello(closed, Role::Brain);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);
  MemoryStream huge(std::string("\x02\x00\x00\x00", 4));
  auto big = recv_hello(huge, Role::Brain);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "frame too large: 33554432 bytes");
}

// Hello(role) fills protocol_version with PROTOCOL_VERSION. A wrong role yields an UnexpectedRole
// detail that carries both the expected and the received role, and its text names the expected
// role first.
TEST(HelloCheck, BrokerIsAcceptedWhenExpected) {
  EXPECT_TRUE(Hello(Role::Broker).check(Role::Broker));
  EXPECT_EQ(Hello(Role::Brain).protocol_version, PROTOCOL_VERSION);
  auto e = Hello(Role::Brain).check(Role::Broker);
  ASSERT_FALSE(e);
  const auto* role = std::get_if<HandshakeError::UnexpectedRole>(&e.error().detail());
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->expected, Role::Broker);
  EXPECT_EQ(role->got, Role::Brain);
  EXPECT_EQ(e.error().to_string(), "expected peer role Broker, got Brain");
}

}  // namespace
}  // namespace qim::daemon
