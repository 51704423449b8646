// Cost of starting and reaping a child through Command, beside a bare posix_spawn + waitpid of the same
// child.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "process.hpp"

extern char** environ;

namespace {

std::string helper_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qim_process_helper").string();
}

void BM_CommandSpawnWait(benchmark::State& state) {
  const std::string path = helper_path();
  for (auto _ : state) {
    qim::sys::Command c(path);
    c.args({"exit", "0"});
    auto child = c.spawn();
    if (!child) {
      state.SkipWithError(child.error().to_string().c_str());
      return;
    }
    auto status = child->wait();
    if (!status || !status->success()) {
      state.SkipWithError("child failed");
      return;
    }
  }
}
BENCHMARK(BM_CommandSpawnWait)->UseRealTime();

// The baseline: the same child started with the parent's environment as it is, no file actions.
void BM_BarePosixSpawnWaitpid(benchmark::State& state) {
  const std::string path = helper_path();
  std::string a0 = path, a1 = "exit", a2 = "0";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0) {
      state.SkipWithError("child failed");
      return;
    }
  }
}
BENCHMARK(BM_BarePosixSpawnWaitpid)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
