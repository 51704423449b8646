// Test aid: runs a check in a death test's own process, so that what the check changes there (a limit,
// a filter, a peak of memory) ends with that process and cannot touch the other tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qim::test {

// Runs `body` in a death test's own process; the test fails with the text `body` returns unless it is
// empty. The threadsafe style starts that process afresh, so no thread of the test program is cut off
// inside a lock.
template <class Body>
void expect_in_own_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string fault = body();
        std::fputs(fault.c_str(), stderr);
        std::exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace qim::test
