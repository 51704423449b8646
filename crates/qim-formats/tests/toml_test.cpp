// What the TOML reader promises beyond the language suite: entry order as written, byte ranges of keys,
// values and faults, key paths of faults, the duplicate-key texts and the nesting limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toml.hpp"

namespace {

using qim::formats::toml::DatetimeKind;
using qim::formats::toml::Entry;
using qim::formats::toml::Error;
using qim::formats::toml::parse;
using qim::formats::toml::Span;
using qim::formats::toml::Table;
using qim::formats::toml::Type;
using qim::formats::toml::Value;
using testing::ElementsAre;

// Keys in entry order, so that ElementsAre checks the order as well as the set.
std::vector<std::string> keys_of(const Table& t) {
  std::vector<std::string> keys;
  for (const Entry& e : t.entries) keys.push_back(e.key);
  return keys;
}

// A Span is a half-open byte range. For example, {13, 15} over "[srv]\nport = 8o\n" gives "8o".
std::string_view text_at(std::string_view text, Span s) {
  return text.substr(s.start, s.end - s.start);
}

// A refusal is recorded as a non-fatal failure with the rendered error, and the test goes on with
// an empty table. Its later lookups then fail on their own.
Table parse_ok(std::string_view text) {
  auto doc = parse(text);
  if (!doc) ADD_FAILURE() << "refused:\n" << doc.error().to_string();
  return doc ? std::move(*doc) : Table{};
}

// Same idea as parse_ok the other way round: an accepted text records a failure and returns a
// default Error, so later checks fail against its empty fields.
Error parse_err(std::string_view text) {
  auto doc = parse(text);
  if (doc) {
    ADD_FAILURE() << "accepted: " << text;
    return Error{};
  }
  return doc.error();
}

// Linear search that returns the first match. On a miss it returns a static default Entry, so
// callers can still chain .value.table without holding a dangling reference.
const Entry& entry(const Table& t, std::string_view key) {
  for (const Entry& e : t.entries) {
    if (e.key == key) return e;
  }
  ADD_FAILURE() << "no key " << key;
  static const Entry none;
  return none;
}

// Top-level order is z, p, r, a, c, m. A second dotted key and a later header both reuse a table's
// first place, and each [[m]] element keeps its own key order.
TEST(TomlOrder, EntriesKeepTheOrderOfTheText) {
  const Table doc = parse_ok(
      "z = 1\n"
      "p.q = 1\n"
      "r = 2\n"
      "p.s = 3\n"
      "[a.b]\n"
      "x = 1\n"
      "[c]\n"
      "[a]\n"  // defined after its sub-table: keeps the place where [a.b] made it
      "y = 2\n"
      "[a.d]\n"
      "[[m]]\n"
      "k = 1\n"
      "j = 2\n"
      "[[m]]\n"
      "b = 1\n"
      "a = 2\n");
  // p.s comes after r in the text, but it extends the p that p.q already made, so p appears only
  // once, in second place.
  EXPECT_THAT(keys_of(doc), ElementsAre("z", "p", "r", "a", "c", "m"));
  EXPECT_THAT(keys_of(entry(doc, "p").value.table), ElementsAre("q", "s"));
  // [a.b] created b before [a] added y, so b stays first and d comes after y.
  EXPECT_THAT(keys_of(entry(doc, "a").value.table), ElementsAre("b", "y", "d"));
  const Value& m = entry(doc, "m").value;
  ASSERT_EQ(m.array.size(), 2u);
  EXPECT_THAT(keys_of(m.array[0].table), ElementsAre("k", "j"));
  EXPECT_THAT(keys_of(m.array[1].table), ElementsAre("b", "a"));
}

TEST(TomlOrder, InlineTablesKeepTheirOrderAndAreMarked) {
  // Both dotted keys a.y and a.x fold into one entry a, placed where a.y first appeared; inside
  // it, y stays before x.
  const Table doc = parse_ok("t = { b = 1, a.y = 2, c = 3, a.x = 4 }\n[h]\n");
  const Value& t = entry(doc, "t").value;
  EXPECT_TRUE(t.table.is_inline);
  EXPECT_THAT(keys_of(t.table), ElementsAre("b", "a", "c"));
  EXPECT_THAT(keys_of(entry(t.table, "a").value.table), ElementsAre("y", "x"));
  // A [h] header makes a table whose is_inline is false; only the braces set it.
  EXPECT_FALSE(entry(doc, "h").value.table.is_inline);
}

TEST(TomlValues, KindsFlagsAndDecodedContent) {
  // A backslash at the end of a line drops the newline and the following blanks, which turns "line
  // \\\n   joined" into "line joined". Underscores may separate digits, and -1_0.5e-1 is -10.5 ×
  // 0.1 = -1.05.
  const Table doc = parse_ok(
      "s = \"a\\tb\\u00e9\\U0001F600\"\n"
      "l = 'C:\\x'\n"
      "ml = \"\"\"\nline \\\n   joined\"\"\"\n"
      "h = 0xdead_beef\n"
      "n = -9223372036854775808\n"
      "f = -1_0.5e-1\n"
      "odt = 1979-05-27 07:32:00.5+01:30\n"
      "ldt = 1979-05-27t07:32:00\n"
      "ld = 2000-02-29\n"
      "lt = 23:59:60\n"
      "aot = [{a = 1}]\n"
      "[[real]]\n");
  EXPECT_EQ(entry(doc, "s").value.string, "a\tb\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(entry(doc, "l").value.string, "C:\\x");
  EXPECT_EQ(entry(doc, "ml").value.string, "line joined");
  EXPECT_EQ(entry(doc, "h").value.integer, 0xdeadbeef);
  // The most negative 64-bit integer is accepted even though its magnitude does not fit in int64;
  // the IntegerRange fault shows that one more than INT64_MAX is refused.
  EXPECT_EQ(entry(doc, "n").value.integer, INT64_MIN);
  EXPECT_DOUBLE_EQ(entry(doc, "f").value.floating, -1.05);
  struct Want {
    const char* key;
    DatetimeKind kind;
    const char* text;
  };
  // Datetime text is kept exactly as written, including the lowercase 't', the ".5" fraction and
  // the offset. 2000-02-29 is a leap day and 23:59:60 is a leap second, and both are accepted.
  for (const Want& w :
       {Want{"odt", DatetimeKind::OffsetDateTime, "1979-05-27 07:32:00.5+01:30"},
        Want{"ldt", DatetimeKind::LocalDateTime, "1979-05-27t07:32:00"},
        Want{"ld", DatetimeKind::LocalDate, "2000-02-29"}, Want{"lt", DatetimeKind::LocalTime, "23:59:60"}}) {
    const Value& v = entry(doc, w.key).value;
    EXPECT_EQ(v.type, Type::Datetime) << w.key;
    EXPECT_EQ(v.datetime.kind, w.kind) << w.key;
    EXPECT_EQ(v.datetime.text, w.text) << w.key;
  }
  // Only arrays made by [[headers]] count as arrays of tables.
  EXPECT_FALSE(entry(doc, "aot").value.is_array_of_tables);
  EXPECT_TRUE(entry(doc, "real").value.is_array_of_tables);
}

// Key spans cover a key's own text. Value spans cover a scalar or array as written, and for a
// table the key or header that defined it.
TEST(TomlSpans, KeysValuesAndTablesPointAtTheirText) {
  const std::string text =
      "name = \"x\"  # c\n"
      "list = [1, [2, 3]]\n"
      "inl = {a = 1}\n"
      "d.e.f = 10\n"
      "[t.u]\n"
      "k = 'v'\n"
      "[t]\n"
      "[[arr]]\n"
      "[[arr]]\n";
  const Table doc = parse_ok(text);
  struct Want {
    const Entry* e;
    std::string_view key;
    std::string_view value;
  };
  // These references point into doc, which lives until the test ends, so wants can hold their
  // addresses.
  const Entry& d = entry(doc, "d");
  const Entry& e = entry(d.value.table, "e");
  const Entry& t = entry(doc, "t");
  const Entry& u = entry(t.value.table, "u");
  const Want wants[] = {
      {&entry(doc, "name"), "name", "\"x\""},
      {&entry(doc, "list"), "list", "[1, [2, 3]]"},
      {&entry(doc, "inl"), "inl", "{a = 1}"},
      {&d, "d", "d"},  // a table made by a dotted key spans that key
      {&e, "e", "e"},
      {&entry(e.value.table, "f"), "f", "10"},
      {&t, "t", "[t]"},  // made implicitly by [t.u], then defined by its own header
      {&u, "u", "[t.u]"},
      {&entry(u.value.table, "k"), "k", "'v'"},
      {&entry(doc, "arr"), "arr", "[[arr]]"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(text_at(text, w.e->key_span), w.key) << w.key;
    EXPECT_EQ(text_at(text, w.e->value.span), w.value) << w.key;
  }
  // The key span of a table made by a header is the key in the header that made it.
  EXPECT_EQ(t.key_span.start, text.find("[t.u]") + 1);
  const Value& list = entry(doc, "list").value;
  ASSERT_EQ(list.array.size(), 2u);
  // Spans reach into nested arrays: the inner array spans from '[' to ']', and its elements span
  // their own digits.
  EXPECT_EQ(text_at(text, list.array[1].span), "[2, 3]");
  EXPECT_EQ(text_at(text, list.array[1].array[1].span), "3");
  const Value& arr = entry(doc, "arr").value;
  ASSERT_EQ(arr.array.size(), 2u);
  // Each array-of-tables element spans its own header, so the second element starts at the last
  // [[arr]].
  EXPECT_EQ(arr.array[1].span.start, text.rfind("[[arr]]"));
}

// One refused input, together with what its Error has to carry.
struct FaultCase {
  const char* name;
  const char* text;
  const char* message;            // the message begins with this
  std::vector<std::string> keys;  // key path of the fault
  const char* at;                 // the text at the fault's span
};

// gtest prints parameters with this. Printing only the name keeps raw control bytes and ill-formed
// UTF-8 in the inputs out of the failure output.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class TomlFaults : public testing::TestWithParam<FaultCase> {};

// Each case checks four things: the message prefix, the full key path, that Error.text is the
// whole input, and the exact bytes the span covers. For duplicates the span is the second
// spelling, so QuotedSpellingOfSameKey points at "\"a\"" while the message names the decoded key
// a.
TEST_P(TomlFaults, CarryMessageKeysAndSpan) {
  const FaultCase& c = GetParam();
  const Error e = parse_err(c.text);
  EXPECT_THAT(e.message, testing::StartsWith(c.message));
  EXPECT_EQ(e.keys, c.keys);
  EXPECT_EQ(e.text, c.text);
  ASSERT_TRUE(e.span.has_value());
  EXPECT_EQ(text_at(c.text, *e.span), c.at);
}

// Key paths follow the fault through inline tables and arrays, so BadEscapeDeep gives t, x, y, z.
// Faults found after a pair ends, such as JunkAfterValue, have an empty path. The lambda names
// each instance by its name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TomlFaults,
    testing::Values(
        FaultCase{"MissingEquals", "[srv]\nport 80\n", "expected `=` after key, found `8`", {"srv"}, "8"},
        FaultCase{"BadEscapeDeep",
                  "[t]\nx = {y = [1, {z = \"a\\qb\"}]}\n",
                  "invalid escape sequence `\\q`",
                  {"t", "x", "y", "z"},
                  "\\q"},
        FaultCase{
            "SurrogateEscape", "s = \"\\uD800\"\n", "invalid escape sequence `\\uD800`", {"s"}, "\\uD800"},
        FaultCase{"Unterminated", "[a]\nb = \"open\nc = 1\n", "unterminated string", {"a", "b"}, "\"open"},
        FaultCase{"BadDate",
                  "when = 2023-02-29\n",
                  "invalid date-time `2023-02-29`: day out of range",
                  {"when"},
                  "2023-02-29"},
        FaultCase{"BadNumber", "n = [1, 01]\n", "invalid number `01`: leading zeros", {"n"}, "01"},
        FaultCase{
            "IntegerRange", "n = 9223372036854775808\n", "invalid number", {"n"}, "9223372036854775808"},
        FaultCase{"BareWord", "[x]\nv = yes\n", "expected a value, found `y`", {"x", "v"}, "y"},
        FaultCase{"TrailingComma", "t = {a = 1,}\n", "trailing comma", {"t"}, "}"},
        FaultCase{
            "NewlineInInline", "t = {a = 1\n}\n", "newline is not allowed in an inline table", {"t"}, "\n"},
        FaultCase{"JunkAfterValue", "a = 1 2\n", "expected end of line, found `2`", {}, "2"},
        FaultCase{"ControlInComment", "# a\x01\n", "control character U+0001 in a comment", {}, "\x01"},
        FaultCase{"LoneCarriageReturn", "a = 1\r", "expected end of line", {}, "\r"},
        FaultCase{"BadUtf8", "a = \"\xC3\x28\"\n", "invalid UTF-8", {}, "\xC3"},
        FaultCase{"UnclosedHeader", "[a.b\n", "expected `]`", {}, "\n"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A key written twice in one table, in each of the ways TOML can write it, at the root and nested.
INSTANTIATE_TEST_SUITE_P(
    DuplicateKey, TomlFaults,
    testing::Values(
        FaultCase{"PairTwiceRoot", "a = 1\na = 2\n", "duplicate key `a` in document root", {"a"}, "a"},
        FaultCase{"PairTwiceNested",
                  "[t.u]\na = 1\na = 2\n",
                  "duplicate key `a` in table `t.u`",
                  {"t", "u", "a"},
                  "a"},
        FaultCase{"QuotedSpellingOfSameKey",
                  "a = 1\n\"a\" = 2\n",
                  "duplicate key `a` in document root",
                  {"a"},
                  "\"a\""},
        FaultCase{"HeaderTwiceRoot", "[a]\nx = 1\n[a]\n", "duplicate key `a` in document root", {"a"}, "a"},
        FaultCase{"HeaderTwiceNested", "[t.a]\n[t.a]\n", "duplicate key `a` in table `t`", {"t", "a"}, "a"},
        FaultCase{
            "DottedReachesValueRoot", "a = 1\na.b = 2\n", "duplicate key `a` in document root", {"a"}, "a"},
        FaultCase{"DottedReachesValueNested",
                  "[t]\na = 1\na.b.c = 2\n",
                  "duplicate key `a` in table `t`",
                  {"t", "a"},
                  "a"},
        FaultCase{"DottedTwice",
                  "[t]\na.b = 1\na.b = 2\n",
                  "duplicate key `b` in table `t.a`",
                  {"t", "a", "b"},
                  "b"},
        FaultCase{"DottedIntoHeaderTable",
                  "[a.b]\n[a]\nb.c = 1\n",
                  "duplicate key `b` in table `a`",
                  {"a", "b"},
                  "b"},
        FaultCase{
            "HeaderReachesValueRoot", "a = 1\n[a.b]\n", "duplicate key `a` in document root", {"a"}, "a"},
        FaultCase{"HeaderReachesValueNested",
                  "[t]\nx = 'v'\n[t.x.y]\n",
                  "duplicate key `x` in table `t`",
                  {"t", "x"},
                  "x"},
        FaultCase{"HeaderDefinesTableDottedKeysExtended",
                  "[a.b.c]\n[a]\nb.d = 1\n[a.b]\n",
                  "duplicate key `b` in table `a`",
                  {"a", "b"},
                  "b"},
        FaultCase{"HeaderDefinesDottedTable",
                  "[t]\na.b = 1\n[t.a]\n",
                  "duplicate key `a` in table `t`",
                  {"t", "a"},
                  "a"},
        FaultCase{
            "HeaderExtendsInline", "a = {x = 1}\n[a.y]\n", "duplicate key `a` in document root", {"a"}, "a"},
        FaultCase{"DottedExtendsInline",
                  "[t]\na = {x = 1}\na.y = 2\n",
                  "duplicate key `a` in table `t`",
                  {"t", "a"},
                  "a"},
        FaultCase{"ArrayOfTablesOverStaticArray",
                  "a = []\n[[a]]\n",
                  "duplicate key `a` in document root",
                  {"a"},
                  "a"},
        FaultCase{"TableOverArrayOfTables", "[[a]]\n[a]\n", "duplicate key `a` in document root", {"a"}, "a"},
        FaultCase{
            "InsideInlineTable", "t = {a = 1, a = 2}\n", "duplicate key `a` in table `t`", {"t", "a"}, "a"},
        FaultCase{"InsideArrayOfTablesElement",
                  "[[p.q]]\nx = 1\nx = 2\n",
                  "duplicate key `x` in table `p.q`",
                  {"p", "q", "x"},
                  "x"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST(TomlDuplicates, SameKeyInSeparateElementsAndTablesIsFine) {
  // x is repeated only in separate [[p]] elements and in the separate tables a, b and a.b, so no
  // table holds it twice.
  const Table doc = parse_ok("[[p]]\nx = 1\n[[p]]\nx = 2\n[a]\nx = 1\n[b]\nx = 1\n[a.b]\nx = 2\n");
  EXPECT_EQ(entry(doc, "p").value.array.size(), 2u);
}

TEST(TomlDuplicates, ManyKeysInOneTable) {
  std::string text = "[big]\n";
  // Builds a table of 20000 distinct keys, k0 to k19999. The second parse appends a repeat of one
  // of them at the end and expects the exact duplicate message.
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  const Table doc = parse_ok(text);
  EXPECT_EQ(entry(doc, "big").value.table.entries.size(), 20000u);
  const Error e = parse_err(text + "k12345 = 0\n");
  EXPECT_EQ(e.message, "duplicate key `k12345` in table `big`");
}

std::string nested_arrays(std::size_t n) {
  // n opening brackets and then n closing ones, so n = 2 gives "a = [[]]\n": the outer array sits
  // at level 1 and the innermost empty array at level n.
  return "a = " + std::string(n, '[') + std::string(n, ']') + "\n";
}

std::string nested_inline(std::size_t n) {
  std::string s = "a = ";
  // n inline tables nested through key b, with the scalar 1 in the innermost one, one level below
  // the deepest table.
  for (std::size_t i = 0; i < n; ++i) s += "{b = ";
  s += "1";
  for (std::size_t i = 0; i < n; ++i) s += "}";
  return s + "\n";
}

std::string dotted(std::size_t n) {
  // n keys joined by dots, e.g. dotted(3) is "k.k.k". Any n below 2, 0 included, gives "k".
  std::string s = "k";
  for (std::size_t i = 1; i < n; ++i) s += ".k";
  return s;
}

// Tables and arrays may sit at most MAX_NESTING levels below the root (a root key is level 1); a scalar
// may sit one level below the deepest of them.
TEST(TomlNesting, LimitCountsEveryLevelFromTheRoot) {
  using qim::formats::toml::MAX_NESTING;
  // Each of these puts tables or arrays exactly MAX_NESTING deep, plus a scalar one level lower.
  // dotted(MAX_NESTING + 1) = 1 makes MAX_NESTING tables and then the integer.
  const std::string at_limit[] = {nested_arrays(MAX_NESTING), nested_inline(MAX_NESTING),
                                  dotted(MAX_NESTING + 1) + " = 1\n",
                                  "[" + dotted(MAX_NESTING) + "]\nx = 1\n"};
  for (const std::string& text : at_limit) EXPECT_TRUE(parse(text).has_value()) << text.substr(0, 40);
  // Each goes one level too far. The array [1] under a table at the limit counts, and so does the
  // element table that [[...]] adds below a header at the limit.
  const std::string beyond[] = {nested_arrays(MAX_NESTING + 1),
                                nested_inline(MAX_NESTING + 1),
                                dotted(MAX_NESTING + 2) + " = 1\n",
                                "[" + dotted(MAX_NESTING + 1) + "]\n",
                                "[" + dotted(MAX_NESTING) + "]\nx = [1]\n",
                                "[[" + dotted(MAX_NESTING) + "]]\n"};
  for (const std::string& text : beyond) {
    // The expected message spells out 128, so this test holds only while MAX_NESTING is 128.
    EXPECT_EQ(parse_err(text).message, "nesting deeper than 128 levels") << text.substr(0, 40);
  }
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TomlNesting, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  // None of these texts is closed, and each is far deeper than the limit. The expected depth
  // error, rather than an end-of-input error, shows that depth is refused while reading down.
  const std::string texts[] = {"a = " + std::string(1'000'000, '['), "a = " + repeat("{b = ", 200'000),
                               "a = [" + repeat("{b = [", 200'000), "[" + dotted(300'000) + "]",
                               dotted(300'000) + " = 1"};
  for (const std::string& text : texts) {
    EXPECT_EQ(parse_err(text).message, "nesting deeper than 128 levels") << text.substr(0, 40);
  }
}

TEST(TomlError, RendersMessageKeysSpanAndLine) {
  const Error e = parse_err("[srv]\nport = 8o\n");
  EXPECT_EQ(e.to_string(),
            "invalid number `8o`: unexpected characters\n"
            "keys: srv.port\n"
            "bytes: 13..15, line 2, column 8\n"
            "2 | port = 8o\n"
            "           ^^");
  const Error root = parse_err("= 1\n");
  // A fault with no key path shows "(document root)". The "1 | " prefix gives the caret 4 spaces
  // before column 1.
  EXPECT_EQ(root.to_string(),
            "expected a key, found `=`\n"
            "keys: (document root)\n"
            "bytes: 0..1, line 1, column 1\n"
            "1 | = 1\n"
            "    ^");
}

TEST(TomlError, ColumnsCountCharactersNotBytes) {
  // The \z escape starts at byte 9, but only 7 characters come before it (each é is two bytes), so
  // the column reported is 8.
  const Error e = parse_err("k = \"\xC3\xA9\xC3\xA9\\z\"\n");
  EXPECT_THAT(e.to_string(), testing::HasSubstr("line 1, column 8"));
}

TEST(TomlTable, FindLooksUpByKey) {
  const Table doc = parse_ok("a = 1\nb = 'x'\n");
  // find returns a pointer to the entry's Value, or nullptr when the table has no such key.
  ASSERT_NE(doc.find("b"), nullptr);
  EXPECT_EQ(doc.find("b")->string, "x");
  EXPECT_EQ(doc.find("c"), nullptr);
}

TEST(TomlTypeName, NamesEveryType) {
  using qim::formats::toml::type_name;
  const std::pair<Type, std::string_view> names[] = {{Type::String, "string"},     {Type::Integer, "integer"},
                                                     {Type::Float, "float"},       {Type::Boolean, "boolean"},
                                                     {Type::Datetime, "datetime"}, {Type::Array, "array"},
                                                     {Type::Table, "table"}};
  // Covers all seven Types. Boolean is named "boolean" here, while the tagged JSON form writes
  // "bool".
  for (const auto& [t, n] : names) EXPECT_EQ(type_name(t), n);
}

}  // namespace
