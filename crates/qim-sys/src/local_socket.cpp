// AF_UNIX abstract-namespace sockets with the peer-credential check, and whole-buffer stream helpers.
#include "local_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qim::sys {

std::expected<void, IoError> read_exact(ByteStream& stream, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = stream.read(buf);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(*n);
  }
  return {};
}

std::expected<std::size_t, IoError> ByteStream::write_vectored(
    std::span<const std::span<const std::byte>> bufs) {
  for (std::span<const std::byte> buf : bufs) {
    if (!buf.empty()) return write(buf);
  }
  return write({});
}

std::expected<void, IoError> write_all(ByteStream& stream, std::span<const std::byte> buf) {
  std::span<const std::byte> bufs[] = {buf};
  return write_all_vectored(stream, bufs);
}

std::expected<void, IoError> write_all_vectored(ByteStream& stream,
                                                std::span<std::span<const std::byte>> bufs) {
  for (;;) {
    while (!bufs.empty() && bufs.front().empty()) bufs = bufs.subspan(1);
    if (bufs.empty()) return {};
    auto n = stream.write_vectored(bufs);
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    for (std::size_t left = *n; left > 0;) {
      const std::size_t step = std::min(left, bufs.front().size());
      bufs.front() = bufs.front().subspan(step);
      left -= step;
      if (bufs.front().empty()) bufs = bufs.subspan(1);
    }
  }
}

namespace {

struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};

// sun_path = NUL + name: the abstract namespace, with no file behind the name.
std::expected<Address, IoError> abstract_address(std::string_view name) {
  if (name.empty()) return std::unexpected(IoError(IoErrorKind::InvalidInput, "socket name is empty"));
  if (name.size() > MAX_LOCAL_NAME_LEN) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "socket name too long"));
  }
  Address a;
  a.addr.sun_family = AF_UNIX;
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

std::expected<int, IoError> stream_socket(int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return fd;
}

constexpr int ACCEPT_RETRY_PAUSE_MS = 20;

void close_fd(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  if (fd >= 0) ::close(fd);
}

// The uid the peer had when it connected or began to listen, if the system tells.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

// The same user as this process, or root, may talk to it.
bool uid_allowed(std::optional<uid_t> uid) {
  return uid && (*uid == ::geteuid() || *uid == 0);
}

}  // namespace

std::expected<LocalStream, IoError> LocalStream::connect(std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr) return std::unexpected(std::move(addr.error()));
  auto fd = stream_socket();
  if (!fd) return std::unexpected(std::move(fd.error()));
  LocalStream stream(*fd);
  // Not retried on EINTR: an interrupted connect goes on in the background and a second call would
  // only report that; the caller sees Interrupted and may connect afresh.
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  // Anyone may bind an abstract name first, so the listener proves itself as a pipe's server would:
  // by running as this user or root. Any other server is left before a byte reaches it.
  if (const std::optional<uid_t> uid = peer_uid(*fd); !uid_allowed(uid)) {
    return std::unexpected(IoError(
        IoErrorKind::PermissionDenied,
        "the server of local socket " + std::string(name) + " runs as " +
            (uid ? "uid " + std::to_string(*uid) : std::string("an unknown user")) + ", not as this user"));
  }
  return stream;
}

std::expected<std::pair<LocalStream, LocalStream>, IoError> LocalStream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return std::pair<LocalStream, LocalStream>(LocalStream(fds[0]), LocalStream(fds[1]));
}

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    start_ = std::exchange(other.start_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

LocalStream::~LocalStream() {
  close_fd(fd_);
}

std::expected<std::size_t, IoError> LocalStream::receive(std::span<std::byte> buf) {
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) {
    if (errno == ECONNRESET) return 0;
    return std::unexpected(IoError::last_os_error());
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> LocalStream::read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  if (start_ == end_) {
    if (buf.size() >= BUFFER_LEN) return receive(buf);
    if (!buffer_) buffer_ = std::make_unique<std::byte[]>(BUFFER_LEN);
    auto n = receive(std::span(buffer_.get(), BUFFER_LEN));
    if (!n || *n == 0) return n;
    start_ = 0;
    end_ = *n;
  }
  const std::size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buffer_.get() + start_, n);
  start_ += n;
  return n;
}

std::expected<std::size_t, IoError> LocalStream::write(std::span<const std::byte> buf) {
  const std::span<const std::byte> bufs[] = {buf};
  return write_vectored(bufs);
}

std::expected<std::size_t, IoError> LocalStream::write_vectored(
    std::span<const std::span<const std::byte>> bufs) {
  std::array<iovec, MAX_WRITE_BUFFERS> iov{};
  std::size_t count = 0;
  for (std::span<const std::byte> buf : bufs) {
    if (count == iov.size()) break;
    if (!buf.empty()) iov[count++] = {const_cast<std::byte*>(buf.data()), buf.size()};
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> LocalStream::shutdown_write() {
  if (::shutdown(fd_, SHUT_WR) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

AcceptWake::~AcceptWake() {
  close_fd(fd_);
}

void AcceptWake::wake() const noexcept {
  // The counter is never read back, so the descriptor stays readable for every later accept too.
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

std::expected<LocalListener, IoError> LocalListener::bind(std::string_view name) {
  auto addr = abstract_address(name);
  if (!addr) return std::unexpected(std::move(addr.error()));
  // Allocated before any descriptor is opened, so nothing leaks when it cannot be.
  std::shared_ptr<AcceptWake> wake(new AcceptWake(-1));
  // A listener that does not block: a client that leaves between poll and accept must not leave the
  // accept waiting where no wake reaches it.
  auto fd = stream_socket(SOCK_NONBLOCK);
  if (!fd) return std::unexpected(std::move(fd.error()));
  LocalListener listener(*fd, wake);
  wake->fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd_ < 0) return std::unexpected(IoError::last_os_error());
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (::listen(*fd, SOMAXCONN) != 0) return std::unexpected(IoError::last_os_error());
  return listener;
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    wake_ = std::move(other.wake_);
  }
  return *this;
}

LocalListener::~LocalListener() {
  close_fd(fd_);
}

bool LocalListener::woken_within(int timeout_ms) const {
  pollfd wake{wake_->fd_, POLLIN, 0};
  return ::poll(&wake, 1, timeout_ms) > 0;
}

std::expected<LocalStream, IoError> LocalListener::accept() {
  // A listener moved from holds neither descriptor.
  if (!wake_) return std::unexpected(IoError::from_errno(EBADF));
  const auto woken = [] { return std::unexpected(IoError(IoErrorKind::Interrupted, "accept woken")); };
  for (;;) {
    pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_->fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (waits[1].revents != 0) return woken();
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:  // the client left before it was taken
        case EINTR:
        case ECONNABORTED:  // the client left while queued
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // A shortage of descriptors or memory passes as connections close; ending here would leave
          // nobody listening for good. The queued connection waits in the backlog meanwhile.
          if (woken_within(ACCEPT_RETRY_PAUSE_MS)) return woken();
          continue;
        default:
          return std::unexpected(IoError::last_os_error());
      }
    }
    if (uid_allowed(peer_uid(fd))) return LocalStream(fd);
    close_fd(fd);
  }
}

}  // namespace qim::sys
