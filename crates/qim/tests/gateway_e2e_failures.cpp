// The gateway road's failure messages: the road run against manifests and programs that break one of its
// rules, each failing with its exact message, with the data home deleted and ENV_LOCK left broken.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "env.hpp"
#include "event.hpp"
#include "fatal.hpp"
#include "gateway_road.hpp"
#include "tempdir.hpp"
#include "text.hpp"
#include "watchdog.hpp"

namespace qim::e2e {
namespace {

// A folder of fake programs beside which the road looks for mock-session.exe.
class FakeBin {
 public:
  FakeBin() : dir_(*sys::TempDir::create("qim-fake-bin-")) {}

  std::filesystem::path qim() const { return dir_.path() / "qim.exe"; }

  // A program that runs `script` with /bin/sh.
  void script(const std::string& name, const std::string& script) const {
    const auto path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // qim.exe as built, under this folder.
  void real_qim() const { std::filesystem::create_symlink(DEFAULT_QIM_EXE, qim()); }
  void real_mock_session() const {
    std::filesystem::create_symlink(bin_path("mock-session"), dir_.path() / "mock-session.exe");
  }
  std::filesystem::path manifest(const std::string& text) const {
    const auto path = dir_.path() / "manifest.toml";
    std::ofstream(path) << text;
    return path;
  }

 private:
  sys::TempDir dir_;
};

constexpr const char* kAdapter = R"([adapter]
name = "mock-gateway"
version = "0.3.0"
min_qim_core_version = "0.9.0"
)";

constexpr const char* kSelfRole = R"(
[session.self]
command = "replaced by the test"
)";

// A bound on one run of the road, far beyond its mock session's run limit: the road waits on the
// programs it starts without a bound of its own, and a program that never ends would hang the case.
constexpr std::chrono::seconds ROAD_BOUND{120};

void bounded_road(const RoadInputs& inputs) {
  qim::test::bounded(ROAD_BOUND, "the gateway road", [&] { run_gateway_road(inputs); });
}

// Runs the road and returns its failure message; the road must fail.
std::string road_failure(const RoadInputs& inputs) {
  try {
    bounded_road(inputs);
  } catch (const Fatal& f) {
    // The temporary data home is gone and the lock carries the broken mark.
    const auto home = sys::env_var("QIM_HOME");
    EXPECT_TRUE(home && !std::filesystem::exists(*home));
    EXPECT_TRUE(ENV_LOCK.is_broken());
    return f.what();
  }
  ADD_FAILURE() << "the road passed";
  return {};
}

TEST(GatewayRoadFailures, HostableTypesMustBeExactlyGateway) {
  FakeBin bin;
  RoadInputs in;
  in.manifest =
      bin.manifest(std::string(kAdapter) + "hostable_types = [\"Gateway\", \"Gateway\"]\n" + kSelfRole);
  EXPECT_EQ(road_failure(in),
            "the gateway adapter declares the Gateway hostable type\n"
            "  found: [\"Gateway\", \"Gateway\"]\n"
            "expected: [\"Gateway\"]");
}

TEST(GatewayRoadFailures, ManifestWithoutSelfRoleFailsWithoutWords) {
  FakeBin bin;
  RoadInputs in;
  in.manifest = bin.manifest(std::string(kAdapter) +
                             "hostable_types = [\"Gateway\"]\n[session.resume]\ncommand = \"x\"\n");
  EXPECT_EQ(road_failure(in), "expected a value, found none");
}

TEST(GatewayRoadFailures, InvalidManifestShowsTheError) {
  FakeBin bin;
  RoadInputs in;
  in.manifest = bin.manifest("[adapter]\nname = \"  \"\nversion = \"1\"\nmin_qim_core_version = \"1\"\n");
  EXPECT_EQ(road_failure(in), "mock-gateway manifest valid: Validation(\"adapter.name must not be empty\")");
}

TEST(GatewayRoadFailures, MissingManifestShowsTheIoError) {
  FakeBin bin;
  RoadInputs in;
  in.manifest = bin.qim().parent_path() / "absent.toml";
  EXPECT_EQ(road_failure(in).rfind("read mock-gateway manifest: NotFound: ", 0), 0u);
}

TEST(GatewayRoadFailures, MissingMockSession) {
  FakeBin bin;
  bin.real_qim();
  RoadInputs in;
  in.qim_exe = bin.qim();
  const std::string message = road_failure(in);
  EXPECT_EQ(message,
            "mock-session must be built: " + (bin.qim().parent_path() / "mock-session.exe").string());
}

TEST(GatewayRoadFailures, MockSessionExitingThreeShowsCodeAndOutput) {
  FakeBin bin;
  bin.real_qim();
  bin.script("mock-session.exe", "echo out-line; echo err-line >&2; exit 3");
  RoadInputs in;
  in.qim_exe = bin.qim();
  EXPECT_EQ(road_failure(in),
            "mock-gateway session failed: code=Some(3)\nstdout=out-line\n\nstderr=err-line\n");
}

TEST(GatewayRoadFailures, MockSessionOutlivingItsLimitIsEnded) {
  FakeBin bin;
  bin.real_qim();
  bin.script("mock-session.exe", "exec sleep 30");
  RoadInputs in;
  in.qim_exe = bin.qim();
  in.run_timeout = std::chrono::milliseconds(300);
  const std::string message = road_failure(in);
  EXPECT_EQ(message.rfind("spawn mock gateway: Timeout {", 0), 0u) << message;
  EXPECT_NE(message.find("after: 0.3s"), std::string::npos) << message;
}

TEST(GatewayRoadFailures, BraceInTheBuildPathBreaksTheTemplate) {
  // The two paths pass through placeholder expansion like the rest of the command.
  FakeBin bin;
  const auto odd = bin.qim().parent_path() / "{odd}";
  std::filesystem::create_directory(odd);
  std::filesystem::create_symlink(DEFAULT_QIM_EXE, odd / "qim.exe");
  std::filesystem::create_symlink(bin_path("mock-session"), odd / "mock-session.exe");
  RoadInputs in;
  in.qim_exe = odd / "qim.exe";
  const std::string message = road_failure(in);
  EXPECT_EQ(message.rfind("spawn mock gateway: MissingKey { key: \"odd\"", 0), 0u) << message;
}

TEST(GatewayRoadFailures, GatewayMessageSpooledAsPlainText) {
  // A qim.exe whose send drops --user-msg: the gateway's message then arrives as the plain text.
  FakeBin bin;
  bin.real_mock_session();
  bin.script("qim.exe", "if [ \"$1\" = send ]; then exec \"" + DEFAULT_QIM_EXE.string() +
                            "\" send \"$2\" \"$3\" \"$4\"; fi\nexec \"" + DEFAULT_QIM_EXE.string() +
                            "\" \"$@\"");
  RoadInputs in;
  in.qim_exe = bin.qim();
  EXPECT_EQ(road_failure(in), "the gateway's user-msg spooled as a typed envelope");
}

TEST(GatewayRoadFailures, AgentBindThatFails) {
  FakeBin bin;
  bin.real_mock_session();
  bin.script("qim.exe", "if [ \"$1\" = api ] && [ \"$5\" = ordinary-agent ]; then exit 1; fi\nexec \"" +
                            DEFAULT_QIM_EXE.string() + "\" \"$@\"");
  RoadInputs in;
  in.qim_exe = bin.qim();
  EXPECT_EQ(road_failure(in), "agent bind");
}

TEST(GatewayRoadFailures, ManifestPathThatIsAFolderFailsTheRead) {
  FakeBin bin;
  RoadInputs in;
  in.manifest = bin.qim().parent_path();
  const std::string message = road_failure(in);
  EXPECT_EQ(message.rfind("read mock-gateway manifest: ", 0), 0u) << message;
  EXPECT_NE(message.find("(os error 21)"), std::string::npos) << message;
}

TEST(GatewayRoad, BuildFolderWithBlanksPasses) {
  // Both paths sit between double quotes in the command text, so each stays one argument.
  FakeBin bin;
  const auto spaced = bin.qim().parent_path() / "build  with blanks";
  std::filesystem::create_directory(spaced);
  std::filesystem::create_symlink(DEFAULT_QIM_EXE, spaced / "qim.exe");
  std::filesystem::create_symlink(bin_path("mock-session"), spaced / "mock-session.exe");
  RoadInputs in;
  in.qim_exe = spaced / "qim.exe";
  bounded_road(in);
}

std::string event_text(const char* type, const char* from, const std::string& body) {
  const std::array<proto::Attr, 2> attrs{proto::Attr{"type", type}, proto::Attr{"from", from}};
  return proto::write_event(attrs, body);
}

// Stand-ins that leave a wrong effect behind; an empty script means the built program. The fake mock-session
// is given the mock session's arguments ($2 id, $4 session id, $8 adapter, ${10} qim.exe); a fake qim.exe
// runs the built one as $QIM.
struct WrongEffect {
  const char* name;
  std::string mock_session;
  std::string qim;
  std::string message;
};

std::vector<WrongEffect> wrong_effects() {
  const std::string gw_send = "if [ \"$1\" = send ] && [ \"$4\" = ruravuze-gw ]; then cat > /dev/null; ";
  const std::string agent_send =
      "if [ \"$1\" = send ] && [ \"$4\" = ordinary-agent ]; then cat > /dev/null; ";
  const std::string agent_bind = "if [ \"$1\" = api ] && [ \"$5\" = ordinary-agent ]; then ";
  const std::string rest = "fi\nexec \"$QIM\" \"$@\"";
  const std::string scripts[] = {
      gw_send + "exit 1; " + rest,
      gw_send +
          "printf '<EVENT type=\"note\">ship it now</EVENT>' | \"$QIM\" send \"$2\" --from \"$4\"; exit; " +
          rest,
      gw_send + "printf 'other text' | \"$QIM\" \"$@\"; exit; " + rest,
      agent_bind + "exit 0; " + rest,
      agent_bind + "exec \"$QIM\" \"$@\" --type gateway; " + rest,
      agent_send + "exit 1; " + rest,
      agent_send +
          "printf 'do this' | env ZEM_SESSION_ID=sid-gw-1 \"$QIM\" send \"$2\" --from ruravuze-gw "
          "--user-msg; "
          "exit; " +
          rest,
      agent_send + "printf '<EVENT type=\"note\">do this</EVENT>' | \"$QIM\" \"$@\"; exit; " + rest,
      agent_send + "printf 'do\\302\\205this\\302\\233' | \"$QIM\" \"$@\"; exit; " + rest,
  };
  const std::string msg_body = event_text("msg", "ruravuze-gw", "<EVENT type=\"note\">ship it now</EVENT>");
  const std::string restamped = event_text("user-msg", "ruravuze-gw", "do this");
  const std::string agent_msg = event_text("msg", "ordinary-agent", "<EVENT type=\"note\">do this</EVENT>");
  return {
      {"NoGatewayRecord", "exit 0", "", "gateway info.json after bind"},
      {"GatewayRecordOfAnotherSession",
       "exec \"${10}\" api --adapter \"$8\" bind \"$2\" --set-session-id other-sid --type gateway", "",
       "  found: \"other-sid\"\nexpected: \"sid-gw-1\""},
      {"GatewayBoundAsAnAgent", "exec \"${10}\" api --adapter \"$8\" bind \"$2\" --set-session-id \"$4\"", "",
       "a Gateway binds with its open-type tag\n  found: \"live_agent\"\nexpected: \"gateway\""},
      {"GatewaySendFails", "", scripts[0], "send from the gateway succeeds"},
      {"GatewayMessageOfAnotherType", "", scripts[1],
       "Gateway origin \u2192 user-msg HONORED, got body: " + sys::quoted(msg_body) +
           "\n  found: Some(\"msg\")\nexpected: Some(\"user-msg\")"},
      {"GatewayMessageWithAnotherBody", "", scripts[2], "  found: \"other text\"\nexpected: \"ship it now\""},
      {"NoAgentRecord", "", scripts[3], "expected a value, found none"},
      {"AgentBoundAsAGateway", "", scripts[4], "  found: \"gateway\"\nexpected: \"live_agent\""},
      {"AgentSendFails", "", scripts[5], "send from the agent succeeds (degraded, never rejected)"},
      {"AgentMessageRestampedAsUserMsg", "", scripts[6],
       "agent-family origin \u2192 user-msg RE-STAMPED (not a user-msg envelope), got: " +
           sys::quoted(restamped)},
      {"AgentMessageAsAnotherEnvelope", "", scripts[7],
       "the plain body rides as msg\n  found: " + sys::quoted(agent_msg) + "\nexpected: \"do this\""},
      {"AgentMessageWithC1Controls", "", scripts[8],
       R"(the plain body rides as msg
  found: "do\u{85}this\u{9b}"
expected: "do this")"},
  };
}

class RoadWrongEffects : public testing::TestWithParam<WrongEffect> {};

TEST_P(RoadWrongEffects, FailWithTheirCheckMessage) {
  const WrongEffect& c = GetParam();
  FakeBin bin;
  c.mock_session.empty() ? bin.real_mock_session() : bin.script("mock-session.exe", c.mock_session);
  c.qim.empty() ? bin.real_qim()
                : bin.script("qim.exe", "QIM=\"" + DEFAULT_QIM_EXE.string() + "\"\n" + c.qim);
  RoadInputs in;
  in.qim_exe = bin.qim();
  EXPECT_EQ(road_failure(in), c.message);
}

INSTANTIATE_TEST_SUITE_P(Steps, RoadWrongEffects, testing::ValuesIn(wrong_effects()),
                         [](const testing::TestParamInfo<WrongEffect>& p) { return p.param.name; });

TEST(GatewayRoadFailures, BrokenLockIsTakenOver) {
  // An earlier failed holder left ENV_LOCK broken; the real road still runs to its end.
  try {
    auto guard = ENV_LOCK.lock();
    throw Fatal("earlier holder fails");
  } catch (const Fatal&) {
  }
  ASSERT_TRUE(ENV_LOCK.is_broken());
  bounded_road({});
}

}  // namespace
}  // namespace qim::e2e
