// The input/output error every fallible file, socket and process operation returns.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>

namespace qim::sys {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name as it appears in messages ("NotFound", "InvalidData", ...).
std::string_view kind_name(IoErrorKind kind);

// Maps an errno value onto a kind; the only place that does.
IoErrorKind kind_from_errno(int err);

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The error for errno value `err`; message is the system's text for it.
  static IoError from_errno(int err);
  // The error for the current errno.
  static IoError last_os_error();
  // An error of `kind` that carries `inner` (for example a HandshakeError); its text is `message`.
  template <class T>
  static IoError with_inner(IoErrorKind kind, std::string message, T inner) {
    IoError e(kind, std::move(message));
    e.inner_ = std::move(inner);
    return e;
  }

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }
  const std::string& message() const { return message_; }
  // The carried error when it is a T, else null.
  template <class T>
  const T* inner() const {
    return std::any_cast<T>(&inner_);
  }
  bool has_inner() const { return inner_.has_value(); }

  // Display form: the message, with " (os error N)" for an error that came from the system.
  std::string to_string() const;

 private:
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
  std::any inner_;
};

}  // namespace qim::sys
