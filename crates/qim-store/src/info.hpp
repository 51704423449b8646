// The session record `info.json` of a perch: its fields, JSON form, writer and reader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "io_error.hpp"
#include "json_record.hpp"

namespace qim::store {

// Read attempts of read_info, without pauses between them.
inline constexpr std::uint32_t INFO_READ_ATTEMPTS = 5;

struct PsycheHostError {
  std::string reason;
  std::string ts;
  std::uint32_t attempts = 0;

  bool operator==(const PsycheHostError&) const = default;
};

// A process id written as a bare integer or as a string; the JSON form has no tag.
struct PidValue {
  struct Number {
    std::uint32_t value;
    bool operator==(const Number&) const = default;
  };
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };

  PidValue(Number n) : value(n) {}
  PidValue(Text t) : value(std::move(t)) {}

  std::variant<Number, Text> value;

  bool operator==(const PidValue&) const = default;
};

struct InfoJson {
  // The five required fields; pid as a Number; every optional field absent.
  InfoJson(std::string id, std::string started, std::uint32_t pid, std::string session_id, std::string state);
  InfoJson() = default;

  std::string id;
  std::string started;
  PidValue pid = PidValue::Number{0};
  std::string session_id;
  std::string state;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  bool operator==(const InfoJson&) const = default;
};

// The record as a dynamic value: fields in declared order, absent optional fields left out.
nlohmann::ordered_json to_json(const InfoJson& info);
// The compact JSON text of the record; text that is not valid UTF-8 is an InvalidData error carrying
// the writer's exception.
std::expected<std::string, sys::IoError> info_to_string(const InfoJson& info);

// Readers of the JSON form: text, read in one pass, where a repeated key is refused and a failure says
// where it is; the member types also from a dynamic value.
std::expected<InfoJson, formats::json::JsonError> parse_info(std::string_view text);
std::expected<PsycheHostError, formats::json::JsonError> read_psyche_host_error(
    const formats::json::Value& value);
std::expected<PidValue, formats::json::JsonError> read_pid_value(const formats::json::Value& value);

// Writes `dir`/info.json atomically; the folder must exist.
std::expected<void, sys::IoError> write_info(const std::filesystem::path& dir, const InfoJson& info);
// The record in `dir`/info.json, or nothing when INFO_READ_ATTEMPTS reads all failed.
std::optional<InfoJson> read_info(const std::filesystem::path& dir);

}  // namespace qim::store
