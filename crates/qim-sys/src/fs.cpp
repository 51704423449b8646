// Whole-file reading and owner-only folder creation.
#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qim::sys {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from passing into programs that a forked child execs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  std::string text;
  char buf[16384];
  for (;;) {
    // Reads 16 KiB at a time until read returns 0 at end of file; a folder fails here with EISDIR
    // rather than reading as empty.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A signal arriving mid-read is not a failure, so the read is retried.
    if (n < 0 && errno == EINTR) continue;
    // errno is saved before close, which may overwrite it.
    const int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return std::unexpected(IoError::from_errno(err));
    return text;
  }
}

namespace {

// mkdir(2) that counts a folder already there as made, so that racing creators both succeed.
int make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  const int err = errno;
  struct stat st {};
  // An existing path counts as made only when it is a folder; a file there yields ENOTDIR, which
  // maps to NotADirectory.
  if (err == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  return err;
}

}  // namespace

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  int err = make_private_dir(dir);
  // ENOENT means a parent is missing. For /a/b/c with only /a present: c fails, b is made by
  // recursion, then c is tried once more.
  if (err == ENOENT) {
    const auto parent = dir.parent_path();
    // Ends the recursion at the root (where the parent is the path itself) or at a relative path
    // with no parent.
    if (parent.empty() || parent == dir) return std::unexpected(IoError::from_errno(err));
    if (auto made = create_private_dirs(parent); !made) return made;
    err = make_private_dir(dir);
  }
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

FileMark file_mark(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure gives the default mark: not found, all fields zero.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Times are packed into nanoseconds: for example 2 s and 5 ns become 2000000005.
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace qim::sys
