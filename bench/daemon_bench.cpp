// Seed daemon benchmarks. Baseline: a bare AF_UNIX server with a thread per connection that echoes
// each length-prefixed message, so every daemon case has a twin that moves the same bytes over the same
// kind of connection and does nothing else. The seed round trips' twin has the same client as the
// daemon's (envelopes written and read with the codec), so the ratio is the server's work alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "codec.hpp"
#include "seedmap.hpp"
#include "transport.hpp"

namespace {

using namespace qim;
using daemon::Envelope;
using daemon::Value;

std::string bench_name(std::string_view what) {
  return "qim-bench-" + std::string(what) + "-" + std::to_string(::getpid());
}

// One daemon for the whole run.
const std::string& daemon_name() {
  static const std::string name = [] {
    std::string n = bench_name("daemon");
    std::thread([n] { (void)daemon::serve(n, std::make_shared<daemon::SeedMap>()); }).detach();
    while (!daemon::ping_daemon(n)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n;
  }();
  return name;
}

bool echo_one(sys::LocalStream& s) {
  std::byte len[4];
  if (!sys::read_exact(s, len)) return false;
  std::size_t n = 0;
  for (std::byte b : len) n = (n << 8) | std::to_integer<std::size_t>(b);
  std::string body(n, '\0');
  if (!sys::read_exact(s, std::as_writable_bytes(std::span(body)))) return false;
  // One vectored write, as the daemon's codec sends a frame.
  std::span<const std::byte> reply[] = {std::span(len), std::as_bytes(std::span(body))};
  return sys::write_all_vectored(s, reply) && s.flush();
}

// The baseline server: accept, and echo frames on a detached thread per connection until it closes.
const std::string& echo_name() {
  static const std::string name = [] {
    std::string n = bench_name("echo");
    auto listener = std::make_shared<sys::LocalListener>(std::move(*sys::LocalListener::bind(n)));
    std::thread([listener] {
      for (;;) {
        auto s = listener->accept();
        if (!s) return;
        std::thread([s = std::move(*s)]() mutable {
          while (echo_one(s)) {
          }
        }).detach();
      }
    }).detach();
    return n;
  }();
  return name;
}

std::string frame_bytes(const Envelope& e) {
  std::string body = daemon::envelope_json(e);
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  return out + body;
}

// Sends `frame` and reads one frame of the same length back.
void bare_round_trip(sys::LocalStream& s, const std::string& frame, std::string& buf) {
  if (!sys::write_all(s, std::as_bytes(std::span(frame))) || !s.flush()) std::abort();
  buf.resize(frame.size());
  if (!sys::read_exact(s, std::as_writable_bytes(std::span(buf)))) std::abort();
}

void BM_PingDaemon(benchmark::State& state) {
  const std::string& name = daemon_name();
  for (auto _ : state) {
    if (!daemon::ping_daemon(name)) state.SkipWithError("ping failed");
  }
}
BENCHMARK(BM_PingDaemon)->UseRealTime();

// Connect, one request, one reply, close: the ping's exchange without hello, envelope or parsing.
void BM_BareConnectRequestReply(benchmark::State& state) {
  const std::string& name = echo_name();
  const std::string ping = frame_bytes(Envelope("ping", nullptr));
  std::string buf;
  for (auto _ : state) {
    auto s = sys::LocalStream::connect(name);
    if (!s) std::abort();
    bare_round_trip(*s, ping, buf);
  }
}
BENCHMARK(BM_BareConnectRequestReply)->UseRealTime();

Value seed_payload(std::uint32_t pid) {
  return store::seed_to_value(
      store::Seed{pid, "session-" + std::to_string(pid), "/home/user/work", "2024-01-01T00:00:00Z"});
}

// A seed_put and a seed_take as a client makes them: each envelope built, written and its reply read
// with the codec.
void put_take(sys::LocalStream& s, std::uint32_t pid) {
  if (!daemon::write_frame(s, Envelope("seed_put", seed_payload(pid))) || !daemon::read_frame(s))
    std::abort();
  if (!daemon::write_frame(s, Envelope("seed_take", Value{{"parent_pid", pid}})) || !daemon::read_frame(s)) {
    std::abort();
  }
}

// seed_put then seed_take of the same seed on one greeted connection per thread.
void BM_SeedPutTake(benchmark::State& state) {
  auto s = daemon::connect_brain(daemon_name());
  if (!s) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto base = static_cast<std::uint32_t>(state.thread_index()) << 20;
  std::uint32_t i = 0;
  for (auto _ : state) put_take(*s, base + (i++ & 0xfffff));
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SeedPutTake)->UseRealTime();
BENCHMARK(BM_SeedPutTake)->Threads(16)->UseRealTime();
BENCHMARK(BM_SeedPutTake)->Threads(64)->UseRealTime();

// The same two exchanges, frame for frame and with the same client work, against the echo server.
void BM_EchoPutTake(benchmark::State& state) {
  auto s = sys::LocalStream::connect(echo_name());
  if (!s) {
    state.SkipWithError("connect failed");
    return;
  }
  const auto base = static_cast<std::uint32_t>(state.thread_index()) << 20;
  std::uint32_t i = 0;
  for (auto _ : state) put_take(*s, base + (i++ & 0xfffff));
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_EchoPutTake)->UseRealTime();
BENCHMARK(BM_EchoPutTake)->Threads(16)->UseRealTime();
BENCHMARK(BM_EchoPutTake)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
