// Owner-only folder creation: the mode of every folder made, whatever the umask, and what stops it.
#include "fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tempdir.hpp"

namespace qim::sys {
namespace {

namespace fs = std::filesystem;

// The permission bits of `path`, which must exist.
unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions());
}

class PrivateDirs : public ::testing::TestWithParam<mode_t> {
 protected:
  void SetUp() override {
    auto made = TempDir::create("qim-dirs-");
    ASSERT_TRUE(made) << made.error().to_string();
    root.emplace(std::move(*made));
    old_mask = ::umask(GetParam());
  }
  void TearDown() override { ::umask(old_mask); }

  std::optional<TempDir> root;
  mode_t old_mask = 0;
};

// Every folder made is 0700 under the usual, an open and a closed umask; a folder that was there keeps
// its mode, and the folders made beneath it are still owner-only.
TEST_P(PrivateDirs, EveryFolderMadeIsOwnerOnlyAndOldOnesKeepTheirMode) {
  const fs::path kept = root->path() / "kept";
  fs::create_directory(kept);
  fs::permissions(kept, static_cast<fs::perms>(0755));
  const fs::path deep = kept / "home" / "zemhold" / "a" / "nested" / "a-w1";
  ASSERT_TRUE(create_private_dirs(deep));
  for (fs::path p = deep; p != kept; p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(kept), 0755u);

  // Again, and with a trailing separator: nothing to make, nothing changed.
  fs::permissions(deep, static_cast<fs::perms>(0750));
  ASSERT_TRUE(create_private_dirs(deep));
  ASSERT_TRUE(create_private_dirs(kept / "home" / "zemhold" / "b" / ""));
  EXPECT_EQ(mode_of(deep), 0750u);
  EXPECT_EQ(mode_of(kept / "home" / "zemhold" / "b"), 0700u);
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateDirs, ::testing::Values(022, 0, 077),
                         [](const auto& p) { return "umask_" + std::to_string(p.param); });

TEST(PrivateDirsFail, WhereAFileIsInTheWay) {
  auto root = TempDir::create("qim-dirs-");
  ASSERT_TRUE(root);
  const fs::path file = root->path() / "file";
  std::ofstream(file) << "x";
  for (const fs::path& p : {file, file / "below", file / "below" / "deeper"}) {
    const auto made = create_private_dirs(p);
    ASSERT_FALSE(made) << p;
    EXPECT_EQ(made.error().kind(), IoErrorKind::NotADirectory) << p;
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

// A file's mark tells its versions apart: it stays while nothing touches the file and changes with a
// rename over it (a new inode) and with a write that grows it; a missing file reads as not found.
TEST(FileMark, ChangesWithEachVersionOfTheFile) {
  auto root = TempDir::create("qim-mark-");
  ASSERT_TRUE(root);
  const fs::path file = root->path() / "info.json";
  EXPECT_FALSE(file_mark(file).found);
  std::ofstream(file) << "one";
  const FileMark first = file_mark(file);
  EXPECT_TRUE(first.found);
  EXPECT_EQ(file_mark(file), first);

  std::ofstream(root->path() / "next") << "two";
  fs::rename(root->path() / "next", file);
  const FileMark renamed = file_mark(file);
  EXPECT_NE(renamed, first);
  EXPECT_NE(renamed.ino, first.ino);

  std::ofstream(file, std::ios::app) << " more";
  EXPECT_NE(file_mark(file), renamed);
  fs::remove(file);
  EXPECT_EQ(file_mark(file), FileMark{});
}

}  // namespace
}  // namespace qim::sys
