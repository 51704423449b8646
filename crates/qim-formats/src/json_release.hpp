// Dropping a dynamic JSON value without needing memory to do it.
#pragma once

#include <nlohmann/json.hpp>

namespace qim::formats::json {

// Empties `value` from its leaves up, freeing as it goes and allocating nothing. nlohmann's own
// destructor first copies a container's children onto a stack as long as the container, so dropping a
// wide array when memory has run out (while a bad_alloc unwinds, or beside a connection that took the
// rest) throws from a destructor and ends the process. The recursion is as deep as the value's
// nesting, which the readers bound.
void release(nlohmann::ordered_json& value) noexcept;

// Releases the value it watches when it goes away, on every way out of a scope.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(nlohmann::ordered_json& value) : value_(value) {}
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  ~ReleaseOnExit() { release(value_); }

 private:
  nlohmann::ordered_json& value_;
};

}  // namespace qim::formats::json
