// The frame codec. It keeps no state: everything lives on the stream the caller hands in.
#include "codec.hpp"

#include <algorithm>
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

IoError out_of_memory() {
  return IoError(IoErrorKind::OutOfMemory, "out of memory");
}

// The body buffer starts at this size and doubles as bytes arrive, up to the announced length, so a
// peer that announces much and sends little holds little.
constexpr std::size_t FIRST_BODY_CHUNK = std::size_t{64} << 10;

// Reads the n-byte body into `body`.
std::expected<void, IoError> read_body(sys::ByteStream& stream, std::size_t n, std::string& body) {
  std::size_t have = 0;
  while (have < n) {
    const std::size_t want = std::min(n, have == 0 ? FIRST_BODY_CHUNK : have * 2);
    try {
      // The new room is filled by the read below; zeroing it first would only cost time. The size is
      // returned as asked: GCC 12 hands the operation the new capacity, not the size asked for.
      body.resize_and_overwrite(want, [want](char*, std::size_t) { return want; });
    } catch (const std::bad_alloc&) {
      // Many clients sending large bodies at once must fail only their own connections.
      return std::unexpected(out_of_memory());
    }
    auto piece = std::as_writable_bytes(std::span(body)).subspan(have, want - have);
    if (auto r = sys::read_exact(stream, piece); !r) return std::unexpected(std::move(r.error()));
    have = want;
  }
  return {};
}

}  // namespace

std::expected<void, IoError> write_frame(sys::ByteStream& stream, const Envelope& envelope) {
  std::string body;
  try {
    body = envelope_json(envelope);
  } catch (const nlohmann::json::type_error& e) {
    return std::unexpected(
        IoError::with_inner(IoErrorKind::InvalidData, formats::json::library_message(e), e));
  }
  if (body.size() > MAX_FRAME_LEN) return std::unexpected(too_large(body.size()));
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::array<std::byte, FRAME_LEN_BYTES> len{std::byte(n >> 24), std::byte((n >> 16) & 0xff),
                                                   std::byte((n >> 8) & 0xff), std::byte(n & 0xff)};
  if (auto r = sys::write_all(stream, len); !r) return r;
  if (auto r = sys::write_all(stream, std::as_bytes(std::span(body))); !r) return r;
  return stream.flush();
}

std::expected<Envelope, IoError> read_frame(sys::ByteStream& stream) {
  std::array<std::byte, FRAME_LEN_BYTES> len{};
  if (auto r = sys::read_exact(stream, len); !r) return std::unexpected(std::move(r.error()));
  const std::size_t n = (std::to_integer<std::size_t>(len[0]) << 24) |
                        (std::to_integer<std::size_t>(len[1]) << 16) |
                        (std::to_integer<std::size_t>(len[2]) << 8) | std::to_integer<std::size_t>(len[3]);
  if (n > MAX_FRAME_LEN) return std::unexpected(too_large(n));
  std::string body;
  if (auto r = read_body(stream, n, body); !r) return std::unexpected(std::move(r.error()));
  try {
    auto envelope = parse_envelope(body);
    if (!envelope) {
      std::string message = envelope.error().to_string();
      return std::unexpected(
          IoError::with_inner(IoErrorKind::InvalidData, std::move(message), envelope.error()));
    }
    return std::move(*envelope);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

}  // namespace qim::daemon
