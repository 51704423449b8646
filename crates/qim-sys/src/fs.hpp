// Whole-file reading on plain read(2): every failure, a folder among them (which a stream would read as
// empty or throw on), comes back as the system's error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "io_error.hpp"

namespace qim::sys {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace qim::sys
