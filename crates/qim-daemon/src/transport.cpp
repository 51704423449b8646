// Socket naming (a SipHash of the data-home path under Windows path rules), local-socket endpoints and
// the hello handshake.
#include "transport.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "codec.hpp"
#include "perch.hpp"
#include "siphash.hpp"
#include "text.hpp"

namespace qim::daemon {

using sys::IoError;
using sys::IoErrorKind;

namespace {

// Kind numbers are fed as 8 little-endian bytes ahead of each prefix's fields, so prefixes of
// different shapes never give the same feed. A verbatim drive `\\?\C:` feeds 2 then `C`, while a
// plain `C:` feeds 5 then `C`.
enum PrefixKind : std::uint64_t {
  Verbatim = 0,
  VerbatimUnc = 1,
  VerbatimDisk = 2,
  DeviceNs = 3,
  Unc = 4,
  Disk = 5
};

// Appends `v` least significant byte first, always eight bytes: 5 becomes 05 followed by seven
// zero bytes.
void feed_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length goes first so neighbouring names cannot run together: server `ab` with share `c`
// feeds differently from server `a` with share `bc`.
void feed_name(std::string& out, std::string_view name) {
  feed_u64(out, name.size());
  out.append(name);
}

bool is_sep(char c) {
  return c == '\\' || c == '/';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The name up to the next separator (only `\` when verbatim), and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
  // With no separator, the whole path is the name and what follows is empty; a separator at index
  // 0 gives an empty name.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (verbatim ? path[i] == '\\' : is_sep(path[i])) return {path.substr(0, i), path.substr(i + 1)};
  }
  return {path, {}};
}

struct Prefix {
  std::size_t len;
  bool verbatim;
};

// Recognises the prefix on the path's first eight bytes, `/` read as `\` there, and feeds it.
std::optional<Prefix> feed_prefix(std::string& out, std::string_view path) {
  // Only this copy of the head has its slashes rewritten; components are still cut from `path`
  // itself, where a verbatim prefix splits only on `\`.
  std::string head(path.substr(0, 8));
  for (char& c : head) {
    if (c == '/') c = '\\';
  }
  auto at = [&](std::size_t pos, std::string_view lit) { return head.compare(pos, lit.size(), lit) == 0; };
  if (head.size() >= 2 && at(0, R"(\\)")) {
    // `\\?\` counts as verbatim only if the first four bytes hold no real `/`. So `//?/x/y` falls
    // through to the plain UNC case below, with server `?` and share `x`.
    if (head.size() >= 4 && at(2, R"(?\)") && path.substr(0, 4).find('/') == std::string_view::npos) {
      if (head.size() >= 8 && at(4, R"(UNC\)")) {
        // The length covers `\\?\UNC\`, the server and, when there is one, a separator and the
        // share. For example, `\\?\UNC\srv\sh\x` gives 8 + 3 + 1 + 2 = 14, leaving `\x` for the
        // components.
        auto [server, rest] = next_component(path.substr(8), true);
        auto [share, unused] = next_component(rest, true);
        feed_u64(out, VerbatimUnc);
        feed_name(out, server);
        feed_name(out, share);
        return Prefix{8 + server.size() + (share.empty() ? 0 : 1 + share.size()), true};
      }
      // The drive's separator is read in the slash-normalised head, like `UNC\` above: `\\?\C:/x` is a drive
      // path.
      if (head.size() >= 6 && is_letter(head[4]) && head[5] == ':' && (head.size() == 6 || head[6] == '\\')) {
        // The drive letter is fed upper-cased, so `\\?\c:` and `\\?\C:` give one feed; the
        // separator after it is left to the components.
        feed_u64(out, VerbatimDisk);
        out.push_back(upper(head[4]));
        return Prefix{6, true};
      }
      // Any other verbatim prefix keeps its first name as written: `\\?\pipe\x` feeds kind 0 and
      // `pipe`, with length 8.
      auto [name, unused] = next_component(path.substr(4), true);
      feed_u64(out, Verbatim);
      feed_name(out, name);
      return Prefix{4 + name.size(), true};
    }
    if (head.size() >= 4 && at(2, R"(.\)")) {
      // The device namespace `\\.\` (or `//./`) takes one name, split on either separator, and its
      // rest is read under ordinary rules.
      auto [name, unused] = next_component(path.substr(4), false);
      feed_u64(out, DeviceNs);
      feed_name(out, name);
      return Prefix{4 + name.size(), false};
    }
    auto [server, rest] = next_component(path.substr(2), false);
    auto [share, unused] = next_component(rest, false);
    // A UNC path needs both a server and a share; without either there is no prefix, and the whole
    // path is read as components.
    if (server.empty() || share.empty()) return std::nullopt;
    feed_u64(out, Unc);
    feed_name(out, server);
    feed_name(out, share);
    return Prefix{2 + server.size() + 1 + share.size(), false};
  }
  // A drive prefix is only the letter and colon, length 2. So `C:\a` and `C:a` give the same feed,
  // the leading separator making only an empty run.
  if (path.size() >= 2 && is_letter(path[0]) && path[1] == ':') {
    feed_u64(out, Disk);
    out.push_back(upper(path[0]));
    return Prefix{2, false};
  }
  return std::nullopt;
}

}  // namespace

// Runs between separators are appended with nothing between them; the counter, folding in each
// run's length as rotr(counter + length, 2), is what tells splits apart. Runs `ab`,`c` end with
// counter 0x6000000000000000, but `a`,`bc` end with 0x9000000000000000.
std::string path_feed(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 32);
  const std::optional<Prefix> prefix = feed_prefix(out, path);
  const bool verbatim = prefix && prefix->verbatim;
  // Without a prefix, the whole path is read as components in non-verbatim mode.
  const std::string_view rest = path.substr(prefix ? prefix->len : 0);

  std::uint64_t counter = 0;
  auto feed_run = [&](std::string_view run) {
    out.append(run);
    counter = std::rotr(counter + run.size(), 2);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Empty runs are skipped, so `a//b`, `a/b/` and `/a/b` all feed the same two runs.
    if (!(verbatim ? rest[i] == '\\' : is_sep(rest[i]))) continue;
    if (i > start) feed_run(rest.substr(start, i - start));
    start = i + 1;
    // A "." right after a separator names the same folder and is left out, except in verbatim paths.
    if (!verbatim) {
      std::string_view tail = rest.substr(start);
      // Only the dot is stepped over; the separator after it then ends an empty run. `..` is kept
      // because its second byte is not a separator, and a `.` at the very start of the rest is
      // kept because no separator precedes it.
      if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && is_sep(tail[1]))) ++start;
    }
  }
  // The text after the last separator, if any, is the final run.
  if (start < rest.size()) feed_run(rest.substr(start));
  // The counter goes last, after every run, so it can separate feeds whose run bytes concatenate
  // alike.
  feed_u64(out, counter);
  return out;
}

std::string home_tag_of(std::string_view path) {
  // `{:016x}` zero-pads, so the tag is always exactly 16 lower-case digits, even for a small hash.
  return fmt::format("{:016x}", siphash13_zero_key(path_feed(path)));
}

std::string home_tag() {
  return home_tag_of(store::data_home().native());
}

std::string socket_name() {
  return "qim-daemon-seed-" + home_tag() + ".sock";
}

std::expected<sys::LocalListener, IoError> listen(std::string_view name) {
  return sys::LocalListener::bind(name);
}

std::expected<sys::LocalStream, IoError> connect(std::string_view name) {
  return sys::LocalStream::connect(name);
}

std::expected<void, IoError> send_hello(sys::ByteStream& stream, Role role) {
  return write_frame(stream, Envelope("hello", hello_value(Hello(role))));
}

std::expected<Hello, IoError> recv_hello(sys::ByteStream& stream, Role expected) {
  // Errors from read_frame, end of stream included, pass through unchanged with their own kind and
  // message.
  auto envelope = read_frame(stream);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (envelope->kind != "hello") {
    return std::unexpected(IoError(IoErrorKind::InvalidData, fmt::format("expected hello frame, got kind {}",
                                                                         sys::quoted(envelope->kind))));
  }
  auto hello = read_hello(envelope->payload);
  if (!hello) {
    std::string message = hello.error().to_string();
    return std::unexpected(IoError::with_inner(IoErrorKind::InvalidData, std::move(message), hello.error()));
  }
  // The role check runs only on a payload that already parsed, so a hello for the wrong role is
  // refused after its whole frame has been consumed.
  if (auto checked = hello->check(expected); !checked) {
    return std::unexpected(
        IoError::with_inner(IoErrorKind::InvalidData, checked.error().to_string(), checked.error()));
  }
  return *hello;
}

}  // namespace qim::daemon
