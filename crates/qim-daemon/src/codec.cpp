// The frame codec. It keeps no state: everything lives on the stream the caller hands in.
#include "codec.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string>

#include <fmt/format.h>

namespace qim::daemon {

using sys::IoError;
using sys::IoErrorKind;

namespace {

IoError too_large(std::size_t len) {
  return IoError(IoErrorKind::InvalidData, fmt::format("frame too large: {} bytes", len));
}

}  // namespace

std::expected<std::string, IoError> frame_body(const Envelope& envelope) {
  std::string body;
  try {
    body = envelope_json(envelope);
  } catch (const nlohmann::json::type_error& e) {
    return std::unexpected(IoError::with_inner(IoErrorKind::InvalidData, e.what(), e));
  }
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(too_large(body.size()));
  return body;
}

std::expected<void, IoError> write_frame_body(sys::ByteStream& stream, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::byte, FRAME_LEN_BYTES> len{std::byte(n >> 24), std::byte((n >> 16) & 0xff),
                                                   std::byte((n >> 8) & 0xff), std::byte(n & 0xff)};
  if (auto r = sys::write_all(stream, len); !r) return r;
  if (auto r = sys::write_all(stream, std::as_bytes(std::span(body))); !r) return r;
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
  std::string body;
  try {
    body.resize(n);
  } catch (const std::bad_alloc&) {
    // Many clients announcing large bodies at once must fail only their own connections.
    return std::unexpected(IoError(IoErrorKind::OutOfMemory, "out of memory"));
  }
  if (auto r = sys::read_exact(stream, std::as_writable_bytes(std::span(body))); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto envelope = parse_envelope(body);
  if (!envelope) {
    std::string message = envelope.error().to_string();
    return std::unexpected(
        IoError::with_inner(IoErrorKind::InvalidData, std::move(message), envelope.error()));
  }
  return std::move(*envelope);
}

}  // namespace qim::daemon
