// The message texts that every record reader (JSON and TOML) reports for a faulty record.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qim::formats {

// "missing field `{}`"
std::string missing_field(std::string_view field);
// "duplicate field `{}`"
std::string duplicate_field(std::string_view field);
// "invalid length {}, expected {}"
std::string invalid_length(std::size_t found, std::string_view expected);
// "invalid type: {}, expected {}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {}, expected {}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `{}`, expected ..." in its none / one / two / three-or-more forms:
// "there are no variants", "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view variant, const std::string_view* expected, std::size_t count);

// "struct {} with {} elements" (" element" for one): the positional form's expected text.
std::string struct_with(std::string_view name, std::size_t fields);
// "struct {}": the expected text for a value of the wrong type.
std::string struct_named(std::string_view name);

// Descriptions of a value found: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"" (quoted and escaped), "sequence", "map".
std::string describe_null();
std::string describe_bool(bool v);
std::string describe_integer(long long v);
std::string describe_unsigned(unsigned long long v);
std::string describe_float(double v);
std::string describe_string(std::string_view v);
std::string describe_sequence();
std::string describe_map();

}  // namespace qim::formats
