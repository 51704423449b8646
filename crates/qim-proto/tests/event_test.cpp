// Event envelope reading and writing: the envelope rules, the escapes and the writer's round trip.
#include "event.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace qim::proto {

// Readable failures for the table of cases.
void PrintTo(const Event& e, std::ostream* os) {
  *os << "Event{kind=" << (e.kind ? *e.kind : "<absent>") << ", attrs=[";
  // Each attribute prints as a parenthesised key and value, so a repeated key stays visible; gtest
  // finds this function through argument-dependent lookup when an EXPECT_EQ on an
  // std::optional<Event> fails.
  for (const auto& [k, v] : e.attrs) *os << "(" << k << ", " << v << ")";
  *os << "], body=" << e.body << "}";
}

namespace {

// One row of the table: a name that becomes the gtest case name, the input text, and the Event
// expected, or nullopt when the text must not be read as an envelope.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Event> expected;
};

// Builds an Event in field order (kind, attrs, body) to keep rows short; kind is given apart from
// attrs, so each row states both the attribute list and which value parse_event must take as kind.
Event ev(std::optional<std::string> kind, std::vector<Attr> attrs, std::string body) {
  return Event{std::move(kind), std::move(attrs), std::move(body)};
}

// The rows cover the envelope's bounds (blanks outside, text after the close tag, missing ends),
// how the attribute text is cut and read, which attribute gives the kind, the body escapes and
// invalid UTF-8.
std::vector<ParseCase> parse_cases() {
  return {
      {"user_msg_with_blanks_around", "  <EVENT type=\"user-msg\">ship it now</EVENT>\n",
       ev("user-msg", {{"type", "user-msg"}}, "ship it now")},
      {"plain_text", "do this", std::nullopt},
      {"lower_case_tags", "<event type=\"x\">b</event>", std::nullopt},
      {"dash_after_open_tag", "<EVENT-x type=\"x\">b</EVENT>", std::nullopt},
      {"no_attributes", "<EVENT>the body</EVENT>", ev(std::nullopt, {}, "the body")},
      {"letter_as_attribute_text", "<EVENTx>b</EVENT>", ev(std::nullopt, {}, "b")},
      {"text_after_close_tag", "<EVENT type=\"a\">b</EVENT> x", std::nullopt},
      {"no_close_tag", "<EVENT type=\"a\">b", std::nullopt},
      {"no_tag_end", "<EVENT type=\"a\"", std::nullopt},
      {"open_tag_only", "<EVENT", std::nullopt},
      {"close_tag_inside_body", "<EVENT type=\"a\">x</EVENT>y</EVENT>",
       ev("a", {{"type", "a"}}, "x</EVENT>y")},
      {"close_tag_as_attribute_text", "<EVENT</EVENT>", std::nullopt},
      {"empty_body", "<EVENT type=\"a\"></EVENT>", ev("a", {{"type", "a"}}, "")},
      {"body_not_trimmed", "<EVENT> b\n </EVENT>", ev(std::nullopt, {}, " b\n ")},
      {"unicode_white_space_trimmed", "\u3000\u2029<EVENT>b</EVENT>\u0085\u00a0", ev(std::nullopt, {}, "b")},
      {"two_type_attributes", "<EVENT type=\"first\" type=\"second\">b</EVENT>",
       ev("first", {{"type", "first"}, {"type", "second"}}, "b")},
      {"kind_is_exact_key_only", "<EVENT Type=\"a\" xtype=\"b\">b</EVENT>",
       ev(std::nullopt, {{"Type", "a"}, {"xtype", "b"}}, "b")},
      {"plain_gt_in_value_cuts_tag", "<EVENT type=\"a>b\" from=\"c\">body</EVENT>",
       ev(std::nullopt, {}, "b\" from=\"c\">body")},
      {"empty_key_dropped", "<EVENT =\"x\" type=\"y\">b</EVENT>", ev("y", {{"type", "y"}}, "b")},
      {"unclosed_attribute_dropped", "<EVENT type=\"t\" from=\"x>b</EVENT>", ev("t", {{"type", "t"}}, "b")},
      {"no_blank_between_attributes", "<EVENT a=\"1\"b=\"2\">x</EVENT>",
       ev(std::nullopt, {{"a", "1"}, {"b", "2"}}, "x")},
      {"line_break_before_key", "<EVENT\na=\"1\"\r\n\tb=\"2\">x</EVENT>",
       ev(std::nullopt, {{"a", "1"}, {"b", "2"}}, "x")},
      {"bare_words_passed_over", "<EVENT bare x=1 ; type=\"t\">x</EVENT>", ev("t", {{"type", "t"}}, "x")},
      {"values_not_trimmed", "<EVENT type=\" t \">x</EVENT>", ev(" t ", {{"type", " t "}}, "x")},
      {"escaped_attribute_value", "<EVENT from=\"a &lt;b&gt; &quot;c&quot; &amp;quot;\">x</EVENT>",
       ev(std::nullopt, {{"from", "a <b> \"c\" &quot;"}}, "x")},
      {"body_escapes", "<EVENT>&lt;br&gt;|a<br>b|&amp;lt;|&#60;&nbsp;|<BR><br/></EVENT>",
       ev(std::nullopt, {}, "<br>|a\nb|&lt;|&#60;&nbsp;|<BR><br/>")},
      {"invalid_utf8", "<EVENT>\xff</EVENT>", std::nullopt},
  };
}

// Prints only the row name, so gtest reports a failing parameter by name instead of dumping its
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseEventTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseEventTest, Reads) {
  const ParseCase& c = GetParam();
  // Streaming the raw text adds the input to the failure message, next to the two Events printed
  // by PrintTo.
  EXPECT_EQ(parse_event(c.text), c.expected) << c.text;
}

// The generator turns each row's name into the test name; gtest needs these names to be unique and
// made of letters, digits and underscores, which the snake_case names keep.
INSTANTIATE_TEST_SUITE_P(Cases, ParseEventTest, testing::ValuesIn(parse_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParseAttrs, ReadsKeysAfterTheLastBlank) {
  // "spaced =" puts the last blank right before the equals sign: its key is empty and it is dropped.
  EXPECT_EQ(parse_attrs("junk type=\"a\"\tfrom=\"b\" spaced =\"c\" x =  \"d\""),
            (std::vector<Attr>{{"type", "a"}, {"from", "b"}}));
  // Attribute values get only the four entity replacements: a literal <br> stays as written, and
  // the escaped &lt;br&gt; becomes another <br> rather than a line feed.
  EXPECT_EQ(parse_attrs("a=\"x<br>&lt;br&gt;\""), (std::vector<Attr>{{"a", "x<br><br>"}}));
  EXPECT_TRUE(parse_attrs("").empty());
  // A value with no closing quote is dropped, which leaves no attribute at all.
  EXPECT_TRUE(parse_attrs("type=\"unclosed").empty());
  // A lone 0xC3 lead byte makes the whole attribute text invalid UTF-8, so nothing is returned
  // even though the pair is well formed.
  EXPECT_TRUE(parse_attrs("a=\"\xc3\"").empty());
}

// One input with its expected result under unescape_attr and under unescape_body.
struct EscapeCase {
  std::string in;
  std::string attr;
  std::string body;
};

TEST(Unescape, AppliesTheEscapesInTheirOrder) {
  // The rows trace the order. In &amp;quot; only &amp; matches, and since it runs last, its &quot;
  // result is not replaced again. In <b<br>r> the body turns only the inner <br> into a line feed.
  // A &quot with no semicolon stays as it is.
  const std::array<EscapeCase, 9> cases{{
      {"&lt;br&gt;", "<br>", "<br>"},
      {"<br>", "<br>", "\n"},
      {"&amp;quot;", "&quot;", "&quot;"},
      {"&amp;lt;", "&lt;", "&lt;"},
      {"&&lt;;", "&<;", "&<;"},
      {"<b<br>r>", "<b<br>r>", "<b\nr>"},
      {"&quot&quot;&am&amp;", "&quot\"&am&", "&quot\"&am&"},
      {"&", "&", "&"},
      {"", "", ""},
  }};
  // Each row goes through both functions, so one table shows that the body form differs only by
  // the <br> step.
  for (const auto& c : cases) {
    EXPECT_EQ(unescape_attr(c.in), c.attr) << c.in;
    EXPECT_EQ(unescape_body(c.in), c.body) << c.in;
  }
}

// The escapes as ordered whole-text replacements, each over the previous result.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  // Scans left to right for non-overlapping matches, copying the gap and then the replacement; the
  // search resumes after the match, so replaced text is never searched again in this pass.
  // Example: replace_all("&amp;lt;", "&amp;", "&") gives "&lt;".
  for (std::size_t j; (j = s.find(from, i)) != std::string::npos; i = j + from.size()) {
    out.append(s, i, j - i);
    out.append(to);
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  out.append(s, i);
  return out;
}

// The four passes run in the order unescape_attr documents, each on the previous output; so
// &amp;lt; ends as &lt;, because the &lt; pass ran before the &amp; pass produced it.
std::string ordered_unescape(std::string s) {
  s = replace_all(std::move(s), "&lt;", "<");
  s = replace_all(std::move(s), "&gt;", ">");
  s = replace_all(std::move(s), "&quot;", "\"");
  return replace_all(std::move(s), "&amp;", "&");
}

std::string random_text(std::mt19937& rng, std::span<const std::string_view> pieces, std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> count(0, max_pieces);
  // pieces must not be empty, since the upper bound is size - 1.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  // The count is drawn from 0 to max_pieces inclusive, so the empty text is among the inputs.
  for (std::size_t n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

// Random texts made of entity fragments and brackets produce partial, adjacent and nested escapes;
// the naive replace_all chain is the oracle.
TEST(Unescape, MatchesOrderedReplacements) {
  constexpr std::array<std::string_view, 14> pieces{"&", "lt;", "gt;", "quot;", "amp;",  "<",    "br>",
                                                    ">", "a",   "\"",  "&lt;",  "&amp;", "<br>", ";"};
  // The fixed seed keeps the 5000 inputs the same on every run, so a failure reproduces.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    const std::string s = random_text(rng, pieces, 12);
    EXPECT_EQ(unescape_attr(s), ordered_unescape(s)) << s;
    // The body oracle swaps <br> first, so a <br> that unescaping &lt;br&gt; produces later stays
    // literal.
    EXPECT_EQ(unescape_body(s), ordered_unescape(replace_all(s, "<br>", "\n"))) << s;
  }
}

// The reader scans 64-byte blocks and takes the last bytes (fewer than a block and its slack, so
// anything under 96) one by one; each case below is tried at every place in texts of every length up
// to well past two blocks, so it lands across every block boundary, at the very end, and on the seam
// between the blocks and the last bytes.
constexpr std::size_t SWEEP_LEN = 200;

// The pieces include whole escapes, cut-off prefixes (&quot, &am, <br, &l) and overlapping ones
// (&amp;lt;, &&lt;, <<br>), so each is checked where a block boundary splits it.
TEST(UnescapeBlocks, EveryEscapeAtEveryPlace) {
  constexpr std::array<std::string_view, 14> pieces{"&lt;", "&gt;",     "&quot;", "&amp;", "<br>",
                                                    "&",    "<",        "&quot",  "&am",   "<br",
                                                    "&l",   "&amp;lt;", "&&lt;",  "<<br>"};
  for (const std::string_view piece : pieces) {
    // n starts at the piece's length so the piece always fits, and at runs over every start that
    // keeps the piece inside the text.
    for (std::size_t n = piece.size(); n <= SWEEP_LEN; ++n) {
      for (std::size_t at = 0; at + piece.size() <= n; ++at) {
        // The filler 'a' forms no escape with any piece, so the expected output depends on the
        // piece alone.
        std::string s(n, 'a');
        s.replace(at, piece.size(), piece);
        const std::string want_attr = ordered_unescape(s);
        const std::string want_body = ordered_unescape(replace_all(s, "<br>", "\n"));
        // ASSERT stops at the first mismatch, which keeps one broken boundary from producing
        // thousands of failures.
        ASSERT_EQ(unescape_attr(s), want_attr) << piece << " at " << at << " of " << n;
        ASSERT_EQ(unescape_body(s), want_body) << piece << " at " << at << " of " << n;
        // The same text wrapped as an envelope with no attributes checks that parse_event decodes
        // the body exactly as unescape_body does.
        const auto event = parse_event("<EVENT>" + s + "</EVENT>");
        ASSERT_TRUE(event.has_value()) << piece << " at " << at << " of " << n;
        ASSERT_EQ(event->body, want_body) << piece << " at " << at << " of " << n;
      }
    }
  }
}

// A byte sequence to place in an otherwise ASCII body, and whether parse_event must accept it.
struct Utf8Case {
  const char* name;
  std::string_view bytes;  // placed in an ASCII body
  bool valid;
};

// The UTF-8 check runs only on blocks that hold bytes above 0x7F and goes on into the next block when
// a sequence crosses the boundary; an earlier valid sequence must not hide a later fault.
TEST(ParseEventBlocks, Utf8CheckedInEveryBlock) {
  // The invalid rows cover a stray byte, a lone continuation byte, sequences cut short by the
  // ASCII that follows, a surrogate, an overlong form and a code point above U+10FFFF.
  const std::array<Utf8Case, 12> cases{{
      {"two_bytes", "\xc3\xa9", true},
      {"three_bytes", "\xe6\x97\xa5", true},
      {"four_bytes", "\xf0\x9f\x9a\x80", true},
      {"valid_then_escape", "\xe6\x97\xa5&amp;", true},
      {"stray_ff", "\xff", false},
      {"lone_continuation", "\x80", false},
      {"two_byte_lead_then_ascii", "\xc3", false},
      {"three_bytes_cut", "\xe6\x97", false},
      {"four_bytes_cut", "\xf0\x9f\x9a", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"overlong", "\xc0\xaf", false},
      {"above_max", "\xf4\x90\x80\x80", false},
  }};
  for (const auto& c : cases) {
    // Each case runs once alone and once after an é at the start, so an earlier valid multi-byte
    // sequence comes before it.
    for (const std::string_view before : {std::string_view{}, std::string_view{"\xc3\xa9"}}) {
      // at starts past the prefix, so a case never overwrites it; a case that ends on the last
      // body byte is followed by the ASCII close tag.
      for (std::size_t at = before.size(); at + c.bytes.size() <= SWEEP_LEN; ++at) {
        std::string body(SWEEP_LEN, 'a');
        body.replace(0, before.size(), before);
        body.replace(at, c.bytes.size(), c.bytes);
        const auto event = parse_event("<EVENT type=\"t\">" + body + "</EVENT>");
        ASSERT_EQ(event.has_value(), c.valid) << c.name << " at " << at << (before.empty() ? "" : " after é");
        if (c.valid) {
          // Only valid_then_escape holds an escape, so replacing &amp; gives the expected body for
          // every valid case.
          ASSERT_EQ(event->body, replace_all(body, "&amp;", "&")) << c.name << " at " << at;
        }
      }
    }
  }
  // Around the body the text is checked apart: in the attributes and in the white space after the tag.
  const std::string long_body(300, 'a');
  // The 300-byte body is plain ASCII, so the nullopt can come only from the 0xFF inside the
  // attribute value.
  EXPECT_EQ(parse_event("<EVENT a=\"\xff\">" + long_body + "</EVENT>"), std::nullopt);
  // A lone 0xC2 after the close tag is not valid UTF-8, so the text is rejected rather than
  // trimmed.
  EXPECT_EQ(parse_event("<EVENT>" + long_body + "</EVENT>\xc2"), std::nullopt);
  // U+3000 before the tag and U+00A0 after it are valid white space, so both are trimmed and the
  // plain body is read.
  EXPECT_EQ(parse_event("\xe3\x80\x80<EVENT>" + long_body + "</EVENT>\xc2\xa0"),
            ev(std::nullopt, {}, long_body));
}

// Long texts of every piece in random order: bodies of several blocks with escapes and multi-byte
// characters wherever they fall.
TEST(WriteEvent, RoundTripsLongBodies) {
  // Two-, three- and four-byte characters let multi-byte sequences straddle block boundaries at
  // random places; bodies run up to 120 pieces.
  constexpr std::array<std::string_view, 12> pieces{
      "\n", "&", "<br>", "\"", "&amp;", "<", ">", "é", "日本語", "text", "\xf0\x9f\x9a\x80", "&lt"};
  std::mt19937 rng(13);
  for (int i = 0; i < 300; ++i) {
    const std::string body = random_text(rng, pieces, 120);
    const std::vector<Attr> attrs{{"type", "x"}};
    // Writing and then reading must give the body back unchanged.
    const auto parsed = parse_event(write_event(attrs, body));
    ASSERT_TRUE(parsed.has_value()) << body;
    ASSERT_EQ(parsed->body, body);
    // The raw body is also checked against the oracle, which covers escapes that reach across
    // several blocks.
    ASSERT_EQ(unescape_body(body), ordered_unescape(replace_all(body, "<br>", "\n"))) << body;
  }
}

TEST(WriteEvent, RoundTripsAnyBodyAndValue) {
  // The pieces include the tag fragments </EVENT>, <EVENT and =" along with quotes and white
  // space; the writer's escaping must keep these from ending the tag, the value or the body early.
  constexpr std::array<std::string_view, 22> pieces{
      "\n",     "&",   "<br>", "\"", "&amp;", "&lt;",   "&gt;", "&quot;", "<",    ">", "</EVENT>",
      "<EVENT", "=\"", " ",    "\t", "\r\n",  "\u3000", "é",    "日本",   "text", "=", "\xf0\x9f\x9a\x80"};
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string body = random_text(rng, pieces, 10);
    const std::string from = random_text(rng, pieces, 6);
    const std::vector<Attr> attrs{{"type", "user-msg"}, {"from", from}};
    const std::string text = write_event(attrs, body);
    const auto parsed = parse_event(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->kind, std::optional<std::string>("user-msg"));
    // The from value, blanks and all, must come back byte for byte, with both attributes in their
    // order.
    EXPECT_EQ(parsed->attrs, attrs) << text;
    EXPECT_EQ(parsed->body, body) << text;
    // escape_attr is also checked on the body text, which draws from the same pieces as the value
    // but runs longer.
    EXPECT_EQ(unescape_attr(escape_attr(body)), body);
  }
}

TEST(WriteEvent, WritesTheEnvelopeForm) {
  const std::vector<Attr> attrs{{"type", "user-msg"}, {"from", "a\"b"}};
  // Traces the writer: '"' becomes &quot;, '&' becomes &amp;, a line feed becomes <br> and a
  // literal <br> becomes &lt;br&gt;, so reading can tell them apart.
  EXPECT_EQ(write_event(attrs, "x & y\n<br>"),
            "<EVENT type=\"user-msg\" from=\"a&quot;b\">x &amp; y<br>&lt;br&gt;</EVENT>");
  // With no attributes, no blank is written before '>'.
  EXPECT_EQ(write_event({}, ""), "<EVENT></EVENT>");
  EXPECT_EQ(parse_event(write_event({}, "")), ev(std::nullopt, {}, ""));
}

}  // namespace
}  // namespace qim::proto
