// The folders a spool's first open makes: the data home, zemhold and the perch, owner-only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "spool.hpp"
#include "store_test_env.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;

// The permission bits of `path`, which must exist.
unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions());
}

// Under the usual umask 022, which would leave every folder readable by all.
TEST(SpoolFolders, FirstOpenMakesEveryMissingFolderOwnerOnly) {
  const mode_t old_mask = ::umask(022);
  auto root = testing::temp_dir();
  const fs::path home = root.path() / "home";
  const fs::path top = home / "zemhold" / "s1";
  const fs::path nested = home / "zemhold" / "s2" / "nested" / "s2-w1";
  const bool opened = peek(top).has_value();
  fs::create_directory(home / "zemhold" / "s2");
  fs::permissions(home / "zemhold" / "s2", static_cast<fs::perms>(0755));
  const bool nested_opened = peek(nested).has_value();
  ::umask(old_mask);

  ASSERT_TRUE(opened);
  ASSERT_TRUE(nested_opened);
  for (const fs::path& p : {home, home / "zemhold", top, nested.parent_path(), nested}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(home / "zemhold" / "s2"), 0755u);
  EXPECT_TRUE(fs::is_regular_file(nested / "spool.db"));
}

}  // namespace
}  // namespace qim::store
