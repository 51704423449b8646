// Test aid: makes one system call fail in this process with a chosen errno, as a seccomp sandbox, an
// older kernel or a file system without that facility does, so the code that copes with the refusal
// runs. Meant for a death test's child: the filter lasts for the rest of the process's life and covers
// every thread, present and future.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "own_process.hpp"

namespace qim::test {

// True when the seccomp filter of `count` instructions is in place. Needs no privilege (no_new_privs is
// set first).
inline bool install_filter(sock_filter* code, std::size_t count) {
  sock_fprog prog{static_cast<unsigned short>(count), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// True when the filter that fails system call `nr` with `error` is in place.
inline bool refuse_syscall(long nr, int error) {
  constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, nr_offset},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(nr)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  return install_filter(code, sizeof code / sizeof code[0]);
}

// Runs `body` in a death test's own process once `refuse()` has put its filter in place; the test
// fails with the text `body` returns unless it is empty.
template <class Refuse, class Body>
void expect_with_refusal(Refuse refuse, Body body) {
  expect_in_own_process(
      [&]() -> std::string { return refuse() ? body() : "the seccomp filter was refused"; });
}

}  // namespace qim::test
