// The role runner: finds a manifest's session role, prepares its process command and runs it with its
// output captured on reader threads, testing for the child's exit until the time limit has passed.
#include <memory>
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

// Everything the pipe delivers until its end, as text: bytes that are not valid UTF-8 give the empty
// text. A read error ends the reading quietly and keeps what came before it.
std::string read_text(sys::Pipe& pipe) {
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    auto n = pipe.read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    bytes.append(buf, *n);
  }
  if (!sys::is_valid_utf8(bytes)) bytes.clear();
  return bytes;
}

// One output stream read on its own thread into a text shared with the run. Only the run's exit path
// joins it; on every other way out the destructor detaches it, so the thread finishes on its own and
// the shared text outlives whichever side lets go last.
class Reader {
 public:
  explicit Reader(std::optional<sys::Pipe> pipe) : text_(std::make_shared<std::string>()) {
    if (!pipe) return;  // a stream that was not piped reads as empty text
    thread_ = spawn_thread([p = std::move(*pipe), text = text_]() mutable {
      try {
        *text = read_text(p);
      } catch (...) {
        // Out of memory part-way: the stream reads as empty, like any reader that failed.
        text->clear();
      }
    });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) thread_.detach();
  }

  // Waits for the end of the stream and hands over its text.
  std::string join() {
    if (thread_.joinable()) thread_.join();
    return std::move(*text_);
  }

 private:
  std::shared_ptr<std::string> text_;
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
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status) return std::unexpected(RuntimeError::Spawn{std::move(status.error())});
    // The exit test comes first, so a child that has exited is reported even right at the limit.
    if (*status) {
      // The limit covers the child's own life: its output is read to the end whatever that takes. A
      // process the child left behind that still holds the pipes keeps this waiting until it lets go,
      // since cutting the reading short would lose output that the child did write.
      std::string out_text = out.join();
      std::string err_text = err.join();
      return RoleOutput{std::move(out_text), std::move(err_text), (*status)->code};
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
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
