// The fatal error: a fault that ordinary use does not produce ends the calling thread's operation with a
// message. Libraries throw it and never catch it.
#pragma once

#include <stdexcept>
#include <string>

namespace qim {

struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fatal(const std::string& message) {
  throw Fatal(message);
}

}  // namespace qim
