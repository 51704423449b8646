// The session record's JSON form, writer and reader.
#include "info.hpp"

#include <array>

#include "atomic.hpp"
#include "fs.hpp"
#include "text.hpp"

namespace qim::store {

namespace json = formats::json;

namespace {

// Maps a field's position in PSYCHE_HOST_ERROR_FIELDS to its member: 0 is reason, 1 is ts, and any
// other index is attempts. This only works while the spec lists exactly three fields in this
// order.
std::expected<void, json::JsonError> read_psyche_field(PsycheHostError& out, std::size_t index,
                                                       const json::Value& v) {
  switch (index) {
    case 0:
      return json::assign(json::read_string(v), out.reason);
    case 1:
      return json::assign(json::read_string(v), out.ts);
    default:
      return json::assign(json::read_u32(v), out.attempts);
  }
}

// Runs the same field reader into a throwaway record and keeps only the result.
// PSYCHE_HOST_ERROR_SPEC carries it, so a nested error is judged by exactly the rules
// read_psyche_host_error applies.
std::expected<void, json::JsonError> check_psyche_field(std::size_t index, const json::Value& v) {
  PsycheHostError scratch;
  return read_psyche_field(scratch, index, v);
}

// All three keys are required; a psyche_host_error object that lacks one is refused.
constexpr std::array<json::FieldSpec, 3> PSYCHE_HOST_ERROR_FIELDS = {{
    {"reason", true},
    {"ts", true},
    {"attempts", true},
}};
constexpr json::RecordSpec PSYCHE_HOST_ERROR_SPEC{"PsycheHostError", PSYCHE_HOST_ERROR_FIELDS, 3,
                                                  check_psyche_field};

// The position of each entry is the case index in parse_info's read_field and the key order
// to_json writes. Inserting or moving an entry shifts every later index, so all three must change
// together.
constexpr std::array<json::FieldSpec, 20> INFO_FIELDS = {{
    {"id", true},
    {"started", true},
    {"pid", true},
    {"session_id", true},
    {"state", true},
    {"parent_pid", false},
    {"cwd", false},
    {"status", false},
    {"last_active_ms", false},
    {"driven_by", false},
    {"viewer_count", false},
    {"rest_state", false},
    {"dormant_since_ms", false},
    {"auto_suspend_after_ms", false},
    {"resources", false},
    {"home_subnet", false},
    {"adapter", false},
    {"psyche_host_error", false, &PSYCHE_HOST_ERROR_SPEC},
    {"controllable", false},
    {"input_backpressure", false},
}};
// The positional form needs fields 1 to 9; 10 to 20 may be left off its end.
constexpr json::RecordSpec INFO_SPEC{"InfoJson", INFO_FIELDS, 9};

// Reads `node` through json::read_optional wrapped around `read` and stores the outcome in `field`
// through json::assign. An absent optional field therefore stays nullopt.
template <class T, class Read>
std::expected<void, json::JsonError> store_optional(const json::Value& node, Read&& read,
                                                    std::optional<T>& field) {
  return json::assign(json::read_optional(node, std::forward<Read>(read)), field);
}

template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  // An absent value writes no key at all rather than null, so a record written here reads back
  // with the same fields absent.
  if (value) out[key] = *value;
}

}  // namespace

InfoJson::InfoJson(std::string id_, std::string started_, std::uint32_t pid_, std::string session_id_,
                   std::string state_)
    : id(std::move(id_)),
      started(std::move(started_)),
      pid(PidValue::Number{pid_}),
      session_id(std::move(session_id_)),
      state(std::move(state_)) {}

// Keys go in with ordered_json insertion order, which matches INFO_FIELDS, so the text lists them
// in declared order.
nlohmann::ordered_json to_json(const InfoJson& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = info.id;
  out["started"] = info.started;
  // A Number pid is written as a JSON integer and a Text pid as a JSON string. For example,
  // Number{42} gives 42 and Text{"42"} gives "42".
  if (const auto* n = std::get_if<PidValue::Number>(&info.pid.value)) {
    out["pid"] = n->value;
  } else {
    out["pid"] = std::get<PidValue::Text>(info.pid.value).value;
  }
  out["session_id"] = info.session_id;
  out["state"] = info.state;
  put_optional(out, "parent_pid", info.parent_pid);
  put_optional(out, "cwd", info.cwd);
  put_optional(out, "status", info.status);
  put_optional(out, "last_active_ms", info.last_active_ms);
  put_optional(out, "driven_by", info.driven_by);
  put_optional(out, "viewer_count", info.viewer_count);
  put_optional(out, "rest_state", info.rest_state);
  put_optional(out, "dormant_since_ms", info.dormant_since_ms);
  put_optional(out, "auto_suspend_after_ms", info.auto_suspend_after_ms);
  put_optional(out, "resources", info.resources);
  put_optional(out, "home_subnet", info.home_subnet);
  put_optional(out, "adapter", info.adapter);
  // The nested error is written out key by key, in the order of PSYCHE_HOST_ERROR_FIELDS.
  if (const auto& e = info.psyche_host_error) {
    nlohmann::ordered_json err = nlohmann::ordered_json::object();
    err["reason"] = e->reason;
    err["ts"] = e->ts;
    err["attempts"] = e->attempts;
    out["psyche_host_error"] = std::move(err);
  }
  put_optional(out, "controllable", info.controllable);
  put_optional(out, "input_backpressure", info.input_backpressure);
  return out;
}

std::expected<std::string, sys::IoError> info_to_string(const InfoJson& info) {
  try {
    // nlohmann's dump throws type_error when a string is not valid UTF-8. That exception is caught
    // below and turned into the InvalidData error.
    return to_json(info).dump();
  } catch (const nlohmann::ordered_json::type_error& e) {
    return std::unexpected(
        sys::IoError::with_inner(sys::IoErrorKind::InvalidData, json::library_message(e), e));
  }
}

std::expected<PidValue, json::JsonError> read_pid_value(const json::Value& value) {
  // A value read_u32 accepts becomes Number, a string becomes Text, and anything else is refused,
  // for example a bool or null.
  if (auto n = json::read_u32(value)) return PidValue::Number{*n};
  if (value.is_string()) return PidValue::Text{value.get_ref<const std::string&>()};
  return std::unexpected(json::failure("data did not match any variant of untagged enum PidValue"));
}

std::expected<PsycheHostError, json::JsonError> read_psyche_host_error(const json::Value& value) {
  PsycheHostError out;
  auto r = json::read_record(value, PSYCHE_HOST_ERROR_SPEC, [&](std::size_t index, const json::Value& v) {
    return read_psyche_field(out, index, v);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<InfoJson, json::JsonError> parse_info(std::string_view text) {
  // Starts from the default record. Required fields overwrite their defaults; optional fields that
  // the text leaves out stay nullopt.
  InfoJson out;
  auto read_field = [&](std::size_t index, const json::Value& v) -> std::expected<void, json::JsonError> {
    switch (index) {
      case 0:
        return json::assign(json::read_string(v), out.id);
      case 1:
        return json::assign(json::read_string(v), out.started);
      case 2:
        return json::assign(read_pid_value(v), out.pid);
      case 3:
        return json::assign(json::read_string(v), out.session_id);
      case 4:
        return json::assign(json::read_string(v), out.state);
      case 5:
        return store_optional(v, json::read_u32, out.parent_pid);
      case 6:
        return store_optional(v, json::read_string, out.cwd);
      case 7:
        return store_optional(v, json::read_string, out.status);
      case 8:
        return store_optional(v, json::read_u64, out.last_active_ms);
      case 9:
        return store_optional(v, json::read_string, out.driven_by);
      case 10:
        return store_optional(v, json::read_u32, out.viewer_count);
      case 11:
        return store_optional(v, json::read_string, out.rest_state);
      case 12:
        return store_optional(v, json::read_u64, out.dormant_since_ms);
      case 13:
        return store_optional(v, json::read_u64, out.auto_suspend_after_ms);
      case 14:
        return store_optional(v, json::read_string, out.resources);
      case 15:
        return store_optional(v, json::read_string, out.home_subnet);
      case 16:
        return store_optional(v, json::read_string, out.adapter);
      case 17:
        return store_optional(v, read_psyche_host_error, out.psyche_host_error);
      case 18:
        return store_optional(v, json::read_bool, out.controllable);
      // Index 19, the last entry of INFO_FIELDS.
      default:
        return store_optional(v, json::read_bool, out.input_backpressure);
    }
  };
  auto r = json::read_text(text, INFO_SPEC, read_field);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, sys::IoError> write_info(const std::filesystem::path& dir, const InfoJson& info) {
  // The record is serialized before any file is touched, so a serialization failure leaves the
  // existing info.json as it was.
  auto bytes = info_to_string(info);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_atomic(dir / "info.json", *bytes);
}

std::optional<InfoJson> read_info(const std::filesystem::path& dir) {
  const auto path = dir / "info.json";
  // Another process may be replacing the file this very moment; an immediate retry sees the new one.
  for (std::uint32_t attempt = 0; attempt < INFO_READ_ATTEMPTS; ++attempt) {
    auto text = sys::read_file(path);
    // An unreadable file, text that is not valid UTF-8, and a parse failure each use one attempt.
    // A missing file therefore costs all INFO_READ_ATTEMPTS (5) reads before nullopt.
    if (!text || !sys::is_valid_utf8(*text)) continue;
    if (auto info = parse_info(*text)) return std::move(*info);
  }
  return std::nullopt;
}

}  // namespace qim::store
