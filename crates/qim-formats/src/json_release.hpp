// Dropping a dynamic JSON value without needing memory to do it.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

namespace qim::formats::json {

// Empties `value` from its leaves up, freeing as it goes and allocating nothing. nlohmann's own
// destructor first copies a container's children onto a stack as long as the container, so dropping a
// wide array when memory has run out (while a bad_alloc unwinds, or beside a connection that took the
// rest) throws from a destructor and ends the process. The recursion is as deep as the value's
// nesting, which the readers bound.
void release(nlohmann::ordered_json& value) noexcept;

// A dynamic value that is released leaf first whenever it goes: when it is dropped, and when another
// value is assigned over it. Every holder of a value that text from outside may have made as wide as a
// frame keeps it in one of these, so no way of dropping it (a refusal found after the value was read,
// an exception unwinding, a path added later) can reach nlohmann's destructor with a wide container.
class OwnedValue {
 public:
  using Value = nlohmann::ordered_json;

  OwnedValue() noexcept = default;
  OwnedValue(Value value) noexcept : value_(std::move(value)) {}
  OwnedValue(const OwnedValue& other) : value_(other.value_) {}
  OwnedValue(OwnedValue&& other) noexcept : value_(std::move(other.value_)) {}
  ~OwnedValue() { release(value_); }

  OwnedValue& operator=(Value value) noexcept {
    release(value_);
    value_ = std::move(value);
    return *this;
  }
  OwnedValue& operator=(const OwnedValue& other) {
    if (this != &other) *this = Value(other.value_);
    return *this;
  }
  OwnedValue& operator=(OwnedValue&& other) noexcept {
    if (this != &other) *this = std::move(other.value_);
    return *this;
  }

  Value& operator*() noexcept { return value_; }
  const Value& operator*() const noexcept { return value_; }
  Value* operator->() noexcept { return &value_; }
  const Value* operator->() const noexcept { return &value_; }
  // Readers of dynamic values take the value as it is.
  operator const Value&() const noexcept { return value_; }

  // Hands the value on to a holder of a plain value, leaving null here.
  Value take() noexcept { return std::exchange(value_, nullptr); }

 private:
  Value value_;
};

}  // namespace qim::formats::json
