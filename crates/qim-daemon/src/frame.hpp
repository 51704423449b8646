// The daemon's wire records: the Envelope that every frame carries, and the hello handshake's Role,
// Hello and HandshakeError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json_record.hpp"

namespace qim::daemon {

using Value = formats::json::Value;

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
inline constexpr std::size_t FRAME_LEN_BYTES = 4;
inline constexpr std::size_t MAX_FRAME_LEN = std::size_t{1} << 24;

struct Envelope {
  // Envelope::new: the current protocol version, the kind and the payload (null for no content). The
  // payload is in its owner before the kind's copy can fail.
  Envelope(std::string_view kind_, Value payload_)
      : protocol_version(PROTOCOL_VERSION), payload(std::move(payload_)) {
    kind = kind_;
  }

  std::uint32_t protocol_version;
  std::string kind;
  // A peer's payload may be as wide as a frame: it is released leaf first on every way it is dropped.
  formats::json::OwnedValue payload;
};

// The compact JSON form: {"protocol_version":1,"kind":"...","payload":...}. Throws nlohmann's
// exception when the payload holds text that is not UTF-8.
std::string envelope_json(const Envelope& envelope);

// Reads an Envelope from frame body text in one pass, the payload built as it is read: object or
// [protocol_version, kind, payload?] forms, repeated fields refused, payload null when absent;
// failures end with " at line {} column {}".
std::expected<Envelope, formats::json::JsonError> read_envelope(formats::json::TextSource& body);
std::expected<Envelope, formats::json::JsonError> parse_envelope(std::string_view text);

enum class Role { Broker, Brain };

// "broker" / "brain"
std::string_view role_json(Role role);
// "Broker" / "Brain"
std::string_view role_name(Role role);

inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;

class HandshakeError {
 public:
  struct IncompatibleVersion {
    std::uint32_t peer;
    std::uint32_t min_supported;
  };
  struct UnexpectedRole {
    Role expected;
    Role got;
  };

  HandshakeError(IncompatibleVersion v) : detail_(v) {}
  HandshakeError(UnexpectedRole v) : detail_(v) {}

  const std::variant<IncompatibleVersion, UnexpectedRole>& detail() const { return detail_; }
  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}"
  std::string to_string() const;

 private:
  std::variant<IncompatibleVersion, UnexpectedRole> detail_;
};

struct Hello {
  // Hello::new: the current protocol version and `role_`.
  explicit Hello(Role role_) : protocol_version(PROTOCOL_VERSION), role(role_) {}
  Hello(std::uint32_t version, Role role_) : protocol_version(version), role(role_) {}

  // The version first, then the role.
  std::expected<void, HandshakeError> check(Role expected) const;

  std::uint32_t protocol_version;
  Role role;
};

// {"protocol_version":1,"role":"brain"}
Value hello_value(const Hello& hello);
// Reads a Hello from an envelope's payload value (object or [protocol_version, role]).
std::expected<Hello, formats::json::JsonError> read_hello(const Value& payload);

}  // namespace qim::daemon
