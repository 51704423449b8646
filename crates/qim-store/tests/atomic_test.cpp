// Atomic write: temporary file naming, the retried rename and the real write on disk.
#include "atomic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs.hpp"

#include "store_test_env.hpp"
#include "watchdog.hpp"
#include "writers.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::content;
using testing::is_whole;
using testing::read_bytes;
using testing::write_bytes;

// Each case pairs an attempt number with its pause in milliseconds. The pause is twice the
// attempt, so 9 gives 18, and it stops at 50 from attempt 25 on. UINT32_MAX still gives 50, so the
// doubling cannot wrap to a short pause.
TEST(Backoff, DoublesTheAttemptUpToTheCap) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 0},   {1, 2},   {9, 18},
                                                          {25, 50}, {26, 50}, {UINT32_MAX, 50}};
  for (auto [attempt, ms] : cases) EXPECT_EQ(backoff(attempt).count(), ms) << attempt;
}

// POSIX codes count as transient only when they are EACCES, EPERM, EBUSY or ETXTBSY. An error
// without a code is judged by its kind, and only PermissionDenied is retried.
TEST(IsTransient, AccessDeniedAndSharingViolationOnly) {
  struct Case {
    sys::IoError error;
    bool transient;
  };
  const Case cases[] = {
      {sys::IoError::from_errno(EACCES), true},
      {sys::IoError::from_errno(EPERM), true},
      {sys::IoError::from_errno(EBUSY), true},
      {sys::IoError::from_errno(ETXTBSY), true},
      {sys::IoError::from_errno(ENOENT), false},
      {sys::IoError::from_errno(EXDEV), false},
      {sys::IoError::from_errno(EISDIR), false},
      {sys::IoError(sys::IoErrorKind::PermissionDenied, "denied"), true},
      {sys::IoError(sys::IoErrorKind::NotFound, "gone"), false},
      {sys::IoError(sys::IoErrorKind::Other, "other"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.error), c.transient) << c.error.to_string();
}

// A file name that is not valid UTF-8, or a missing one as in "/p/", falls back to "epoch.tmp" in
// the same folder. A bare relative name gets no folder prefix.
TEST(TemporaryPath, BesideTheTarget) {
  EXPECT_EQ(temporary_path("/p/info.json"), fs::path("/p/info.json.tmp"));
  EXPECT_EQ(temporary_path("/p/\xff\xfe"), fs::path("/p/epoch.tmp"));
  EXPECT_EQ(temporary_path("/p/"), fs::path("/p/epoch.tmp"));
  EXPECT_EQ(temporary_path("rel"), fs::path("rel.tmp"));
}

// A rename that answers from a script of errors (nothing = success) and records every call, and a pause
// that records its spans instead of sleeping.
struct Scripted {
  explicit Scripted(std::vector<std::optional<sys::IoError>> answers) : script(std::move(answers)) {}

  // Answer i goes to call i. Past the end of the script the last answer repeats, so a one-entry
  // script answers every call alike.
  std::vector<std::optional<sys::IoError>> script;
  std::vector<std::pair<fs::path, fs::path>> calls;
  std::vector<std::int64_t> pauses;
  // Set on each call, so it reports the last rename. True shows the temporary was fully written
  // before any rename was tried.
  bool tmp_existed_at_rename = false;

  // A scripted error fails the call. A success performs the real rename, so the file checks that
  // follow see real results on disk.
  AtomicHooks hooks() {
    return AtomicHooks{
        [this](const fs::path& from, const fs::path& to) -> std::expected<void, sys::IoError> {
          tmp_existed_at_rename = fs::exists(from);
          calls.emplace_back(from, to);
          const std::size_t i = calls.size() - 1;
          auto err = i < script.size() ? script[i] : script.back();
          if (err) return std::unexpected(*err);
          return platform_rename(from, to);
        },
        [this](milliseconds span) { pauses.push_back(span.count()); },
    };
  }
};

class AtomicWrite : public ::testing::Test {
 protected:
  // A fresh folder for each test; `tmp` is the name temporary_path gives `target`.
  testing::TestDir dir;
  fs::path target = dir.path() / "info.json";
  fs::path tmp = dir.path() / "info.json.tmp";
};

// Three denials then a success: four calls and one pause between each pair of calls. The pauses
// are backoff(1..3) = 2, 4, 6 ms.
TEST_F(AtomicWrite, RetriesAccessDeniedThenSucceeds) {
  const auto denied = sys::IoError::from_errno(EACCES);
  Scripted s({denied, denied, denied, std::nullopt});
  ASSERT_TRUE(write_atomic_inner(target, "new", s.hooks()));
  EXPECT_EQ(s.calls.size(), 4u);
  EXPECT_EQ(s.pauses, (std::vector<std::int64_t>{2, 4, 6}));
  EXPECT_EQ(s.calls.front(), std::make_pair(tmp, target));
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
}

// The single EBUSY answer repeats for every call. That gives RENAME_ATTEMPTS calls, nine pauses of
// 2 to 18 ms and the last error returned, while the temporary is removed and "old" is kept.
TEST_F(AtomicWrite, GivesUpAfterTenSharingViolations) {
  write_bytes(target, "old");
  Scripted s({sys::IoError::from_errno(EBUSY)});
  auto r = write_atomic_inner(target, "new", s.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), EBUSY);
  EXPECT_EQ(s.calls.size(), RENAME_ATTEMPTS);
  EXPECT_EQ(s.pauses, (std::vector<std::int64_t>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
  EXPECT_TRUE(s.tmp_existed_at_rename);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_bytes(target), "old");
}

// A codeless PermissionDenied is retried once after 2 ms. A codeless Other fails at the first call
// with no pause, and the failed write of "y" leaves the "x" of the first write.
TEST_F(AtomicWrite, CodelessErrorsRetryOnlyWhenPermissionDenied) {
  Scripted denied({sys::IoError(sys::IoErrorKind::PermissionDenied, "denied"), std::nullopt});
  ASSERT_TRUE(write_atomic_inner(target, "x", denied.hooks()));
  EXPECT_EQ(denied.calls.size(), 2u);
  EXPECT_EQ(denied.pauses, std::vector<std::int64_t>{2});

  Scripted other({sys::IoError(sys::IoErrorKind::Other, "other")});
  auto r = write_atomic_inner(target, "y", other.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "other");
  EXPECT_EQ(other.calls.size(), 1u);
  EXPECT_TRUE(other.pauses.empty());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_bytes(target), "x");
}

// The temporary falls back to epoch.tmp, but the rename still lands on the odd name itself.
TEST_F(AtomicWrite, NameNotUtf8UsesEpochTemporary) {
  const fs::path odd = dir.path() / "\xff.json";
  Scripted s({std::nullopt});
  ASSERT_TRUE(write_atomic_inner(odd, "bytes", s.hooks()));
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].first, dir.path() / "epoch.tmp");
  EXPECT_TRUE(s.tmp_existed_at_rename);
  EXPECT_EQ(read_bytes(odd), "bytes");
}

// Each write replaces the whole content, shorter and empty ones included. Afterwards only the
// target and its lock file remain: the temporary is gone and the lock file is kept.
TEST_F(AtomicWrite, CreatesThenReplacesWhole) {
  ASSERT_TRUE(write_atomic(target, "a much longer first content"));
  EXPECT_EQ(read_bytes(target), "a much longer first content");
  ASSERT_TRUE(write_atomic(target, "short"));
  EXPECT_EQ(read_bytes(target), "short");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_bytes(target), "");
  std::set<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<fs::path>{"info.json", "info.json.lock"}));
}

// With the folder missing, the temporary cannot be created. Both the hooked and the real write
// fail with NotFound before any rename.
TEST_F(AtomicWrite, MissingFolderFailsBeforeAnyRename) {
  Scripted s({std::nullopt});
  auto r = write_atomic_inner(dir.path() / "absent" / "info.json", "x", s.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::NotFound);
  EXPECT_TRUE(s.calls.empty());
  auto real = write_atomic(dir.path() / "absent" / "info.json", "x");
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().kind(), sys::IoErrorKind::NotFound);
}

// A folder in the temporary's place makes the open fail with IsADirectory. No rename is tried and
// the target keeps "old".
TEST_F(AtomicWrite, TemporaryThatCannotBeWrittenKeepsTheTarget) {
  write_bytes(target, "old");
  fs::create_directory(tmp);  // the temporary cannot be opened for writing
  Scripted s({std::nullopt});
  auto r = write_atomic_inner(target, "new", s.hooks());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::IsADirectory);
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(read_bytes(target), "old");
}

TEST_F(AtomicWrite, RealRenameRefusedRemovesTheTemporary) {
  // A file cannot replace a non-empty folder: rename(2) answers EISDIR, which is not worth a retry.
  fs::create_directories(target / "inner");
  // This runs the real rename, not a scripted one, so the EISDIR comes from the kernel.
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), EISDIR);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

struct Crowd {
  const char* name;
  // True forks a child per writer; false runs each writer on a std::async thread.
  bool processes;  // else threads
  int writers;
  int writes;
};

// Names a crowd in gtest's output, e.g. "4 threads x 500".
void PrintTo(const Crowd& crowd, std::ostream* os) {
  *os << crowd.writers << (crowd.processes ? " processes x " : " threads x ") << crowd.writes;
}

class OneTargetManyWriters : public AtomicWrite, public ::testing::WithParamInterface<Crowd> {};

// Runs every writer's writes, each counting its own failures, while this thread reads the target until
// all of them are done (120 s at most, far beyond what a loaded machine needs: a writer that hangs fails
// the test instead of stalling it).
TEST_P(OneTargetManyWriters, EveryReadFindsOneWholeWrite) {
  const Crowd crowd = GetParam();
  test::Watchdog dog(std::chrono::seconds(150), "the writers of one target");
  // Seeds the target so that every read, from the first one on, must find a whole write.
  ASSERT_TRUE(write_atomic(target, content(0, 0)));
  auto write_all = [&](int w) {
    int failures = 0;
    // Failures are counted and returned instead of asserted, because a forked child's gtest
    // results never reach the parent.
    for (int i = 0; i < crowd.writes; ++i) failures += write_atomic(target, content(w, i)) ? 0 : 1;
    return failures;
  };

  std::vector<pid_t> children;
  std::vector<std::future<int>> threads;
  for (int w = 0; w < crowd.writers; ++w) {
    if (!crowd.processes) {
      threads.push_back(std::async(std::launch::async, write_all, w));
      continue;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // An exit status holds only 8 bits, so the count is capped at 100. The same 100 stands for a
    // child that did not exit normally.
    if (pid == 0) ::_exit(std::min(write_all(w), 100));
    children.push_back(pid);
  }

  int failed_writes = 0;
  auto all_done = [&] {
    bool done = true;
    for (auto& child : children) {
      int status = 0;
      if (child < 0) continue;
      // WNOHANG polls without blocking. A reaped child is set to -1 so its status is never read
      // twice.
      if (::waitpid(child, &status, WNOHANG) != child) {
        done = false;
        continue;
      }
      failed_writes += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
      child = -1;
    }
    for (auto& t : threads) {
      // wait_for(0) only polls; the results are collected later by get().
      if (t.valid() && t.wait_for(std::chrono::seconds(0)) != std::future_status::ready) done = false;
    }
    return done;
  };

  int reads = 0;
  int bad_reads = 0;
  std::string example;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool finished = false;
  // Reads the target as fast as it can while the writers run. Every read must yield a whole write,
  // never a mix or a missing file.
  while (!(finished = all_done()) && std::chrono::steady_clock::now() < deadline) {
    auto text = sys::read_file(target);
    ++reads;
    if (text && is_whole(*text)) continue;
    ++bad_reads;
    // Keeps the first bad read, as its first 40 characters or as the read error, for the failure
    // message.
    if (example.empty()) example = text ? "\"" + text->substr(0, 40) + "\"" : text.error().to_string();
  }
  // After the deadline, kills children still running so none outlives the test.
  for (pid_t child : children) {
    if (child <= 0) continue;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // get() blocks until each thread ends; a hung thread is left to the 150 s watchdog.
  for (auto& t : threads) failed_writes += t.get();
  EXPECT_TRUE(finished) << "the writers did not finish within 120 s";
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads; the first: " << example;
  EXPECT_EQ(failed_writes, 0);
  // A crowd that finished before the first read would prove nothing about readers.
  ASSERT_GT(reads, 0);
  EXPECT_TRUE(is_whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(tmp));
}

// Processes test the lock across processes. Threads also contend, since each write opens its own
// descriptor and flocks on separate opens exclude each other.
INSTANTIATE_TEST_SUITE_P(Crowds, OneTargetManyWriters,
                         ::testing::Values(Crowd{"four_processes", true, 4, 500},
                                           Crowd{"four_threads", false, 4, 500},
                                           Crowd{"sixty_four_threads", false, 64, 32}),
                         [](const auto& p) { return std::string(p.param.name); });

// A writer that holds the target (here: stopped inside its rename) keeps a second one waiting, and
// killing it outright lets the second one through: the lock dies with its holder.
TEST_F(AtomicWrite, KilledHolderReleasesTheTarget) {
  // The holder writes one byte from inside its rename hook, so the parent starts the second writer
  // only once the holder has its lock and its temporary.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    AtomicHooks stall{[&](const fs::path&, const fs::path&) -> std::expected<void, sys::IoError> {
                        (void)!::write(ready[1], "x", 1);
                        // Never returns, so the holder keeps the lock until it is killed.
                        for (;;) ::pause();
                      },
                      sleep_pause};
    (void)write_atomic_inner(target, "from the holder", stall);
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  test::Watchdog dog(std::chrono::seconds(30), "the write behind a killed holder");
  auto second = std::async(std::launch::async, [&] { return write_atomic(target, "second"); });
  // After 200 ms the second writer must still be waiting. That is well inside LOCK_WAIT, so it
  // cannot have given up yet either.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a second writer went ahead while the first held the target";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL runs no cleanup, yet the kernel drops the flock with the process, so the second write
  // must finish.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(read_bytes(target), "second");
  EXPECT_FALSE(fs::exists(tmp));
}

// Three attempts with two failures give 7 after pauses of 2 and 4 ms. Two attempts that both fail
// give two calls and a single pause: none follows the last attempt.
TEST(RetryWithBackoff, StopsAtMaxAttemptsAndReturnsTheValue) {
  std::vector<std::int64_t> pauses;
  auto pause = [&](milliseconds span) { pauses.push_back(span.count()); };
  int calls = 0;
  auto value = retry_with_backoff(
      3,
      [&]() -> std::expected<int, sys::IoError> {
        if (++calls < 3) return std::unexpected(sys::IoError::from_errno(EACCES));
        return 7;
      },
      pause);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{2, 4}));

  calls = 0;
  pauses.clear();
  auto failed = retry_with_backoff(
      2,
      [&]() -> std::expected<int, sys::IoError> {
        ++calls;
        return std::unexpected(sys::IoError::from_errno(EACCES));
      },
      pause);
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pauses, std::vector<std::int64_t>{2});
}

}  // namespace
}  // namespace qim::store
