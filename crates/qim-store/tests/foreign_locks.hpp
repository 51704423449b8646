// Test aid: another local user, nobody, taking every lock it can get on a folder and on each entry in
// it, as a user who wants to hold up the owner's writes would. Needs root, which may become nobody.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

namespace qim::store::testing {

inline constexpr uid_t NOBODY = 65534;

// Every lock this process can take on `path`, each on a descriptor of its own that stays open: an
// flock (exclusive, else shared) and a POSIX and an open-file-description record lock over the whole
// file (write locks where it may open the file for writing, else read locks). Returns how many it holds.
inline int lock_all_of(const std::filesystem::path& path) {
  auto open_best = [&] {
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return std::pair{fd, true};
    return std::pair{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), false};
  };
  int held = 0;
  if (const int fd = open_best().first; fd >= 0) {
    held += ::flock(fd, LOCK_EX | LOCK_NB) == 0 || ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 1 : 0;
  }
  for (const int command : {F_SETLK, F_OFD_SETLK}) {
    const auto [fd, writable] = open_best();
    if (fd < 0) continue;
    struct flock whole {};
    whole.l_type = writable ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;
    held += ::fcntl(fd, command, &whole) == 0 ? 1 : 0;
  }
  return held;
}

// A child of the user nobody that takes every lock it can get on a folder and on each entry in it, and
// holds them until it is dropped.
class ForeignHolder {
 public:
  explicit ForeignHolder(const std::filesystem::path& dir) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      int held = -1;
      if (::setresgid(NOBODY, NOBODY, NOBODY) == 0 && ::setresuid(NOBODY, NOBODY, NOBODY) == 0) {
        held = lock_all_of(dir);
        if (DIR* entries = ::opendir(dir.c_str())) {
          while (const dirent* entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
              held += lock_all_of(dir / entry->d_name);
            }
          }
        }
      }
      (void)!::write(report[1], &held, sizeof held);
      for (;;) ::pause();
    }
    ::close(report[1]);
    if (pid_ > 0 && ::read(report[0], &held_, sizeof held_) != sizeof held_) held_ = -1;
    ::close(report[0]);
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;
  ~ForeignHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  int held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int held_ = -1;
};

}  // namespace qim::store::testing
