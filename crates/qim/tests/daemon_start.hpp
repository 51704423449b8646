// The in-process seed daemon of the gateway test: served on a detached thread under the name derived
// from the test's data home, and probed until it answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "seedmap.hpp"

namespace qim::e2e {

inline constexpr int SEED_DAEMON_PROBES = 400;
inline constexpr std::chrono::milliseconds SEED_DAEMON_PROBE_INTERVAL{5};

// Runs the daemon for the current QIM_HOME and returns once it answers a ping. Raises a fatal error
// "in-process seed daemon did not come up" when SEED_DAEMON_PROBES probes go unanswered, and "failed to
// spawn thread" when the daemon's thread cannot be started. The thread is never joined.
void start_seed_daemon();

// The daemon thread's body: serve until the daemon ends, and end quietly whatever the outcome.
void seed_daemon_thread(std::string name, std::shared_ptr<daemon::SeedMap> map);

// The probe loop of start_seed_daemon: `probe` up to SEED_DAEMON_PROBES times, `pause` after each
// failed one; fatal after the last pause.
void await_seed_daemon(const std::function<bool()>& probe, const std::function<void()>& pause);

}  // namespace qim::e2e
