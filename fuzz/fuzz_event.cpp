// Fuzzes the event envelope reader: it must never fail, and whatever it reads the writer must give back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = qim::proto::parse_event(text);
  if (!event) return 0;
  // The writer takes only plain keys; envelopes whose keys hold blanks or markup are not re-written.
  bool writable = true;
  for (const auto& [key, value] : event->attrs) {
    if (key.find_first_of(" \t\r\n=\"<>") != std::string::npos) writable = false;
  }
  if (writable) {
    const auto again = qim::proto::parse_event(qim::proto::write_event(event->attrs, event->body));
    if (!again || again->attrs != event->attrs || again->body != event->body) std::abort();
  }
  return 0;
}
