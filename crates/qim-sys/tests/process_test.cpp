// Tests of child processes: start, streams, environment, working folder, waiting, ending, descriptors.
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "refuse_pidfd.hpp"
#include "tempdir.hpp"
#include "watchdog.hpp"

namespace qim::sys {
namespace {

namespace fs = std::filesystem;

// The helper is looked up beside the running test binary: /proc/self/exe resolves to this
// program's own path, so qim_process_helper must be built into the same folder.
fs::path helper_path() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "qim_process_helper";
}

// A Command running the helper with `args` as its sub-commands; callers can still set streams,
// environment and folder before spawning.
Command helper(std::vector<std::string> args) {
  Command c(helper_path());
  c.args(args);
  return c;
}

// Runs the helper with stdout and stderr piped and collects both.
Child::Output run(Command c) {
  // Both outputs are piped so wait_with_output can gather them, while stdin keeps whatever mode
  // the caller set, which StdinKindTest relies on.
  c.stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
  auto child = c.spawn();
  EXPECT_TRUE(child.has_value()) << child.error().to_string();
  // The failed spawn is already recorded above; an empty Output (default status, empty strings)
  // lets the caller's own checks fail instead of reading through an empty handle.
  if (!child) return {};
  // A child that never ends fails the test after 60 seconds, naming the program, instead of
  // hanging the whole run.
  auto out = test::bounded(std::chrono::seconds(60), "wait_with_output of " + c.program().string(),
                           [&] { return child->wait_with_output(); });
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  return out ? *out : Child::Output{};
}

// Rebuilds the helper's pattern, byte i being 'a' + i % 26: n = 28 gives
// "abcdefghijklmnopqrstuvwxyzab".
std::string spam_pattern(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Reads whitespace-separated integers, so the helper's one-number-per-line list becomes a set;
// reading stops at the first token that is not a number.
std::set<int> parse_fds(const std::string& text) {
  std::set<int> fds;
  std::istringstream in(text);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

// Descriptors of this process that a child inherits legitimately: open and without FD_CLOEXEC.
std::set<int> inheritable_fds() {
  std::set<int> fds;
  // Compared with what a child lists: any descriptor here without FD_CLOEXEC may rightly reach a
  // child, so the leak checks allow exactly these.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    // A failing fcntl means the number no longer names an open descriptor, so it is left out.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

// Any descriptor the listing itself opens is counted alike in every call, so two counts differ
// only when descriptors were opened or closed in between.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Waits, without blocking, until the child has ended (wait() would close its stdin first).
ExitStatus wait_until_exited(Child& child) {
  // try_wait yields an empty optional while the child runs, so this polls every 2 ms; an error is
  // recorded and answered with a default ExitStatus.
  for (;;) {
    auto s = child.try_wait();
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    if (*s) return **s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- exit status ----

class ExitCodeTest : public ::testing::TestWithParam<int> {};

// Each code must come back as the status's code with no signal, and success() must hold only for
// 0.
TEST_P(ExitCodeTest, ExitCodeReachesTheParent) {
  auto child = helper({"exit", std::to_string(GetParam())}).spawn();
  ASSERT_TRUE(child) << child.error().to_string();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, GetParam());
  EXPECT_FALSE(status->signal);
  EXPECT_EQ(status->success(), GetParam() == 0);
  // A second wait returns the kept status instead of failing on a reaped pid.
  auto again = child->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *status);
}

// From 0, the only success, up to 255, the largest code an exit can report.
INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest, ::testing::Values(0, 1, 3, 42, 255));

TEST(ChildTest, TryWaitReportsNothingWhileRunningThenTheStatus) {
  auto child = helper({"sleep", "200", "exit", "7"}).spawn();
  ASSERT_TRUE(child);
  // The child sleeps 200 ms before exiting, so this first poll finds it running and returns an
  // empty optional.
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ExitStatus s = wait_until_exited(*child);
  EXPECT_EQ(s.code, 7);
  // Once reaped, try_wait keeps answering with the same stored status.
  auto late = child->try_wait();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ(**late, s);
}

TEST(ChildTest, KillEndsASleepingChildWithSignalNine) {
  auto child = helper({"sleep", "30000"}).spawn();
  ASSERT_TRUE(child);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->success());
  // A status ended by a signal prints as "signal: " and its number.
  EXPECT_EQ(status->to_string(), "signal: 9");
  // After the reap the pid no longer belongs to the child, and a second kill fails with
  // InvalidInput.
  auto again = child->kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoErrorKind::InvalidInput);
}

TEST(ChildTest, MovedFromChildOwnsNoProcess) {
  auto spawned = helper({"sleep", "30000"}).spawn();
  ASSERT_TRUE(spawned);
  Child child = std::move(*spawned);
  // A moved-from handle must never reach kill(-1, ...), which would signal every process of the user.
  EXPECT_EQ(spawned->kill().error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(spawned->try_wait().error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(spawned->wait().error().kind(), IoErrorKind::InvalidInput);
  // The handle moved into still owns the process and can end it.
  ASSERT_TRUE(child.kill());
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

// ---- waiting for the exit ----

using namespace std::chrono_literals;

// Blocks until the child has exited, leaving it for the handle to reap.
void await_exit_unreaped(const Child& child) {
  // WNOWAIT leaves the exited child waitable, so the handle's own try_wait can still reap it and
  // read its status; only an interruption by a signal repeats the call.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Probes pidfd_open on this very process and closes the descriptor at once; a build without the
// syscall number answers false.
bool pidfd_available() {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  return false;
#endif
}

TEST(ExitWaitTest, EndsAsTheChildExitsAndLeavesTheReapingToTryWait) {
  if (!pidfd_available()) GTEST_SKIP() << "pidfd_open is refused here; the sleep path is tested below";
  auto child = helper({"sleep", "30000"}).spawn();
  ASSERT_TRUE(child);
  // 20 ms on a child that sleeps 30 seconds must end by the limit, returning false.
  EXPECT_FALSE(child->wait_exit_for(20ms)) << "a running child reported as exited";
  ASSERT_FALSE(child->try_wait()->has_value());
  ASSERT_TRUE(child->kill());
  // The long limit ends only by the exit notification (a sleep would give false).
  EXPECT_TRUE(child->wait_exit_for(60s));
  auto status = child->try_wait();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value()) << "notified before the child could be reaped";
  EXPECT_EQ((*status)->signal, SIGKILL);
  // After try_wait reaped the child, the wait answers true without waiting.
  EXPECT_TRUE(child->wait_exit_for(60s));  // once reaped it answers at once
}

// Where the system refuses pidfd_open, the wait is the plain sleep: it gives false after the whole
// limit, even for a child that has long exited, and try_wait still reports the exit.
class ExitWaitRefusedTest : public ::testing::TestWithParam<int> {};

TEST_P(ExitWaitRefusedTest, SleepsTheLimitAndTryWaitStillReports) {
  // The body runs with pidfd_open failing with the parameter's errno, ENOSYS or EPERM; it returns
  // an empty string when all holds and the reason otherwise.
  test::expect_without_pidfd(GetParam(), []() -> std::string {
    auto child = helper({"exit", "3"}).spawn();
    if (!child) return "spawn failed";
    // The child has surely exited before the wait begins, so a false result shows the wait never
    // looked at the exit.
    await_exit_unreaped(*child);
    const auto before = std::chrono::steady_clock::now();
    if (child->wait_exit_for(20ms)) return "reported an exit although pidfd_open is refused";
    // The elapsed time must reach the full limit.
    if (std::chrono::steady_clock::now() - before < 20ms) return "returned before the limit";
    const auto status = child->try_wait();
    if (!status || !status->has_value() || (*status)->code != 3) return "try_wait lost the exit";
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(Errors, ExitWaitRefusedTest, ::testing::Values(ENOSYS, EPERM));

// ---- a caller's SIGCHLD setting ----

struct SigchldCase {
  const char* name;
  void (*handler)(int);
  int flags;
  bool pidfd_refused;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const SigchldCase& c, std::ostream* os) {
  *os << c.name;
}

class CallerSigchldTest : public ::testing::TestWithParam<SigchldCase> {};

// A caller that ignores SIGCHLD, or sets SA_NOCLDWAIT, has its children reaped by the kernel itself:
// the true status still reaches the handle, through the pidfd made with the child, for exit codes and
// a signal alike, by try_wait, by wait, and by try_wait without pause from the end of the child's
// output on (the kernel makes the child unwaitable a moment before the status lands on the pidfd, and
// a caller that tries right then must still get it: that is tried many times). Where pidfds are refused
// nothing keeps the status, and the handle says it is lost instead of making one up. A start that fails
// fails as ever.
TEST_P(CallerSigchldTest, StatusIsTrueOrPlainlyLost) {
  const SigchldCase c = GetParam();
  // `c` is captured by value for the body that runs in the death test's own process, where the
  // SIGCHLD change and any filter stay.
  test::expect_in_own_process([c]() -> std::string {
    // The filter is in place before SIGCHLD is changed; if it cannot be installed the case fails
    // with that text.
    if (c.pidfd_refused && !test::refuse_pidfd_open(ENOSYS)) return "the seccomp filter was refused";
    struct sigaction act {};
    act.sa_handler = c.handler;
    act.sa_flags = c.flags;
    if (::sigaction(SIGCHLD, &act, nullptr) != 0) return "sigaction failed";
    // One bound of 120 seconds covers every child and every way of waiting in this process.
    const test::Watchdog dog(120s, "the waits for the children");
    struct Run {
      std::vector<std::string> args;
      bool killed;
      std::optional<int> code;
      std::optional<int> signal;
    };
    // A clean exit, exit code 3, and a sleeper that is killed, whose status must hold SIGKILL and
    // no code.
    const Run runs[] = {{{"exit", "0"}, false, 0, std::nullopt},
                        {{"exit", "3"}, false, 3, std::nullopt},
                        {{"sleep", "30000"}, true, std::nullopt, SIGKILL}};
    // Polling sleeps 2 ms between try_wait calls, Waiting blocks in wait, and Spinning calls
    // try_wait back to back from the end of the output; only Spinning repeats, 300 rounds, to meet
    // the short window described above.
    enum class How { Polling, Waiting, Spinning };
    for (const Run& r : runs) {
      for (const How how : {How::Polling, How::Waiting, How::Spinning}) {
        const std::string what = r.args[0] + (how == How::Polling   ? " by try_wait: "
                                              : how == How::Waiting ? " by wait: "
                                                                    : " by try_wait without pause: ");
        for (int round = 0; round < (how == How::Spinning ? 300 : 1); ++round) {
          Command cmd = helper(r.args);
          // With stdout piped, the read loop below ends as the child's end of the pipe closes when
          // it exits.
          if (how == How::Spinning) cmd.stdout_mode(Stdio::Piped);
          auto child = cmd.spawn();
          if (!child) return what + child.error().to_string();
          if (r.killed && !child->kill()) return what + "kill failed";
          // Starts as an error so that a path leaving it unset cannot pass as a status.
          std::expected<ExitStatus, IoError> status = std::unexpected(IoError(IoErrorKind::Other, "none"));
          if (how == How::Waiting) {
            status = child->wait();
          } else {
            if (how == How::Spinning) {
              char buf[256];
              // read_some gives 0 at the end of the stream, and value_or turns an error into 0 as
              // well, so the loop ends either way.
              while (child->stdout_pipe()->read_some(buf, sizeof buf).value_or(0) > 0) {
              }
            }
            for (;;) {
              auto tried = child->try_wait();
              // An error or a status ends the loop; an empty optional means the child still runs.
              if (!tried || *tried) {
                status = tried ? std::expected<ExitStatus, IoError>(**tried) : std::unexpected(tried.error());
                break;
              }
              if (how == How::Polling) std::this_thread::sleep_for(2ms);
            }
          }
          // Without a pidfd the kernel-reaped status is gone: any status here would be invented,
          // and the error must say the status is lost.
          if (c.pidfd_refused) {
            if (status) return what + "a status that nothing kept: " + status->to_string();
            if (status.error().to_string().find("lost") == std::string::npos)
              return what + status.error().to_string();
            continue;
          }
          if (!status) return what + "round " + std::to_string(round) + ": " + status.error().to_string();
          if (status->code != r.code || status->signal != r.signal) return what + status->to_string();
        }
      }
    }
    // The changed SIGCHLD setting leaves failed starts as they are: a missing program still fails
    // with ENOENT.
    auto missing = Command("/nonexistent-qim/helper").spawn();
    if (missing || missing.error().raw_os_error() != ENOENT) return "a missing program did not fail as ever";
    return "";
  });
}

// Each case's name becomes the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Settings, CallerSigchldTest,
                         ::testing::Values(SigchldCase{"Ignored", SIG_IGN, 0, false},
                                           SigchldCase{"NoChildWait", SIG_DFL, SA_NOCLDWAIT, false},
                                           SigchldCase{"IgnoredWithoutPidfds", SIG_IGN, 0, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- output ----

TEST(OutputTest, SeveralMebibytesOnBothStreamsArriveWhole) {
  // 6 MiB on each stream, far more than a pipe holds, so both must be read while the child writes
  // or it would block on the full one.
  constexpr std::size_t N = 6 * 1024 * 1024;
  auto out = run(helper({"spam", std::to_string(N), "exit", "0"}));
  EXPECT_TRUE(out.status.success());
  ASSERT_EQ(out.out.size(), N);
  ASSERT_EQ(out.err.size(), N);
  const std::string expected = spam_pattern(N);
  // EXPECT_TRUE on == keeps a mismatch from printing megabytes of bytes.
  EXPECT_TRUE(out.out == expected);
  EXPECT_TRUE(out.err == expected);
}

TEST(OutputTest, OnlyOneStreamPiped) {
  auto c = helper({"print", "to-out", "eprint", "to-err"});
  // With stderr sent to Null no pipe is made, so stderr_pipe is empty and the gathered err stays
  // empty.
  c.stdout_mode(Stdio::Piped).stderr_mode(Stdio::Null);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->stderr_pipe());
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "to-out");
  EXPECT_EQ(out->err, "");
}

TEST(OutputTest, BytesThatAreNotUtf8AreKeptAsTheyAre) {
  auto out = run(helper({"badutf8"}));
  // The output is compared byte for byte: no lossy conversion to text is applied.
  EXPECT_EQ(out.out, "\xff\xfe\xc3(\x80 not utf-8");
}

TEST(OutputTest, ArgumentsReachTheChildOneByOne) {
  // A space, an empty string, a quote, a backslash, non-ASCII letters and a leading dash must each
  // arrive as one argument, with no splitting or quoting.
  const std::vector<std::string> args = {"plain", "two words", "", "quo\"te", "back\\slash", "ünï", "-x"};
  std::vector<std::string> cmd = {"args"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(run(helper(cmd)).out, expected);
}

// ---- stdin ----

class StdinEchoTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StdinEchoTest, InputComesBackExactly) {
  std::string input;
  // Every byte value occurs, NUL included, so the echo is checked for binary data and not only
  // text.
  for (std::size_t i = 0; i < GetParam(); ++i) input.push_back(static_cast<char>((i * 7 + i / 256) % 256));
  auto c = helper({"echo"});
  c.stdin_mode(Stdio::Piped);
  c.stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->stdin_pipe());
  // The input is written on its own thread while the output is drained, as a large input needs.
  Pipe in = std::move(*child->stdin_pipe());
  child->stdin_pipe().reset();
  std::expected<void, IoError> written;
  std::thread writer([&] {
    written = in.write_all(input);
    in.close();
  });
  // Runs while the writer still writes, draining output so the helper never blocks on a full
  // stdout.
  auto out = child->wait_with_output();
  writer.join();
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->out.size(), input.size());
  EXPECT_TRUE(out->out == input);
}

// Empty, one byte, one page, and over 3 MiB with an odd tail, more than a pipe holds in either
// direction.
INSTANTIATE_TEST_SUITE_P(Sizes, StdinEchoTest, ::testing::Values(0, 1, 4096, 3 * 1024 * 1024 + 17));

struct StdinKindCase {
  Stdio mode;
  const char* seen;
};

class StdinKindTest : public ::testing::TestWithParam<StdinKindCase> {};

TEST_P(StdinKindTest, ChildSeesTheChosenStdin) {
  // "echo" then reads stdin to its end; for a pipe that end comes when the wait closes the child's
  // stdin.
  auto c = helper({"stdin-kind", "echo"});
  c.stdin_mode(GetParam().mode);
  auto out = run(c);
  EXPECT_EQ(out.out, std::string(GetParam().seen) + "\n");
  EXPECT_TRUE(out.status.success());
}

INSTANTIATE_TEST_SUITE_P(Modes, StdinKindTest,
                         ::testing::Values(StdinKindCase{Stdio::Null, "null"},
                                           StdinKindCase{Stdio::Piped, "pipe"}));

// ---- writing to a child that left ----

struct BrokenPipeCase {
  const char* name;
  std::vector<std::string> helper_args;
  bool wait_for_exit_first;
};

class BrokenPipeTest : public ::testing::TestWithParam<BrokenPipeCase> {};

// A write that met a reader gone gave EPIPE, and left no SIGPIPE pending or blocked behind.
void expect_broken_pipe_and_no_sigpipe(const IoError& error) {
  // Both the kind and the raw code must show EPIPE.
  EXPECT_EQ(error.kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(error.raw_os_error(), EPIPE);
  sigset_t pending;
  // No SIGPIPE may be queued, and the mask check shows none was left blocked to hide one.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST_P(BrokenPipeTest, WriteGivesBrokenPipeAndTheParentLives) {
  auto c = helper(GetParam().helper_args);
  c.stdin_mode(Stdio::Piped);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  // AlreadyExited waits first so the write meets a reader that is surely gone; ExitsWhileWritten
  // begins writing during the helper's 50 ms sleep.
  if (GetParam().wait_for_exit_first) wait_until_exited(*child);
  // More than a pipe holds, so a child that exits mid-way leaves the writer blocked until it is gone.
  const std::string big(8 * 1024 * 1024, 'x');
  auto r = child->stdin_pipe()->write_all(big);
  ASSERT_FALSE(r);
  expect_broken_pipe_and_no_sigpipe(r.error());
  // The helper exits with 0 either way; the failed write does not alter its status.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenPipeTest,
                         ::testing::Values(BrokenPipeCase{"AlreadyExited", {"exit", "0"}, true},
                                           BrokenPipeCase{
                                               "ExitsWhileWritten", {"sleep", "50", "exit", "0"}, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One nonblocking write at a time: what fits goes, a full pipe waits for nobody, and a reader that has
// left makes the write fail without a signal.
TEST(PipeWriteSome, TakesWhatFitsThenWouldBlockThenBrokenPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Pipe reader(fds[0]);
  Pipe writer(fds[1]);
  // Nonblocking, so a full pipe answers WouldBlock instead of waiting for a reader.
  ASSERT_TRUE(writer.set_nonblocking());
  const std::string big(8 * 1024 * 1024, 'x');  // more than any pipe holds
  auto taken = writer.write_some(big);
  ASSERT_TRUE(taken) << taken.error().to_string();
  // Some of the 8 MiB goes, never all of it.
  EXPECT_GT(*taken, 0u);
  EXPECT_LT(*taken, big.size());
  auto full = writer.write_some(big);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), IoErrorKind::WouldBlock);
  // Closing the only read end makes the next write meet a departed reader.
  reader.close();
  auto gone = writer.write_some("x");
  ASSERT_FALSE(gone);
  expect_broken_pipe_and_no_sigpipe(gone.error());
}

// ---- environment ----

class EnvTest : public ::testing::Test {
 protected:
  // GONE is set in the parent to be removed, KEPT is to be inherited as it is, and NEW must start
  // unset.
  void SetUp() override {
    ::setenv("QIM_PROC_TEST_GONE", "parent", 1);
    ::setenv("QIM_PROC_TEST_KEPT", "kept", 1);
    ::unsetenv("QIM_PROC_TEST_NEW");
  }
  void TearDown() override {
    ::unsetenv("QIM_PROC_TEST_GONE");
    ::unsetenv("QIM_PROC_TEST_KEPT");
  }
  // The helper prints GONE, NEW and KEPT in that order, one line each, "<unset>" for an absent
  // one.
  static std::string env_of(Command c) {
    return run(std::move(c.args(
                   {"env", "QIM_PROC_TEST_GONE", "env", "QIM_PROC_TEST_NEW", "env", "QIM_PROC_TEST_KEPT"})))
        .out;
  }
};

TEST_F(EnvTest, RemovedAndSetVariablesReachTheChild) {
  Command c(helper_path());
  c.env_remove("QIM_PROC_TEST_GONE").env("QIM_PROC_TEST_NEW", "hello world");
  EXPECT_EQ(env_of(c), "<unset>\nhello world\nkept\n");
  // The parent's own environment is untouched.
  EXPECT_STREQ(std::getenv("QIM_PROC_TEST_GONE"), "parent");
  EXPECT_EQ(std::getenv("QIM_PROC_TEST_NEW"), nullptr);
}

TEST_F(EnvTest, EditsApplyInCallOrder) {
  struct Case {
    std::vector<EnvOp> ops;
    const char* seen_gone;
  };
  // Remove then set, set then remove, two sets, and an empty value, which is a set variable
  // printed as an empty line and not "<unset>".
  const Case cases[] = {
      {{{"QIM_PROC_TEST_GONE", std::nullopt}, {"QIM_PROC_TEST_GONE", "1"}}, "1"},
      {{{"QIM_PROC_TEST_GONE", "1"}, {"QIM_PROC_TEST_GONE", std::nullopt}}, "<unset>"},
      {{{"QIM_PROC_TEST_GONE", "a"}, {"QIM_PROC_TEST_GONE", "b"}}, "b"},
      {{{"QIM_PROC_TEST_GONE", ""}}, ""},
  };
  for (const Case& k : cases) {
    Command c(helper_path());
    // Each op is replayed through env or env_remove; env_ops must keep every one, duplicates
    // included, in call order.
    for (const EnvOp& op : k.ops) op.value ? c.env(op.name, *op.value) : c.env_remove(op.name);
    EXPECT_EQ(c.env_ops(), k.ops);
    EXPECT_EQ(env_of(c), std::string(k.seen_gone) + "\n<unset>\nkept\n") << "first op " << k.ops[0].name;
  }
}

TEST_F(EnvTest, EnvironmentIsTakenAtSpawnTime) {
  Command c(helper_path());
  c.env("QIM_PROC_TEST_NEW", "x");
  ::setenv("QIM_PROC_TEST_KEPT", "changed later", 1);
  EXPECT_EQ(env_of(c), "parent\nx\nchanged later\n");
}

// ---- working folder ----

TEST(WorkingFolderTest, ChildStartsInTheGivenFolder) {
  auto dir = TempDir::create("qim-proc-");
  ASSERT_TRUE(dir);
  auto c = helper({"pwd"});
  c.current_dir(dir->path());
  // Canonical, because the temp path may pass through a symlink while getcwd reports the resolved
  // path.
  EXPECT_EQ(run(c).out, fs::canonical(dir->path()).string() + "\n");
}

TEST(WorkingFolderTest, RelativeProgramPathIsTheParentsNotTheChilds) {
  auto dir = TempDir::create("qim-proc-");
  ASSERT_TRUE(dir);
  fs::path rel = fs::relative(helper_path());
  // "./" keeps a bare name from being looked up on PATH, so the path stays relative to the
  // parent's folder.
  if (rel.string().find('/') == std::string::npos) rel = fs::path(".") / rel;
  Command c(rel);
  c.args({"pwd"}).current_dir(dir->path());
  // The child starts elsewhere yet the program is found, so the relative path was resolved against
  // the parent's folder.
  EXPECT_EQ(run(c).out, fs::canonical(dir->path()).string() + "\n");
}

// ---- failed starts ----

struct SpawnFailureCase {
  const char* name;
  std::function<Command()> make;
  IoErrorKind kind;
  std::optional<int> os_code;
};

class SpawnFailureTest : public ::testing::TestWithParam<SpawnFailureCase> {};

TEST_P(SpawnFailureTest, SpawnReturnsTheErrorAndLeaksNothing) {
  // All three streams are piped so that any pipe made before the failure must also be closed for
  // the counts to match.
  const std::size_t fds_before = open_fd_count();
  Command c = GetParam().make();
  c.stdin_mode(Stdio::Piped).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
  auto child = c.spawn();
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), GetParam().kind) << child.error().to_string();
  // The InvalidInput cases must carry no OS error code.
  EXPECT_EQ(child.error().raw_os_error(), GetParam().os_code);
  EXPECT_EQ(open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnFailureTest,
                         ::testing::Values(SpawnFailureCase{"MissingProgramPath",
                                                            [] { return Command("/nonexistent-qim/helper"); },
                                                            IoErrorKind::NotFound, ENOENT},
                                           SpawnFailureCase{
                                               "MissingProgramOnPath",
                                               [] { return Command("qim-no-such-program-on-path"); },
                                               IoErrorKind::NotFound, ENOENT},
                                           SpawnFailureCase{"MissingWorkingFolder",
                                                            [] {
                                                              Command c(helper_path());
                                                              c.current_dir("/nonexistent-qim/folder");
                                                              return c;
                                                            },
                                                            IoErrorKind::NotFound, ENOENT},
                                           SpawnFailureCase{"NulInArgument",
                                                            [] {
                                                              Command c(helper_path());
                                                              // An argument with an embedded NUL cannot pass as a
                                                              // C string.
                                                              c.arg(std::string("a\0b", 3));
                                                              return c;
                                                            },
                                                            IoErrorKind::InvalidInput, std::nullopt},
                                           SpawnFailureCase{"EqualsInVariableName",
                                                            [] {
                                                              Command c(helper_path());
                                                              // A name holding '=' cannot be written as a
                                                              // NAME=value entry.
                                                              c.env("A=B", "c");
                                                              return c;
                                                            },
                                                            IoErrorKind::InvalidInput, std::nullopt}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SpawnTest, BareNameIsSearchedOnPath) {
  // "sh" has no slash, so only a PATH search can find it.
  auto out = run(Command("sh").args({"-c", "printf found"}).creation_flags(CREATE_NO_WINDOW));
  EXPECT_EQ(out.out, "found");
  EXPECT_TRUE(out.status.success());
}

// ---- descriptors ----

TEST(DescriptorTest, PipesOfOtherChildrenDoNotLeak) {
  // A second child holds piped streams open in this process while the first lists its descriptors.
  Command busy = helper({"sleep", "30000"});
  busy.stdin_mode(Stdio::Piped).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
  auto other = busy.spawn();
  ASSERT_TRUE(other);
  const int other_fds[] = {other->stdin_pipe()->fd(), other->stdout_pipe()->fd(), other->stderr_pipe()->fd()};
  // The parent's ends of the busy child's pipes must be marked close-on-exec.
  for (int fd : other_fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;

  auto c = helper({"fds"});
  c.stdin_mode(Stdio::Piped);
  c.stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  // Taken after both spawns, so descriptors rightly inheritable at that moment are allowed.
  const std::set<int> allowed_extra = inheritable_fds();
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  const std::set<int> seen = parse_fds(out->out);
  for (int fd : {0, 1, 2}) EXPECT_TRUE(seen.contains(fd)) << fd;
  for (int fd : seen) EXPECT_TRUE(fd <= 2 || allowed_extra.contains(fd)) << "leaked descriptor " << fd;
  // Numbers 0 to 2 are the child's own stdio even where they equal the busy child's pipe numbers
  // here.
  for (int fd : other_fds) EXPECT_FALSE(seen.contains(fd) && fd > 2) << fd;

  // Killed rather than waited for: a leaked write end of its own stdin would keep it from ever ending.
  ASSERT_TRUE(other->kill());
  EXPECT_EQ(other->wait()->signal, SIGKILL);
}

// ---- threads ----

TEST(ConcurrencyTest, SpawnsFromSeveralThreadsKeepTheirStreamsApart) {
  // Six threads spawning eight children each, 48 spawns racing, each thread recording failures in
  // its own vector.
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 8;
  const std::set<int> allowed_extra = inheritable_fds();
  std::vector<std::string> failures[THREADS];
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        const std::string tag = "t" + std::to_string(t) + "r" + std::to_string(r);
        Command c = helper({"echo", "fds"});
        c.stdin_mode(Stdio::Piped).stdout_mode(Stdio::Piped).stderr_mode(Stdio::Piped);
        auto child = c.spawn();
        if (!child) {
          failures[t].push_back(tag + ": " + child.error().to_string());
          continue;
        }
        // The tag goes to the child's stdin; echo returns it first, and the descriptor list
        // follows once the wait closes stdin.
        if (auto w = child->stdin_pipe()->write_all(tag + "\n"); !w) failures[t].push_back(tag + ": write");
        auto out = child->wait_with_output();
        if (!out || !out->status.success()) {
          failures[t].push_back(tag + ": no output");
          continue;
        }
        // rfind at position 0 is a prefix test: the output must start with this thread's own tag
        // line.
        if (out->out.rfind(tag + "\n", 0) != 0) failures[t].push_back(tag + ": got " + out->out);
        for (int fd : parse_fds(out->out.substr(tag.size() + 1)))
          if (fd > 2 && !allowed_extra.contains(fd))
            failures[t].push_back(tag + ": leaked " + std::to_string(fd));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Failures are reported from the main thread after all joins.
  for (int t = 0; t < THREADS; ++t)
    for (const auto& f : failures[t]) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace qim::sys
