// Child processes: a command value (program, arguments, working folder, environment edits, standard
// streams) started as posix_spawn would start it, and the handle of the started child with its pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io_error.hpp"

namespace qim::sys {

// Windows' flag that keeps a console program from opening a window. Kept on the command for callers
// that set it; Linux children never get a window, so it changes nothing here.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

enum class Stdio { Inherit, Null, Piped };

// An owned file descriptor end of a pipe (O_CLOEXEC). Movable, closes on destruction.
class Pipe {
 public:
  // Takes ownership of `fd`.
  explicit Pipe(int fd) noexcept : fd_(fd) {}
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // The descriptor, or -1 once closed.
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Reads until end of stream; interrupted reads retried.
  std::expected<std::string, IoError> read_to_end();
  // Reads what is available, blocking until at least one byte or end of stream (0). Interrupted reads
  // retried.
  std::expected<std::size_t, IoError> read_some(char* buf, std::size_t len);
  // Writes all bytes (retrying EINTR and short writes). A peer that left gives BrokenPipe, never SIGPIPE.
  std::expected<void, IoError> write_all(std::string_view bytes);
  // Writes once, as much as the pipe takes (interrupted writes retried): on a nonblocking pipe that has no
  // room, WouldBlock. A peer that left gives BrokenPipe, never SIGPIPE.
  std::expected<std::size_t, IoError> write_some(std::string_view bytes);
  // From now on reads and writes that cannot go on at once fail with WouldBlock instead of waiting.
  std::expected<void, IoError> set_nonblocking();
  // Closes the descriptor; a second call does nothing.
  void close();

 private:
  int fd_ = -1;
};

// Carried inside the error of a wait whose child the kernel reaped itself without keeping its status
// anywhere (an older kernel, or pidfds refused, under a caller that ignores SIGCHLD): the child has
// ended, but how is not known.
struct StatusLost {};

struct ExitStatus {
  std::optional<int> code;    // exit code, absent when ended by a signal
  std::optional<int> signal;  // the signal that ended it
  bool success() const { return code && *code == 0; }
  // "exit status: N" or "signal: N".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// One edit of the child's environment: set `name` to `*value`, or remove it when `value` is empty.
struct EnvOp {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvOp&) const = default;
};

class Child;

class Command {
 public:
  // A program without '/' is searched on the PATH (posix_spawnp semantics); otherwise used as given,
  // relative to the parent's working folder.
  explicit Command(std::filesystem::path program);
  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);
  Command& current_dir(std::filesystem::path dir);
  Command& env(std::string name, std::string value);  // set in the child
  Command& env_remove(std::string name);              // removed in the child
  // Environment edits apply in call order to a copy of the parent's environment taken at spawn time.
  // Removing a name that no variable can have ("", with '=' or NUL) changes nothing; setting one fails
  // the spawn.
  Command& stdin_mode(Stdio s);
  Command& stdout_mode(Stdio s);
  Command& stderr_mode(Stdio s);
  Command& creation_flags(std::uint32_t flags);  // kept on the value; no effect on Linux

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& get_args() const { return args_; }
  const std::optional<std::filesystem::path>& get_current_dir() const { return dir_; }
  const std::vector<EnvOp>& env_ops() const { return env_ops_; }
  std::uint32_t get_creation_flags() const { return flags_; }
  Stdio get_stdin() const { return stdin_; }
  Stdio get_stdout() const { return stdout_; }
  Stdio get_stderr() const { return stderr_; }
  // The environment the child would get if spawned now ("NAME=value" entries).
  std::vector<std::string> child_environment() const;

  // Starts the child. A missing program or working folder gives the system's error (NotFound for
  // ENOENT); nothing is left open or running on failure. Safe to call from several threads at once.
  // The child's pidfd is made with it, so that where the kernel reaps the child itself (the caller
  // ignores SIGCHLD or sets SA_NOCLDWAIT) it keeps the exit status there for this handle (Linux 6.15
  // and later).
  std::expected<Child, IoError> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> dir_;
  std::vector<EnvOp> env_ops_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  std::uint32_t flags_ = 0;
};

// A started child. Dropping a Child neither ends nor waits for it.
class Child {
 public:
  // A moved-from Child has no process: its waits and kill give InvalidInput (never a signal to pid -1).
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t id() const { return pid_; }
  // The parent's ends of the piped standard streams; empty for streams not piped (or taken).
  std::optional<Pipe>& stdin_pipe() { return stdin_; }
  std::optional<Pipe>& stdout_pipe() { return stdout_; }
  std::optional<Pipe>& stderr_pipe() { return stderr_; }

  // waitpid WNOHANG: the status once the child has ended, nothing while it runs. Once reaped, the
  // status is kept and returned again. Where the kernel reaped the child itself, the status is the one
  // it kept on the child's pidfd; where it kept none (an older kernel, pidfds refused), or something
  // else reaped the child, the status is lost and that is the error.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Waits at most `limit` for the child to exit, without reaping it: true once it has exited (try_wait
  // then reports it), false when the time ran out. Where the system refuses exit notification
  // (pidfd_open failing, as under a seccomp filter or before Linux 5.3) it sleeps the whole `limit` and
  // gives false, so a caller that tests with try_wait after it works either way.
  bool wait_exit_for(std::chrono::milliseconds limit);
  // A descriptor that polls as readable once the child has exited, to wait for that beside other
  // descriptors; -1 where the system refuses one (as for wait_exit_for). Owned by the Child, which opens
  // it on first use.
  int exit_fd();
  // Closes stdin first (so a child reading it sees end of stream), then waits; the status as try_wait
  // gives it.
  std::expected<ExitStatus, IoError> wait();
  // SIGKILL, through the pidfd where there is one; a child already reaped gives InvalidInput.
  std::expected<void, IoError> kill();

  // Closes stdin, drains stdout and stderr at the same time (poll, so a child that writes a lot to both
  // can never stall), then waits.
  struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
  };
  std::expected<Output, IoError> wait_with_output();

 private:
  friend class Command;
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  // The child's pidfd, from its start or opened on the first wait_exit_for; -1 before that or when refused.
  int pidfd_ = -1;
  bool pidfd_refused_ = false;
  std::optional<ExitStatus> status_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

}  // namespace qim::sys
