// One role run of a child that exits at once, beside the least work the same job needs: a bare
// posix_spawn and waitpid of the same program. The run's pause between exit tests ends when the child
// exits, so its end is noticed as it happens rather than up to POLL_INTERVAL later; the process layer's
// own spawn-and-wait is shown too, to tell the cost of pipes, threads and the prepared command apart.
// A run past a 300 ms limit stands beside a plain 300 ms sleep: the limit is kept, not overshot.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "process.hpp"
#include "runtime.hpp"

extern char** environ;

namespace {

const std::string helper = QIM_PROCESS_HELPER;

// A runtime whose role `self` runs the helper with `rest` after it.
qim::runtime::AdapterRuntime helper_runtime(const std::string& rest) {
  qim::runtime::Manifest m;
  m.session.self = qim::runtime::SessionRole{};
  m.session.self->command = "\"" + helper + "\" " + rest;
  return qim::runtime::AdapterRuntime(std::move(m));
}

void BM_RoleRunExit0(benchmark::State& state) {
  const qim::runtime::AdapterRuntime rt = helper_runtime("exit 0");
  for (auto _ : state) {
    auto out = rt.run("self", {}, std::chrono::seconds(30));
    if (!out || !out->success()) {
      state.SkipWithError("role run failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

constexpr auto LIMIT = std::chrono::milliseconds(300);

void BM_RoleRunPastLimit(benchmark::State& state) {
  const qim::runtime::AdapterRuntime rt = helper_runtime("sleep 30000");
  for (auto _ : state) {
    auto out = rt.run("self", {}, LIMIT);
    if (out || out.error().kind() != qim::runtime::RuntimeErrorKind::Timeout) {
      state.SkipWithError("the run did not time out");
      break;
    }
  }
}

void BM_BaselineSleepLimit(benchmark::State& state) {
  for (auto _ : state) std::this_thread::sleep_for(LIMIT);
}

void BM_ProcessLayerSpawnWaitWithOutput(benchmark::State& state) {
  for (auto _ : state) {
    qim::sys::Command cmd(helper);
    cmd.args({"exit", "0"})
        .stdin_mode(qim::sys::Stdio::Null)
        .stdout_mode(qim::sys::Stdio::Piped)
        .stderr_mode(qim::sys::Stdio::Piped);
    auto child = cmd.spawn();
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    auto out = child->wait_with_output();
    if (!out || !out->status.success()) {
      state.SkipWithError("wait failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_BaselinePosixSpawnWaitpid(benchmark::State& state) {
  char exit_word[] = "exit";
  char zero[] = "0";
  std::string program = helper;
  char* argv[] = {program.data(), exit_word, zero, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("helper failed");
      break;
    }
  }
}

}  // namespace

BENCHMARK(BM_RoleRunExit0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessLayerSpawnWaitWithOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselinePosixSpawnWaitpid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoleRunPastLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BaselineSleepLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
