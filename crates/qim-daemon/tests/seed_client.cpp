// A separate client process for the daemon tests: derives the socket name from its own QIM_HOME, prints
// it, then runs one request and prints the reply body.
//   qim_daemon_seed_client ping
//   qim_daemon_seed_client put PARENT_PID SESSION_ID CREATED
//   qim_daemon_seed_client take PARENT_PID
//   qim_daemon_seed_client serve NAME       (a daemon under NAME until it is stopped)
#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "codec.hpp"
#include "seedmap.hpp"
#include "transport.hpp"

namespace {

int fail(const std::string& message) {
  std::cerr << "seed client: " << message << "\n";
  return 1;
}

bool parse_pid(std::string_view text, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qim::daemon;
  const std::string_view command = argc > 1 ? argv[1] : "";
  // Under a name of the caller's, so it needs no data home.
  if (command == "serve" && argc == 3) {
    auto served = serve(argv[2], std::make_shared<SeedMap>());
    if (!served) return fail(served.error().to_string());
    return 0;
  }
  const std::string name = socket_name();
  std::cout << name << "\n";
  if (command == "ping" && argc == 2) {
    auto r = ping_daemon(name);
    if (!r) return fail(r.error().to_string());
    std::cout << "pong\n";
    return 0;
  }
  std::uint32_t pid = 0;
  Value payload;
  if (command == "put" && argc == 5 && parse_pid(argv[2], pid)) {
    payload = qim::store::seed_to_value(qim::store::Seed{pid, argv[3], std::nullopt, argv[4]});
  } else if (command == "take" && argc == 3 && parse_pid(argv[2], pid)) {
    payload = Value{{"parent_pid", pid}};
  } else {
    return fail("usage: ping | put PARENT_PID SESSION_ID CREATED | take PARENT_PID | serve NAME");
  }
  auto stream = connect_brain(name);
  if (!stream) return fail(stream.error().to_string());
  if (auto w = write_frame(*stream, Envelope(command == "put" ? "seed_put" : "seed_take", payload)); !w) {
    return fail(w.error().to_string());
  }
  auto reply = read_frame(*stream);
  if (!reply) return fail(reply.error().to_string());
  std::cout << envelope_json(*reply) << "\n";
  return 0;
}
