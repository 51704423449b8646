// Frames on a byte stream: a 4-byte big-endian body length, then the Envelope's compact JSON.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "io_error.hpp"
#include "local_socket.hpp"

namespace qim::daemon {

// Writes the length, then the body, with vectored writes (one, unless the stream takes the frame in
// pieces), and flushes. A body over MAX_FRAME_LEN is refused before anything is written: InvalidData,
// "frame too large: {} bytes".
std::expected<void, sys::IoError> write_frame(sys::ByteStream& stream, const Envelope& envelope);

// write_frame in two steps, for a caller that must know a reply can be sent before it acts on the
// request: the body as write_frame would send it (or its refusal), then the sending of such a body.
std::expected<std::string, sys::IoError> frame_body(const Envelope& envelope);
std::expected<void, sys::IoError> write_frame_body(sys::ByteStream& stream, std::string_view body);

// Reads one frame. A length over MAX_FRAME_LEN is refused before the body is read, so the stream no
// longer stands at a frame boundary and the caller must abandon it. The body is read in pieces as the
// record reader takes them, so memory follows what has arrived. A body that is not an Envelope is
// InvalidData carrying the reader's JsonError, once the rest of it has been read; a stream that fails
// or ends inside the body gives its own error, as if the body had been read whole first.
std::expected<Envelope, sys::IoError> read_frame(sys::ByteStream& stream);

}  // namespace qim::daemon
