// The gateway end-to-end test: a gateway session is the user-backed origin.
#include <gtest/gtest.h>

#include "gateway_road.hpp"

TEST(gateway_e2e, gateway_binds_and_is_the_user_backed_origin) {
  qim::e2e::run_gateway_road();
}
