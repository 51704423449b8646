// The seed daemon: its in-memory seed table, the accept loop and per-connection request handling, and
// the ping client that probes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "frame.hpp"
#include "io_error.hpp"
#include "local_socket.hpp"
#include "seed.hpp"

namespace qim::daemon {

// Seeds keyed by their parent process id; each is handed out once.
class SeedMap {
 public:
  SeedMap() = default;

  // Replaces any seed stored under the same parent_pid.
  void put(store::Seed seed);
  std::optional<store::Seed> take(std::uint32_t parent_pid);

  // A take that answers: `answer` is called with the seed stored under parent_pid (null when there is
  // none), and the seed leaves the map only once the answer exists. An answer that throws, or that
  // holds no value (an empty std::expected, say), leaves the map as it was, so a take that could not
  // answer for lack of memory loses nothing. When another take removes the seed first, or a put
  // replaces it, while the answer is made, it is made again from what the map holds then: of two
  // takes of one seed exactly one answers with it.
  template <class Answer>
  std::invoke_result_t<Answer&, const store::Seed*> take_answered(std::uint32_t parent_pid, Answer&& answer) {
    for (;;) {
      const Stored seed = find(parent_pid);
      auto answered = answer(seed.get());
      if (!seed || !answered || remove(parent_pid, seed)) return answered;
    }
  }

 private:
  // Shared, so that a take reads the seed outside the lock while the seed is still in the map.
  using Stored = std::shared_ptr<const store::Seed>;

  Stored find(std::uint32_t parent_pid);
  // Removes the entry of parent_pid if it still holds `seed`.
  bool remove(std::uint32_t parent_pid, const Stored& seed);

  std::mutex lock_;
  std::unordered_map<std::uint32_t, Stored> seeds_;
};

// The payload of seed_take.
struct TakeReq {
  std::uint32_t parent_pid = 0;
};

// Reads a TakeReq from a request payload (object or [parent_pid]).
std::expected<TakeReq, formats::json::JsonError> read_take_req(const Value& payload);

// The payload of seed_result: {"seed":{...}}, or {} when there is none.
struct SeedResult {
  std::optional<store::Seed> seed;
};

// The reply envelope of kind seed_result. Raises a fatal error "SeedResult serializes" if the result
// cannot be converted, which a Seed never causes. The second form reads the seed where it lies (null:
// none).
Envelope seed_result_envelope(const SeedResult& result);
Envelope seed_result_envelope(const store::Seed* seed);

// The stack of each connection thread: the default of the platform the daemon was designed for, where
// the default here (8 MiB) would hold 1,000 idle connections in 12 GB of address space. The request
// loop holds no deep recursion; the readers bound nesting to 128 levels.
inline constexpr std::size_t CONNECTION_STACK = std::size_t{1} << 20;

// The stop flag that serve shares with its connection threads, with a way to end serve's wait for the
// next connection that needs no descriptor. Set once, never cleared.
class StopFlag {
 public:
  StopFlag() = default;
  explicit StopFlag(std::shared_ptr<const sys::AcceptWake> wake) : wake_(std::move(wake)) {}

  void set() noexcept { set_.store(true, std::memory_order_seq_cst); }
  bool is_set() const noexcept { return set_.load(std::memory_order_seq_cst); }
  // Ends serve's accept, so it sees the flag without a connection to hand it.
  void wake_accept() const noexcept {
    if (wake_) wake_->wake();
  }

 private:
  std::atomic<bool> set_{false};
  std::shared_ptr<const sys::AcceptWake> wake_;
};

// Runs the daemon under `name` until a stop: returns an error only when the name cannot be claimed or
// an accept fails for good. Each connection is served on a detached thread of its own, and nothing
// that happens on it, an exception included, reaches the loop or another connection.
std::expected<void, sys::IoError> serve(std::string_view name, std::shared_ptr<SeedMap> map);

// Serves one connection: the hello, then requests until the client leaves or a request is refused.
// The end of the stream, or an unreadable frame, ends it with success.
std::expected<void, sys::IoError> handle_connection(sys::LocalStream stream, SeedMap& map, StopFlag& stop,
                                                    const std::string& name);

// A connection to `name` on which the brain's hello has been sent.
std::expected<sys::LocalStream, sys::IoError> connect_brain(std::string_view name);
// Succeeds when a daemon under `name` answers a ping with pong; any other reply is "expected pong".
std::expected<void, sys::IoError> ping_daemon(std::string_view name);
// Whether the daemon of the current data home answers a ping.
bool is_running();

}  // namespace qim::daemon
