// Test aid: refuses pidfds in this process with a chosen errno, as a seccomp sandbox or an older kernel
// does: pidfd_open fails, and so does a clone that asks for CLONE_PIDFD, so the code that starts a child
// without one and falls back to a plain sleep runs. Meant for a death test's child: the filter lasts
// for the rest of the process's life and covers every thread, present and future.
#pragma once

#include <linux/sched.h>
#include <sys/syscall.h>

#include "refuse_syscall.hpp"

namespace qim::test {

// True when the filter is in place. Needs no privilege (no_new_privs is set first).
inline bool refuse_pidfd_open(int error) {
#ifndef SYS_pidfd_open
  constexpr long SYS_pidfd_open = -1;  // no such call here: it is refused already
#endif
  constexpr std::uint32_t nr_offset = offsetof(seccomp_data, nr);
  // The low half of clone's first argument, its flags (little-endian).
  constexpr std::uint32_t flags_offset = offsetof(seccomp_data, args);
  const auto refused = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, nr_offset},
      {BPF_JMP | BPF_JEQ | BPF_K, 3, 0, static_cast<std::uint32_t>(SYS_pidfd_open)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, static_cast<std::uint32_t>(SYS_clone)},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, flags_offset},
      {BPF_JMP | BPF_JSET | BPF_K, 0, 1, static_cast<std::uint32_t>(CLONE_PIDFD)},
      {BPF_RET | BPF_K, 0, 0, refused},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  return install_filter(code, sizeof code / sizeof code[0]);
}

// Runs `body` in a death test's own process with pidfd_open refused with `error`; the test fails with
// the text `body` returns unless it is empty. The threadsafe style starts that process afresh, so no
// thread of the test program is cut off inside a lock.
template <class Body>
void expect_without_pidfd(int error, Body body) {
  expect_with_refusal([error] { return refuse_pidfd_open(error); }, body);
}

}  // namespace qim::test
