// The TOML 1.0.0 reader: a single pass over the text that builds the document tree, checking the
// grammar and the rules on defining tables as it goes.
#include "toml.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <utility>

#include "text.hpp"

namespace qim::formats::toml {

const Value* Table::find(std::string_view key) const {
  for (const Entry& e : entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::String:
      return "string";
    case Type::Integer:
      return "integer";
    case Type::Float:
      return "float";
    case Type::Boolean:
      return "boolean";
    case Type::Datetime:
      return "datetime";
    case Type::Array:
      return "array";
    case Type::Table:
      return "table";
  }
  return "value";
}

namespace {

// Line (from 1) and column (from 1, in characters) of byte `pos`, and the bounds of its line.
struct Place {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t line_start = 0;
  std::size_t line_end = 0;
};

std::size_t chars_in(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Place place_of(std::string_view text, std::size_t pos) {
  Place p;
  pos = std::min(pos, text.size());
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.line_start = i + 1;
    }
  }
  p.column = chars_in(text.substr(p.line_start, pos - p.line_start)) + 1;
  p.line_end = text.find('\n', p.line_start);
  if (p.line_end == std::string_view::npos) p.line_end = text.size();
  if (p.line_end > p.line_start && text[p.line_end - 1] == '\r') --p.line_end;
  return p;
}

}  // namespace

std::string Error::to_string() const {
  std::string out = message;
  out += "\nkeys: ";
  if (keys.empty()) {
    out += "(document root)";
  } else {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i != 0) out += '.';
      out += keys[i];
    }
  }
  if (!span) return out;
  const Place at = place_of(text, span->start);
  fmt::format_to(std::back_inserter(out), "\nbytes: {}..{}, line {}, column {}", span->start, span->end,
                 at.line, at.column);
  const std::string_view line = std::string_view(text).substr(at.line_start, at.line_end - at.line_start);
  const std::string gutter = fmt::format("{} | ", at.line);
  out += '\n';
  out += gutter;
  out += line;
  out += '\n';
  out.append(gutter.size() + at.column - 1, ' ');
  // Mark the span's characters on this line, at least one.
  const std::size_t mark_end = std::clamp(span->end, span->start, at.line_start + line.size());
  const std::size_t marks = std::max<std::size_t>(
      1, chars_in(std::string_view(text).substr(span->start, mark_end - std::min(span->start, mark_end))));
  out.append(marks, '^');
  return out;
}

namespace {

// How a table came to be; it decides what later headers and dotted keys may do with it.
enum class Origin : std::uint8_t {
  Root,      // the document's top-level table
  Header,    // a table defined by [header], or an element of an array of tables
  Implicit,  // a table made as an intermediate of a header path; a later header may still define it
  Dotted,    // a table made by a dotted key; only more dotted keys may add to it
  Inline,    // an inline table while its braces are open
  Aot,       // an array of tables made by [[header]]
};

constexpr std::size_t npos = std::string_view::npos;

// A table or array of tables still open to additions. Its entries hold finished values in place; an
// entry that is itself open has its node in `subs` and a placeholder value until the tree is assembled.
// Nodes live in a deque, so pointers to them stay valid while the document grows.
struct Node {
  Value v;                  // Type::Table, or Type::Array for an array of tables
  std::vector<Node*> subs;  // per entry of a table, or per element of an array of tables; null: finished
  Node* parent = nullptr;
  std::size_t entry = npos;  // this node's entry in the parent's table; npos for array-of-tables elements
  std::size_t depth = 0;     // levels below the root
  Origin origin = Origin::Root;
  bool indexed = false;  // the entries are in the parser's hash index
};

// A place that names a fault: a table node and, optionally, one of its entries.
struct Where {
  Node* node = nullptr;
  std::size_t entry = npos;
  Where(Node* n, std::size_t e = npos) : node(n), entry(e) {}  // NOLINT(google-explicit-constructor)
};

// Thrown inside the parser and caught by parse(): unwinding keeps the grammar code free of error plumbing.
struct Fault {
  std::string message;
  std::vector<std::string> keys;
  std::optional<Span> span;
};

struct KeyPart {
  std::string name;
  Span span;
};

// Tables up to this many entries are searched in place; larger ones go through the hash index.
constexpr std::size_t LINEAR_LOOKUP_MAX = 8;

struct Slot {
  const Node* table = nullptr;
  std::size_t entry = 0;
  std::uint64_t hash = 0;
};

std::uint64_t hash_key(const Node* table, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (reinterpret_cast<std::uintptr_t>(table) * 0x9E3779B97F4A7C15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h ^ (h >> 29);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Characters that TOML forbids everywhere except where a rule allows them: controls other than tab, DEL.
bool is_forbidden_control(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos.
std::size_t find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

bool is_leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && is_leap_year(y)) return 29;
  return days[m - 1];
}

// Parses floats independently of the process locale when from_chars reports a value out of range, to
// tell overflow (refused) from underflow (kept as the nearest representable value).
double strtod_c(const std::string& s) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {
    root_ = &nodes_.emplace_back();
    root_->origin = Origin::Root;
    root_->v.type = Type::Table;
    root_->v.span = Span{0, text.size()};
    current_ = root_;
  }

  Table run() {
    if (const std::size_t bad = find_invalid_utf8(s_); bad != std::string_view::npos) {
      fail_at("invalid UTF-8 in the document", Span{bad, bad + 1}, nullptr);
    }
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    while (i_ < s_.size()) {
      skip_ws();
      if (i_ >= s_.size()) break;
      const char c = s_[i_];
      if (c == '[') {
        parse_header();
      } else if (c != '#' && c != '\n' && c != '\r') {
        parse_keyval(current_);
      }
      end_of_line();
    }
    Value root = assemble(root_);
    return std::move(root.table);
  }

 private:
  // ---- errors ----

  // The keys from the root down to `w`: each node adds the key of its entry in its parent (elements of
  // arrays of tables add none), and `w.entry` adds its own.
  static std::vector<std::string> path_of(Where w) {
    std::vector<std::string> keys;
    if (w.node == nullptr) return keys;
    if (w.entry != npos) keys.push_back(w.node->v.table.entries[w.entry].key);
    for (const Node* n = w.node; n->parent != nullptr; n = n->parent) {
      if (n->entry != npos) keys.push_back(n->parent->v.table.entries[n->entry].key);
    }
    std::reverse(keys.begin(), keys.end());
    return keys;
  }

  [[noreturn]] void fail_at(std::string message, Span span, Where where) const {
    throw Fault{std::move(message), path_of(where), span};
  }

  [[noreturn]] void fail_here(std::string message, Where where) const {
    std::size_t len = 1;
    if (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0xF0) {
        len = 4;
      } else if (c >= 0xE0) {
        len = 3;
      } else if (c >= 0xC0) {
        len = 2;
      }
    } else {
      len = 0;
    }
    fail_at(std::move(message), Span{i_, std::min(i_ + len, s_.size())}, where);
  }

  [[noreturn]] void fail_duplicate(Where table, const KeyPart& part) const {
    std::vector<std::string> keys = path_of(table);
    std::string message;
    if (keys.empty()) {
      message = fmt::format("duplicate key `{}` in document root", part.name);
    } else {
      std::string joined;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k != 0) joined += '.';
        joined += keys[k];
      }
      message = fmt::format("duplicate key `{}` in table `{}`", part.name, joined);
    }
    keys.push_back(part.name);
    throw Fault{std::move(message), std::move(keys), part.span};
  }

  // Describes the character at the cursor for "expected X, found Y" messages.
  std::string found_here() const {
    if (i_ >= s_.size()) return "end of document";
    const char c = s_[i_];
    if (c == '\n' || c == '\r') return "end of line";
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fmt::format("control character U+{:04X}", u);
    if (u >= 0x80) {
      std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
      return fmt::format("`{}`", s_.substr(i_, len));
    }
    return fmt::format("`{}`", c);
  }

  // ---- tree ----

  std::size_t find_entry(const Node* t, std::string_view key) const {
    const std::vector<Entry>& entries = t->v.table.entries;
    if (!t->indexed) {
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].key == key) return k;
      }
      return npos;
    }
    const std::uint64_t h = hash_key(t, key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = h & mask;; k = (k + 1) & mask) {
      const Slot& slot = slots_[k];
      if (slot.table == nullptr) return npos;
      if (slot.table == t && slot.hash == h && entries[slot.entry].key == key) return slot.entry;
    }
  }

  void index_entry(const Node* t, std::size_t entry) {
    if ((used_ + 1) * 2 > slots_.size()) {
      std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
      old.swap(slots_);
      used_ = 0;
      for (const Slot& slot : old) {
        if (slot.table != nullptr) place(slot);
      }
    }
    place(Slot{t, entry, hash_key(t, t->v.table.entries[entry].key)});
  }

  void place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t k = slot.hash & mask;
    while (slots_[k].table != nullptr) k = (k + 1) & mask;
    slots_[k] = slot;
    ++used_;
  }

  // Appends an entry named by `part` to table `t` and returns its index.
  std::size_t add_entry(Node* t, const KeyPart& part) {
    std::vector<Entry>& entries = t->v.table.entries;
    Entry& e = entries.emplace_back();
    e.key = part.name;
    e.key_span = part.span;
    t->subs.push_back(nullptr);
    const std::size_t k = entries.size() - 1;
    if (t->indexed) {
      index_entry(t, k);
    } else if (entries.size() > LINEAR_LOOKUP_MAX) {
      t->indexed = true;
      for (std::size_t m = 0; m < entries.size(); ++m) index_entry(t, m);
    }
    return k;
  }

  Node* new_node(Node* parent, std::size_t entry, Origin origin, std::size_t depth, Span span) {
    if (depth > MAX_NESTING) fail_at(fmt::format("nesting deeper than {} levels", MAX_NESTING), span, parent);
    Node* n = &nodes_.emplace_back();
    n->parent = parent;
    n->entry = entry;
    n->origin = origin;
    n->depth = depth;
    n->v.type = origin == Origin::Aot ? Type::Array : Type::Table;
    n->v.span = span;
    return n;
  }

  // A table (or array of tables) under key `part` of `t`, open to additions.
  Node* add_table(Node* t, const KeyPart& part, Origin origin) {
    if (t->depth + 1 > MAX_NESTING) {
      fail_at(fmt::format("nesting deeper than {} levels", MAX_NESTING), part.span, t);
    }
    const std::size_t k = add_entry(t, part);
    Node* n = new_node(t, k, origin, t->depth + 1, part.span);
    t->subs[k] = n;
    return n;
  }

  // The public value of a node, with every open entry replaced by its own assembled value.
  static Value assemble(Node* n) {
    if (n->origin == Origin::Aot) {
      n->v.array.reserve(n->subs.size());
      for (Node* element : n->subs) n->v.array.push_back(assemble(element));
    } else {
      std::vector<Entry>& entries = n->v.table.entries;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (n->subs[k] != nullptr) entries[k].value = assemble(n->subs[k]);
      }
    }
    return std::move(n->v);
  }

  // ---- lexing ----

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  bool at_newline() const {
    return i_ < s_.size() && (s_[i_] == '\n' || (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n'));
  }

  // Consumes one newline at the cursor; a carriage return must be followed by a line feed.
  bool eat_newline() {
    if (i_ < s_.size() && s_[i_] == '\n') {
      ++i_;
      return true;
    }
    if (i_ + 1 < s_.size() && s_[i_] == '\r' && s_[i_ + 1] == '\n') {
      i_ += 2;
      return true;
    }
    return false;
  }

  void skip_comment(Where where) {
    if (i_ >= s_.size() || s_[i_] != '#') return;
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n' || (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n')) return;
      if (is_forbidden_control(c)) fail_here(fmt::format("{} in a comment", found_here()), where);
      ++i_;
    }
  }

  // After an expression: optional blanks and comment, then a newline or the end of the document.
  void end_of_line() {
    skip_ws();
    skip_comment(current_);
    if (i_ >= s_.size()) return;
    if (!eat_newline()) fail_here(fmt::format("expected end of line, found {}", found_here()), current_);
  }

  // Blanks, newlines and comments, as arrays allow between their elements.
  void skip_ws_comments_newlines(Where where) {
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return;
      if (s_[i_] == '#') {
        skip_comment(where);
      } else if (!eat_newline()) {
        return;
      }
    }
  }

  // ---- keys ----

  void parse_simple_key(KeyPart& part, Where where) {
    const std::size_t start = i_;
    part.name.clear();
    if (i_ < s_.size() && s_[i_] == '"') {
      if (s_.substr(i_, 3) == "\"\"\"") fail_here("a multi-line string cannot be a key", where);
      parse_basic_string(part.name, where);
    } else if (i_ < s_.size() && s_[i_] == '\'') {
      if (s_.substr(i_, 3) == "'''") fail_here("a multi-line string cannot be a key", where);
      parse_literal_string(part.name, where);
    } else {
      while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
      if (i_ == start) fail_here(fmt::format("expected a key, found {}", found_here()), where);
      part.name.assign(s_.substr(start, i_ - start));
    }
    part.span = Span{start, i_};
  }

  // Reads a dotted key into parts_[0, parts_used_); the buffers are reused from key to key.
  std::vector<KeyPart>& parse_key(Where where) {
    parts_used_ = 0;
    for (;;) {
      if (parts_used_ == parts_.size()) parts_.emplace_back();
      parse_simple_key(parts_[parts_used_++], where);
      const std::size_t save = i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        skip_ws();
      } else {
        i_ = save;
        return parts_;
      }
    }
  }

  // ---- expressions ----

  void parse_header() {
    const std::size_t start = i_;
    const bool array = s_.substr(i_, 2) == "[[";
    i_ += array ? 2 : 1;
    skip_ws();
    std::vector<KeyPart>& parts = parse_key(root_);
    skip_ws();
    if (array) {
      if (s_.substr(i_, 2) != "]]") {
        fail_here(fmt::format("expected `]]` to close the array-of-tables header, found {}", found_here()),
                  root_);
      }
      i_ += 2;
    } else {
      if (i_ >= s_.size() || s_[i_] != ']') {
        fail_here(fmt::format("expected `]` to close the table header, found {}", found_here()), root_);
      }
      ++i_;
    }
    const Span header{start, i_};

    Node* t = root_;
    for (std::size_t k = 0; k + 1 < parts_used_; ++k) {
      const std::size_t e = find_entry(t, parts[k].name);
      Node* n = e == npos ? nullptr : t->subs[e];
      if (e == npos) {
        t = add_table(t, parts[k], Origin::Implicit);
      } else if (n != nullptr && n->origin == Origin::Aot) {
        t = n->subs.back();
      } else if (n != nullptr) {
        t = n;  // header, implicit and dotted tables all take sub-tables
      } else {
        fail_duplicate(t, parts[k]);
      }
    }
    const KeyPart& last = parts[parts_used_ - 1];
    const std::size_t e = find_entry(t, last.name);
    Node* n = e == npos ? nullptr : t->subs[e];
    if (!array) {
      if (e == npos) {
        n = add_table(t, last, Origin::Header);
      } else if (n != nullptr && n->origin == Origin::Implicit) {
        n->origin = Origin::Header;
      } else {
        fail_duplicate(t, last);
      }
      n->v.span = header;
      current_ = n;
    } else {
      if (e == npos) {
        n = add_table(t, last, Origin::Aot);
        n->v.is_array_of_tables = true;
        n->v.span = header;
      } else if (n == nullptr || n->origin != Origin::Aot) {
        fail_duplicate(t, last);
      }
      Node* element = new_node(n, npos, Origin::Header, n->depth + 1, header);
      n->subs.push_back(element);
      current_ = element;
    }
  }

  void parse_keyval(Node* table) {
    // The parts are done with before the value is read, so an inline table's own keys may reuse them.
    std::vector<KeyPart>& parts = parse_key(table);
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != '=') {
      fail_here(fmt::format("expected `=` after key, found {}", found_here()), table);
    }
    ++i_;
    skip_ws();
    Node* t = table;
    for (std::size_t k = 0; k + 1 < parts_used_; ++k) {
      const std::size_t e = find_entry(t, parts[k].name);
      Node* n = e == npos ? nullptr : t->subs[e];
      if (e == npos) {
        t = add_table(t, parts[k], Origin::Dotted);
        if (table->origin == Origin::Inline) t->v.table.is_inline = true;
      } else if (n != nullptr && (n->origin == Origin::Dotted || n->origin == Origin::Implicit)) {
        // A table that only a deeper header had made is now defined by dotted keys: a header may no
        // longer define it, as for any table made by dotted keys.
        n->origin = Origin::Dotted;
        t = n;
      } else {
        fail_duplicate(t, parts[k]);
      }
    }
    const KeyPart& last = parts[parts_used_ - 1];
    if (find_entry(t, last.name) != npos) fail_duplicate(t, last);
    const std::size_t e = add_entry(t, last);
    parse_value(Where{t, e}, t->v.table.entries[e].value);
  }

  // ---- values ----

  // Parses the value at the cursor into `out`. `holder` is the node the value belongs to (its path names
  // faults); `out` is the holder's own value or an element of an array inside it.
  void parse_value(Where holder, Value& out) {
    if (i_ >= s_.size()) fail_here("expected a value, found end of document", holder);
    const std::size_t start = i_;
    const char c = s_[i_];
    switch (c) {
      case '"':
        out.type = Type::String;
        if (s_.substr(i_, 3) == "\"\"\"") {
          parse_ml_basic_string(out.string, holder);
        } else {
          parse_basic_string(out.string, holder);
        }
        break;
      case '\'':
        out.type = Type::String;
        if (s_.substr(i_, 3) == "'''") {
          parse_ml_literal_string(out.string, holder);
        } else {
          parse_literal_string(out.string, holder);
        }
        break;
      case 't':
      case 'f':
        parse_bool(holder, out);
        break;
      case '[':
        parse_array(holder, out);
        break;
      case '{':
        parse_inline_table(holder, out);
        break;
      default:
        if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
          parse_number_or_datetime(holder, out);
        } else {
          fail_here(fmt::format("expected a value, found {}", found_here()), holder);
        }
    }
    out.span = Span{start, i_};
  }

  void parse_bool(Where holder, Value& out) {
    std::size_t end = i_;
    while (end < s_.size() && is_bare_key_char(s_[end])) ++end;
    const std::string_view word = s_.substr(i_, end - i_);
    if (word == "true" || word == "false") {
      out.type = Type::Boolean;
      out.boolean = word == "true";
      i_ = end;
      return;
    }
    fail_at(fmt::format("invalid value `{}` (booleans are `true` and `false`, strings need quotes)", word),
            Span{i_, end}, holder);
  }

  // Levels below the root of the value being read at `holder`: its key's level plus the arrays open
  // around it.
  std::size_t level_of(Where holder) const { return holder.node->depth + 1 + array_depth_; }

  void parse_array(Where holder, Value& out) {
    const std::size_t start = i_;
    if (level_of(holder) > MAX_NESTING) {
      fail_at(fmt::format("nesting deeper than {} levels", MAX_NESTING), Span{start, start + 1}, holder);
    }
    ++i_;
    out.type = Type::Array;
    ++array_depth_;
    for (;;) {
      skip_ws_comments_newlines(holder);
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        break;
      }
      Value& element = out.array.emplace_back();
      parse_value(holder, element);
      skip_ws_comments_newlines(holder);
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        break;
      }
      fail_here(fmt::format("expected `,` or `]` in an array, found {}", found_here()), holder);
    }
    --array_depth_;
  }

  void parse_inline_table(Where holder, Value& out) {
    const std::size_t start = i_;
    // The braces get a node of their own so that dotted keys and duplicates inside them are checked as
    // in any table; once closed it becomes a finished value that nothing may add to.
    Node* t = new_node(holder.node, holder.entry, Origin::Inline, level_of(holder), Span{start, start + 1});
    t->v.table.is_inline = true;
    const std::size_t saved_array_depth = array_depth_;
    array_depth_ = 0;
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
    } else {
      for (;;) {
        if (at_newline()) fail_here("newline is not allowed in an inline table", t);
        parse_keyval(t);
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          skip_ws();
          if (i_ < s_.size() && s_[i_] == '}')
            fail_here("trailing comma is not allowed in an inline table", t);
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        }
        if (at_newline()) fail_here("newline is not allowed in an inline table", t);
        fail_here(fmt::format("expected `,` or `}}` in an inline table, found {}", found_here()), t);
      }
    }
    array_depth_ = saved_array_depth;
    out = assemble(t);
  }

  // ---- strings ----

  std::uint32_t parse_hex_escape(std::size_t digits, std::size_t esc_start, Where holder) {
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      if (i_ >= s_.size() || !is_hex_digit(s_[i_])) {
        fail_at(fmt::format("invalid escape sequence `{}`: expected {} hexadecimal digits",
                            s_.substr(esc_start, i_ - esc_start), digits),
                Span{esc_start, i_}, holder);
      }
      cp = cp * 16 + static_cast<std::uint32_t>(digit_value(s_[i_]));
      ++i_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail_at(fmt::format("invalid escape sequence `{}`: not a Unicode scalar value",
                          s_.substr(esc_start, i_ - esc_start)),
              Span{esc_start, i_}, holder);
    }
    return cp;
  }

  // The cursor is on a backslash inside a basic string; appends the escaped character.
  void parse_escape(std::string& out, Where holder) {
    const std::size_t esc_start = i_;
    ++i_;
    if (i_ >= s_.size()) fail_at("invalid escape sequence at end of document", Span{esc_start, i_}, holder);
    const char c = s_[i_++];
    switch (c) {
      case 'b':
        out += '\b';
        return;
      case 't':
        out += '\t';
        return;
      case 'n':
        out += '\n';
        return;
      case 'f':
        out += '\f';
        return;
      case 'r':
        out += '\r';
        return;
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case 'u':
        sys::append_utf8(out, parse_hex_escape(4, esc_start, holder));
        return;
      case 'U':
        sys::append_utf8(out, parse_hex_escape(8, esc_start, holder));
        return;
      default:
        break;
    }
    --i_;
    std::size_t len = 1;
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0xF0) {
      len = 4;
    } else if (u >= 0xE0) {
      len = 3;
    } else if (u >= 0xC0) {
      len = 2;
    }
    const std::string shown =
        u < 0x20 || u == 0x7F ? fmt::format("\\U+{:04X}", u) : fmt::format("\\{}", s_.substr(i_, len));
    fail_at(fmt::format("invalid escape sequence `{}`", shown), Span{esc_start, i_ + len}, holder);
  }

  void parse_basic_string(std::string& out, Where holder) {
    const std::size_t start = i_;
    ++i_;
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || is_forbidden_control(c)) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) fail_at("unterminated string", Span{start, i_}, holder);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        parse_escape(out, holder);
        continue;
      }
      if (c == '\n' || c == '\r')
        fail_at("unterminated string (newline before the closing quote)", Span{start, i_}, holder);
      fail_here(fmt::format("{} in a string (write it as an escape)", found_here()), holder);
    }
  }

  void parse_ml_basic_string(std::string& out, Where holder) {
    const std::size_t start = i_;
    i_ += 3;
    eat_newline();  // a newline right after the opening quotes is not part of the string
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || (is_forbidden_control(c) && c != '\n')) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) fail_at("unterminated multi-line string", Span{start, i_}, holder);
      const char c = s_[i_];
      if (c == '"') {
        std::size_t quotes = 0;
        while (i_ + quotes < s_.size() && s_[i_ + quotes] == '"' && quotes < 5) ++quotes;
        if (quotes < 3) {
          out.append(quotes, '"');
          i_ += quotes;
          continue;
        }
        out.append(quotes - 3, '"');
        i_ += quotes;
        return;
      }
      if (c == '\\') {
        // A backslash that ends a line drops the newline and all blanks and newlines after it.
        std::size_t k = i_ + 1;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        if (k < s_.size() && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < s_.size() && s_[k + 1] == '\n'))) {
          i_ = k;
          for (;;) {
            if (eat_newline()) continue;
            if (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) {
              ++i_;
              continue;
            }
            break;
          }
          continue;
        }
        parse_escape(out, holder);
        continue;
      }
      if (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        out += "\r\n";
        i_ += 2;
        continue;
      }
      fail_here(fmt::format("{} in a string (write it as an escape)", found_here()), holder);
    }
  }

  void parse_literal_string(std::string& out, Where holder) {
    const std::size_t start = i_;
    ++i_;
    const std::size_t body = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\'') {
        out.append(s_.substr(body, i_ - body));
        ++i_;
        return;
      }
      if (c == '\n' || c == '\r') {
        fail_at("unterminated literal string (newline before the closing quote)", Span{start, i_}, holder);
      }
      if (is_forbidden_control(c)) fail_here(fmt::format("{} in a literal string", found_here()), holder);
      ++i_;
    }
    fail_at("unterminated literal string", Span{start, i_}, holder);
  }

  void parse_ml_literal_string(std::string& out, Where holder) {
    const std::size_t start = i_;
    i_ += 3;
    eat_newline();
    std::size_t run = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\'') {
        std::size_t quotes = 0;
        while (i_ + quotes < s_.size() && s_[i_ + quotes] == '\'' && quotes < 5) ++quotes;
        if (quotes < 3) {
          i_ += quotes;
          continue;
        }
        out.append(s_.substr(run, i_ - run));
        out.append(quotes - 3, '\'');
        i_ += quotes;
        return;
      }
      if (c == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
        continue;
      }
      if (is_forbidden_control(c) && c != '\n') {
        fail_here(fmt::format("{} in a literal string", found_here()), holder);
      }
      ++i_;
    }
    fail_at("unterminated multi-line literal string", Span{start, i_}, holder);
  }

  // ---- numbers and date-times ----

  bool digits_at(std::size_t at, std::size_t n) const {
    if (at + n > s_.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(s_[at + k])) return false;
    }
    return true;
  }

  int two_digits(std::size_t at) const { return (s_[at] - '0') * 10 + (s_[at + 1] - '0'); }

  void parse_number_or_datetime(Where holder, Value& out) {
    if (digits_at(i_, 4) && i_ + 4 < s_.size() && s_[i_ + 4] == '-') return parse_datetime(holder, out);
    if (digits_at(i_, 2) && i_ + 2 < s_.size() && s_[i_ + 2] == ':') return parse_datetime(holder, out);
    parse_number(holder, out);
  }

  [[noreturn]] void bad_datetime(std::size_t start, std::string_view why, Where holder) const {
    std::size_t end = i_;
    while (end < s_.size() &&
           (is_bare_key_char(s_[end]) || s_[end] == ':' || s_[end] == '.' || s_[end] == '+')) {
      ++end;
    }
    fail_at(fmt::format("invalid date-time `{}`: {}", s_.substr(start, end - start), why), Span{start, end},
            holder);
  }

  // HH:MM:SS[.fraction] at the cursor.
  void parse_time(std::size_t start, Where holder) {
    if (!digits_at(i_, 2) || i_ + 2 >= s_.size() || s_[i_ + 2] != ':' || !digits_at(i_ + 3, 2) ||
        i_ + 5 >= s_.size() || s_[i_ + 5] != ':' || !digits_at(i_ + 6, 2)) {
      bad_datetime(start, "expected a time as HH:MM:SS", holder);
    }
    const int hour = two_digits(i_);
    const int minute = two_digits(i_ + 3);
    const int second = two_digits(i_ + 6);
    if (hour > 23) bad_datetime(start, "hour out of range", holder);
    if (minute > 59) bad_datetime(start, "minute out of range", holder);
    if (second > 60) bad_datetime(start, "second out of range", holder);
    i_ += 8;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) bad_datetime(start, "expected digits after `.`", holder);
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
  }

  void parse_datetime(Where holder, Value& out) {
    const std::size_t start = i_;
    out.type = Type::Datetime;
    if (s_[i_ + 2] == ':') {
      parse_time(start, holder);
      out.datetime.kind = DatetimeKind::LocalTime;
    } else {
      if (!digits_at(i_ + 5, 2) || i_ + 7 >= s_.size() || s_[i_ + 7] != '-' || !digits_at(i_ + 8, 2)) {
        bad_datetime(start, "expected a date as YYYY-MM-DD", holder);
      }
      const int year = (s_[i_] - '0') * 1000 + (s_[i_ + 1] - '0') * 100 + two_digits(i_ + 2);
      const int month = two_digits(i_ + 5);
      const int day = two_digits(i_ + 8);
      if (month < 1 || month > 12) bad_datetime(start, "month out of range", holder);
      if (day < 1 || day > days_in_month(year, month)) bad_datetime(start, "day out of range", holder);
      i_ += 10;
      // A time follows after `T` (either case) or after one space when a time really starts there.
      const bool time_follows =
          i_ < s_.size() &&
          (s_[i_] == 'T' || s_[i_] == 't' ||
           (s_[i_] == ' ' && digits_at(i_ + 1, 2) && i_ + 3 < s_.size() && s_[i_ + 3] == ':'));
      if (!time_follows) {
        out.datetime.kind = DatetimeKind::LocalDate;
      } else {
        ++i_;
        parse_time(start, holder);
        if (i_ < s_.size() && (s_[i_] == 'Z' || s_[i_] == 'z')) {
          ++i_;
          out.datetime.kind = DatetimeKind::OffsetDateTime;
        } else if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
          ++i_;
          if (!digits_at(i_, 2) || i_ + 2 >= s_.size() || s_[i_ + 2] != ':' || !digits_at(i_ + 3, 2)) {
            bad_datetime(start, "expected an offset as +HH:MM or -HH:MM", holder);
          }
          if (two_digits(i_) > 23) bad_datetime(start, "offset hour out of range", holder);
          if (two_digits(i_ + 3) > 59) bad_datetime(start, "offset minute out of range", holder);
          i_ += 5;
          out.datetime.kind = DatetimeKind::OffsetDateTime;
        } else {
          out.datetime.kind = DatetimeKind::LocalDateTime;
        }
      }
    }
    if (i_ < s_.size() && (is_bare_key_char(s_[i_]) || s_[i_] == ':' || s_[i_] == '.')) {
      bad_datetime(start, "unexpected characters after the date-time", holder);
    }
    out.datetime.text.assign(s_.substr(start, i_ - start));
  }

  // Checks digits with single underscores between them in s_[from, to); returns false otherwise.
  bool valid_digit_run(std::size_t from, std::size_t to, int base) const {
    if (from >= to) return false;
    bool prev_digit = false;
    for (std::size_t k = from; k < to; ++k) {
      const char c = s_[k];
      if (c == '_') {
        if (!prev_digit) return false;
        prev_digit = false;
      } else if (digit_value(c) < base) {
        prev_digit = true;
      } else {
        return false;
      }
    }
    return prev_digit;
  }

  void parse_number(Where holder, Value& out) {
    const std::size_t start = i_;
    std::size_t end = i_;
    // The token runs over every character a number can hold, so junk glued to it is reported whole.
    while (end < s_.size()) {
      const char c = s_[end];
      if (is_bare_key_char(c) || c == '.' || c == '+') {
        ++end;
      } else {
        break;
      }
    }
    const std::string_view tok = s_.substr(start, end - start);
    const Span span{start, end};
    auto bad = [&](std::string_view why) -> void {
      fail_at(fmt::format("invalid number `{}`: {}", tok, why), span, holder);
    };
    i_ = end;

    std::size_t body = 0;  // offset of the first character after the sign
    bool negative = false;
    if (!tok.empty() && (tok[0] == '+' || tok[0] == '-')) {
      negative = tok[0] == '-';
      body = 1;
    }
    const std::string_view unsigned_tok = tok.substr(body);
    if (unsigned_tok == "inf" || unsigned_tok == "nan") {
      out.type = Type::Float;
      const double v = unsigned_tok == "inf" ? std::numeric_limits<double>::infinity()
                                             : std::numeric_limits<double>::quiet_NaN();
      out.floating = negative ? -v : v;
      return;
    }
    if (unsigned_tok.size() >= 2 && unsigned_tok[0] == '0' &&
        (unsigned_tok[1] == 'x' || unsigned_tok[1] == 'o' || unsigned_tok[1] == 'b')) {
      if (body != 0) bad("a sign is not allowed on a hexadecimal, octal or binary integer");
      const int base = unsigned_tok[1] == 'x' ? 16 : unsigned_tok[1] == 'o' ? 8 : 2;
      if (!valid_digit_run(start + 2, end, base)) {
        bad("expected digits of the base, with underscores only between digits");
      }
      std::uint64_t v = 0;
      for (std::size_t k = start + 2; k < end; ++k) {
        if (s_[k] == '_') continue;
        const auto d = static_cast<std::uint64_t>(digit_value(s_[k]));
        if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) /
                    static_cast<std::uint64_t>(base)) {
          bad("out of the range of a 64-bit signed integer");
        }
        v = v * static_cast<std::uint64_t>(base) + d;
      }
      out.type = Type::Integer;
      out.integer = static_cast<std::int64_t>(v);
      return;
    }

    // Decimal integer or float: int-part [frac] [exp].
    const std::size_t int_from = start + body;
    std::size_t k = int_from;
    while (k < end && (is_digit(s_[k]) || s_[k] == '_')) ++k;
    const std::size_t int_to = k;
    if (!valid_digit_run(int_from, int_to, 10)) {
      bad("expected digits, with underscores only between digits");
    }
    if (s_[int_from] == '0' && int_to - int_from > 1) bad("leading zeros are not allowed");
    bool is_float = false;
    if (k < end && s_[k] == '.') {
      is_float = true;
      const std::size_t frac_from = ++k;
      while (k < end && (is_digit(s_[k]) || s_[k] == '_')) ++k;
      if (!valid_digit_run(frac_from, k, 10))
        bad("expected digits after `.`, with underscores only between digits");
    }
    if (k < end && (s_[k] == 'e' || s_[k] == 'E')) {
      is_float = true;
      ++k;
      if (k < end && (s_[k] == '+' || s_[k] == '-')) ++k;
      const std::size_t exp_from = k;
      while (k < end && (is_digit(s_[k]) || s_[k] == '_')) ++k;
      if (!valid_digit_run(exp_from, k, 10))
        bad("expected exponent digits, with underscores only between digits");
    }
    if (k != end) bad("unexpected characters");

    std::string clean;
    clean.reserve(end - start);
    for (std::size_t p = start; p < end; ++p) {
      if (s_[p] != '_' && s_[p] != '+') clean += s_[p];
      if (s_[p] == '+' && p != start) clean += '+';
    }
    if (!is_float) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
      if (ec != std::errc{} || ptr != clean.data() + clean.size())
        bad("out of the range of a 64-bit signed integer");
      out.type = Type::Integer;
      out.integer = v;
      return;
    }
    double v = 0;
    auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec == std::errc::result_out_of_range) {
      v = strtod_c(clean);
      if (std::isinf(v)) bad("out of the range of a 64-bit float");
    } else if (ec != std::errc{} || ptr != clean.data() + clean.size()) {
      bad("not a float");
    }
    out.type = Type::Float;
    out.floating = v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::deque<Node> nodes_;
  // One open-addressing index over the entries of every large table, keyed by (table, key).
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<KeyPart> parts_;
  std::size_t parts_used_ = 0;
  Node* root_ = nullptr;
  Node* current_ = nullptr;
  // Arrays open around the cursor within the current key's value.
  std::size_t array_depth_ = 0;
};

}  // namespace

std::expected<Table, Error> parse(std::string_view text) {
  try {
    Parser parser(text);
    return parser.run();
  } catch (Fault& f) {
    return std::unexpected(Error{std::move(f.message), std::string(text), std::move(f.keys), f.span});
  }
}

}  // namespace qim::formats::toml
