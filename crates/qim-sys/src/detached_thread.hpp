// Detached threads with a stack size of the caller's choosing, which std::thread cannot set.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "io_error.hpp"

namespace qim::sys {

// Runs `body` on a new detached thread whose stack is `stack_size` bytes. When the system cannot start
// the thread, `body` is destroyed unrun on the calling thread and the system's error returned; a
// shortage of memory for `body` itself raises bad_alloc, as std::thread's constructor does. An
// exception that leaves `body` ends the process, as it does on a std::thread.
std::expected<void, IoError> spawn_detached(std::size_t stack_size, std::move_only_function<void()> body);

}  // namespace qim::sys
