// Start-up of the in-process seed daemon: the probe loop's counts, and a real start under a data home.
#include "daemon_start.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "codec.hpp"
#include "env.hpp"
#include "fatal.hpp"
#include "tempdir.hpp"
#include "transport.hpp"
#include "watchdog.hpp"

namespace qim::e2e {
namespace {

struct ProbeCase {
  int answers_at;  // the probe that first answers; 0 for never
  int probes;
  int pauses;
  bool fails;
};

TEST(AwaitSeedDaemon, ProbesThenPausesUpToTheLimit) {
  const ProbeCase cases[] = {
      {1, 1, 0, false},
      {2, 2, 1, false},
      {SEED_DAEMON_PROBES, SEED_DAEMON_PROBES, SEED_DAEMON_PROBES - 1, false},
      {0, SEED_DAEMON_PROBES, SEED_DAEMON_PROBES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers_at);
    int probes = 0;
    int pauses = 0;
    auto run = [&] { await_seed_daemon([&] { return ++probes == c.answers_at; }, [&] { ++pauses; }); };
    if (c.fails) {
      try {
        run();
        ADD_FAILURE() << "no fatal error";
      } catch (const Fatal& f) {
        EXPECT_STREQ(f.what(), "in-process seed daemon did not come up");
      }
    } else {
      run();
    }
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(pauses, c.pauses);
  }
}

// A bound on a case's start, probes and round trips with the daemon, each of which takes it a few
// steps: far beyond what they take on a starved machine, so that only a daemon that will never answer
// reaches it.
constexpr std::chrono::seconds DAEMON_BOUND{60};

TEST(StartSeedDaemon, ServesUnderTheDataHomeName) {
  const qim::test::Watchdog bound(DAEMON_BOUND, "the start of the daemon and its seed round trip");
  auto home = sys::TempDir::create("qim-e2e-daemon-");
  ASSERT_TRUE(home);
  sys::set_env("QIM_HOME", home->path().string());
  EXPECT_FALSE(daemon::is_running());
  start_seed_daemon();
  EXPECT_TRUE(daemon::is_running());

  // The daemon keeps seeds for clients that derive the same name.
  auto s = daemon::connect_brain(daemon::socket_name());
  ASSERT_TRUE(s);
  store::Seed seed{31, "s", std::nullopt, "c"};
  ASSERT_TRUE(daemon::write_frame(*s, daemon::Envelope("seed_put", store::seed_to_value(seed))));
  ASSERT_TRUE(daemon::read_frame(*s));
  ASSERT_TRUE(daemon::write_frame(*s, daemon::Envelope("seed_take", daemon::Value{{"parent_pid", 31}})));
  auto reply = daemon::read_frame(*s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->payload, (daemon::Value{{"seed", store::seed_to_value(seed)}}));
}

TEST(StartSeedDaemon, AHeldNameThatAnswersIsAcceptedAsTheDaemon) {
  const qim::test::Watchdog bound(DAEMON_BOUND, "the start of the daemon that holds the name and of ours");
  auto home = sys::TempDir::create("qim-e2e-daemon-");
  ASSERT_TRUE(home);
  sys::set_env("QIM_HOME", home->path().string());
  // Another daemon already holds the name; ours fails to listen and ends quietly.
  std::thread(seed_daemon_thread, daemon::socket_name(), std::make_shared<daemon::SeedMap>()).detach();
  while (!daemon::is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  start_seed_daemon();
  EXPECT_TRUE(daemon::is_running());
}

}  // namespace
}  // namespace qim::e2e
