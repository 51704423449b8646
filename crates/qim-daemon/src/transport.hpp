// The daemon's endpoint: its socket name derived from the data home, listening and connecting under
// that name, and the hello that opens every connection.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "frame.hpp"
#include "io_error.hpp"
#include "local_socket.hpp"

namespace qim::daemon {

// The bytes that home_tag hashes for `path`: its prefix (kind number and fields), its components and
// the rotating length counter. Windows path rules apply on every host, so one folder spelled in
// different ways gives one feed.
std::string path_feed(std::string_view path);

// SipHash-1-3 with zero keys over path_feed(path), as 16 lower-case hexadecimal digits.
std::string home_tag_of(std::string_view path);
// home_tag_of the data home current at the call.
std::string home_tag();

// "qim-daemon-seed-" + home_tag() + ".sock"
std::string socket_name();

// Claims `name`; AddrInUse while another server holds it.
std::expected<sys::LocalListener, sys::IoError> listen(std::string_view name);
// A plain connection to `name`; no hello is sent.
std::expected<sys::LocalStream, sys::IoError> connect(std::string_view name);

// Sends the hello for `role`; nothing comes back.
std::expected<void, sys::IoError> send_hello(sys::ByteStream& stream, Role role);

// Reads the first frame, which must be a hello for `expected`. Every refusal is InvalidData: a frame of
// another kind ("expected hello frame, got kind \"ping\""), an unreadable payload (carrying its
// JsonError) or a failed check (carrying its HandshakeError). Nothing is written on any path.
std::expected<Hello, sys::IoError> recv_hello(sys::ByteStream& stream, Role expected);

}  // namespace qim::daemon
