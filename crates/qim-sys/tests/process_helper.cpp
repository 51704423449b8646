// A child program for process tests: runs its sub-commands left to right, e.g.
// `qim_process_helper spam 1048576 exit 3` or `qim_process_helper env HOME pwd`.
//
//   exit N        end now with code N
//   sleep MS      pause MS milliseconds
//   spam N        N bytes to stdout and N bytes to stderr, in alternating chunks; byte i is 'a' + i % 26
//   write N       N bytes of the same pattern to stdout alone, in writes of up to 64 KiB
//   badutf8       bytes that are not UTF-8 to stdout
//   echo          copy stdin to stdout until its end
//   env NAME      the variable's value, or "<unset>", and a line feed
//   pwd           the working folder and a line feed
//   args ...      every remaining argument on its own line (ends the list)
//   fds           every open descriptor number on its own line
//   stdin-kind    "null", "pipe" or "other" for what stdin is, and a line feed
//   print TEXT    TEXT to stdout;  eprint TEXT  TEXT to stderr
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(120);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void usage(std::string_view what) {
  std::string msg = "qim_process_helper: ";
  msg += what;
  msg += "\n";
  write_fully(STDERR_FILENO, msg);
  std::_Exit(2);
}

long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) usage(std::string("not a number: ") + text);
  return v;
}

void spam(long n) {
  constexpr std::size_t CHUNK = 4096;
  std::string pattern;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
    pattern.push_back(static_cast<char>('a' + i % 26));
  std::string_view rest_out = pattern;
  std::string_view rest_err = pattern;
  while (!rest_out.empty() || !rest_err.empty()) {
    std::size_t a = std::min(CHUNK, rest_out.size());
    write_fully(STDOUT_FILENO, rest_out.substr(0, a));
    rest_out.remove_prefix(a);
    std::size_t b = std::min(CHUNK, rest_err.size());
    write_fully(STDERR_FILENO, rest_err.substr(0, b));
    rest_err.remove_prefix(b);
  }
}

void write_out(long n) {
  constexpr std::size_t CHUNK = 64 * 1024;
  // One chunk and a pattern's length more, so that every chunk starts where the pattern left off.
  std::string block;
  for (std::size_t i = 0; i < CHUNK + 26; ++i) block.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t done = 0, total = static_cast<std::size_t>(n); done < total;) {
    const std::size_t len = std::min(CHUNK, total - done);
    write_fully(STDOUT_FILENO, std::string_view(block).substr(done % 26, len));
    done += len;
  }
}

void echo() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::_Exit(121);
    if (n == 0) return;
    write_fully(STDOUT_FILENO, std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::_Exit(122);
  const int own = ::dirfd(dir);
  std::string list;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    list += e->d_name;
    list += '\n';
  }
  ::closedir(dir);
  write_fully(STDOUT_FILENO, list);
}

std::string_view stdin_kind() {
  struct stat in {};
  struct stat null {};
  if (::fstat(STDIN_FILENO, &in) != 0) return "other";
  if (S_ISFIFO(in.st_mode)) return "pipe";
  if (S_ISCHR(in.st_mode) && ::stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev) return "null";
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  auto operand = [&](std::string_view cmd) -> const char* {
    if (i >= argc) usage(std::string(cmd) + " needs an operand");
    return argv[i++];
  };
  while (i < argc) {
    std::string_view cmd = argv[i++];
    if (cmd == "exit") {
      std::_Exit(static_cast<int>(number(operand(cmd))));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(operand(cmd))));
    } else if (cmd == "spam") {
      spam(number(operand(cmd)));
    } else if (cmd == "write") {
      write_out(number(operand(cmd)));
    } else if (cmd == "badutf8") {
      write_fully(STDOUT_FILENO, "\xff\xfe\xc3(\x80 not utf-8");
    } else if (cmd == "echo") {
      echo();
    } else if (cmd == "env") {
      const char* v = std::getenv(operand(cmd));
      write_fully(STDOUT_FILENO, v != nullptr ? std::string(v) + "\n" : "<unset>\n");
    } else if (cmd == "pwd") {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) std::_Exit(123);
      write_fully(STDOUT_FILENO, std::string(buf) + "\n");
    } else if (cmd == "args") {
      for (; i < argc; ++i) write_fully(STDOUT_FILENO, std::string(argv[i]) + "\n");
    } else if (cmd == "fds") {
      fds();
    } else if (cmd == "stdin-kind") {
      write_fully(STDOUT_FILENO, std::string(stdin_kind()) + "\n");
    } else if (cmd == "print") {
      write_fully(STDOUT_FILENO, operand(cmd));
    } else if (cmd == "eprint") {
      write_fully(STDERR_FILENO, operand(cmd));
    } else {
      usage(std::string("unknown command `") + std::string(cmd) + "`");
    }
  }
  return 0;
}
