// Strict JSON text into a position-keeping tree, on nlohmann's SAX parser.
#include "json_record.hpp"

#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

namespace qim::formats::json {

namespace {

// Hands the parser one byte at a time and leaves behind how far it has read, so each event knows
// where its token ended.
class TrackingIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIter() = default;
  TrackingIter(const char* p, const char** shared) : p_(p), shared_(shared) {}
  reference operator*() const { return *p_; }
  TrackingIter& operator++() {
    ++p_;
    if (shared_ != nullptr) *shared_ = p_;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIter& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** shared_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const char** cur) : text_(text), cur_(cur) {}

  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.type = v < 0 ? Node::Type::Signed : Node::Type::Unsigned;
    n.signed_value = v;
    n.unsigned_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    return put_number(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.type = Node::Type::Unsigned;
    n.unsigned_value = v;
    return put_number(std::move(n));
  }
  bool number_float(double v, const std::string&) {
    Node n;
    n.type = Node::Type::Float;
    n.float_value = v;
    return put_number(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.type = Node::Type::String;
    n.string = std::move(v);
    return put(std::move(n));
  }
  bool binary(nlohmann::ordered_json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool key(std::string& k) {
    Node& obj = *stack_.back();
    obj.members.push_back(Member{std::move(k), offset(), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Keep nlohmann's description of the fault, not its own position prefix: ours is added later.
    std::size_t at = what.find(": ", what.find("column"));
    std::string msg = at == std::string::npos ? what : what.substr(at + 2);
    error_ = JsonError{std::move(msg), position == 0 ? 0 : position, {}, {}};
    return false;
  }

  std::optional<JsonError>& error() { return error_; }
  Node& root() { return root_; }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*cur_ - text_.data()); }

  bool fail(std::string msg) {
    error_ = JsonError{std::move(msg), offset(), {}, {}};
    return false;
  }

  // The slot the next value fills: the root, the array's next element, or the value of the last key.
  Node* slot() {
    if (stack_.empty()) return &root_;
    Node& top = *stack_.back();
    if (top.type == Node::Type::Array) {
      top.items.emplace_back();
      return &top.items.back();
    }
    return &top.members.back().value;
  }

  bool put(Node n) {
    n.end = offset();
    *slot() = std::move(n);
    return true;
  }

  // The lexer reads one byte past a number to see it end; that byte is not part of the value.
  bool put_number(Node n) {
    std::size_t end = offset();
    if (end > 0 && !is_number_byte(text_[end - 1])) --end;
    n.end = end;
    *slot() = std::move(n);
    return true;
  }

  bool open(Node::Type type) {
    if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    Node* s = slot();
    s->type = type;
    stack_.push_back(s);
    return true;
  }

  bool close() {
    stack_.back()->end = offset();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** cur_;
  Node root_;
  std::vector<Node*> stack_;
  std::optional<JsonError> error_;
};

}  // namespace

std::string JsonError::to_string() const {
  if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
  return message;
}

JsonError error_at(const Node& at, std::string message) {
  return JsonError{std::move(message), at.end, {}, {}};
}

JsonError locate(std::string_view text, JsonError error) {
  if (error.offset == NO_POS) return error;
  std::size_t off = std::min(error.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = off - line_start;
  return error;
}

std::expected<Node, JsonError> parse(std::string_view text) {
  // nlohmann would skip a byte-order mark; a record file that starts with one is not JSON.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(locate(text, JsonError{"expected value", 1, {}, {}}));
  const char* cur = text.data();
  TreeBuilder builder(text, &cur);
  TrackingIter first(text.data(), &cur);
  TrackingIter last(text.data() + text.size(), nullptr);
  bool ok = nlohmann::ordered_json::sax_parse(first, last, &builder);
  if (!ok) {
    JsonError e = builder.error().value_or(JsonError{"invalid JSON", text.size(), {}, {}});
    return std::unexpected(locate(text, std::move(e)));
  }
  return std::move(builder.root());
}

Node from_value(const Value& value) {
  Node n;
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
    case Value::value_t::boolean:
      n.type = Node::Type::Bool;
      n.boolean = value.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      n.type = Node::Type::Unsigned;
      n.unsigned_value = value.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      auto v = value.get<std::int64_t>();
      n.type = v < 0 ? Node::Type::Signed : Node::Type::Unsigned;
      n.signed_value = v;
      n.unsigned_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
      break;
    }
    case Value::value_t::number_float:
      n.type = Node::Type::Float;
      n.float_value = value.get<double>();
      break;
    case Value::value_t::string:
      n.type = Node::Type::String;
      n.string = value.get_ref<const std::string&>();
      break;
    case Value::value_t::binary:
    case Value::value_t::array:
      n.type = Node::Type::Array;
      if (value.is_array()) {
        n.items.reserve(value.size());
        for (const Value& item : value) n.items.push_back(from_value(item));
      }
      break;
    case Value::value_t::object:
      n.type = Node::Type::Object;
      n.members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        n.members.push_back(Member{it.key(), NO_POS, from_value(it.value())});
      break;
  }
  return n;
}

Value to_value(const Node& node) {
  switch (node.type) {
    case Node::Type::Null:
      return nullptr;
    case Node::Type::Bool:
      return node.boolean;
    case Node::Type::Unsigned:
      return node.unsigned_value;
    case Node::Type::Signed:
      return node.signed_value;
    case Node::Type::Float:
      return node.float_value;
    case Node::Type::String:
      return node.string;
    case Node::Type::Array: {
      Value arr = Value::array();
      for (const Node& item : node.items) arr.push_back(to_value(item));
      return arr;
    }
    case Node::Type::Object: {
      Value obj = Value::object();
      // ordered_json finds keys by a linear search; index them here so a large object stays linear.
      auto& entries = obj.get_ref<Value::object_t&>();
      std::unordered_map<std::string_view, std::size_t> index;
      index.reserve(node.members.size());
      for (const Member& m : node.members) {
        auto [it, fresh] = index.try_emplace(m.key, entries.size());
        if (fresh) {
          static_cast<std::vector<std::pair<const std::string, Value>>&>(entries).emplace_back(
              m.key, to_value(m.value));
        } else {
          entries[m.key] = to_value(m.value);  // rare: a repeated key, replaced where it first stood
        }
      }
      return obj;
    }
  }
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::Null:
      return describe_null();
    case Node::Type::Bool:
      return describe_bool(node.boolean);
    case Node::Type::Unsigned:
      return describe_unsigned(node.unsigned_value);
    case Node::Type::Signed:
      return describe_integer(node.signed_value);
    case Node::Type::Float:
      return describe_float(node.float_value);
    case Node::Type::String:
      return describe_string(node.string);
    case Node::Type::Array:
      return describe_sequence();
    case Node::Type::Object:
      return describe_map();
  }
  return describe_null();
}

namespace {

template <class T>
std::expected<T, JsonError> read_unsigned(const Node& node, std::string_view type_text) {
  if (node.type == Node::Type::Unsigned) {
    if (node.unsigned_value <= std::numeric_limits<T>::max()) return static_cast<T>(node.unsigned_value);
    return std::unexpected(error_at(node, invalid_value(describe(node), type_text)));
  }
  if (node.type == Node::Type::Signed)
    return std::unexpected(error_at(node, invalid_value(describe(node), type_text)));
  return std::unexpected(error_at(node, invalid_type(describe(node), type_text)));
}

}  // namespace

std::expected<std::uint32_t, JsonError> read_u32(const Node& node) {
  return read_unsigned<std::uint32_t>(node, "uint32_t");
}

std::expected<std::uint64_t, JsonError> read_u64(const Node& node) {
  return read_unsigned<std::uint64_t>(node, "uint64_t");
}

std::expected<std::string, JsonError> read_string(const Node& node) {
  if (node.type == Node::Type::String) return node.string;
  return std::unexpected(error_at(node, invalid_type(describe(node), "a string")));
}

std::expected<bool, JsonError> read_bool(const Node& node) {
  if (node.type == Node::Type::Bool) return node.boolean;
  return std::unexpected(error_at(node, invalid_type(describe(node), "a boolean")));
}

}  // namespace qim::formats::json
