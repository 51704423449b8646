// The gateway end-to-end test: a gateway session is the user-backed origin.
#include <gtest/gtest.h>

#include <chrono>

#include "gateway_road.hpp"
#include "watchdog.hpp"

TEST(gateway_e2e, gateway_binds_and_is_the_user_backed_origin) {
  // The road waits on the programs it starts without a bound of its own (past the mock session's run
  // limit); a program that a fault leaves running ends the test here instead of at ctest's timeout.
  qim::test::bounded(std::chrono::seconds(120), "the gateway road", [] { qim::e2e::run_gateway_road(); });
}
