// The fixture: the lock's broken mark, the data home's life, the program paths and the small helpers.
#include "fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "env.hpp"
#include "fatal.hpp"
#include "watchdog.hpp"

namespace qim::e2e {
namespace {

namespace fs = std::filesystem;

// The guard is destroyed while the runtime_error unwinds, with one more exception in flight than
// at the take, so the lock is left broken; the rest checks that it still excludes a second thread.
TEST(EnvLock, HolderEndingByAnExceptionBreaksItAndTheNextTakesItOver) {
  EnvLock lock;
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        EXPECT_FALSE(guard.was_broken());
        throw std::runtime_error("holder fails");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_broken());
  {
    auto guard = lock.lock();
    EXPECT_TRUE(guard.was_broken());
  }
  // Still a lock: another thread waits for a holder to let go.
  auto guard = lock.lock();
  std::atomic<bool> taken = false;
  std::thread other([&] {
    auto second = lock.lock();
    taken = true;
  });
  // The sleep gives the thread time to reach its take; taken staying false then shows that it
  // waits behind the held guard.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);
  { [[maybe_unused]] auto release = std::move(guard); }
  // Moving the guard into the inner scope above released the lock; the watchdog turns a take that
  // never returns into a failure within 30 s.
  qim::test::bounded(std::chrono::seconds(30), "the second holder's take", [&] { other.join(); });
  EXPECT_TRUE(taken);
}

// No exception is in flight when the guard ends, so the count matches the one at entry and no mark
// is set.
TEST(EnvLock, HolderEndingNormallyLeavesItWhole) {
  EnvLock lock;
  { auto guard = lock.lock(); }
  EXPECT_FALSE(lock.is_broken());
  EXPECT_FALSE(lock.is_broken());
}

TEST(DataHomeTest, PointsQimHomeAtAFreshFolderRemovedWithItsContents) {
  EnvLock lock;
  // QIM_HOME belongs to the whole process, so the real ENV_LOCK is held for the test, while
  // enter_data_home takes the local lock whose mark the test inspects.
  auto outer = ENV_LOCK.lock();
  sys::set_env("QIM_HOME", "/earlier/value");
  fs::path path;
  {
    DataHome home = enter_data_home(lock);
    path = home.path();
    EXPECT_EQ(sys::env_var("QIM_HOME"), path.string());
    ASSERT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    // A nested folder with a file checks that removal takes the folder's contents too, not just an
    // empty folder.
    fs::create_directories(path / "zemhold" / "peer");
    std::ofstream(path / "zemhold" / "peer" / "info.json") << "{}";
  }
  // Leaving the block destroyed home, so the folder is gone.
  EXPECT_FALSE(fs::exists(path));
  // Never put back: it names the deleted folder from now on.
  EXPECT_EQ(sys::env_var("QIM_HOME"), path.string());
  EXPECT_FALSE(lock.is_broken());
}

TEST(DataHomeTest, FolderThatCannotBeCreatedFailsWithTheErrorAndBreaksTheLock) {
  EnvLock lock;
  auto outer = ENV_LOCK.lock();
  const auto tmpdir = sys::env_var_os("TMPDIR");
  // A TMPDIR under a folder that does not exist makes TempDir::create fail, which reaches fatal
  // inside enter_data_home.
  sys::set_env("TMPDIR", "/nonexistent/qim-e2e-test");
  try {
    DataHome home = enter_data_home(lock);
    ADD_FAILURE() << "created " << home.path();
  } catch (const Fatal& e) {
    EXPECT_EQ(std::string(e.what()), "NotFound: No such file or directory (os error 2)");
  }
  // The earlier TMPDIR is put back, or removed if there was none, so later cases create their
  // folders normally.
  tmpdir ? sys::set_env("TMPDIR", *tmpdir) : sys::remove_env("TMPDIR");
  EXPECT_TRUE(lock.is_broken());
}

// Unwinding destroys home's folder first and its guard last; the guard sees the Fatal in flight
// and breaks the lock.
TEST(DataHomeTest, FailingBodyStillRemovesTheFolderAndBreaksTheLock) {
  EnvLock lock;
  auto outer = ENV_LOCK.lock();
  fs::path path;
  try {
    DataHome home = enter_data_home(lock);
    path = home.path();
    fatal("step failed");
  } catch (const Fatal&) {
  }
  // A non-empty path shows the home existed before the failure, so the check below really tests
  // removal.
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(lock.is_broken());
}

struct BinPathCase {
  fs::path qim;
  std::string name;
  fs::path expected;
};

TEST(BinPath, ReplacesOnlyTheLastComponent) {
  const BinPathCase cases[] = {
      {"/F/qim.exe", "x", "/F/x.exe"},
      {"/F/qim.exe", "mock-session", "/F/mock-session.exe"},
      {"/build dir/bin/qim.exe", "mock-session", "/build dir/bin/mock-session.exe"},
      {"qim.exe", "x", "x.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(bin_path(c.name, c.qim), c.expected) << c.qim;
  // With no qim_exe given, the path is taken beside QIM_EXE.
  EXPECT_EQ(bin_path("mock-session"), fs::path(QIM_EXE).parent_path() / "mock-session.exe");
}

TEST(Vars, LaterPairWinsAndNamesAreOrdered) {
  // The name id appears twice and b wins; the map orders id before session_id.
  const auto v = vars({{"session_id", "s"}, {"id", "a"}, {"id", "b"}});
  EXPECT_EQ(v, (std::map<std::string, std::string>{{"id", "b"}, {"session_id", "s"}}));
  EXPECT_EQ(v.begin()->first, "id");
  EXPECT_TRUE(vars({}).empty());
}

TEST(NoWindow, ReplacesTheCreationFlagAndNothingElse) {
  sys::Command command("/bin/true");
  // Arguments, an environment setting, an earlier 0x10 flag and a stdout mode are set first, so
  // the test can show that only the flag changes.
  command.arg("a").env("K", "v").creation_flags(0x10).stdout_mode(sys::Stdio::Piped);
  sys::Command& same = no_window(command).arg("b");
  EXPECT_EQ(&same, &command);
  EXPECT_EQ(command.get_creation_flags(), 0x08000000u);
  EXPECT_EQ(command.get_args(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(command.env_ops(), (std::vector<sys::EnvOp>{{"K", "v"}}));
  EXPECT_EQ(command.get_stdout(), sys::Stdio::Piped);
}

TEST(ProgramPathsTest, MissingMockSessionFailsWithItsPath) {
  auto dir = sys::TempDir::create("qim-bin-");
  ASSERT_TRUE(dir);
  const fs::path qim = dir->path() / "qim.exe";
  try {
    program_paths(qim);
    ADD_FAILURE() << "no failure";
  } catch (const Fatal& e) {
    EXPECT_EQ(std::string(e.what()),
              "mock-session must be built: " + (dir->path() / "mock-session.exe").string());
  }
  // An empty file is enough, since program_paths checks only that something exists at the path.
  std::ofstream(dir->path() / "mock-session.exe") << "";
  const ProgramPaths paths = program_paths(qim);
  EXPECT_EQ(paths.qim, qim);
  EXPECT_EQ(paths.mock_session, dir->path() / "mock-session.exe");
}

TEST(ProgramPathsTest, BuiltProgramsLieSideBySide) {
  const ProgramPaths paths = program_paths();
  EXPECT_TRUE(fs::is_regular_file(paths.qim));
  EXPECT_TRUE(fs::is_regular_file(paths.mock_session));
  EXPECT_EQ(paths.qim.parent_path(), paths.mock_session.parent_path());
}

TEST(PathText, ReplacesEachInvalidPartOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain/dir", "/plain/dir"},
      {"/d\xC3\xA9j\xC3\xA0", "/d\xC3\xA9j\xC3\xA0"},
      {"/a\xFF"
       "b",
       "/a\xEF\xBF\xBD"
       "b"},
      {"/a\xE2\x82", "/a\xEF\xBF\xBD"},  // a cut 3-byte sequence: one part
      {"/a\xE2\x82x", "/a\xEF\xBF\xBDx"},
      {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three parts
      {"/\xF0\x9F\x9A\x80\xC0\xAF", "/\xF0\x9F\x9A\x80\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Each raw byte string is shown in the failure message so that a failing case can be told apart.
  for (const auto& [raw, shown] : cases) EXPECT_EQ(path_text(fs::path(raw)), shown) << raw;
}

}  // namespace
}  // namespace qim::e2e
