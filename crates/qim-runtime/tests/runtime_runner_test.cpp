// The role runner with real children: the process helper stands in for a role's program.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env.hpp"
#include "own_process.hpp"
#include "refuse_pidfd.hpp"
#include "runtime.hpp"
#include "sanitizers.hpp"
#include "tempdir.hpp"
#include "watchdog.hpp"

namespace qim::runtime {
namespace {

using namespace std::chrono_literals;

// The limit of a run whose limit is not what the case is about: far beyond what any of them needs (a
// starved test at nice 19 on a busy machine takes some seconds for what takes milliseconds alone), so a
// loaded machine makes it slower, not red, while a run that the limit ends shows a fault.
constexpr auto LONG_LIMIT = 60s;
// How long past its own limit a run may take before the test gives up on it as hung.
constexpr auto PAST_THE_LIMIT = 30s;
// Tries of a case whose premise (the child exited, or started its holder, within a short limit) a busy
// machine can miss; only tries that met it are judged.
constexpr int PREMISE_TRIES = 8;
// The limit where it is the subject: long enough for a starved shell to exit or start its holder.
constexpr auto SHORT_LIMIT = 2s;

std::string helper() {
  return QIM_PROCESS_HELPER;
}

// A role command that starts the helper (quoted, as a path may hold blanks) with `rest` after it.
std::string helper_cmd(const std::string& rest) {
  return "\"" + helper() + "\" " + rest;
}

SessionRole make_role(std::string command) {
  SessionRole r;
  r.command = std::move(command);
  return r;
}

AdapterRuntime with_self(SessionRole role) {
  Manifest m;
  m.session.self = std::move(role);
  return AdapterRuntime(std::move(m));
}

// The watchdog's bound on a call that should end by `limit`.
std::chrono::milliseconds bound_of(std::chrono::nanoseconds limit) {
  return std::chrono::ceil<std::chrono::milliseconds>(limit) + PAST_THE_LIMIT;
}

// The run of role `self`, bounded: a run that outlives its limit ends the test, naming the command. A
// run given LONG_LIMIT must also end before it: the limit is not what ends it.
std::expected<RoleOutput, RuntimeError> run_role(const AdapterRuntime& rt, std::chrono::nanoseconds limit,
                                                 const RoleVars& vars = {},
                                                 const std::optional<std::string>& input = std::nullopt) {
  const std::string what =
      "the run of " + (rt.manifest.session.self ? rt.manifest.session.self->command : "self");
  const auto start = std::chrono::steady_clock::now();
  auto out =
      test::bounded(bound_of(limit), what, [&] { return rt.run_with_input("self", vars, limit, input); });
  if (limit == LONG_LIMIT) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, LONG_LIMIT) << what << " took its whole limit";
  }
  return out;
}

// wait_with_timeout, bounded the same way.
std::expected<RoleOutput, RuntimeError> wait_bounded(sys::Child child, std::chrono::nanoseconds limit) {
  return test::bounded(bound_of(limit), "wait_with_timeout",
                       [&] { return wait_with_timeout(std::move(child), limit, "shown"); });
}

// Runs `attempt` until a try meets the case's premise, at most PREMISE_TRIES times: `attempt` gives
// nothing for a try whose child missed it (it did not exit within a short limit, or never started its
// holder), and what the try gave otherwise.
template <class Attempt>
auto until_premise(Attempt attempt) -> decltype(attempt()) {
  for (int t = 1; t < PREMISE_TRIES; ++t) {
    if (auto tried = attempt()) return tried;
  }
  return attempt();
}

// Sets a variable for one test and restores the old state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(sys::env_var_os(name)) {
    if (value) {
      sys::set_env(name, *value);
    } else {
      sys::remove_env(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      sys::set_env(name_, *old_);
    } else {
      sys::remove_env(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A file of /proc, empty once its process has gone (a read then fails, which a stream would throw for).
std::string proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The live processes (not zombies, whose argument list reads empty) that have `arg` among their arguments.
std::vector<pid_t> processes_with_arg(const std::string& arg) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = proc_file("/proc/" + pid + "/cmdline");
    std::istringstream args(cmdline);
    bool has = false;
    for (std::string a; std::getline(args, a, '\0');) has = has || a == arg;
    if (has) found.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  ::closedir(proc);
  return found;
}

bool process_with_arg_alive(const std::string& arg) {
  return !processes_with_arg(arg).empty();
}

// Ends the background processes a test left behind.
void kill_processes_with_arg(const std::string& arg) {
  for (const pid_t pid : processes_with_arg(arg)) ::kill(pid, SIGKILL);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(RoleLookup, FindsPresentRolesByExactName) {
  Manifest m;
  m.session.self = make_role("self-cmd");
  m.session.notif = make_role("notif-cmd");
  const AdapterRuntime rt(std::move(m));

  struct Case {
    const char* name;
    const char* command;  // null: UnknownRole
  };
  const Case cases[] = {
      {"self", "self-cmd"}, {"notif", "notif-cmd"},
      {"Self", nullptr},    {"resume", nullptr},  // a role name whose slot is absent
      {"nope", nullptr},    {"", nullptr},
  };
  for (const Case& c : cases) {
    auto found = rt.role(c.name);
    if (c.command != nullptr) {
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(found->get().command, c.command);
      continue;
    }
    ASSERT_FALSE(found.has_value()) << c.name;
    const auto* unknown = found.error().as<RuntimeError::UnknownRole>();
    ASSERT_NE(unknown, nullptr) << found.error().to_string();
    EXPECT_EQ(unknown->name, c.name);
  }
}

TEST(RoleLookup, RunOfUnknownRoleFailsWithoutStarting) {
  const AdapterRuntime rt{Manifest{}};
  auto out = run_role(rt, LONG_LIMIT, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), RuntimeErrorKind::UnknownRole);
}

TEST(RoleCommand, PreparesProgramArgsFolderEnvironmentAndFlags) {
  SessionRole r = make_role("prog a \"b c\" {id}");
  r.cwd = "/work/{id}";
  r.env_remove = {"QIM_HOME", "X"};
  r.recursion_guard_env = "X";
  const AdapterRuntime rt = with_self(r);

  auto cmd = rt.command(r, {{"id", "7"}});
  ASSERT_TRUE(cmd.has_value()) << cmd.error().to_string();
  EXPECT_EQ(cmd->program(), "prog");
  EXPECT_EQ(cmd->get_args(), (std::vector<std::string>{"a", "b c", "7"}));
  EXPECT_EQ(cmd->get_current_dir(), std::filesystem::path("/work/7"));
  // The removals in list order, then the guard, so a removed guard still ends up set.
  const std::vector<sys::EnvOp> ops = {{"QIM_HOME", std::nullopt}, {"X", std::nullopt}, {"X", "1"}};
  EXPECT_EQ(cmd->env_ops(), ops);
  EXPECT_EQ(cmd->get_creation_flags(), CREATE_NO_WINDOW);
  EXPECT_EQ(cmd->get_stdout(), sys::Stdio::Inherit);  // streams are the caller's choice
}

TEST(RoleCommand, FailuresComeInStepOrder) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> cwd;
    RoleVars vars;
    RuntimeErrorKind kind;
    std::string missing_key;      // for MissingKey
    std::string missing_command;  // for MissingKey
  };
  const std::string mock = "mock-session.exe --id {id} --session-id {session_id}";
  const Case cases[] = {
      {"blank", "", std::nullopt, {}, RuntimeErrorKind::EmptyCommand, "", ""},
      {"all_white_space", " \t\u3000", std::nullopt, {}, RuntimeErrorKind::EmptyCommand, "", ""},
      // The command is judged before the working folder is looked at.
      {"empty_before_cwd", "  ", "{nope}", {}, RuntimeErrorKind::EmptyCommand, "", ""},
      {"missing_session_id",
       mock,
       std::nullopt,
       {{"id", "gw"}},
       RuntimeErrorKind::MissingKey,
       "session_id",
       mock},
      {"cwd_names_its_template", "prog", "/x/{dir}", {}, RuntimeErrorKind::MissingKey, "dir", "/x/{dir}"},
  };
  for (const Case& c : cases) {
    SessionRole r = make_role(c.command);
    r.cwd = c.cwd;
    const AdapterRuntime rt = with_self(r);
    auto cmd = rt.command(r, c.vars);
    ASSERT_FALSE(cmd.has_value()) << c.name;
    EXPECT_EQ(cmd.error().kind(), c.kind) << c.name << ": " << cmd.error().to_string();
    // run fails the same way, before any child starts.
    auto out = run_role(rt, LONG_LIMIT, c.vars);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().to_string(), cmd.error().to_string()) << c.name;
    if (const auto* m = cmd.error().as<RuntimeError::MissingKey>()) {
      EXPECT_EQ(m->key, c.missing_key) << c.name;
      EXPECT_EQ(m->command, c.missing_command) << c.name;
    }
  }
}

TEST(RoleRun, DisplayTextIsCheckedBeforeTheChildStarts) {
  // The token {x"}" reads as {x} once its quotes are dropped, but in the unsplit text the placeholder is
  // {x"} and has no variable.
  const std::string marker = "qim-runtime-display-" + std::to_string(::getpid());
  const std::string command = helper_cmd("sleep 5000 print " + marker + " {x\"}\"");
  const AdapterRuntime rt = with_self(make_role(command));
  ASSERT_TRUE(rt.command(*rt.manifest.session.self, {{"x", "1"}}).has_value());

  auto out = run_role(rt, LONG_LIMIT, {{"x", "1"}});
  ASSERT_FALSE(out.has_value());
  const auto* m = out.error().as<RuntimeError::MissingKey>();
  ASSERT_NE(m, nullptr) << out.error().to_string();
  EXPECT_EQ(m->key, "x\"");
  EXPECT_EQ(m->command, command);
  EXPECT_FALSE(process_with_arg_alive(marker));
}

TEST(RoleRun, ArgumentsReachTheChildOneEach) {
  struct Case {
    const char* name;
    std::string rest;
    RoleVars vars;
    std::string lines;
  };
  const Case cases[] = {
      {"four_in_order",
       "args --id {id} --session-id {session_id}",
       {{"id", "ruravuze-gw"}, {"session_id", "sid-gw-1"}},
       "--id\nruravuze-gw\n--session-id\nsid-gw-1\n"},
      {"quoted_path_with_blanks",
       "args \"C:\\Program Files\\x.exe\" \"{p}/y\" z",
       {{"p", "/tmp/a b"}},
       "C:\\Program Files\\x.exe\n/tmp/a b/y\nz\n"},
      {"value_with_blanks_unquoted", "args {p}", {{"p", "one  two"}}, "one  two\n"},
      {"empty_token", "args \"\" x", {}, "\nx\n"},
  };
  for (const Case& c : cases) {
    const AdapterRuntime rt = with_self(make_role(helper_cmd(c.rest)));
    auto out = run_role(rt, LONG_LIMIT, c.vars);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->stdout, c.lines) << c.name;
    EXPECT_TRUE(out->success()) << c.name << ": " << out->stderr;
  }
}

TEST(RoleRun, EnvironmentRemovalsAndRecursionGuard) {
  const ScopedEnv home("QIM_HOME", "/tmp/qim-runtime-home");
  const ScopedEnv x("QIM_RUNTIME_TEST_GUARD", "from-parent");
  struct Case {
    const char* name;
    std::vector<std::string> env_remove;
    std::optional<std::string> guard;
    std::string seen;  // helper output for `env QIM_HOME env QIM_RUNTIME_TEST_GUARD`
  };
  const Case cases[] = {
      {"inherited", {}, std::nullopt, "/tmp/qim-runtime-home\nfrom-parent\n"},
      {"home_removed", {"QIM_HOME"}, std::nullopt, "<unset>\nfrom-parent\n"},
      {"guard_set", {}, "QIM_RUNTIME_TEST_GUARD", "/tmp/qim-runtime-home\n1\n"},
      {"guard_also_removed",
       {"QIM_RUNTIME_TEST_GUARD", "QIM_HOME"},
       "QIM_RUNTIME_TEST_GUARD",
       "<unset>\n1\n"},
      // Names no variable can have: removing them changes nothing, and the run still starts.
      {"impossible_names_skipped",
       {"", "A=B", "QIM_HOME=/tmp/qim-runtime-home", std::string("QIM_HOME\0", 9), "QIM_HOME"},
       std::nullopt,
       "<unset>\nfrom-parent\n"},
      {"impossible_names_alone",
       {"=", "QIM_RUNTIME_TEST_GUARD="},
       std::nullopt,
       "/tmp/qim-runtime-home\nfrom-parent\n"},
  };
  for (const Case& c : cases) {
    SessionRole r = make_role(helper_cmd("env QIM_HOME env QIM_RUNTIME_TEST_GUARD"));
    r.env_remove = c.env_remove;
    r.recursion_guard_env = c.guard;
    auto out = run_role(with_self(r), LONG_LIMIT, {});
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().to_string();
    EXPECT_EQ(out->stdout, c.seen) << c.name;
  }
}

TEST(RoleRun, GuardNotInParentStillArrives) {
  const ScopedEnv unset("QIM_RUNTIME_TEST_FRESH", std::nullopt);
  SessionRole r = make_role(helper_cmd("env QIM_RUNTIME_TEST_FRESH"));
  r.recursion_guard_env = "QIM_RUNTIME_TEST_FRESH";
  auto out = run_role(with_self(r), LONG_LIMIT, {});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stdout, "1\n");
}

TEST(RoleRun, ExitCodeDecidesSuccess) {
  struct Case {
    std::string command;
    std::optional<int> code;
    bool success;
  };
  const Case cases[] = {
      {helper_cmd("exit 0"), 0, true},
      {helper_cmd("exit 3"), 3, false},
      {helper_cmd("print out eprint err exit 1"), 1, false},
      // Ended by a signal: no exit code at all.
      {"/bin/sh -c \"kill -KILL $$\"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto out = run_role(with_self(make_role(c.command)), LONG_LIMIT, {});
    ASSERT_TRUE(out.has_value()) << c.command << ": " << out.error().to_string();
    EXPECT_EQ(out->code, c.code) << c.command;
    EXPECT_EQ(out->success(), c.success) << c.command;
  }
}

TEST(RoleRun, BothStreamsCapturedApart) {
  auto out = run_role(with_self(make_role(helper_cmd("print to-out eprint to-err"))), LONG_LIMIT, {});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stdout, "to-out");
  EXPECT_EQ(out->stderr, "to-err");
}

TEST(RoleRun, OutputThatIsNotUtf8ReadsEmpty) {
  auto out = run_role(with_self(make_role(helper_cmd("badutf8 eprint fine"))), LONG_LIMIT, {});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stdout, "");
  EXPECT_EQ(out->stderr, "fine");
  EXPECT_TRUE(out->success());
}

TEST(RoleRun, MegabytesOnBothStreamsComplete) {
  constexpr std::size_t n = 6 * 1024 * 1024;
  auto out = run_role(with_self(make_role(helper_cmd("spam " + std::to_string(n)))), LONG_LIMIT, {});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  const std::string want = pattern(n);
  EXPECT_EQ(out->stdout.size(), n);
  EXPECT_EQ(out->stderr.size(), n);
  EXPECT_TRUE(out->stdout == want);  // not EXPECT_EQ: a failure would print megabytes
  EXPECT_TRUE(out->stderr == want);
  EXPECT_TRUE(out->success());
}

TEST(RoleRun, ChildPastItsLimitIsEndedAndReportedWithTheDisplayText) {
  const std::string marker = "qim-runtime-timeout-" + std::to_string(::getpid());
  const std::string command = helper_cmd("print early sleep 30000 print " + marker + " {id}");
  const AdapterRuntime rt = with_self(make_role(command));
  for (const auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(300ms)}) {
    auto out = run_role(rt, limit, {{"id", "gw"}});
    ASSERT_FALSE(out.has_value()) << "ran to the end: " << out->stdout;
    const auto* t = out.error().as<RuntimeError::Timeout>();
    ASSERT_NE(t, nullptr) << out.error().to_string();
    EXPECT_EQ(t->command, helper_cmd("print early sleep 30000 print " + marker + " gw"));
    EXPECT_EQ(t->after, limit);
    EXPECT_FALSE(process_with_arg_alive(marker)) << "the child outlived its timeout";
  }
}

// Where pidfd_open is refused the pause is the plain sleep; runs still end with the child's exit, and a
// child past its limit is still ended with Timeout.
TEST(RoleRun, WithoutExitNotificationRunsAndTimeoutsStillWork) {
  const std::string marker = "qim-runtime-nopidfd-" + std::to_string(::getpid());
  test::expect_without_pidfd(ENOSYS, [&marker]() -> std::string {
    auto done = run_role(with_self(make_role(helper_cmd("print out eprint err exit 3"))), LONG_LIMIT, {});
    if (!done) return "run failed: " + done.error().to_string();
    if (done->stdout != "out" || done->stderr != "err" || done->code != 3) return "wrong output or code";
    auto late = run_role(with_self(make_role(helper_cmd("sleep 30000 print " + marker))), 300ms, {});
    if (late || late.error().as<RuntimeError::Timeout>() == nullptr) return "no Timeout past the limit";
    if (process_with_arg_alive(marker)) return "the child outlived its timeout";
    return "";
  });
}

TEST(RoleRun, StandardInput) {
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  struct Case {
    const char* name;
    std::string rest;
    std::optional<std::string> input;
    std::string expected;
  };
  const Case cases[] = {
      // The child sees exactly the input, then the end of it (else `print END` never runs).
      {"read_exactly", "echo print END", std::string("line one\nline\0two", 17),
       std::string("line one\nline\0twoEND", 20)},
      {"empty_input_is_end", "echo print END", std::string(), "END"},
      {"larger_than_a_pipe", "echo", big, big},
      {"no_input_is_null_device", "stdin-kind", std::nullopt, "null\n"},
      {"input_is_a_pipe", "stdin-kind", "x", "pipe\n"},
      // A child that never reads its input: the writer's failure changes nothing for the run.
      {"unread_input", "print ignored", big, "ignored"},
  };
  for (const Case& c : cases) {
    auto out = run_role(with_self(make_role(helper_cmd(c.rest))), LONG_LIMIT, {}, c.input);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().to_string();
    EXPECT_TRUE(out->stdout == c.expected) << c.name << ": got " << out->stdout.size() << " bytes";
    EXPECT_TRUE(out->success()) << c.name << ": " << out->stderr;
  }
}

// A descriptor of the run leaking into the child (its own pipe's other end above all) would keep the
// readers from ever seeing the end of output. The child may hold its three streams and whatever the
// test process itself inherited without close-on-exec, nothing else.
TEST(RoleRun, ChildHoldsOnlyItsStandardStreams) {
  std::set<std::string> allowed = {"0", "1", "2"};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename().string();
    const int flags = ::fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) allowed.insert(name);
  }
  auto out = run_role(with_self(make_role(helper_cmd("fds"))), LONG_LIMIT, {}, "in");
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  std::set<std::string> held;
  std::istringstream lines(out->stdout);
  for (std::string fd; std::getline(lines, fd);) held.insert(fd);
  EXPECT_TRUE(held.contains("0") && held.contains("1") && held.contains("2")) << out->stdout;
  for (const std::string& fd : held) EXPECT_TRUE(allowed.contains(fd)) << "child holds descriptor " << fd;
}

class RoleRunFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::TempDir::create("qim-runtime-run-");
    ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
    tmp_.emplace(std::move(*dir));
  }
  std::filesystem::path dir() const { return tmp_->path(); }
  std::optional<sys::TempDir> tmp_;
};

TEST_F(RoleRunFolder, WorkingFolderFromTheExpandedCwd) {
  std::filesystem::create_directory(dir() / "gw one");
  SessionRole r = make_role(helper_cmd("pwd"));
  r.cwd = dir().string() + "/{id}";
  auto out = run_role(with_self(r), LONG_LIMIT, {{"id", "gw one"}});
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stdout, std::filesystem::canonical(dir() / "gw one").string() + "\n");

  r.cwd = (dir() / "absent").string();
  auto missing = run_role(with_self(r), LONG_LIMIT, {});
  ASSERT_FALSE(missing.has_value());
  const auto* spawn = missing.error().as<RuntimeError::Spawn>();
  ASSERT_NE(spawn, nullptr) << missing.error().to_string();
  EXPECT_EQ(spawn->error.kind(), sys::IoErrorKind::NotFound);
}

TEST_F(RoleRunFolder, ProgramResolvedOnlyAgainstAGivenFolder) {
  std::filesystem::create_symlink(helper(), dir() / "qim-runtime-test-tool.exe");
  AdapterRuntime rt = with_self(make_role("qim-runtime-test-tool args resolved"));

  auto bare = run_role(rt, LONG_LIMIT, {});
  ASSERT_FALSE(bare.has_value()) << "a bare name was found without a folder";
  const auto* spawn = bare.error().as<RuntimeError::Spawn>();
  ASSERT_NE(spawn, nullptr) << bare.error().to_string();
  EXPECT_EQ(spawn->error.kind(), sys::IoErrorKind::NotFound);

  rt.dir = dir();
  auto resolved = run_role(rt, LONG_LIMIT, {});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  EXPECT_EQ(resolved->stdout, "resolved\n");
}

TEST(RoleRun, MissingProgramIsASpawnError) {
  for (const char* program : {"/nonexistent/qim-runtime-prog", "qim-runtime-no-such-program", "\"\""}) {
    auto out = run_role(with_self(make_role(program)), LONG_LIMIT, {});
    ASSERT_FALSE(out.has_value()) << program;
    EXPECT_EQ(out.error().kind(), RuntimeErrorKind::Spawn) << program << ": " << out.error().to_string();
  }
}

TEST(RoleRun, ConcurrentRunsShareOneRuntime) {
  const AdapterRuntime rt = with_self(make_role(helper_cmd("print {n} spam 100000 eprint {n}")));
  constexpr int runs = 4;
  std::vector<std::optional<std::expected<RoleOutput, RuntimeError>>> results(runs);
  std::vector<std::thread> threads;
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&rt, &results, i] {
      results[static_cast<std::size_t>(i)] = run_role(rt, LONG_LIMIT, {{"n", std::to_string(i)}});
    });
  }
  for (auto& t : threads) t.join();
  const std::string spam = pattern(100000);
  for (int i = 0; i < runs; ++i) {
    const auto& r = *results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->stdout == std::to_string(i) + spam) << i;
    EXPECT_TRUE(r->stderr == spam + std::to_string(i)) << i;
  }
}

TEST(WaitWithTimeout, StreamsNotPipedReadEmpty) {
  sys::Command cmd(helper());
  cmd.args({"print", "x", "exit", "4"}).stdout_mode(sys::Stdio::Null).stderr_mode(sys::Stdio::Null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  auto out = wait_bounded(std::move(*child), LONG_LIMIT);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stdout, "");
  EXPECT_EQ(out->stderr, "");
  EXPECT_EQ(out->code, 4);
}

// True once `pid` has exited and is waiting to be reaped.
bool is_zombie(pid_t pid) {
  const std::string stat = proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The exit test comes before the time test: a child that has already exited is reported as exited, even
// with a limit of zero.
TEST(WaitWithTimeout, ExitedChildWinsOverAnElapsedLimit) {
  sys::Command cmd(helper());
  cmd.args({"print", "done", "exit", "5"}).stdout_mode(sys::Stdio::Piped).stderr_mode(sys::Stdio::Piped);
  auto child = cmd.spawn();
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  const auto deadline = std::chrono::steady_clock::now() + LONG_LIMIT;
  while (!is_zombie(child->id())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never exited";
    std::this_thread::sleep_for(1ms);
  }
  auto out = wait_bounded(std::move(*child), std::chrono::nanoseconds(0));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->stdout, "done");
  EXPECT_EQ(out->code, 5);
}

// A failed exit test ends the run at once with a Spawn error holding the test's error. The child may
// still run there, so its pipes are left to be read to their ends: output it writes later still goes
// through, and it exits as it would have, not by SIGPIPE.
TEST(WaitWithTimeout, FailedExitTestIsASpawnErrorAndLeavesThePipesRead) {
  sys::Command cmd(helper());
  cmd.args({"sleep", "200", "spam", "1000000"}).stdout_mode(sys::Stdio::Piped).stderr_mode(sys::Stdio::Piped);
  auto spawned = cmd.spawn();
  ASSERT_TRUE(spawned.has_value()) << spawned.error().to_string();
  sys::Child owner = std::move(*spawned);  // leaves a handle whose exit test fails
  spawned->stdout_pipe() = std::exchange(owner.stdout_pipe(), std::nullopt);
  spawned->stderr_pipe() = std::exchange(owner.stderr_pipe(), std::nullopt);
  auto out = wait_bounded(std::move(*spawned), LONG_LIMIT);
  const bool ended = owner.wait_exit_for(LONG_LIMIT);
  if (!ended) (void)owner.kill();
  const auto status = owner.wait();
  ASSERT_FALSE(out.has_value());
  const auto* spawn = out.error().as<RuntimeError::Spawn>();
  ASSERT_NE(spawn, nullptr) << out.error().to_string();
  EXPECT_EQ(spawn->error.kind(), sys::IoErrorKind::InvalidInput);
  EXPECT_TRUE(ended) << "the child's output was left unread";
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->to_string();
}

// A process the child started in the background and that keeps its output open holds the run no longer
// than the limit: the run reports the child's exit with what the pipes gave up to then. Output that
// comes within the limit is read whole, the child's own output over time and a background line included.
TEST(RoleRun, LimitBoundsARunWhoseBackgroundProcessKeepsThePipes) {
  const std::string marker = "qim-runtime-background-" + std::to_string(::getpid());
  const std::string holder = "'" + helper() + "' sleep 600000 print " + marker;
  struct Case {
    const char* name;
    std::string command;
    std::chrono::milliseconds limit;  // LONG_LIMIT where the limit is not what the case is about
    std::string out, err;
  };
  const Case cases[] = {
      {"holder on stdout", "/bin/sh -c \"" + holder + " & echo parent-done\"", SHORT_LIMIT, "parent-done\n",
       ""},
      {"holder on stderr", "/bin/sh -c \"" + holder + " >/dev/null & echo parent-done >&2\"", SHORT_LIMIT, "",
       "parent-done\n"},
      {"child's own output over 0.5 s", helper_cmd("print a sleep 250 eprint b sleep 250 print c"),
       LONG_LIMIT, "ac", "b"},
      {"background line 0.3 s after the exit", "/bin/sh -c \"(sleep 0.3; echo late) & echo parent-done\"",
       LONG_LIMIT, "parent-done\nlate\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::nanoseconds took{};
    // The child itself must exit within the limit for the limit to bound what its holder keeps open.
    auto out = until_premise([&]() -> std::optional<std::expected<RoleOutput, RuntimeError>> {
      const auto start = std::chrono::steady_clock::now();
      auto tried = run_role(with_self(make_role(c.command)), c.limit);
      took = std::chrono::steady_clock::now() - start;
      kill_processes_with_arg(marker);
      if (!tried && tried.error().kind() == RuntimeErrorKind::Timeout && c.limit != LONG_LIMIT) return {};
      return tried;
    });
    ASSERT_TRUE(out.has_value()) << "the child never exited within " << c.limit.count() << " ms";
    ASSERT_TRUE(out->has_value()) << (*out).error().to_string();
    EXPECT_EQ((*out)->stdout, c.out);
    EXPECT_EQ((*out)->stderr, c.err);
    EXPECT_EQ((*out)->code, 0);
    // Far below the holder's 600 s, which a run that waited for the end of its pipes would take.
    EXPECT_LT(took, c.limit + PAST_THE_LIMIT);
  }
}

// A stream cut at the limit may end inside a character: the bytes of one that had not all arrived are
// left out, and the rest must still be valid UTF-8 as a whole.
TEST(WaitWithTimeout, StreamCutAtTheLimitKeepsWholeCharacters) {
  const std::string marker = "qim-runtime-cut-" + std::to_string(::getpid());
  struct Case {
    const char* printed;  // printf's format: octal escapes for the raw bytes
    std::string want;
  };
  const Case cases[] = {
      {"ok\\303", "ok"},            // first byte of a two-byte character
      {"ok\\342\\202", "ok"},       // two bytes of a three-byte one
      {"ok\\360\\237\\230", "ok"},  // three bytes of a four-byte one
      {"ok\\303\\251", "ok\xC3\xA9"},
      {"ok\\377", ""},       // never part of a character
      {"ok\\355\\240", ""},  // the start of a surrogate, which no text holds
      {"\\200ok\\303", ""},  // invalid before the cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    // The shell must exit within the limit, so that the limit cuts what its holder keeps open.
    auto out = until_premise([&]() -> std::optional<std::expected<RoleOutput, RuntimeError>> {
      sys::Command cmd("/bin/sh");
      cmd.args({"-c", std::string("printf '") + c.printed + "'; '" + helper() + "' sleep 600000 print " +
                          marker + " &"})
          .stdout_mode(sys::Stdio::Piped)
          .stderr_mode(sys::Stdio::Piped);
      auto child = cmd.spawn();
      if (!child) return std::unexpected(RuntimeError::Spawn{child.error()});
      auto tried = wait_bounded(std::move(*child), SHORT_LIMIT);
      kill_processes_with_arg(marker);
      if (!tried && tried.error().kind() == RuntimeErrorKind::Timeout) return {};
      return tried;
    });
    ASSERT_TRUE(out.has_value()) << "the shell never exited within its limit";
    ASSERT_TRUE(out->has_value()) << (*out).error().to_string();
    EXPECT_EQ((*out)->stdout, c.want);
    EXPECT_EQ((*out)->code, 0);
  }
}

// ---- processes the child leaves behind holding its pipes ----

using ::qim::test::SANITIZED;

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::size_t threads_now() {
  return entries_of("/proc/self/task");
}

// The threads of this process once those that were joined have gone: a joined thread still ends in the
// kernel for a moment after its join returns. Down to `most` if that comes within 10 s, else what there
// are then.
std::size_t threads_down_to(std::size_t most) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t n = threads_now();
  while (n > most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = threads_now();
  }
  return n;
}

std::size_t fds_now() {
  return entries_of("/proc/self/fd");
}

// A line of /proc/self/status in KiB, e.g. "VmHWM".
std::size_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 && !is_zombie(pid);
}

// The processes that role children left behind, each appending its pid to a file in a folder of its
// own; all of them are ended when the test is done with them.
class Holders {
 public:
  Holders() {
    auto dir = sys::TempDir::create("qim-runtime-holders-");
    if (dir) dir_.emplace(std::move(*dir));
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  ~Holders() {
    for (const pid_t pid : pids()) ::kill(pid, SIGKILL);
  }

  bool ready() const { return dir_.has_value(); }
  // Shell words that append the pid of the last background job; tagged, the line also holds the value
  // of the role variable `n`, which names the run.
  std::string record(bool tagged = false) const {
    return std::string("echo $! ") + (tagged ? "{n} " : "") + ">> '" + file() + "'";
  }
  // A file beside the pids, for a holder to leave a note in.
  std::string path(const std::string& name) const { return (dir_->path() / name).string(); }

  std::vector<pid_t> pids() const {
    std::vector<pid_t> found;
    if (!dir_) return found;
    std::ifstream in(file());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) found.push_back(static_cast<pid_t>(std::stol(line)));
    }
    return found;
  }

  // Whether the run named `tag` recorded its holder.
  bool recorded(const std::string& tag) const {
    std::ifstream in(file());
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find(' ');
      if (blank != std::string::npos && line.substr(blank + 1) == tag) return true;
    }
    return false;
  }

 private:
  std::string file() const { return path("pids"); }
  std::optional<sys::TempDir> dir_;
};

// `script` with its "{record}" replaced by the words that record the last background job's pid.
std::string with_record(std::string script, const Holders& holders, bool tagged = false) {
  if (const auto at = script.find("{record}"); at != std::string::npos)
    script.replace(at, 8, holders.record(tagged));
  return script;
}

// gtest hands a death test's own process a status pipe that is not close-on-exec; a holder that
// inherited it would keep the test waiting for its end.
void keep_descriptors_from_children() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd > STDERR_FILENO) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Runs `body` in a death test's own process with a Holders of its own, which ends every holder before
// that process ends.
template <class Body>
void expect_with_holders(Body body) {
  test::expect_in_own_process([&body]() -> std::string {
    keep_descriptors_from_children();
    const Holders holders;
    if (!holders.ready()) return "no folder for the holders' pids";
    return body(holders);
  });
}

std::string limit_descriptors(rlim_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
  limit.rlim_cur = std::min(most, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
  return "";
}

struct HeldRunsCase {
  const char* name;
  const char* script;  // {record} appends the holder's pid; the child prints it unless it times out
  bool with_input;     // 1 MiB of it
  int runs;
  std::chrono::milliseconds limit;
  bool times_out;
};

void PrintTo(const HeldRunsCase& c, std::ostream* os) {
  *os << c.name;
}

class RunsWithHolders : public ::testing::TestWithParam<HeldRunsCase> {};

// Many runs, each leaving a process that holds the child's pipes, under a descriptor limit that a few
// dozen leaked descriptors would reach: every run does its work, and afterwards the caller holds as
// many threads and descriptors as before, although every holder still lives. A run whose holder stays
// silent lasts its whole limit, which is long enough for a loaded machine to start the shell; such runs
// go ten at a time.
TEST_P(RunsWithHolders, LeaveNoThreadOrDescriptorWhileHoldersLive) {
  const HeldRunsCase& c = GetParam();
  expect_with_holders([&c](const Holders& holders) -> std::string {
    if (std::string fault = limit_descriptors(128); !fault.empty()) return fault;
    const AdapterRuntime rt =
        with_self(make_role("/bin/sh -c \"" + with_record(c.script, holders, true) + "\""));
    const std::optional<std::string> input =
        c.with_input ? std::optional(pattern(1024 * 1024)) : std::nullopt;

    const std::size_t threads_before = threads_now();
    const std::size_t fds_before = fds_now();
    constexpr int workers = 10;
    std::vector<std::string> faults(workers);
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        std::string& fault = faults[static_cast<std::size_t>(w)];
        for (int i = w; i < c.runs && fault.empty(); i += workers) {
          const std::string run = "run " + std::to_string(i) + ": ";
          // A try counts once the child met the premise: it started its holder, and, unless the case is
          // about a child past its limit, exited within the limit.
          int tries = 0;
          const auto judged = until_premise([&]() -> std::optional<std::string> {
            const std::string tag = std::to_string(i) + "." + std::to_string(tries++);
            auto out = run_role(rt, c.limit, {{"n", tag}}, input);
            if (!holders.recorded(tag)) return {};
            if (c.times_out) {
              if (out || out.error().kind() != RuntimeErrorKind::Timeout) return run + "no Timeout";
              return "";
            }
            if (!out && out.error().kind() == RuntimeErrorKind::Timeout && c.limit != LONG_LIMIT) return {};
            if (!out) return run + out.error().to_string();
            const auto line = out->stdout.find('\n');
            if (!out->success() || line == 0 || line == std::string::npos ||
                out->stdout.find_first_not_of("0123456789") != line) {
              return run + "stdout \"" + out->stdout + "\" stderr \"" + out->stderr + "\"";
            }
            return "";
          });
          fault = judged ? *judged : run + "the child missed its premise in every try";
        }
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& fault : faults) {
      if (!fault.empty()) return fault;
    }
    const std::size_t threads_after = threads_now();
    const std::size_t fds_after = fds_now();
    const auto pids = holders.pids();
    const auto living = std::count_if(pids.begin(), pids.end(), alive);
    if (pids.size() < static_cast<std::size_t>(c.runs) || living != static_cast<long>(pids.size())) {
      return std::to_string(pids.size()) + " holders recorded, " + std::to_string(living) + " alive";
    }
    if (threads_after > threads_before + 2 || fds_after > fds_before + 2) {
      return "threads " + std::to_string(threads_before) + " -> " + std::to_string(threads_after) +
             ", descriptors " + std::to_string(fds_before) + " -> " + std::to_string(fds_after);
    }
    return "";
  });
}

// The shell gives a background job the null device for its input unless told otherwise. The holder of
// both output pipes waits until the child has been reaped, then writes more than the cap to each, so
// the run ends as soon as both are cut rather than at its limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunsWithHolders,
    ::testing::Values(
        HeldRunsCase{"BothOutputPipes",
                     "(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; head -c 2097152 /dev/zero; "
                     "head -c 2097152 /dev/zero >&2; exec sleep 600) & {record}; echo $!",
                     false, 300, LONG_LIMIT, false},
        HeldRunsCase{"TimedOut", "sleep 600 & {record}; exec sleep 600", false, 100, SHORT_LIMIT, true},
        HeldRunsCase{"AllThreePipesAndUnreadInput", "exec 3<&0; sleep 600 <&3 & {record}; echo $!", true, 50,
                     SHORT_LIMIT, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A process left behind that writes without pause: once the child has exited, the stream takes at most
// AFTER_EXIT_BYTES more and is then cut at once, so the run ends long before its limit, the child's own
// output stays whole at its start, and the caller's memory grows by no more than what the streams keep
// needs. Cut off, the writer meets a closed pipe and ends by SIGPIPE, which ends the stream it left open
// too.
TEST(RoleRunLeftBehind, WriterWithoutPauseIsCutPastTheCap) {
  constexpr std::size_t own_size = 3 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string own_output;  // shell words run before the writer starts
    std::string out, err;    // what the child itself writes
  };
  const Case cases[] = {
      {"one line of its own", "echo own-line", "own-line\n", ""},
      {"megabytes of its own", "'" + helper() + "' spam " + std::to_string(own_size), pattern(own_size),
       pattern(own_size)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_with_holders([&c](const Holders& holders) -> std::string {
      const AdapterRuntime rt =
          with_self(make_role("/bin/sh -c \"" + c.own_output + "; yes & " + holders.record() + "\""));
      const std::size_t peak_before = status_kib("VmHWM");
      const auto start = std::chrono::steady_clock::now();
      auto out = test::bounded(bound_of(LONG_LIMIT), "the run of the writer without pause",
                               [&] { return rt.run("self", {}, LONG_LIMIT); });
      const auto took = std::chrono::steady_clock::now() - start;
      const std::size_t peak_growth = status_kib("VmHWM") - peak_before;
      if (!out) return out.error().to_string();
      if (!out->success()) return "the child failed";
      if (out->stdout.compare(0, c.out.size(), c.out) != 0) return "stdout lost the child's own output";
      // The pipe's content at the exit counts as the child's: up to one pipe's worth of the writer's.
      const std::size_t most = c.out.size() + AFTER_EXIT_BYTES + 1024 * 1024;
      if (out->stdout.size() > most) return "stdout kept " + std::to_string(out->stdout.size()) + " bytes";
      if (out->stderr != c.err) return "stderr is not the child's own";
      if (took >= LONG_LIMIT) return "the run took its whole limit";
      // What the streams may keep: the child's own output, and on stdout what the pipe held at the exit
      // and the cap past it. A text that doubles holds its old block and its new one at once while it
      // moves, so the peak may reach twice that, and no more. A sanitizer's quarantine keeps freed
      // memory resident, so only a plain build measures the peak.
      const std::size_t kept_kib = (c.out.size() + c.err.size() + AFTER_EXIT_BYTES + 1024 * 1024) / 1024;
      if (!SANITIZED && peak_growth > 2 * kept_kib + 4 * 1024) {
        return "peak memory grew by " + std::to_string(peak_growth) + " KiB";
      }
      const auto pids = holders.pids();
      const auto deadline = std::chrono::steady_clock::now() + LONG_LIMIT;
      while (!pids.empty() && alive(pids.front()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (pids.size() != 1 || alive(pids.front())) return "the writer outlived its closed pipe";
      return "";
    });
  }
}

// A process left behind that writes once the run has returned meets a pipe whose reader has quit: with
// SIGPIPE at its default it ends there, and one that ignores SIGPIPE sees the write fail and runs on.
TEST(RoleRunLeftBehind, LateWriterMeetsAClosedPipe) {
  struct Case {
    const char* name;
    const char* trap;
    bool lives;  // and notes the failed write's status
  };
  const Case cases[] = {
      {"SIGPIPE at its default", "", false},
      {"SIGPIPE ignored", "trap '' PIPE; ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child must exit and start its holder within the limit; a try that missed that is left to end
    // on its own (its holder gives up waiting after about a minute) and the next one is judged.
    bool met = false;
    for (int t = 0; t < PREMISE_TRIES && !met; ++t) {
      const Holders holders;
      ASSERT_TRUE(holders.ready());
      const std::string go = holders.path("go");
      const std::string note = holders.path("note");
      // The holder writes only once the test says so, after the run has returned.
      const std::string holder =
          std::string("(") + c.trap + "i=0; while [ ! -e '" + go +
          "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; echo late; echo $? > '" + note +
          "'; exec sleep 60)";
      auto out = run_role(
          with_self(make_role("/bin/sh -c \"echo early; " + holder + " & " + holders.record() + "\"")),
          SHORT_LIMIT);
      const auto pids = holders.pids();
      if (pids.size() != 1 || (!out && out.error().kind() == RuntimeErrorKind::Timeout)) {
        std::ofstream(go).put('\n');
        continue;
      }
      met = true;
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      EXPECT_EQ(out->stdout, "early\n");
      ASSERT_TRUE(alive(pids.front())) << "the holder ended before it wrote";
      std::ofstream(go).put('\n');

      const auto deadline = std::chrono::steady_clock::now() + LONG_LIMIT;
      const auto settled = [&] { return c.lives ? std::filesystem::exists(note) : !alive(pids.front()); };
      while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(50ms);  // time for a note being written to be complete
      EXPECT_EQ(alive(pids.front()), c.lives);
      std::ifstream noted(note);
      std::string status;
      noted >> status;
      if (c.lives) {
        EXPECT_NE(status, "") << "the holder never wrote";
        EXPECT_NE(status, "0") << "the late write went through";
      } else {
        EXPECT_EQ(status, "") << "the holder outlived its write";
      }
    }
    EXPECT_TRUE(met) << "the child never exited with its holder started within its limit";
  }
}

// Address space this process has mapped already.
rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Sets this process's address-space limit to what it has mapped now and `headroom` more.
std::string limit_address_space(rlim_t headroom) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return "getrlimit failed";
  limit.rlim_cur = address_space_in_use() + headroom;
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
  return "";
}

constexpr rlim_t MiB = rlim_t{1} << 20;

// Under an address-space limit, every byte the child itself wrote is kept whenever memory can hold it:
// output whose buffer may not double at its last read (which finds only the end), or whose last
// doubling cannot be had but a smaller step can, comes whole with the child's success. Output that
// memory cannot hold gives OutOfMemory, never success with bytes missing, while a process left behind
// that writes without pause is still cut and the run succeeds.
TEST(RoleRunMemory, ChildOutputIsWholeOrTheRunSaysItDidNotFit) {
  if (SANITIZED) GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
  struct Case {
    const char* name;
    std::string script;
    rlim_t headroom;
    std::size_t size;  // of the child's whole output; 0 where it cannot fit
    bool cut;          // a writer left behind, cut after the exit
  };
  const Case cases[] = {
      // The last doubling, from 8 MiB to 16 MiB, needs 24 MiB at once; one more, past the end, 48.
      {"exactly 16 MiB", "exec head -c 16777216 /dev/zero", 40 * MiB, 16 * MiB, false},
      // 20 MiB: doubling the 16 MiB text needs 48 MiB at once, growing it by half 40.
      {"20 MiB, growing by less than twice", "exec head -c 20971520 /dev/zero", 44 * MiB, 20 * MiB, false},
      {"2 GB past memory", "echo own-line; exec head -c 2000000000 /dev/zero", 128 * MiB, 0, false},
      {"a writer left behind", "echo own-line; yes & {record}", 128 * MiB, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_with_holders([&c](const Holders& holders) -> std::string {
      const AdapterRuntime rt = with_self(make_role("/bin/sh -c \"" + with_record(c.script, holders) + "\""));
      // The watchdog's thread and its stack come first, so the headroom is all the run's.
      const test::Watchdog dog(bound_of(LONG_LIMIT), std::string("the run of ") + c.name);
      if (std::string fault = limit_address_space(c.headroom); !fault.empty()) return fault;
      auto out = rt.run("self", {}, LONG_LIMIT);
      if (c.size == 0) {
        if (out)
          return "a run whose output did not fit gave output, code " + std::to_string(out->code.value_or(-1));
        const auto* oom = out.error().as<RuntimeError::OutOfMemory>();
        if (oom == nullptr) return "not OutOfMemory: " + out.error().to_string();
        if (oom->stream != "stdout" || oom->read <= 9 || oom->read > c.headroom)
          return out.error().to_string();
        return "";
      }
      if (!out) return out.error().to_string();
      if (!out->success()) return "the child failed: code " + std::to_string(out->code.value_or(-1));
      if (c.cut) {
        if (out->stdout.size() <= c.size || out->stdout.compare(0, c.size, "own-line\n") != 0)
          return "stdout lost the child's own line";
        return "";
      }
      if (out->stdout.size() != c.size) return "stdout has " + std::to_string(out->stdout.size()) + " bytes";
      if (out->stdout.find_first_not_of('\0') != std::string::npos) return "stdout is not the child's";
      return "";
    });
  }
}

// The buffer grows only for bytes that come: an output that ends right at the buffer's capacity is not
// doubled by the read that finds its end, and one that outgrew a single read ends in a text of its own
// size where its buffer had jumped past twice that, so the text holds less than twice its size.
TEST(RoleRunMemory, TextOfALongOutputHoldsLessThanTwiceItsSize) {
  for (const std::size_t n :
       {std::size_t{65537}, std::size_t{300000}, std::size_t{1000000}, std::size_t{16} << 20}) {
    SCOPED_TRACE(n);
    auto out = run_role(with_self(make_role(helper_cmd("write " + std::to_string(n)))), LONG_LIMIT);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->stdout.size(), n);
    EXPECT_TRUE(out->stdout == pattern(n));
    EXPECT_LT(out->stdout.capacity(), 2 * n);
  }
}

// A caller that ignores SIGCHLD, or sets SA_NOCLDWAIT, as daemons do so that no child is left a zombie,
// changes nothing for a run: it gives the child's output and its true exit code, ends within its limit,
// starts no thread, and a holder left behind is still cut at the limit; a program that cannot start
// is still a Spawn error. Where pidfds are refused too, nothing keeps the status: each run that ran
// says the status is lost, never a code and never a Spawn error, and still starts no thread.
TEST(RoleRunCaller, SigchldSettingChangesNothing) {
  struct Disposition {
    const char* name;
    void (*handler)(int);
    int flags;
    bool pidfd_refused;
  };
  const Disposition dispositions[] = {{"SIGCHLD ignored", SIG_IGN, 0, false},
                                      {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT, false},
                                      {"SIGCHLD ignored, pidfds refused", SIG_IGN, 0, true}};
  const std::string marker = "qim-runtime-sigchld-" + std::to_string(::getpid());
  for (const Disposition& d : dispositions) {
    SCOPED_TRACE(d.name);
    test::expect_in_own_process([&d, &marker]() -> std::string {
      keep_descriptors_from_children();
      if (d.pidfd_refused && !test::refuse_pidfd_open(ENOSYS)) return "the seccomp filter was refused";
      struct sigaction act {};
      act.sa_handler = d.handler;
      act.sa_flags = d.flags;
      if (::sigaction(SIGCHLD, &act, nullptr) != 0) return "sigaction failed";
      // ThreadSanitizer starts a thread of its own with the first thread: the watchdog's below. The
      // count is taken once the joined thread has left the kernel too.
      pid_t joined = 0;
      std::thread([&joined] { joined = ::gettid(); }).join();
      const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::filesystem::exists("/proc/self/task/" + std::to_string(joined))) {
        if (std::chrono::steady_clock::now() > gone_by) return "a joined thread never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const std::size_t threads_before = threads_now();
      constexpr std::size_t n = 3 * 1024 * 1024;
      struct Case {
        std::string command;
        std::optional<int> code;
        std::string out;
      };
      const Case cases[] = {
          {helper_cmd("exit 0"), 0, ""},
          {helper_cmd("print out exit 3"), 3, "out"},
          {"/bin/sh -c \"kill -KILL $$\"", std::nullopt, ""},
          {helper_cmd("spam " + std::to_string(n)), 0, pattern(n)},
      };
      std::string fault;
      {
        const test::Watchdog dog(bound_of(LONG_LIMIT) * 4, std::string("the runs with ") + d.name);
        for (const Case& c : cases) {
          auto out = with_self(make_role(c.command)).run("self", {}, LONG_LIMIT);
          if (d.pidfd_refused) {
            if (out) return c.command + ": a code that nothing kept";
            if (out.error().kind() != RuntimeErrorKind::StatusLost)
              return c.command + ": " + out.error().to_string();
            continue;
          }
          if (!out) return c.command + ": " + out.error().to_string();
          if (out->code != c.code) return c.command + ": code " + std::to_string(out->code.value_or(-1));
          if (out->stdout != c.out)
            return c.command + ": stdout of " + std::to_string(out->stdout.size()) + " bytes";
        }
        const std::string holder = "'" + helper() + "' sleep 600000 print " + marker;
        const AdapterRuntime held = with_self(make_role("/bin/sh -c \"" + holder + " & echo parent-done\""));
        const std::size_t threads_with_dog = threads_now();
        const auto cut = until_premise([&]() -> std::optional<std::string> {
          auto out = held.run("self", {}, SHORT_LIMIT);
          // A thread left to drain the holder's pipe would live as long as the holder does.
          const std::size_t threads_past_run = threads_now();
          kill_processes_with_arg(marker);
          if (threads_past_run != threads_with_dog)
            return "held: threads " + std::to_string(threads_with_dog) + " -> " +
                   std::to_string(threads_past_run);
          if (!out && out.error().kind() == RuntimeErrorKind::Timeout) return {};
          if (d.pidfd_refused) {
            if (!out && out.error().kind() == RuntimeErrorKind::StatusLost) return "";
            return "held: " + (out ? std::string("a code that nothing kept") : out.error().to_string());
          }
          if (!out) return "held: " + out.error().to_string();
          if (out->stdout != "parent-done\n" || out->code != 0) return "held: wrong output or code";
          return "";
        });
        fault = cut ? *cut : "the shell never exited within its limit";
        auto missing = with_self(make_role("/nonexistent/qim-runtime-prog")).run("self", {}, LONG_LIMIT);
        if (missing || missing.error().kind() != RuntimeErrorKind::Spawn)
          return "a missing program is no Spawn error";
      }
      if (!fault.empty()) return fault;
      if (const std::size_t after = threads_down_to(threads_before); after != threads_before)
        return "threads " + std::to_string(threads_before) + " -> " + std::to_string(after);
      return "";
    });
  }
}

}  // namespace
}  // namespace qim::runtime
