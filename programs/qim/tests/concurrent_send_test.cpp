// Many senders into one spool at once, while a listing loops over it, at the default busy timeout: every
// send lands exactly once, and neither a send nor a listing is refused because another holds the lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qim_commands.hpp"
#include "spool.hpp"
#include "tempdir.hpp"

namespace qim::cli {
namespace {

namespace fs = std::filesystem;

constexpr int SENDERS = 32;
constexpr int SENDS_EACH = 20;
// How long each send keeps the write lock before its commit, as a commit does on a busy machine's disk:
// enough that the senders keep the lock taken nearly all the time.
constexpr auto HOLD = std::chrono::milliseconds(10);
// How long the senders may go without landing a message: far beyond the wait of one send behind the
// others, also on a loaded machine, so that a slow machine only makes the test longer; senders that
// hang end it instead of stalling it.
constexpr auto STALL = std::chrono::seconds(60);

std::string body_of(int sender, int send) {
  return "message " + std::to_string(send) + " of sender " + std::to_string(sender);
}

// What `send` does once its checks pass, one connection a message: open the recipient's spool and
// insert; the insert is held open for HOLD inside a transaction.
bool send_one(const fs::path& dir, const std::string& body) {
  auto conn = store::open_spool(dir);
  if (!conn || !conn->execute("BEGIN IMMEDIATE")) return false;
  if (!insert_message(*conn, "sender", body, 1)) return false;
  std::this_thread::sleep_for(HOLD);
  return bool(conn->execute("COMMIT"));
}

int send_all(const fs::path& dir, int sender) {
  int failures = 0;
  for (int i = 0; i < SENDS_EACH; ++i) failures += send_one(dir, body_of(sender, i)) ? 0 : 1;
  return failures;
}

TEST(ConcurrentSenders, EverySendLandsOnceWhileAListingLoops) {
  // The default busy timeout.
  ::unsetenv("QIM_REGISTRY_BUSY_TIMEOUT_MS");
  auto home = sys::TempDir::create("qim-senders-");
  ASSERT_TRUE(home);
  const fs::path dir = home->path() / "peer";
  ASSERT_TRUE(store::peek(dir));

  std::vector<pid_t> senders;
  for (int s = 0; s < SENDERS; ++s) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(std::min(send_all(dir, s), 100));
    senders.push_back(pid);
  }

  int failed_sends = 0;
  int running = SENDERS;
  int listings = 0;
  std::vector<std::string> failed_listings;
  std::size_t landed = 0;
  auto deadline = std::chrono::steady_clock::now() + STALL;
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    auto rows = store::peek(dir);
    ++listings;
    if (!rows) failed_listings.push_back(rows.error().to_string());
    if (rows && rows->size() > landed) {
      landed = rows->size();
      deadline = std::chrono::steady_clock::now() + STALL;
    }
    for (auto& pid : senders) {
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, WNOHANG) != pid) continue;
      failed_sends += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
      pid = -1;
      --running;
    }
  }
  for (pid_t pid : senders) {
    if (pid < 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(running, 0) << running << " senders still running, none of whom landed a message for "
                        << STALL.count() << " s";
  EXPECT_EQ(failed_sends, 0);
  EXPECT_TRUE(failed_listings.empty()) << failed_listings.size() << " of " << listings
                                       << " listings failed, the first: " << failed_listings.front();

  auto rows = store::peek(dir);
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::map<std::string, int> seen;
  for (const auto& row : *rows) ++seen[row.body];
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(SENDERS * SENDS_EACH));
  for (int s = 0; s < SENDERS; ++s) {
    for (int i = 0; i < SENDS_EACH; ++i) EXPECT_EQ(seen[body_of(s, i)], 1) << body_of(s, i);
  }
}

}  // namespace
}  // namespace qim::cli
