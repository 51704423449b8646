// Fuzzes the role command templates. The input is a template, then up to four NUL-separated name and
// value pairs: "template\0name\0value\0name\0value...". Each invariant below can fail on a real fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime.hpp"

namespace {

using qim::runtime::RoleVars;
using qim::runtime::RuntimeError;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A plain reference expansion, written as a byte-at-a-time state machine rather than by searching, to
// compare against. Gives the expanded text, or the key that is missing (the whole tail of an unclosed
// placeholder; the caller trims it to the preview).
struct Reference {
  std::optional<std::string> text;
  std::string missing;
  bool unclosed = false;
};

Reference reference_expand(std::string_view tmpl, const RoleVars& vars) {
  Reference r;
  std::string out;
  std::string key;
  bool in_key = false;
  for (char c : tmpl) {
    if (!in_key) {
      if (c == '{') {
        in_key = true;
        key.clear();
      } else {
        out += c;
      }
    } else if (c == '}') {
      auto it = vars.find(key);
      if (it == vars.end()) {
        r.missing = key;
        return r;
      }
      out += it->second;
      in_key = false;
    } else {
      key += c;
    }
  }
  if (in_key) {
    r.missing = key;
    r.unclosed = true;
    return r;
  }
  r.text = std::move(out);
  return r;
}

std::size_t count(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c ? 1 : 0;
  return n;
}

void check_expand(std::string_view tmpl, const RoleVars& vars) {
  auto got = qim::runtime::expand_template(tmpl, vars);
  const Reference want = reference_expand(tmpl, vars);
  if (tmpl.find('{') == std::string_view::npos) {
    check(got.has_value() && *got == tmpl, "a template without placeholders expands to itself");
  }
  if (want.text) {
    check(got.has_value(), "expansion fails although every placeholder has a variable");
    check(*got == *want.text, "expansion differs from the reference");
    return;
  }
  check(!got.has_value(), "expansion succeeds although a placeholder has no variable");
  const auto* missing = got.error().as<RuntimeError::MissingKey>();
  check(missing != nullptr, "expansion fails with a kind other than MissingKey");
  check(missing->command == tmpl, "MissingKey does not carry the whole template");
  if (!want.unclosed) {
    check(missing->key == want.missing, "MissingKey names another key");
    return;
  }
  // The preview is a prefix of the tail, whole when it is short enough.
  check(std::string_view(want.missing).starts_with(missing->key), "preview is not a prefix of the tail");
  check(missing->key.size() <= want.missing.size(), "preview longer than the tail");
  if (want.missing.size() <= qim::runtime::KEY_PREVIEW_CHARS) {
    check(missing->key == want.missing, "a short tail is not previewed whole");
  }
  check(missing->key.size() <= 4 * qim::runtime::KEY_PREVIEW_CHARS, "preview holds more than 16 characters");
}

void check_split(std::string_view command) {
  const std::vector<std::string> tokens = qim::runtime::split_command(command);
  std::size_t bytes = 0;
  for (const std::string& t : tokens) {
    check(t.find('"') == std::string::npos, "a token holds a double quote");
    bytes += t.size();
  }
  check(bytes + count(command, '"') <= command.size(), "tokens hold more than the text");
  if (command.find('"') == std::string_view::npos) {
    for (const std::string& t : tokens) check(!t.empty(), "an empty token without quotes");
  }
  // Quoting every token and joining with blanks gives the same tokens back.
  std::string joined;
  for (const std::string& t : tokens) {
    if (!joined.empty()) joined += ' ';
    joined += '"';
    joined += t;
    joined += '"';
  }
  check(qim::runtime::split_command(joined) == tokens, "quoted tokens do not split back to themselves");
  // Splitting a token again without its quotes never joins it with a neighbour.
  for (const std::string& t : tokens) {
    check(qim::runtime::split_command("\"" + t + "\"").size() == 1, "a quoted token splits apart");
  }
}

void check_expand_command(std::string_view command, const RoleVars& vars) {
  auto got = qim::runtime::expand_command(command, vars);
  const std::vector<std::string> tokens = qim::runtime::split_command(command);
  if (got) {
    check(got->size() == tokens.size(), "expanded command has another number of tokens");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      auto one = qim::runtime::expand_template(tokens[i], vars);
      check(one.has_value() && *one == (*got)[i], "token expanded differently on its own");
    }
    return;
  }
  const auto* missing = got.error().as<RuntimeError::MissingKey>();
  check(missing != nullptr && missing->command == command, "MissingKey does not carry the whole command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 9) {
    const std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) {
      parts.push_back(input.substr(start));
      break;
    }
    parts.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  const std::string_view tmpl = parts[0];
  RoleVars vars;
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2)
    vars[std::string(parts[i])] = std::string(parts[i + 1]);

  check_expand(tmpl, vars);
  check_split(tmpl);
  check_expand_command(tmpl, vars);
  return 0;
}
