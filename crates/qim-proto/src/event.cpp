// Reading and writing event envelopes.
#include "event.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "text.hpp"

// QIM_EVENT_PORTABLE builds the plain scan alone, so that tests can run it where SSE2 exists.
#if defined(__SSE2__) && !defined(QIM_EVENT_PORTABLE)
#include <emmintrin.h>
#define QIM_EVENT_SSE2 1
#else
#define QIM_EVENT_SSE2 0
#endif

namespace qim::proto {
namespace {

constexpr std::string_view OPEN_TAG = "<EVENT";
constexpr std::string_view CLOSE_TAG = "</EVENT>";

std::size_t find_byte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + from, c, s.size() - from);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
}

// ---- the unescaping scan ----
//
// The escapes are defined as ordered passes ("<br>" first for bodies, then "&lt;", "&gt;", "&quot;",
// "&amp;"), each over the previous pass's output. One left-to-right pass gives the same text: every
// pattern starts with a byte ('<' or '&') that occurs nowhere else in any pattern, so matches in the
// input never overlap, and no replacement yields a byte that could start or complete a later pattern
// ('&' comes only from the last one). Doing it in one pass keeps a 16 MiB body to a single copy.
//
// The pass reads 64-byte blocks into a bit mask of their '&' (and, for bodies, '<') bytes. Because no
// pattern holds a second '&' or '<', every set bit starts an escape or stands for itself, and no bit
// falls inside an escape already taken: the bits can be taken in order without looking back. Each
// escape is told by one compare of the 8 bytes at its start, and the text goes through a pointer into
// a buffer of the input's length, which the output never outgrows (every escape is longer than what it
// stands for).

using Word = std::uint64_t;

constexpr std::size_t BLOCK = 64;
// Bytes past a block that the block's work may read and write: the 8 of an escape's compare word, and
// up to 31 of a run's fixed-size moves. A block is taken only when that many bytes of input follow it,
// and the output never runs ahead of the input, so even these stay inside a buffer of the input's
// length.
constexpr std::size_t SLACK = 32;

// 8 bytes from `p`, the first in the lowest bits whatever the machine's byte order.
Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The bytes of `text` as load_word would see them, the rest zero.
constexpr Word word_of(std::string_view text) {
  Word w = 0;
  for (std::size_t k = 0; k < text.size(); ++k) w |= Word{static_cast<unsigned char>(text[k])} << (8 * k);
  return w;
}

constexpr Word low_bytes(std::size_t n) {
  return (Word{1} << (8 * n)) - 1;
}

struct BlockScan {
  std::uint64_t marks;  // bit k: byte k starts an escape
  bool ascii;           // no byte of the block is above 0x7F
};

#if QIM_EVENT_SSE2
// Four 16-byte compares and their byte masks (every x86-64 has SSE2).
template <bool LineBreaks>
[[gnu::always_inline]] inline BlockScan scan_block(const char* p) {
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i lt = _mm_set1_epi8('<');
  std::uint64_t marks = 0;
  __m128i seen = _mm_setzero_si128();
#pragma GCC unroll 4
  for (std::size_t k = 0; k < BLOCK / 16; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i hits = _mm_cmpeq_epi8(v, amp);
    if constexpr (LineBreaks) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, lt));
    marks |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(hits))} << (16 * k);
    seen = _mm_or_si128(seen, v);
  }
  return {marks, _mm_movemask_epi8(seen) == 0};
}
#else
// The portable scan: eight words, each turned into eight mask bits.
constexpr Word ONES = 0x0101010101010101ULL;
constexpr Word HIGH_BITS = ONES * 0x80;
constexpr Word LOW_BITS = ONES * 0x7F;

// The high bit of every byte of `w` that equals `c`. Exact: the low seven bits of each byte are added
// apart from its high bit, so no carry crosses into the next byte.
constexpr Word bytes_equal(Word w, char c) {
  const Word t = w ^ (ONES * static_cast<unsigned char>(c));
  return ~(((t & LOW_BITS) + LOW_BITS) | t) & HIGH_BITS;
}

// The eight high bits of `bits` as bits 0..7, byte 0's first: the multiplier moves the high bit of byte
// k to bit 56 + k, and no two partial products meet there.
constexpr std::uint64_t gather_high_bits(Word bits) {
  return ((bits >> 7) * 0x0102040810204080ULL) >> 56;
}

template <bool LineBreaks>
[[gnu::always_inline]] inline BlockScan scan_block(const char* p) {
  std::uint64_t marks = 0;
  Word seen = 0;
#pragma GCC unroll 8
  for (std::size_t k = 0; k < BLOCK / 8; ++k) {
    const Word w = load_word(p + 8 * k);
    Word hits = bytes_equal(w, '&');
    if constexpr (LineBreaks) hits |= bytes_equal(w, '<');
    marks |= gather_high_bits(hits) << (8 * k);
    seen |= w;
  }
  return {marks, (seen & HIGH_BITS) == 0};
}
#endif

// The escape that the byte after an '&' or '<' may begin: its text as a word, the mask of its length,
// and what it stands for. The patterns' second bytes differ ('l', 'g', 'q', 'a', 'b'), so that byte
// picks the one candidate and one word compare settles it; the compare takes in the first byte too,
// so "&br>" or "<lt;" match nothing.
struct Escape {
  // Where no escape has that second byte: a first byte of zero, which an escape never has.
  Word text = 0;
  Word mask = 0xFF;
  std::size_t len = 1;
  char stands_for = 0;
};

constexpr Escape escape_for(std::string_view text, char stands_for) {
  return {word_of(text), low_bytes(text.size()), text.size(), stands_for};
}

constexpr std::array<Escape, 256> ESCAPES = [] {
  std::array<Escape, 256> table{};
  table['l'] = escape_for("&lt;", '<');
  table['g'] = escape_for("&gt;", '>');
  table['q'] = escape_for("&quot;", '"');
  table['a'] = escape_for("&amp;", '&');
  table['b'] = escape_for("<br>", '\n');
  return table;
}();

// The character that the escape at `p` (an '&', or a '<' in a body) stands for, and the escape's
// length; a lone '&' or '<' stands for itself. Reads 8 bytes; bytes past the text must not complete
// a pattern (zero padding does not). Attribute text reaches here only with '&', which never matches
// "<br>".
[[gnu::always_inline]] inline std::pair<char, std::size_t> decode_escape(const char* p) {
  const Word w = load_word(p);
  const Escape& e = ESCAPES[static_cast<unsigned char>(p[1])];
  // A miss is a lone '&' or '<', which stands for itself.
  const bool hit = (w & e.mask) == e.text;
  return {hit ? e.stands_for : p[0], hit ? e.len : 1};
}

// Copies a run of plain text. Short runs, the rule between escapes, go as one fixed 16-byte move and
// longer ones up to a few hundred bytes as 32-byte moves; these read and write up to SLACK - 1 bytes
// past the run. Longer runs are left to memcpy.
[[gnu::always_inline]] inline char* copy_run(char* dst, const char* src, std::size_t len) {
  constexpr std::size_t SHORT = 16;
  std::memcpy(dst, src, SHORT);
  if (len > SHORT) [[unlikely]] {
    if (len <= 8 * SLACK) {
      for (std::size_t k = SHORT; k < len; k += SLACK) std::memcpy(dst + k, src + k, SLACK);
    } else {
      std::memcpy(dst, src, len);
    }
  }
  return dst + len;
}

// Checks s[from..) as UTF-8 up to at least `until` and gives where the last sequence it read ends, or
// npos at the first ill-formed part. A sequence may run past `until` into the next block.
std::size_t check_utf8_from(std::string_view s, std::size_t from, std::size_t until) {
  std::size_t i = from;
  while (i < until && i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const sys::Utf8Seq seq = sys::utf8_seq_at(s, i);
    if (!seq.valid) return std::string_view::npos;
    i += seq.len;
  }
  return i;
}

// Unescapes `s` into `out` (room for s.size() bytes) and gives the output's length, or npos
// when CheckUtf8 and `s` is not valid UTF-8. Blocks of ASCII alone need no UTF-8 check; a block with
// other bytes is checked where the check has not already reached.
template <bool LineBreaks, bool CheckUtf8>
std::size_t unescape_into(std::string_view s, char* out) {
  const char* const src = s.data();
  const std::size_t n = s.size();
  char* dst = out;
  std::size_t i = 0;        // input up to here is written out
  std::size_t checked = 0;  // input up to here is known to be valid UTF-8
  std::size_t b = 0;
  for (; n >= BLOCK + SLACK && b <= n - BLOCK - SLACK; b += BLOCK) {
    const BlockScan scan = scan_block<LineBreaks>(src + b);
    if constexpr (CheckUtf8) {
      if (!scan.ascii && checked < b + BLOCK) {
        checked = check_utf8_from(s, std::max(checked, b), b + BLOCK);
        if (checked == std::string_view::npos) return std::string_view::npos;
      }
    }
    for (std::uint64_t marks = scan.marks; marks != 0; marks &= marks - 1) {
      const std::size_t j = b + static_cast<unsigned>(std::countr_zero(marks));
      dst = copy_run(dst, src + i, j - i);
      const auto [c, used] = decode_escape(src + j);
      *dst++ = c;
      i = j + used;
    }
  }
  if constexpr (CheckUtf8) {
    if (check_utf8_from(s, std::max(checked, b), n) == std::string_view::npos) return std::string_view::npos;
  }
  // The last bytes, fewer than a block and its slack, byte by byte from a zero-padded copy. An escape
  // taken in the last block may already reach past `b`; the run before `b` is copied exactly, as the
  // input may end within SLACK bytes of it.
  if (i < b) {
    std::memcpy(dst, src + i, b - i);
    dst += b - i;
    i = b;
  }
  char tail[BLOCK + 2 * SLACK] = {};
  const std::size_t m = n - i;
  std::memcpy(tail, src + i, m);
  for (std::size_t k = 0; k < m;) {
    if (tail[k] == '&' || (LineBreaks && tail[k] == '<')) {
      const auto [c, used] = decode_escape(tail + k);
      *dst++ = c;
      k += used;
    } else {
      *dst++ = tail[k++];
    }
  }
  return static_cast<std::size_t>(dst - out);
}

// The unescaped text, or nothing when CheckUtf8 and `s` is not valid UTF-8.
template <bool LineBreaks, bool CheckUtf8>
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  std::size_t len = 0;
#if defined(__cpp_lib_string_resize_and_overwrite)
  out.resize_and_overwrite(s.size(), [&](char* buf, std::size_t) {
    len = unescape_into<LineBreaks, CheckUtf8>(s, buf);
    return len == std::string_view::npos ? 0 : len;
  });
#else
  out.resize(s.size());
  len = unescape_into<LineBreaks, CheckUtf8>(s, out.data());
  out.resize(len == std::string_view::npos ? 0 : len);
#endif
  if (len == std::string_view::npos) return std::nullopt;
  return out;
}

std::string escape(std::string_view s, bool line_breaks) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        if (line_breaks) {
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// parse_attrs on text already known to be valid UTF-8.
std::vector<Attr> read_attrs(std::string_view s) {
  std::vector<Attr> attrs;
  std::size_t cursor = 0;
  for (;;) {
    const std::size_t eq = s.find("=\"", cursor);
    if (eq == std::string_view::npos) break;
    const std::string_view lead = s.substr(cursor, eq - cursor);
    const std::size_t blank = lead.find_last_of(" \t");
    const std::size_t key_start = blank == std::string_view::npos ? 0 : blank + 1;
    const std::string_view key = sys::trim_white_space(lead.substr(key_start));
    const std::size_t value_start = eq + 2;
    const std::size_t close = find_byte(s, '"', value_start);
    if (close == std::string_view::npos) break;
    if (!key.empty()) {
      attrs.emplace_back(std::string(key), unescape_attr(s.substr(value_start, close - value_start)));
    }
    cursor = close + 1;
  }
  return attrs;
}

}  // namespace

std::optional<Event> parse_event(std::string_view text) {
  // Validity is checked in pieces: the text around the body here, the body within its unescaping
  // scan. The pieces meet at ASCII bytes (the tag's '>' and the closing tag's '<'), which never sit
  // inside a multi-byte sequence, so the text is valid exactly when every piece is. Until then the
  // text may be ill-formed; the steps before the checks only look at it, and whatever they make of an
  // ill-formed text, the checks then refuse it.
  const std::string_view trimmed = sys::trim_white_space(text);
  if (!trimmed.starts_with(OPEN_TAG)) return std::nullopt;
  const std::string_view rest = trimmed.substr(OPEN_TAG.size());
  // "<EVENT-..." is a different tag that merely shares the prefix.
  if (rest.starts_with('-')) return std::nullopt;
  const std::size_t tag_end = find_byte(rest, '>', 0);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view remainder = rest.substr(tag_end + 1);
  if (!remainder.ends_with(CLOSE_TAG)) return std::nullopt;
  const std::string_view inner = remainder.substr(0, remainder.size() - CLOSE_TAG.size());
  const auto body_at = static_cast<std::size_t>(inner.data() - text.data());
  if (!sys::is_valid_utf8(text.substr(0, body_at)) ||
      !sys::is_valid_utf8(text.substr(body_at + inner.size())))
    return std::nullopt;

  auto body = unescape<true, true>(inner);
  if (!body) return std::nullopt;
  Event event;
  event.attrs = read_attrs(rest.substr(0, tag_end));
  const auto type =
      std::find_if(event.attrs.begin(), event.attrs.end(), [](const Attr& a) { return a.first == "type"; });
  if (type != event.attrs.end()) event.kind = type->second;
  event.body = std::move(*body);
  return event;
}

std::vector<Attr> parse_attrs(std::string_view attr_text) {
  if (!sys::is_valid_utf8(attr_text)) return {};
  return read_attrs(attr_text);
}

std::string unescape_attr(std::string_view text) {
  return *unescape<false, false>(text);
}
std::string unescape_body(std::string_view text) {
  return *unescape<true, false>(text);
}
std::string escape_attr(std::string_view text) {
  return escape(text, false);
}
std::string escape_body(std::string_view text) {
  return escape(text, true);
}

std::string write_event(std::span<const Attr> attrs, std::string_view body) {
  std::string out(OPEN_TAG);
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_body(body);
  out += CLOSE_TAG;
  return out;
}

}  // namespace qim::proto
