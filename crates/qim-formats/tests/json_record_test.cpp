// JSON record reading: positions, repeated keys, the depth limit and the generic record forms.
#include "json_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "messages.hpp"

namespace qim::formats::json {
namespace {

// A three-field record: `a` (uint32_t, required), `b` (text, optional), `c` (text, required),
// whose positional form needs the first two elements.
struct Abc {
  // Set from field index 0; a record without `a` fails with "missing field", so the zero here is
  // never returned as a read value.
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::string c;
};

// A field's place in this array is the index handed to `read_abc_field`: 0 is `a`, 1 is `b` and 2
// is `c`. The flag marks whether the key must be present in the object form.
constexpr FieldSpec kAbcFields[] = {{"a", true}, {"b", false}, {"c", true}};
// The 2 is how many elements the positional form needs at the least. The cases below accept
// `[1,null]` but refuse `[1]`. The length message still names all three fields ("with 3
// elements").
constexpr RecordSpec kAbc{"Abc", kAbcFields, 2};

// Converts one field by index and stores it in `out`. The conversion's error becomes the whole
// record's error, as the expected messages below show. The default branch takes index 2, the last
// of the three fields.
std::expected<void, JsonError> read_abc_field(Abc& out, std::size_t i, const Value& v) {
  switch (i) {
    case 0:
      return assign(read_u32(v), out.a);
    case 1:
      return assign(read_optional(v, read_string), out.b);
    default:
      return assign(read_string(v), out.c);
  }
}

// Reads from an already parsed value. The callback writes into `out` by reference, so `out` is
// returned only once `read_record` has succeeded for every field.
std::expected<Abc, JsonError> read_abc(const Value& value) {
  Abc out;
  auto r = read_record(value, kAbc, [&](std::size_t i, const Value& v) { return read_abc_field(out, i, v); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Reads from raw text in one call, so faults carry a line and column. When the text itself is
// malformed, that fault is reported, not an earlier fault of the record.
std::expected<Abc, JsonError> read_abc_text(std::string_view text) {
  Abc out;
  auto r = read_text(text, kAbc, [&](std::size_t i, const Value& v) { return read_abc_field(out, i, v); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Turns a result into one comparable string: "<ok>" on success, else the error's full text with
// its position.
std::string text_error(std::string_view text) {
  auto r = read_abc_text(text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// Columns are 1-based byte columns at the last byte read when the fault was found. For
// `{"a":1,"a":2,...` the repeated key's closing quote is byte 10, giving "column 10". For
// `{"a":4294967296` the number's last digit is byte 15. A missing field is reported at the
// object's closing brace: column 9 in `{"c":"x"}` and column 2 in `{}`.
TEST(JsonRecordText, ErrorsAndPositions) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"a":1,"c":"x"})", "<ok>"},
      {R"({"c":"x"})", "missing field `a` at line 1 column 9"},
      {R"({})", "missing field `a` at line 1 column 2"},
      {R"({"a":1})", "missing field `c` at line 1 column 7"},
      {R"({"a":1,"a":2,"c":"x"})", "duplicate field `a` at line 1 column 10"},
      // a repeated key is refused even when its first value was null
      {R"({"b":null,"a":1,"b":"y","c":"x"})", "duplicate field `b` at line 1 column 19"},
      {"{\"a\":\n-1,\"c\":\"x\"}", "invalid value: integer `-1`, expected uint32_t at line 2 column 2"},
      {R"({"a":4294967296,"c":"x"})",
       "invalid value: integer `4294967296`, expected uint32_t at line 1 column 15"},
      {R"({"a":1.5,"c":"x"})", "invalid type: floating point `1.5`, expected uint32_t at line 1 column 8"},
      {R"({"a":"7","c":"x"})", "invalid type: string \"7\", expected uint32_t at line 1 column 8"},
      {"{\"a\":\"\\u0085\xC2\x9B\",\"c\":\"x\"}",
       R"(invalid type: string "\u{85}\u{9b}", expected uint32_t at line 1 column 15)"},
      {R"({"a":1,"c":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"("x")", "invalid type: string \"x\", expected struct Abc at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Abc at line 1 column 4"},
      {R"([1])", "invalid length 1, expected struct Abc with 3 elements at line 1 column 3"},
      {R"([1,null,"x","y"])", "invalid length 4, expected struct Abc with 3 elements at line 1 column 16"},
      {R"([1,null])", "<ok>"},
      {R"({"x":{"deep":[1,{"a":"skip"}]},"a":1,"c":"x"})", "<ok>"},
      {R"({"a":1,"c":"x"}   )", "<ok>"},
      // a fault of the text wins over an earlier one of the record, wherever it stands
      {R"({"a":"7","a":1,"c":5)",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 20"},
      {R"([{"c":"x"},1,"x"] ])",
       "syntax error while parsing value - unexpected ']'; expected end of input at line 1 column 19"},
  };
  // The text is streamed after a mismatch so the failing case can be found in the output.
  for (const Case& c : cases) EXPECT_EQ(text_error(c.text), c.expected) << c.text;
}

// Hands a text over in pieces of `size` bytes, as a frame body arrives from a stream.
class Pieces final : public TextSource {
 public:
  // `size` bytes per piece; the last piece may be shorter.
  Pieces(std::string_view text, std::size_t size) : text_(text), size_(size) {}
  // Each call yields the next piece, at most `size` bytes. Once the text is used up, every later
  // call yields an empty view.
  std::string_view next() override {
    std::string_view piece = text_.substr(0, size_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  // A view only: the string it points into must outlive this source, as `text` does in the loop
  // below.
  std::string_view text_;
  std::size_t size_;
};

// Each text is first read whole, and that string is what every piece size must reproduce exactly:
// the same value or the same message and position. Sizes 1, 2, 3, 5 and 8 move the piece
// boundaries across every byte of these short texts.
TEST(JsonRecordText, TextInPiecesReadsAsTheWholeText) {
  using namespace std::literals;
  // Faults and values on either side of every boundary: numbers that end where a piece ends, line feeds
  // as a piece's last byte, a NUL as the very last byte, faults one byte into the next piece.
  const std::string texts[] = {
      R"({"a":1,"c":"x"})",
      "{\"a\":\n-1,\"c\":\"x\"}",
      "{\n\"a\":1,\n\"a\":2}",
      "\n\n{\"a\":12345,\n\"c\":\n5}",
      "[1,\nnull,\n\"x\",\n\"y\"]",
      "{\"a\":1,\"c\":\"x\"}\n\0"s,
      "{\"a\":1,\"c\":\"x\"}\n \nx",
      "{\"a\":1,\n\"c\":\"x\",\"z\":1e400}",
      "[7,\n\n\"b\",\"c\"\n]\n",
      "{\"a\":1,\"c\":\"x\"",
      "{\"b\":{\"k\":[1,2,{\"k\":3}]},\"a\":\n4294967296}",
      "\xEF\xBB\xBF{}",
      "",
  };
  for (const std::string& text : texts) {
    // Computed once per text; it is the reference for all five piece sizes.
    const std::string whole = text_error(text);
    for (std::size_t size : {1u, 2u, 3u, 5u, 8u}) {
      Pieces source(text, size);
      // A fresh record for each read, because the callback writes into it.
      Abc out;
      auto r =
          read_source(source, kAbc, [&](std::size_t i, const Value& v) { return read_abc_field(out, i, v); });
      EXPECT_EQ(r ? std::string("<ok>") : r.error().to_string(), whole) << text << " in pieces of " << size;
    }
  }
}

// In the positional form a JSON null in the optional slot leaves `b` empty. In the object form
// keys may come in any order, and an empty string still counts as present.
TEST(JsonRecordText, FieldValues) {
  auto r = read_abc_text(R"([7,null,"z"])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->a, 7u);
  EXPECT_FALSE(r->b);
  auto o = read_abc_text(R"({"c":"","b":"","a":0})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->b, std::optional<std::string>(""));
  EXPECT_EQ(o->c, "");
}

// Every refusal must carry a line, and its text must include " at line ", even for an empty or
// all-blank input.
TEST(JsonParse, RefusesWhatIsNotOneStrictValue) {
  const char* bad[] = {
      "",                // no value
      "   ",             // no value
      "\xEF\xBB\xBF{}",  // byte-order mark
      "{} {}",           // a second value
      "{}x",             // trailing bytes
      "{'a':1}",         // single quotes
      "[1,]",            // trailing comma
      "01",              // leading zero
      "\"\x01\"",        // control character in a string
      "\"\xC3\x28\"",    // invalid UTF-8
      "\"\\ud800\"",     // lone surrogate
      "NaN",
  };
  for (const char* t : bad) {
    auto r = parse(t);
    EXPECT_FALSE(r) << t;
    if (!r) {
      EXPECT_TRUE(r.error().line.has_value()) << t;
      EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos) << r.error().to_string();
    }
  }
}

// After the value only white space may follow, and a NUL is not white space. A NUL before any
// value reads as end of input. Inside a string it is an unescaped control character. Each expected
// position names the NUL's own byte, e.g. column 3 in `{}\0`.
TEST(JsonParse, OnlyWhiteSpaceMayFollowTheValueNotEvenANul) {
  using namespace std::literals;
  const std::string trailing =
      "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{}\0"s, trailing + " at line 1 column 3"},
      {"{} \n\0garbage"s, trailing + " at line 2 column 1"},
      {"5\0"s, trailing + " at line 1 column 2"},
      {"\"x\"\0\0"s, trailing + " at line 1 column 4"},
      {"\0{}"s,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line "
       "1 column 1"},
      {"[1,\0]"s,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line "
       "1 column 4"},
      {"\"a\0\""s,
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to "
       "\\u0000; last read: '\"a<U+0000>' at line 1 column 3"},
  };
  // Each case is checked twice: the bare parse and the record read must give the identical
  // message.
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text.size();
    EXPECT_EQ(r.error().to_string(), c.expected);
    // A record read from the same text fails the same way: the text's fault wins.
    EXPECT_EQ(text_error(c.text), c.expected);
  }
}

// The expected strings are compared whole, so any extra prefix or code added to a parser message
// would fail here. The column of `[1e400]` is 6, the number's last byte.
TEST(JsonParse, MessagesCarryNoLibraryCode) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[1e400]", "number overflow parsing '1e400' at line 1 column 6"},
      {R"({"a":1,"c":"x","z":-1e400})", "number overflow parsing '-1e400' at line 1 column 25"},
      {"{}x",
       "syntax error while parsing value - invalid literal; last read: '{}x'; expected end of input at line "
       "1 column 3"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.expected);
    EXPECT_EQ(text_error(c.text), c.expected);
  }
}

// 128 nested arrays parse. The 129th `[` is the byte that crosses the limit, hence column 129.
TEST(JsonParse, DepthLimitIs128) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nest(128)));
  auto r = parse(nest(129));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 129");
  // Builds `{"k":` 129 times, then `1` and 129 closing braces: objects count toward the same limit
  // as arrays.
  std::string objs;
  for (int i = 0; i < 129; ++i) objs += "{\"k\":";
  objs += "1" + std::string(129, '}');
  EXPECT_FALSE(parse(objs));
}

TEST(JsonParse, RepeatedKeysKeepTheFirstPlaceAndTheLastValue) {
  auto r = parse(R"({"k":1,"j":-2,"k":3.5,"s":"\u00e9\n"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)["k"].is_number_float());
  EXPECT_TRUE((*r)["j"].is_number_integer());
  EXPECT_EQ((*r)["j"].get<std::int64_t>(), -2);
  EXPECT_EQ((*r)["s"].get<std::string>(), "\xC3\xA9\n");
  EXPECT_EQ(r->dump(), R"({"k":3.5,"j":-2,"s":"é\n"})");
  // A later value that is a container replaces a scalar, and the other way round, inside a payload too.
  EXPECT_EQ(parse(R"({"a":1,"b":{"x":1,"x":[2]},"a":{"y":null}})")->dump(),
            R"({"a":{"y":null},"b":{"x":[2]}})");
  EXPECT_EQ(parse(R"([{"a":[1,2],"a":3}])")->dump(), R"([{"a":3}])");
}

// 1000 keys k0..k999 are followed by repeats of k3 and k999 and one new key, so 1001 entries
// remain. The repeats overwrite entries 3 and 999 in place, and `new` lands at index 1000.
TEST(JsonParse, LargeObjectsFindRepeatedKeysToo) {
  // Past the small-object size keys are looked up through an index; the rule must not change there.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k999":"last","new":true})";
  auto r = parse(text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1001u);
  // The ordered object type derives from a vector of key/value pairs, so this cast gives access to
  // entries by position.
  auto& entries =
      static_cast<std::vector<std::pair<const std::string, Value>>&>(r->get_ref<Value::object_t&>());
  EXPECT_EQ(entries[3].first, "k3");
  EXPECT_EQ(entries[3].second, "again");
  EXPECT_EQ(entries[999].second, "last");
  EXPECT_EQ(entries[1000].first, "new");
  EXPECT_EQ(entries[500].second, 500);
}

// A dynamic value has no byte positions, so the error text ends without " at line ".
TEST(JsonValue, ReadsFromDynamicValuesWithoutPositions) {
  Value v = Value::parse(R"({"c":"x","a":5})");
  auto r = read_value(v, read_abc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, 5u);
  auto bad = read_value(Value::parse(R"({"a":5})"), read_abc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `c`");
  // A dynamic value's object holds each key once, so no duplicate can be seen.
  auto dup = read_value(Value::parse(R"({"a":1,"a":2,"c":"x"})"), read_abc);
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->a, 2u);
}

// The dump must match the input byte for byte, keeping key order. The int64 minimum must stay a
// signed integer and the uint64 maximum an unsigned one.
TEST(JsonValue, RoundTripKeepsInsertionOrder) {
  const char* text =
      R"({"z":[1,{"b":null,"a":true}],"y":"q","x":-9223372036854775808,"w":18446744073709551615})";
  auto value = parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), text);
  EXPECT_TRUE((*value)["x"].is_number_integer());
  EXPECT_TRUE((*value)["w"].is_number_unsigned());
}

// `unknown_variant` words its list by count: none, one, two joined by "or", three or more as "one
// of" with commas. `struct_with` switches element/elements at 1. `describe_float` always shows a
// point (2 becomes "2.0"). `describe_string` escapes quotes, backslashes and line feeds.
TEST(Messages, SharedTexts) {
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("Shell", {"harness", "shell"}),
            "unknown variant `Shell`, expected `harness` or `shell`");
  EXPECT_EQ(unknown_variant("x", {"p", "q", "r"}), "unknown variant `x`, expected one of `p`, `q`, `r`");
  EXPECT_EQ(struct_with("IdleTranslationBinary", 1), "struct IdleTranslationBinary with 1 element");
  EXPECT_EQ(struct_with("Manifest", 14), "struct Manifest with 14 elements");
  EXPECT_EQ(describe_float(1.5), "floating point `1.5`");
  EXPECT_EQ(describe_float(2), "floating point `2.0`");
  EXPECT_EQ(describe_string("a\"b\\c\n"), R"(string "a\"b\\c\n")");
  EXPECT_EQ(describe_bool(false), "boolean `false`");
  EXPECT_EQ(describe_integer(-1), "integer `-1`");
}

}  // namespace
}  // namespace qim::formats::json
