// Process environment access.
#include "env.hpp"

#include <cstdlib>

#include "text.hpp"

namespace qim::sys {

// The getenv pointer is copied at once, since a later set_env or remove_env may change or free the
// storage it points to.
std::optional<std::string> env_var_os(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var(const char* name) {
  auto v = env_var_os(name);
  // A set variable whose bytes are not valid UTF-8 reads the same as one that is unset.
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The overwrite flag 1 replaces any value already set.
void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

void remove_env(const char* name) {
  ::unsetenv(name);
}

}  // namespace qim::sys
