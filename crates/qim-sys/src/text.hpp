// UTF-8 checks and the Unicode White_Space property, shared by every reader of text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qim::sys {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the scalar value at s[i] of valid UTF-8 text and advances i past it.
char32_t next_scalar(std::string_view s, std::size_t& i);

// Byte length of the White_Space scalar starting at s[i], or 0 when none starts there. `s` is valid UTF-8.
std::size_t white_space_len(std::string_view s, std::size_t i);

// `s` without leading and trailing White_Space; `s` is valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// `s` as a double-quoted literal with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\0", other controls as "\u{7f}").
std::string quoted(std::string_view s);

}  // namespace qim::sys
