// Whole-file reading on plain read(2): every failure, a folder among them (which a stream would read as
// empty or throw on), comes back as the system's error. Folder creation for the data home.
#pragma once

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

}  // namespace qim::sys
