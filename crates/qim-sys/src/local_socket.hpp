// Local sockets: AF_UNIX stream sockets in Linux's abstract namespace, standing in for named pipes, and
// the byte-stream interface that the daemon's frame codec reads and writes.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "io_error.hpp"

namespace qim::sys {

// A blocking, bidirectional byte stream. `read` returns 0 at the end of the stream; an interrupted call
// fails with kind Interrupted and may simply be repeated.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::expected<std::size_t, IoError> read(std::span<std::byte> buf) = 0;
  virtual std::expected<std::size_t, IoError> write(std::span<const std::byte> buf) = 0;
  // Writes from the front of `bufs` as `write` would from their concatenation and counts the bytes
  // taken. The default writes the first buffer that is not empty; a stream that can take several in one
  // system call overrides it, so a frame's length and body need one call, not two.
  virtual std::expected<std::size_t, IoError> write_vectored(
      std::span<const std::span<const std::byte>> bufs);
  virtual std::expected<void, IoError> flush() { return {}; }

 protected:
  ByteStream() = default;
  ByteStream(const ByteStream&) = default;
  ByteStream& operator=(const ByteStream&) = default;
};

// Fills `buf` completely, retrying interrupted reads. A stream that ends first fails with UnexpectedEof,
// "failed to fill whole buffer"; other read errors are returned unchanged.
std::expected<void, IoError> read_exact(ByteStream& stream, std::span<std::byte> buf);

// Writes all of `buf`, retrying interrupted writes. A write that accepts no bytes fails with WriteZero,
// "failed to write whole buffer"; other write errors are returned unchanged.
std::expected<void, IoError> write_all(ByteStream& stream, std::span<const std::byte> buf);
// write_all of the buffers one after the other, with vectored writes: a short write goes on where it
// stopped, inside a buffer or at the next. `bufs` is used up as the writes go.
std::expected<void, IoError> write_all_vectored(ByteStream& stream,
                                                std::span<std::span<const std::byte>> bufs);

// Longest name the abstract namespace takes (sun_path less its leading NUL).
inline constexpr std::size_t MAX_LOCAL_NAME_LEN = 107;

// One end of a connected local socket; owns its descriptor and closes it when it goes away. It holds
// no written bytes: each write goes to the socket at once, so whatever ends a stream, every byte it
// accepted reaches the peer.
class LocalStream final : public ByteStream {
 public:
  // Connects to the listener bound to `name`; ConnectionRefused when nothing listens there, and
  // PermissionDenied, with nothing written, when the listener runs as another user than this one or root.
  static std::expected<LocalStream, IoError> connect(std::string_view name);
  // Two connected ends, as accepted and connecting sides of one connection would be.
  static std::expected<std::pair<LocalStream, LocalStream>, IoError> pair();

  LocalStream(LocalStream&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        buffer_(std::move(other.buffer_)),
        start_(std::exchange(other.start_, 0)),
        end_(std::exchange(other.end_, 0)) {}
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;
  ~LocalStream() override;

  // A peer that went away with data of ours unread counts as the end of the stream, as a closed pipe
  // does, so what it wrote before leaving is read first and then 0. Small reads are served from a
  // buffer filled by one receive, so a frame's length and body usually cost one system call.
  std::expected<std::size_t, IoError> read(std::span<std::byte> buf) override;
  // Never raises SIGPIPE: a write to a peer that left fails with BrokenPipe.
  std::expected<std::size_t, IoError> write(std::span<const std::byte> buf) override;
  // One sendmsg for up to MAX_WRITE_BUFFERS buffers: waking the peer once per frame instead of twice is
  // most of a small frame's cost.
  std::expected<std::size_t, IoError> write_vectored(
      std::span<const std::span<const std::byte>> bufs) override;
  // Ends our direction of the stream: the peer reads what was written, then the end.
  std::expected<void, IoError> shutdown_write();

  int fd() const { return fd_; }

 private:
  friend class LocalListener;
  explicit LocalStream(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> receive(std::span<std::byte> buf);

  static constexpr std::size_t MAX_WRITE_BUFFERS = 8;
  static constexpr std::size_t BUFFER_LEN = 4096;
  int fd_;
  std::unique_ptr<std::byte[]> buffer_;  // allocated at the first small read
  std::size_t start_ = 0;                // unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
};

// Ends a listener's wait for connections from another thread. Its descriptor is opened with the
// listener, so waking needs none: a wait still ends when every descriptor is taken. Shared, so a thread
// that outlives the listener may still call it.
class AcceptWake {
 public:
  AcceptWake(const AcceptWake&) = delete;
  AcceptWake& operator=(const AcceptWake&) = delete;
  ~AcceptWake();

  // The accept waiting now, and every later one of the listener, returns Interrupted.
  void wake() const noexcept;

 private:
  friend class LocalListener;
  explicit AcceptWake(int fd) : fd_(fd) {}
  int fd_;
};

// A listener bound to a name; the name is free again once the listener goes away.
class LocalListener {
 public:
  // Claims `name` exclusively: AddrInUse while another listener holds it. InvalidInput for a name that
  // is empty or longer than MAX_LOCAL_NAME_LEN.
  static std::expected<LocalListener, IoError> bind(std::string_view name);

  LocalListener(LocalListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), wake_(std::move(other.wake_)) {}
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  // Waits for the next connection from this user or root. Abstract names carry no file permissions,
  // so the peer's credentials stand in for the pipe's default security: a connection from any other
  // user is closed at once, unanswered, and the wait goes on. Passing shortages (no descriptor, no
  // memory) and clients that left while queued do not end the wait either: it pauses briefly and
  // accepts again. Once the listener's AcceptWake is woken, it fails with Interrupted instead, whether
  // it waits for a connection or for a shortage to pass.
  std::expected<LocalStream, IoError> accept();

  // What another thread calls to end accept.
  std::shared_ptr<const AcceptWake> accept_wake() const { return wake_; }

 private:
  LocalListener(int fd, std::shared_ptr<AcceptWake> wake) : fd_(fd), wake_(std::move(wake)) {}
  // Whether the wake came before `timeout` passed (-1: waits for it).
  bool woken_within(int timeout_ms) const;
  int fd_;
  std::shared_ptr<AcceptWake> wake_;
};

}  // namespace qim::sys
