// Reading manifest text into records: the faults each table reports, with key path and byte range, and
// the values, defaults and orders that tables read to.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest.hpp"
#include "manifest_read.hpp"
#include "toml.hpp"

namespace qim::runtime {
namespace {

// Names each case of a table after its label.
constexpr auto label_of = [](const auto& param_info) { return std::string(param_info.param.label); };

using ::testing::ElementsAre;
using ::testing::Pair;

// The smallest adapter table that reads: the three keys the adapter has no default for. Cases
// append more tables or adapter keys to it. With no `kind` key the adapter reads as harness (see
// AdapterDefaults).
const std::string ADAPTER = "[adapter]\nname = \"a\"\nversion = \"1\"\nmin_qim_core_version = \"0\"\n";

// Reads without validating, so each reading rule shows on its own.
std::expected<Manifest, toml::Error> read(std::string_view text) {
  // A text that is not valid TOML fails here, before any reading rule runs. Fault cases therefore
  // always use valid TOML, so that each failure they expect comes from read_manifest.
  auto document = toml::parse(text);
  if (!document) return std::unexpected(document.error());
  // The text goes along with the parsed document so the error can carry it.
  // ReportsMessageAndKeyPath checks that the error's text equals the input exactly.
  return read_manifest(*document, text);
}

// Keys in the map's own iteration order. Tests compare the result with ElementsAre, so the order
// the reader stores names in is what gets checked, not just which names are present.
std::vector<std::string> names_of(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [name, value] : map) out.push_back(name);
  return out;
}

// One expected failure. `keys` is the path from the root to the table or value at fault; an empty
// path means the fault lies in the root table itself.
struct FaultCase {
  const char* label;
  std::string text;
  std::string message;
  std::vector<std::string> keys;
};

// Prints only the label, so a failing instance names its case instead of dumping the whole text.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.label;
}

class ReadFault : public ::testing::TestWithParam<FaultCase> {};

// Each fault case must fail with the exact message and key path. It must echo the input text, and
// it must carry some span; where the span points is checked separately under ReadPlace.
TEST_P(ReadFault, ReportsMessageAndKeyPath) {
  const FaultCase& c = GetParam();
  auto m = read(c.text);
  ASSERT_FALSE(m.has_value()) << c.text;
  EXPECT_EQ(m.error().message, c.message);
  EXPECT_EQ(m.error().keys, c.keys);
  EXPECT_EQ(m.error().text, c.text);
  EXPECT_TRUE(m.error().span.has_value());
}

// A TOML offset date-time literal. Cases put it where a string, list, table or enumeration is
// expected, because the reader reports a date-time differently from the other types. Depending on
// the place, it can read as a map, as a missing field or as the table's defaults.
const std::string DT = "1979-05-27T07:32:00Z";
// Ends in "name = " so each case supplies only the value of `name`. The other two required keys
// come before it, so the fault found is the one about that value.
const std::string ADAPTER_OF = "[adapter]\nversion = \"1\"\nmin_qim_core_version = \"0\"\nname = ";
// ADAPTER plus a shell table holding only `spawn`, its one required key, so shell cases can add a
// single key and see only that key's fault.
const std::string SHELL = ADAPTER + "[shell]\nspawn = \"s\"\n";

// The generic rules over the adapter table: wrong types, enumeration forms, missing keys, positional form.
const FaultCase GENERIC_FAULTS[] = {
    {"RootKeyIsCaseSensitive", "[Adapter]\nname = \"a\"\n", "missing field `adapter`", {}},
    {"TextGivenInteger",
     ADAPTER_OF + "5\n",
     "invalid type: integer `5`, expected a string",
     {"adapter", "name"}},
    {"TextGivenFloat",
     ADAPTER_OF + "1.5\n",
     "invalid type: floating point `1.5`, expected a string",
     {"adapter", "name"}},
    {"TextGivenBoolean",
     ADAPTER_OF + "true\n",
     "invalid type: boolean `true`, expected a string",
     {"adapter", "name"}},
    {"TextGivenArray",
     ADAPTER_OF + "[\"a\"]\n",
     "invalid type: sequence, expected a string",
     {"adapter", "name"}},
    {"TextGivenTable", ADAPTER_OF + "{}\n", "invalid type: map, expected a string", {"adapter", "name"}},
    {"TextGivenDatetime",
     ADAPTER_OF + DT + "\n",
     "invalid type: map, expected a string",
     {"adapter", "name"}},
    {"TextEscapedInMessage",
     ADAPTER + "[session.self]\ncommand = \"c\"\ndetach = \"a\\\"b\\n\"\n",
     "invalid type: string \"a\\\"b\\n\", expected a boolean",
     {"session", "self", "detach"}},
    {"C1ControlsEscapedInMessage",
     ADAPTER + "[session.self]\ncommand = \"c\"\ndetach = \"\\u0085\xC2\x9B\"\n",
     R"(invalid type: string "\u{85}\u{9b}", expected a boolean)",
     {"session", "self", "detach"}},
    {"BooleanGivenText",
     ADAPTER + "[session.self]\ncommand = \"c\"\ndetach = \"yes\"\n",
     "invalid type: string \"yes\", expected a boolean",
     {"session", "self", "detach"}},
    {"ListGivenText",
     ADAPTER + "hostable_types = \"x\"\n",
     "invalid type: string \"x\", expected a sequence",
     {"adapter", "hostable_types"}},
    {"ListGivenDatetime",
     ADAPTER + "host_binaries = " + DT + "\n",
     "invalid type: map, expected a sequence",
     {"adapter", "host_binaries"}},
    {"ListElementOfWrongType",
     ADAPTER + "hostable_types = [\"Gateway\", 1]\n",
     "invalid type: integer `1`, expected a string",
     {"adapter", "hostable_types"}},
    {"KindWrongCase",
     ADAPTER + "kind = \"Shell\"\n",
     "unknown variant `Shell`, expected `harness` or `shell`",
     {"adapter", "kind"}},
    {"KindTrailingBlank",
     ADAPTER + "kind = \"shell \"\n",
     "unknown variant `shell `, expected `harness` or `shell`",
     {"adapter", "kind"}},
    {"KindTableWrongSpelling",
     ADAPTER + "kind = { Shell = {} }\n",
     "unknown variant `Shell`, expected `harness` or `shell`",
     {"adapter", "kind"}},
    {"KindTableValueInteger",
     ADAPTER + "kind = { shell = 1 }\n",
     "expected table, found integer",
     {"adapter", "kind"}},
    {"KindTableValueString",
     ADAPTER + "kind = { shell = \"\" }\n",
     "expected table, found string",
     {"adapter", "kind"}},
    {"KindTableValueDatetime",
     ADAPTER + "kind = { shell = " + DT + " }\n",
     "expected table, found datetime",
     {"adapter", "kind"}},
    {"KindTableValueArray",
     ADAPTER + "kind = { shell = [1] }\n",
     "expected empty array",
     {"adapter", "kind"}},
    {"KindTableValueTable",
     ADAPTER + "kind = { shell = { a = 1 } }\n",
     "expected empty table",
     {"adapter", "kind"}},
    {"KindEmptyTable",
     ADAPTER + "kind = {}\n",
     "wanted exactly 1 element, found 0 elements",
     {"adapter", "kind"}},
    {"KindTwoKeys",
     ADAPTER + "kind = { shell = {}, harness = {} }\n",
     "wanted exactly 1 element, more than 1 element",
     {"adapter", "kind"}},
    {"KindInteger", ADAPTER + "kind = 1\n", "wanted string or table", {"adapter", "kind"}},
    {"KindDatetime", ADAPTER + "kind = " + DT + "\n", "wanted string or table", {"adapter", "kind"}},
    {"KindArray", ADAPTER + "kind = [\"shell\"]\n", "wanted string or table", {"adapter", "kind"}},
    {"RecordGivenText",
     "adapter = \"x\"\n",
     "invalid type: string \"x\", expected struct Adapter",
     {"adapter"}},
    {"RecordGivenInteger",
     "adapter = 3\n",
     "invalid type: integer `3`, expected struct Adapter",
     {"adapter"}},
    {"RecordGivenDatetime", "adapter = " + DT + "\n", "missing field `name`", {"adapter"}},
    {"MissingKeysInDeclaredOrder",
     "[adapter]\nmin_qim_core_version = \"0\"\n",
     "missing field `name`",
     {"adapter"}},
    {"MissingVersionAfterName", "[adapter]\nname = \"a\"\n", "missing field `version`", {"adapter"}},
    {"WrongTypeBeforeMissingKey",
     "[adapter]\nversion = 5\n",
     "invalid type: integer `5`, expected a string",
     {"adapter", "version"}},
    {"PositionalEmpty",
     "adapter = []\n",
     "invalid length 0, expected struct Adapter with 7 elements",
     {"adapter"}},
    {"PositionalOneElement",
     "adapter = [\"n\"]\n",
     "invalid length 2, expected struct Adapter with 7 elements",
     {"adapter"}},
    {"PositionalThreeElements",
     "adapter = [\"n\", \"harness\", \"1\"]\n",
     "invalid length 3, expected struct Adapter with 7 elements",
     {"adapter"}},
    {"PositionalElementOfWrongType",
     "adapter = [\"n\", \"Harness\", \"1\", \"0\"]\n",
     "unknown variant `Harness`, expected `harness` or `shell`",
     {"adapter"}},
    {"U32Negative",
     SHELL + "max_instances_per_owner = -1\n",
     "invalid value: integer `-1`, expected uint32_t",
     {"shell", "max_instances_per_owner"}},
    {"U32TooLarge",
     SHELL + "max_instances_per_owner = 4294967296\n",
     "invalid value: integer `4294967296`, expected uint32_t",
     {"shell", "max_instances_per_owner"}},
    {"U32GivenFloat",
     SHELL + "max_instances_per_owner = 2.0\n",
     "invalid type: floating point `2.0`, expected uint32_t",
     {"shell", "max_instances_per_owner"}},
    {"U64Negative",
     SHELL + "close_timeout_ms = -1\n",
     "invalid value: integer `-1`, expected uint64_t",
     {"shell", "close_timeout_ms"}},
    {"USizeNegative",
     ADAPTER + "[digest]\nextractor = \"e\"\nwindow_turns = -1\n",
     "invalid value: integer `-1`, expected size_t",
     {"digest", "window_turns"}},
    {"USizeGivenText",
     ADAPTER + "[digest]\nextractor = \"e\"\narg_truncation = \"3\"\n",
     "invalid type: string \"3\", expected size_t",
     {"digest", "arg_truncation"}},
    {"MapGivenText", "hooks = \"h\"\n" + ADAPTER, "invalid type: string \"h\", expected a map", {"hooks"}},
    {"MapGivenArray", "profiles = []\n" + ADAPTER, "invalid type: sequence, expected a map", {"profiles"}},
};
// Each case becomes its own test named after its label, through label_of.
INSTANTIATE_TEST_SUITE_P(Generic, ReadFault, ::testing::ValuesIn(GENERIC_FAULTS), label_of);

// What each table adds: its required key, its positional text, its enumerations, a date-time in its place.
const FaultCase TABLE_FAULTS[] = {
    {"SessionGivenText",
     "session = \"x\"\n" + ADAPTER,
     "invalid type: string \"x\", expected struct Session",
     {"session"}},
    {"RoleGivenText",
     ADAPTER + "[session]\nself = \"x\"\n",
     "invalid type: string \"x\", expected struct SessionRole",
     {"session", "self"}},
    {"RoleWithoutCommand",
     ADAPTER + "[session.resume]\ncwd = \"w\"\n",
     "missing field `command`",
     {"session", "resume"}},
    {"RoleEmptyPositional",
     ADAPTER + "[session]\nnotif = []\n",
     "invalid length 0, expected struct SessionRole with 6 elements",
     {"session", "notif"}},
    {"RoleGivenDatetime",
     ADAPTER + "[session]\nsignoff = " + DT + "\n",
     "missing field `command`",
     {"session", "signoff"}},
    {"RoleEnvRemoveGivenText",
     ADAPTER + "[session.self]\ncommand = \"c\"\nenv_remove = \"X\"\n",
     "invalid type: string \"X\", expected a sequence",
     {"session", "self", "env_remove"}},
    {"ShellEmptyPositional",
     "shell = []\n" + ADAPTER,
     "invalid length 0, expected struct Shell with 16 elements",
     {"shell"}},
    {"ShellOnlyNestedHeader",
     ADAPTER + "[shell.tunnel]\nenable = true\n",
     "missing field `spawn`",
     {"shell"}},
    {"ShellSpawnWrongCase", ADAPTER + "[shell]\nSpawn = \"s\"\n", "missing field `spawn`", {"shell"}},
    {"ShellGivenDatetime", "shell = " + DT + "\n" + ADAPTER, "missing field `spawn`", {"shell"}},
    {"ShellSpawnGivenInteger",
     ADAPTER + "[shell]\nspawn = 1\n",
     "invalid type: integer `1`, expected a string",
     {"shell", "spawn"}},
    {"BroadcastUnderscore",
     SHELL + "broadcast = \"same_node\"\n",
     "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`",
     {"shell", "broadcast"}},
    {"CommandReceiptWrongCase",
     SHELL + "command_receipt = \"Stdin\"\n",
     "unknown variant `Stdin`, expected one of `http`, `stdin`, `relay`",
     {"shell", "command_receipt"}},
    {"ApprovalUnknown",
     SHELL + "require_approval = \"never\"\n",
     "unknown variant `never`, expected one of `none`, `remembered`, `always`",
     {"shell", "require_approval"}},
    {"OverCapWrongCase",
     SHELL + "over_cap = \"Reject\"\n",
     "unknown variant `Reject`, expected `reject` or `approve`",
     {"shell", "over_cap"}},
    {"CapabilityGivenText",
     SHELL + "capabilities = { c = \"x\" }\n",
     "invalid type: string \"x\", expected struct ShellCapability",
     {"shell", "capabilities", "c"}},
    {"CapabilitiesGivenDatetime",
     SHELL + "capabilities = " + DT + "\n",
     "invalid type: string \"" + DT + "\", expected struct ShellCapability",
     {"shell", "capabilities", std::string(DATETIME_KEY)}},
    {"CapabilityApprovalInteger",
     SHELL + "[shell.capabilities.c]\nrequire_approval = 1\n",
     "wanted string or table",
     {"shell", "capabilities", "c", "require_approval"}},
    {"TunnelGivenText",
     SHELL + "tunnel = \"x\"\n",
     "invalid type: string \"x\", expected struct Tunnel",
     {"shell", "tunnel"}},
    {"SensoryTypesGivenText",
     SHELL + "[shell.sensory]\ntypes = \"t\"\n",
     "invalid type: string \"t\", expected a sequence",
     {"shell", "sensory", "types"}},
    {"DriveGivenInteger",
     SHELL + "drive = 0\n",
     "invalid type: integer `0`, expected struct Drive",
     {"shell", "drive"}},
    {"HistoryWithoutStrategy",
     ADAPTER + "[history]\nfetcher = \"f\"\n",
     "missing field `strategy`",
     {"history"}},
    {"HistoryStrategyWrongCase",
     ADAPTER + "[history]\nstrategy = \"Native\"\n",
     "unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, `native`",
     {"history", "strategy"}},
    {"HistoryGivenText",
     "history = \"native\"\n" + ADAPTER,
     "invalid type: string \"native\", expected struct History",
     {"history"}},
    {"HistoryGivenDate", "history = 1979-05-27\n" + ADAPTER, "missing field `strategy`", {"history"}},
    {"HistoryEmptyPositional",
     "history = []\n" + ADAPTER,
     "invalid length 0, expected struct History with 4 elements",
     {"history"}},
    {"DigestWithoutExtractor",
     ADAPTER + "[digest]\nsource = \"s\"\n",
     "missing field `extractor`",
     {"digest"}},
    {"DigestEmptyPositional",
     "digest = []\n" + ADAPTER,
     "invalid length 0, expected struct Digest with 5 elements",
     {"digest"}},
    {"DigestSprintCollapseGivenText",
     ADAPTER + "[digest]\nextractor = \"e\"\nsprint_collapse = \"no\"\n",
     "invalid type: string \"no\", expected a boolean",
     {"digest", "sprint_collapse"}},
    {"IdentityHyphen",
     ADAPTER + "[identity]\nsession_id_source = \"uuid-inject\"\n",
     "unknown variant `uuid-inject`, expected `post_spawn` or `uuid_inject`",
     {"identity", "session_id_source"}},
    {"IdentityEmptyPositional",
     "identity = []\n" + ADAPTER,
     "invalid length 0, expected struct Identity with 2 elements",
     {"identity"}},
    {"IdentityGivenDatetime",
     "identity = " + DT + "\n" + ADAPTER,
     "missing field `session_id_source`",
     {"identity"}},
    {"UpdateEmptyPositional",
     "update = []\n" + ADAPTER,
     "invalid length 0, expected struct Update with 9 elements",
     {"update"}},
    {"UpdateAvenueInteger",
     ADAPTER + "[update]\navenue = 2\n",
     "wanted string or table",
     {"update", "avenue"}},
    {"UpdateAvenueUnknown",
     ADAPTER + "[update]\navenue = \"git\"\n",
     "unknown variant `git`, expected one of `delegated`, `file_pull`, `gh_release`",
     {"update", "avenue"}},
    {"UpdateWithoutAvenue", ADAPTER + "[update]\nrepo = \"r\"\n", "missing field `avenue`", {"update"}},
    {"EnvEntryGivenText",
     "env = { X = \"s\" }\n" + ADAPTER,
     "invalid type: string \"s\", expected struct EnvVar",
     {"env", "X"}},
    {"EnvWithoutDirection", ADAPTER + "[env.X]\nvalue = \"v\"\n", "missing field `direction`", {"env", "X"}},
    {"EnvDirectionWrongCase",
     ADAPTER + "[env.X]\ndirection = \"Inject\"\n",
     "unknown variant `Inject`, expected `inject` or `read`",
     {"env", "X", "direction"}},
    {"EnvEmptyPositional",
     ADAPTER + "[env]\nX = []\n",
     "invalid length 0, expected struct EnvVar with 3 elements",
     {"env", "X"}},
    {"EnvGivenDatetime",
     "env = " + DT + "\n" + ADAPTER,
     "invalid type: string \"" + DT + "\", expected struct EnvVar",
     {"env", std::string(DATETIME_KEY)}},
    {"HookWithoutFires", ADAPTER + "[hooks.h]\nreads = []\n", "missing field `fires`", {"hooks", "h"}},
    {"HookFiresGivenInteger",
     ADAPTER + "[hooks.h]\nfires = 1\n",
     "invalid type: integer `1`, expected a string",
     {"hooks", "h", "fires"}},
    {"HookEmptyPositional",
     ADAPTER + "[hooks]\nh = []\n",
     "invalid length 0, expected struct Hook with 3 elements",
     {"hooks", "h"}},
    {"HintWithoutText",
     ADAPTER + "[[hints]]\ntext = \"t\"\n[[hints]]\nregex = true\n",
     "missing field `text`",
     {"hints"}},
    {"HintKeywordsGivenText",
     ADAPTER + "[[hints]]\ntext = \"t\"\nkeywords = \"k\"\n",
     "invalid type: string \"k\", expected a sequence",
     {"hints", "keywords"}},
    {"HintPositionalOnlyKeywords",
     "hints = [[[\"k\"]]]\n" + ADAPTER,
     "invalid length 1, expected struct Hint with 3 elements",
     {"hints"}},
    {"HintGivenDatetime", "hints = [" + DT + "]\n" + ADAPTER, "missing field `text`", {"hints"}},
    {"InjectMethodWrongCase",
     ADAPTER + "[inject]\nactivity = [\"pty\", \"PTY\"]\n",
     "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`",
     {"inject", "activity"}},
    {"InjectMethodInteger", ADAPTER + "[inject]\nidle = [1]\n", "wanted string or table", {"inject", "idle"}},
    {"IdleBinaryWithoutPath",
     ADAPTER + "[message-idle-translation-binary]\n",
     "missing field `path`",
     {"message-idle-translation-binary"}},
    {"IdleBinaryEmptyPositional",
     "message-idle-translation-binary = []\n" + ADAPTER,
     "invalid length 0, expected struct IdleTranslationBinary with 1 element",
     {"message-idle-translation-binary"}},
    {"IdleBinaryGivenDatetime",
     "message-idle-translation-binary = " + DT + "\n" + ADAPTER,
     "missing field `path`",
     {"message-idle-translation-binary"}},
};
// The table-specific faults run through the same fixture as the generic ones, under the prefix
// Tables.
INSTANTIATE_TEST_SUITE_P(Tables, ReadFault, ::testing::ValuesIn(TABLE_FAULTS), label_of);

// A text that must read, and a check of the record it reads to. `check` runs only after the read
// has succeeded.
struct ReadCase {
  const char* label;
  std::string text;
  std::function<void(const Manifest&)> check;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.label;
}

class Reads : public ::testing::TestWithParam<ReadCase> {};

// A read that unexpectedly fails prints the error's to_string, so the failing rule shows in the
// test output.
TEST_P(Reads, ToTheRecordExpected) {
  const ReadCase& c = GetParam();
  auto m = read(c.text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  c.check(*m);
}

const ReadCase READS[] = {
    {"AdapterDefaults", ADAPTER,
     [](const Manifest& m) {
       // The fields in declaration order are name, kind, version, min_qim_core_version,
       // hostable_types, shortcut_basename, host_binaries. Here kind defaults to harness, the
       // lists are empty and shortcut_basename is absent.
       EXPECT_EQ(m.adapter, (Adapter{"a", AdapterKind::harness, "1", "0", {}, std::nullopt, {}}));
       // Every other table is either empty or absent when only the adapter is given.
       EXPECT_EQ(m.session, Session{});
       EXPECT_TRUE(m.hooks.empty() && m.env.empty() && m.profiles.empty() && m.strings.empty() &&
                   m.hints.empty());
       // These tables are optional records, so leaving them out yields nullopt, not a
       // default-built record.
       EXPECT_FALSE(m.history || m.digest || m.inject || m.message_idle_translation_binary || m.identity ||
                    m.update || m.shell);
     }},
    {"AdapterFull",
     "[adapter]\nhost_binaries = [\"h\"]\nname = \"\"\nkind = \"shell\"\nversion = \" "
     "\"\nmin_qim_core_version = "
     "\"0\"\nhostable_types = [\"Gateway\", \"Gateway\"]\nshortcut_basename = \"s\"\n",
     [](const Manifest& m) {
       // Keys may come in any order, an empty name and a blank version are accepted because
       // reading does not validate, and a repeated list element is kept.
       EXPECT_EQ(m.adapter, (Adapter{"", AdapterKind::shell, " ", "0", {"Gateway", "Gateway"}, "s", {"h"}}));
     }},
    {"AdapterPositional", "adapter = [\"n\", \"harness\", \"1\", \"0\"]\n",
     [](const Manifest& m) {
       // The positional form fills fields in declaration order. Four elements, the required ones,
       // are enough; the rest take their defaults. The extra-elements case below shows that
       // elements past the seventh are skipped.
       EXPECT_EQ(m.adapter, (Adapter{"n", AdapterKind::harness, "1", "0", {}, std::nullopt, {}}));
     }},
    {"AdapterPositionalExtraElementsIgnored",
     "adapter = [\"n\", \"shell\", \"1\", \"0\", [], \"s\", [], 7, 8]\n",
     [](const Manifest& m) { EXPECT_EQ(m.adapter.shortcut_basename, "s"); }},
    {"KindAsOneKeyTable", ADAPTER + "kind = { shell = {} }\n",
     [](const Manifest& m) { EXPECT_EQ(m.adapter.kind, AdapterKind::shell); }},
    {"KindAsOneKeyTableWithEmptyArray", ADAPTER + "kind = { shell = [] }\n",
     [](const Manifest& m) { EXPECT_EQ(m.adapter.kind, AdapterKind::shell); }},
    {"KindAsHeaderTable", ADAPTER + "[adapter.kind.shell]\n",
     [](const Manifest& m) { EXPECT_EQ(m.adapter.kind, AdapterKind::shell); }},
    {"UnknownKeysSkippedWhateverTheirValue",
     "Adapter = 1\nextra = [[1, 2], { a = { b = [" + DT + "] } }]\nwhen = " + DT + "\n" + ADAPTER +
         "Name = 5\nname_ = {}\n[adapter.nested.deep]\nx = [[1]]\n[[other]]\ny = 1\n",
     [](const Manifest& m) { EXPECT_EQ(m.adapter.name, "a"); }},
    {"RolesAndDefaults",
     ADAPTER +
         "[session.notif]\ncommand = \"n\"\n[session.Self]\ncommand = \"x\"\n[session.selfs]\ncommand = "
         "\"y\"\n[session.self]\ncommand = \"\"\n",
     [](const Manifest& m) {
       // Role keys match exactly: "Self" and "selfs" are unknown keys and skipped, and only "self"
       // fills `self`. An empty command still reads. The role field order is command, cwd,
       // recursion_guard_env, detach, env_remove, keys.
       EXPECT_EQ(m.session.self, (SessionRole{"", std::nullopt, std::nullopt, false, {}, {}}));
       EXPECT_EQ(m.session.notif->command, "n");
       // Roles that were never named stay absent, including those next to the two present ones.
       EXPECT_FALSE(m.session.resume || m.session.psyche_init || m.session.psyche_resume ||
                    m.session.echo_commune || m.session.signoff || m.session.commune_dir);
     }},
    {"RoleFull",
     ADAPTER +
         "[session]\ncommune_dir = \"c\"\nsignoff_dir = \"s\"\nresume = { command = \"r\", cwd = \"w\", "
         "recursion_guard_env = \"G\", detach = true, env_remove = [\"A\", \"A\"], keys = [\"k\"] }\n",
     [](const Manifest& m) {
       EXPECT_EQ(m.session.commune_dir, "c");
       EXPECT_EQ(m.session.signoff_dir, "s");
       // The inline-table form of a role reads the same as a header table, and a repeated
       // env_remove name is kept.
       EXPECT_EQ(m.session.resume, (SessionRole{"r", "w", "G", true, {"A", "A"}, {"k"}}));
     }},
    {"RolePositional", ADAPTER + "[session]\nself = [\"c\", \"w\"]\n",
     [](const Manifest& m) {
       // The positional role takes command and then cwd; the remaining four fields default.
       EXPECT_EQ(m.session.self, (SessionRole{"c", "w", std::nullopt, false, {}, {}}));
     }},
    {"SessionEmptyArray", "session = []\n" + ADAPTER,
     [](const Manifest& m) { EXPECT_EQ(m.session, Session{}); }},
    {"SessionPositional", "session = [\"c\", \"s\", [\"x\"]]\n" + ADAPTER,
     [](const Manifest& m) {
       // The session's positional order begins commune_dir, signoff_dir, then the self role. The
       // third element, ["x"], is itself a positional role whose command is "x".
       EXPECT_EQ(m.session.signoff_dir, "s");
       EXPECT_EQ(m.session.self->command, "x");
     }},
    {"SessionGivenDatetime", "session = " + DT + "\n" + ADAPTER,
     [](const Manifest& m) { EXPECT_EQ(m.session, Session{}); }},
    {"ShellOnlySpawn", SHELL,
     [](const Manifest& m) {
       // Only spawn differs from a default-built Shell, so every other shell field has the default
       // that `Shell expected` holds.
       Shell expected;
       expected.spawn = "s";
       EXPECT_EQ(m.shell, expected);
     }},
    {"ShellFull",
     ADAPTER +
         "[shell]\nspawn = \"s\"\nephemeral = true\nbroadcast = \"same-node\"\ncommand_receipt = "
         "\"stdin\"\npre_close = \"p\"\nclose_timeout_ms = 0\npersistent = true\nwake_command = \"w\"\n"
         "can_shutdown = true\nrequire_approval = { always = {} }\nmax_instances_per_owner = 4294967295\n"
         "over_cap = \"approve\"\nsensory = { types = [\"t\", \"t\"] }\ndrive = [[\"d\"]]\n"
         "tunnel = [true, \"x\"]\n",
     [](const Manifest& m) {
       ASSERT_TRUE(m.shell);
       const Shell& s = *m.shell;
       // This case sets every shell key at once. It mixes forms: require_approval as a one-key
       // table, drive and tunnel positionally, and sensory as an inline table.
       EXPECT_TRUE(s.ephemeral && s.persistent && s.can_shutdown);
       EXPECT_EQ(s.broadcast, Broadcast::same_node);
       EXPECT_EQ(s.command_receipt, CommandReceipt::stdin_);
       EXPECT_EQ(s.pre_close, "p");
       EXPECT_EQ(s.close_timeout_ms, std::uint64_t{0});
       EXPECT_EQ(s.wake_command, "w");
       EXPECT_EQ(s.require_approval, ShellApproval::always);
       // The largest uint32_t reads, while one more is rejected (U32TooLarge).
       EXPECT_EQ(s.max_instances_per_owner, 4294967295u);
       EXPECT_EQ(s.over_cap, OverCap::approve);
       // A repeated sensory type is kept, as repeats are kept in every list.
       EXPECT_EQ(s.sensory.types, (std::vector<std::string>{"t", "t"}));
       // drive = [["d"]] is a positional Drive whose first element is the types list.
       EXPECT_EQ(s.drive.types, (std::vector<std::string>{"d"}));
       EXPECT_EQ(s.tunnel, (Tunnel{true, "x"}));
     }},
    {"ShellBroadcastNoneIsPresent", SHELL + "broadcast = \"none\"\nclose_timeout_ms = 9223372036854775807\n",
     [](const Manifest& m) {
       // `none` is an ordinary value of the enumeration, stored like any other, not an absent
       // broadcast.
       EXPECT_EQ(m.shell->broadcast, Broadcast::none);
       // The largest signed 64-bit integer, the most a TOML integer can hold, reads into the
       // uint64_t field.
       EXPECT_EQ(m.shell->close_timeout_ms, std::uint64_t{9223372036854775807});
     }},
    {"ShellPositional", "shell = [\"sp\"]\n" + ADAPTER,
     [](const Manifest& m) {
       // The one-element positional shell gives the same record as a header table with only spawn.
       Shell expected;
       expected.spawn = "sp";
       EXPECT_EQ(m.shell, expected);
     }},
    {"ShellNestedDefaults",
     SHELL + "tunnel = []\nsensory = " + DT +
         "\n[shell.drive]\n[shell.capabilities.c]\n[shell.capabilities.d]\n"
         "require_approval = \"remembered\"\nclass_key = \"k\"\nargs = [\"a\"]\n",
     [](const Manifest& m) {
       // An empty positional array, a date-time and an empty header table each read as the nested
       // table's defaults.
       EXPECT_EQ(m.shell->tunnel, Tunnel{});
       EXPECT_EQ(m.shell->sensory, Sensory{});
       EXPECT_EQ(m.shell->drive, Drive{});
       EXPECT_EQ(m.shell->capabilities.at("c"), ShellCapability{});
       // Capability fields in order are args, require_approval, class_key; "c" has no keys, so it
       // equals the default.
       EXPECT_EQ(m.shell->capabilities.at("d"), (ShellCapability{{"a"}, ShellApproval::remembered, "k"}));
     }},
    {"ShellNestedGivenDatetime",
     SHELL + "tunnel = " + DT + "\ndrive = " + DT + "\ncapabilities = { c = " + DT + " }\n",
     [](const Manifest& m) {
       // A date-time in place of these nested tables, or of one capability, also gives their
       // defaults, not a fault.
       EXPECT_EQ(m.shell->tunnel, Tunnel{});
       EXPECT_EQ(m.shell->drive, Drive{});
       EXPECT_EQ(m.shell->capabilities.at("c"), ShellCapability{});
     }},
    {"ShellMisspelledKeysSkipped", SHELL + "Spawn = 1\nclose-timeout-ms = \"x\"\n",
     [](const Manifest& m) { EXPECT_FALSE(m.shell->close_timeout_ms); }},
    {"MapsOrderedByNameBytes",
     SHELL + "[shell.capabilities.zeta]\n[shell.capabilities.alpha]\n[shell.capabilities.Beta]\n"
             "[shell.capabilities.\"\xC3\xA9\"]\n[shell.capabilities.alphabet]\n[shell.capabilities.\"\"]\n"
             "[env.b]\ndirection = \"read\"\n[env.a]\ndirection = \"read\"\n[env.B]\ndirection = \"read\"\n",
     [](const Manifest& m) {
       // Unsigned bytes: U+00E9 (0xC3 0xA9) sorts after every ASCII name; a prefix comes first.
       EXPECT_THAT(names_of(m.shell->capabilities),
                   ElementsAre("", "Beta", "alpha", "alphabet", "zeta", "\xC3\xA9"));
       // Upper case sorts before lower case by byte value, whatever order the tables had in the
       // text.
       EXPECT_THAT(names_of(m.env), ElementsAre("B", "a", "b"));
     }},
    {"HistoryDigestIdentityUpdate",
     ADAPTER + "[history]\nstrategy = \"native\"\n[digest]\nextractor = \"e\"\nsprint_collapse = false\n"
               "[identity]\nsession_id_source = \"post_spawn\"\n[update]\navenue = \"gh_release\"\n",
     [](const Manifest& m) {
       // Only the required key of each table is given; every optional field stays nullopt, and the
       // unset Update fields equal those of a default Update.
       EXPECT_EQ(m.history, (History{HistoryStrategy::native, std::nullopt, std::nullopt, std::nullopt}));
       EXPECT_EQ(m.digest, (Digest{"e", std::nullopt, std::nullopt, std::nullopt, false}));
       EXPECT_EQ(m.identity, (Identity{SessionIdSource::post_spawn, std::nullopt}));
       Update u;
       u.avenue = UpdateAvenue::gh_release;
       EXPECT_EQ(m.update, u);
     }},
    {"HistoryDigestIdentityUpdateFull",
     "identity = [\"uuid_inject\", \"p\"]\ndigest = { extractor = \"e\", window_turns = 0, arg_truncation = "
     "18446744073709551 }\n" +
         ADAPTER +
         "[history]\nstrategy = { locate_normalize = {} }\nfetcher = \"f\"\nlocate_template = \"l\"\n"
         "normalize_command = \"n\"\nStrategy = 1\n[update]\navenue = { file_pull = {} }\ncommand = "
         "\"c\"\nrepo = "
         "\"r\"\npath_regex = \"p\"\nasset = \"a\"\nsigning_key = \"k\"\nself_verifies = true\nversion_check "
         "= "
         "true\nuninstall = \"u\"\nchannel = 3\n",
     [](const Manifest& m) {
       // Every optional field is set, mixing positional, inline and header forms. The unknown keys
       // "Strategy" and "channel" are skipped.
       EXPECT_EQ(m.identity, (Identity{SessionIdSource::uuid_inject, "p"}));
       // window_turns may be 0 because reading does not validate; arg_truncation takes a large
       // integer in size_t.
       EXPECT_EQ(m.digest, (Digest{"e", std::nullopt, 0, 18446744073709551, std::nullopt}));
       // The strategy given as a one-key table selects locate_normalize just as its string would.
       EXPECT_EQ(m.history, (History{HistoryStrategy::locate_normalize, "f", "l", "n"}));
       EXPECT_EQ(m.update, (Update{UpdateAvenue::file_pull, "c", "r", "p", "a", "k", true, true, "u"}));
     }},
    {"EnvHooksHints",
     ADAPTER + "[env.Y]\nchannel = \"ch\"\ndirection = \"read\"\n[env.X]\ndirection = \"inject\"\nvalue = "
               "\"v\"\n[hooks.h]\nfires = \"f\"\n[hooks.g]\nfires = "
               "\"g\"\nreads = [\"r\"]\ncan_inject = true\n[[hints]]\ntext = \"one\"\n[[hints]]\nkeywords = "
               "[\"k\"]\ntext = \"two\"\nregex = true\n",
     [](const Manifest& m) {
       // Env and hooks come out sorted by name, not in file order. An EnvVar is direction, value,
       // channel; a Hook is fires, reads, can_inject.
       EXPECT_THAT(m.env, ElementsAre(Pair("X", EnvVar{EnvDirection::inject, "v", std::nullopt}),
                                      Pair("Y", EnvVar{EnvDirection::read, std::nullopt, "ch"})));
       EXPECT_THAT(m.hooks, ElementsAre(Pair("g", Hook{"g", {"r"}, true}), Pair("h", Hook{"f", {}, false})));
       // Hints stay in file order. A Hint is keywords, text, regex; regex defaults to false and
       // keywords to empty.
       EXPECT_THAT(m.hints, ElementsAre(Hint{{}, "one", false}, Hint{{"k"}, "two", true}));
     }},
    {"HintsInlineArray", "hints = [{ text = \"a\" }, [[], \"b\", true]]\n" + ADAPTER,
     [](const Manifest& m) {
       // One hints array may mix an inline table with a positional element.
       EXPECT_THAT(m.hints, ElementsAre(Hint{{}, "a", false}, Hint{{}, "b", true}));
     }},
    {"InjectListsKeepOrderAndRepeats", ADAPTER + "[inject]\nactivity = [\"pty\", \"pty\", \"http\"]\n",
     [](const Manifest& m) {
       // Inject lists keep their order and their repeats; the unset idle list is empty.
       EXPECT_EQ(m.inject, (Inject{{InjectMethod::pty, InjectMethod::pty, InjectMethod::http}, {}}));
     }},
    {"InjectEmptyTable", ADAPTER + "[inject]\n", [](const Manifest& m) { EXPECT_EQ(m.inject, Inject{}); }},
    {"InjectGivenDatetime", "inject = " + DT + "\n" + ADAPTER,
     [](const Manifest& m) { EXPECT_EQ(m.inject, Inject{}); }},
    {"InjectEmptyArray", "inject = []\n" + ADAPTER, [](const Manifest& m) { EXPECT_EQ(m.inject, Inject{}); }},
    {"IdleBinary", ADAPTER + "[message-idle-translation-binary]\npath = \" \"\n",
     [](const Manifest& m) { EXPECT_EQ(m.message_idle_translation_binary, IdleTranslationBinary{" "}); }},
    {"IdleBinaryUnderscoresSkipped", ADAPTER + "[message_idle_translation_binary]\n",
     [](const Manifest& m) { EXPECT_FALSE(m.message_idle_translation_binary); }},
    {"ProfilesAndStringsKeptAsRead",
     "profiles = { z = 1, a = { y = [1.5, { q = 1, p = 2 }], x = " + DT + " } }\nstrings = " + DT + "\n" +
         ADAPTER,
     [](const Manifest& m) {
       // Profiles and strings stay raw TOML values: the keys of profiles are sorted, and the
       // tables inside keep the TOML reader's entry order.
       ASSERT_THAT(names_of(m.profiles), ElementsAre("a", "z"));
       EXPECT_EQ(m.profiles.at("z").integer, 1);
       const toml::Table& a = m.profiles.at("a").table;
       ASSERT_EQ(a.entries.size(), 2u);
       EXPECT_EQ(a.entries[0].key, "x");
       EXPECT_EQ(a.entries[0].value.type, toml::Type::Datetime);
       EXPECT_EQ(a.entries[1].key, "y");
       const toml::Table& inner = a.entries[1].value.array.at(1).table;
       ASSERT_EQ(inner.entries.size(), 2u);
       // Inside the kept value the entries come out p before q, although the text wrote q first.
       EXPECT_EQ(inner.entries[0].key, "p");
       // A date-time where a map is expected is one entry under the date-time key, holding its text.
       ASSERT_THAT(names_of(m.strings), ElementsAre(std::string(DATETIME_KEY)));
       EXPECT_EQ(m.strings.at(std::string(DATETIME_KEY)).string, DT);
     }},
};
// The read cases run as the Records instances of Reads, each named by its label.
INSTANTIATE_TEST_SUITE_P(Records, Reads, ::testing::ValuesIn(READS), label_of);

// Repeated keys never come out of the TOML reader, so these tables are built by hand.
toml::Value text_value(std::string s) {
  // A string value with no span, for entries whose place no test checks.
  toml::Value v;
  v.type = toml::Type::String;
  v.string = std::move(s);
  return v;
}

// An integer carrying a span, so a test can see which value's place an error reports.
toml::Value integer_value(std::int64_t i, toml::Span span) {
  toml::Value v;
  v.type = toml::Type::Integer;
  v.integer = i;
  v.span = span;
  return v;
}

// A table holding the adapter's three required keys, each set to "x", so that only the fault a
// test adds shows.
toml::Value adapter_table(toml::Span span) {
  toml::Value v;
  v.type = toml::Type::Table;
  v.span = span;
  for (const char* k : {"name", "version", "min_qim_core_version"})
    v.table.entries.push_back({k, {}, text_value("x")});
  return v;
}

// A second `adapter` entry fails as a duplicate before its integer is read, so the fault is not a
// wrong type. The report has an empty key path and the span of the whole text.
TEST(ReadDuplicate, RepeatedDeclaredKeyFailsBeforeItsValueIsRead) {
  toml::Table root;
  root.entries.push_back({"adapter", {}, adapter_table({0, 4})});
  root.entries.push_back({"adapter", {}, integer_value(1, {5, 6})});
  auto m = read_manifest(root, "0123456789");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "duplicate field `adapter`");
  EXPECT_TRUE(m.error().keys.empty());
  EXPECT_EQ(m.error().span, (toml::Span{0, 10}));

  // A repeated `version` inside the adapter fails with the adapter's key path. The span is the
  // adapter table's {2, 8}, not the span {6, 7} of the repeated value.
  toml::Table nested;
  nested.entries.push_back({"adapter", {}, adapter_table({2, 8})});
  nested.entries[0].value.table.entries.push_back({"version", {}, integer_value(1, {6, 7})});
  m = read_manifest(nested, "0123456789");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "duplicate field `version`");
  EXPECT_EQ(m.error().keys, (std::vector<std::string>{"adapter"}));
  EXPECT_EQ(m.error().span, (toml::Span{2, 8}));
}

// An unknown key may repeat: it is skipped without its duplicate being noticed, and the manifest
// still reads.
TEST(ReadDuplicate, RepeatedUnknownKeyIsSkipped) {
  toml::Table root;
  root.entries.push_back({"adapter", {}, adapter_table({})});
  root.entries.push_back({"x", {}, integer_value(1, {})});
  root.entries.push_back({"x", {}, integer_value(2, {})});
  EXPECT_TRUE(read_manifest(root, ""));
}

// The slice of `text` that the error's span covers, which lets a test compare it with the source
// text.
std::string_view at(std::string_view text, const toml::Error& e) {
  if (!e.span) return "<no span>";
  return text.substr(e.span->start, e.span->end - e.span->start);
}

// A wrong list element deep down names the whole path and points at the element itself.
TEST(ReadPlace, WrongTypeDeepDownNamesEveryKeyAndTheValue) {
  const std::string text = ADAPTER + "[session.self]\ncommand = \"c\"\nenv_remove = [\"A\", 77]\n";
  auto m = read(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().keys, (std::vector<std::string>{"session", "self", "env_remove"}));
  EXPECT_EQ(at(text, m.error()), "77");
}

// A missing key points at the table that lacks it; for an inline table that is its braces and
// contents.
TEST(ReadPlace, MissingKeyPointsAtTheTableThatLacksIt) {
  const std::string inline_text = "adapter = { name = \"a\", version = \"1\" }\n";
  auto m = read(inline_text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "missing field `min_qim_core_version`");
  EXPECT_EQ(at(inline_text, m.error()), "{ name = \"a\", version = \"1\" }");

  // With no adapter at all, the table lacking it is the root, so the span is the whole text.
  const std::string root_text = "x = 1\n";
  m = read(root_text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().span, (toml::Span{0, root_text.size()}));
}

// A faulty enumeration table points at the whole value, not at its inner integer.
TEST(ReadPlace, EnumerationFaultPointsAtTheValue) {
  const std::string text = ADAPTER + "kind = { shell = 1 }\n";
  auto m = read(text);
  ASSERT_FALSE(m);
  EXPECT_EQ(at(text, m.error()), "{ shell = 1 }");
}

// Every spelling of every enumeration selects its own value: the spelling lists and the enumerators are
// kept in one order, which a swap in either would break.
TEST(ReadSpellings, EachSpellingSelectsItsOwnValue) {
  // On a failed read this records the failure and returns a default Shell, so the loops go on
  // through every spelling.
  auto shell_with = [](std::string_view line) {
    auto m = read(SHELL + std::string(line) + "\n");
    EXPECT_TRUE(m) << line << ": " << m.error().to_string();
    return m ? *m->shell : Shell{};
  };
  // Each enumeration is checked over every one of its spellings, so two spellings mapped to the
  // same value would show here.
  for (auto [spelling, value] : {std::pair{"subnet", Broadcast::subnet},
                                 {"same-node", Broadcast::same_node},
                                 {"none", Broadcast::none}})
    EXPECT_EQ(shell_with(std::string("broadcast = \"") + spelling + "\"").broadcast, value) << spelling;
  for (auto [spelling, value] : {std::pair{"http", CommandReceipt::http},
                                 {"stdin", CommandReceipt::stdin_},
                                 {"relay", CommandReceipt::relay}})
    EXPECT_EQ(shell_with(std::string("command_receipt = \"") + spelling + "\"").command_receipt, value)
        << spelling;
  for (auto [spelling, value] : {std::pair{"none", ShellApproval::none},
                                 {"remembered", ShellApproval::remembered},
                                 {"always", ShellApproval::always}})
    EXPECT_EQ(shell_with(std::string("require_approval = \"") + spelling + "\"").require_approval, value)
        << spelling;
  for (auto [spelling, value] : {std::pair{"reject", OverCap::reject}, {"approve", OverCap::approve}})
    EXPECT_EQ(shell_with(std::string("over_cap = \"") + spelling + "\"").over_cap, value) << spelling;

  // One manifest covers the spellings the inject lists, strategy, identity, avenue and env
  // directions accept; the loops below cover the remaining strategy and avenue spellings.
  auto m = read(
      ADAPTER +
      "[inject]\nactivity = [\"pty\", \"hook\", \"relay\", \"http\"]\nidle = [\"http\", \"relay\"]\n"
      "[history]\nstrategy = \"fetcher\"\n[identity]\nsession_id_source = \"uuid_inject\"\n"
      "[update]\navenue = \"delegated\"\n[env.a]\ndirection = \"inject\"\n[env.b]\ndirection = \"read\"\n");
  ASSERT_TRUE(m) << m.error().to_string();
  using enum InjectMethod;
  EXPECT_EQ(m->inject, (Inject{{pty, hook, relay, http}, {http, relay}}));
  EXPECT_EQ(m->history->strategy, HistoryStrategy::fetcher);
  EXPECT_EQ(m->identity->session_id_source, SessionIdSource::uuid_inject);
  EXPECT_EQ(m->update->avenue, UpdateAvenue::delegated);
  EXPECT_EQ(m->env.at("a").direction, EnvDirection::inject);
  EXPECT_EQ(m->env.at("b").direction, EnvDirection::read);
  for (auto [spelling, value] : {std::pair{"native", HistoryStrategy::native},
                                 {"locate_normalize", HistoryStrategy::locate_normalize}})
    EXPECT_EQ(read(ADAPTER + "[history]\nstrategy = \"" + spelling + "\"\n")->history->strategy, value);
  for (auto [spelling, value] :
       {std::pair{"file_pull", UpdateAvenue::file_pull}, {"gh_release", UpdateAvenue::gh_release}})
    EXPECT_EQ(read(ADAPTER + "[update]\navenue = \"" + spelling + "\"\n")->update->avenue, value);
}

// Each of the seven role keys fills its own role and no other.
TEST(ReadRoles, EachRoleKeyFillsItsOwnRole) {
  // The seven names that the role list is expected to hold.
  for (std::string_view name :
       {"self", "resume", "psyche_init", "psyche_resume", "echo_commune", "signoff", "notif"}) {
    auto m = read(ADAPTER + "[session." + std::string(name) + "]\ncommand = \"c\"\n");
    ASSERT_TRUE(m) << name << ": " << m.error().to_string();
    // roles() lists only the present roles as name and role pairs, so a key that filled two roles,
    // or the wrong one, would fail here.
    auto roles = m->session.roles();
    ASSERT_EQ(roles.size(), 1u) << name;
    EXPECT_EQ(roles[0].first, name);
    EXPECT_EQ(roles[0].second->command, "c");
  }
}

}  // namespace
}  // namespace qim::runtime
