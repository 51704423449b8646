// Fuzzes the seed reader over dynamic values parsed from the input; inputs that are not JSON are
// ignored. A seed read survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "seed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto seed = qim::store::seed_from_value(value);
  if (!seed) {
    if (seed.error().message.empty()) std::abort();
    return 0;
  }
  auto again = qim::store::seed_from_value(qim::store::seed_to_value(*seed));
  if (!again || !(*again == *seed)) std::abort();
  qim::store::Seed copy(*seed);
  if (!(copy == *seed)) std::abort();
  return 0;
}
