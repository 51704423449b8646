// The writers' lock of one target. Exclusion is an flock(2) on the lock file, which the kernel drops
// when its holder dies, however it ends. Order and waiting live in the file's first page, mapped shared by
// every writer: a ticket queue and a count of handovers that waiters sleep on with a futex, so a waiter
// costs nothing until a holder lets go and the writers get the lock in the order they came.
#include "target_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include "atomic.hpp"
#include "fs.hpp"

namespace qim::store {

namespace {

using Clock = std::chrono::steady_clock;

// The shared page: words of 32 bits. A writer that finds the lock free takes it at once, unless STARVING
// says that the first waiter has waited too long; otherwise it draws the NEXT ticket, notes its process
// in OWNER, and waits for SERVING to reach its ticket. A holder with a ticket moves SERVING past it; every
// holder adds one to TURNS when it lets go and wakes the waiters, when SLEEPERS counts some (a count a
// killed sleeper leaves too high costs a needless wake, never a missed one). A writer that gives up
// marks its ticket in GONE, so the turn passes over it. Slot ticket % SLOTS of OWNER and GONE belongs to
// a ticket; GONE holds ticket + 1. A fresh file is all zeros, an empty queue. The flock stays what keeps
// writers apart: the queue only orders them, so a page that lost track (a writer killed in the queue, a
// file copied in from elsewhere) costs a waiter a short delay, never a second writer inside.
//
// Letting a writer that is on its CPU take a free lock keeps a busy target moving on a loaded machine,
// where a woken waiter may wait long for a CPU; the first waiter's claim, once it has waited
// LOCK_STARVE, bounds how often it can be overtaken.
constexpr std::size_t BOARD_BYTES = 4096;
constexpr std::size_t NEXT = 0;
constexpr std::size_t SERVING = 1;
constexpr std::size_t TURNS = 2;
constexpr std::size_t SLEEPERS = 3;
constexpr std::size_t STARVING = 4;
constexpr std::size_t HEADER = 8;
constexpr std::size_t SLOTS = (BOARD_BYTES / sizeof(std::uint32_t) - HEADER) / 2;
constexpr std::size_t OWNER = HEADER;
constexpr std::size_t GONE = HEADER + SLOTS;

// A waiter near the turn looks this often whether the writers before it are still there: a holder that
// died lets go of the lock without a word, and a writer that died in the queue leaves a turn no one
// takes. Any waiter tries the lock out of turn once the queue has not moved for LOCK_IDLE_CHECK, and
// otherwise sleeps until a holder lets go.
constexpr std::chrono::milliseconds LOCK_HEAD_CHECK{50};
constexpr std::chrono::milliseconds LOCK_IDLE_CHECK{1000};

// How long the first waiter lets writers that come after it take a free lock before it claims the next
// one for itself.
constexpr std::chrono::milliseconds LOCK_STARVE{5};

// A waiter this close to the turn looks often whether the writers before it are still there.
constexpr std::int32_t NEAR = 4;

// Futex wake-up bits: the waiter whose turn is next, and any whose turn has come or passed, follow every
// handover; one further back sleeps on the bit of its ticket and is woken when its turn, or the one
// before it, comes.
constexpr std::uint32_t EVERY_TURN = 1u << 31;

std::atomic_ref<std::uint32_t> word(std::uint32_t* board, std::size_t index) {
  return std::atomic_ref<std::uint32_t>(board[index]);
}

std::uint32_t ticket_bit(std::uint32_t ticket) {
  return 1u << (ticket % 31);
}

// How many tickets come before `ticket` while `serving` has the turn: 0 at its turn, negative once the
// turn has passed it by.
std::int32_t place(std::uint32_t ticket, std::uint32_t serving) {
  return static_cast<std::int32_t>(ticket - serving);
}

void wake_next(std::uint32_t* board) {
  if (word(board, SLEEPERS).load() == 0) return;
  const std::uint32_t serving = word(board, SERVING).load();
  ::syscall(SYS_futex, &board[TURNS], FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr,
            EVERY_TURN | ticket_bit(serving) | ticket_bit(serving + 1));
}

// Sleeps until a handover that concerns `bits`, `until`, or at once when TURNS is no longer `seen`.
void wait_for_turn(std::uint32_t* board, std::uint32_t seen, Clock::time_point until, std::uint32_t bits) {
  // steady_clock is CLOCK_MONOTONIC, the clock of a bitset wait's absolute timeout.
  const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
  timespec at{};
  at.tv_sec = static_cast<time_t>(since_boot.count() / 1'000'000'000);
  at.tv_nsec = static_cast<long>(since_boot.count() % 1'000'000'000);
  // Counted before the futex compares TURNS with `seen`, and a holder adds to TURNS before it reads the
  // count: either the holder sees this sleeper, or the futex sees the new TURNS and returns at once.
  word(board, SLEEPERS).fetch_add(1);
  ::syscall(SYS_futex, &board[TURNS], FUTEX_WAIT_BITSET, seen, &at, nullptr, bits);
  word(board, SLEEPERS).fetch_sub(1);
}

// Moves the turn over every ticket whose writer gave up.
void pass_gone(std::uint32_t* board) {
  auto serving = word(board, SERVING);
  std::uint32_t s = serving.load();
  while (word(board, GONE + s % SLOTS).load() == s + 1) {
    if (serving.compare_exchange_weak(s, s + 1)) ++s;
  }
}

// A holder's turn is over: the turn moves past its ticket (unless it has already, for a holder that
// came late), then over the tickets given up.
void pass_turn(std::uint32_t* board, std::uint32_t ticket) {
  auto serving = word(board, SERVING);
  std::uint32_t s = serving.load();
  while (place(ticket + 1, s) > 0 && !serving.compare_exchange_weak(s, ticket + 1)) {
  }
  pass_gone(board);
}

void give_up(std::uint32_t* board, std::uint32_t ticket) {
  word(board, GONE + ticket % SLOTS).store(ticket + 1);
  pass_gone(board);
  wake_next(board);
}

// True when every ticket from `serving` up to `ticket` belongs to a writer that gave up or whose process
// has ended: a killed holder or waiter. A writer of this process is alive by definition.
bool all_gone_before(std::uint32_t* board, std::uint32_t serving, std::uint32_t ticket) {
  for (std::uint32_t s = serving; s != ticket; ++s) {
    if (word(board, GONE + s % SLOTS).load() == s + 1) continue;
    const auto owner = static_cast<pid_t>(word(board, OWNER + s % SLOTS).load());
    if (owner <= 0 || owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) return false;
  }
  return true;
}

// The queue page of an open lock file at least a page long, or null where it cannot be mapped (a file
// system without shared mappings, no address space left).
std::uint32_t* map_board(int fd) {
  void* page = ::mmap(nullptr, BOARD_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return page == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(page);
}

// The lock files' pages this thread mapped last, kept mapped: mapping and unmapping a page for every
// write costs more than the write (an unmap interrupts every CPU the process has run on). A mapping
// holds its file, so no other lock file can come to have its device and inode number while it is kept.
// Per thread, so that a forked child, whose one thread is the one that forked, finds the cache whole.
class BoardCache {
 public:
  BoardCache() = default;
  BoardCache(const BoardCache&) = delete;
  BoardCache& operator=(const BoardCache&) = delete;
  ~BoardCache() {
    for (const auto& e : entries_) {
      if (e.board != nullptr) ::munmap(e.board, BOARD_BYTES);
    }
  }

  // The page of the open lock file `fd`, or null where it cannot carry one (no space, a file system
  // without fallocate or shared mappings, no address space left): the wait then polls. Each board
  // handed out is given back with `put`.
  std::uint32_t* get(int fd, const struct stat& st) {
    // A page of the file that lies past its end cannot be touched (SIGBUS), so the file is made whole
    // first, also under a mapping kept from before: someone may have truncated it since (`: >`, a `cp`
    // over it), and the zeros that come back are a fresh, empty queue. fallocate, unlike a truncate,
    // gives the page its blocks, so a full disk never meets a write to the mapping.
    if (st.st_size < static_cast<off_t>(BOARD_BYTES) && ::fallocate(fd, 0, 0, BOARD_BYTES) != 0)
      return nullptr;
    for (auto& e : entries_) {
      if (e.board != nullptr && e.dev == st.st_dev && e.ino == st.st_ino) {
        ++e.users;
        e.used = ++clock_;
        return e.board;
      }
    }
    std::uint32_t* board = map_board(fd);
    if (board == nullptr) return nullptr;
    // The entry used longest ago that no write of this thread holds (a write inside another one's
    // rename, say); with none free the page is mapped for this write alone.
    Entry* slot = nullptr;
    for (auto& e : entries_) {
      if (e.users == 0 && (slot == nullptr || e.used < slot->used)) slot = &e;
    }
    if (slot != nullptr) {
      if (slot->board != nullptr) ::munmap(slot->board, BOARD_BYTES);
      *slot = Entry{st.st_dev, st.st_ino, board, 1, ++clock_};
    }
    return board;
  }

  void put(std::uint32_t* board) {
    for (auto& e : entries_) {
      if (e.board == board) {
        --e.users;
        return;
      }
    }
    ::munmap(board, BOARD_BYTES);
  }

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint32_t* board = nullptr;
    int users = 0;
    std::uint64_t used = 0;
  };
  std::array<Entry, 4> entries_{};
  std::uint64_t clock_ = 0;
};

thread_local BoardCache boards;

// The bound of a wait, counted from the last sign of progress: a handover, or a change of the target
// (a writer that takes no lock, where the file system gives none). A queue keeps the wait alive; only a
// holder that keeps the lock for the whole bound with nothing landing ends it.
class Patience {
 public:
  Patience(const std::filesystem::path& target, Clock::time_point now) : target_(target), since_(now) {}

  void progressed(Clock::time_point now) { since_ = now; }
  Clock::time_point deadline() const { return since_ + LOCK_WAIT; }

  // Called after each try that did not get the lock; the first looks at the target, so that a write
  // that finds the lock free pays nothing for it.
  bool exhausted(Clock::time_point now) {
    if (!marked_) {
      mark_ = sys::file_mark(target_);
      marked_ = true;
    }
    if (now < deadline()) return false;
    if (const sys::FileMark mark = sys::file_mark(target_); mark != mark_) {
      mark_ = mark;
      since_ = now;
      return false;
    }
    return true;
  }

 private:
  const std::filesystem::path& target_;
  bool marked_ = false;
  sys::FileMark mark_;
  Clock::time_point since_;
};

sys::IoError timed_out(const std::filesystem::path& target) {
  return sys::IoError(
      sys::IoErrorKind::TimedOut,
      fmt::format("{}: another writer holds it; gave up after {} s and wrote nothing", target.string(),
                  std::chrono::duration_cast<std::chrono::seconds>(LOCK_WAIT).count()));
}

bool is_lock_refusal(int err) {
  // ENOLCK and EOPNOTSUPP: file systems without locks (some FUSE ones); EBADF: NFS, which turns flock
  // into a byte-range lock and refuses an exclusive one on a descriptor it thinks unfit for writing.
  return err == ENOLCK || err == EOPNOTSUPP || err == EBADF;
}

// 0 when the flock is now held, else the error (EWOULDBLOCK while another writer has it).
int try_flock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

sys::IoError not_private(const std::filesystem::path& file, std::string_view what) {
  return sys::IoError(sys::IoErrorKind::PermissionDenied,
                      fmt::format("lock file {} {}, not a private file of this user: another user could "
                                  "hold or replace it, so nothing was written",
                                  file.string(), what));
}

sys::IoError not_private(const std::filesystem::path& file, const struct stat& st) {
  return not_private(file, fmt::format("has owner uid {} and mode {:04o}", st.st_uid, st.st_mode & 07777));
}

sys::IoError not_a_file(const std::filesystem::path& file, mode_t mode) {
  const char* what = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "not a file";
  return sys::IoError(
      sys::IoErrorKind::InvalidInput,
      fmt::format("lock file {} is {}, not a regular file, so nothing was written", file.string(), what));
}

// Opens the lock file, creating it 0600, and keeps it only while it is a regular file of this user that
// no one else may open: a lock taken through a descriptor, so whoever cannot open the file cannot hold
// it. Another user can only put a file of their own (or a link) in its place in a folder they may
// write, and there they could replace the record itself; such a file is refused, never waited on. This
// user's own file that others may open (a copy made without modes, a `chmod -R go+r`) is made private
// again: a process that opened it meanwhile can at worst hold it, and the wait's bound meets that as any
// stuck holder. O_NONBLOCK: a FIFO put there opens without waiting for a peer, and is then refused.
std::expected<int, sys::IoError> open_lock_file(const std::filesystem::path& file, struct stat& st) {
  const int fd =
      ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(not_private(file, "is a symbolic link"));
    if (::lstat(file.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(file, st.st_mode));
      // Denied: a file another user put there. In a folder this user may not write, the plain error is
      // the one the temporary file would meet.
      if (err == EACCES && st.st_uid != ::geteuid()) return std::unexpected(not_private(file, st));
    }
    return std::unexpected(sys::IoError::from_errno(err));
  }
  auto refuse = [fd](sys::IoError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  if (::fstat(fd, &st) != 0) return refuse(sys::IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) return refuse(not_a_file(file, st.st_mode));
  if (st.st_uid != ::geteuid()) return refuse(not_private(file, st));
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    return refuse(not_private(file, st));
  }
  return fd;
}

}  // namespace

std::expected<TargetLock, sys::IoError> TargetLock::take(const std::filesystem::path& target) {
  const auto file = lock_path(target);
  struct stat st {};
  auto opened = open_lock_file(file, st);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  std::uint32_t* board = boards.get(fd, st);
  const auto start = Clock::now();
  Patience patience(target, start);
  auto fail = [&](std::uint32_t ticket, sys::IoError error) -> std::expected<TargetLock, sys::IoError> {
    if (board != nullptr) {
      give_up(board, ticket);
      boards.put(board);
    }
    ::close(fd);
    return std::unexpected(std::move(error));
  };

  if (board == nullptr) {
    // No queue: try the lock at growing intervals up to the head's check.
    std::chrono::microseconds pause{100};
    for (;;) {
      const int err = try_flock(fd);
      if (err == 0 || is_lock_refusal(err)) return TargetLock(fd, err == 0, nullptr, false, 0);
      if (err != EWOULDBLOCK) return fail(0, sys::IoError::from_errno(err));
      const auto now = Clock::now();
      if (patience.exhausted(now)) return fail(0, timed_out(target));
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, patience.deadline() - now));
      pause = std::min<std::chrono::microseconds>(2 * pause, LOCK_HEAD_CHECK);
    }
  }

  if (word(board, STARVING).load() == 0) {
    const int err = try_flock(fd);
    if (err == 0 || is_lock_refusal(err)) return TargetLock(fd, err == 0, board, false, 0);
    if (err != EWOULDBLOCK) {
      boards.put(board);
      ::close(fd);
      return std::unexpected(sys::IoError::from_errno(err));
    }
  }
  const std::uint32_t ticket = word(board, NEXT).fetch_add(1);
  word(board, OWNER + ticket % SLOTS).store(static_cast<std::uint32_t>(::getpid()));
  std::uint32_t seen_turns = word(board, TURNS).load();
  std::uint32_t seen_serving = word(board, SERVING).load();
  auto still_since = start;                      // since when the queue has not moved
  std::optional<Clock::time_point> first_since;  // since when this writer has been first in line
  for (;;) {
    const std::uint32_t turns = word(board, TURNS).load();
    const std::uint32_t serving = word(board, SERVING).load();
    const auto now = Clock::now();
    if (turns != seen_turns) patience.progressed(now);
    if (turns != seen_turns || serving != seen_serving) still_since = now;
    seen_turns = turns;
    seen_serving = serving;

    // At its turn, or once its turn has passed, a writer takes the lock as soon as it is free, and once
    // it has waited LOCK_STARVE there keeps newcomers off. Further back it waits for the writers before
    // it, unless the queue has stood still and those are gone, or it has stood still so long that they
    // must be (a writer stopped in the queue, a process id another namespace gave): then it tries the
    // lock out of turn, which the flock keeps safe.
    const std::int32_t ahead = place(ticket, serving);
    const auto still = now - still_since;
    const bool near = ahead <= NEAR;
    if (ahead <= 0) {
      if (!first_since) first_since = now;
      if (now - *first_since >= LOCK_STARVE) word(board, STARVING).store(1);
    }
    if (ahead <= 0 || still >= LOCK_IDLE_CHECK ||
        (near && still >= LOCK_HEAD_CHECK && all_gone_before(board, serving, ticket))) {
      const int err = try_flock(fd);
      if (err == 0 || is_lock_refusal(err)) {
        word(board, STARVING).store(0);
        return TargetLock(fd, err == 0, board, true, ticket);
      }
      if (err != EWOULDBLOCK) return fail(ticket, sys::IoError::from_errno(err));
    }
    if (patience.exhausted(now)) return fail(ticket, timed_out(target));

    const auto until = std::min(now + (near ? LOCK_HEAD_CHECK : LOCK_IDLE_CHECK), patience.deadline());
    wait_for_turn(board, turns, until, ahead <= 1 ? EVERY_TURN : ticket_bit(ticket));
  }
}

TargetLock::TargetLock(TargetLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      locked_(other.locked_),
      board_(std::exchange(other.board_, nullptr)),
      ticketed_(other.ticketed_),
      ticket_(other.ticket_) {}

TargetLock::~TargetLock() {
  if (fd_ < 0) return;
  // The turn moves on before the flock is let go, so the writer it wakes finds its turn and a free lock.
  if (board_ != nullptr && ticketed_) pass_turn(board_, ticket_);
  if (locked_) ::flock(fd_, LOCK_UN);
  if (board_ != nullptr) {
    word(board_, TURNS).fetch_add(1);
    wake_next(board_);
    boards.put(board_);
  }
  ::close(fd_);
}

}  // namespace qim::store
