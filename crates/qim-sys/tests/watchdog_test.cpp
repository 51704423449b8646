// The tests' bound on a call that could hang: it lets a call that ends return its value and ends a
// process whose call outlives the bound with a message that names the call.
#include "watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Watchdog, ACallThatEndsReturnsItsValue) {
  EXPECT_EQ(qim::test::bounded(30s, "the sum", [] { return 2 + 3; }), 5);
}

TEST(Watchdog, ACallPastItsBoundEndsTheProcessNamingTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(qim::test::bounded(100ms, "the nap", [] { std::this_thread::sleep_for(60s); }),
              ::testing::ExitedWithCode(1), "the nap did not end within 0.1 s");
}

}  // namespace
