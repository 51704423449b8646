// The session record: exact bytes written, the reader's results and messages, and read_info on disk.
#include "info.hpp"

#include <gtest/gtest.h>

#include "store_test_env.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::temp_dir;
using testing::write_bytes;

// The five keys every record must carry, in the order the writer emits them; it has no braces, so
// `with_required` can add further keys after `state` inside the same object.
const char* const REQUIRED = R"("id":"s1","started":"now","pid":42,"session_id":"sid","state":"ready_agent")";

// Any `rest` that is not empty must begin with a comma, e.g. `with_required(R"(,"cwd":"/x")")`
// gives `{...,"state":"ready_agent","cwd":"/x"}`.
std::string with_required(const std::string& rest) {
  return "{" + std::string(REQUIRED) + rest + "}";
}

// Sets every optional field, so the write and read-back below cover each key: `cwd` holds quotes
// that must be escaped, `last_active_ms` is the largest 64-bit unsigned value, and `viewer_count`
// 0 and `input_backpressure` false check that zero and false are still written.
InfoJson full_record() {
  InfoJson info("s1", "now", 42, "sid", "ready_agent");
  info.parent_pid = 7;
  info.cwd = "/w \"q\"";
  info.status = "idle";
  info.last_active_ms = 18446744073709551615ull;
  info.driven_by = "gw";
  info.viewer_count = 0;
  info.rest_state = "awake";
  info.dormant_since_ms = 1;
  info.auto_suspend_after_ms = 2;
  info.resources = "r";
  info.home_subnet = "h";
  info.adapter = "mock-gateway";
  info.psyche_host_error = PsycheHostError{"crash", "t0", 3};
  info.controllable = true;
  info.input_backpressure = false;
  return info;
}

// The exact bytes expected for `full_record`: no spaces, keys in field order after the five
// required ones, the quotes in `cwd` escaped as `\"`, and the nested host error written as an
// object.
const char* const FULL_TEXT =
    R"({"id":"s1","started":"now","pid":42,"session_id":"sid","state":"ready_agent","parent_pid":7,)"
    R"("cwd":"/w \"q\"","status":"idle","last_active_ms":18446744073709551615,"driven_by":"gw","viewer_count":0,)"
    R"("rest_state":"awake","dormant_since_ms":1,"auto_suspend_after_ms":2,"resources":"r","home_subnet":"h",)"
    R"("adapter":"mock-gateway","psyche_host_error":{"reason":"crash","ts":"t0","attempts":3},)"
    R"("controllable":true,"input_backpressure":false})";

// A record built from only the required values writes those five keys and nothing else, and the
// temporary file is gone once `write_info` returns.
TEST(InfoWrite, NewRecordHasExactlyTheFiveKeys) {
  auto dir = temp_dir();
  ASSERT_TRUE(write_info(dir.path(), InfoJson("s1", "now", 42, "sid", "ready_agent")));
  EXPECT_EQ(read_bytes(dir.path() / "info.json"), "{" + std::string(REQUIRED) + "}");
  EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp"));
}

// Checks both directions: the text must match `FULL_TEXT` byte for byte, and parsing it must give
// back a record equal to the one written.
TEST(InfoWrite, EveryFieldInDeclaredOrderAndBack) {
  auto text = info_to_string(full_record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, FULL_TEXT);
  auto back = parse_info(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full_record());
}

// An empty `cwd` is written as `""` rather than left out, and it reads back as a present empty
// string, not as absent; a pid given as text keeps its quotes and its leading zeros.
TEST(InfoWrite, EmptyTextStaysPresentAndTextPidStaysText) {
  InfoJson info("s1", "now", 42, "sid", "ready_agent");
  info.cwd = "";
  info.pid = PidValue::Text{"0042"};
  auto text = info_to_string(info);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"s1","started":"now","pid":"0042","session_id":"sid","state":"ready_agent","cwd":""})");
  auto back = parse_info(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cwd, std::optional<std::string>(""));
  EXPECT_EQ(back->pid, PidValue(PidValue::Text{"0042"}));
}

// The 0xFF byte is at index 3 of "sid\xff"; the failure surfaces as InvalidData carrying the JSON
// library's type_error 316, and the folder stays empty, so neither the record nor a temporary file
// is created.
TEST(InfoWrite, TextThatIsNotUtf8IsInvalidDataAndNothingIsWritten) {
  auto dir = temp_dir();
  InfoJson info("s1", "now", 42, "sid\xff", "ready_agent");
  auto r = write_info(dir.path(), info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::InvalidData);
  ASSERT_NE(r.error().inner<nlohmann::ordered_json::type_error>(), nullptr);
  EXPECT_EQ(r.error().inner<nlohmann::ordered_json::type_error>()->id, 316);
  EXPECT_EQ(r.error().message(), "invalid UTF-8 byte at index 3: 0xFF");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Nothing creates the folder, so a write into one that does not exist fails with NotFound.
TEST(InfoWrite, MissingFolderIsNotFound) {
  auto dir = temp_dir();
  auto r = write_info(dir.path() / "absent", InfoJson("s1", "now", 1, "sid", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::NotFound);
}

// `name` becomes the test's suffix through the name generator given to INSTANTIATE_TEST_SUITE_P.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the read succeeds
};

class InfoRead : public ::testing::TestWithParam<ReadCase> {};

// Only the bare message is compared here; the position that `to_string` appends is checked in the
// InfoReadText tests.
TEST_P(InfoRead, MessageOrRecord) {
  const auto& c = GetParam();
  auto r = parse_info(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().to_string();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A pid must be an unsigned 32-bit number or text; every other JSON value gets this one message,
// whatever the reason.
const std::string PID_MISMATCH = "data did not match any variant of untagged enum PidValue";
const std::string TRAILING_NUL =
    "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
// The array form of a record: the five required values, then four nulls.
const std::string NINE = R"(["s1","now",42,"sid","st",null,null,null,null)";

// Two cases mark edges worth noting. A null counts as present, so `"cwd":null` followed by another
// `cwd` is a duplicate. When both `started` and `pid` are missing, only `started` is named. Arrays
// of 9 and 20 elements are read, while 8 and 21 are refused with a message that names 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, InfoRead,
    ::testing::Values(
        ReadCase{"required_only", with_required(""), ""},
        ReadCase{"white_space_around", " \n\t" + with_required("") + "\r\n ", ""},
        ReadCase{"unknown_keys", with_required(R"(,"extra":{"a":[1,{"b":null}]},"more":[true],"Id":5)"), ""},
        ReadCase{"pid_text", R"({"id":"s1","started":"now","pid":"123","session_id":"sid","state":"x"})", ""},
        ReadCase{"pid_max", R"({"id":"s1","started":"now","pid":4294967295,"session_id":"sid","state":"x"})",
                 ""},
        ReadCase{"pid_too_large",
                 R"({"id":"s1","started":"now","pid":4294967296,"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"pid_negative", R"({"id":"s1","started":"now","pid":-1,"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"pid_fraction", R"({"id":"s1","started":"now","pid":1.5,"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"pid_exponent", R"({"id":"s1","started":"now","pid":1e2,"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"pid_null", R"({"id":"s1","started":"now","pid":null,"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"pid_bool", R"({"id":"s1","started":"now","pid":true,"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"pid_object", R"({"id":"s1","started":"now","pid":{},"session_id":"sid","state":"x"})",
                 PID_MISMATCH},
        ReadCase{"state_twice", with_required(R"(,"state":"again")"), "duplicate field `state`"},
        ReadCase{"null_then_again", with_required(R"(,"cwd":null,"cwd":"/x")"), "duplicate field `cwd`"},
        ReadCase{"started_and_pid_missing", R"({"id":"s1","session_id":"sid","state":"x"})",
                 "missing field `started`"},
        ReadCase{"state_missing", R"({"id":"s1","started":"now","pid":1,"session_id":"sid"})",
                 "missing field `state`"},
        ReadCase{"host_error_without_attempts",
                 with_required(R"(,"psyche_host_error":{"reason":"r","ts":"t"})"),
                 "missing field `attempts`"},
        ReadCase{"host_error_short_array", with_required(R"(,"psyche_host_error":["r","t"])"),
                 "invalid length 2, expected struct PsycheHostError with 3 elements"},
        ReadCase{"host_error_array", with_required(R"(,"psyche_host_error":["r","t",3])"), ""},
        ReadCase{"host_error_long_array", with_required(R"(,"psyche_host_error":["r","t",3,4])"),
                 "invalid length 4, expected struct PsycheHostError with 3 elements"},
        // the nested record is read from the same text, so its repeated keys are seen too
        ReadCase{"host_error_reason_twice",
                 with_required(R"(,"psyche_host_error":{"reason":"r","ts":"t","reason":"s","attempts":1})"),
                 "duplicate field `reason`"},
        ReadCase{"host_error_text", with_required(R"(,"psyche_host_error":"r")"),
                 "invalid type: string \"r\", expected struct PsycheHostError"},
        ReadCase{"parent_pid_too_large", with_required(R"(,"parent_pid":4294967296)"),
                 "invalid value: integer `4294967296`, expected uint32_t"},
        ReadCase{"cwd_number", with_required(R"(,"cwd":5)"), "invalid type: integer `5`, expected a string"},
        ReadCase{"controllable_text", with_required(R"(,"controllable":"yes")"),
                 "invalid type: string \"yes\", expected a boolean"},
        ReadCase{"array_of_nine", NINE + "]", ""},
        ReadCase{"array_of_twenty",
                 NINE + R"(,"d",1,"r",2,3,"res","h","a",{"reason":"r","ts":"t","attempts":1},true,false])",
                 ""},
        ReadCase{"array_of_eight", R"(["s1","now",42,"sid","st",null,null,null])",
                 "invalid length 8, expected struct InfoJson with 20 elements"},
        ReadCase{"array_of_twenty_one",
                 NINE + R"(,null,null,null,null,null,null,null,null,null,null,null,null])",
                 "invalid length 21, expected struct InfoJson with 20 elements"},
        ReadCase{"a_string", R"("s1")", "invalid type: string \"s1\", expected struct InfoJson"},
        // The parser stops at a NUL outside a string, as at the end of the text; what follows still counts.
        ReadCase{"nul_then_garbage", with_required("") + std::string("\0garbage", 8), TRAILING_NUL},
        ReadCase{"nul_at_the_end", with_required("") + " " + std::string(1, '\0'), TRAILING_NUL},
        ReadCase{
            "nul_before_the_value", std::string(1, '\0') + with_required(""),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        // Library texts name the fault only, never the library's own code.
        ReadCase{"overflow_in_unknown_key", with_required(R"(,"big":1e400)"),
                 "number overflow parsing '1e400'"},
        ReadCase{"null", "null", "invalid type: null, expected struct InfoJson"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each text that is not JSON at all fails with a message that carries its place; this covers a
// byte-order mark, a second value, a NUL inside a string, an empty text, and 200 nested arrays.
TEST(InfoReadText, BrokenTextFailsWithAPlace) {
  const std::string cases[] = {
      "\xEF\xBB\xBF" + with_required(""),             // byte-order mark
      with_required("") + "x",                        // trailing garbage
      with_required("") + "{}",                       // a second value
      with_required("").substr(0, 30),                // truncated
      "",                                             // empty
      std::string("{\"id\":\"s1\0\",", 12),           // binary
      std::string(200, '[') + std::string(200, ']'),  // too deep
  };
  for (const auto& text : cases) {
    auto r = parse_info(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos) << r.error().to_string();
  }
}

// Columns are 1-based. For a record of N bytes, a NUL straight after it is at column N+1. The
// overflowing number `1e400` ends at column N+11: N-1 bytes before the comma, then `,"big":` (7
// bytes), then its 5 bytes.
TEST(InfoReadText, TextFaultsAfterTheValueArePlacedAtTheirByte) {
  const std::string record = with_required("");
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {record + std::string("\0garbage", 8),
       TRAILING_NUL + " at line 1 column " + std::to_string(record.size() + 1)},
      {record + "\n\n" + std::string(1, '\0'), TRAILING_NUL + " at line 3 column 1"},
      {with_required(R"(,"big":1e400)"),
       "number overflow parsing '1e400' at line 1 column " + std::to_string(record.size() + 11)},
  };
  for (const Case& c : cases) {
    auto r = parse_info(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

TEST(InfoReadText, RecordFaultsCarryLineAndColumn) {
  auto r = parse_info("{\"id\":\"s1\",\n\"id\":\"again\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `id`");
  EXPECT_EQ(r.error().line, 2u);
}

// An explicit null for `cwd` or `parent_pid` reads as absent, so the record equals one built from
// the five required values. A text pid is written back as text.
TEST(InfoReadText, ValuesAsRead) {
  auto minimal = parse_info(with_required(R"(,"cwd":null,"parent_pid":null)"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, InfoJson("s1", "now", 42, "sid", "ready_agent"));

  auto max = parse_info(R"({"id":"a","started":"b","pid":4294967295,"session_id":"c","state":"d"})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->pid, PidValue(PidValue::Number{4294967295u}));

  auto digits = parse_info(R"({"id":"a","started":"b","pid":"77","session_id":"c","state":"d"})");
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->pid, PidValue(PidValue::Text{"77"}));
  EXPECT_EQ(*info_to_string(*digits), R"({"id":"a","started":"b","pid":"77","session_id":"c","state":"d"})");

  auto nine = parse_info(NINE + "]");
  ASSERT_TRUE(nine);
  EXPECT_EQ(*nine, InfoJson("s1", "now", 42, "sid", "st"));
}

// `dir` is declared before `file`, so it is built first and `dir.path()` is ready when `file` is
// initialised.
class ReadInfoOnDisk : public ::testing::Test {
 protected:
  testing::TestDir dir;
  fs::path file = dir.path() / "info.json";
};

// Whatever `write_info` puts on disk, `read_info` must turn back into an equal record.
TEST_F(ReadInfoOnDisk, ReadsWhatWriteInfoWrote) {
  ASSERT_TRUE(write_info(dir.path(), full_record()));
  EXPECT_EQ(read_info(dir.path()), std::optional<InfoJson>(full_record()));
}

// `read_info` gives no record and no error for every unreadable file. The list covers empty text,
// a truncated record, a duplicate key, a negative pid, a byte-order mark, a stray brace, bad UTF-8
// inside a string, and raw bytes.
TEST_F(ReadInfoOnDisk, AbsentForEveryBadFile) {
  EXPECT_EQ(read_info(dir.path()), std::nullopt);  // no file
  const std::string bad[] = {
      "",
      with_required("").substr(0, 20),
      with_required(R"(,"state":"again")"),
      R"({"id":"s1","started":"now","pid":-1,"session_id":"sid","state":"x"})",
      "\xEF\xBB\xBF" + with_required(""),
      with_required("") + "\n}",
      "{\"id\":\"s1\xff\",\"started\":\"now\",\"pid\":1,\"session_id\":\"sid\",\"state\":\"x\"}",
      std::string("\x00\x01\x02\xfe\xff", 5),
  };
  for (const auto& bytes : bad) {
    write_bytes(file, bytes);
    EXPECT_EQ(read_info(dir.path()), std::nullopt) << bytes;
  }
  // A folder standing where the file goes must also read as absent.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_info(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace qim::store
