// The adapter runtime: role command templates (expansion, splitting, program resolution) and the
// runner that starts a manifest's session role as a child process within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "io_error.hpp"
#include "manifest.hpp"
#include "process.hpp"

namespace qim::runtime {

// Role variables: placeholder name to value, ordered by name.
using RoleVars = std::map<std::string, std::string>;

// At most this many Unicode scalar values of an unclosed placeholder go into the error's key.
inline constexpr std::size_t KEY_PREVIEW_CHARS = 16;
// Longest pause between two exit tests of a running child; the pause ends early when the child exits.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{20};
// Once a role's child has exited, each of its output streams keeps at most this many bytes beyond what it
// and its pipe held at that moment; a stream that brings more is cut there. Room for what a process the
// child left behind writes as it ends, without letting one that never stops fill the caller's memory.
inline constexpr std::size_t AFTER_EXIT_BYTES = std::size_t{1} << 20;
// Value of a role's recursion guard variable in the child.
inline constexpr std::string_view RECURSION_GUARD_VALUE = "1";
// Windows creation flag set on every role child; kept on the command, no effect on Linux.
inline constexpr std::uint32_t CREATE_NO_WINDOW = sys::CREATE_NO_WINDOW;

enum class RuntimeErrorKind {
  MissingKey,
  EmptyCommand,
  UnknownRole,
  Spawn,
  Timeout,
  OutOfMemory,
  StatusLost
};

// The error of every runtime operation.
class RuntimeError {
 public:
  // A placeholder without a variable, or one never closed. `command` is the whole role command (or the
  // `cwd` template when the working folder failed).
  struct MissingKey {
    std::string key;
    std::string command;
  };
  // The role's command splits into no tokens.
  struct EmptyCommand {};
  // No present role has the name asked for.
  struct UnknownRole {
    std::string name;
  };
  // Starting the child, or testing whether it has exited, failed (other than by a lost status).
  struct Spawn {
    sys::IoError error;
  };
  // The child outlived its limit and has been ended.
  struct Timeout {
    std::string command;
    std::chrono::nanoseconds after;
  };
  // The child's own output on one stream (`stream`: "stdout" or "stderr") did not fit in memory once
  // `read` bytes of it had come; they are given up, and the child has exited.
  struct OutOfMemory {
    std::string command;
    std::string stream;
    std::size_t read;
  };
  // The child ran and ended, and its output was read, but the system kept no exit status for it
  // (`error` says why); no exit code is made up for it.
  struct StatusLost {
    std::string command;
    sys::IoError error;
  };
  using Value = std::variant<MissingKey, EmptyCommand, UnknownRole, Spawn, Timeout, OutOfMemory, StatusLost>;

  // Implicit from each kind, so `return std::unexpected(RuntimeError::EmptyCommand{})` reads as it means.
  RuntimeError(MissingKey e) : value_(std::move(e)) {}   // NOLINT(google-explicit-constructor)
  RuntimeError(EmptyCommand e) : value_(e) {}            // NOLINT(google-explicit-constructor)
  RuntimeError(UnknownRole e) : value_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  RuntimeError(Spawn e) : value_(std::move(e)) {}        // NOLINT(google-explicit-constructor)
  RuntimeError(Timeout e) : value_(std::move(e)) {}      // NOLINT(google-explicit-constructor)
  RuntimeError(OutOfMemory e) : value_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  RuntimeError(StatusLost e) : value_(std::move(e)) {}   // NOLINT(google-explicit-constructor)

  RuntimeErrorKind kind() const { return static_cast<RuntimeErrorKind>(value_.index()); }
  const Value& value() const { return value_; }
  // The kind's fields, or null when the error is of another kind.
  template <class K>
  const K* as() const {
    return std::get_if<K>(&value_);
  }

  // The kind's name and its fields' values: texts quoted and escaped, the time span in seconds, e.g.
  // MissingKey { key: "id", command: "run {id}" } or Timeout { command: "x", after: 0.5s }.
  std::string to_string() const;

 private:
  Value value_;
};

// "MissingKey", "EmptyCommand", ...
std::string_view kind_name(RuntimeErrorKind kind);

// Fills every placeholder of `tmpl` from `vars`. A placeholder is "{", a key, and the first "}" after
// it; the key is taken as written (may be empty or hold "{"). Values are inserted as they are and never
// scanned again. A "}" outside a placeholder is copied.
std::expected<std::string, RuntimeError> expand_template(std::string_view tmpl, const RoleVars& vars);

// Splits a command line at runs of Unicode White_Space outside double quotes. Quotes are dropped and
// join the pieces around them; "" is an empty token; backslashes are ordinary; an unclosed quote runs
// to the end.
std::vector<std::string> split_command(std::string_view command);

// Splits `command`, then expands each token. A MissingKey names the key as found in its token and
// carries the whole unsplit command.
std::expected<std::vector<std::string>, RuntimeError> expand_command(std::string_view command,
                                                                     const RoleVars& vars);

// The program text to start: `dir`/`program` when that is a regular file (links followed), else
// `dir`/"`program`.exe" when the program has no extension and that is a regular file, else `program`
// unchanged for process creation to search.
std::string resolve_program(std::string_view program, const std::filesystem::path& dir);

// What one role run captured.
struct RoleOutput {
  std::string stdout;
  std::string stderr;
  // The exit code; absent when the child was ended by a signal.
  std::optional<std::int32_t> code;

  bool success() const { return code && *code == 0; }
};

// Runs the session roles of one validated manifest. Runs only read it, so several may proceed at once.
struct AdapterRuntime {
  explicit AdapterRuntime(Manifest m) : manifest(std::move(m)) {}

  Manifest manifest;
  // When present, a role's program is resolved against this folder with resolve_program.
  std::optional<std::filesystem::path> dir;

  // The present role of that name (exact, letter case included), or UnknownRole.
  std::expected<std::reference_wrapper<const SessionRole>, RuntimeError> role(std::string_view name) const;

  // The role's process command: program and arguments from the expanded command, the working folder
  // from the expanded `cwd`, `env_remove` and then the recursion guard, CREATE_NO_WINDOW. Standard
  // streams are left for the caller.
  std::expected<sys::Command, RuntimeError> command(const SessionRole& role, const RoleVars& vars) const;

  // run_with_input with no input: the child's standard input is the null device.
  std::expected<RoleOutput, RuntimeError> run(std::string_view role_name, const RoleVars& vars,
                                              std::chrono::nanoseconds timeout) const;

  // Starts the role with its output captured and waits for it within `timeout`. Given input is written
  // to the child's standard input as the pipe takes it, which is then closed; input not yet taken when
  // the run returns is given up.
  std::expected<RoleOutput, RuntimeError> run_with_input(std::string_view role_name, const RoleVars& vars,
                                                         std::chrono::nanoseconds timeout,
                                                         const std::optional<std::string>& input) const;
};

// Reads the child's piped output on the calling thread while it tests for the child's exit at least every
// POLL_INTERVAL. Past `timeout` the child is ended and waited for, its output discarded, and Timeout
// carries `display`. The limit bounds the whole run: a child that exited in time is reported with its
// exit code and its output read to the end, or, where a process it left behind still holds a pipe, with
// what that pipe gave up to the limit or to AFTER_EXIT_BYTES past the exit, whichever came first (the
// child's own output included; a character cut short is left out). Every byte the child itself wrote is
// kept whenever memory can hold it; where it cannot, the run waits for the child's exit as usual and
// returns OutOfMemory instead of output with bytes missing. What came after the exit is cut where its
// memory runs out. Once a RoleOutput or Timeout is returned, the run holds no thread and no
// descriptor: a stream cut is closed, and a process still writing to it meets a pipe whose reader has
// quit (EPIPE, or SIGPIPE where it keeps the default). Only a failed exit test, after which the child
// may still run, leaves its pipes to a thread that reads them to their ends, discarding what comes.
std::expected<RoleOutput, RuntimeError> wait_with_timeout(sys::Child child, std::chrono::nanoseconds timeout,
                                                          std::string display);

}  // namespace qim::runtime
