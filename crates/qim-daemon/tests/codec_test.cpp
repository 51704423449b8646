// The frame codec and the Envelope's JSON form, over an in-memory stream.
#include "codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_stream.hpp"

namespace qim::daemon {
namespace {

using sys::IoErrorKind;
using ::testing::EndsWith;
using testing::framed;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::MemoryStream;

// The compact JSON of Envelope("ping", nullptr): 51 bytes, with fields in the order
// protocol_version, kind, payload.
constexpr std::string_view PING_BODY = R"({"protocol_version":1,"kind":"ping","payload":null})";

// The Envelope whose compact JSON is exactly `len` bytes: a string payload padded to fit.
Envelope envelope_of_length(std::size_t len) {
  // This template with an empty string payload is 46 bytes, so `len` must be at least 46; the 'a'
  // padding needs no escaping, keeping the body exactly `len` bytes.
  const std::string frame = R"({"protocol_version":1,"kind":"x","payload":""})";
  return Envelope("x", std::string(len - frame.size(), 'a'));
}

// 51 is 0x33, sent as a 4-byte big-endian length; prefix and body together make a single 55-byte
// write followed by one flush.
TEST(WriteFrame, PingAndPongTravelAsLengthThenCompactBody) {
  for (std::string_view kind : {"ping", "pong"}) {
    MemoryStream s;
    ASSERT_TRUE(write_frame(s, Envelope(kind, nullptr)));
    std::string body = R"({"protocol_version":1,"kind":")" + std::string(kind) + R"(","payload":null})";
    EXPECT_EQ(body.size(), 51u);
    EXPECT_EQ(s.output, std::string("\x00\x00\x00\x33", 4) + body);
    EXPECT_EQ(s.write_sizes, (std::vector<std::size_t>{55})) << "length and body go out in one write";
    EXPECT_EQ(s.flushes, 1);
  }
}

TEST(WriteFrame, PayloadKeepsInsertionOrderAndStandardEscapes) {
  Value payload = Value::object();
  payload["z"] = 1;
  payload["a"] = "q\"\n\u00e9";
  MemoryStream s;
  ASSERT_TRUE(write_frame(s, Envelope("k\"", payload)));
  EXPECT_EQ(s.output.substr(4),
            "{\"protocol_version\":1,\"kind\":\"k\\\"\",\"payload\":{\"z\":1,\"a\":\"q\\\"\\n\u00e9\"}}");
}

// MAX_FRAME_LEN is 2^24, whose length prefix is 01 00 00 00. One byte more is refused before
// anything is written, so there is neither output nor a flush.
TEST(WriteFrame, LargestBodyPassesAndOneMoreByteWritesNothing) {
  MemoryStream ok;
  ASSERT_TRUE(write_frame(ok, envelope_of_length(MAX_FRAME_LEN)));
  EXPECT_EQ(ok.output.size(), FRAME_LEN_BYTES + MAX_FRAME_LEN);
  EXPECT_EQ(ok.output.substr(0, 4), std::string("\x01\x00\x00\x00", 4));

  MemoryStream refused;
  auto r = write_frame(refused, envelope_of_length(MAX_FRAME_LEN + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "frame too large: 16777217 bytes");
  EXPECT_TRUE(refused.output.empty());
  EXPECT_EQ(refused.flushes, 0);
}

// `chunk` caps the bytes each write accepts and `interrupt_every_other` injects interruptions
// between them; the frame must still arrive whole.
TEST(WriteFrame, StreamFailures) {
  {
    SCOPED_TRACE("interrupted and short writes are retried");
    MemoryStream s;
    s.chunk = 3;
    s.interrupt_every_other = true;
    ASSERT_TRUE(write_frame(s, Envelope("ping", nullptr)));
    EXPECT_EQ(s.output, framed(PING_BODY));
  }
  // A short write goes on where it stopped, inside the length, across into the body or inside it.
  for (std::size_t chunk : {1u, 3u, 5u, 54u}) {
    SCOPED_TRACE("short writes of " + std::to_string(chunk));
    MemoryStream s;
    s.chunk = chunk;
    ASSERT_TRUE(write_frame(s, Envelope("ping", nullptr)));
    EXPECT_EQ(s.output, framed(PING_BODY));
    const std::size_t whole = framed(PING_BODY).size();
    // For the 55-byte frame, chunk 54 gives writes [54, 1], chunk 5 gives eleven writes of 5, and
    // chunk 3 gives eighteen writes of 3 then one of 1.
    std::vector<std::size_t> expected(whole / chunk, chunk);
    if (whole % chunk != 0) expected.push_back(whole % chunk);
    EXPECT_EQ(s.write_sizes, expected);
  }
  // Whether the stream stops taking bytes inside the length prefix (after 0 or 2) or inside the
  // body (after 20), the failure is WriteZero with the same message.
  for (std::size_t capacity : {0u, 2u, 20u}) {
    SCOPED_TRACE(capacity);
    MemoryStream s;
    s.write_capacity = capacity;
    auto r = write_frame(s, Envelope("ping", nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
    EXPECT_EQ(r.error().message(), "failed to write whole buffer");
  }
  {
    // Any other error kind reaches the caller unchanged, with the stream's own message.
    SCOPED_TRACE("other errors pass unchanged");
    MemoryStream s;
    s.write_error = IoErrorKind::BrokenPipe;
    auto r = write_frame(s, Envelope("ping", nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(r.error().message(), "scripted write failure");
  }
}

// The serializer's type_error is kept as the inner error, and nothing is written, so the UTF-8
// check happens before any byte reaches the stream.
TEST(WriteFrame, PayloadThatIsNotUtf8IsInvalidDataAndWritesNothing) {
  MemoryStream s;
  auto r = write_frame(s, Envelope("x", std::string("\xff")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_NE(r.error().inner<nlohmann::json::type_error>(), nullptr);
  EXPECT_EQ(r.error().message(), "invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_TRUE(s.output.empty());
}

// Two frames are read one byte at a time with interruptions; each read stops exactly at its
// frame's end, so a third read meets end of stream as UnexpectedEof.
TEST(ReadFrame, RoundTripsThroughPiecesAndInterruptions) {
  Value payload = {{"seed", {{"parent_pid", 7}, {"session_id", "s"}}}};
  MemoryStream out;
  ASSERT_TRUE(write_frame(out, Envelope("seed_result", payload)));
  ASSERT_TRUE(write_frame(out, Envelope("pong", nullptr)));
  MemoryStream in(out.output);
  in.chunk = 1;
  in.interrupt_every_other = true;
  auto first = read_frame(in);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->kind, "seed_result");
  EXPECT_EQ(*first->payload, payload);
  EXPECT_EQ(first->payload->dump(), payload.dump()) << "key order kept";
  auto second = read_frame(in);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, "pong");
  EXPECT_TRUE(second->payload->is_null());
  auto end = read_frame(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST(ReadFrame, LengthLimits) {
  {
    SCOPED_TRACE("a body of exactly MAX_FRAME_LEN bytes is read");
    MemoryStream out;
    ASSERT_TRUE(write_frame(out, envelope_of_length(MAX_FRAME_LEN)));
    MemoryStream in(out.output);
    auto e = read_frame(in);
    ASSERT_TRUE(e) << e.error().to_string();
    // The payload is the body minus the 46-byte template: 16777216 - 46 characters.
    EXPECT_EQ(e->payload->get_ref<const std::string&>().size(), MAX_FRAME_LEN - 46);
  }
  {
    SCOPED_TRACE("one more is refused and the body stays unread");
    // The length 01 00 00 01 is 16777217, one over the limit; only the 4 length bytes are
    // consumed, leaving all 100 body bytes unread.
    MemoryStream in(std::string("\x01\x00\x00\x01", 4) + std::string(100, ' '));
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.error().message(), "frame too large: 16777217 bytes");
    EXPECT_EQ(in.unread(), 100u);
  }
  {
    SCOPED_TRACE("the largest length field");
    // The largest 32-bit length, 4294967295, is refused with no body present at all.
    MemoryStream in(std::string("\xff\xff\xff\xff", 4));
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "frame too large: 4294967295 bytes");
  }
}

// Counts the bytes each read may fill, so a reader that makes room for more than has arrived shows.
class TrickleStream final : public sys::ByteStream {
 public:
  explicit TrickleStream(std::string input) : input_(std::move(input)) {}
  std::expected<std::size_t, sys::IoError> read(std::span<std::byte> buf) override {
    largest_offer = std::max(largest_offer, buf.size());
    const std::size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::expected<std::size_t, sys::IoError> write(std::span<const std::byte> buf) override {
    return buf.size();
  }
  std::size_t largest_offer = 0;

 private:
  std::string input_;
  std::size_t pos_ = 0;
};

TEST(ReadFrame, RoomForTheBodyGrowsWithWhatArrives) {
  {
    SCOPED_TRACE("a peer that announces the largest body and sends a few bytes holds little");
    // The length announces 16777216 bytes but only 21 follow; the reader must offer at most 64 KiB
    // per read, not the announced size, before failing with UnexpectedEof.
    TrickleStream in(std::string("\x01\x00\x00\x00", 4) + R"({"protocol_version":1)");
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_LE(in.largest_offer, std::size_t{1} << 16);
  }
  {
    SCOPED_TRACE("a large body still arrives whole");
    MemoryStream out;
    ASSERT_TRUE(write_frame(out, envelope_of_length(3 << 20)));
    TrickleStream in(out.output);
    auto e = read_frame(in);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->payload->get_ref<const std::string&>().size(), (3u << 20) - 46);
    // A 3 MiB body still arrives whole, while no single read is offered more than 2 MiB.
    EXPECT_LE(in.largest_offer, std::size_t{2} << 20);
  }
}

TEST(ReadFrame, ABodyInManyPiecesFailsAsAWholeOne) {
  // The body reaches the reader 64 KiB at a time; a fault anywhere still reads the rest of the body, so
  // the next frame is where it was, and a stream that ends inside the body is still the stream's error.
  const std::string filler(200000, 'a');
  // The unquoted `x` is at column 30, since the 29 characters before it end with `"kind":`.
  const std::string bad_early = R"({"protocol_version":1,"kind":x")" + filler + R"("})";
  const std::string bad_late =
      R"({"protocol_version":1,"kind":"x","payload":")" + filler + "\",\n\"kind\":\"y\"}";
  {
    MemoryStream in(framed(bad_early) + framed(PING_BODY));
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(e.error().message(), parse_envelope(bad_early).error().to_string());
    EXPECT_THAT(e.error().message(), ::testing::EndsWith(" at line 1 column 30"));
    // Despite the parse fault, the whole 200000-byte body was consumed, so the ping frame right
    // after it reads cleanly.
    auto next = read_frame(in);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->kind, "ping");
  }
  {
    MemoryStream in(framed(bad_late));
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "duplicate field `kind` at line 2 column 6");
  }
  {
    // The cut at 100000 bytes lands inside the body; even though the syntax fault lies within its
    // first 30 bytes, the stream's UnexpectedEof is what is reported.
    MemoryStream in(framed(bad_early).substr(0, 100000));
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.error().message(), "failed to fill whole buffer");
  }
  {
    // A complete value whose announced body goes on past the end of the stream.
    std::string cut = framed(std::string(PING_BODY) + std::string(100000, ' '));
    // The JSON value itself is complete, but the announced trailing spaces are 10 bytes short,
    // which still fails as UnexpectedEof.
    MemoryStream in(cut.substr(0, cut.size() - 10));
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
  }
}

TEST(ReadFrame, ShortStreamsFailToFillTheBuffer) {
  // The cases are no bytes at all, half a length prefix, and a whole prefix followed by 16 of the
  // 51 body bytes.
  const std::string cases[] = {"", std::string("\x00\x00", 2), framed(PING_BODY).substr(0, 20)};
  for (const auto& input : cases) {
    SCOPED_TRACE(input.size());
    MemoryStream in(input);
    auto e = read_frame(in);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.error().message(), "failed to fill whole buffer");
  }
}

// `ok` chooses which fields are checked: kind, version and payload (as its compact dump) on
// success, or the error text on failure.
struct EnvelopeCase {
  std::string body;
  bool ok;
  std::string kind;
  std::string payload;
  std::uint32_t version;
  std::string error;  // when not empty, the message before " at line"
};

EnvelopeCase Reads(std::string body, std::string kind, std::string payload, std::uint32_t version = 1) {
  return {std::move(body), true, std::move(kind), std::move(payload), version, {}};
}
EnvelopeCase Fails(std::string body, std::string error = {}) {
  return {std::move(body), false, {}, {}, 0, std::move(error)};
}

// The parser's message for a NUL following a complete value; cases compare only the part before "
// at line".
const std::string TRAILING_NUL =
    "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";

class EnvelopeReading : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeReading, FollowsTheRecordRules) {
  const EnvelopeCase& c = GetParam();
  MemoryStream in(framed(c.body));
  auto e = read_frame(in);
  // Every refusal must be InvalidData, end with a line and column position, and carry the parser's
  // JsonError as its inner error.
  if (!c.ok) {
    ASSERT_FALSE(e) << e->kind;
    EXPECT_EQ(e.error().kind(), IoErrorKind::InvalidData);
    EXPECT_THAT(e.error().message(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
    if (!c.error.empty()) {
      EXPECT_THAT(e.error().message(), ::testing::StartsWith(c.error + " at line "));
    }
    EXPECT_NE(e.error().inner<formats::json::JsonError>(), nullptr);
    return;
  }
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->protocol_version, c.version);
  EXPECT_EQ(e->kind, c.kind);
  EXPECT_EQ(e->payload->dump(), c.payload);
}

// Field order is free, and unknown fields are ignored, even one named `kind` nested inside
// another. The array form takes two or three elements. A missing payload reads as null. Trailing
// whitespace is allowed, but any other trailing text is not. Duplicate keys inside the payload
// keep the last value, while duplicate envelope fields are refused. The version must fit 32 bits
// unsigned. A payload of 128 nested arrays is one level too deep.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeReading,
    ::testing::Values(
        Reads(std::string(PING_BODY), "ping", "null"),
        Reads(R"({"protocol_version":1,"kind":"ping"})", "ping", "null"),
        Reads(R"({"payload":[1],"kind":"PING","protocol_version":7})", "PING", "[1]", 7),
        Reads(R"({"protocol_version":1,"x":[1,2],"kind":"ping","y":{"kind":5}})", "ping", "null"),
        Reads(R"({"protocol_version":4294967295,"kind":""})", "", "null", 4294967295u),
        Reads(R"([1,"ping"])", "ping", "null"),
        Reads(R"([1,"seed_take",{"parent_pid":3}])", "seed_take", R"({"parent_pid":3})"),
        Reads(std::string(PING_BODY) + " \n\t", "ping", "null"),
        Reads(R"({"protocol_version":1,"kind":"a","payload":{"k":1,"k":2}})", "a", R"({"k":2})"),
        Fails(R"({"kind":"ping","payload":null})", "missing field `protocol_version`"),
        Fails(R"({})", "missing field `protocol_version`"),
        Fails(R"({"protocol_version":1})", "missing field `kind`"),
        Fails(R"({"protocol_version":1,"kind":"a","kind":"b"})", "duplicate field `kind`"),
        Fails(R"({"protocol_version":1,"protocol_version":1,"kind":"a"})",
              "duplicate field `protocol_version`"),
        Fails(R"({"protocol_version":1,"kind":"a","payload":1,"payload":2})", "duplicate field `payload`"),
        Fails(R"([1])", "invalid length 1, expected struct Envelope with 3 elements"),
        Fails(R"([])", "invalid length 0, expected struct Envelope with 3 elements"),
        Fails(R"([1,"a",null,4])"),
        Fails(R"("ping")", R"(invalid type: string "ping", expected struct Envelope)"),
        Fails(R"(5)", "invalid type: integer `5`, expected struct Envelope"),
        Fails(R"(null)", "invalid type: null, expected struct Envelope"),
        Fails(R"({"protocol_version":-1,"kind":"a"})"),
        Fails(R"({"protocol_version":4294967296,"kind":"a"})"),
        Fails(R"({"protocol_version":"1","kind":"a"})"), Fails(R"({"protocol_version":1.5,"kind":"a"})"),
        Fails(R"({"protocol_version":1,"kind":5})"), Fails(std::string(PING_BODY) + " {}"),
        Fails(std::string(PING_BODY) + "x"), Fails(""), Fails("   "),
        // A NUL ends the parser's reading as the end of the text would; the bytes after it still count.
        Fails(R"({"protocol_version":1,"kind":"ping"})" + std::string(1, '\0') +
                  R"({"protocol_version":1,"kind":"stop"})",
              TRAILING_NUL),
        Fails(std::string(PING_BODY) + std::string(1, '\0'), TRAILING_NUL),
        Fails(std::string("{}\0", 3), TRAILING_NUL),
        Fails(R"({"protocol_version":1,"kind":"a","payload":[1e400]})", "number overflow parsing '1e400'"),
        Fails("{\"protocol_version\":1,\"kind\":\"\xff\"}"),
        Fails(R"({"protocol_version":1,"kind":"a","payload":)" + std::string(128, '[') +
              std::string(128, ']') + "}")));

// The envelope object plus 127 nested arrays makes 128 levels, which is accepted, whereas the
// 128-array payload above makes 129 and fails.
TEST(EnvelopeReading, DepthLimitAllowsNestingUpTo128) {
  // The envelope object itself is one level, so its payload may nest 127 deep.
  std::string ok =
      R"({"protocol_version":1,"kind":"a","payload":)" + std::string(127, '[') + std::string(127, ']') + "}";
  MemoryStream in(framed(ok));
  auto e = read_frame(in);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->kind, "a");
}

TEST(EnvelopeReading, PositionsNameTheLineAndColumnOfTheFault) {
  MemoryStream in(framed("{\"protocol_version\":1,\n\"kind\":\"a\",\n\"kind\":\"b\"}"));
  auto e = read_frame(in);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), ::testing::StartsWith("duplicate field `kind` at line 3 column "));
}

TEST(Envelope, NewSetsTheProtocolVersion) {
  // The constructor fills protocol_version with PROTOCOL_VERSION; the payload is kept as given.
  Envelope e("seed_put", Value{{"a", 1}});
  EXPECT_EQ(e.protocol_version, PROTOCOL_VERSION);
  EXPECT_EQ(e.kind, "seed_put");
  EXPECT_EQ(*e.payload, (Value{{"a", 1}}));
}

}  // namespace
}  // namespace qim::daemon
