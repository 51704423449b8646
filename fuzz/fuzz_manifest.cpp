// Manifest::parse over arbitrary bytes: it must return a manifest or an error, never crash; a manifest it
// returns must pass validation again, and every error must render.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = qim::runtime::Manifest::parse(text);
  if (manifest) {
    if (!manifest->validate()) std::abort();
    (void)manifest->session.roles();
  } else {
    const auto& error = manifest.error();
    if (error.to_string().empty()) std::abort();
    if (const auto* parse = error.parse_error();
        parse != nullptr && parse->span && (parse->span->start > parse->span->end || parse->span->end > size))
      std::abort();
  }
  return 0;
}
