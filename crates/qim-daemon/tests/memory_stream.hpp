// An in-memory byte stream for codec tests: reads come from a fixed input, writes go to a string, and
// either side can be cut into small pieces, interrupted or made to stop accepting bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "local_socket.hpp"

namespace qim::daemon::testing {

class MemoryStream final : public sys::ByteStream {
 public:
  explicit MemoryStream(std::string input = {}) : input_(std::move(input)) {}

  std::size_t chunk = SIZE_MAX;                 // most bytes one read or write moves
  bool interrupt_every_other = false;           // every other call fails with Interrupted first
  std::optional<std::size_t> write_capacity;    // after this many bytes, writes accept nothing
  std::optional<sys::IoErrorKind> write_error;  // every write fails with this

  std::expected<std::size_t, sys::IoError> read(std::span<std::byte> buf) override {
    if (interrupted()) return std::unexpected(sys::IoError(sys::IoErrorKind::Interrupted, "interrupted"));
    std::size_t n = std::min({buf.size(), chunk, input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::expected<std::size_t, sys::IoError> write(std::span<const std::byte> buf) override {
    const std::span<const std::byte> bufs[] = {buf};
    return write_vectored(bufs);
  }

  // Takes from the concatenation of `bufs`, as one system call would; each call that takes bytes is
  // one entry of write_sizes.
  std::expected<std::size_t, sys::IoError> write_vectored(
      std::span<const std::span<const std::byte>> bufs) override {
    if (write_error) return std::unexpected(sys::IoError(*write_error, "scripted write failure"));
    if (interrupted()) return std::unexpected(sys::IoError(sys::IoErrorKind::Interrupted, "interrupted"));
    std::size_t room = write_capacity ? *write_capacity - std::min(*write_capacity, output.size()) : SIZE_MAX;
    std::size_t n = std::min(chunk, room);
    std::size_t taken = 0;
    for (std::span<const std::byte> buf : bufs) {
      const std::size_t step = std::min(buf.size(), n - taken);
      output.append(reinterpret_cast<const char*>(buf.data()), step);
      taken += step;
    }
    if (taken > 0) write_sizes.push_back(taken);
    return taken;
  }

  std::expected<void, sys::IoError> flush() override {
    ++flushes;
    return {};
  }

  std::size_t unread() const { return input_.size() - pos_; }

  std::string output;
  std::vector<std::size_t> write_sizes;
  int flushes = 0;

 private:
  bool interrupted() { return interrupt_every_other && (calls_++ % 2 == 0); }

  std::string input_;
  std::size_t pos_ = 0;
  unsigned calls_ = 0;
};

// `body` with its 4-byte big-endian length in front.
inline std::string framed(std::string_view body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
                  static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
  out.append(body);
  return out;
}

}  // namespace qim::daemon::testing
