// UTF-8 checks and the Unicode White_Space property.
#include "text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace qim::sys {

// Requires i < s.size(). For a well-formed sequence, len is its length. Otherwise len is the
// length of the longest prefix that could still start one (at least 1), so a caller advances past
// it. For example, E2 82 at the end of s gives {2, false}.
Utf8Seq utf8_seq_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  // Only the second byte has narrowed bounds: E0 needs A0..BF and F0 needs 90..BF to reject
  // overlong forms, ED stops at 9F to exclude surrogates, and F4 stops at 8F to stay at or below
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and bare continuation bytes 80..BF can never lead a sequence.
    return {1, false};
  }
  std::size_t j = i + 1;
  // If the second byte is out of range, j stays at i + 1. For example, E0 80 gives {1, false}, so
  // each of those bytes is handled separately.
  if (j < s.size() && b(j) >= lo && b(j) <= hi) {
    ++j;
    while (j < i + need && j < s.size() && (b(j) & 0xC0) == 0x80) ++j;
  }
  return {j - i, j - i == need};
}

namespace {
// Sixteen bytes as one vector of the compiler's, so that a block's test is a few vector instructions.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// How many of the `n` bytes at `p` lie in whole blocks of 64 before the first block with a byte whose
// high bit is set.
std::size_t ascii_blocks(const char* p, std::size_t n) {
  std::size_t i = 0;
  // Writing the test as n - i keeps it from underflowing, because i never exceeds n.
  for (; n - i >= 64; i += 64) {
    Bytes16 v[4];
    std::memcpy(v, p + i, sizeof v);
    // A byte of the OR has its high bit set only when the same byte does in one of the 64 inputs.
    const Bytes16 any = (v[0] | v[1]) | (v[2] | v[3]);
    std::uint64_t words[2];
    std::memcpy(words, &any, sizeof words);
    if (((words[0] | words[1]) & 0x8080808080808080ULL) != 0) break;
  }
  return i;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII are the common case: skip them 64 bytes at a time, then eight.
    i += ascii_blocks(s.data() + i, s.size() - i);
    // The 8-byte step stops at the first word holding a non-ASCII byte. The ASCII bytes before it
    // in that word then go one at a time through utf8_seq_at.
    while (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const Utf8Seq seq = utf8_seq_at(s, i);
    if (!seq.valid) return false;
    i += seq.len;
  }
  return true;
}

// Each ill-formed prefix reported by utf8_seq_at becomes a single U+FFFD, so the output is always
// well-formed.
std::string to_lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Seq seq = utf8_seq_at(s, i);
    if (seq.valid) {
      out.append(s.substr(i, seq.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the scalar at i and moves i past its bytes, which is past the ill-formed prefix when
// U+FFFD is returned. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const Utf8Seq seq = utf8_seq_at(s, i);
  const std::size_t at = i;
  i += seq.len;
  if (!seq.valid) return 0xFFFD;
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[at + k])); };
  switch (seq.len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Returns 0 for ill-formed input, because U+FFFD is not White_Space.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  std::size_t j = i;
  return is_white_space(next_scalar(s, j)) ? j - i : 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = white_space_len(s, start);
    if (len == 0) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last scalar.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    const std::size_t len = white_space_len(s, k);
    // For an ill-formed tail such as a lone 80, the scan from k stops short of end, so trimming
    // stops there.
    if (len == 0 || k + len != end) break;  // not White_Space, or an ill-formed tail
    end = k;
  }
  return s.substr(start, end - start);
}

// Picks the byte count from the scalar's range. For example, U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    // The C1 controls U+0080..U+009F are the two bytes C2 80..C2 9F, escaped like the C0 ones.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // In the format string, doubled braces produce literal braces around the hex value.
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // Any other byte, including the remaining non-ASCII ones, is copied unchanged.
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qim::sys
