// Role command templates: the runtime's error type and the pure text operations that turn a role's
// command template into a program and its arguments.
#include "runtime.hpp"

#include <fmt/format.h>

#include <system_error>

#include "text.hpp"

namespace qim::runtime {

namespace {

// Templates come from TOML text and are valid UTF-8; callers that pass raw bytes still never make these
// read past the end: each ill-formed part counts as one character.

// Byte length of the White_Space character at s[i], or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // A non-zero result is the byte length of one Unicode White_Space character, so tabs, newlines
  // and non-ASCII spaces count too, not only ASCII spaces.
  return sys::white_space_len(s, i);
}

// The first `n` characters of `s` (each ill-formed subpart counting as one).
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // The loop stops once n characters have been taken or s has run out, whichever comes first. If s
  // holds fewer than n characters, all of s is returned.
  for (std::size_t count = 0; count < n && i < s.size(); ++count) i += sys::utf8_seq_at(s, i).len;
  return s.substr(0, i);
}

// Regular file after following links; anything that cannot be examined counts as no file.
bool is_file(const std::filesystem::path& p) {
  // The error_code overload reports a failure instead of throwing, so a missing or unreadable path
  // simply gives false.
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string_view kind_name(RuntimeErrorKind kind) {
  switch (kind) {
    case RuntimeErrorKind::MissingKey:
      return "MissingKey";
    case RuntimeErrorKind::EmptyCommand:
      return "EmptyCommand";
    case RuntimeErrorKind::UnknownRole:
      return "UnknownRole";
    case RuntimeErrorKind::Spawn:
      return "Spawn";
    case RuntimeErrorKind::Timeout:
      return "Timeout";
    case RuntimeErrorKind::OutOfMemory:
      return "OutOfMemory";
    case RuntimeErrorKind::StatusLost:
      return "StatusLost";
  }
  // Reached only for a value that matches none of the enumerators.
  return "Unknown";
}

// The doubled braces in the formats print as literal braces. Each text field is shown quoted.
std::string RuntimeError::to_string() const {
  struct Show {
    std::string operator()(const MissingKey& e) const {
      return fmt::format("MissingKey {{ key: {}, command: {} }}", sys::quoted(e.key), sys::quoted(e.command));
    }
    std::string operator()(const EmptyCommand&) const { return "EmptyCommand"; }
    std::string operator()(const UnknownRole& e) const {
      return fmt::format("UnknownRole({})", sys::quoted(e.name));
    }
    std::string operator()(const Spawn& e) const {
      return fmt::format("Spawn({}: {})", sys::kind_name(e.error.kind()), e.error.to_string());
    }
    std::string operator()(const Timeout& e) const {
      // The duration is turned into fractional seconds, so 1500 ms prints as "after: 1.5s".
      const double seconds = std::chrono::duration<double>(e.after).count();
      return fmt::format("Timeout {{ command: {}, after: {}s }}", sys::quoted(e.command), seconds);
    }
    std::string operator()(const OutOfMemory& e) const {
      return fmt::format("OutOfMemory {{ command: {}, stream: {}, read: {} }}", sys::quoted(e.command),
                         sys::quoted(e.stream), e.read);
    }
    std::string operator()(const StatusLost& e) const {
      return fmt::format("StatusLost {{ command: {}, error: {} }}", sys::quoted(e.command),
                         e.error.to_string());
    }
  };
  return std::visit(Show{}, value_);
}

std::expected<std::string, RuntimeError> expand_template(std::string_view tmpl, const RoleVars& vars) {
  std::string out;
  out.reserve(tmpl.size());
  std::string_view rest = tmpl;
  for (;;) {
    // There is no escape for braces. Each '{' opens a placeholder, and a lone '}' with no '{'
    // before it is copied through unchanged.
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::string_view tail = rest.substr(open + 1);
    // The key runs up to the first '}' after the '{'. In "a{b{c}d", the key is "b{c".
    const std::size_t close = tail.find('}');
    if (close == std::string_view::npos) {
      // An unclosed placeholder is reported by the start of the text after '{', cut to
      // KEY_PREVIEW_CHARS characters, together with the whole template.
      return std::unexpected(
          RuntimeError::MissingKey{std::string(first_chars(tail, KEY_PREVIEW_CHARS)), std::string(tmpl)});
    }
    const std::string key(tail.substr(0, close));
    const auto it = vars.find(key);
    // Values are inserted as they are and are never scanned again. A value that contains braces is
    // therefore never expanded itself.
    if (it == vars.end()) return std::unexpected(RuntimeError::MissingKey{key, std::string(tmpl)});
    out.append(it->second);
    rest = tail.substr(close + 1);
  }
}

std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoting = false;
  bool started = false;
  for (std::size_t i = 0; i < command.size();) {
    // Quote characters are dropped, and whitespace between them stays in the token. A pair of
    // quotes also starts a token, so `a "b c" ""` splits into a, b c and an empty token.
    if (command[i] == '"') {
      quoting = !quoting;
      started = true;
      ++i;
      continue;
    }
    if (!quoting) {
      if (const std::size_t ws = white_space_at(command, i); ws != 0) {
        if (started) {
          tokens.push_back(std::move(current));
          current.clear();
          started = false;
        }
        i += ws;
        continue;
      }
    }
    // Copying whole UTF-8 sequences keeps multi-byte characters in one piece. If a quote is never
    // closed, the rest of the command belongs to the last token.
    const std::size_t len = sys::utf8_seq_at(command, i).len;
    current.append(command.substr(i, len));
    started = true;
    i += len;
  }
  if (started) tokens.push_back(std::move(current));
  return tokens;
}

std::expected<std::vector<std::string>, RuntimeError> expand_command(std::string_view command,
                                                                     const RoleVars& vars) {
  // The command is split before it is expanded, so a substituted value that contains spaces stays
  // inside one argument.
  std::vector<std::string> tokens = split_command(command);
  for (std::string& token : tokens) {
    auto expanded = expand_template(token, vars);
    if (!expanded) {
      RuntimeError error = std::move(expanded.error());
      if (const auto* missing = error.as<RuntimeError::MissingKey>()) {
        // The error is rebuilt so that it names the whole command, not just the single token in
        // which the key was missing.
        return std::unexpected(RuntimeError::MissingKey{missing->key, std::string(command)});
      }
      return std::unexpected(std::move(error));
    }
    token = std::move(*expanded);
  }
  return tokens;
}

std::string resolve_program(std::string_view program, const std::filesystem::path& dir) {
  const std::filesystem::path as_path{std::string(program)};
  // An absolute program replaces dir when the paths are joined. For "tool" with dir "/a",
  // "/a/tool" is tried first.
  if (const auto joined = dir / as_path; is_file(joined)) return sys::to_lossy_utf8(joined.native());
  // The ".exe" name is tried only when the program has no extension. Otherwise, if no file is
  // found, the name is returned exactly as it was given.
  if (!as_path.has_extension()) {
    const auto with_exe = dir / std::filesystem::path(fmt::format("{}.exe", program));
    if (is_file(with_exe)) return sys::to_lossy_utf8(with_exe.native());
  }
  return std::string(program);
}

}  // namespace qim::runtime
