// Test support: environment variables set for one test and restored afterwards, under one lock, and
// small helpers for files in temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "env.hpp"
#include "tempdir.hpp"

namespace qim::store::testing {

inline std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// Holds the environment lock; every variable it touches gets its old value back when it goes away.
class EnvGuard {
 public:
  EnvGuard() : lock_(env_mutex()) {}
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        sys::set_env(it->first.c_str(), *it->second);
      } else {
        sys::remove_env(it->first.c_str());
      }
    }
  }

  // Sets `name` to `value`, or removes it for nothing.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, sys::env_var_os(name.c_str()));
    if (value) {
      sys::set_env(name.c_str(), *value);
    } else {
      sys::remove_env(name.c_str());
    }
  }

 private:
  std::lock_guard<std::mutex> lock_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline sys::TempDir temp_dir() {
  auto dir = sys::TempDir::create("qim-store-test-");
  if (!dir) throw std::runtime_error("cannot create a temporary folder: " + dir.error().to_string());
  return std::move(*dir);
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qim::store::testing
