// Reading and writing event envelopes.
#include "event.hpp"

#include <algorithm>
#include <cstring>

#include "text.hpp"

namespace qim::proto {
namespace {

constexpr std::string_view OPEN_TAG = "<EVENT";
constexpr std::string_view CLOSE_TAG = "</EVENT>";

std::size_t find_byte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + from, c, s.size() - from);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
}

// The character that the escape at the start of `at` stands for, and the escape's length; a lone '&' or
// '<' stands for itself.
std::pair<char, std::size_t> unescape_one(std::string_view at) {
  if (at[0] == '<')
    return at.starts_with("<br>") ? std::pair{'\n', std::size_t{4}} : std::pair{'<', std::size_t{1}};
  if (at.size() >= 4) {
    switch (at[1]) {
      case 'l':
        if (at.starts_with("&lt;")) return {'<', 4};
        break;
      case 'g':
        if (at.starts_with("&gt;")) return {'>', 4};
        break;
      case 'q':
        if (at.starts_with("&quot;")) return {'"', 6};
        break;
      case 'a':
        if (at.starts_with("&amp;")) return {'&', 5};
        break;
      default:
        break;
    }
  }
  return {'&', 1};
}

// The escapes are defined as ordered passes ("<br>" first for bodies, then "&lt;", "&gt;", "&quot;",
// "&amp;"), each over the previous pass's output. One left-to-right pass gives the same text: every
// pattern starts with a byte ('<' or '&') that occurs nowhere else in any pattern, so matches in the
// input never overlap, and no replacement yields a byte that could start or complete a later pattern
// ('&' comes only from the last one). Doing it in one pass keeps a 16 MiB body to a single copy.
std::string unescape(std::string_view s, bool line_breaks) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t next_amp = find_byte(s, '&', 0);
  std::size_t next_lt = line_breaks ? find_byte(s, '<', 0) : std::string_view::npos;
  for (;;) {
    const std::size_t j = std::min(next_amp, next_lt);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, j - i));
    const auto [c, used] = unescape_one(s.substr(j));
    out += c;
    i = j + used;
    if (next_amp < i) next_amp = find_byte(s, '&', i);
    if (next_lt < i) next_lt = find_byte(s, '<', i);
  }
}

std::string escape(std::string_view s, bool line_breaks) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        if (line_breaks) {
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// parse_attrs on text already known to be valid UTF-8.
std::vector<Attr> read_attrs(std::string_view s) {
  std::vector<Attr> attrs;
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t eq = s.find("=\"", cursor);
    if (eq == std::string_view::npos) break;
    const std::string_view lead = s.substr(cursor, eq - cursor);
    const std::size_t blank = lead.find_last_of(" \t");
    const std::size_t key_start = blank == std::string_view::npos ? 0 : blank + 1;
    const std::string_view key = sys::trim_white_space(lead.substr(key_start));
    const std::size_t value_start = eq + 2;
    const std::size_t close = find_byte(s, '"', value_start);
    if (close == std::string_view::npos) break;
    if (!key.empty()) {
      attrs.emplace_back(std::string(key), unescape_attr(s.substr(value_start, close - value_start)));
    }
    cursor = close + 1;
  }
  return attrs;
}

}  // namespace

std::optional<Event> parse_event(std::string_view text) {
  if (!sys::is_valid_utf8(text)) return std::nullopt;
  const std::string_view trimmed = sys::trim_white_space(text);
  if (!trimmed.starts_with(OPEN_TAG)) return std::nullopt;
  const std::string_view rest = trimmed.substr(OPEN_TAG.size());
  // "<EVENT-..." is a different tag that merely shares the prefix.
  if (rest.starts_with('-')) return std::nullopt;
  const std::size_t tag_end = find_byte(rest, '>', 0);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view remainder = rest.substr(tag_end + 1);
  if (!remainder.ends_with(CLOSE_TAG)) return std::nullopt;
  const std::string_view inner = remainder.substr(0, remainder.size() - CLOSE_TAG.size());

  Event event;
  event.attrs = read_attrs(rest.substr(0, tag_end));
  const auto type =
      std::find_if(event.attrs.begin(), event.attrs.end(), [](const Attr& a) { return a.first == "type"; });
  if (type != event.attrs.end()) event.kind = type->second;
  event.body = unescape_body(inner);
  return event;
}

std::vector<Attr> parse_attrs(std::string_view attr_text) {
  if (!sys::is_valid_utf8(attr_text)) return {};
  return read_attrs(attr_text);
}

std::string unescape_attr(std::string_view text) {
  return unescape(text, false);
}
std::string unescape_body(std::string_view text) {
  return unescape(text, true);
}
std::string escape_attr(std::string_view text) {
  return escape(text, false);
}
std::string escape_body(std::string_view text) {
  return escape(text, true);
}

std::string write_event(std::span<const Attr> attrs, std::string_view body) {
  std::string out(OPEN_TAG);
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_body(body);
  out += CLOSE_TAG;
  return out;
}

}  // namespace qim::proto
