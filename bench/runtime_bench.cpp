// One role run of a child that exits at once, beside the least work the same job needs: a bare
// posix_spawn and waitpid of the same program, and its design floor, the same spawn with both output
// streams piped and read to their ends on two threads of their own before the waitpid. The run serves
// its pipes on the calling thread and its pause between exit tests ends when the child exits, so its
// end is noticed as it happens rather than up to POLL_INTERVAL later; the process layer's own
// spawn-and-wait is shown too, to tell the cost of pipes and the prepared command apart.
// A run past a 300 ms limit stands beside a plain 300 ms sleep: the limit is kept, not overshot.
// Roles that write 1 MiB, exactly 16 MiB and 256 MiB to standard output stand beside the same spawn with
// two reader threads appending to a string of their own and a waitpid; each shows the capacity of the
// string it ended with, as a counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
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

// The helper's "exit 0" command line, for the bare baselines.
struct ExitZeroArgs {
  std::string program = helper;
  char exit_word[5] = "exit";
  char zero[2] = "0";
  char* argv[4] = {program.data(), exit_word, zero, nullptr};
};

// Waits for `pid`; true when it exited with code 0.
bool exited_zero(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_BaselinePosixSpawnWaitpid(benchmark::State& state) {
  ExitZeroArgs args;
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, args.program.c_str(), nullptr, nullptr, args.argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    if (!exited_zero(pid)) {
      state.SkipWithError("helper failed");
      break;
    }
  }
}

// Starts the helper as a run starts a role: standard input on the null device, both outputs piped.
// The child's pid, with the reading ends in `out` and `err`; -1 when it could not be started.
pid_t spawn_piped(char* const argv[], int& out, int& err) {
  int o[2];
  int e[2];
  if (::pipe2(o, O_CLOEXEC) != 0) return -1;
  if (::pipe2(e, O_CLOEXEC) != 0) {
    ::close(o[0]);
    ::close(o[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, o[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, e[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(o[1]);
  ::close(e[1]);
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    return -1;
  }
  out = o[0];
  err = e[0];
  return pid;
}

// Reads `fd` to its end and closes it.
void drain(int fd) {
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fd);
}

void BM_BaselineSpawnTwoReadersWaitpid(benchmark::State& state) {
  ExitZeroArgs args;
  for (auto _ : state) {
    int out = -1;
    int err = -1;
    const pid_t pid = spawn_piped(args.argv, out, err);
    if (pid < 0) {
      state.SkipWithError("spawn of the helper failed");
      break;
    }
    std::thread out_reader(drain, out);
    std::thread err_reader(drain, err);
    out_reader.join();
    err_reader.join();
    if (!exited_zero(pid)) {
      state.SkipWithError("helper failed");
      break;
    }
  }
}

// The helper's "write N" command line.
struct WriteArgs {
  explicit WriteArgs(std::int64_t n) : count(std::to_string(n)) {}
  std::string program = helper;
  char write_word[6] = "write";
  std::string count;
  char* argv[4] = {program.data(), write_word, count.data(), nullptr};
};

// What this process has cost so far: its page faults, and its CPU time in seconds with that of the
// children it has waited for, every thread's included.
struct Costs {
  long faults = 0;
  double cpu = 0;
  static Costs now() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {self.ru_minflt, seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
                                seconds(children.ru_stime)};
  }
};

// The page faults and the CPU time (ms, the child's and every thread's) a run took on average, as
// counters: fresh pages each run show in the first.
void count_costs(benchmark::State& state, const Costs& before) {
  const Costs after = Costs::now();
  state.counters["faults"] = benchmark::Counter(static_cast<double>(after.faults - before.faults),
                                                benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] =
      benchmark::Counter((after.cpu - before.cpu) * 1e3, benchmark::Counter::kAvgIterations);
}

// Runs the role that writes `n` bytes, on the calling thread or on a thread of its own; the text's
// capacity, or 0 when the run failed.
std::size_t role_write(const qim::runtime::AdapterRuntime& rt, std::size_t n, bool own_thread) {
  std::size_t capacity = 0;
  const auto body = [&] {
    auto out = rt.run("self", {}, std::chrono::seconds(60));
    if (out && out->success() && out->stdout.size() == n) capacity = out->stdout.capacity();
    benchmark::DoNotOptimize(out);
  };
  if (own_thread) {
    std::thread(body).join();
  } else {
    body();
  }
  return capacity;
}

// On the main thread, whose heap glibc gives back to the system whenever a free leaves its top past the
// trim mark (the faults counter shows a text that lands on fresh pages each run), or on a thread of its
// own per run, as the baseline's readers are, in a thread's arena.
void BM_RoleRunWrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool own_thread = state.range(1) != 0;
  const qim::runtime::AdapterRuntime rt = helper_runtime("write " + std::to_string(n));
  std::size_t capacity = 0;
  const Costs costs = Costs::now();
  for (auto _ : state) {
    capacity = role_write(rt, n, own_thread);
    if (capacity == 0) {
      state.SkipWithError("role run failed");
      break;
    }
  }
  state.counters["capacity"] = static_cast<double>(capacity);
  count_costs(state, costs);
}

// Reads `fd` to its end into `text`, as a plain reader thread does, and closes it.
void read_into(int fd, std::string& text) {
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void BM_BaselineSpawnTwoReadersIntoStrings(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  WriteArgs args(state.range(0));
  std::size_t capacity = 0;
  const Costs costs = Costs::now();
  for (auto _ : state) {
    int out = -1;
    int err = -1;
    const pid_t pid = spawn_piped(args.argv, out, err);
    if (pid < 0) {
      state.SkipWithError("spawn of the helper failed");
      break;
    }
    std::string out_text;
    std::string err_text;
    std::thread out_reader(read_into, out, std::ref(out_text));
    std::thread err_reader(read_into, err, std::ref(err_text));
    out_reader.join();
    err_reader.join();
    if (!exited_zero(pid) || out_text.size() != n) {
      state.SkipWithError("helper failed");
      break;
    }
    capacity = out_text.capacity();
    benchmark::DoNotOptimize(out_text);
  }
  state.counters["capacity"] = static_cast<double>(capacity);
  count_costs(state, costs);
}

}  // namespace

BENCHMARK(BM_RoleRunWrite)
    ->ArgsProduct({{1 << 20, 16 << 20, 256 << 20}, {0, 1}})
    ->ArgNames({"bytes", "own_thread"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BaselineSpawnTwoReadersIntoStrings)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(256 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RoleRunExit0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessLayerSpawnWaitWithOutput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselinePosixSpawnWaitpid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BaselineSpawnTwoReadersWaitpid)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoleRunPastLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BaselineSleepLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
