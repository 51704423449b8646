// The one rule of the store's waits on another writer (the record's lock, the spool's busy handler): a
// wait ends when the resource it waits for stayed with its holder for the whole bound while nothing
// landed. Waiting is a sleep between tries that do not block, with a short backoff.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace qim::store {

// The pause after the first try that found the resource held, doubled after each further one up to
// WAIT_PAUSE_MAX: a holder lets go within a fraction of a millisecond after an honest write, so a waiter
// that looks again soon gets in soon, while one that keeps waiting costs a wake-up every few
// milliseconds. Each wake-up costs the machine a switch (tens of microseconds on a virtual machine) and
// can take a CPU from the holder, so hundreds of waiters behind one holder wake no more often than that.
inline constexpr std::chrono::microseconds WAIT_PAUSE_MIN{50};
inline constexpr std::chrono::microseconds WAIT_PAUSE_MAX{4000};

// One wait for a resource another holds. `Mark` is what shows from outside that a write of the resource
// landed (the record's identity, the spool's commit counters); each change of it starts the bound again,
// so a queue of honest writers, however long, never ends a wait, while a holder that stopped or hung
// ends every wait on it after the bound.
template <class Mark>
class StallWait {
 public:
  using Clock = std::chrono::steady_clock;

  // A wait whose first try, at `now`, found the resource held and `seen` showing.
  StallWait(Clock::duration bound, Clock::time_point now, Mark seen)
      : bound_(bound), since_(now), mark_(std::move(seen)) {}

  // After a try at `now` that found the resource held, with `seen` showing: the pause before the next
  // try, which never runs past the end of the bound, or nothing once nothing landed for the whole bound.
  std::optional<Clock::duration> next(Clock::time_point now, const Mark& seen) {
    if (!(seen == mark_)) {
      mark_ = seen;
      since_ = now;
    }
    const Clock::duration stalled = now - since_;
    if (stalled >= bound_) return std::nullopt;
    const Clock::duration pause = std::min(pause_, bound_ - stalled);
    pause_ = std::min<Clock::duration>(2 * pause_, WAIT_PAUSE_MAX);
    return pause;
  }

 private:
  Clock::duration bound_;
  Clock::time_point since_;  // the last landing seen, or the wait's first try
  Mark mark_;
  Clock::duration pause_ = WAIT_PAUSE_MIN;
};

}  // namespace qim::store
