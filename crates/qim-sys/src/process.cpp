// Child processes started as posix_spawn starts them, with the child's pidfd made at its start: pipes,
// environment edits, working folder, waiting and ending.
#include "process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace qim::sys {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

IoError invalid_input(std::string message) {
  return IoError(IoErrorKind::InvalidInput, std::move(message));
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Reads once, retrying interrupted reads; 0 means end of stream.
std::expected<std::size_t, IoError> read_once(int fd, char* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

// Appends one read's worth to `out`; false at end of stream.
std::expected<bool, IoError> read_chunk_into(int fd, std::string& out) {
  std::size_t old = out.size();
  out.resize(old + READ_CHUNK);
  auto n = read_once(fd, out.data() + old, READ_CHUNK);
  out.resize(old + (n ? *n : 0));
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

ExitStatus status_from_wait(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

std::string_view env_name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// No variable can have this name, so no environment holds one.
bool impossible_env_name(std::string_view name) {
  return name.empty() || name.find('=') != std::string_view::npos || has_nul(name);
}

// What the child does between its start and its exec, prepared by the parent: the child shares the
// parent's memory until it execs, so it may only make system calls, never allocate or take a lock.
struct ChildStart {
  // One standard stream: `fd` made into `target`, or `open_path` opened there when it is set.
  struct Redirect {
    int fd = -1;
    int target = -1;
    const char* open_path = nullptr;
    int open_flags = 0;
  };
  Redirect redirects[3];
  int redirect_count = 0;
  const char* dir = nullptr;
  // The paths to exec in turn: one, or for a searched name one per PATH entry; none gives ENOENT.
  const char* const* paths = nullptr;
  std::size_t path_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int first_user_rt = SIGRTMIN;  // signals from 32 below this one are the C library's own
  // Written by the child when it fails before its exec; read once the parent runs again.
  int error = 0;
};

// The parent's end and the child's end of one standard stream.
struct StreamEnds {
  std::optional<Pipe> parent;
  std::optional<Pipe> child;
};

std::expected<StreamEnds, IoError> make_stream(Stdio mode, int target, ChildStart& start) {
  StreamEnds ends;
  switch (mode) {
    case Stdio::Inherit:
      return ends;
    case Stdio::Null:
      start.redirects[start.redirect_count++] =
          ChildStart::Redirect{-1, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY};
      return ends;
    case Stdio::Piped: {
      int fds[2];
      // O_CLOEXEC at creation: a descriptor made with a later fcntl could leak into a child that another
      // thread spawns in between.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last_os_error());
      Pipe read_end(fds[0]);
      Pipe write_end(fds[1]);
      bool child_reads = target == STDIN_FILENO;
      ends.parent.emplace(child_reads ? std::move(write_end) : std::move(read_end));
      ends.child.emplace(child_reads ? std::move(read_end) : std::move(write_end));
      start.redirects[start.redirect_count++] = ChildStart::Redirect{ends.child->fd(), target, nullptr, 0};
      return ends;
    }
  }
  return ends;
}

// The paths a searched program name is tried at, in the order execvp tries them: each entry of the
// parent's PATH (else "/bin:/usr/bin"), an empty entry meaning the working folder.
std::vector<std::string> search_paths(const std::string& program) {
  std::vector<std::string> paths;
  if (program.empty()) return paths;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.size() < PATH_MAX) paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return paths;
}

// The kernel's form of a signal action, which the child sets with the bare system call: the C
// library's sigaction may be wrapped by a sanitizer that keeps its own table in the shared memory.
struct KernelSigaction {
  void (*handler)(int) = nullptr;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};
constexpr int KERNEL_SIGNALS = 64;
constexpr std::size_t KERNEL_SIGSET = sizeof(std::uint64_t);

// The errno of a failed bare system call, else 0; inlined into the child, which runs uninstrumented.
__attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline long raw_errno(long rc) {
  return rc < 0 ? errno : 0;
}

// The child, from its start to its exec, on a stack of its own in the parent's memory while the parent
// waits: what posix_spawn does with the same attributes and file actions. A handler of the parent's
// must never run here, so every handled signal goes back to its default (the C library's own to
// ignored) before the mask is opened; the streams are set, then the folder, then the program is
// exec'd. A failure is left in `error` for the parent and ends the child with 127.
__attribute__((no_sanitize("address", "thread", "undefined"))) int run_child_start(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  long err = 0;
  for (int sig = 1; sig <= KERNEL_SIGNALS; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction act;
    if (sig != SIGPIPE) {
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &act, KERNEL_SIGSET) != 0) continue;
      if (act.handler == SIG_IGN || act.handler == SIG_DFL) continue;
    }
    const bool internal = sig >= 32 && sig < start->first_user_rt;
    act = KernelSigaction{};
    act.handler = internal ? SIG_IGN : SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &act, nullptr, KERNEL_SIGSET);
  }
  for (int i = 0; i < start->redirect_count && err == 0; ++i) {
    const ChildStart::Redirect& r = start->redirects[i];
    int fd = r.fd;
    if (r.open_path != nullptr) {
      const long opened = ::syscall(SYS_openat, AT_FDCWD, r.open_path, r.open_flags, 0);
      if (opened < 0) {
        err = errno;
        break;
      }
      fd = static_cast<int>(opened);
    }
    if (fd == r.target) {
      // Already in place: only its close-on-exec flag must go, as posix_spawn's dup2 action does.
      const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
      err = flags < 0 ? errno : raw_errno(::syscall(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC));
      continue;
    }
    err = raw_errno(::syscall(SYS_dup3, fd, r.target, 0));
    if (r.open_path != nullptr) ::syscall(SYS_close, fd);
  }
  if (err == 0 && start->dir != nullptr) err = raw_errno(::syscall(SYS_chdir, start->dir));
  if (err == 0) {
    const std::uint64_t none = 0;
    err = raw_errno(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, KERNEL_SIGSET));
  }
  if (err == 0) {
    // execvp's rules: a file that is missing or not ours to run sends the search on, any other failure
    // ends it; a refusal seen on the way is what is reported when nothing could be run.
    bool denied = false;
    err = ENOENT;
    for (std::size_t i = 0; i < start->path_count; ++i) {
      ::syscall(SYS_execve, start->paths[i], start->argv, start->envp);
      err = errno;
      if (err == EACCES) denied = true;
      if (err != EACCES && err != ENOENT && err != ESTALE && err != ENOTDIR && err != ENODEV &&
          err != ETIMEDOUT)
        break;
      if (i + 1 == start->path_count && denied) err = EACCES;
    }
  }
  start->error = static_cast<int>(err);
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Room for the child's few frames between its start and its exec, with a guard page below it.
constexpr std::size_t CHILD_STACK = 64 * 1024;

class ChildStack {
 public:
  ChildStack() {
    void* p =
        ::mmap(nullptr, CHILD_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    ::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, CHILD_STACK);
  }
  bool ready() const { return base_ != nullptr; }
  void* top() const { return base_ + CHILD_STACK; }

 private:
  char* base_ = nullptr;
};

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer wraps clone and treats the child as a forked process whose
// state it resets, which in a child that shares this process's memory resets the parent's own; the
// child here runs uninstrumented until its exec, so it goes past the wrapper.
CloneFn libc_clone() {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QIM_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QIM_UNDER_TSAN)
  static const CloneFn real = [] {
    void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return found != nullptr ? reinterpret_cast<CloneFn>(found) : &::clone;
  }();
  return real;
#else
  return &::clone;
#endif
}

// Starts the child as posix_spawn does (sharing the parent's memory until its exec, the parent held
// until then, SIGCHLD when it ends), and where the system allows, with the child's pidfd from the
// kernel in `pidfd` (else -1): made with the child, it exists before the child can end, so the kernel
// keeps the child's exit status on it even where it reaps the child itself because the caller ignores
// SIGCHLD. The pid, or -1 with errno set.
pid_t start_child(ChildStart& start, int& pidfd) {
  ChildStack stack;
  if (!stack.ready()) return -1;
  // Every signal stays blocked in the parent's thread while the child runs on its memory, so no
  // handler of the parent's runs in the child before it has reset them.
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t old_mask = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_mask, KERNEL_SIGSET);
  const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  pidfd = -1;
  const CloneFn clone = libc_clone();
  pid_t pid = clone(run_child_start, stack.top(), flags | CLONE_PIDFD, &start, &pidfd);
  if (pid < 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
    // A kernel before 5.2, or a filter that refuses pidfds: the same child without one.
    pidfd = -1;
    pid = clone(run_child_start, stack.top(), flags, &start);
  }
  const int clone_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_mask, nullptr, KERNEL_SIGSET);
  errno = clone_errno;
  return pid;
}

pid_t reap(pid_t pid, int options, int& raw) {
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &raw, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The pidfd information of Linux 6.15 and later, declared here since older headers lack it.
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t ids[11] = {};  // pid, tgid, ppid and the credentials
  std::int32_t exit_code = 0;  // a wait status
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t PIDFD_INFO_EXIT = 1u << 3;
constexpr unsigned long PIDFD_GET_INFO = _IOWR(0xFF, 11, PidfdInfo);

// True where the kernel keeps the status of a child that it reaped itself on the child's pidfd: Linux
// 6.15 and later.
bool kernel_keeps_exit_status() {
  static const bool keeps = [] {
    utsname u{};
    if (::uname(&u) != 0) return false;
    const std::string_view release(u.release);
    unsigned major = 0;
    unsigned minor = 0;
    const auto [dot, major_error] = std::from_chars(release.data(), release.data() + release.size(), major);
    if (major_error != std::errc() || dot == release.data() + release.size() || *dot != '.') return false;
    if (std::from_chars(dot + 1, release.data() + release.size(), minor).ec != std::errc()) return false;
    return major > 6 || (major == 6 && minor >= 15);
  }();
  return keeps;
}

// The wait status that the kernel kept on the pidfd of a child it reaped itself, if it kept one. Such a
// child stops being waitable a moment before its status lands on the pidfd: first the pidfd still finds
// it, with this process as its parent and no status yet, then finds neither it nor its status. In those
// steps of the kernel's own exit the status is looked for again after a pause until it lands (for at
// most 5 s, should a kernel not keep its word); an older kernel, which keeps none, is answered at once.
// A process found there whose parent is another is no child of ours to wait for.
std::optional<int> status_kept_on(int pidfd) {
  constexpr std::size_t PPID = 2;
  constexpr auto MOST = std::chrono::seconds(5);
  const auto start = std::chrono::steady_clock::now();
  for (auto pause = std::chrono::microseconds(20);;
       pause = std::min(2 * pause, std::chrono::microseconds(1000))) {
    PidfdInfo info;
    info.mask = PIDFD_INFO_EXIT;
    if (::ioctl(pidfd, PIDFD_GET_INFO, &info) == 0) {
      if ((info.mask & PIDFD_INFO_EXIT) != 0) return info.exit_code;
      if (info.ids[PPID] != static_cast<std::uint32_t>(::getpid())) return std::nullopt;
    } else if (errno != ESRCH || !kernel_keeps_exit_status()) {
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - start >= MOST) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

// ---- Pipe ----

Pipe::Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Pipe::~Pipe() {
  close();
}

void Pipe::close() {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<std::string, IoError> Pipe::read_to_end() {
  std::string out;
  for (;;) {
    auto more = read_chunk_into(fd_, out);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
  }
}

std::expected<std::size_t, IoError> Pipe::read_some(char* buf, std::size_t len) {
  return read_once(fd_, buf, len);
}

namespace {

// SIGPIPE held back in this thread while it lives, so that writing to a pipe whose reader has left fails
// with EPIPE instead of ending the process. The signal such a write leaves pending is taken back before
// the mask is restored, unless one was pending already from somewhere else.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    if (got_epipe_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  // One write, interrupted ones retried; the errno of a failed one.
  std::expected<std::size_t, int> write(int fd, std::string_view bytes) {
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      got_epipe_ = got_epipe_ || err == EPIPE;
      return std::unexpected(err);
    }
  }

 private:
  sigset_t pipe_set_{};
  sigset_t old_mask_{};
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

}  // namespace

std::expected<void, IoError> Pipe::write_all(std::string_view bytes) {
  SigpipeHeld held;
  while (!bytes.empty()) {
    const auto n = held.write(fd_, bytes);
    if (!n) return std::unexpected(IoError::from_errno(n.error()));
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(*n);
  }
  return {};
}

std::expected<std::size_t, IoError> Pipe::write_some(std::string_view bytes) {
  SigpipeHeld held;
  const auto n = held.write(fd_, bytes);
  if (!n) return std::unexpected(IoError::from_errno(n.error()));
  return *n;
}

std::expected<void, IoError> Pipe::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// ---- ExitStatus ----

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) return "signal: " + std::to_string(*signal);
  return "unknown status";
}

// ---- Command ----

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_ops_.push_back(EnvOp{std::move(name), std::move(value)});
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_ops_.push_back(EnvOp{std::move(name), std::nullopt});
  return *this;
}

Command& Command::stdin_mode(Stdio s) {
  stdin_ = s;
  return *this;
}

Command& Command::stdout_mode(Stdio s) {
  stdout_ = s;
  return *this;
}

Command& Command::stderr_mode(Stdio s) {
  stderr_ = s;
  return *this;
}

Command& Command::creation_flags(std::uint32_t flags) {
  flags_ = flags;
  return *this;
}

std::vector<std::string> Command::child_environment() const {
  // Like getenv, this reads the environment unlocked: callers that change it while others spawn must
  // order the two themselves.
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const EnvOp& op : env_ops_) {
    // Removing a variable that cannot exist changes nothing (an entry such as "=x" is not one named "").
    if (!op.value && impossible_env_name(op.name)) continue;
    std::erase_if(entries, [&](const std::string& entry) { return env_name_of(entry) == op.name; });
    if (op.value) entries.push_back(op.name + "=" + *op.value);
  }
  return entries;
}

std::expected<Child, IoError> Command::spawn() const {
  const std::string& program = program_.native();
  if (has_nul(program)) return std::unexpected(invalid_input("nul byte found in provided data"));
  for (const std::string& a : args_)
    if (has_nul(a)) return std::unexpected(invalid_input("nul byte found in provided data"));
  for (const EnvOp& op : env_ops_) {
    if (!op.value) continue;  // a removal of an impossible name is skipped by child_environment
    if (impossible_env_name(op.name))
      return std::unexpected(invalid_input("invalid environment variable name " + op.name));
    if (has_nul(*op.value)) return std::unexpected(invalid_input("nul byte found in provided data"));
  }
  if (dir_ && has_nul(dir_->native()))
    return std::unexpected(invalid_input("nul byte found in provided data"));

  // A program path with a '/' names a file relative to the parent's working folder, as on Windows; the
  // child's chdir happens before exec, so a relative path is made absolute here first.
  const bool searched = program.find('/') == std::string::npos;
  std::string exec_path = program;
  if (!searched && dir_ && program_.is_relative()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(program_, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    exec_path = abs.native();
  }

  ChildStart start;
  auto in = make_stream(stdin_, STDIN_FILENO, start);
  if (!in) return std::unexpected(in.error());
  auto out = make_stream(stdout_, STDOUT_FILENO, start);
  if (!out) return std::unexpected(out.error());
  auto err = make_stream(stderr_, STDERR_FILENO, start);
  if (!err) return std::unexpected(err.error());
  if (dir_) start.dir = dir_->c_str();

  std::vector<std::string> exec_paths =
      searched ? search_paths(program) : std::vector<std::string>{exec_path};
  std::vector<const char*> paths;
  paths.reserve(exec_paths.size());
  for (const std::string& p : exec_paths) paths.push_back(p.c_str());
  start.paths = paths.data();
  start.path_count = paths.size();

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  start.argv = argv.data();

  std::vector<std::string> env_entries = child_environment();
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  start.envp = envp.data();

  const int errno_before = errno;
  int pidfd = -1;
  const pid_t pid = start_child(start, pidfd);
  // The child's pipe ends close here on every path; the parent's ends close too when spawning failed.
  if (pid < 0) return std::unexpected(IoError::last_os_error());
  errno = errno_before;  // the child's system calls set the errno it shares with this thread
  if (start.error != 0) {
    int raw = 0;
    (void)reap(pid, 0, raw);
    if (pidfd >= 0) ::close(pidfd);
    return std::unexpected(IoError::from_errno(start.error));
  }

  Child child(pid);
  child.pidfd_ = pidfd;
  child.stdin_ = std::move(in->parent);
  child.stdout_ = std::move(out->parent);
  child.stderr_ = std::move(err->parent);
  return child;
}

// ---- Child ----

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      pidfd_refused_(std::exchange(other.pidfd_refused_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::exchange(other.stdin_, std::nullopt)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pidfd_refused_ = std::exchange(other.pidfd_refused_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

namespace {
IoError no_process() {
  return invalid_input("invalid argument: no child process");
}

IoError status_lost() {
  return IoError::with_inner(
      IoErrorKind::Other,
      "the child's exit status is lost: the system reaped it, as it does for a caller that "
      "ignores SIGCHLD, and kept no status on a pidfd",
      StatusLost{});
}
}  // namespace

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(no_process());
  int raw = 0;
  const pid_t r = reap(pid_, WNOHANG, raw);
  if (r < 0) {
    if (errno != ECHILD) return std::unexpected(IoError::last_os_error());
    // The kernel reaped the child itself, as it does for a caller that ignores SIGCHLD or sets
    // SA_NOCLDWAIT (or something else reaped it): its status lives on only where its pidfd kept it.
    const std::optional<int> kept = pidfd_ >= 0 ? status_kept_on(pidfd_) : std::nullopt;
    if (!kept) return std::unexpected(status_lost());
    raw = *kept;
  }
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = status_from_wait(raw);
  return status_;
}

int Child::exit_fd() {
  if (pid_ > 0 && pidfd_ < 0 && !pidfd_refused_) {
    // Safe against pid reuse: the pid stays ours until this handle reaps it. The kernel sets O_CLOEXEC,
    // so children spawned meanwhile on other threads never inherit it.
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
#else
    const long fd = -1;
#endif
    if (fd >= 0) {
      pidfd_ = static_cast<int>(fd);
    } else {
      pidfd_refused_ = true;
    }
  }
  return pidfd_;
}

bool Child::wait_exit_for(std::chrono::milliseconds limit) {
  if (status_) return true;
  if (exit_fd() < 0) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  // A pidfd reads as ready once the child has exited; an interrupted poll goes on with what is left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
  }
}

std::expected<ExitStatus, IoError> Child::wait() {
  stdin_.reset();
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(no_process());
  if (pidfd_ >= 0) {
    // The pidfd reads as ready once the child has ended, whoever reaps it; a blocking waitpid would,
    // for a caller that ignores SIGCHLD, wait for every child of the process.
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    auto status = try_wait();
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
  }
  int raw = 0;
  if (reap(pid_, 0, raw) < 0) {
    if (errno == ECHILD) return std::unexpected(status_lost());
    return std::unexpected(IoError::last_os_error());
  }
  status_ = status_from_wait(raw);
  return *status_;
}

std::expected<void, IoError> Child::kill() {
  // Once reaped, the pid may already belong to another process: never signal it.
  if (status_) return std::unexpected(invalid_input("invalid argument: can't kill an exited process"));
  if (pid_ <= 0) return std::unexpected(no_process());
  // Through the pidfd where there is one: a child that the kernel reaped itself may have given its pid to
  // another process already.
  const long rc =
      pidfd_ >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) : ::kill(pid_, SIGKILL);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<Child::Output, IoError> Child::wait_with_output() {
  stdin_.reset();
  Output result;

  if (stdout_ && stderr_) {
    Pipe out_pipe = std::move(*stdout_);
    Pipe err_pipe = std::move(*stderr_);
    stdout_.reset();
    stderr_.reset();
    pollfd fds[2] = {{out_pipe.fd(), POLLIN, 0}, {err_pipe.fd(), POLLIN, 0}};
    std::string* bufs[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last_os_error());
      }
      for (int i = 0; i < 2; ++i) {
        // POLLHUP without POLLIN still needs a read to see the end of the stream.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        auto more = read_chunk_into(fds[i].fd, *bufs[i]);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          fds[i].fd = -1;  // poll skips negative descriptors
          --open_count;
        }
      }
    }
  } else if (stdout_ || stderr_) {
    const bool is_out = stdout_.has_value();
    std::optional<Pipe>& only = is_out ? stdout_ : stderr_;
    auto text = only->read_to_end();
    only.reset();
    if (!text) return std::unexpected(text.error());
    (is_out ? result.out : result.err) = std::move(*text);
  }

  auto status = wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace qim::sys
