// The shared message texts of the record readers.
#include "messages.hpp"

#include <cmath>

#include <fmt/format.h>

#include "text.hpp"

namespace qim::formats {

// read_record reports this once the whole object has been read, naming the first required field in
// declared order that never appeared.
std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

// read_record pairs it with struct_with: an array of 2 elements for a struct X of 3 fields gives
// "invalid length 2, expected struct X with 3 elements".
std::string invalid_length(std::size_t found, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", found, expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

// `expected` must point at `count` names; the wording follows the count, so three names a, b, c
// give "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, const std::string_view* expected, std::size_t count) {
  std::string out = fmt::format("unknown variant `{}`, ", variant);
  if (count == 0) return out + "there are no variants";
  if (count == 1) return out + fmt::format("expected `{}`", expected[0]);
  if (count == 2) return out + fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  out += "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant(variant, expected.begin(), expected.size());
}

std::string struct_with(std::string_view name, std::size_t fields) {
  // Only a count of 1 drops the plural s, so 0 reads "0 elements".
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string struct_named(std::string_view name) {
  return fmt::format("struct {}", name);
}

std::string describe_null() {
  return "null";
}
std::string describe_bool(bool v) {
  return fmt::format("boolean `{}`", v);
}
std::string describe_integer(long long v) {
  return fmt::format("integer `{}`", v);
}
// Signed and unsigned both read "integer", so the message does not show which type held the
// number.
std::string describe_unsigned(unsigned long long v) {
  return fmt::format("integer `{}`", v);
}

std::string describe_float(double v) {
  // Shortest round-trip form; a whole number keeps a ".0" so it still reads as floating point.
  std::string s;
  // NaN and the infinities are named directly and skip the ".0" check.
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v < 0 ? "-inf" : "inf";
  } else {
    s = fmt::format("{}", v);
    // 5.0 formats as "5" and becomes "5.0"; text that already holds a point or an exponent is kept
    // as it is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  }
  return fmt::format("floating point `{}`", s);
}

std::string describe_string(std::string_view v) {
  return "string " + sys::quoted(v);
}
std::string describe_sequence() {
  return "sequence";
}
std::string describe_map() {
  return "map";
}

}  // namespace qim::formats
