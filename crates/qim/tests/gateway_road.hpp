// The body of the gateway test: its fixture, the in-process seed daemon, then the road that binds a
// gateway session through the adapter runtime and checks where its messages land. The inputs are
// parameters so that other test executables can drive the road against other manifests and programs.
#pragma once

#include <chrono>
#include <filesystem>

#include "fixture.hpp"

namespace qim::e2e {

// Time limit of the mock gateway's `self` role run.
inline constexpr std::chrono::seconds GATEWAY_RUN_TIMEOUT{30};

struct RoadInputs {
  std::filesystem::path manifest = MOCK_GATEWAY_MANIFEST;
  std::filesystem::path qim_exe = DEFAULT_QIM_EXE;  // mock-session.exe is looked for beside it
  std::chrono::nanoseconds run_timeout = GATEWAY_RUN_TIMEOUT;
};

// Runs the whole test body. Returns when the gateway rule holds; every failed step raises qim::Fatal with
// the step's message, after the values made so far have been released (the data home is deleted before
// ENV_LOCK is let go).
void run_gateway_road(const RoadInputs& inputs = {});

}  // namespace qim::e2e
