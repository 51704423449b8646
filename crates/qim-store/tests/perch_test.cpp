// Data home resolution, perch id classification and perch folder layout.
#include "perch.hpp"

#include <gtest/gtest.h>

#include "fatal.hpp"
#include "store_test_env.hpp"

namespace qim::store {
namespace {

using testing::EnvGuard;
namespace fs = std::filesystem;

// One environment for the data home: each optional is a variable's value, nullopt meaning unset;
// an empty expected means every resolver must throw Fatal.
struct HomeCase {
  const char* name;
  std::optional<std::string> qim_home;
  std::optional<std::string> local_app_data;
  std::optional<std::string> user_profile;
  std::optional<fs::path> expected;  // nothing: the fatal error
};

class DataHome : public ::testing::TestWithParam<HomeCase> {};

// All three variables are set on every case, the unset ones included, so no result depends on what
// the test process inherited.
TEST_P(DataHome, Resolves) {
  const auto& c = GetParam();
  EnvGuard env;
  env.set("QIM_HOME", c.qim_home);
  env.set("LOCALAPPDATA", c.local_app_data);
  env.set("USERPROFILE", c.user_profile);
  if (c.expected) {
    EXPECT_EQ(data_home(), *c.expected);
    EXPECT_EQ(zemhold_dir(), *c.expected / "zemhold");
    EXPECT_EQ(perch_dir("s1"), *c.expected / "zemhold" / "s1");
    return;
  }
  // The unary plus turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type; three distinct lambda types would not deduce.
  for (auto call :
       {+[] { (void)data_home(); }, +[] { (void)zemhold_dir(); }, +[] { (void)perch_dir("s1"); }}) {
    try {
      call();
      ADD_FAILURE() << "no fatal error";
    } catch (const Fatal& e) {
      EXPECT_STREQ(e.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
    }
  }
}

// A 0xff byte never occurs in UTF-8. Such a QIM_HOME or LOCALAPPDATA is passed over as if unset,
// but the same in USERPROFILE is fatal.
const std::string NOT_UTF8 = "/bad\xff";

// The cases follow the fallback order. A set, non-empty, UTF-8 QIM_HOME is used as written, spaces
// and trailing slash kept. Next comes LOCALAPPDATA plus qim-core, then USERPROFILE plus
// AppData/Local/qim-core, where an empty profile gives a relative path. Otherwise the call is
// fatal. Empty QIM_HOME and LOCALAPPDATA fall through like unset ones, so
// all_empty_but_profile_unset fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataHome,
    ::testing::Values(
        HomeCase{"home_set", "/d/h", "/c/L", "/c/U", fs::path("/d/h")},
        HomeCase{"home_kept_unchanged", " /d/h/ ", std::nullopt, std::nullopt, fs::path(" /d/h/ ")},
        HomeCase{"home_empty_uses_local", "", "/c/L", "/c/U", fs::path("/c/L/qim-core")},
        HomeCase{"home_unset_uses_local", std::nullopt, "/c/L", std::nullopt, fs::path("/c/L/qim-core")},
        HomeCase{"home_not_utf8_uses_local", NOT_UTF8, "/c/L", std::nullopt, fs::path("/c/L/qim-core")},
        HomeCase{"profile", std::nullopt, "", "/c/U", fs::path("/c/U/AppData/Local/qim-core")},
        HomeCase{"local_not_utf8_uses_profile", "", NOT_UTF8, "/c/U",
                 fs::path("/c/U/AppData/Local/qim-core")},
        HomeCase{"empty_profile_is_relative", std::nullopt, std::nullopt, "",
                 fs::path("AppData/Local/qim-core")},
        HomeCase{"nothing_set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        HomeCase{"all_empty_but_profile_unset", "", "", std::nullopt, std::nullopt},
        HomeCase{"profile_not_utf8", std::nullopt, std::nullopt, NOT_UTF8, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// The variable is read on each call, not kept: after the second set, perch_dir builds on /second,
// and the worker a-w1 lands in a's nested folder.
TEST(DataHomeTest, FollowsEveryChangeOfQimHome) {
  EnvGuard env;
  env.set("QIM_HOME", "/first");
  EXPECT_EQ(data_home(), fs::path("/first"));
  env.set("QIM_HOME", "/second");
  EXPECT_EQ(perch_dir("a-w1"), fs::path("/second/zemhold/a/nested/a-w1"));
}

TEST(DataHomeTest, DefaultIgnoresQimHome) {
  EnvGuard env;
  env.set("QIM_HOME", "/d/h");
  env.set("LOCALAPPDATA", "/c/L");
  EXPECT_EQ(default_data_home(), fs::path("/c/L/qim-core"));
}

struct IdCase {
  const char* id;
  PerchKind kind;
  std::optional<std::string> parent;
  const char* dir;  // relative to the base
};

class PerchId : public ::testing::TestWithParam<IdCase> {};

// perch_kind drives the rest: is_worker_id holds only for Worker and is_nested for Worker and
// Psyche. With no hint, a nested id's folder is its parent's folder, then nested, then the id.
TEST_P(PerchId, ClassifiesAndPlaces) {
  const auto& c = GetParam();
  EXPECT_EQ(perch_kind(c.id), c.kind);
  EXPECT_EQ(is_worker_id(c.id), c.kind == PerchKind::Worker);
  EXPECT_EQ(is_nested(perch_kind(c.id)), c.kind != PerchKind::TopLevel);
  EXPECT_EQ(parent_id(c.id, c.kind), c.parent);
  EXPECT_EQ(perch_dir_in("/base", c.id, std::nullopt), fs::path("/base") / c.dir);
}

// A Worker id ends in -w and one or more digits after a non-empty prefix; a Psyche id ends in
// exactly -psyche after one. Anything else is top-level: -w12 has no prefix, a-w has no digits,
// and a-w12x and x-w1-wz end in a non-digit. Only the last suffix is stripped, so a-w1-w2's parent
// is a-w1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerchId,
    ::testing::Values(IdCase{"s1", PerchKind::TopLevel, std::nullopt, "s1"},
                      IdCase{"a-w12", PerchKind::Worker, "a", "a/nested/a-w12"},
                      IdCase{"a-w1-w2", PerchKind::Worker, "a-w1", "a-w1/nested/a-w1-w2"},
                      IdCase{"-w12", PerchKind::TopLevel, std::nullopt, "-w12"},
                      IdCase{"a-w", PerchKind::TopLevel, std::nullopt, "a-w"},
                      IdCase{"a-w12x", PerchKind::TopLevel, std::nullopt, "a-w12x"},
                      IdCase{"x-w1-wz", PerchKind::TopLevel, std::nullopt, "x-w1-wz"},
                      IdCase{"x-psyche", PerchKind::Psyche, "x", "x/nested/x-psyche"},
                      IdCase{"-psyche", PerchKind::TopLevel, std::nullopt, "-psyche"},
                      IdCase{"x-psyche2", PerchKind::TopLevel, std::nullopt, "x-psyche2"},
                      IdCase{"x-w3-psyche", PerchKind::Psyche, "x-w3", "x-w3/nested/x-w3-psyche"},
                      IdCase{"a-psyche-w2", PerchKind::Worker, "a-psyche", "a-psyche/nested/a-psyche-w2"}));

// parent_id looks only for the suffix of the kind it is given: x-psyche asked as a Worker gives
// nothing, and TopLevel never has a parent.
TEST(ParentId, NoneWhenTheIdLacksTheKindsForm) {
  EXPECT_EQ(parent_id("plain", PerchKind::Psyche), std::nullopt);
  EXPECT_EQ(parent_id("-psyche", PerchKind::Psyche), std::nullopt);
  EXPECT_EQ(parent_id("x-psyche", PerchKind::Worker), std::nullopt);
  EXPECT_EQ(parent_id("a-w1", PerchKind::TopLevel), std::nullopt);
}

// For a nested id the hint replaces the parent derived from the id, so a-w1 goes under p; a
// top-level id ignores the hint.
TEST(PerchDirIn, ParentHint) {
  EXPECT_EQ(perch_dir_in("/base", "s1", "p"), fs::path("/base/s1"));
  EXPECT_EQ(perch_dir_in("/base", "a-w1", "p"), fs::path("/base/p/nested/a-w1"));
  EXPECT_EQ(perch_dir_in("/base", "x-psyche", "q-w2"), fs::path("/base/q-w2/nested/x-psyche"));
}

// A plain name is one path component other than . and ..: dots elsewhere and spaces pass, while
// empty names, either slash or a NUL byte fail.
TEST(IsPlainName, RefusesAnythingThatIsNotOneFolderName) {
  for (std::string_view ok : {"s1", "a-w1", "x-psyche", "...", ".hidden", "a.b", "name with space"}) {
    EXPECT_TRUE(is_plain_name(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the last view; built from the literal alone, the
  // view would end after a.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\\b"),
                               std::string_view("..\\up"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_name(bad)) << bad;
  }
}

// Both the id and, for a nested id, the parent it derives must be plain names: ...-w1 derives ...,
// which is plain, while .-w and ..-w1x are top-level and derive none.
TEST(PerchIdFault, TheIdAndTheParentItDerivesArePlainNames) {
  for (std::string_view ok : {"s1", "a-w1", "x-psyche", "...-w1", "-psyche", "..x-psyche", ".-w", "..-w1x"}) {
    EXPECT_EQ(perch_id_fault(ok), std::nullopt) << ok;
  }
  const std::pair<std::string_view, const char*> bad[] = {
      {"..", R"(id ".." is not a plain folder name)"},
      {"a/b-w1", R"(id "a/b-w1" is not a plain folder name)"},
      {"..-w1", R"(id "..-w1" derives the parent id "..", which is not a plain folder name)"},
      {".-w12", R"(id ".-w12" derives the parent id ".", which is not a plain folder name)"},
      {"..-psyche", R"(id "..-psyche" derives the parent id "..", which is not a plain folder name)"},
      {".-psyche", R"(id ".-psyche" derives the parent id ".", which is not a plain folder name)"},
  };
  // The id is checked before its derived parent. The last check shows that perch_dir_in joins a
  // derived .. as an unchanged path component.
  for (const auto& [id, fault] : bad) EXPECT_EQ(perch_id_fault(id), std::optional<std::string>(fault)) << id;
  // The perch folder itself follows the rules for any id; only callers that take ids from outside refuse.
  EXPECT_EQ(perch_dir_in("/base", "..-w1", std::nullopt), fs::path("/base/../nested/..-w1"));
}

}  // namespace
}  // namespace qim::store
