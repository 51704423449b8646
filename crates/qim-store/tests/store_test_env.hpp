// Test support: environment variables set for one test and restored afterwards, under one lock, and
// small helpers for files in temporary folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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

// The temporary folders this process made that are still there, removed when the process exits. A death
// test's child (in the threadsafe style) runs the test's set-up afresh and ends with exit(), which skips
// the fixture's destructors but not this one's. A forked child inherits the list but did not make the
// folders, so it leaves them alone.
class FoldersLeftAtExit {
 public:
  static FoldersLeftAtExit& instance() {
    static FoldersLeftAtExit folders;
    return folders;
  }
  FoldersLeftAtExit(const FoldersLeftAtExit&) = delete;
  FoldersLeftAtExit& operator=(const FoldersLeftAtExit&) = delete;
  ~FoldersLeftAtExit() {
    std::error_code ec;
    for (const auto& [path, maker] : folders_) {
      if (maker == ::getpid()) std::filesystem::remove_all(path, ec);
    }
  }

  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    folders_.emplace_back(path, ::getpid());
  }
  void drop(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(folders_, [&](const auto& folder) { return folder.first == path; });
  }

 private:
  FoldersLeftAtExit() = default;
  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, pid_t>> folders_;
};

// A temporary folder for one test, removed with it, and at the process's exit when that comes first.
class TestDir {
 public:
  TestDir() : dir_(make()) { FoldersLeftAtExit::instance().add(dir_.path()); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() { FoldersLeftAtExit::instance().drop(dir_.path()); }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static sys::TempDir make() {
    // Made before any folder, so that it is destroyed after the last one is dropped.
    (void)FoldersLeftAtExit::instance();
    auto dir = sys::TempDir::create("qim-store-test-");
    if (!dir) throw std::runtime_error("cannot create a temporary folder: " + dir.error().to_string());
    return std::move(*dir);
  }

  sys::TempDir dir_;
};

inline TestDir temp_dir() {
  return {};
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
