// Manifest::parse end to end: the cross-key rules (each alone, then their order), manifests that pass,
// the error kinds and their display form, and the role list.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manifest.hpp"

namespace qim::runtime {
namespace {

// Names each case of a table after its label.
constexpr auto label_of = [](const auto& param_info) { return std::string(param_info.param.label); };

std::string adapter(std::string_view name, std::string_view version = "1",
                    std::string_view kind = "harness") {
  std::string out = "[adapter]\nname = \"";
  out += name;
  out += "\"\nversion = \"";
  out += version;
  out += "\"\nkind = \"";
  out += kind;
  out += "\"\nmin_qim_core_version = \"0\"\n";
  return out;
}

// HARNESS is the smallest manifest that passes (the "Minimal" case below). SHELL adds the [shell]
// section a shell adapter needs, so each later rule can be broken on one of these bases without
// also breaking R03 or R04.
const std::string HARNESS = adapter("a");
const std::string SHELL = adapter("a", "1", "shell") + "[shell]\nspawn = \"s\"\n";

// A manifest text that must fail the cross-key rules, with the exact message expected. The label
// names the generated test.
struct RuleCase {
  const char* label;
  std::string text;
  std::string message;
};

// gtest calls this to show a parameter. Printing only the label keeps a failure report from
// dumping the whole manifest text.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.label;
}

class Rule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rule, FailsWithItsMessage) {
  const RuleCase& c = GetParam();
  // Three checks in order: the parse must fail, the kind must be Validation (a Parse kind would
  // mean the text never read as a manifest), and the message must match byte for byte.
  auto m = Manifest::parse(c.text);
  ASSERT_FALSE(m.has_value()) << c.text;
  // The streamed display form is evaluated only when the assertion fails, so error() is never read
  // from a value that parsed.
  ASSERT_EQ(m.error().kind(), ManifestError::Kind::Validation) << m.error().to_string();
  EXPECT_EQ(m.error().message(), c.message);
}

// One case per rule, in rule order, each breaking that rule alone.
const RuleCase RULES[] = {
    {"R01NameBlank", adapter("   "), "adapter.name must not be empty"},
    {"R02VersionEmpty", adapter("a", ""), "adapter 'a': version must not be empty"},
    {"R03ShellWithoutSection", adapter("a", "1", "shell"),
     "shell adapter 'a' is missing its [shell] section"},
    {"R04HarnessWithSection", HARNESS + "[shell]\nspawn = \"s\"\n",
     "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
    {"R05ProtocolWithoutEnable", SHELL + "[shell.tunnel]\nprotocol = \"p\"\n",
     "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an enabled "
     "tunnel's "
     "opaque wire"},
    {"R06ClassKeyUngated", SHELL + "[shell.capabilities.cap]\nclass_key = \"k\"\n",
     "[shell.capabilities.cap]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a "
     "class "
     "key only scopes a grant"},
    {"R07FetcherWithoutFetcher", HARNESS + "[history]\nstrategy = \"fetcher\"\n",
     "[history] strategy = \"fetcher\" requires `fetcher`"},
    {"R08LocateNormalizeWithoutNormalize",
     HARNESS + "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"l\"\n",
     "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
    {"R09ExtractorBlank", HARNESS + "[digest]\nextractor = \"\\t\\u3000\"\nsource = \"s\"\n",
     "[digest] requires a non-empty `extractor` command"},
    {"R10DigestWithoutSource", HARNESS + "[digest]\nextractor = \"e\"\n",
     "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter "
     "pushes via `api digest-entry` and declares no [digest])"},
    {"R11WindowTurnsZero", HARNESS + "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 0\n",
     "[digest] `window_turns` must be greater than 0"},
    {"R12IdleBinaryPathBlank", HARNESS + "[message-idle-translation-binary]\npath = \"\\u00a0\"\n",
     "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation "
     "binary)"},
    {"R13InjectWithoutValue", HARNESS + "[env.X]\ndirection = \"inject\"\n",
     "[env.X] direction = \"inject\" requires a `value`"},
    {"R14DelegatedWithoutCommand", HARNESS + "[update]\navenue = \"delegated\"\n",
     "[update] avenue = \"delegated\" requires `command`"},
    {"R15FilePullWithoutRepo", HARNESS + "[update]\navenue = \"file_pull\"\nsigning_key = \"k\"\n",
     "[update] avenue = \"file_pull\" requires `repo`"},
    {"R16FilePullWithoutSigningKey", HARNESS + "[update]\navenue = \"file_pull\"\nrepo = \"r\"\n",
     "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
    {"R17GhReleaseWithoutRepo", HARNESS + "[update]\navenue = \"gh_release\"\n",
     "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
};
// label_of names each instance after its case, for example
// EachAlone/Rule.FailsWithItsMessage/R01NameBlank.
INSTANTIATE_TEST_SUITE_P(EachAlone, Rule, ::testing::ValuesIn(RULES), label_of);

// Several rules broken at once, or a rule on the edge of its condition.
const RuleCase ORDER_AND_EDGES[] = {
    {"EmptyNameAndVersionReportRule1", adapter("", ""), "adapter.name must not be empty"},
    {"NameOfIdeographicSpace", adapter("\\u3000"), "adapter.name must not be empty"},
    {"NameOfNoBreakSpace", adapter("\\u00a0"), "adapter.name must not be empty"},
    {"VersionMessageShowsNameUntrimmed", adapter(" a ", ""), "adapter ' a ': version must not be empty"},
    {"ShellWithoutSectionBeforeLaterRules",
     adapter("a", "1", "shell") + "[digest]\nextractor = \"\"\n[update]\navenue = \"gh_release\"\n",
     "shell adapter 'a' is missing its [shell] section"},
    {"KindDefaultsToHarness",
     "[adapter]\nname = \"a\"\nversion = \"1\"\nmin_qim_core_version = \"0\"\n[shell]\nspawn = \"s\"\n",
     "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
    {"FirstUngatedCapabilityInNameOrder",
     SHELL + "[shell.capabilities.z]\nclass_key = \"k\"\n[shell.capabilities.m]\nclass_key = \"k\"\n"
             "require_approval = \"always\"\n[shell.capabilities.Y]\nclass_key = \"k\"\n",
     "[shell.capabilities.Y]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a "
     "class key "
     "only scopes a grant"},
    {"LocateNormalizeWithNeither", HARNESS + "[history]\nstrategy = \"locate_normalize\"\n",
     "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
    {"DigestWithHistoryLackingLocateTemplate",
     HARNESS + "[history]\nstrategy = \"fetcher\"\nfetcher = \"f\"\n[digest]\nextractor = \"e\"\n",
     "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter "
     "pushes via `api digest-entry` and declares no [digest])"},
    {"EnvFirstInByteOrder", HARNESS + "[env.a]\ndirection = \"inject\"\n[env.B]\ndirection = \"inject\"\n",
     "[env.B] direction = \"inject\" requires a `value`"},
    {"FilePullWithNeitherReportsRepo", HARNESS + "[update]\navenue = \"file_pull\"\n",
     "[update] avenue = \"file_pull\" requires `repo`"},
};
// Where several rules break at once, the message is the earliest rule's. For example, an empty
// name with an empty version reports R01. Capabilities and env tables are judged in byte order of
// their names, so upper-case "Y" and "B" come before "m", "z" and "a".
INSTANTIATE_TEST_SUITE_P(OrderAndEdges, Rule, ::testing::ValuesIn(ORDER_AND_EDGES), label_of);

// A manifest text that must both read and pass every rule.
struct PassCase {
  const char* label;
  std::string text;
};

void PrintTo(const PassCase& c, std::ostream* os) {
  *os << c.label;
}

class Passes : public ::testing::TestWithParam<PassCase> {};

TEST_P(Passes, EveryRule) {
  auto m = Manifest::parse(GetParam().text);
  // The error is read only on failure, since gtest evaluates the streamed text only then.
  EXPECT_TRUE(m.has_value()) << m.error().to_string();
}

// Several cases give a required key an empty string (fetcher, command, value, source) and still
// pass. Those rules ask only that the key be present, unlike R09's extractor and R12's path, where
// a blank value fails.
const PassCase PASSES[] = {
    {"Minimal", HARNESS},
    {"NameWithBlanksAround", adapter(" x ")},
    {"ShellWithDefaultTunnel", SHELL},
    {"EnabledTunnelWithProtocol", SHELL + "[shell.tunnel]\nenable = true\nprotocol = \"p\"\n"},
    {"GatedClassKeyAndUngatedWithout",
     SHELL + "[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = \"remembered\"\n"
             "[shell.capabilities.b]\nargs = [\"x\"]\n"},
    {"FetcherGivenEmptyText", HARNESS + "[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\n"},
    {"NativeHistoryLocateTemplateFeedsDigest",
     HARNESS + "[history]\nstrategy = \"native\"\nlocate_template = \"l\"\n[digest]\nextractor = \"e\"\n"},
    {"WindowTurnsOne", HARNESS + "[digest]\nextractor = \"e\"\nsource = \"\"\nwindow_turns = 1\n"},
    {"IdleBinaryPath", HARNESS + "[message-idle-translation-binary]\npath = \" p \"\n"},
    {"EnvReadWithoutValue",
     HARNESS + "[env.X]\ndirection = \"read\"\n[env.Y]\ndirection = \"inject\"\nvalue = \"\"\n"},
    {"UpdateAvenuesWithTheirKeys",
     HARNESS + "[update]\navenue = \"file_pull\"\nrepo = \"r\"\nsigning_key = \"k\"\n"},
    {"DelegatedWithCommand", HARNESS + "[update]\navenue = \"delegated\"\ncommand = \"\"\n"},
    {"GhReleaseWithRepo", HARNESS + "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n"},
    {"UncheckedTablesHoldAnything",
     HARNESS +
         "[hooks.h]\nfires = \"\"\n[[hints]]\ntext = \"\"\n[inject]\n[identity]\nsession_id_source = "
         "\"post_spawn\"\n[session.self]\ncommand = \"\"\n[profiles]\np = 1\n[strings]\ns = [1, \"x\"]\n"},
};
INSTANTIATE_TEST_SUITE_P(Valid, Passes, ::testing::ValuesIn(PASSES), label_of);

TEST(ManifestParse, ReadingFaultsAreParseErrorsAndStopBeforeValidation) {
  // The texts are a broken table header, a file with no [adapter], and a version of the wrong
  // type. The third also has an empty name, which R01 would reject, so a Parse kind there shows
  // that the rules never ran.
  for (std::string_view text : {std::string_view("[adapter\nname = 1\n"), std::string_view("x = 1\n"),
                                std::string_view("[adapter]\nname = \"\"\nversion = 1\n")}) {
    auto m = Manifest::parse(text);
    ASSERT_FALSE(m.has_value()) << text;
    EXPECT_EQ(m.error().kind(), ManifestError::Kind::Parse);
    ASSERT_NE(m.error().parse_error(), nullptr);
    // The parse error keeps the whole input text it was given.
    EXPECT_EQ(m.error().parse_error()->text, text);
  }
  // A missing [adapter] table is a parse error, not a rule failure, and it names the field in its
  // message.
  EXPECT_EQ(Manifest::parse("x = 1\n").error().message(), "missing field `adapter`");
}

// The adapter manifest that ships in the tree must read and pass the rules as the gateway test expects.
TEST(ManifestParse, MockGatewayManifestParses) {
  // ctest sets this variable to the source root. The file is opened in binary mode so the bytes
  // reach the parser unchanged.
  const char* root = std::getenv("QIM_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "QIM_SOURCE_DIR is not set (ctest sets it)";
  std::ifstream in(std::string(root) + "/adapters/mock-gateway/manifest.toml", std::ios::binary);
  ASSERT_TRUE(in) << "adapters/mock-gateway/manifest.toml not found";
  std::stringstream text;
  text << in.rdbuf();
  auto m = Manifest::parse(text.str());
  ASSERT_TRUE(m) << m.error().to_string();
  // Beyond passing the rules, the manifest must declare exactly one hostable type, "Gateway", and
  // a self role with a non-empty command.
  EXPECT_EQ(m->adapter.hostable_types, std::vector<std::string>{"Gateway"});
  ASSERT_TRUE(m->session.self);
  EXPECT_FALSE(m->session.self->command.empty());
}

TEST(ManifestError, DisplayFormShowsKindAndField) {
  EXPECT_EQ(ManifestError(ManifestError::Validation{"adapter.name must not be empty"}).to_string(),
            "Validation(\"adapter.name must not be empty\")");
  EXPECT_EQ(ManifestError(ManifestError::Validation{"kind = \"shell\"\n"}).to_string(),
            "Validation(\"kind = \\\"shell\\\"\\n\")");
  EXPECT_EQ(ManifestError(ManifestError::UnknownProfile{"p\\"}).to_string(), "UnknownProfile(\"p\\\\\")");
  EXPECT_EQ(ManifestError(ManifestError::Validation{"a\xC2\x85"
                                                    "b"})
                .to_string(),
            R"(Validation("a\u{85}b"))");
  EXPECT_EQ(ManifestError(ManifestError::UnknownProfile{"\xC2\x9B"}).to_string(),
            R"(UnknownProfile("\u{9b}"))");

  // A Parse error's display wraps the parse error's own display form, and that form carries the
  // missing-field message.
  auto parse = Manifest::parse("x = 1\n");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().to_string(), "Parse(" + parse.error().parse_error()->to_string() + ")");
  EXPECT_NE(parse.error().to_string().find("missing field `adapter`"), std::string::npos);
}

TEST(SessionRoles, PresentRolesInFixedOrderWhateverTheFileOrder) {
  // The four roles are written in an order different from the order roles() gives.
  auto m = Manifest::parse(HARNESS +
                           "[session.notif]\ncommand = \"n\"\n[session.signoff]\ncommand = \"o\"\n"
                           "[session.self]\ncommand = \"s\"\n[session.psyche_init]\ncommand = \"p\"\n");
  ASSERT_TRUE(m) << m.error().to_string();
  // roles() gives name/pointer pairs for the present slots only, in a fixed order whatever the
  // order in the file.
  auto roles = m->session.roles();
  std::vector<std::string_view> names;
  for (const auto& [name, role] : roles) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"self", "psyche_init", "signoff", "notif"}));
  // The pointers lead into the manifest's own session, so the first pair's pointer is the address
  // of the self slot itself, and the last pair's command is the notif value "n".
  EXPECT_EQ(roles[0].second, &*m->session.self);
  EXPECT_EQ(roles[3].second->command, "n");

  // With every slot filled, the result shows the full fixed order of all seven names.
  Session all;
  for (auto* role : {&all.self, &all.resume, &all.psyche_init, &all.psyche_resume, &all.echo_commune,
                     &all.signoff, &all.notif})
    *role = SessionRole{};
  names.clear();
  for (const auto& [name, role] : all.roles()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"self", "resume", "psyche_init", "psyche_resume",
                                                  "echo_commune", "signoff", "notif"}));
  // A default Session has no role set, so it lists none.
  EXPECT_TRUE(Session{}.roles().empty());
}

}  // namespace
}  // namespace qim::runtime
