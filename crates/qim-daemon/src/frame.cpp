// JSON forms of the wire records, read with the shared record reader.
#include "frame.hpp"

#include <fmt/format.h>

#include "messages.hpp"

namespace qim::daemon {

namespace json = formats::json;
using json::JsonError;

namespace {

// A field's position here is the index the read_envelope callback receives: 0 protocol_version, 1
// kind, 2 payload. Payload, the one marked false, may be absent and then stays null.
constexpr json::FieldSpec ENVELOPE_FIELDS[] = {
    {"protocol_version", true}, {"kind", true}, {"payload", false}};
constexpr json::RecordSpec ENVELOPE_RECORD{"Envelope", ENVELOPE_FIELDS, 2};

// Index 0 is protocol_version and index 1 is role, matching read_hello's i == 0 test.
constexpr json::FieldSpec HELLO_FIELDS[] = {{"protocol_version", true}, {"role", true}};
constexpr json::RecordSpec HELLO_RECORD{"Hello", HELLO_FIELDS, 2};

// Passed to unknown_variant so the error can name the accepted spellings.
constexpr std::string_view ROLE_VARIANTS[] = {"broker", "brain"};

// Exact, case-sensitive match, so "Broker" is refused.
std::expected<Role, JsonError> role_from_text(std::string_view text) {
  if (text == "broker") return Role::Broker;
  if (text == "brain") return Role::Brain;
  return std::unexpected(
      json::failure(formats::unknown_variant(text, ROLE_VARIANTS, std::size(ROLE_VARIANTS))));
}

// A role is its lower-case text or, as a dynamic value may also spell a unit variant, an object whose
// one key is that text and whose value is null.
std::expected<Role, JsonError> read_role(const Value& value) {
  if (value.is_string()) return role_from_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Both {} and a map with two keys are refused as not being a single-key map.
    if (value.size() != 1)
      return std::unexpected(
          json::failure(formats::invalid_value(formats::describe_map(), "map with a single key")));
    const auto& [key, unit] = value.get_ref<const Value::object_t&>().front();
    auto role = role_from_text(key);
    if (!role) return role;
    // The key alone chooses the role. {"brain":1} is still refused, because the value must be
    // null.
    if (!unit.is_null())
      return std::unexpected(json::failure(formats::invalid_type(json::describe(unit), "unit")));
    return role;
  }
  // Numbers, booleans, arrays and null all end here.
  return std::unexpected(json::failure(formats::invalid_type(json::describe(value), "string or map")));
}

}  // namespace

std::string envelope_json(const Envelope& envelope) {
  // Built by hand in a fixed order with no spaces. Envelope("ping", nullptr) gives
  // {"protocol_version":1,"kind":"ping","payload":null}. The kind goes through dump() so it gets
  // its quotes and escapes.
  std::string out = R"({"protocol_version":)";
  out += std::to_string(envelope.protocol_version);
  out += R"(,"kind":)";
  out += Value(envelope.kind).dump();
  out += R"(,"payload":)";
  out += envelope.payload->dump();
  out += '}';
  return out;
}

std::expected<Envelope, JsonError> read_envelope(json::TextSource& body) {
  // Placeholders the callback overwrites. When payload is absent it keeps this null.
  Envelope envelope("", nullptr);
  auto read = json::read_source(body, ENVELOPE_RECORD,
                                [&](std::size_t i, Value& v) -> std::expected<void, JsonError> {
                                  switch (i) {
                                    case 0:
                                      return json::assign(json::read_u32(v), envelope.protocol_version);
                                    case 1:
                                      return json::assign(json::read_string(v), envelope.kind);
                                    default:
                                      // Index 2, payload, is the only other index the record has;
                                      // it is moved into the envelope.
                                      envelope.payload = std::move(v);
                                      return {};
                                  }
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return envelope;
}

std::expected<Envelope, JsonError> parse_envelope(std::string_view text) {
  // Wraps the whole string as a source, so parsing text and reading a frame body share one reader.
  json::WholeText body(text);
  return read_envelope(body);
}

std::string_view role_json(Role role) {
  return role == Role::Broker ? "broker" : "brain";
}

std::string_view role_name(Role role) {
  return role == Role::Broker ? "Broker" : "Brain";
}

std::string HandshakeError::to_string() const {
  // IncompatibleVersion is tested first; otherwise detail_ holds the only other alternative.
  if (const auto* v = std::get_if<IncompatibleVersion>(&detail_)) {
    return fmt::format("peer protocol version {} below minimum supported {}", v->peer, v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(detail_);
  return fmt::format("expected peer role {}, got {}", role_name(r.expected), role_name(r.got));
}

std::expected<void, HandshakeError> Hello::check(Role expected) const {
  // The version is checked before the role, so a peer with an old version and the wrong role gets
  // the version error.
  if (protocol_version < MIN_SUPPORTED_VERSION) {
    return std::unexpected(
        HandshakeError(HandshakeError::IncompatibleVersion{protocol_version, MIN_SUPPORTED_VERSION}));
  }
  if (role != expected)
    return std::unexpected(HandshakeError(HandshakeError::UnexpectedRole{expected, role}));
  return {};
}

Value hello_value(const Hello& hello) {
  // Hello(Role::Brain) gives {"protocol_version":1,"role":"brain"}. The role is written in its
  // string form, which read_role accepts.
  Value v = Value::object();
  v["protocol_version"] = hello.protocol_version;
  v["role"] = role_json(hello.role);
  return v;
}

std::expected<Hello, JsonError> read_hello(const Value& payload) {
  return json::read_value(payload, [](const Value& value) -> std::expected<Hello, JsonError> {
    Hello hello(0, Role::Brain);
    auto read = json::read_record(value, HELLO_RECORD,
                                  [&](std::size_t i, const Value& v) -> std::expected<void, JsonError> {
                                    if (i == 0)
                                      return json::assign(json::read_u32(v), hello.protocol_version);
                                    return json::assign(read_role(v), hello.role);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    return hello;
  });
}

}  // namespace qim::daemon
