// The lock that keeps writers of one target apart, tried from outside: its file's name, another user
// holding every lock it can get, a stopped holder, a folder its owner may write but not read, a file
// system that gives no locks, and odd files (another user's, links, a FIFO, a folder) where the lock
// file goes.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "atomic.hpp"
#include "foreign_locks.hpp"
#include "refuse_syscall.hpp"
#include "store_test_env.hpp"
#include "watchdog.hpp"
#include "writers.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;
using testing::ForeignHolder;
using testing::NOBODY;
using testing::read_bytes;
using testing::StoppedHolder;
using testing::write_bytes;

// Runs `body` in a forked child as the user nobody and returns its exit status (-1 when it could not
// become nobody). The tests run as root, whom permission bits do not stop, so only another user shows
// what those bits allow.
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) : -1;
}

// Targets that share a temporary file share a lock file.
TEST(LockPath, BesideTheTargetByTheTemporarysRule) {
  EXPECT_EQ(lock_path("/p/info.json"), fs::path("/p/info.json.lock"));
  EXPECT_EQ(lock_path("/p/\xff\xfe"), fs::path("/p/epoch.lock"));
  EXPECT_EQ(lock_path("/p/\xfe"), lock_path("/p/\xff\xfe"));
  EXPECT_EQ(lock_path("/p/"), fs::path("/p/epoch.lock"));
  EXPECT_EQ(lock_path("rel"), fs::path("rel.lock"));
  for (const fs::path target : {"/p/info.json", "/p/\xff\xfe", "/p/", "rel"}) {
    EXPECT_EQ(lock_path(target).replace_extension(), temporary_path(target).replace_extension()) << target;
  }
}

// A perch in a temporary folder that other users may pass through, holding a record.
class TargetLock : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(perch);
    ASSERT_TRUE(write_atomic(target, "old"));
  }

  testing::TestDir root;
  fs::path perch = root.path() / "alpha";
  fs::path target = perch / "info.json";
  fs::path tmp = perch / "info.json.tmp";
  fs::path lock = perch / "info.json.lock";
};

// The same, for the tests that act as another user.
class AsOtherUser : public TargetLock {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TargetLock::SetUp();
  }
};

class OtherUsersLocks : public AsOtherUser, public ::testing::WithParamInterface<fs::perms> {};

// The perch and its files are open to others, as in a home an older version made: another user takes
// every lock it can on the folder, the record and a temporary file a failed write left, and the owner's
// write goes through. Should it wait instead, it gives up after LOCK_WAIT and the test fails.
TEST_P(OtherUsersLocks, DelayNoWrite) {
  write_bytes(tmp, "left by a failed write");
  for (const auto& file : {target, tmp}) fs::permissions(file, static_cast<fs::perms>(0644));
  fs::permissions(perch, GetParam());
  std::optional<ForeignHolder> holder;
  holder.emplace(perch);
  // The folder's flock, and an flock and two read locks on each of the two readable files.
  ASSERT_GE(holder->held(), 7) << "the other user could not take the locks this test is about";

  test::Watchdog dog(4 * LOCK_WAIT, "the write beside another user's locks");
  auto writing = std::async(std::launch::async, [&] { return write_atomic(target, "new"); });
  const bool returned = writing.wait_for(2 * LOCK_WAIT) == std::future_status::ready;
  holder.reset();
  ASSERT_TRUE(returned) << "the write still waits on another user's locks";
  const auto written = writing.get();
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_FALSE(fs::exists(tmp));
}

INSTANTIATE_TEST_SUITE_P(FolderModes, OtherUsersLocks,
                         ::testing::Values(static_cast<fs::perms>(0755), static_cast<fs::perms>(0777)),
                         [](const auto& p) { return fmt::format("mode_{:o}", static_cast<int>(p.param)); });

// A writer stopped inside its write keeps the lock: the next writer waits LOCK_WAIT, then fails with
// one error naming the target, and leaves the record and the holder's temporary file as they were.
// Killing the holder outright lets the next write straight through. A holder that did not get to stop
// (a loaded machine, a fork refused) is tried again, a few times at most.
TEST_F(TargetLock, StoppedHolderFailsTheNextWriterAfterTheBound) {
  std::optional<StoppedHolder> holder;
  for (int attempt = 0; attempt < 3 && !(holder && holder->stopped()); ++attempt) {
    holder.reset();
    holder.emplace(target);
  }
  ASSERT_TRUE(holder->stopped()) << "the holder did not stop inside its write in 3 attempts";
  const auto start = std::chrono::steady_clock::now();
  const auto second = test::bounded(3 * LOCK_WAIT, "the write behind a stopped holder",
                                    [&] { return write_atomic(target, "second"); });
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string left = read_bytes(tmp);
  holder->kill();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), sys::IoErrorKind::TimedOut);
  EXPECT_EQ(second.error().to_string(),
            fmt::format("{}: another writer holds it; gave up after 5 s and wrote nothing", target.string()));
  EXPECT_GE(waited, LOCK_WAIT);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(left, "from the holder");

  const auto third = test::bounded(LOCK_WAIT / 2, "the write after the holder was killed",
                                   [&] { return write_atomic(target, "third"); });
  EXPECT_TRUE(third);
  EXPECT_EQ(read_bytes(target), "third");
  EXPECT_FALSE(fs::exists(tmp));
}

// A folder its owner may write but not read takes a temporary file and a rename, so it takes the lock.
TEST_F(AsOtherUser, FolderItsOwnerMayWriteButNotRead) {
  const fs::path blind = root.path() / "blind";
  fs::create_directory(blind);
  ASSERT_EQ(::chown(blind.c_str(), NOBODY, NOBODY), 0);
  fs::permissions(blind, static_cast<fs::perms>(0300));
  const int code = as_nobody([&] {
    if (::opendir(blind.c_str()) != nullptr) return 2;  // the folder must really be unreadable
    if (!write_atomic(blind / "info.json", "first")) return 3;
    if (!write_atomic(blind / "info.json", "second")) return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_bytes(blind / "info.json"), "second");
  EXPECT_FALSE(fs::exists(blind / "info.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((blind / "info.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, NOBODY);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

struct Refusal {
  const char* name;
  int error;
  bool goes_ahead;
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
  *os << refusal.name;
}

class LockRefused : public TargetLock, public ::testing::WithParamInterface<Refusal> {};

// Where the file system gives no lock the write goes ahead unlocked; any other failure of the lock
// call fails the write and leaves the record.
TEST_P(LockRefused, OnlyByTheFileSystemLetsTheWriteGoAhead) {
  const Refusal refusal = GetParam();
  test::expect_with_refusal([&] { return test::refuse_syscall(SYS_flock, refusal.error); },
                            [&]() -> std::string {
                              const int probe = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
                              const bool refused = ::flock(probe, LOCK_EX) != 0 && errno == refusal.error;
                              ::close(probe);
                              if (!refused) return "flock was not refused";
                              const auto written = write_atomic(target, "new");
                              if (fs::exists(tmp)) return "a temporary file stayed";
                              if (!refusal.goes_ahead) {
                                if (written) return "the write went ahead";
                                if (written.error().raw_os_error() != refusal.error) {
                                  return "other error: " + written.error().to_string();
                                }
                                return read_bytes(target) == "old" ? "" : "the record changed";
                              }
                              if (!written) return "refused: " + written.error().to_string();
                              return read_bytes(target) == "new" ? "" : "the record is " + read_bytes(target);
                            });
}

INSTANTIATE_TEST_SUITE_P(Errors, LockRefused,
                         ::testing::Values(Refusal{"no_locks", ENOLCK, true},
                                           Refusal{"not_supported", EOPNOTSUPP, true},
                                           Refusal{"nfs_exclusive_refused", EBADF, true},
                                           Refusal{"io_error", EIO, false}),
                         [](const auto& p) { return std::string(p.param.name); });

struct Squat {
  const char* name;
  // Puts something where the lock file goes, as root; the test then hands it to nobody when `chown`.
  std::function<void(const fs::path& lock)> place;
  bool chown;
  const char* what;  // how the refusal describes it
};

void PrintTo(const Squat& squat, std::ostream* os) {
  *os << squat.name;
}

class SquattedLock : public AsOtherUser, public ::testing::WithParamInterface<Squat> {};

// In a folder others may write (a home an older version made under a permissive umask) another user can
// put a file of their own, or a link, where the lock file goes, and hold it. That file is refused at
// once, never waited on and never removed; nothing is written.
TEST_P(SquattedLock, IsRefusedAtOnce) {
  const Squat squat = GetParam();
  fs::remove(lock);
  squat.place(lock);
  if (squat.chown) {
    ASSERT_EQ(::lchown(lock.c_str(), NOBODY, NOBODY), 0);
  }
  fs::permissions(perch, static_cast<fs::perms>(0777));
  ForeignHolder holder(perch);
  ASSERT_GE(holder.held(), 1);

  const auto written = test::bounded(std::chrono::seconds(30), "the write beside a squatted lock file",
                                     [&] { return write_atomic(target, "new"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), sys::IoErrorKind::PermissionDenied);
  EXPECT_EQ(written.error().to_string(),
            fmt::format("lock file {} {}, not a private file of this user: another user could hold or "
                        "replace it, so nothing was written",
                        lock.string(), squat.what));
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
}

void file_with_mode(const fs::path& path, int mode) {
  write_bytes(path, "");
  fs::permissions(path, static_cast<fs::perms>(mode));
}

INSTANTIATE_TEST_SUITE_P(
    Squats, SquattedLock,
    ::testing::Values(Squat{"others_file", [](const fs::path& p) { file_with_mode(p, 0644); }, true,
                            "has owner uid 65534 and mode 0644"},
                      Squat{"others_private_file", [](const fs::path& p) { file_with_mode(p, 0600); }, true,
                            "has owner uid 65534 and mode 0600"},
                      Squat{"link_to_the_record",
                            [](const fs::path& p) { fs::create_symlink("info.json", p); }, true,
                            "is a symbolic link"}),
    [](const auto& p) { return std::string(p.param.name); });

// This user's own lock file that others may open (a `chmod -R go+r` of the data home, a copy made
// without modes) is made private again and the write goes ahead.
TEST_F(TargetLock, OwnLockFileOthersMayOpenIsMadePrivate) {
  file_with_mode(lock, 0644);
  const auto written = write_atomic(target, "new");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_bytes(target), "new");
  EXPECT_EQ(fs::status(lock).permissions(), static_cast<fs::perms>(0600));
}

// Another user who opened it while it was readable can at worst hold it: the write then meets the bound
// as behind any stuck holder, and the file is private afterwards.
TEST_F(AsOtherUser, OwnLockFileAnotherUserOpenedMeetsTheBound) {
  file_with_mode(lock, 0666);
  fs::permissions(perch, static_cast<fs::perms>(0777));
  ForeignHolder holder(perch);
  ASSERT_GE(holder.held(), 1);
  const auto written = test::bounded(3 * LOCK_WAIT, "the write behind another user's hold",
                                     [&] { return write_atomic(target, "new"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), sys::IoErrorKind::TimedOut);
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(fs::status(lock).permissions(), static_cast<fs::perms>(0600));
}

struct OddFile {
  const char* name;
  std::function<void(const fs::path&)> place;
  const char* what;
};

void PrintTo(const OddFile& odd, std::ostream* os) {
  *os << odd.name;
}

class OddLockFile : public TargetLock, public ::testing::WithParamInterface<OddFile> {};

// Something that is no regular file where the lock file goes is refused at once with one line that names
// it; a FIFO with no reader does not hold the writer up. Nothing is written, no temporary file made.
TEST_P(OddLockFile, IsRefusedAtOnce) {
  const OddFile odd = GetParam();
  fs::remove(lock);
  odd.place(lock);
  auto writing = std::async(std::launch::async, [&] { return write_atomic(target, "new"); });
  if (writing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A writer stuck opening a FIFO is let go by a reader, so that the test fails instead of hanging.
    const int reader = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    test::bounded(std::chrono::seconds(30), "the write at an odd lock file", [&] { writing.wait(); });
    if (reader >= 0) ::close(reader);
    FAIL() << "the write waited on the " << odd.name;
  }
  const auto written = writing.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), sys::IoErrorKind::InvalidInput);
  EXPECT_EQ(
      written.error().to_string(),
      fmt::format("lock file {} is {}, not a regular file, so nothing was written", lock.string(), odd.what));
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_FALSE(fs::exists(tmp));
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = path.string();
  ASSERT_LT(name.size(), sizeof addr.sun_path);
  name.copy(addr.sun_path, name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddLockFile,
    ::testing::Values(OddFile{"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                              "a FIFO"},
                      OddFile{"folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder"},
                      OddFile{"socket", make_socket, "a socket"}),
    [](const auto& p) { return std::string(p.param.name); });

class LinkedLockFile : public TargetLock, public ::testing::WithParamInterface<bool> {};

// A lock file that is a second name of another file (another record of this user, or the target
// itself) is refused with one line naming it, and that file keeps its bytes and its mode: the lock
// reaches no other file.
TEST_P(LinkedLockFile, IsRefusedAndTheOtherFileKeepsBytesAndMode) {
  const bool to_the_target = GetParam();
  const fs::path other = to_the_target ? target : root.path() / "beta" / "info.json";
  if (!to_the_target) {
    fs::create_directory(other.parent_path());
    ASSERT_TRUE(write_atomic(other, "the other record"));
  }
  fs::permissions(other, static_cast<fs::perms>(0644));
  const std::string bytes = read_bytes(other);
  fs::remove(lock);
  fs::create_hard_link(other, lock);

  const auto written = test::bounded(std::chrono::seconds(30), "the write at a linked lock file",
                                     [&] { return write_atomic(target, "new"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), sys::IoErrorKind::InvalidInput);
  EXPECT_EQ(
      written.error().to_string(),
      fmt::format("lock file {} has 2 links, not a file of its own, so nothing was written", lock.string()));
  EXPECT_EQ(read_bytes(other), bytes);
  EXPECT_EQ(fs::status(other).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(read_bytes(target), to_the_target ? bytes : "old");
  EXPECT_FALSE(fs::exists(tmp));
}

INSTANTIATE_TEST_SUITE_P(To, LinkedLockFile, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "the_target" : "another_record"; });

}  // namespace
}  // namespace qim::store
