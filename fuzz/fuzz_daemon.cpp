// The daemon's request handling fed arbitrary bytes: handle_connection over a socketpair whose client
// side writes the input, ends its direction and reads every reply until the daemon closes.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "seedmap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qim;
  // A stop tries one connection to this name; nothing listens there.
  static const std::string name = "qim-fuzz-daemon-nowhere-" + std::to_string(::getpid());
  daemon::SeedMap map;  // fresh for each input, so memory stays bounded by the input
  std::atomic<bool> stop{false};

  auto ends = sys::LocalStream::pair();
  if (!ends) std::abort();
  sys::LocalStream client = std::move(ends->first);
  std::thread handler([server = std::move(ends->second), &map, &stop]() mutable {
    (void)daemon::handle_connection(std::move(server), map, stop, name);
  });
  std::thread writer([&] {
    // The daemon may close early (a refused hello, an unreadable payload): the write then fails.
    (void)sys::write_all(client, std::span(reinterpret_cast<const std::byte*>(data), size));
    (void)client.shutdown_write();
  });
  std::byte buf[4096];
  for (;;) {
    auto n = client.read(buf);
    if (!n || *n == 0) break;
  }
  writer.join();
  handler.join();
  return 0;
}
