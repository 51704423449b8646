// errno to IoError, in one place.
#include "io_error.hpp"

#include <cerrno>
#include <cstring>

namespace qim::sys {

// Returns each kind's name; the last return covers a value outside the listed enumerators, such as
// one cast from an integer.
std::string_view kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoErrorKind::NotConnected:
      return "NotConnected";
    case IoErrorKind::AddrInUse:
      return "AddrInUse";
    case IoErrorKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::NotADirectory:
      return "NotADirectory";
    case IoErrorKind::IsADirectory:
      return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      return "Other";
  }
  return "Other";
}

// Several codes share a kind, and any code not listed, 0 among them, becomes Other. No errno maps
// to InvalidData, WriteZero or UnexpectedEof, so those kinds come only from errors built another
// way.
IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    // A call the system lacks and an operation the object does not support are both reported as
    // Unsupported.
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

// Uses the code it is given rather than the current errno, so a caller that saved errno before a
// later call, as read_file does around close, still reports the first failure. The kind comes from
// kind_from_errno and the message from the system's text.
IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  IoError e(kind_from_errno(err), text);
  // Setting the OS code is what makes to_string append the number.
  e.os_code_ = err;
  return e;
}

// Reads errno at the moment of the call, so it must run right after the failing call, before
// anything else that can change errno.
IoError IoError::last_os_error() {
  return from_errno(errno);
}

std::string IoError::to_string() const {
  // With an OS code of 2 this gives the message followed by " (os error 2)"; an error built
  // without a code gives the message alone.
  if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
  return message_;
}

}  // namespace qim::sys
