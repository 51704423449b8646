// Process environment access. Every read looks at the environment at the time of the call.
#pragma once

#include <optional>
#include <string>

namespace qim::sys {

// The variable's raw bytes, or nothing when it is not set.
std::optional<std::string> env_var_os(const char* name);
// The variable's value when it is set and valid UTF-8 ("valid Unicode"); else nothing.
std::optional<std::string> env_var(const char* name);
void set_env(const char* name, const std::string& value);
void remove_env(const char* name);

}  // namespace qim::sys
