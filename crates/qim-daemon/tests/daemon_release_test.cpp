// The daemon in a child process whose address space leaves no room to copy a wide payload once more:
// however a connection comes to drop the wide value it read, the daemon lives and serves on.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_daemon.hpp"

namespace qim::daemon {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the child daemon and its bounds

constexpr rlim_t MiB = rlim_t{1} << 20;

// Room above what the daemon has mapped when it starts. A 16 MiB frame of zeros becomes an array of
// 128 MiB that grew through 192 MiB; dropping it through nlohmann's destructor wants 128 MiB more. The
// smaller limits end a read part-way or leave no room for that copy; the largest fits it.
constexpr rlim_t ROOMS[] = {320 * MiB, 352 * MiB, 384 * MiB, 416 * MiB};

struct Shape {
  const char* name;
  std::string_view body;  // "W": the wide array
  bool greeted;           // sent after the hello; otherwise in its place
};

// Frames whose wide payload is read in full and then dropped.
constexpr Shape SHAPES[] = {
    {"in place of the hello", R"({"protocol_version":1,"kind":"ping","payload":W})", false},
    {"a refused field after it", R"({"payload":W,"protocol_version":"x","kind":"ping"})", true},
    {"trailing text", R"({"protocol_version":1,"kind":"ping","payload":W} x)", true},
    {"the payload key again", R"({"protocol_version":1,"kind":"ping","payload":W,"payload":0})", true},
    {"its first value replaced", R"({"protocol_version":1,"kind":"ping","payload":{"a":W,"a":0}})", true},
    {"one element too many", R"([1,"ping",W,0])", true},
};

// `shape` with "W" replaced by as many zeros as a frame holds.
std::string frame_of(std::string_view shape) {
  const std::size_t zeros = (MAX_FRAME_LEN - shape.size()) / 2;
  std::string body;
  body.reserve(MAX_FRAME_LEN);
  for (char c : shape) {
    if (c != 'W') {
      body += c;
      continue;
    }
    body += "[0";
    for (std::size_t i = 1; i < zeros; ++i) body += ",0";
    body += ']';
  }
  return framed(body);
}

// Sends `frame` on a connection of its own and waits for the reply or the connection's end; the
// daemon may end it before the frame is all sent.
void send_and_wait(ChildDaemon& d, const std::string& frame, bool greeted) {
  auto s = greeted ? connect_brain(d.name) : connect(d.name);
  if (!s) return;
  RawClient c = d.client(std::move(*s));
  if (c.try_send_bytes(frame)) (void)c.reply();
}

TEST(DaemonReleasesWideValues, EachWayOfDroppingAWidePayloadLeavesTheDaemonServing) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  std::vector<std::string> frames;
  for (const Shape& shape : SHAPES) frames.push_back(frame_of(shape.body));
  for (rlim_t room : ROOMS) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(std::to_string(room / MiB) + " MiB of room, " + SHAPES[i].name);
      // A daemon of its own for each: one that ends must not hide how the next frame fares.
      ChildDaemon d([room] { set_limit(RLIMIT_AS, address_space_in_use() + room); });
      ASSERT_TRUE(d.answers_ping());
      send_and_wait(d, frames[i], SHAPES[i].greeted);
      EXPECT_TRUE(d.answers_ping()) << "a fresh ping after the frame";
      expect_clean_exit(d.stop());
    }
  }
}

// Many such frames at once, from clients that send no hello, where the room fits only some of them.
TEST(DaemonReleasesWideValues, WidePayloadsDroppedTogetherLeaveTheDaemonServing) {
  SKIP_WITHOUT_ADDRESS_LIMITS();
  const std::string frame = frame_of(SHAPES[0].body);
  struct Round {
    int clients;
    rlim_t room;
  };
  for (const Round& round : {Round{4, 1024 * MiB}, Round{8, 2048 * MiB}}) {
    SCOPED_TRACE(std::to_string(round.clients) + " clients, " + std::to_string(round.room / MiB) + " MiB");
    ChildDaemon d([&] { set_limit(RLIMIT_AS, address_space_in_use() + round.room); });
    ASSERT_TRUE(d.answers_ping());
    std::vector<std::thread> clients;
    for (int i = 0; i < round.clients; ++i) clients.emplace_back([&] { send_and_wait(d, frame, false); });
    for (auto& t : clients) t.join();
    EXPECT_TRUE(d.answers_ping()) << "a fresh ping after the frames";
    expect_clean_exit(d.stop());
  }
}

}  // namespace
}  // namespace qim::daemon
