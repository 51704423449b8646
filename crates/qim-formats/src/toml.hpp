// A TOML 1.0.0 reader that keeps what the manifest's reading rules need: each table's entries in the
// order of the text, byte ranges of keys and values, and faults with their key path and byte range.
//
// Shape: `Value` holds `std::vector<Value>` and a `Table` by value, and `Table` holds
// `std::vector<Entry>` with `Entry` defined after `Value`; std::vector allows an incomplete element type
// at the point of declaration, so no extra indirection is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qim::formats::toml {

// Byte range [start, end) in the text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

enum class DatetimeKind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

struct Datetime {
  DatetimeKind kind = DatetimeKind::OffsetDateTime;
  std::string text;  // as written in the document
};

struct Value;
struct Entry;

struct Table {
  // In the order of the text: for [a] then [a.b], `b` sits where it was first defined; dotted keys
  // likewise.
  std::vector<Entry> entries;
  bool is_inline = false;

  // The value under `key`, or null. Linear: tables read by records are small, and the parser keeps its
  // own index while building.
  const Value* find(std::string_view key) const;
};

enum class Type { String, Integer, Float, Boolean, Datetime, Array, Table };

struct Value {
  Type type = Type::String;
  // Byte range of the value as written; for a table made by a header, the header's range; for a table
  // made implicitly (by a dotted key or a deeper header), the range of the key that made it.
  Span span;
  std::string string;        // Type::String (decoded)
  std::int64_t integer = 0;  // Type::Integer
  double floating = 0;       // Type::Float
  bool boolean = false;      // Type::Boolean
  Datetime datetime;         // Type::Datetime
  std::vector<Value> array;  // Type::Array (also an array of tables)
  Table table;               // Type::Table
  bool is_array_of_tables = false;
};

struct Entry {
  std::string key;
  Span key_span;
  Value value;
};

struct Error {
  std::string message;
  std::string text;               // the document that was being read
  std::vector<std::string> keys;  // key path from the top-level table down to the fault, outermost first
  std::optional<Span> span;       // byte range of the fault, where known

  // The message, then the key path, the byte range with its line and column, and the text's line at
  // the range with a marker under it, one field a line.
  std::string to_string() const;
};

// The type's name in messages: "string", "integer", "float", "boolean", "datetime", "array", "table".
std::string_view type_name(Type t);

// Arrays and inline tables nested deeper than this are refused.
inline constexpr std::size_t MAX_NESTING = 128;

std::expected<Table, Error> parse(std::string_view text);

}  // namespace qim::formats::toml
