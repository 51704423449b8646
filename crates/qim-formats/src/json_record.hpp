// JSON record reading. Text is read in one pass of nlohmann's SAX parser that builds dynamic values
// (nlohmann::ordered_json) where a record holds one, and checks each record as its keys and values go by,
// so a repeated field is refused and a fault is placed where it stands; the same record readers run
// over dynamic values, which hold each key once and no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "json_release.hpp"
#include "messages.hpp"

namespace qim::formats::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a text may have.
inline constexpr std::size_t MAX_DEPTH = 128;
inline constexpr std::size_t NO_POS = std::numeric_limits<std::size_t>::max();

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

// A failure found in a dynamic value, or whose place the caller fills in.
inline JsonError failure(std::string message) {
  return JsonError{std::move(message), NO_POS, {}, {}};
}

// Parses one strict JSON value (RFC 8259; white space around it allowed, nothing else, a NUL included;
// no byte-order mark; nesting at most MAX_DEPTH). Of a repeated key the last value wins, at the place
// of the first. A failure carries line and column. The value is the caller's, as a plain value: a
// holder of text from outside keeps it in an OwnedValue.
std::expected<Value, JsonError> parse(std::string_view text);

// What one of nlohmann's exceptions says, without the library's "[json.exception...]" code and, for a
// parse error, without its own position (ours is added to the message instead).
std::string library_message(const nlohmann::json::exception& e);

// The value found, as messages describe it: null, boolean `true`, integer `5`, string "x", sequence, map...
std::string describe(const Value& value);

// Field readers: the value as the field's type, or the invalid-type / invalid-value failure.
std::expected<std::uint32_t, JsonError> read_u32(const Value& value);
std::expected<std::uint64_t, JsonError> read_u64(const Value& value);
std::expected<std::string, JsonError> read_string(const Value& value);
std::expected<bool, JsonError> read_bool(const Value& value);

// An optional field: null is absent, anything else is read with `read`.
template <class Read>
auto read_optional(const Value& value, Read&& read)
    -> std::expected<std::optional<typename std::invoke_result_t<Read, const Value&>::value_type>,
                     JsonError> {
  using T = typename std::invoke_result_t<Read, const Value&>::value_type;
  if (value.is_null()) return std::optional<T>{};
  auto v = read(value);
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

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  bool required;  // a missing required field is "missing field `{}`"
  // The field holds this record (or null): text readers check its fields where they stand.
  const RecordSpec* record = nullptr;
};

// Reads field `index` of a record from its value as the record's reader does, into nothing: how text
// readers place a fault inside a record that is a field of another.
using FieldCheck = std::expected<void, JsonError> (*)(std::size_t index, const Value& value);

struct RecordSpec {
  std::string_view name;              // "InfoJson": messages say "struct InfoJson"
  std::span<const FieldSpec> fields;  // declared order, at most 64
  std::size_t min_elements;           // the positional form needs at least this many elements
  FieldCheck check = nullptr;         // set for records that are fields of others
};

// The declared index of `key`, or spec.fields.size() when it names no field.
std::size_t field_index(const RecordSpec& spec, std::string_view key);
// The first required field (declared order) whose bit is not set in `seen`, or nothing.
std::optional<std::string_view> first_missing(const RecordSpec& spec, std::uint64_t seen);

// Reads a record from a dynamic value: an object (keys matched exactly, unknown keys skipped, missing
// required fields named in declared order once the object has been read) or an array of the field
// values in declared order (fewer than min_elements or more than the fields: "invalid length {},
// expected struct X with N elements"). Any other value: "invalid type: {}, expected struct X".
// `read_field(index, value)` stores one field and returns its failure, if any. Failures carry no position.
template <class ReadField>
std::expected<void, JsonError> read_record(const Value& value, const RecordSpec& spec,
                                           ReadField&& read_field) {
  const std::size_t count = spec.fields.size();
  if (value.is_object()) {
    std::uint64_t seen = 0;
    for (const auto& [key, v] : value.get_ref<const Value::object_t&>()) {
      const std::size_t index = field_index(spec, key);
      if (index == count) continue;
      seen |= std::uint64_t{1} << index;
      std::expected<void, JsonError> r = read_field(index, v);
      if (!r) return r;
    }
    if (auto missing = first_missing(spec, seen)) return std::unexpected(failure(missing_field(*missing)));
    return {};
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < n && i < count; ++i) {
      std::expected<void, JsonError> r = read_field(i, value[i]);
      if (!r) return r;
    }
    if (n < spec.min_elements || n > count)
      return std::unexpected(failure(invalid_length(n, struct_with(spec.name, count))));
    return {};
  }
  return std::unexpected(failure(invalid_type(describe(value), struct_named(spec.name))));
}

// A field reader handed to the text reader: `call(self, index, value)`; the value may be moved from.
struct FieldReader {
  void* self;
  std::expected<void, JsonError> (*call)(void* self, std::size_t index, Value& value);
};

// Text handed to the reader piece by piece as it arrives, so that bytes become values in the one pass
// that receives them. Each call gives the next piece; an empty one ends the text.
class TextSource {
 public:
  virtual ~TextSource() = default;
  virtual std::string_view next() = 0;
};

// Reads the record of `spec` from JSON text in one pass with the rules of read_record, except that every
// key is seen as written (a field named twice: "duplicate field `{}`", before its second value is read);
// each field's value is handed to `read_field` once it ends. A failure, of the text or of the record,
// carries its line and column; a fault of the text wins over one of the record.
std::expected<void, JsonError> read_source_record(TextSource& source, const RecordSpec& spec,
                                                  FieldReader read_field);

template <class ReadField>
std::expected<void, JsonError> read_source(TextSource& source, const RecordSpec& spec,
                                           ReadField&& read_field) {
  using F = std::remove_reference_t<ReadField>;
  FieldReader reader{const_cast<void*>(static_cast<const void*>(std::addressof(read_field))),
                     [](void* self, std::size_t index, Value& value) -> std::expected<void, JsonError> {
                       return (*static_cast<F*>(self))(index, value);
                     }};
  return read_source_record(source, spec, reader);
}

// A text held whole: one piece.
class WholeText final : public TextSource {
 public:
  explicit WholeText(std::string_view text) : text_(text) {}
  std::string_view next() override { return std::exchange(text_, std::string_view()); }

 private:
  std::string_view text_;
};

template <class ReadField>
std::expected<void, JsonError> read_text(std::string_view text, const RecordSpec& spec,
                                         ReadField&& read_field) {
  WholeText source(text);
  return read_source(source, spec, std::forward<ReadField>(read_field));
}

// Reads a record from a dynamic value with `read`; failures carry no position.
template <class Read>
auto read_value(const Value& value, Read&& read) -> std::invoke_result_t<Read, const Value&> {
  auto r = read(value);
  if (!r) r.error().offset = NO_POS;
  return r;
}

}  // namespace qim::formats::json
