// The daemon's request handling fed arbitrary bytes: handle_connection over a socketpair whose client
// side holds the input, and every reply checked, byte for byte, against what a model of the command set
// built from the codec and the record readers expects for the same input.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec.hpp"
#include "seedmap.hpp"
#include "transport.hpp"

namespace {

using namespace qim;

// Reads from the input bytes, as the daemon's socket would deliver them.
class InputStream final : public sys::ByteStream {
 public:
  explicit InputStream(std::span<const std::byte> in) : in_(in) {}
  std::expected<std::size_t, sys::IoError> read(std::span<std::byte> buf) override {
    const std::size_t n = std::min(buf.size(), in_.size());
    std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    return n;
  }
  std::expected<std::size_t, sys::IoError> write(std::span<const std::byte> buf) override {
    return buf.size();
  }

 private:
  std::span<const std::byte> in_;
};

// The reply bodies the daemon owes this input: after a hello, seed_put and seed_take answer from a map of
// their own, ping and stop answer with their kinds, anything unreadable ends the connection.
std::vector<std::string> expected_replies(std::span<const std::byte> input) {
  std::vector<std::string> replies;
  InputStream in(input);
  if (!daemon::recv_hello(in, daemon::Role::Brain)) return replies;
  std::map<std::uint32_t, store::Seed> seeds;
  auto body = [](const daemon::Envelope& e) { return daemon::envelope_json(e); };
  for (;;) {
    auto request = daemon::read_frame(in);
    if (!request) return replies;
    const std::string& kind = request->kind;
    if (kind == "seed_put") {
      auto seed = store::seed_from_value(request->payload);
      if (!seed) return replies;
      auto reply = daemon::frame_body(daemon::seed_result_envelope(daemon::SeedResult{*seed}));
      if (!reply) return replies;
      seeds.insert_or_assign(seed->parent_pid, *seed);
      replies.push_back(std::move(*reply));
    } else if (kind == "seed_take") {
      auto req = daemon::read_take_req(request->payload);
      if (!req) return replies;
      daemon::SeedResult result;
      if (auto it = seeds.find(req->parent_pid); it != seeds.end()) {
        result.seed = std::move(it->second);
        seeds.erase(it);
      }
      replies.push_back(body(daemon::seed_result_envelope(result)));
    } else if (kind == "stop") {
      replies.push_back(body(daemon::Envelope("stopping", nullptr)));
      return replies;
    } else if (kind == "ping") {
      replies.push_back(body(daemon::Envelope("pong", nullptr)));
    }
  }
}

// What a socket's buffer takes without a reader, with room to spare.
constexpr std::size_t UNREAD_ROOM = 32 * 1024;
constexpr std::size_t UNREAD_REPLIES = 32;

[[noreturn]] void mismatch(const std::string& what) {
  std::fprintf(stderr, "reply mismatch: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A stop tries one connection to this name; nothing listens there.
  static const std::string name = "qim-fuzz-daemon-nowhere-" + std::to_string(::getpid());
  const std::span input(reinterpret_cast<const std::byte*>(data), size);
  const std::vector<std::string> expected = expected_replies(input);
  std::size_t reply_bytes = 0;
  for (const auto& r : expected) reply_bytes += r.size() + daemon::FRAME_LEN_BYTES;

  daemon::SeedMap map;  // fresh for each input, so memory stays bounded by the input
  daemon::StopFlag stop;
  auto ends = sys::LocalStream::pair();
  if (!ends) std::abort();
  sys::LocalStream client = std::move(ends->first);
  auto handle = [server = std::move(ends->second), &map, &stop]() mutable {
    (void)daemon::handle_connection(std::move(server), map, stop, name);
  };
  auto send_input = [&] {
    // The daemon may close early (a refused hello, an unreadable payload): the write then fails.
    (void)sys::write_all(client, input);
    (void)client.shutdown_write();
  };
  // Most inputs and their replies fit the sockets' buffers: then one thread does it all in turn, and
  // only the rest need a writer and a handler running beside the reader.
  std::thread writer, handler;
  if (size <= UNREAD_ROOM) {
    send_input();
  } else {
    writer = std::thread(send_input);
  }
  if (size <= UNREAD_ROOM && reply_bytes <= UNREAD_ROOM && expected.size() <= UNREAD_REPLIES) {
    handle();
  } else {
    handler = std::thread(std::move(handle));
  }

  std::size_t index = 0;
  for (;; ++index) {
    std::byte len[daemon::FRAME_LEN_BYTES];
    auto head = sys::read_exact(client, len);
    if (!head) {
      if (head.error().kind() != sys::IoErrorKind::UnexpectedEof) mismatch(head.error().to_string());
      break;
    }
    std::size_t n = 0;
    for (std::byte b : len) n = (n << 8) | std::to_integer<std::size_t>(b);
    if (index >= expected.size()) mismatch("a reply beyond the " + std::to_string(expected.size()) + " owed");
    if (n != expected[index].size())
      mismatch("reply " + std::to_string(index) + " has length " + std::to_string(n));
    std::string got(n, '\0');
    if (!sys::read_exact(client, std::as_writable_bytes(std::span(got)))) mismatch("a reply cut short");
    if (got != expected[index]) mismatch(got + " in place of " + expected[index]);
    // Each reply is also a frame that a client reads, of a kind that the daemon sends.
    const std::string frame = std::string(reinterpret_cast<const char*>(len), sizeof len) + got;
    InputStream again(std::as_bytes(std::span(frame)));
    auto envelope = daemon::read_frame(again);
    if (!envelope ||
        (envelope->kind != "seed_result" && envelope->kind != "pong" && envelope->kind != "stopping")) {
      mismatch("reply " + got + " is not a daemon frame");
    }
  }
  if (index != expected.size())
    mismatch(std::to_string(index) + " replies of " + std::to_string(expected.size()));
  if (writer.joinable()) writer.join();
  if (handler.joinable()) handler.join();
  return 0;
}
