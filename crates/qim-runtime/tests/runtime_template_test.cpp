// Role command templates: placeholder expansion, command-line splitting, program resolution and the
// runtime error's display form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "tempdir.hpp"

namespace qim::runtime {
namespace {

using namespace std::chrono_literals;

// A MissingKey's two fields, or nothing for an error of another kind.
struct Missing {
  std::string key;
  std::string command;
};

std::optional<Missing> missing_of(const RuntimeError& e) {
  if (const auto* m = e.as<RuntimeError::MissingKey>()) return Missing{m->key, m->command};
  return std::nullopt;
}

// Names each instantiated case after its `name` field.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& param_info) const {
    return param_info.param.name;
  }
};

struct ExpandCase {
  const char* name;
  std::string tmpl;
  RoleVars vars;
  std::optional<std::string> expanded;  // absent: fails with MissingKey `missing_key`
  std::string missing_key;
};

class ExpandTemplate : public ::testing::TestWithParam<ExpandCase> {};

// A case passes only if the expansion matches, or if the error is a MissingKey with the expected
// key. The error must carry the whole template as its command; any other error kind fails the
// case.
TEST_P(ExpandTemplate, FillsOrNamesTheMissingKey) {
  const ExpandCase& c = GetParam();
  auto got = expand_template(c.tmpl, c.vars);
  if (c.expanded) {
    // The streamed message is built only when the assertion fails, which is when got holds an
    // error, so got.error() is valid there.
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, *c.expanded);
  } else {
    // The message is evaluated only if got unexpectedly holds a value, so dereferencing it here
    // cannot touch an error-state expected.
    ASSERT_FALSE(got.has_value()) << "expanded to " << *got;
    auto m = missing_of(got.error());
    ASSERT_TRUE(m) << got.error().to_string();
    EXPECT_EQ(m->key, c.missing_key);
    EXPECT_EQ(m->command, c.tmpl);  // always the whole template
  }
}

// A two-byte UTF-8 letter, used to show that the preview of an unclosed placeholder is cut by
// scalar values, not by bytes.
const std::string e_acute = "\xC3\xA9";

// Returns s concatenated n times; n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Worked examples. "{a{b" looks up the key "a{b", because a key runs from the first '{' to the
// next '}'. "{id}" yields the value "{session_id}" unchanged, because values are not scanned
// again. The unclosed tail "identifier_of_the_session" (25 characters) is reported cut to its
// first 16, "identifier_of_th". An unclosed placeholder fails even when its key exists, as in
// "x{ab". Twenty letters are cut to sixteen, which is 32 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandTemplate,
    ::testing::Values(
        ExpandCase{"between_text", "x{id}y", {{"id", "7"}}, "x7y", ""},
        ExpandCase{"adjacent", "{a}{b}", {{"a", "1"}, {"b", "2"}}, "12", ""},
        ExpandCase{
            "value_not_rescanned", "{id}", {{"id", "{session_id}"}, {"session_id", "S"}}, "{session_id}", ""},
        ExpandCase{"stray_close_copied", "}{id}", {{"id", "7"}}, "}7", ""},
        ExpandCase{"no_placeholder_identity", "plain } text", {{"id", "7"}}, "plain } text", ""},
        ExpandCase{"empty_template", "", {}, "", ""},
        ExpandCase{"empty_key_missing", "{}", {{"id", "7"}}, std::nullopt, ""},
        ExpandCase{"empty_key_present", "<{}>", {{"", "E"}}, "<E>", ""},
        ExpandCase{"key_holds_open_brace", "{a{b}", {{"a{b", "X"}, {"b", "no"}}, "X", ""},
        ExpandCase{"key_not_trimmed", "{ id }", {{"id", "7"}}, std::nullopt, " id "},
        ExpandCase{"letter_case_counts", "{ID}", {{"id", "7"}}, std::nullopt, "ID"},
        ExpandCase{"first_missing_stops", "{a}{nope}{zzz}", {{"a", "1"}}, std::nullopt, "nope"},
        ExpandCase{"unclosed_previews_16",
                   "run --id {identifier_of_the_session",
                   {},
                   std::nullopt,
                   "identifier_of_th"},
        ExpandCase{"unclosed_short_tail", "x{ab", {{"ab", "no"}}, std::nullopt, "ab"},
        ExpandCase{"unclosed_at_end", "x{", {{"", "no"}}, std::nullopt, ""},
        // Counted in Unicode scalar values: 16 two-byte letters, not 16 bytes.
        ExpandCase{
            "unclosed_counts_scalars", "{" + repeat(e_acute, 20), {}, std::nullopt, repeat(e_acute, 16)},
        ExpandCase{"unclosed_after_a_good_one", "{id}{rest", {{"id", "7"}}, std::nullopt, "rest"}),
    CaseName{});

struct SplitCase {
  const char* name;
  std::string command;
  std::vector<std::string> tokens;
};

class SplitCommand : public ::testing::TestWithParam<SplitCase> {};

// The whole token vector is compared, so order, count and empty tokens all matter.
TEST_P(SplitCommand, Tokens) {
  EXPECT_EQ(split_command(GetParam().command), GetParam().tokens);
}

// Quotes group text and never reach the output, and pieces on either side of a quoted run join
// into one token. A backslash is an ordinary character. An unclosed quote runs to the end, keeping
// its blanks. Any Unicode White_Space separates tokens outside quotes, while other characters,
// including zero width space and multibyte letters, stay in the token.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommand,
    ::testing::Values(
        SplitCase{"blanks_quotes_empty_token", "a  \"b c\" \"\"", {"a", "b c", ""}},
        SplitCase{"empty", "", {}}, SplitCase{"all_blank", " \t\n\v\f\r ", {}},
        SplitCase{"unquoted_path_splits", R"(C:\Program Files\x.exe)", {R"(C:\Program)", R"(Files\x.exe)"}},
        SplitCase{
            "quoted_path_keeps_backslashes", R"("C:\Program Files\x.exe")", {R"(C:\Program Files\x.exe)"}},
        SplitCase{"pieces_join", "a\"b c\"d", {"ab cd"}},
        SplitCase{"unclosed_quote_runs_to_end", "a \"b  c ", {"a", "b  c "}},
        SplitCase{"lone_quote_is_empty_token", "\"", {""}},
        SplitCase{"two_empty_tokens", "\"\" \"\"", {"", ""}},
        SplitCase{"backslash_quote_not_an_escape", R"(a\"b c")", {R"(a\b c)"}},
        SplitCase{"outer_blanks_dropped", "  a  ", {"a"}},
        SplitCase{"ascii_controls_separate", "a\vb\fc\rd\te\nf", {"a", "b", "c", "d", "e", "f"}},
        // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR and NEXT LINE are White_Space.
        SplitCase{"unicode_white_space", "a\u00A0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
        // ZERO WIDTH SPACE is not White_Space.
        SplitCase{"zero_width_space_is_text", "a\u200Bb", {"a\u200Bb"}},
        SplitCase{"unicode_space_inside_quotes", "\"a\u00A0b\" c", {"a\u00A0b", "c"}},
        SplitCase{"placeholder_with_blank", "{a b}", {"{a", "b}"}},
        SplitCase{
            "multibyte_text_kept", "\xC3\xA9t\xC3\xA9 caf\xC3\xA9", {"\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"}}),
    CaseName{});

struct ExpandCommandCase {
  const char* name;
  std::string command;
  RoleVars vars;
  // Compared only when missing_key is absent.
  std::vector<std::string> tokens;  // empty with a missing key set: fails
  std::optional<std::string> missing_key;
};

class ExpandCommand : public ::testing::TestWithParam<ExpandCommandCase> {};

// The error's command is the command as given, not the token the placeholder came from.
TEST_P(ExpandCommand, TokensOrMissingKeyWithWholeCommand) {
  const ExpandCommandCase& c = GetParam();
  auto got = expand_command(c.command, c.vars);
  if (!c.missing_key) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.tokens);
    return;
  }
  ASSERT_FALSE(got.has_value());
  auto m = missing_of(got.error());
  ASSERT_TRUE(m) << got.error().to_string();
  EXPECT_EQ(m->key, *c.missing_key);
  EXPECT_EQ(m->command, c.command);
}

// Splitting happens before expansion. So "{a b}" becomes the tokens "{a" and "b}", and the
// unclosed "{a" fails with key "a" even though "a" has a value. Its key stops at the token's end,
// not at the rest of the command. A value holding a blank stays one argument. A blank-only command
// gives no tokens and no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandCommand,
    ::testing::Values(
        ExpandCommandCase{"role_command",
                          "mock-session.exe --id {id} --session-id {session_id}",
                          {{"id", "gw"}, {"session_id", "sid-1"}},
                          {"mock-session.exe", "--id", "gw", "--session-id", "sid-1"},
                          std::nullopt},
        ExpandCommandCase{
            "missing_names_key_and_whole_command", "tool --id {id} --x {nope}", {{"id", "7"}}, {}, "nope"},
        ExpandCommandCase{"blank_inside_placeholder", "{a b}", {{"a b", "x"}, {"a", "y"}}, {}, "a"},
        // The key of an unclosed placeholder is cut from its token, not from the rest of the command.
        ExpandCommandCase{"unclosed_cut_from_token", "run {abc def", {}, {}, "abc"},
        // Values are not split again: one token stays one argument.
        ExpandCommandCase{
            "value_with_blank_stays_one", "run {p}", {{"p", "a b"}}, {"run", "a b"}, std::nullopt},
        ExpandCommandCase{
            "quoted_placeholder_with_blank", "run \"{a b}\"", {{"a b", "v"}}, {"run", "v"}, std::nullopt},
        ExpandCommandCase{"empty_command", "  ", {}, {}, std::nullopt}),
    CaseName{});

// resolve_program probes real files in a scratch folder.
class ResolveProgram : public ::testing::Test {
 protected:
  // An ASSERT here ends the test before its body runs; tmp_ then stays empty.
  void SetUp() override {
    auto dir = sys::TempDir::create("qim-runtime-resolve-");
    ASSERT_TRUE(dir.has_value()) << dir.error().to_string();
    tmp_.emplace(std::move(*dir));
  }
  // Valid only after SetUp has emplaced tmp_.
  std::filesystem::path dir() const { return tmp_->path(); }
  // Leaves a regular one-byte file; the temporary stream closes it at the end of the statement.
  void touch(const std::string& name) const { std::ofstream(dir() / name) << "x"; }
  std::string in_dir(const std::string& name) const { return (dir() / name).string(); }

  // Empty until SetUp emplaces the scratch folder.
  std::optional<sys::TempDir> tmp_;
};

TEST_F(ResolveProgram, ProbesTheFolderThenTheExeForm) {
  touch("mock.exe");
  touch("mock.bin.exe");
  touch("plain");
  touch("plain.exe");
  // A folder named "folder" beside "folder.exe", and a folder named "onlydir.exe" with nothing to
  // fall back on.
  std::filesystem::create_directory(dir() / "folder");
  touch("folder.exe");
  std::filesystem::create_directory(dir() / "onlydir.exe");
  // "link" points at a real file; "dangling" points at a name never created, and "dangling.exe"
  // exists so the fallback is visible.
  std::filesystem::create_symlink(dir() / "mock.exe", dir() / "link");
  std::filesystem::create_symlink(dir() / "gone", dir() / "dangling");
  touch("dangling.exe");

  struct Case {
    const char* program;
    std::string expected;
  };
  const Case cases[] = {
      {"mock", in_dir("mock.exe")},
      {"mock.exe", in_dir("mock.exe")},
      // An extension is present, so the ".exe" form is not tried.
      {"mock.bin", "mock.bin"},
      // The program itself wins over its ".exe" form.
      {"plain", in_dir("plain")},
      // Only regular files count: a folder of the name falls through to the ".exe" form.
      {"folder", in_dir("folder.exe")},
      {"onlydir", "onlydir"},
      // Links are followed: a link to a file counts, a dangling one does not.
      {"link", in_dir("link")},
      {"dangling", in_dir("dangling.exe")},
      {"absent", "absent"},
      {"", ""},
  };
  // Streaming the program names the failing case. A program that matches nothing, the empty one
  // included, comes back unchanged rather than joined to the folder.
  for (const Case& c : cases) EXPECT_EQ(resolve_program(c.program, dir()), c.expected) << c.program;
}

// An absolute program is returned as given, whether or not it exists; the folder, here one that
// does not exist, is never consulted.
TEST_F(ResolveProgram, AbsoluteProgramStandsForItself) {
  touch("tool");
  const std::string absolute = in_dir("tool");
  EXPECT_EQ(resolve_program(absolute, "/nonexistent-folder"), absolute);
  EXPECT_EQ(resolve_program(in_dir("missing"), "/nonexistent-folder"), in_dir("missing"));
}

TEST_F(ResolveProgram, FolderBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The byte 0xFF never occurs in valid UTF-8, so this folder name cannot be converted as it
  // stands.
  const std::filesystem::path odd = dir() / "bad\xFF";
  std::filesystem::create_directory(odd);
  std::ofstream(odd / "tool") << "x";
  // Only the folder's bad byte changes in the result: it appears as the encoded replacement
  // character, and the program name follows unchanged.
  EXPECT_EQ(resolve_program("tool", odd), (dir() / "bad\xEF\xBF\xBD" / "tool").string());
}

// Each error must report its kind and render as shown. Strings are quoted with tabs, quotes and
// non-printing characters escaped, the latter in lowercase hex. 1500ms prints as 1.5s, and 30s as
// 30s. A spawn failure prints its I/O kind name, then the I/O error's own text.
TEST(RuntimeErrorDisplay, ShowsKindAndFields) {
  struct Case {
    RuntimeError error;
    RuntimeErrorKind kind;
    std::string shown;
  };
  const Case cases[] = {
      {RuntimeError::MissingKey{"id", "run \"{id}\""}, RuntimeErrorKind::MissingKey,
       R"(MissingKey { key: "id", command: "run \"{id}\"" })"},
      {RuntimeError::EmptyCommand{}, RuntimeErrorKind::EmptyCommand, "EmptyCommand"},
      {RuntimeError::UnknownRole{"Self"}, RuntimeErrorKind::UnknownRole, R"(UnknownRole("Self"))"},
      {RuntimeError::UnknownRole{"s\xC2\x85\xC2\x9B"}, RuntimeErrorKind::UnknownRole,
       R"(UnknownRole("s\u{85}\u{9b}"))"},
      {RuntimeError::Timeout{"a\tb", 1500ms}, RuntimeErrorKind::Timeout,
       R"(Timeout { command: "a\tb", after: 1.5s })"},
      {RuntimeError::Timeout{"x", 30s}, RuntimeErrorKind::Timeout, R"(Timeout { command: "x", after: 30s })"},
      {RuntimeError::Spawn{sys::IoError::from_errno(ENOENT)}, RuntimeErrorKind::Spawn,
       "Spawn(NotFound: " + sys::IoError::from_errno(ENOENT).to_string() + ")"},
  };
  for (const Case& c : cases) {
    // The kind is checked apart from the text, so a right string from the wrong kind still fails;
    // shown identifies the case.
    EXPECT_EQ(c.error.kind(), c.kind) << c.shown;
    EXPECT_EQ(c.error.to_string(), c.shown);
  }
}

}  // namespace
}  // namespace qim::runtime
