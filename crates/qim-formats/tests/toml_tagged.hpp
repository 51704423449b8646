// The tagged JSON form of a TOML document that the language-neutral TOML test suite uses: tables as
// objects, arrays as arrays, every other value as {"type": T, "value": "text"}.
#pragma once

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "toml.hpp"

namespace qim::formats::toml::tagged {

// Builds one scalar as {"type", "value"}. Because ordered_json keeps insertion order, "type" is
// always dumped before "value".
inline nlohmann::ordered_json leaf(std::string_view type, std::string value) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = type;
  j["value"] = std::move(value);
  return j;
}

// Declared ahead because a Value that holds a table recurses into the Table overload, and the
// Table overload recurses back into the Value overload for each entry.
inline nlohmann::ordered_json to_json(const Table& t);

inline nlohmann::ordered_json to_json(const Value& v) {
  switch (v.type) {
    case Type::String:
      return leaf("string", v.string);
    case Type::Integer:
      return leaf("integer", std::to_string(v.integer));
    case Type::Float:
      // NaN and the infinities get fixed spellings, and the sign of NaN is dropped. Finite values
      // go through fmt's shortest form, so -1.05 becomes "-1.05".
      if (std::isnan(v.floating)) return leaf("float", "nan");
      if (std::isinf(v.floating)) return leaf("float", v.floating < 0 ? "-inf" : "inf");
      return leaf("float", fmt::format("{}", v.floating));
    case Type::Boolean:
      return leaf("bool", v.boolean ? "true" : "false");
    case Type::Datetime: {
      // OffsetDateTime is the one kind with no test below, so it keeps the plain "datetime" tag.
      // The stored text is passed on unchanged.
      std::string_view kind = "datetime";
      if (v.datetime.kind == DatetimeKind::LocalDateTime) kind = "datetime-local";
      if (v.datetime.kind == DatetimeKind::LocalDate) kind = "date-local";
      if (v.datetime.kind == DatetimeKind::LocalTime) kind = "time-local";
      return leaf(kind, v.datetime.text);
    }
    case Type::Array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const Value& e : v.array) a.push_back(to_json(e));
      return a;
    }
    case Type::Table:
      return to_json(v.table);
  }
  // Reached only when the type matches none of the cases above, and gives JSON null.
  return nullptr;
}

inline nlohmann::ordered_json to_json(const Table& t) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Keys come out in the table's entry order, which is the order of the text, because ordered_json
  // keeps insertion order.
  for (const Entry& e : t.entries) o[e.key] = to_json(e.value);
  return o;
}

}  // namespace qim::formats::toml::tagged
