// Start-up of the in-process seed daemon.
#include "daemon_start.hpp"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "fatal.hpp"
#include "transport.hpp"

namespace qim::e2e {

void seed_daemon_thread(std::string name, std::shared_ptr<daemon::SeedMap> map) {
  // A daemon that could not start (its name held by another server) shows only as unanswered probes.
  // A fatal error ends this thread only, as it would end the daemon and nothing else; its message is
  // shown so the unanswered probes can be explained.
  try {
    (void)daemon::serve(name, std::move(map));
  } catch (const Fatal& f) {
    std::fprintf(stderr, "seed daemon thread ended: %s\n", f.what());
  }
}

void await_seed_daemon(const std::function<bool()>& probe, const std::function<void()>& pause) {
  for (int attempt = 0; attempt < SEED_DAEMON_PROBES; ++attempt) {
    if (probe()) return;
    pause();
  }
  fatal("in-process seed daemon did not come up");
}

void start_seed_daemon() {
  auto map = std::make_shared<daemon::SeedMap>();
  std::string name = daemon::socket_name();
  try {
    std::thread(seed_daemon_thread, std::move(name), std::move(map)).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  await_seed_daemon(daemon::is_running, [] { std::this_thread::sleep_for(SEED_DAEMON_PROBE_INTERVAL); });
}

}  // namespace qim::e2e
