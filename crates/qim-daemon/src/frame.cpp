// JSON forms of the wire records, read with the shared record reader.
#include "frame.hpp"

#include <fmt/format.h>

#include "messages.hpp"

namespace qim::daemon {

namespace json = formats::json;
using json::JsonError;
using json::Node;

namespace {

constexpr json::FieldSpec ENVELOPE_FIELDS[] = {
    {"protocol_version", true}, {"kind", true}, {"payload", false}};
constexpr json::RecordSpec ENVELOPE_RECORD{"Envelope", ENVELOPE_FIELDS, 2};

constexpr json::FieldSpec HELLO_FIELDS[] = {{"protocol_version", true}, {"role", true}};
constexpr json::RecordSpec HELLO_RECORD{"Hello", HELLO_FIELDS, 2};

constexpr std::string_view ROLE_VARIANTS[] = {"broker", "brain"};

std::expected<Role, JsonError> role_from_text(const Node& at, std::string_view text) {
  if (text == "broker") return Role::Broker;
  if (text == "brain") return Role::Brain;
  return std::unexpected(
      json::error_at(at, formats::unknown_variant(text, ROLE_VARIANTS, std::size(ROLE_VARIANTS))));
}

// A role is its lower-case text or, as a dynamic value may also spell a unit variant, an object whose
// one key is that text and whose value is null.
std::expected<Role, JsonError> read_role(const Node& node) {
  if (node.type == Node::Type::String) return role_from_text(node, node.string);
  if (node.type == Node::Type::Object) {
    if (node.members.size() != 1) {
      return std::unexpected(
          json::error_at(node, formats::invalid_value(formats::describe_map(), "map with a single key")));
    }
    const json::Member& m = node.members.front();
    auto role = role_from_text(node, m.key);
    if (!role) return role;
    if (m.value.type != Node::Type::Null) {
      return std::unexpected(json::error_at(m.value, formats::invalid_type(json::describe(m.value), "unit")));
    }
    return role;
  }
  return std::unexpected(json::error_at(node, formats::invalid_type(json::describe(node), "string or map")));
}

}  // namespace

std::string envelope_json(const Envelope& envelope) {
  std::string out = R"({"protocol_version":)";
  out += std::to_string(envelope.protocol_version);
  out += R"(,"kind":)";
  out += Value(envelope.kind).dump();
  out += R"(,"payload":)";
  out += envelope.payload.dump();
  out += '}';
  return out;
}

std::expected<Envelope, JsonError> read_envelope(const Node& node) {
  Envelope envelope("", nullptr);
  auto read = json::read_record(node, ENVELOPE_RECORD,
                                [&](std::size_t i, const Node& v) -> std::expected<void, JsonError> {
                                  switch (i) {
                                    case 0:
                                      return json::assign(json::read_u32(v), envelope.protocol_version);
                                    case 1:
                                      return json::assign(json::read_string(v), envelope.kind);
                                    default:
                                      envelope.payload = json::to_value(v);
                                      return {};
                                  }
                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return envelope;
}

std::expected<Envelope, JsonError> parse_envelope(std::string_view text) {
  return json::read_text(text, read_envelope);
}

std::string_view role_json(Role role) {
  return role == Role::Broker ? "broker" : "brain";
}

std::string_view role_name(Role role) {
  return role == Role::Broker ? "Broker" : "Brain";
}

std::string HandshakeError::to_string() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&detail_)) {
    return fmt::format("peer protocol version {} below minimum supported {}", v->peer, v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(detail_);
  return fmt::format("expected peer role {}, got {}", role_name(r.expected), role_name(r.got));
}

std::expected<void, HandshakeError> Hello::check(Role expected) const {
  if (protocol_version < MIN_SUPPORTED_VERSION) {
    return std::unexpected(
        HandshakeError(HandshakeError::IncompatibleVersion{protocol_version, MIN_SUPPORTED_VERSION}));
  }
  if (role != expected)
    return std::unexpected(HandshakeError(HandshakeError::UnexpectedRole{expected, role}));
  return {};
}

Value hello_value(const Hello& hello) {
  Value v = Value::object();
  v["protocol_version"] = hello.protocol_version;
  v["role"] = role_json(hello.role);
  return v;
}

std::expected<Hello, JsonError> read_hello(const Value& payload) {
  return json::read_value(payload, [](const Node& node) -> std::expected<Hello, JsonError> {
    Hello hello(0, Role::Brain);
    auto read = json::read_record(node, HELLO_RECORD,
                                  [&](std::size_t i, const Node& v) -> std::expected<void, JsonError> {
                                    if (i == 0)
                                      return json::assign(json::read_u32(v), hello.protocol_version);
                                    return json::assign(read_role(v), hello.role);
                                  });
    if (!read) return std::unexpected(std::move(read.error()));
    return hello;
  });
}

}  // namespace qim::daemon
