// UTF-8 checks, White_Space trimming, quoting, errno mapping and the temporary folder.
#include "text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "io_error.hpp"
#include "tempdir.hpp"

namespace qim::sys {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x80\x94", true},       // em dash
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// Long runs of ASCII are skipped in blocks: a byte that is not ASCII is found wherever it stands in or
// around a block, in the first byte of one, its last, and the tail after the last whole block.
TEST(Utf8, BytesPastAsciiRunsAreCheckedAtEveryOffset) {
  const std::string ascii(200, 'a');
  for (std::size_t at = 0; at + 4 <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    std::string bad = ascii;
    bad[at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(bad));
    std::string good = ascii;
    good.replace(at, 4, "\xF0\x9F\x98\x80");
    EXPECT_TRUE(is_valid_utf8(good));
    std::string cut = ascii.substr(0, at) + "\xE2\x80";
    EXPECT_FALSE(is_valid_utf8(cut));
  }
}

TEST(WhiteSpace, TrimUsesTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, IllFormedInputIsReadSafely) {
  // Every reader of text may meet raw bytes: nothing reads past the end, ill-formed parts show as U+FFFD.
  EXPECT_EQ(to_lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_lossy_utf8("\xE2\x80x\xFF"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(to_lossy_utf8("\xC3\xA9"), "\xC3\xA9");
  std::size_t i = 0;
  EXPECT_EQ(next_scalar("\xF0\x9F", i), 0xFFFDu);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(trim_white_space(" \xE2\x80"), "\xE2\x80");
  EXPECT_EQ(trim_white_space("x \x80"), "x \x80");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("ping"), "\"ping\"");
  EXPECT_EQ(quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  EXPECT_EQ(quoted(std::string_view("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(quoted("\xC3\xA9"), "\"\xC3\xA9\"");
  // The C1 controls escape like the C0 ones; their neighbours and ill-formed bytes stay as they are.
  EXPECT_EQ(quoted("a\xC2\x85"
                   "b\xC2\x9B"
                   "c\xC2\x80\xC2\x9F"),
            R"("a\u{85}b\u{9b}c\u{80}\u{9f}")");
  EXPECT_EQ(quoted("\xC2\xA0\xC2\x7F"), "\"\xC2\xA0\xC2\\u{7f}\"");
  EXPECT_EQ(quoted("\xC2"), "\"\xC2\"");
  EXPECT_EQ(quoted("\xE2\x80\x85"), "\"\xE2\x80\x85\"");
}

TEST(IoErrorTest, FromErrnoKeepsCodeAndKind) {
  struct Case {
    int err;
    IoErrorKind kind;
  } cases[] = {{ENOENT, IoErrorKind::NotFound},      {EACCES, IoErrorKind::PermissionDenied},
               {EADDRINUSE, IoErrorKind::AddrInUse}, {ECONNREFUSED, IoErrorKind::ConnectionRefused},
               {EPIPE, IoErrorKind::BrokenPipe},     {EEXIST, IoErrorKind::AlreadyExists},
               {EINTR, IoErrorKind::Interrupted},    {EXDEV, IoErrorKind::Other}};
  for (const Case& c : cases) {
    IoError e = IoError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind) << c.err;
    EXPECT_EQ(e.raw_os_error(), c.err);
    EXPECT_NE(e.to_string().find("(os error " + std::to_string(c.err) + ")"), std::string::npos);
  }
  IoError custom = IoError::with_inner(IoErrorKind::InvalidData, "bad", 42);
  EXPECT_FALSE(custom.raw_os_error());
  ASSERT_NE(custom.inner<int>(), nullptr);
  EXPECT_EQ(*custom.inner<int>(), 42);
  EXPECT_EQ(custom.inner<std::string>(), nullptr);
  EXPECT_EQ(custom.to_string(), "bad");
}

TEST(TempDirTest, RemovedWithItsContents) {
  std::filesystem::path kept;
  {
    auto dir = TempDir::create("qim-test-");
    ASSERT_TRUE(dir) << dir.error().to_string();
    kept = dir->path();
    std::filesystem::create_directories(kept / "a" / "b");
    std::ofstream(kept / "a" / "b" / "f") << "x";
    TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(dir->path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace qim::sys
