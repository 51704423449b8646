// Manifest::parse (TOML reading, typed records, validation) of the large generated manifest, beside
// toml::parse alone on the same text: the ratio is the cost of the reading rules and validation.
#include <cstddef>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "manifest.hpp"
#include "manifest_gen.hpp"
#include "toml.hpp"

namespace {

void run(benchmark::State& state, bool full) {
  const std::string text = generate_large_manifest(static_cast<std::size_t>(state.range(0)));
  if (auto check = qim::runtime::Manifest::parse(text); !check) {
    static std::string why;  // the library may keep the pointer
    why = check.error().to_string();
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    if (full) {
      auto manifest = qim::runtime::Manifest::parse(text);
      benchmark::DoNotOptimize(manifest);
    } else {
      auto document = qim::formats::toml::parse(text);
      benchmark::DoNotOptimize(document);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ManifestParse(benchmark::State& state) {
  run(state, true);
}
void BM_TomlParseBaseline(benchmark::State& state) {
  run(state, false);
}

BENCHMARK(BM_TomlParseBaseline)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_ManifestParse)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
