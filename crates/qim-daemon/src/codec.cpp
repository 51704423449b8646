// The frame codec. It keeps no state: everything lives on the stream the caller hands in.
#include "codec.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qim::daemon {

using sys::IoError;
using sys::IoErrorKind;

namespace {

IoError too_large(std::size_t len) {
  return IoError(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

IoError out_of_memory() {
  return IoError(IoErrorKind::OutOfMemory, "out of memory");
}

// The body reaches the reader in pieces of at most this size, each read as it is needed, so a frame
// holds only a piece of its text besides the values read from it, and a peer that announces much and
// sends little holds next to nothing.
constexpr std::size_t BODY_PIECE = std::size_t{64} << 10;

// A frame body of n bytes on the stream, as text for the record reader. A failure of the stream ends
// the text early and is kept for read_frame to return.
class BodySource final : public formats::json::TextSource {
 public:
  BodySource(sys::ByteStream& stream, std::size_t n) : stream_(stream), left_(n) {}

  std::string_view next() override {
    if (left_ == 0 || error_) return {};
    const std::size_t want = std::min(left_, BODY_PIECE);
    if (piece_.empty()) piece_.resize(want);  // the first piece is the largest
    auto r = sys::read_exact(stream_, std::as_writable_bytes(std::span(piece_.data(), want)));
    if (!r) {
      error_ = std::move(r.error());
      return {};
    }
    left_ -= want;
    return {piece_.data(), want};
  }

  // Reads what is left of the body, so the stream stands at the next frame as after a whole read.
  void drain() {
    while (!next().empty()) {
    }
  }

  std::optional<IoError>& error() { return error_; }

 private:
  sys::ByteStream& stream_;
  std::size_t left_;
  std::vector<char> piece_;
  std::optional<IoError> error_;
};

}  // namespace

std::expected<std::string, IoError> frame_body(const Envelope& envelope) {
  std::string body;
  try {
    body = envelope_json(envelope);
  } catch (const nlohmann::json::type_error& e) {
    return std::unexpected(
        IoError::with_inner(IoErrorKind::InvalidData, formats::json::library_message(e), e));
  }
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(too_large(body.size()));
  return body;
}

std::expected<void, IoError> write_frame_body(sys::ByteStream& stream, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::byte, FRAME_LEN_BYTES> len{std::byte(n >> 24), std::byte((n >> 16) & 0xff),
                                                   std::byte((n >> 8) & 0xff), std::byte(n & 0xff)};
  // One vectored write where the stream takes it: the peer is woken once per frame, and no stream has
  // to hold the length back for the body.
  std::array<std::span<const std::byte>, 2> parts{std::span(len), std::as_bytes(std::span(body))};
  if (auto r = sys::write_all_vectored(stream, parts); !r) return r;
  return stream.flush();
}

std::expected<void, IoError> write_frame(sys::ByteStream& stream, const Envelope& envelope) {
  auto body = frame_body(envelope);
  if (!body) return std::unexpected(std::move(body.error()));
  return write_frame_body(stream, *body);
}

std::expected<Envelope, IoError> read_frame(sys::ByteStream& stream) {
  std::array<std::byte, FRAME_LEN_BYTES> len{};
  if (auto r = sys::read_exact(stream, len); !r) return std::unexpected(std::move(r.error()));
  const std::size_t n = (std::to_integer<std::size_t>(len[0]) << 24) |
                        (std::to_integer<std::size_t>(len[1]) << 16) |
                        (std::to_integer<std::size_t>(len[2]) << 8) | std::to_integer<std::size_t>(len[3]);
  if (n > MAX_FRAME_LEN) return std::unexpected(too_large(n));
  BodySource body(stream, n);
  try {
    auto envelope = read_envelope(body);
    if (!envelope) body.drain();
    // The stream's own failure comes first: the body was not all there to be read.
    if (body.error()) return std::unexpected(std::move(*body.error()));
    if (!envelope) {
      std::string message = envelope.error().to_string();
      return std::unexpected(
          IoError::with_inner(IoErrorKind::InvalidData, std::move(message), envelope.error()));
    }
    return std::move(*envelope);
  } catch (const std::bad_alloc&) {
    // Many clients sending large bodies at once must fail only their own connections.
    return std::unexpected(out_of_memory());
  }
}

}  // namespace qim::daemon
