// A message far larger than any read buffer, through a pipe and from a file, lands in the spool whole.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "info.hpp"
#include "perch.hpp"
#include "process.hpp"
#include "spool.hpp"
#include "tempdir.hpp"
#include "watchdog.hpp"

namespace qim::cli {
namespace {

namespace fs = std::filesystem;

// Numbered lines, so that a chunk lost, doubled or put in the wrong place shows.
std::string numbered_lines(std::size_t bytes) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += "line " + std::to_string(n) + "\n";
  text.resize(bytes);
  return text;
}

struct Feed {
  const char* name;
  bool from_file;  // else through a pipe
  std::size_t bytes;
};

void PrintTo(const Feed& feed, std::ostream* os) {
  *os << feed.bytes << " bytes " << (feed.from_file ? "from a file" : "through a pipe");
}

class LargeSend : public testing::TestWithParam<Feed> {};

TEST_P(LargeSend, LandsWhole) {
  const Feed feed = GetParam();
  auto home = sys::TempDir::create("qim-large-");
  ASSERT_TRUE(home);
  auto dir = [&](std::string_view id) {
    return store::perch_dir_in(home->path() / "zemhold", id, std::nullopt);
  };
  for (std::string_view id : {"sender", "peer"}) {
    fs::create_directories(dir(id));
    ASSERT_TRUE(store::write_info(
        dir(id), store::InfoJson(std::string(id), "now", 1, "sid-" + std::string(id), "ready_agent")));
  }
  const std::string text = numbered_lines(feed.bytes);
  const fs::path file = home->path() / "message.txt";
  std::ofstream(file, std::ios::binary) << text;

  // A file reaches the program's standard input through the shell's redirection.
  sys::Command command(feed.from_file ? fs::path("/bin/sh") : fs::path(QIM_EXE_PATH));
  if (feed.from_file) {
    command.args({"-c", "exec \"$0\" send peer --from sender < \"$1\"", QIM_EXE_PATH, file.string()});
  } else {
    command.args({"send", "peer", "--from", "sender"});
  }
  command.env("QIM_HOME", home->path().string())
      .env("ZEM_SESSION_ID", "sid-sender")
      .stdin_mode(feed.from_file ? sys::Stdio::Null : sys::Stdio::Piped)
      .stdout_mode(sys::Stdio::Piped)
      .stderr_mode(sys::Stdio::Piped);
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error().to_string();
  if (!feed.from_file) {
    ASSERT_TRUE(child->stdin_pipe()->write_all(text));
  }
  // Far beyond what one send of a few megabytes takes on a starved machine.
  auto output =
      qim::test::bounded(std::chrono::seconds(120), "the send", [&] { return child->wait_with_output(); });
  ASSERT_TRUE(output);
  ASSERT_EQ(output->status.code, std::optional<int>(0)) << output->err;

  auto rows = store::peek(dir("peer"));
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body.size(), text.size());
  EXPECT_TRUE((*rows)[0].body == text);
}

INSTANTIATE_TEST_SUITE_P(Feeds, LargeSend,
                         testing::Values(Feed{"pipe_small", false, 1000},
                                         Feed{"pipe_large", false, 5'000'003},
                                         Feed{"file_large", true, 5'000'003}, Feed{"file_empty", true, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qim::cli
