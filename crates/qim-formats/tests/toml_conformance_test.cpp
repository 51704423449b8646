// Runs every TOML 1.0.0 case of the language-neutral TOML test suite: valid documents must decode to
// exactly their JSON in the tagged form, invalid ones must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "toml.hpp"
#include "toml_tagged.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Uses `QIM_SOURCE_DIR` when it is set and non-empty, else the build's compiled-in root. The suite
// then sits one level above that root.
fs::path suite_dir() {
  const char* env = std::getenv("QIM_SOURCE_DIR");
  // ctest enumerates the cases without the test environment; the build's source root stands in then.
  const fs::path root = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QIM_TOML_SOURCE_DIR);
  return root / ".." / "shared" / "conformance" / "toml-test" / "tests";
}

bool suite_present() {
  // The suite counts as present if its 1.0.0 list file exists; the case files themselves are not
  // checked here.
  return fs::is_regular_file(suite_dir() / "files-toml-1.0.0");
}

std::string read_file(const fs::path& p) {
  // Binary mode, so the parser sees carriage returns and every other byte exactly as stored in the
  // case file.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The .toml cases of the 1.0.0 list, relative to the suite's tests folder.
std::vector<std::string> listed_cases() {
  std::vector<std::string> cases;
  if (!suite_present()) return cases;
  std::istringstream list(read_file(suite_dir() / "files-toml-1.0.0"));
  for (std::string line; std::getline(list, line);) {
    // A trailing carriage return is dropped so a list with CRLF line ends still matches ".toml".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only `.toml` entries become cases; each valid case's expected `.json` is found beside it in
    // `Case`.
    if (line.ends_with(".toml")) cases.push_back(line);
  }
  return cases;
}

// ---- comparison in the suite's terms ----

struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Trailing zeros are removed so that ".5" and ".500" compare equal.
  std::string fraction;  // digits after the point, trailing zeros removed
  std::optional<int> offset_minutes;
  bool has_date = false, has_time = false;
};

// Reads `len` digits at `at`. On a parse failure `from_chars` leaves `v` untouched, so the result
// is 0.
int num(std::string_view s, std::size_t at, std::size_t len) {
  int v = 0;
  std::from_chars(s.data() + at, s.data() + at + len, v);
  return v;
}

// Accepts an optional date `YYYY-MM-DD`, an optional `T`, `t` or space, then an optional
// `HH:MM:SS` with an optional fraction and `Z`/`z` or `±HH:MM`. Any bytes left over give nullopt.
// For "1979-05-27T07:32:00Z" the date ends at 10, the separator at 11, the time at 19, and `Z` at
// 20, which equals the size.
std::optional<Stamp> parse_stamp(std::string_view s) {
  Stamp st;
  std::size_t i = 0;
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    st.has_date = true;
    st.year = num(s, 0, 4);
    st.month = num(s, 5, 2);
    st.day = num(s, 8, 2);
    i = 10;
    if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) ++i;
  }
  if (i + 8 <= s.size() && s[i + 2] == ':' && s[i + 5] == ':') {
    st.has_time = true;
    st.hour = num(s, i, 2);
    st.minute = num(s, i + 3, 2);
    st.second = num(s, i + 6, 2);
    i += 8;
    if (i < s.size() && s[i] == '.') {
      const std::size_t from = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      st.fraction = std::string(s.substr(from, i - from));
      while (!st.fraction.empty() && st.fraction.back() == '0') st.fraction.pop_back();
    }
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
      st.offset_minutes = 0;
      ++i;
    } else if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-')) {
      // "+05:30" gives 5*60+30 = 330 minutes, and a `-` sign makes it -330.
      const int m = num(s, i + 1, 2) * 60 + num(s, i + 4, 2);
      st.offset_minutes = s[i] == '-' ? -m : m;
      i += 6;
    }
  }
  if (i != s.size()) return std::nullopt;
  return st;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  // Counts years from March, so the leap day falls at a year's end. For 1970-01-01 the year
  // becomes 1969, era 4, yoe 369, doy 306, and the result is 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Rounds toward minus infinity for negative years, since integer division truncates toward zero.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Values typed "datetime" must both carry an offset and are compared as instants, so "07:32:00Z"
// equals "00:32:00-07:00". All other kinds must lack offsets, have the same date/time shape and
// match field by field.
bool same_stamp(std::string_view type, std::string_view a, std::string_view b) {
  const auto x = parse_stamp(a);
  const auto y = parse_stamp(b);
  if (!x || !y) return false;
  if (type == "datetime") {
    if (!x->offset_minutes || !y->offset_minutes) return false;
    auto instant = [](const Stamp& s) {
      // Minutes since the epoch minus the offset, then seconds. 07:32Z gives 452 minutes, and
      // 00:32-07:00 gives 32 + 420 = 452.
      return (days_from_civil(s.year, s.month, s.day) * 1440 + s.hour * 60 + s.minute - *s.offset_minutes) *
                 60 +
             s.second;
    };
    // The fraction has no part in the instant, so it is compared on its own.
    return instant(*x) == instant(*y) && x->fraction == y->fraction;
  }
  if (x->offset_minutes || y->offset_minutes || x->has_date != y->has_date || x->has_time != y->has_time) {
    return false;
  }
  return std::tie(x->year, x->month, x->day, x->hour, x->minute, x->second, x->fraction) ==
         std::tie(y->year, y->month, y->day, y->hour, y->minute, y->second, y->fraction);
}

// Underscores are removed and the nan/inf spellings are mapped by hand. A leading `+` is dropped
// because `from_chars` refuses it. The whole string must be consumed, or the result is nullopt.
std::optional<double> float_of(std::string s) {
  std::erase(s, '_');
  if (s == "nan" || s == "+nan" || s == "-nan") return std::numeric_limits<double>::quiet_NaN();
  if (s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Recognises the tagged form of a scalar: an object of exactly `type` and `value`, both strings.
bool is_leaf(const Json& j) {
  return j.is_object() && j.size() == 2 && j.contains("type") && j.contains("value") &&
         j["type"].is_string() && j["value"].is_string();
}

// Returns an empty string when equal, else where and how they differ.
std::string difference(const Json& want, const Json& got, const std::string& at) {
  if (is_leaf(want)) {
    if (!is_leaf(got)) return at + ": expected a " + want["type"].get<std::string>() + ", got " + got.dump();
    const std::string type = want["type"];
    const std::string w = want["value"];
    const std::string g = got["value"];
    if (got["type"] != type)
      return at + ": expected type " + type + ", got " + got["type"].get<std::string>();
    bool same = false;
    if (type == "string" || type == "bool") {
      same = w == g;
    } else if (type == "integer") {
      long long a = 0, b = 0;
      same = std::from_chars(w.data(), w.data() + w.size(), a).ec == std::errc{} &&
             std::from_chars(g.data(), g.data() + g.size(), b).ec == std::errc{} && a == b;
    } else if (type == "float") {
      const auto a = float_of(w);
      const auto b = float_of(g);
      // NaN counts as equal to NaN here, although `==` alone would make it differ from itself.
      same = a && b && ((std::isnan(*a) && std::isnan(*b)) || *a == *b);
    } else {
      // Every remaining type name goes to `same_stamp`; only "datetime" is compared by instant
      // there.
      same = same_stamp(type, w, g);
    }
    return same ? "" : at + ": expected " + type + " " + w + ", got " + g;
  }
  if (want.is_object()) {
    if (!got.is_object() || is_leaf(got)) return at + ": expected a table, got " + got.dump();
    // First every expected key must be present and match, then any key that is only in `got`
    // fails. The path grows as "root.a.b".
    for (const auto& [k, v] : want.items()) {
      if (!got.contains(k)) return at + ": missing key `" + k + "`";
      if (auto d = difference(v, got[k], at + "." + k); !d.empty()) return d;
    }
    for (const auto& [k, v] : got.items()) {
      if (!want.contains(k)) return at + ": unexpected key `" + k + "`";
    }
    return "";
  }
  if (want.is_array()) {
    if (!got.is_array()) return at + ": expected an array, got " + got.dump();
    if (want.size() != got.size()) {
      return at + ": expected " + std::to_string(want.size()) + " elements, got " +
             std::to_string(got.size());
    }
    // Same length first, then elements in order, with the path growing as "root.a[0]".
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (auto d = difference(want[i], got[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    }
    return "";
  }
  return at + ": unexpected JSON in the expected file: " + want.dump();
}

class TomlSuite : public testing::TestWithParam<std::string> {};

TEST_P(TomlSuite, Case) {
  const std::string& name = GetParam();
  const fs::path file = suite_dir() / name;
  const std::string text = read_file(file);
  const auto doc = qim::formats::toml::parse(text);
  // `invalid/` cases must be refused. If one is accepted, the decoded value is printed to show
  // what was read.
  if (name.starts_with("invalid/")) {
    EXPECT_FALSE(doc.has_value()) << name << " was accepted; decoded as:\n"
                                  << qim::formats::toml::tagged::to_json(*doc).dump(2);
    return;
  }
  ASSERT_TRUE(doc.has_value()) << name << " was refused:\n" << doc.error().to_string();
  fs::path expected_file = file;
  // A valid case's expected tagged JSON is the file of the same name with `.json` in place of
  // `.toml`.
  expected_file.replace_extension(".json");
  const Json want = Json::parse(read_file(expected_file));
  const Json got = qim::formats::toml::tagged::to_json(*doc);
  const std::string diff = difference(want, got, "root");
  EXPECT_TRUE(diff.empty()) << name << ": " << diff << "\ndecoded:\n" << got.dump(2);
}

// "valid/string/escape-tricky.toml" -> "valid_string_escape_tricky" (the listed paths stay distinct).
std::string case_name(const testing::TestParamInfo<std::string>& info) {
  // Drops the 5-byte ".toml" suffix and turns every byte that is not a letter or digit into `_`.
  std::string n = info.param.substr(0, info.param.size() - 5);
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

// The case list is read when this instantiation runs. A missing suite yields an empty list, and
// the next line keeps googletest from reporting `TomlSuite` as never instantiated.
INSTANTIATE_TEST_SUITE_P(Toml100, TomlSuite, testing::ValuesIn(listed_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TomlSuite);

TEST(TomlSuitePresence, SuiteIsThere) {
  // A missing suite fails only when `CI` is exactly "true"; otherwise the test is skipped with the
  // path it looked at.
  if (!suite_present()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "the TOML test suite is missing at " << suite_dir() << " (required when CI=true)";
    }
    GTEST_SKIP() << "the TOML test suite is not at " << suite_dir() << "; its cases were not run";
  }
  // The list must hold more than 700 cases, so a cut-short list fails rather than passing with too
  // few cases run.
  EXPECT_GT(listed_cases().size(), 700u) << "the 1.0.0 case list looks truncated";
}

}  // namespace
