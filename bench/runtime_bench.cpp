// One role run of a child that exits at once, beside the least work the same job needs: a bare
// posix_spawn and waitpid of the same program. The run's exit test sleeps POLL_INTERVAL between tries,
// so its end is noticed up to 20 ms after the child's; the process layer's own spawn-and-wait is shown
// too, to tell that pause apart from the cost of pipes, threads and the prepared command.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "process.hpp"
#include "runtime.hpp"

extern char** environ;

namespace {

const std::string helper = QIM_PROCESS_HELPER;

void BM_RoleRunExit0(benchmark::State& state) {
  qim::runtime::Manifest m;
  m.session.self = qim::runtime::SessionRole{};
  m.session.self->command = "\"" + helper + "\" exit 0";
  const qim::runtime::AdapterRuntime rt(std::move(m));
  for (auto _ : state) {
    auto out = rt.run("self", {}, std::chrono::seconds(30));
    if (!out || !out->success()) {
      state.SkipWithError("role run failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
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

BENCHMARK_MAIN();
