// JSON record reading. Text is parsed into a tree that keeps every key as written, repeated ones included,
// and where each value ends, so record readers can refuse a repeated field and say where a fault is; the
// same readers run over dynamic values (nlohmann::ordered_json), which hold each key once and no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "messages.hpp"

namespace qim::formats::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a text may have.
inline constexpr std::size_t MAX_DEPTH = 128;
inline constexpr std::size_t NO_POS = std::numeric_limits<std::size_t>::max();

struct Member;

struct Node {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: integers from 0 up
  std::int64_t signed_value = 0;     // Signed: negative integers
  double float_value = 0;
  std::string string;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, every key in the order written, repeated keys kept
  std::size_t end = NO_POS;     // byte offset just past the value in its text
};

struct Member {
  std::string key;
  std::size_t key_end = NO_POS;  // byte offset just past the key
  Node value;
};

// A reading failure. `offset` is where in the text it was found; `line` and `column` are filled from it
// by the text entry points (column = bytes of that line read up to and including the fault).
struct JsonError {
  std::string message;
  std::size_t offset = NO_POS;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // "{message} at line {line} column {column}" for text, the bare message for a dynamic value.
  std::string to_string() const;
};

// The error `message` located at the end of `at`.
JsonError error_at(const Node& at, std::string message);

// Parses one strict JSON value (RFC 8259; white space around it allowed, nothing else; no byte-order
// mark; nesting at most MAX_DEPTH). A failure carries line and column.
std::expected<Node, JsonError> parse(std::string_view text);

// The tree of a dynamic value (no positions).
Node from_value(const Value& value);
// The dynamic value of a tree; of a repeated key the last value wins, at the place of the first.
Value to_value(const Node& node);

// The value found, as messages describe it: null, boolean `true`, integer `5`, string "x", sequence, map...
std::string describe(const Node& node);

// Field readers: the value as the field's type, or the invalid-type / invalid-value failure.
std::expected<std::uint32_t, JsonError> read_u32(const Node& node);
std::expected<std::uint64_t, JsonError> read_u64(const Node& node);
std::expected<std::string, JsonError> read_string(const Node& node);
std::expected<bool, JsonError> read_bool(const Node& node);

// An optional field: null is absent, anything else is read with `read`.
template <class Read>
auto read_optional(const Node& node, Read&& read)
    -> std::expected<std::optional<typename std::invoke_result_t<Read, const Node&>::value_type>, JsonError> {
  using T = typename std::invoke_result_t<Read, const Node&>::value_type;
  if (node.type == Node::Type::Null) return std::optional<T>{};
  auto v = read(node);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(std::move(*v));
}

// Stores a field reader's value into `field`, or passes its failure on: the body of most record fields.
template <class T, class U>
std::expected<void, JsonError> assign(std::expected<T, JsonError> read, U& field) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

struct FieldSpec {
  std::string_view name;
  bool required;  // a missing required field is "missing field `{}`"
};

struct RecordSpec {
  std::string_view name;              // "InfoJson": messages say "struct InfoJson"
  std::span<const FieldSpec> fields;  // declared order
  std::size_t min_elements;           // the positional form needs at least this many elements
};

// Reads a record: an object (keys matched exactly, unknown keys skipped, a repeated field refused before
// its value is read, missing required fields named in declared order once the object has been read) or
// an array of the field values in declared order (fewer than min_elements or more than the fields:
// "invalid length {}, expected struct X with N elements"). Any other value: "invalid type: {}, expected
// struct X". `read_field(index, value)` stores one field and returns its failure, if any.
template <class ReadField>
std::expected<void, JsonError> read_record(const Node& node, const RecordSpec& spec, ReadField&& read_field) {
  const std::size_t count = spec.fields.size();
  if (node.type == Node::Type::Object) {
    std::vector<bool> seen(count, false);
    for (const Member& m : node.members) {
      std::size_t index = 0;
      while (index < count && spec.fields[index].name != m.key) ++index;
      if (index == count) continue;
      if (seen[index]) {
        JsonError e{duplicate_field(spec.fields[index].name), m.key_end, {}, {}};
        return std::unexpected(std::move(e));
      }
      seen[index] = true;
      std::expected<void, JsonError> r = read_field(index, m.value);
      if (!r) return r;
    }
    for (std::size_t i = 0; i < count; ++i)
      if (spec.fields[i].required && !seen[i])
        return std::unexpected(error_at(node, missing_field(spec.fields[i].name)));
    return {};
  }
  if (node.type == Node::Type::Array) {
    const std::size_t n = node.items.size();
    for (std::size_t i = 0; i < n && i < count; ++i) {
      std::expected<void, JsonError> r = read_field(i, node.items[i]);
      if (!r) return r;
    }
    if (n < spec.min_elements || n > count)
      return std::unexpected(error_at(node, invalid_length(n, struct_with(spec.name, count))));
    return {};
  }
  return std::unexpected(error_at(node, invalid_type(describe(node), struct_named(spec.name))));
}

// Fills line and column of a failure found in `text`.
JsonError locate(std::string_view text, JsonError error);

// Reads a record of type T from JSON text with `read` (const Node& -> std::expected<T, JsonError>); a
// failure, of the text or of the record, carries its line and column.
template <class Read>
auto read_text(std::string_view text, Read&& read) -> std::invoke_result_t<Read, const Node&> {
  std::expected<Node, JsonError> node = parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  auto r = read(*node);
  if (!r) return std::unexpected(locate(text, std::move(r.error())));
  return r;
}

// Reads a record from a dynamic value with `read`; failures carry no position.
template <class Read>
auto read_value(const Value& value, Read&& read) -> std::invoke_result_t<Read, const Node&> {
  Node node = from_value(value);
  auto r = read(node);
  if (!r) r.error().offset = NO_POS;
  return r;
}

}  // namespace qim::formats::json
