// Parse time of a large generated manifest: this project's TOML reader beside toml++ reading the same
// text (toml++ builds a comparable tree of tables, arrays and values with source positions).
#include <benchmark/benchmark.h>

#include <string>

#include <toml++/toml.h>

#include "manifest_gen.hpp"
#include "toml.hpp"

namespace {

const std::string& manifest() {
  static const std::string text = generate_large_manifest(1 << 20);
  return text;
}

void BM_QimToml(benchmark::State& state) {
  const std::string& text = manifest();
  for (auto _ : state) {
    auto doc = qim::formats::toml::parse(text);
    if (!doc) {
      state.SkipWithError(doc.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(doc->entries.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_TomlPlusPlus(benchmark::State& state) {
  const std::string& text = manifest();
  for (auto _ : state) {
    try {
      toml::table doc = toml::parse(text);
      benchmark::DoNotOptimize(doc.size());
    } catch (const toml::parse_error& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_QimToml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TomlPlusPlus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
