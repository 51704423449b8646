// A unique temporary folder, removed with its contents when its owner goes away.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "io_error.hpp"

namespace qim::sys {

class TempDir {
 public:
  // Creates a folder named `prefix` + six random characters under $TMPDIR (else /tmp).
  static std::expected<TempDir, IoError> create(std::string_view prefix = "qim-");

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace qim::sys
