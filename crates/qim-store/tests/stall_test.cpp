// The store's one stall rule, on a clock of its own: a wait ends once nothing landed for the whole bound,
// never while landings keep showing, however long it lasts; its pauses start well under a millisecond,
// stay at a few milliseconds at most and never run past the point where the wait would end.
#include "stall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace qim::store {
namespace {

using Clock = StallWait<int>::Clock;
using std::chrono::milliseconds;

TEST(StallWait, EndsOnlyWhenNothingLandedForTheBound) {
  struct Case {
    const char* name;
    milliseconds lands_every;  // zero: nothing lands at all
    milliseconds lands_until;  // the last landing
    milliseconds gives_up_at;  // zero: still waiting at the end of the run
  };
  const Case cases[] = {
      {"stuck holder", milliseconds(0), milliseconds(0), milliseconds(150)},
      {"lands all along", milliseconds(20), milliseconds(3000), milliseconds(0)},
      {"lands, then stuck", milliseconds(20), milliseconds(1000), milliseconds(1150)},
      {"lands just inside the bound", milliseconds(140), milliseconds(3000), milliseconds(0)},
      {"lands just outside the bound", milliseconds(160), milliseconds(3000), milliseconds(150)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mark: how many landings there have been by `since`.
    auto mark_at = [&](Clock::duration since) {
      if (c.lands_every.count() == 0) return 0;
      return static_cast<int>(std::min<Clock::duration>(since, c.lands_until) / c.lands_every);
    };
    const Clock::time_point t0{};
    StallWait<int> wait(milliseconds(150), t0, mark_at({}));
    Clock::duration at{};
    std::optional<Clock::duration> gave_up;
    std::optional<Clock::duration> first;
    while (at < std::chrono::seconds(3)) {
      const auto pause = wait.next(t0 + at, mark_at(at));
      if (!pause) {
        gave_up = at;
        break;
      }
      if (!first) first = *pause;
      ASSERT_GT(*pause, Clock::duration::zero());
      ASSERT_LE(*pause, WAIT_PAUSE_MAX);
      at += *pause;
    }
    ASSERT_TRUE(first);
    EXPECT_LT(*first, milliseconds(1));
    if (c.gives_up_at.count() == 0) {
      EXPECT_FALSE(gave_up) << "gave up at " << std::chrono::duration<double>(*gave_up).count() << " s";
    } else {
      ASSERT_TRUE(gave_up);
      // The first try at or after the bound (counted from the first try that saw the last landing):
      // the pauses never run past it.
      EXPECT_GE(*gave_up, c.gives_up_at);
      EXPECT_LE(*gave_up, c.gives_up_at + WAIT_PAUSE_MAX);
    }
  }
}

// The pauses grow from the first to the cap and stay there; a landing starts the bound again but does not
// make the waiter look more often.
TEST(StallWait, PausesDoubleUpToTheCap) {
  StallWait<int> wait(std::chrono::seconds(5), Clock::time_point{}, 0);
  Clock::duration at{};
  std::vector<Clock::duration> pauses;
  for (int i = 0; i < 12; ++i) {
    const auto pause = wait.next(Clock::time_point{} + at, i);
    ASSERT_TRUE(pause);
    pauses.push_back(*pause);
    at += *pause;
  }
  EXPECT_EQ(pauses.front(), Clock::duration(WAIT_PAUSE_MIN));
  for (std::size_t i = 1; i < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i], std::min<Clock::duration>(2 * pauses[i - 1], WAIT_PAUSE_MAX)) << i;
  }
  EXPECT_EQ(pauses.back(), Clock::duration(WAIT_PAUSE_MAX));
  EXPECT_LE(WAIT_PAUSE_MAX, milliseconds(5));
}

}  // namespace
}  // namespace qim::store
