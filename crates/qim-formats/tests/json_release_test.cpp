// Dropping a wide dynamic value in a forked child whose memory has run out.
#include "json_release.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "sanitizers.hpp"

namespace qim::formats::json {
namespace {

using ::qim::test::SANITIZED;

constexpr std::size_t WIDE = 4'000'000;  // 64 MB of values; nlohmann's destructor wants as much again

// CPU time the child may use: it needs about half a second, and a drop that never ends spins. A bound
// on the CPU, not the clock, holds however starved the machine is.
constexpr rlim_t CHILD_CPU_SECONDS = 30;

// Runs in the child: builds the value, takes every byte the limit leaves, then drops the value.
[[noreturn]] void drop_when_out_of_memory(bool released) {
  const rlimit cpu{CHILD_CPU_SECONDS, CHILD_CPU_SECONDS + 5};
  if (::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(21);
  nlohmann::ordered_json wide = nlohmann::ordered_json::array();
  auto& elements = wide.get_ref<nlohmann::ordered_json::array_t&>();
  elements.reserve(WIDE);
  for (std::size_t i = 0; i < WIDE; ++i) elements.emplace_back(i % 2 == 0 ? nlohmann::ordered_json(1) : "x");
  elements.back() = nlohmann::ordered_json{{"nested", nlohmann::ordered_json::array({1, 2, 3})}};

  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(20);
  std::vector<std::unique_ptr<char[]>> hog;
  hog.reserve(1 << 16);
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{64}}) {
    try {
      while (hog.size() < hog.capacity()) hog.emplace_back(new char[size]);
    } catch (const std::bad_alloc&) {
    }
  }
  if (released) release(wide);
  { auto gone = std::move(wide); }
  ::_exit(0);
}

TEST(Release, DropsAWideValueWhenMemoryHasRunOut) {
  if (SANITIZED) GTEST_SKIP() << "address-space limits do not apply under a sanitizer";
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "dropped as it is");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) drop_when_out_of_memory(released);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // nlohmann's destructor alone needs memory that is not there: the child ends in terminate.
    ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
        << "the drop did not end within " << CHILD_CPU_SECONDS << " s of CPU time";
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, released) << "status " << status;
  }
}

}  // namespace
}  // namespace qim::formats::json
