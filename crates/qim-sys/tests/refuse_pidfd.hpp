// Test aid: makes pidfd_open fail in this process with a chosen errno, as a seccomp sandbox or an older
// kernel does, so the code that falls back to a plain sleep runs. Meant for a death test's child: the
// filter lasts for the rest of the process's life and covers every thread, present and future.
#pragma once

#include <sys/syscall.h>

#include "refuse_syscall.hpp"

namespace qim::test {

// True when the filter is in place. Needs no privilege (no_new_privs is set first).
inline bool refuse_pidfd_open(int error) {
#ifdef SYS_pidfd_open
  return refuse_syscall(SYS_pidfd_open, error);
#else
  (void)error;
  return true;  // no such call here: every pidfd_open is refused already
#endif
}

// Runs `body` in a death test's own process with pidfd_open refused with `error`; the test fails with
// the text `body` returns unless it is empty. The threadsafe style starts that process afresh, so no
// thread of the test program is cut off inside a lock.
template <class Body>
void expect_without_pidfd(int error, Body body) {
  expect_with_refusal([error] { return refuse_pidfd_open(error); }, body);
}

}  // namespace qim::test
