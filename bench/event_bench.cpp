// Parsing an escaped envelope body, beside the least work the same job needs: copying its bytes. Two
// bodies: chat with markup (an escape every ~11 bytes of the text) and plain prose (a line break every
// ~90), each at 1 KiB to 16 MiB of body, to show the cost per byte stays flat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "event.hpp"

namespace {

enum Body : std::int64_t { Dense, Prose };

constexpr std::int64_t KIB = 1024;
constexpr std::int64_t MIB = 1024 * KIB;

// The envelope of a body of `bytes` made of copies of the body's line.
const std::string& envelope(Body body, std::int64_t bytes) {
  static std::map<std::pair<Body, std::int64_t>, std::string> texts;
  auto [it, fresh] = texts.try_emplace({body, bytes});
  if (fresh) {
    const std::string line = body == Dense ? "Please \"ship\" it: a < b && c > d, then report back.\n"
                                           : "The build finished on the second try, and the report was "
                                             "sent to everyone on the list.\n";
    std::string text;
    text.reserve(static_cast<std::size_t>(bytes) + line.size());
    while (text.size() < static_cast<std::size_t>(bytes)) text += line;
    text.resize(static_cast<std::size_t>(bytes));
    const std::vector<qim::proto::Attr> attrs{{"type", "user-msg"}, {"from", "ruravuze-gw"}};
    it->second = qim::proto::write_event(attrs, text);
  }
  return it->second;
}

const std::string& envelope(const benchmark::State& state) {
  return envelope(static_cast<Body>(state.range(0)), state.range(1));
}

void BM_ParseEvent(benchmark::State& state) {
  const std::string& text = envelope(state);
  for (auto _ : state) {
    auto event = qim::proto::parse_event(text);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BaselineStringCopy(benchmark::State& state) {
  const std::string& text = envelope(state);
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BaselineMemcpy(benchmark::State& state) {
  const std::string& text = envelope(state);
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Body kind by body size; the text measured is the whole envelope, a little longer for the escapes.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"body", "bytes"});
  for (const Body body : {Dense, Prose}) {
    for (const std::int64_t bytes : {KIB, 64 * KIB, MIB, 16 * MIB}) b->Args({body, bytes});
  }
}

}  // namespace

BENCHMARK(BM_BaselineMemcpy)->Apply(Sizes);
BENCHMARK(BM_BaselineStringCopy)->Apply(Sizes);
BENCHMARK(BM_ParseEvent)->Apply(Sizes);

BENCHMARK_MAIN();
