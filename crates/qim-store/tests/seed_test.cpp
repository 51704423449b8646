// The seed record read from and written into dynamic JSON values.
#include "seed.hpp"

#include <gtest/gtest.h>

namespace qim::store {
namespace {

using nlohmann::ordered_json;

// Each input either reads and then writes back as written, or fails with error.
struct SeedCase {
  const char* name;
  const char* text;     // parsed into a dynamic value first
  const char* written;  // the seed written back; null when the read fails
  const char* error;    // the failure's message
};

class SeedRead : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SeedRead, ValueOrMessage) {
  const auto& c = GetParam();
  // Every text is valid JSON, so only seed_from_value can fail here.
  auto seed = seed_from_value(ordered_json::parse(c.text));
  if (c.written != nullptr) {
    ASSERT_TRUE(seed) << seed.error().to_string();
    // Comparing dumped text pins the written form: fields come in the order parent_pid,
    // session_id, cwd, created, whatever the input's order, and cwd is left out when absent.
    EXPECT_EQ(seed_to_value(*seed).dump(), c.written);
  } else {
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().message, c.error);
    EXPECT_EQ(seed.error().to_string(), c.error);  // a dynamic value has no place to name
  }
}

// The cases show the read rules. Unknown keys, Cwd among them, are ignored. A null cwd counts as
// absent, while an empty one is kept. A repeated key keeps its last value. An array must hold
// exactly four values in field order. parent_pid must be an integer from 0 to 4294967295, so
// 4294967296 is an invalid value while 1.5 or "7" is an invalid type. With several fields missing,
// the first in field order is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeedRead,
    ::testing::Values(
        SeedCase{"no_cwd", R"({"parent_pid":7,"session_id":"s","created":"c"})",
                 R"({"parent_pid":7,"session_id":"s","created":"c"})", nullptr},
        SeedCase{"any_key_order", R"({"created":"c","cwd":"/w","session_id":"s","parent_pid":7})",
                 R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"c"})", nullptr},
        SeedCase{"cwd_null", R"({"parent_pid":7,"session_id":"s","cwd":null,"created":"c"})",
                 R"({"parent_pid":7,"session_id":"s","created":"c"})", nullptr},
        SeedCase{"cwd_empty", R"({"parent_pid":7,"session_id":"s","cwd":"","created":"c"})",
                 R"({"parent_pid":7,"session_id":"s","cwd":"","created":"c"})", nullptr},
        SeedCase{"pid_max", R"({"parent_pid":4294967295,"session_id":"s","created":"c"})",
                 R"({"parent_pid":4294967295,"session_id":"s","created":"c"})", nullptr},
        SeedCase{"unknown_key", R"({"parent_pid":7,"x":[1,{}],"session_id":"s","created":"c","Cwd":1})",
                 R"({"parent_pid":7,"session_id":"s","created":"c"})", nullptr},
        SeedCase{"repeated_key_last_wins",
                 R"({"parent_pid":1,"session_id":"s","created":"c","parent_pid":2})",
                 R"({"parent_pid":2,"session_id":"s","created":"c"})", nullptr},
        SeedCase{"array", R"([7,"s",null,"c"])", R"({"parent_pid":7,"session_id":"s","created":"c"})",
                 nullptr},
        SeedCase{"array_with_cwd", R"([7,"s","/w","c"])",
                 R"({"parent_pid":7,"session_id":"s","cwd":"/w","created":"c"})", nullptr},
        SeedCase{"pid_negative", R"({"parent_pid":-1,"session_id":"s","created":"c"})", nullptr,
                 "invalid value: integer `-1`, expected uint32_t"},
        SeedCase{"pid_fraction", R"({"parent_pid":1.5,"session_id":"s","created":"c"})", nullptr,
                 "invalid type: floating point `1.5`, expected uint32_t"},
        SeedCase{"pid_too_large", R"({"parent_pid":4294967296,"session_id":"s","created":"c"})", nullptr,
                 "invalid value: integer `4294967296`, expected uint32_t"},
        SeedCase{"pid_text", R"({"parent_pid":"7","session_id":"s","created":"c"})", nullptr,
                 "invalid type: string \"7\", expected uint32_t"},
        SeedCase{"cwd_number", R"({"parent_pid":7,"session_id":"s","cwd":3,"created":"c"})", nullptr,
                 "invalid type: integer `3`, expected a string"},
        SeedCase{"session_and_created_missing", R"({"parent_pid":7})", nullptr, "missing field `session_id`"},
        SeedCase{"created_missing", R"({"parent_pid":7,"session_id":"s","cwd":"/w"})", nullptr,
                 "missing field `created`"},
        SeedCase{"pid_missing", R"({"session_id":"s","created":"c"})", nullptr, "missing field `parent_pid`"},
        SeedCase{"array_of_three", R"([7,"s","c"])", nullptr,
                 "invalid length 3, expected struct Seed with 4 elements"},
        SeedCase{"array_of_five", R"([7,"s",null,"c","x"])", nullptr,
                 "invalid length 5, expected struct Seed with 4 elements"},
        SeedCase{"a_string", R"("seed")", nullptr, "invalid type: string \"seed\", expected struct Seed"},
        SeedCase{"null", "null", nullptr, "invalid type: null, expected struct Seed"}),
    [](const auto& p) { return std::string(p.param.name); });

// A value built in code reads the same as a parsed one. The round trip keeps a cwd set to an empty
// string present rather than absent.
TEST(SeedValue, BuiltValuesReadTheSame) {
  ordered_json v = {{"parent_pid", 9}, {"session_id", "s"}, {"created", "c"}};
  auto seed = seed_from_value(v);
  ASSERT_TRUE(seed);
  // The fields go in the order parent_pid, session_id, cwd, created; the key left out reads as
  // nullopt.
  EXPECT_EQ(*seed, (Seed{9, "s", std::nullopt, "c"}));
  EXPECT_EQ(seed_from_value(seed_to_value(Seed{0, "", std::string(""), ""})),
            (Seed{0, "", std::string(""), ""}));
}

// The copy shares nothing with the original: changing the copy's string and optional leaves the
// original's unchanged.
TEST(SeedClone, IsAnIndependentEqualCopy) {
  const Seed original{7, "sid", std::nullopt, "t0"};
  Seed copy(original);
  EXPECT_EQ(copy, original);
  EXPECT_FALSE(copy.cwd.has_value());
  copy.session_id += "-changed";
  copy.cwd = "/w";
  EXPECT_EQ(original.session_id, "sid");
  EXPECT_FALSE(original.cwd.has_value());
}

}  // namespace
}  // namespace qim::store
