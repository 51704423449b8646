// Parsing a 16 MiB escaped envelope body, beside the least work the same job needs: copying its bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "event.hpp"

namespace {

constexpr std::size_t BODY_BYTES = 16u << 20;

// A chat-like body: mostly plain words, with line breaks, quotes and markup characters now and then.
const std::string& envelope() {
  static const std::string text = [] {
    const std::string line = "Please \"ship\" it: a < b && c > d, then report back.\n";
    std::string body;
    body.reserve(BODY_BYTES + line.size());
    while (body.size() < BODY_BYTES) body += line;
    const std::vector<qim::proto::Attr> attrs{{"type", "user-msg"}, {"from", "ruravuze-gw"}};
    return qim::proto::write_event(attrs, body);
  }();
  return text;
}

void BM_ParseEvent(benchmark::State& state) {
  const std::string& text = envelope();
  for (auto _ : state) {
    auto event = qim::proto::parse_event(text);
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BaselineStringCopy(benchmark::State& state) {
  const std::string& text = envelope();
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BaselineMemcpy(benchmark::State& state) {
  const std::string& text = envelope();
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_BaselineMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineStringCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEvent)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
