// The TOML reader over arbitrary bytes: it must never crash, and what it accepts must hold together
// (unique keys per table, byte ranges inside the text, decoded strings in valid UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "text.hpp"
#include "toml.hpp"

namespace {

using qim::formats::toml::Span;
using qim::formats::toml::Table;
using qim::formats::toml::Type;
using qim::formats::toml::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_span(Span s, std::size_t size) {
  check(s.start <= s.end && s.end <= size);
}

void check_value(const Value& v, std::size_t size);

void check_table(const Table& t, std::size_t size) {
  std::unordered_set<std::string_view> seen;
  for (const auto& e : t.entries) {
    check(seen.insert(e.key).second);
    check(qim::sys::is_valid_utf8(e.key));
    check_span(e.key_span, size);
    check_value(e.value, size);
  }
}

void check_value(const Value& v, std::size_t size) {
  check_span(v.span, size);
  switch (v.type) {
    case Type::String:
      check(qim::sys::is_valid_utf8(v.string));
      break;
    case Type::Array:
      for (const Value& e : v.array) check_value(e, size);
      break;
    case Type::Table:
      check_table(v.table, size);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = qim::formats::toml::parse(text);
  if (doc) {
    check_table(*doc, size);
  } else {
    const auto& e = doc.error();
    check(!e.message.empty());
    if (e.span) check_span(*e.span, size);
    check(!e.to_string().empty());
  }
  return 0;
}
