// Writers of one record waiting at its lock: a queue that takes longer than the lock's bound to drain
// loses no write, a queue behind a stopped holder gives up after the bound (or goes through once the
// holder is killed), and nothing done to the lock file while writers run (cut, grown sparse, removed,
// replaced, on a full file system) ends a writer by a signal or lets two writers in at once.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "atomic.hpp"
#include "fs.hpp"
#include "store_test_env.hpp"
#include "watchdog.hpp"
#include "writers.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::content;
using testing::Crowd;
using testing::InsideCount;
using testing::is_whole;
using testing::read_bytes;
using testing::StoppedHolder;

class LockWaits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(write_atomic(target, "old")); }

  // Renames after holding the lock for `hold`.
  static AtomicHooks holding(std::chrono::milliseconds hold) {
    return AtomicHooks{[hold](const fs::path& from, const fs::path& to) {
                         std::this_thread::sleep_for(hold);
                         return platform_rename(from, to);
                       },
                       sleep_pause};
  }

  // Reads the target until the crowd is done, or until no write of it has landed for STALL (far beyond
  // what the lock's bound and a holder's pauses allow, so a slow machine only makes this slower): how
  // many reads found neither "old" nor one whole write, and whether the crowd was done.
  std::pair<int, bool> read_while(Crowd& crowd, int& reads) {
    constexpr auto STALL = std::chrono::seconds(30);
    int bad = 0;
    auto mark = sys::file_mark(target);
    auto landed = Clock::now();
    bool finished = false;
    while (!(finished = crowd.done()) && Clock::now() - landed < STALL) {
      const auto text = sys::read_file(target);
      ++reads;
      if (!text || (*text != "old" && !is_whole(*text))) ++bad;
      if (const auto now = sys::file_mark(target); now != mark) {
        mark = now;
        landed = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return {bad, finished};
  }

  testing::TestDir dir;
  fs::path target = dir.path() / "info.json";
  fs::path tmp = dir.path() / "info.json.tmp";
  fs::path lock = dir.path() / "info.json.lock";
};

// Each holder keeps the lock 600 ms, so the queue of 24 takes almost three bounds to drain and the last
// writers wait far longer than the bound: none fails, and every read meanwhile finds one whole write.
TEST_F(LockWaits, LongerThanTheBoundLosesNoWrite) {
  constexpr int PROCESSES = 12;
  constexpr int THREADS = 12;
  constexpr auto HOLD = std::chrono::milliseconds(600);
  const auto start = Clock::now();
  Crowd crowd(PROCESSES, THREADS, [&](int w) {
    const auto written = write_atomic_inner(target, content(w, 0), holding(HOLD));
    return written ? 0 : 1;
  });
  int reads = 0;
  const auto [bad_reads, finished] = read_while(crowd, reads);
  const auto drained = Clock::now() - start;
  const auto reports =
      test::bounded(std::chrono::seconds(90), "the writers' end", [&] { return crowd.reports(); });
  ASSERT_TRUE(finished) << "no write landed for 30 s";
  EXPECT_EQ(reports, std::vector<int>(PROCESSES + THREADS, 0));
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  // One holder at a time: the queue cannot drain faster than its holds one after another.
  EXPECT_GE(drained, (PROCESSES + THREADS) * HOLD);
  EXPECT_GT(drained, 2 * LOCK_WAIT);
  EXPECT_TRUE(is_whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(tmp));
}

// A writer's report on its write behind a stopped holder: 0 landed; 1 gave up with the bound's error
// within the bound plus a little; 2 gave up too early or too late; 3 failed otherwise.
int write_behind_stopped(const fs::path& target, int w) {
  const auto start = Clock::now();
  const auto written = write_atomic(target, content(w, 0));
  const auto waited = Clock::now() - start;
  if (written) return 0;
  if (written.error().to_string() !=
      fmt::format("{}: another writer holds it; gave up after 5 s and wrote nothing", target.string())) {
    return 3;
  }
  return waited >= LOCK_WAIT && waited < LOCK_WAIT + std::chrono::seconds(3) ? 1 : 2;
}

// A queue behind a holder that stopped inside its write: every writer gives up after the bound, since
// nothing lands while it waits, and the record keeps its content.
TEST_F(LockWaits, BehindAStoppedHolderGivesUpAfterTheBound) {
  StoppedHolder holder(target);
  ASSERT_TRUE(holder.stopped()) << "the holder did not stop inside its write";
  std::vector<int> reports;
  {
    test::Watchdog dog(4 * LOCK_WAIT, "24 writers behind a stopped holder");
    Crowd crowd(8, 16, [&](int w) { return write_behind_stopped(target, w); });
    reports = crowd.reports();
  }
  EXPECT_EQ(reports, std::vector<int>(24, 1));
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(read_bytes(tmp), "from the holder");
}

// Killed instead, the holder lets the whole queue through. The writers start together once all exist,
// and the holder is killed soon after all have begun, so that no writer waits the bound however slowly
// a loaded machine starts them.
TEST_F(LockWaits, BehindAKilledHolderGoesThrough) {
  StoppedHolder holder(target);
  ASSERT_TRUE(holder.stopped()) << "the holder did not stop inside its write";
  test::Watchdog dog(std::chrono::seconds(90), "24 writers behind a killed holder");
  int gate[2];
  int begun[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(begun), 0);
  const pid_t parent = ::getpid();
  Crowd crowd(8, 16, [&](int w) {
    if (::getpid() != parent) ::close(gate[1]);
    char byte = 0;
    (void)!::read(gate[0], &byte, 1);
    (void)!::write(begun[1], "x", 1);
    return write_behind_stopped(target, w);
  });
  ::close(gate[1]);
  int started = 0;
  for (char byte = 0; started < 24 && ::read(begun[0], &byte, 1) == 1;) ++started;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.kill();
  const auto reports = crowd.reports();
  ::close(gate[0]);  // once every writer that read it is done
  ::close(begun[0]);
  ::close(begun[1]);
  EXPECT_EQ(started, 24);
  EXPECT_EQ(reports, std::vector<int>(24, 0));
  EXPECT_TRUE(is_whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(tmp));
}

// Something done to the lock file while writers run.
struct Meddling {
  const char* name;
  std::function<void(const fs::path& lock)> act;
};

void PrintTo(const Meddling& meddling, std::ostream* os) {
  *os << meddling.name;
}

class LockFileMeddledWith : public LockWaits, public ::testing::WithParamInterface<Meddling> {};

// A live queue of writer processes while the lock file is cut (`: >`, a `cp` over it) or cut and grown
// sparse to 1 GiB, again and again: no writer ends by a signal, every write lands, never two writers
// are inside at once and every read finds one whole write. The writers never grow the file back.
TEST_P(LockFileMeddledWith, UnderALiveQueue) {
  constexpr int WRITERS = 8;
  constexpr int WRITES = 60;
  InsideCount inside;
  ASSERT_TRUE(inside.mapped());
  Crowd crowd(WRITERS, 0, [&](int w) {
    int failures = 0;
    for (int i = 0; i < WRITES; ++i) {
      failures += write_atomic_inner(target, content(w, i), inside.hooks()) ? 0 : 1;
    }
    return std::min(failures, 100);
  });
  std::atomic<bool> stop{false};
  std::atomic<int> acts{0};
  auto meddler = std::async(std::launch::async, [&] {
    while (!stop) {
      GetParam().act(lock);
      ++acts;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int reads = 0;
  const auto [bad_reads, finished] = read_while(crowd, reads);
  stop = true;
  meddler.get();
  const auto reports = crowd.reports();
  ASSERT_TRUE(finished) << "no write landed for 30 s";
  EXPECT_EQ(reports, std::vector<int>(WRITERS, 0)) << Crowd::KILLED_BY << " + n: ended by signal n";
  EXPECT_EQ(inside.most(), 1);
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  EXPECT_GT(acts, 0);
  EXPECT_TRUE(is_whole(read_bytes(target)));

  fs::resize_file(lock, 0);
  ASSERT_TRUE(write_atomic(target, "last"));
  EXPECT_EQ(fs::file_size(lock), 0u) << "a writer wrote to the lock file";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LockFileMeddledWith,
    ::testing::Values(Meddling{"cut", [](const fs::path& lock) { (void)::truncate(lock.c_str(), 0); }},
                      Meddling{"cut_and_grown_sparse",
                               [](const fs::path& lock) {
                                 (void)::truncate(lock.c_str(), 0);
                                 (void)::truncate(lock.c_str(), std::int64_t{1} << 30);
                               }}),
    [](const auto& p) { return std::string(p.param.name); });

class LockFileSwapped : public LockWaits, public ::testing::WithParamInterface<Meddling> {};

// Writers wait on the lock file while the test holds its flock. The file is then removed, or replaced
// by another, and a writer locks the file there now and stays inside its write. When the test lets go
// of the old file, the waiters that lock it find it no longer named and start again on the new one:
// none comes in beside the new file's holder. No writer ends by a signal, and all land in the end.
TEST_P(LockFileSwapped, WhileWritersWaitLetsNoneInBesideTheNewHolder) {
  constexpr int WAITERS = 8;
  InsideCount inside;
  ASSERT_TRUE(inside.mapped());
  const int old_lock = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(old_lock, 0);
  ASSERT_EQ(::flock(old_lock, LOCK_EX), 0);
  test::Watchdog dog(std::chrono::seconds(120), "writers waiting on a swapped lock file");

  int begun[2];
  ASSERT_EQ(::pipe(begun), 0);
  Crowd waiters(WAITERS, 0, [&](int w) {
    (void)!::write(begun[1], "x", 1);
    // The bound is not what this is about: on a starved machine the new file's holder may be kept off
    // its CPU for the whole bound, and a waiter that gave up then tries again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto written = write_atomic_inner(target, content(w, 0), inside.hooks());
      if (written) return 0;
      if (written.error().kind() != sys::IoErrorKind::TimedOut) return 1;
    }
    return 2;
  });
  int started = 0;
  for (char byte = 0; started < WAITERS && ::read(begun[0], &byte, 1) == 1;) ++started;
  ::close(begun[0]);
  ::close(begun[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into their wait
  const bool none_in = inside.most() == 0;
  GetParam().act(lock);

  std::promise<void> in;
  std::promise<void> let_go;
  auto holder = std::async(std::launch::async, [&] {
    auto hooks = inside.hooks(std::chrono::microseconds(0), [&] {
      in.set_value();
      let_go.get_future().wait();
    });
    return write_atomic_inner(target, content(WAITERS, 0), hooks).has_value();
  });
  in.get_future().wait();
  ::flock(old_lock, LOCK_UN);
  ::close(old_lock);
  // Every waiter tries within a few milliseconds; a loaded machine may take longer to run them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int beside_the_holder = inside.most();
  let_go.set_value();
  EXPECT_TRUE(holder.get());
  const auto reports = waiters.reports();

  EXPECT_EQ(started, WAITERS);
  EXPECT_TRUE(none_in) << "a writer got in while the test held the lock";
  EXPECT_EQ(beside_the_holder, 1) << "a waiter that locked the old file came in beside the new holder";
  EXPECT_EQ(inside.most(), 1);
  EXPECT_EQ(reports, std::vector<int>(WAITERS, 0)) << Crowd::KILLED_BY << " + n: ended by signal n";
  EXPECT_TRUE(is_whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(tmp));
}

INSTANTIATE_TEST_SUITE_P(Ways, LockFileSwapped,
                         ::testing::Values(Meddling{"removed",
                                                    [](const fs::path& lock) { fs::remove(lock); }},
                                           Meddling{"replaced",
                                                    [](const fs::path& lock) {
                                                      const fs::path other = lock.string() + ".new";
                                                      testing::write_bytes(other, "");
                                                      fs::permissions(other, static_cast<fs::perms>(0600));
                                                      fs::rename(other, lock);
                                                    }}),
                         [](const auto& p) { return std::string(p.param.name); });

// A perch on a tmpfs of its own that is full. Needs root, which may mount one.
class FullFileSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    fs::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted = true;
    ASSERT_TRUE(write_atomic(target, "old"));
    fill();
  }

  // Fills what is left of the file system, again after a change that gave some of it back.
  void fill() {
    const int fd = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC);
  }
  void TearDown() override {
    if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
  }

  testing::TestDir dir;
  fs::path mount_point = dir.path() / "full";
  fs::path target = mount_point / "info.json";
  fs::path lock = mount_point / "info.json.lock";
  bool mounted = false;
};

// However the lock file stands, a write on a full file system fails with the system's "No space left
// on device", in a process that goes on, and leaves the record as it was.
TEST_F(FullFileSystem, WriteFailsWithNoSpaceWhateverTheLockFile) {
  const std::pair<const char*, std::function<void()>> states[] = {
      {"as the last write left it", [] {}},
      {"cut", [&] { fs::resize_file(lock, 0); }},
      {"cut and grown sparse to 1 GiB",
       [&] {
         fs::resize_file(lock, 0);
         fs::resize_file(lock, std::uintmax_t{1} << 30);
       }},
      {"removed", [&] { fs::remove(lock); }},
  };
  for (const auto& [name, make] : states) {
    SCOPED_TRACE(name);
    make();
    fill();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto written = write_atomic(target, std::string(64 * 1024, 'n'));
      ::_exit(!written && written.error().raw_os_error() == ENOSPC ? 0 : 1);
    }
    int status = 0;
    test::bounded(std::chrono::seconds(30), "a write on a full file system",
                  [&] { ASSERT_EQ(::waitpid(child, &status, 0), child); });
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "did not fail with ENOSPC";
    EXPECT_EQ(read_bytes(target), "old");
  }
  fs::remove(mount_point / "filler");
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read_bytes(target), "new");
}

}  // namespace
}  // namespace qim::store
