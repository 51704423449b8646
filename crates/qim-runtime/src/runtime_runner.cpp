// The role runner: finds a manifest's session role, prepares its process command and runs it with its
// output captured on reader threads, testing for the child's exit until the time limit has passed.
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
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

// Once the limit has passed, a reader that still waits for the end of its pipe looks this often for the
// run's word that it may stop collecting. The word comes within one exit test of the limit, so only a
// run that reaches its limit ever sees these short waits.
constexpr std::chrono::milliseconds CUT_CHECK{1};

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

// What one output stream has given the run so far. The reader thread alone touches `bytes` until it
// leaves `Reading`; the run reads them only after that, under the lock.
struct Capture {
  enum class State { Reading, Complete, Cut };
  std::mutex lock;
  std::condition_variable changed;
  State state = State::Reading;
  bool failed = false;  // out of memory part-way: the stream reads as empty
  std::string bytes;
  // Set by the run when it stops collecting: on the limit with the child gone, or when it ends
  // otherwise. From then on the reader hands over what it has and discards the rest.
  std::atomic<bool> cut{false};
  // The run's limit on the steady clock, once the run has noted its start.
  static constexpr Clock::rep NO_DEADLINE = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> deadline{NO_DEADLINE};

  void publish(State s) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      state = s;
    }
    changed.notify_all();
  }
};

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

// Takes what the pipe holds at this moment (which, once the child has exited, is all that it wrote);
// true when that reached the end of the stream.
bool drain_pending(sys::Pipe& pipe, char* buf, std::size_t len, std::string& out) {
  for (std::size_t left = pending_bytes(pipe.fd()); left > 0;) {
    const std::size_t n = read_step(pipe, buf, std::min(left, len));
    if (n == 0) return true;
    out.append(buf, n);
    left -= n;
  }
  return at_end_now(pipe.fd());
}

// How long the reader may wait on its pipe before it looks at the run again: up to the limit, then in
// short steps. The limit is unknown for the moment between the thread's start and the run's start time.
std::chrono::nanoseconds next_wait(const Capture& cap) {
  const Clock::rep ticks = cap.deadline.load();
  const auto now = Clock::now();
  if (ticks == Capture::NO_DEADLINE) return CUT_CHECK;
  const Clock::time_point deadline{Clock::duration(ticks)};
  if (now >= deadline) return CUT_CHECK;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

// The reader thread's body: collects the stream until its end or until the run cuts it. Once cut, it
// hands over what it has and reads on to the end of the pipe only to discard, so a process that still
// writes there is never refused.
void read_stream(sys::Pipe& pipe, Capture& cap) {
  const int fd = pipe.fd();
  char buf[64 * 1024];
  bool ended = false;
  try {
    while (!ended) {
      if (cap.cut.load()) {
        ended = drain_pending(pipe, buf, sizeof buf, cap.bytes);
        break;
      }
      const auto wait = next_wait(cap);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
      const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
      pollfd p{fd, POLLIN, 0};
      const int ready = ::ppoll(&p, 1, &ts, nullptr);
      if (ready < 0 && errno != EINTR) {
        ended = true;  // a pipe that cannot be waited on ends like one that cannot be read
      } else if (ready > 0) {
        const std::size_t n = read_step(pipe, buf, sizeof buf);
        cap.bytes.append(buf, n);
        ended = n == 0;
      }
    }
  } catch (...) {
    cap.failed = true;
    ended = true;
  }
  cap.publish(ended ? Capture::State::Complete : Capture::State::Cut);
  if (ended) return;
  while (read_step(pipe, buf, sizeof buf) != 0) {
  }
}

// One output stream read on its own thread. The run either takes its text, joining the thread when the
// stream has ended, or lets go of it; a reader let go of finishes on its own, discarding what comes.
class Reader {
 public:
  explicit Reader(std::optional<sys::Pipe> pipe) : cap_(std::make_shared<Capture>()) {
    if (!pipe) {  // a stream that was not piped reads as empty text
      cap_->state = Capture::State::Complete;
      return;
    }
    thread_ = spawn_thread([p = std::move(*pipe), cap = cap_]() mutable { read_stream(p, *cap); });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    cap_->cut.store(true);
    if (thread_.joinable()) thread_.detach();
  }

  void set_deadline(Clock::time_point deadline) { cap_->deadline.store(deadline.time_since_epoch().count()); }

  // The stream's text: all of it when it ends by `deadline`, else what it held when the run cut it.
  std::string take(Clock::time_point deadline) {
    Capture& cap = *cap_;
    std::unique_lock<std::mutex> hold(cap.lock);
    const auto settled = [&cap] { return cap.state != Capture::State::Reading; };
    const bool in_time = deadline == Clock::time_point::max()
                             ? (cap.changed.wait(hold, settled), true)
                             : cap.changed.wait_until(hold, deadline, settled);
    if (!in_time) {
      cap.cut.store(true);
      cap.changed.wait(hold, settled);
    }
    const bool complete = cap.state == Capture::State::Complete;
    std::string bytes = cap.failed ? std::string() : std::move(cap.bytes);
    hold.unlock();
    if (complete) {
      if (thread_.joinable()) thread_.join();
      if (!sys::is_valid_utf8(bytes)) bytes.clear();
      return bytes;
    }
    return cut_text(std::move(bytes));
  }

 private:
  std::shared_ptr<Capture> cap_;
  std::thread thread_;
};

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

  if (input) {
    if (auto pipe = std::exchange(child->stdin_pipe(), std::nullopt)) {
      // Detached: the thread owns the pipe and its copy of the input, and a child that never reads
      // cannot hold up the run. Closing the pipe when done gives the child its end of input; a child
      // that has gone makes the write fail, which changes nothing for the run.
      spawn_thread([p = std::move(*pipe), bytes = *input]() mutable {
        (void)p.write_all(bytes);
        p.close();
      }).detach();
    }
  }
  return wait_with_timeout(std::move(*child), timeout, std::move(*display));
}

std::expected<RoleOutput, RuntimeError> wait_with_timeout(sys::Child child, std::chrono::nanoseconds timeout,
                                                          std::string display) {
  Reader out(std::exchange(child.stdout_pipe(), std::nullopt));
  Reader err(std::exchange(child.stderr_pipe(), std::nullopt));
  const auto start = Clock::now();
  const auto deadline = saturating_deadline(start, timeout);
  out.set_deadline(deadline);
  err.set_deadline(deadline);
  for (;;) {
    auto status = child.try_wait();
    if (!status) return std::unexpected(RuntimeError::Spawn{std::move(status.error())});
    // The exit test comes first, so a child that has exited is reported even right at the limit.
    if (*status) {
      // The child's output is read to its end, but the limit bounds the whole run: a process the child
      // left behind that still holds a pipe is waited for only until then. The child itself exited in
      // time, so the run reports its exit with what the pipes gave up to the limit, which includes all
      // that the child wrote; what the process left behind writes later is discarded.
      std::string out_text = out.take(deadline);
      std::string err_text = err.take(deadline);
      return RoleOutput{std::move(out_text), std::move(err_text), (*status)->code};
    }
    if (Clock::now() - start >= timeout) {
      (void)child.kill();
      (void)child.wait();
      return std::unexpected(RuntimeError::Timeout{std::move(display), timeout});
    }
    // The pause ends early when the child exits, so a run is noticed as it ends rather than up to one
    // interval later; the next pass's exit test then reports it.
    (void)child.wait_exit_for(POLL_INTERVAL);
  }
}

}  // namespace qim::runtime
