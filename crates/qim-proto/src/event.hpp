// Typed event envelopes in message bodies: `<EVENT key="value" ...>body</EVENT>`. The reader tells a
// typed body from a plain one; the writer is the form the platform's programs put into a spool.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qim::proto {

using Attr = std::pair<std::string, std::string>;

struct Event {
  // The value of the first attribute whose key is exactly "type".
  std::optional<std::string> kind;
  // Every attribute read, in text order; keys may repeat.
  std::vector<Attr> attrs;
  std::string body;

  friend bool operator==(const Event&, const Event&) = default;
};

// The envelope in `text`, or nothing when `text` is no envelope. Never fails. Text that is not valid
// UTF-8 is no envelope.
std::optional<Event> parse_event(std::string_view text);

// The `key="value"` pairs of an opening tag's attribute text; malformed attributes are passed over.
// Text that is not valid UTF-8 holds no attributes.
std::vector<Attr> parse_attrs(std::string_view attr_text);

// "&lt;", "&gt;", "&quot;" and "&amp;", replaced in that order.
std::string unescape_attr(std::string_view text);
// "<br>" as a line feed, then the four replacements of unescape_attr.
std::string unescape_body(std::string_view text);

// The inverses: unescape_attr(escape_attr(s)) == s and unescape_body(escape_body(s)) == s for any s.
std::string escape_attr(std::string_view text);
std::string escape_body(std::string_view text);

// `<EVENT k1="v1" k2="v2">body</EVENT>` with values and body escaped. Keys are the caller's own names:
// not empty, and without white space, '=', '"', '<' or '>'.
std::string write_event(std::span<const Attr> attrs, std::string_view body);

}  // namespace qim::proto
