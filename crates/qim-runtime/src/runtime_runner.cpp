// The role runner: finds a manifest's session role, prepares its process command and runs it, serving
// its pipes and testing for its exit on the calling thread until the time limit has passed.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "fatal.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace qim::runtime {

namespace {

// std::thread reports a refused thread by throwing; the runtime treats that as fatal.
template <class F>
std::thread spawn_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    qim::fatal("failed to spawn thread");
  }
}

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;

// The least a text that outgrows one read grows to. glibc gives the top of the main thread's heap back
// to the system once a free leaves it at twice the largest block it ever mapped. A text that doubled
// from one read's 64 KiB leaves its earlier blocks below it as one free run just short of its own size,
// so the caller's free of it crossed that mark after every run, and the next run faulted all its pages
// in afresh (8,144 page faults a run for 16 MiB). Skipping the blocks below this size leaves that run a
// full LONG_TEXT short of the mark. A whole text that ends in less than half of its capacity is moved to
// one of its size (see Stream::text).
constexpr std::size_t LONG_TEXT = 1024 * 1024;

// `start` + `span`, or the clock's end when that lies beyond it.
Clock::time_point saturating_deadline(Clock::time_point start, std::chrono::nanoseconds span) {
  if (span <= std::chrono::nanoseconds::zero()) return start;
  if (span >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(span);
}

// The bytes of a stream cut short, as text: a last character whose bytes had not all arrived is left
// out, so that a cut in the middle of one does not make everything before it unreadable; what remains
// must be valid UTF-8 as a whole, or the text is empty.
std::string cut_text(std::string bytes) {
  std::size_t lead = bytes.size();
  for (std::size_t back = 0; back < 3 && lead > 0; ++back) {
    const auto b = static_cast<unsigned char>(bytes[lead - 1]);
    if ((b & 0xC0) != 0x80) break;
    --lead;
  }
  if (lead > 0) {
    const auto b = static_cast<unsigned char>(bytes[lead - 1]);
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    const std::size_t have = bytes.size() - (lead - 1);
    if (need > have) {
      // Dropped only when the bytes that came could begin a character: the filler completes the
      // smallest one such a lead byte allows.
      std::string tail = bytes.substr(lead - 1);
      if (have == 1) tail.push_back(static_cast<char>(b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80));
      tail.append(need - tail.size(), static_cast<char>(0x80));
      if (sys::is_valid_utf8(tail)) bytes.resize(lead - 1);
    }
  }
  if (!sys::is_valid_utf8(bytes)) bytes.clear();
  return bytes;
}

// Bytes that the pipe holds right now, without waiting; 0 when it cannot tell.
std::size_t pending_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

// Reads once; 0 at end of stream, and a read error ends the stream quietly, keeping what came before.
std::size_t read_step(sys::Pipe& pipe, char* buf, std::size_t len) {
  const auto n = pipe.read_some(buf, len);
  return n ? *n : 0;
}

// True when the pipe's writers have all gone and nothing is left to read.
bool at_end_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// One output stream of the child: its pipe while the run collects it, and what it has given. A stream
// ends whole at the end of its pipe, or is cut; either way its read end is closed then, so a process
// that still writes there meets a pipe whose reader has quit.
class Stream {
 public:
  // A stream that was not piped reads as empty text. `scratch` holds READ_CHUNK bytes, for one read at
  // a time; the run's two streams share it.
  Stream(std::optional<sys::Pipe> pipe, char* scratch) : pipe_(std::move(pipe)), scratch_(scratch) {}

  bool open() const { return pipe_.has_value(); }
  int fd() const { return pipe_->fd(); }

  // The child has exited, so all that it wrote is here or in the pipe: from now on the stream keeps at
  // most AFTER_EXIT_BYTES beyond that, and is cut once more comes.
  void note_exit() {
    if (!pipe_) return;
    own_ = bytes_.size() + pending_bytes(pipe_->fd());
    cap_ = own_ + AFTER_EXIT_BYTES;
  }

  // Reads once from a pipe that polled as ready, at most `most` bytes; what it took. A stream that reads
  // as ended, or has more than its cap allows, ends here. The read goes to the run's scratch buffer and
  // the bytes grow only for what came: a read that finds the end grows nothing, and the pages of new
  // room are touched by the copy, not while the read holds the pipe, so the writer is never kept
  // waiting on a page fault. What came is checked as UTF-8 while it is still in the cache. Memory that
  // runs out for what the child itself wrote starves the stream (see starved); for what came after the
  // child's exit, the stream keeps what it read and is cut, so the writer learns that its output was
  // not all taken.
  std::size_t read_ready(std::size_t most = READ_CHUNK) {
    if (!keep_) {
      char scrap[4096];
      const std::size_t n = read_step(*pipe_, scrap, std::min(most, sizeof scrap));
      if (n == 0) pipe_.reset();
      return n;
    }
    const std::size_t room = cap_ - bytes_.size();
    if (room == 0) {
      char probe = 0;  // one byte more tells whether the stream goes on past its cap
      end(read_step(*pipe_, &probe, 1) == 0);
      return 0;
    }
    const std::size_t got = read_step(*pipe_, scratch_, std::min({room, most, READ_CHUNK}));
    if (got == 0) {
      end(true);
    } else if (!grow(got)) {
      run_out(got);
    } else {
      bytes_.append(scratch_, got);
      check_utf8();
    }
    return got;
  }

  // True once memory ran out for bytes of the child's own output: the stream has ended, its bytes are
  // given back, and read() tells how many had come.
  bool starved() const { return starved_; }
  std::size_t read() const { return read_; }

  // Takes what the pipe holds at this moment, within the cap, and ends the stream: whole when that was
  // its end, else cut.
  void cut() {
    for (std::size_t left = pipe_ ? pending_bytes(pipe_->fd()) : 0; left > 0 && pipe_;)
      left -= read_ready(left);
    if (pipe_) end(at_end_now(pipe_->fd()));
  }

  // From now on what comes is read and thrown away, until the end of the pipe.
  void discard() {
    keep_ = false;
    scratch_ = nullptr;
    std::string().swap(bytes_);
  }

  // The stream's text: all of it when it ended whole, else its whole characters up to the cut.
  std::string text() && {
    if (whole_ && !pipe_) {
      if (!valid_ || !sys::is_valid_utf8(std::string_view(bytes_).substr(checked_))) bytes_.clear();
      // Where memory allows; else the bytes stay where they are.
      if (bytes_.size() < bytes_.capacity() / 2) (void)regrow(bytes_.size());
      return std::move(bytes_);
    }
    return cut_text(std::move(bytes_));
  }

 private:
  void end(bool whole) {
    pipe_.reset();
    whole_ = whole;
  }

  // Checks what came since the last check, up to the last character that may still be incomplete; the
  // rest waits for the next bytes, or for text().
  void check_utf8() {
    if (!valid_) return;
    std::size_t upto = bytes_.size();
    for (int back = 0; back < 3 && upto > checked_ && is_continuation(bytes_[upto - 1]); ++back) --upto;
    if (upto > checked_ && static_cast<unsigned char>(bytes_[upto - 1]) >= 0xC0) --upto;
    if (upto <= checked_) return;
    valid_ = sys::is_valid_utf8(std::string_view(bytes_).substr(checked_, upto - checked_));
    checked_ = upto;
  }

  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // Memory ran out with `more` bytes read beyond the stream's: for the child's own output the stream
  // starves, for what came after its exit it is cut.
  void run_out(std::size_t more) {
    if (bytes_.size() + more <= own_) {
      starved_ = true;
      read_ = bytes_.size() + more;
      std::string().swap(bytes_);
    }
    end(false);
  }

  // Room for at least `n` more bytes: the next power of two where memory allows (twice the capacity,
  // so a long stream is copied a few times, never once a read, and an output of a power of two's size
  // fills its text exactly), else as much more as can be had down to `n`; false when not even that.
  // A text that outgrows one read goes straight to LONG_TEXT: see there.
  bool grow(std::size_t n) {
    const std::size_t size = bytes_.size();
    const std::size_t cap = bytes_.capacity();
    if (cap - size >= n) return true;
    if (n > bytes_.max_size() - size) return false;
    const std::size_t need = size + n;
    if (need <= bytes_.max_size() / 2) {
      std::size_t want = std::bit_ceil(need);
      if (want > READ_CHUNK) want = std::max(want, LONG_TEXT);
      if (regrow(want)) return true;
    }
    for (std::size_t extra = cap / 2; extra > 0 && cap + extra > need; extra /= 2) {
      if (regrow(cap + extra)) return true;
    }
    return regrow(need);
  }

  // Moves the bytes to a text of exactly `capacity` (a new text has no capacity to double); false when
  // the memory for it cannot be had.
  bool regrow(std::size_t capacity) {
    try {
      std::string more;
      more.reserve(capacity);
      more.append(bytes_);
      bytes_.swap(more);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }

  std::optional<sys::Pipe> pipe_;
  char* scratch_;
  std::string bytes_;
  // The bytes before this one are valid UTF-8 as far as valid_ tells; each ends a character.
  std::size_t checked_ = 0;
  bool valid_ = true;
  std::size_t cap_ = std::numeric_limits<std::size_t>::max();
  // The child's own bytes end here: what it and its pipe had given when it exited.
  std::size_t own_ = std::numeric_limits<std::size_t>::max();
  std::size_t read_ = 0;
  bool starved_ = false;
  bool whole_ = true;
  bool keep_ = true;
};

// The child's input: written as its pipe takes it, never waiting on a full pipe, and closed once all of
// it has gone, which gives the child its end of input. A child that has left or a pipe that fails takes
// no more; input still not taken when the run ends is given up with the pipe.
class Feed {
 public:
  Feed() = default;
  Feed(std::optional<sys::Pipe> pipe, std::string_view bytes) : pipe_(std::move(pipe)), left_(bytes) {
    // A pipe that could not be made nonblocking would let a child that never reads hold up the run.
    if (pipe_ && (left_.empty() || !pipe_->set_nonblocking())) pipe_.reset();
  }

  bool open() const { return pipe_.has_value(); }
  int fd() const { return pipe_->fd(); }
  std::string_view left() const { return left_; }
  std::optional<sys::Pipe> release() { return std::exchange(pipe_, std::nullopt); }

  // Writes once to a pipe that polled as ready.
  void write_ready() {
    const auto n = pipe_->write_some(left_);
    if (!n) {
      if (n.error().kind() != sys::IoErrorKind::WouldBlock) pipe_.reset();
      return;
    }
    left_.remove_prefix(*n);
    if (left_.empty()) pipe_.reset();
  }

 private:
  std::optional<sys::Pipe> pipe_;
  std::string_view left_;
};

constexpr std::chrono::nanoseconds NO_LIMIT = std::chrono::nanoseconds::max();

// Waits at most `wait` (NO_LIMIT: as long as it takes) until one of the run's open pipes is ready, or the
// child has exited when `exit_fd` is its exit descriptor, and serves each ready pipe once. False when
// only pipes were ready, so the child cannot have exited before the wait ended; true when the exit
// descriptor was ready, the wait ran out, or it could not tell.
bool serve(Stream& out, Stream& err, Feed& in, int exit_fd, std::chrono::nanoseconds wait) {
  pollfd fds[4];
  nfds_t count = 0;
  const auto add = [&](int fd, short events) {
    fds[count] = pollfd{fd, events, 0};
    return static_cast<int>(count++);
  };
  const int out_at = out.open() ? add(out.fd(), POLLIN) : -1;
  const int err_at = err.open() ? add(err.fd(), POLLIN) : -1;
  const int in_at = in.open() ? add(in.fd(), POLLOUT) : -1;
  const int exit_at = exit_fd >= 0 ? add(exit_fd, POLLIN) : -1;
  timespec ts{};
  const timespec* bound = nullptr;
  if (wait != NO_LIMIT) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    ts = timespec{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    bound = &ts;
  }
  const int n = ::ppoll(fds, count, bound, nullptr);
  if (n < 0) {
    // Pipes that cannot be waited on are left until the limit; the pause keeps the exit tests apart.
    if (errno != EINTR) std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, POLL_INTERVAL));
    return true;
  }
  const auto ready = [&fds](int at, int events) { return at >= 0 && (fds[at].revents & events) != 0; };
  if (ready(out_at, POLLIN | POLLHUP | POLLERR)) out.read_ready();
  if (ready(err_at, POLLIN | POLLHUP | POLLERR)) err.read_ready();
  if (ready(in_at, POLLOUT | POLLHUP | POLLERR)) in.write_ready();
  return n == 0 || exit_at < 0 || fds[exit_at].revents != 0;
}

// The run ended without the child's exit, which may still be running: its pipes go to a thread of their
// own that reads them to their ends, discarding what comes, and writes the rest of the input.
void let_go(Stream& out, Stream& err, Feed& in) {
  if (!out.open() && !err.open() && !in.open()) return;
  auto pipe = in.release();
  std::string rest(pipe ? in.left() : std::string_view());
  spawn_thread([out = std::move(out), err = std::move(err), pipe = std::move(pipe),
                rest = std::move(rest)]() mutable {
    Feed feed(std::move(pipe), rest);
    out.discard();
    err.discard();
    while (out.open() || err.open() || feed.open()) (void)serve(out, err, feed, -1, NO_LIMIT);
  }).detach();
}

// The run of a started child, with its input, if any, to write; see wait_with_timeout.
std::expected<RoleOutput, RuntimeError> run_child(sys::Child child, std::chrono::nanoseconds timeout,
                                                  std::string display, Feed in) {
  // One read at a time lands here before it is copied to its stream's text (see Stream::read_ready).
  char scratch[READ_CHUNK];
  Stream out(std::exchange(child.stdout_pipe(), std::nullopt), scratch);
  Stream err(std::exchange(child.stderr_pipe(), std::nullopt), scratch);
  const auto start = Clock::now();
  const auto deadline = saturating_deadline(start, timeout);
  std::optional<sys::ExitStatus> exited;
  // The child has ended, but the system kept no status for it: its output is still read as after an
  // exit, on this thread, and the run then says the status is lost.
  std::optional<sys::IoError> lost;
  // False after a wait that only pipes ended: the child had not exited by then, so the exit test waits
  // for the next wait's end, or for the limit.
  bool may_have_exited = true;
  for (;;) {
    // The exit test comes first, so a child that has exited is reported even right at the limit.
    if (!exited && !lost && (may_have_exited || Clock::now() >= deadline)) {
      auto status = child.try_wait();
      if (!status && status.error().inner<sys::StatusLost>() == nullptr) {
        let_go(out, err, in);
        return std::unexpected(RuntimeError::Spawn{std::move(status.error())});
      }
      if (!status) {
        lost = std::move(status.error());
      } else if (*status) {
        exited = *status;
      }
      if (exited || lost) {
        out.note_exit();
        err.note_exit();
      }
    }
    const bool ended = exited || lost;
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!ended) {
        (void)child.kill();
        (void)child.wait();
        return std::unexpected(RuntimeError::Timeout{std::move(display), timeout});
      }
      out.cut();
      err.cut();
    }
    // The child's output is read to its end, but the limit bounds the whole run: a process the child
    // left behind that still holds a pipe is waited for only until then, and only while it writes no
    // more than the cap. The run's pipes close as it returns, so input not yet taken is given up.
    if (ended && !out.open() && !err.open()) {
      for (const auto& [stream, name] : {std::pair{&out, "stdout"}, std::pair{&err, "stderr"}}) {
        if (stream->starved())
          return std::unexpected(RuntimeError::OutOfMemory{std::move(display), name, stream->read()});
      }
      if (lost) return std::unexpected(RuntimeError::StatusLost{std::move(display), std::move(*lost)});
      return RoleOutput{std::move(out).text(), std::move(err).text(), exited->code};
    }
    // Until the child exits, the wait also ends on its exit, and lasts at most one exit test's interval;
    // after that, only the pipes and the limit are waited for.
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    if (!ended) wait = std::min<std::chrono::nanoseconds>(wait, POLL_INTERVAL);
    may_have_exited = serve(out, err, in, ended ? -1 : child.exit_fd(), wait);
  }
}

}  // namespace

std::expected<std::reference_wrapper<const SessionRole>, RuntimeError> AdapterRuntime::role(
    std::string_view name) const {
  for (const auto& [role_name, role] : manifest.session.roles()) {
    if (role_name == name) return std::cref(*role);
  }
  return std::unexpected(RuntimeError::UnknownRole{std::string(name)});
}

std::expected<sys::Command, RuntimeError> AdapterRuntime::command(const SessionRole& role,
                                                                  const RoleVars& vars) const {
  auto tokens = expand_command(role.command, vars);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (tokens->empty()) return std::unexpected(RuntimeError::EmptyCommand{});

  std::string program = std::move(tokens->front());
  if (dir) program = resolve_program(program, *dir);
  sys::Command cmd{std::filesystem::path(std::move(program))};
  for (auto it = tokens->begin() + 1; it != tokens->end(); ++it) cmd.arg(std::move(*it));

  if (role.cwd) {
    auto cwd = expand_template(*role.cwd, vars);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    cmd.current_dir(std::filesystem::path(std::move(*cwd)));
  }
  for (const std::string& name : role.env_remove) cmd.env_remove(name);
  // After the removals, so a guard that is also removed still reaches the child.
  if (role.recursion_guard_env) cmd.env(*role.recursion_guard_env, std::string(RECURSION_GUARD_VALUE));
  cmd.creation_flags(CREATE_NO_WINDOW);
  return cmd;
}

std::expected<RoleOutput, RuntimeError> AdapterRuntime::run(std::string_view role_name, const RoleVars& vars,
                                                            std::chrono::nanoseconds timeout) const {
  return run_with_input(role_name, vars, timeout, std::nullopt);
}

std::expected<RoleOutput, RuntimeError> AdapterRuntime::run_with_input(
    std::string_view role_name, const RoleVars& vars, std::chrono::nanoseconds timeout,
    const std::optional<std::string>& input) const {
  auto found = role(role_name);
  if (!found) return std::unexpected(std::move(found.error()));
  const SessionRole& r = found->get();

  auto cmd = command(r, vars);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  cmd->stdin_mode(input ? sys::Stdio::Piped : sys::Stdio::Null)
      .stdout_mode(sys::Stdio::Piped)
      .stderr_mode(sys::Stdio::Piped);

  // Expanded unsplit, so it reads as the manifest wrote it; checked before anything starts.
  auto display = expand_template(r.command, vars);
  if (!display) return std::unexpected(std::move(display.error()));

  auto child = cmd->spawn();
  if (!child) return std::unexpected(RuntimeError::Spawn{std::move(child.error())});
  Feed in;
  if (input) in = Feed(std::exchange(child->stdin_pipe(), std::nullopt), *input);
  return run_child(std::move(*child), timeout, std::move(*display), std::move(in));
}

std::expected<RoleOutput, RuntimeError> wait_with_timeout(sys::Child child, std::chrono::nanoseconds timeout,
                                                          std::string display) {
  return run_child(std::move(child), timeout, std::move(display), Feed());
}

}  // namespace qim::runtime
