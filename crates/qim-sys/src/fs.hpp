// Whole-file reading on plain read(2): every failure, a folder among them (which a stream would read as
// empty or throw on), comes back as the system's error. Folder creation for the data home.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "io_error.hpp"

namespace qim::sys {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Creates `dir` and every missing folder above it, each one owner-only (0700) whatever the umask, since
// the umask only takes bits away: the data home holds every session's record and messages, and the
// platform keeps it in a folder private to its user. Folders that exist keep their mode. A path that
// exists and is not a folder fails with NotADirectory.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// What tells one version of a file from the next: a write that replaces it (a rename over it) or grows it
// changes its inode, size or times. A file that cannot be looked at reads as not found.
struct FileMark {
  bool found = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileMark&) const = default;
};

FileMark file_mark(const std::filesystem::path& path);

}  // namespace qim::sys
