// Writers of one record queued at its lock: a queue that takes longer than the lock's bound to drain
// loses no write, writers get the lock in the order they came, a queue behind a stopped holder gives up
// after the bound (or goes through once the holder is killed), and odd files where the lock file goes
// are refused at once.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "atomic.hpp"
#include "fs.hpp"
#include "store_test_env.hpp"
#include "writers.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::content;
using testing::is_whole;
using testing::read_bytes;
using testing::StoppedHolder;
using testing::temp_dir;

class LockQueue : public ::testing::Test {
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

  sys::TempDir dir = temp_dir();
  fs::path target = dir.path() / "info.json";
  fs::path tmp = dir.path() / "info.json.tmp";
  fs::path lock = dir.path() / "info.json.lock";
};

// Writers in forked processes and in threads, one write each; each reports 0 for a write that landed.
// Children exit with their report; threads return it.
class Crowd {
 public:
  Crowd(int processes, int threads, const std::function<int(int)>& write) {
    for (int w = 0; w < processes; ++w) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(write(w));
      children_.push_back(pid);
    }
    for (int w = processes; w < processes + threads; ++w) {
      threads_.push_back(std::async(std::launch::async, write, w));
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { (void)reports(std::chrono::seconds(0)); }

  bool done() {
    for (pid_t& child : children_) {
      int status = 0;
      if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
        reports_.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
        child = -1;
      }
      if (child > 0) return false;
    }
    for (auto& t : threads_) {
      if (t.valid() && t.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    return true;
  }

  // Every writer's report, once all are done or `patience` has passed; writers still running then are
  // killed (processes, reported as 100) or waited for (threads).
  std::vector<int> reports(std::chrono::seconds patience = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + patience;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (pid_t& child : children_) {
      if (child <= 0) continue;
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      reports_.push_back(100);
      child = -1;
    }
    for (auto& t : threads_) {
      if (t.valid()) reports_.push_back(t.get());
    }
    return reports_;
  }

 private:
  std::vector<pid_t> children_;
  std::vector<std::future<int>> threads_;
  std::vector<int> reports_;
};

// Each holder keeps the lock 600 ms, so the queue of 24 takes almost three bounds to drain and the last
// writers wait far longer than the bound: none fails, and every read meanwhile finds one whole write.
TEST_F(LockQueue, LongerThanTheBoundLosesNoWrite) {
  constexpr int PROCESSES = 12;
  constexpr int THREADS = 12;
  constexpr auto HOLD = std::chrono::milliseconds(600);
  const auto start = Clock::now();
  Crowd crowd(PROCESSES, THREADS, [&](int w) {
    const auto written = write_atomic_inner(target, content(w, 0), holding(HOLD));
    return written ? 0 : 1;
  });
  int reads = 0;
  int bad_reads = 0;
  bool finished = false;
  while (!(finished = crowd.done()) && Clock::now() - start < std::chrono::seconds(90)) {
    const auto text = sys::read_file(target);
    ++reads;
    if (!text || (*text != "old" && !is_whole(*text))) ++bad_reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto drained = Clock::now() - start;
  const auto reports = crowd.reports();
  ASSERT_TRUE(finished) << "the queue did not drain within 90 s";
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 0), PROCESSES + THREADS);
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  // One holder at a time: the queue cannot drain faster than its holds one after another.
  EXPECT_GE(drained, (PROCESSES + THREADS) * HOLD);
  EXPECT_GT(drained, 2 * LOCK_WAIT);
  EXPECT_TRUE(is_whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(tmp));
}

// The number of tickets drawn at the lock file: its first word counts the writers that came.
std::uint32_t tickets_drawn(const fs::path& lock) {
  std::uint32_t drawn = 0;
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::pread(fd, &drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) drawn = 0;
    ::close(fd);
  }
  return drawn;
}

// Writers that come one after another while the lock is held get it in that order once it is let go:
// none is overtaken by one that came later.
TEST_F(LockQueue, WritersGetTheLockInTheOrderTheyCame) {
  constexpr int WAITERS = 8;
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  std::promise<void> holding_it;
  auto holder = std::async(std::launch::async, [&] {
    AtomicHooks hold{[&](const fs::path& from, const fs::path& to) {
                       holding_it.set_value();
                       released.wait();
                       return platform_rename(from, to);
                     },
                     sleep_pause};
    return write_atomic_inner(target, "from the holder", hold).has_value();
  });
  holding_it.get_future().wait();
  const std::uint32_t first = tickets_drawn(lock);

  std::mutex m;
  std::vector<int> order;
  std::vector<std::future<bool>> waiters;
  bool queued = true;
  for (int w = 0; w < WAITERS && queued; ++w) {
    waiters.push_back(std::async(std::launch::async, [&, w] {
      AtomicHooks note{[&, w](const fs::path& from, const fs::path& to) {
                         std::lock_guard lock_order(m);
                         order.push_back(w);
                         return platform_rename(from, to);
                       },
                       sleep_pause};
      return write_atomic_inner(target, content(w, 0), note).has_value();
    }));
    // The next one comes only once this one stands in the queue.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (tickets_drawn(lock) != first + static_cast<std::uint32_t>(w) + 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queued = tickets_drawn(lock) == first + static_cast<std::uint32_t>(w) + 1;
  }
  let_go.set_value();
  EXPECT_TRUE(holder.get());
  int landed = 0;
  for (auto& w : waiters) landed += w.get() ? 1 : 0;
  ASSERT_TRUE(queued) << "a writer never showed in the queue";
  EXPECT_EQ(landed, WAITERS);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(read_bytes(target), content(WAITERS - 1, 0));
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
// nothing lands while it waits, and the record keeps its content; killed instead, the holder lets the
// whole queue through.
TEST_F(LockQueue, BehindAStoppedHolderGivesUpAfterTheBound) {
  StoppedHolder holder(target);
  ASSERT_TRUE(holder.stopped()) << "the holder did not stop inside its write";
  std::vector<int> reports;
  {
    Crowd crowd(8, 16, [&](int w) { return write_behind_stopped(target, w); });
    reports = crowd.reports();
  }
  EXPECT_EQ(reports, std::vector<int>(24, 1));
  EXPECT_EQ(read_bytes(target), "old");
  EXPECT_EQ(read_bytes(tmp), "from the holder");
}

TEST_F(LockQueue, BehindAKilledHolderGoesThrough) {
  StoppedHolder holder(target);
  ASSERT_TRUE(holder.stopped()) << "the holder did not stop inside its write";
  // The writers start together once all exist, and the holder is killed once all stand in the queue,
  // so that no writer waits the bound however slowly a loaded machine starts them.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t parent = ::getpid();
  Crowd crowd(8, 16, [&](int w) {
    if (::getpid() != parent) ::close(gate[1]);
    char byte = 0;
    (void)!::read(gate[0], &byte, 1);
    return write_behind_stopped(target, w);
  });
  ::close(gate[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (tickets_drawn(lock) < 24 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::uint32_t queued = tickets_drawn(lock);
  holder.kill();
  const auto reports = crowd.reports();
  ::close(gate[0]);  // once every writer that read it is done
  EXPECT_EQ(queued, 24u);
  EXPECT_EQ(reports, std::vector<int>(24, 0));
  EXPECT_TRUE(is_whole(read_bytes(target)));
  EXPECT_FALSE(fs::exists(tmp));
}

// A lock file cut short between two writes of one thread (`: >`, a `cp` over it) is made whole again
// before its queue is touched: the second write lands instead of ending the process with SIGBUS.
TEST_F(LockQueue, TruncatedLockFileIsMadeWholeAgain) {
  ASSERT_TRUE(write_atomic(target, "first"));
  fs::resize_file(lock, 0);
  const auto written = write_atomic(target, "second");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_bytes(target), "second");
  EXPECT_GE(fs::file_size(lock), 4096u);
}

struct OddFile {
  const char* name;
  std::function<void(const fs::path&)> place;
  const char* what;
};

void PrintTo(const OddFile& odd, std::ostream* os) {
  *os << odd.name;
}

class OddLockFile : public LockQueue, public ::testing::WithParamInterface<OddFile> {};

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
    (void)writing.wait();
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

}  // namespace
}  // namespace qim::store
