// The daemon under many concurrent clients, and reached from a separate process by its derived name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "env.hpp"
#include "process.hpp"
#include "running_daemon.hpp"
#include "tempdir.hpp"
#include "watchdog.hpp"

namespace qim::daemon {
namespace {

using testing::RawClient;
using testing::RunningDaemon;

// Sixty-four threads, each on its own connection; the per-client seeds they make (pids 100000 up
// to 103199) never meet the shared ones (1 to 256), so only the shared seeds are raced for.
constexpr int CLIENTS = 64;
constexpr int ROUNDS = 50;
constexpr std::uint32_t SHARED_SEEDS = 256;

// Bounds each read and write on `s` by the reply limit: every reply here is small, so a daemon that
// leaves one waiting that long never sends it, and the client's thread then ends.
void bound_replies(sys::LocalStream& s) {
  // The reply limit's count goes in as whole seconds; both directions are bounded, so a client
  // whose send stalls also gives up rather than hanging the join.
  timeval t{static_cast<time_t>(testing::REPLY_LIMIT.count()), 0};
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// A seed_put or seed_take round trip on one connection; the reply envelope.
std::expected<Envelope, sys::IoError> call(sys::LocalStream& s, std::string_view kind, Value payload) {
  auto r = write_frame(s, Envelope(kind, std::move(payload)));
  // A failed write skips the read and passes the write's error on as the result.
  auto reply = r ? read_frame(s) : std::unexpected(r.error());
  // A receive that hits SO_RCVTIMEO comes back as WouldBlock; it is reported as TimedOut so the
  // failure reads as a reply that never came.
  if (!reply && reply.error().kind() == sys::IoErrorKind::WouldBlock) {
    return std::unexpected(sys::IoError(sys::IoErrorKind::TimedOut, "no reply within the reply limit"));
  }
  return reply;
}

TEST(DaemonLoad, EverySeedPutIsTakenBackExactlyOnce) {
  RunningDaemon d;
  {
    auto s = connect_brain(d.name);
    ASSERT_TRUE(s);
    bound_replies(*s);
    for (std::uint32_t pid = 1; pid <= SHARED_SEEDS; ++pid) {
      auto r = call(*s, "seed_put",
                    store::seed_to_value({pid, "shared-" + std::to_string(pid), std::nullopt, "c"}));
      // Every shared seed must be stored before the clients start, or a take could miss it without
      // any other client having taken it.
      ASSERT_TRUE(r && r->kind == "seed_result");
    }
  }

  std::mutex lock;
  std::map<std::uint32_t, int> shared_taken;
  std::vector<std::string> failures;
  auto client = [&](int index) {
    auto fail = [&](std::string what) {
      std::lock_guard g(lock);
      failures.push_back("client " + std::to_string(index) + ": " + std::move(what));
    };
    auto s = connect_brain(d.name);
    if (!s) return fail(s.error().to_string());
    bound_replies(*s);
    // Its own seeds, each taken back once and then gone.
    for (int round = 0; round < ROUNDS; ++round) {
      // Distinct per client and round: client 3 in round 7 uses pid 100000 + 3·50 + 7 = 100157.
      const auto pid = static_cast<std::uint32_t>(100000 + index * ROUNDS + round);
      store::Seed seed{pid, "s" + std::to_string(pid), "/w/" + std::to_string(index), "c"};
      auto put = call(*s, "seed_put", store::seed_to_value(seed));
      if (!put) return fail("put " + std::to_string(pid) + ": " + put.error().to_string());
      // A put answers with the stored seed echoed back under "seed".
      if (*put->payload != Value{{"seed", store::seed_to_value(seed)}})
        return fail("put " + std::to_string(pid));
      auto take = call(*s, "seed_take", Value{{"parent_pid", pid}});
      if (!take) return fail("take " + std::to_string(pid) + ": " + take.error().to_string());
      if (*take->payload != Value{{"seed", store::seed_to_value(seed)}})
        return fail("take " + std::to_string(pid));
      auto again = call(*s, "seed_take", Value{{"parent_pid", pid}});
      if (!again) return fail("second take " + std::to_string(pid) + ": " + again.error().to_string());
      // An empty object means no seed for that pid: the first take removed it.
      if (*again->payload != Value::object()) return fail("second take " + std::to_string(pid));
    }
    // Every client races for every shared seed, starting at a different place.
    for (std::uint32_t k = 0; k < SHARED_SEEDS; ++k) {
      // Each client starts four pids further on and wraps, so k covers all 256 pids once: client 5
      // begins at pid 21, client 63 at pid 253.
      const std::uint32_t pid = 1 + (k + static_cast<std::uint32_t>(index) * 4) % SHARED_SEEDS;
      auto take = call(*s, "seed_take", Value{{"parent_pid", pid}});
      if (!take) return fail(take.error().to_string());
      // An empty payload means another client already took this seed; only a take that got it is
      // counted.
      if (take->payload->contains("seed")) {
        if ((*take->payload)["seed"]["session_id"] != "shared-" + std::to_string(pid))
          return fail("wrong seed");
        std::lock_guard g(lock);
        ++shared_taken[pid];
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) threads.emplace_back(client, i);
  for (auto& t : threads) t.join();

  EXPECT_THAT(failures, ::testing::IsEmpty());
  // Every shared seed was taken by someone, and the loop below checks that each was taken by
  // exactly one client.
  EXPECT_EQ(shared_taken.size(), SHARED_SEEDS);
  for (const auto& [pid, count] : shared_taken) EXPECT_EQ(count, 1) << "seed " << pid;
}

struct ClientRun {
  sys::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the seed-client binary with no stdin and both outputs piped, waiting at most the reply
// limit; a spawn or wait failure is recorded and yields an empty ClientRun.
ClientRun run_client(const std::vector<std::string>& args) {
  auto child = sys::Command(QIM_SEED_CLIENT)
                   .args(args)
                   .stdin_mode(sys::Stdio::Null)
                   .stdout_mode(sys::Stdio::Piped)
                   .stderr_mode(sys::Stdio::Piped)
                   .spawn();
  EXPECT_TRUE(child) << child.error().to_string();
  if (!child) return {};
  auto out = ::qim::test::bounded(testing::REPLY_LIMIT, "the seed client " + args.front(),
                                  [&] { return child->wait_with_output(); });
  EXPECT_TRUE(out) << out.error().to_string();
  if (!out) return {};
  return {out->status, out->out, out->err};
}

TEST(DaemonAcrossProcesses, AClientWithTheSameHomeReachesTheInProcessDaemon) {
  auto home = sys::TempDir::create("qim-daemon-xproc-");
  ASSERT_TRUE(home);
  // Set before the name is derived and before any client is spawned, so the daemon here and each
  // child derive it from the same home.
  sys::set_env("QIM_HOME", home->path().string());
  const std::string name = socket_name();
  RunningDaemon d(name);

  ClientRun ping = run_client({"ping"});
  EXPECT_TRUE(ping.status.success()) << ping.err;
  // The child prints the name it derived on the first line, then the reply.
  EXPECT_EQ(ping.out, name + "\npong\n") << "the child derives the same name";

  ClientRun put = run_client({"put", "4242", "child-session", "then"});
  EXPECT_TRUE(put.status.success()) << put.err;
  const std::string seed_json = R"({"parent_pid":4242,"session_id":"child-session","created":"then"})";
  EXPECT_EQ(put.out, name + "\n" + R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":)" +
                         seed_json + "}}\n");

  ClientRun take = run_client({"take", "4242"});
  EXPECT_TRUE(take.status.success()) << take.err;
  EXPECT_EQ(take.out, name + "\n" + R"({"protocol_version":1,"kind":"seed_result","payload":{"seed":)" +
                          seed_json + "}}\n");
  ClientRun again = run_client({"take", "4242"});
  // The first take emptied the slot, so the second gets an empty payload.
  EXPECT_EQ(again.out, name + "\n" + R"({"protocol_version":1,"kind":"seed_result","payload":{}})" + "\n");

  // A seed put from the other process is in this process's map.
  ASSERT_TRUE(run_client({"put", "77", "s", "c"}).status.success());
  // The daemon's map is in this process, so a seed put from the child can be taken directly here.
  EXPECT_EQ(d.map->take(77), (store::Seed{77, "s", std::nullopt, "c"}));

  // Another home derives another name, where nothing listens; the original home is restored for
  // whatever runs after.
  sys::set_env("QIM_HOME", home->path().string() + "-elsewhere");
  ClientRun elsewhere = run_client({"ping"});
  EXPECT_FALSE(elsewhere.status.success()) << "another home names another daemon";
  sys::set_env("QIM_HOME", home->path().string());
}

}  // namespace
}  // namespace qim::daemon
