// mock-session.exe: it hands its bind to the given qim.exe and exits with that program's status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "tempdir.hpp"
#include "watchdog.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string err;
};

class MockSession : public testing::Test {
 protected:
  // Its runs of mock-session are waited for without a bound of their own: far beyond what they take on
  // a starved machine, so that only a run a fault leaves waiting reaches it.
  qim::test::Watchdog bound{std::chrono::seconds(120), "the runs of mock-session in this case"};
  void SetUp() override {
    auto made = qim::sys::TempDir::create("mock-session-");
    ASSERT_TRUE(made);
    dir.emplace(std::move(*made));
  }
  // A fake qim.exe that records its arguments and exits with `code`.
  fs::path fake_qim(int code) {
    const fs::path path = dir->path() / "qim.exe";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir->path() / "args").string()
                        << "\"\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  Outcome mock_session(const std::vector<std::string>& args) {
    qim::sys::Command command(MOCK_SESSION_EXE_PATH);
    command.args(args).stdout_mode(qim::sys::Stdio::Piped).stderr_mode(qim::sys::Stdio::Piped);
    auto child = command.spawn();
    EXPECT_TRUE(child);
    if (!child) return {-1, ""};
    auto output = child->wait_with_output();
    EXPECT_TRUE(output);
    if (!output) return {-1, ""};
    return {output->status.code.value_or(-1), output->err};
  }

  std::vector<std::string> args_with(const fs::path& qim) const {
    return {"--id",    "ruravuze-gw",    "--session-id", "sid-gw-1", "--type",
            "gateway", "--mock-adapter", "mock-gateway", "--qim",    qim.string()};
  }

  std::string recorded_args() const {
    std::ostringstream s;
    s << std::ifstream(dir->path() / "args").rdbuf();
    return s.str();
  }

  std::optional<qim::sys::TempDir> dir;
};

TEST_F(MockSession, BindsItselfAsAGatewayAndExitsWithQimsStatus) {
  for (int code : {0, 3}) {
    const Outcome run = mock_session(args_with(fake_qim(code)));
    EXPECT_EQ(run.code, code);
    EXPECT_EQ(
        recorded_args(),
        "api\n--adapter\nmock-gateway\nbind\nruravuze-gw\n--set-session-id\nsid-gw-1\n--type\ngateway\n");
  }
}

TEST_F(MockSession, RefusesOtherCommandLinesWithOneLine) {
  const fs::path qim = fake_qim(0);
  std::vector<std::vector<std::string>> cases;
  auto without = args_with(qim);
  without.erase(without.begin(), without.begin() + 2);  // no --id
  cases.push_back(without);
  auto other_type = args_with(qim);
  other_type[5] = "agent";
  cases.push_back(other_type);
  auto extra = args_with(qim);
  extra.push_back("--resume");
  cases.push_back(extra);
  cases.push_back(args_with(dir->path() / "missing.exe"));
  // Ids whose perch would lie outside zemhold: not plain, or deriving a parent that is not plain.
  for (const char* id : {"..", "a/b", "..-w1", ".-w2", "..-psyche"}) {
    auto bad_id = args_with(qim);
    bad_id[1] = id;
    cases.push_back(bad_id);
  }
  for (const auto& args : cases) {
    const Outcome run = mock_session(args);
    EXPECT_NE(run.code, 0);
    EXPECT_EQ(run.err.rfind("mock-session: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir->path() / "args"));
}

}  // namespace
