// UTF-8 checks and the Unicode White_Space property, shared by every reader of text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qim::sys {

// What starts at s[i]: a well-formed UTF-8 sequence (valid), or else the maximal ill-formed subpart that
// a lossy decoder replaces with one U+FFFD. `len` is at least 1 for i < s.size().
struct Utf8Seq {
  std::size_t len;
  bool valid;
};
Utf8Seq utf8_seq_at(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with each ill-formed part replaced by U+FFFD: how bytes that should be text are shown.
std::string to_lossy_utf8(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the scalar value at s[i] and advances i past it; an ill-formed part reads as U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i);

// Byte length of the White_Space scalar starting at s[i], or 0 when none starts there.
std::size_t white_space_len(std::string_view s, std::size_t i);

// `s` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// `s` as a double-quoted literal with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\0", every other control of U+0000..U+001F and U+007F..U+009F as
// "\u{7f}", "\u{85}"). Bytes that are not UTF-8 pass unchanged.
std::string quoted(std::string_view s);

}  // namespace qim::sys
