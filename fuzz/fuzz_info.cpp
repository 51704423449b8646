// Fuzzes the info.json reader: any bytes give a record or a message, and a record read survives a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = qim::store::parse_info(text);
  if (!info) {
    if (info.error().message.empty()) std::abort();
    return 0;
  }
  // Text read from valid JSON is valid UTF-8, so writing cannot fail.
  auto written = qim::store::info_to_string(*info);
  if (!written) std::abort();
  auto again = qim::store::parse_info(*written);
  if (!again || !(*again == *info)) std::abort();
  return 0;
}
