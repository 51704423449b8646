// read_frame of about 16 MiB bodies beside nlohmann's parse of the same bytes: nlohmann::json::parse is
// the speed baseline, nlohmann::ordered_json::parse the memory baseline. Every case reports the peak of
// heap bytes in use while one read runs (`peak_MiB`), counted by the replaced global allocator below.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fmt/format.h>

#include "codec.hpp"

namespace {

// Counts the usable bytes of every block handed out by the replaced operator new and not yet
// freed; g_peak holds the highest count since run last reset it. Relaxed order is enough because
// only the counts are read, never other data through them.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

// Asks malloc for at least one byte, so new of size zero still returns a distinct non-null
// pointer. It counts malloc_usable_size rather than n, so counted_free can subtract the same
// amount without being told the requested size.
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now =
      g_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  // Raises g_peak only while this count is higher. A failed compare_exchange_weak reloads peak, so
  // the loop ends once another thread has stored a larger value or this one lands; spurious
  // failures simply retry.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The usable size is read before free, because the block can't be asked about afterwards.
  g_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The sized forms ignore the size and go through counted_free, so each release subtracts exactly
// what counted_alloc added.
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}

namespace {

constexpr std::size_t TARGET_BYTES = 16u << 20;

// Serves a borrowed string as a ByteStream: each read copies the next bytes and returns 0 once all
// are used; writes are dropped. The string must outlive the stream, which frame_of's static
// strings do.
class BytesStream final : public qim::sys::ByteStream {
 public:
  explicit BytesStream(const std::string& data) : data_(data) {}
  std::expected<std::size_t, qim::sys::IoError> read(std::span<std::byte> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::expected<std::size_t, qim::sys::IoError> write(std::span<const std::byte> buf) override {
    return buf.size();
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

std::string envelope_around(const std::string& payload) {
  return R"({"protocol_version":1,"kind":"ping","payload":)" + payload + "}";
}

// The bodies: one long string, many seed-like records, one object of 20,000 keys, small integers.
std::string body(int which) {
  // Keeps 64 bytes for envelope_around's 47 bytes of wrapper, so every body stays under 16 MiB.
  const std::size_t room = TARGET_BYTES - 64;
  std::string p;
  p.reserve(room + 256);
  switch (which) {
    case 0:
      p = '"' + std::string(room - 2, 'x') + '"';
      break;
    case 1:
      p = "[";
      for (std::uint32_t i = 0; p.size() < room - 200; ++i) {
        if (i) p += ',';
        p += fmt::format(
            R"({{"parent_pid":{},"session_id":"sid-{:08}","cwd":"/home/user/project/{}","created":"2026-12-15T22:{:02}:00Z"}})",
            1000 + i, i, i % 97, i % 60);
      }
      p += ']';
      break;
    case 2: {
      // Each entry adds 15 bytes besides its value (key, quotes, colon, comma). For example, room
      // = 16777152 gives 838 - 16 = 822 bytes per value.
      const std::size_t value_len = room / 20000 - 16;
      p = "{";
      for (int i = 0; i < 20000; ++i) {
        if (i) p += ',';
        p += fmt::format(R"("key-{:05}":"{}")", i, std::string(value_len, 'v'));
      }
      p += '}';
      break;
    }
    default:
      p = "[0";
      while (p.size() < room - 2) p += ",0";
      p += ']';
      break;
  }
  return envelope_around(p);
}

// Empty marks a body not yet built. The benchmarks call this before run, so building 16 MiB is
// neither timed nor counted in the peak.
const std::string& body_of(int which) {
  static std::string bodies[4];
  if (bodies[which].empty()) bodies[which] = body(which);
  return bodies[which];
}

// Puts the body's length in front as 4 big-endian bytes. For example, the long_string body of
// 16777199 bytes gets 00 FF FF EF.
const std::string& frame_of(int which) {
  static std::string frames[4];
  if (frames[which].empty()) {
    const std::string& b = body_of(which);
    const auto n = static_cast<std::uint32_t>(b.size());
    frames[which] = {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                     static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
    frames[which] += b;
  }
  return frames[which];
}

const char* const CASE_NAMES[] = {"long_string", "records", "keys_20000", "small_integers"};

// Before each read, g_peak is reset to the bytes already in use, so g_peak minus before is the
// most heap the read added. The result dies inside read, and the largest of these across
// iterations is reported. Bytes processed counts the body only, so all three readers are rated on
// the same size.
template <class Read>
void run(benchmark::State& state, Read&& read) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(CASE_NAMES[which]);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_in_use.load(std::memory_order_relaxed);
    g_peak.store(before, std::memory_order_relaxed);
    read(which);
    peak = std::max(peak, g_peak.load(std::memory_order_relaxed) - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1u << 20);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body_of(which).size()));
}

void BM_ReadFrame(benchmark::State& state) {
  (void)frame_of(static_cast<int>(state.range(0)));
  run(state, [](int which) {
    // A fresh stream each iteration starts reading at the frame's first byte.
    BytesStream in(frame_of(which));
    auto envelope = qim::daemon::read_frame(in);
    if (!envelope) std::abort();
    benchmark::DoNotOptimize(envelope);
  });
}

void BM_BaselineJsonParse(benchmark::State& state) {
  (void)body_of(static_cast<int>(state.range(0)));
  run(state, [](int which) {
    auto value = nlohmann::json::parse(body_of(which));
    benchmark::DoNotOptimize(value);
  });
}

void BM_BaselineOrderedJsonParse(benchmark::State& state) {
  (void)body_of(static_cast<int>(state.range(0)));
  run(state, [](int which) {
    auto value = nlohmann::ordered_json::parse(body_of(which));
    benchmark::DoNotOptimize(value);
  });
}

}  // namespace

// DenseRange(0, 3) yields the four case indexes that CASE_NAMES and the cached arrays are sized
// for.
BENCHMARK(BM_BaselineJsonParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineOrderedJsonParse)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrame)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
