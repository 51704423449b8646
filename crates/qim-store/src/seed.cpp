// The seed record's JSON form.
#include "seed.hpp"

#include <array>

namespace qim::store {

namespace json = formats::json;

namespace {

constexpr std::array<json::FieldSpec, 4> SEED_FIELDS = {{
    {"parent_pid", true},
    {"session_id", true},
    {"cwd", false},
    {"created", true},
}};
// The positional form holds all four; cwd may be null there.
constexpr json::RecordSpec SEED_SPEC{"Seed", SEED_FIELDS, 4};

}  // namespace

nlohmann::ordered_json seed_to_value(const Seed& seed) {
  // The daemon builds replies from seeds when memory may be short: a record left half-built by a
  // failed allocation is dropped leaf first.
  json::OwnedValue out = nlohmann::ordered_json::object();
  (*out)["parent_pid"] = seed.parent_pid;
  (*out)["session_id"] = seed.session_id;
  if (seed.cwd) (*out)["cwd"] = *seed.cwd;
  (*out)["created"] = seed.created;
  return out.take();
}

std::expected<Seed, json::JsonError> seed_from_value(const json::Value& value) {
  Seed out;
  auto read_field = [&](std::size_t index, const json::Value& v) -> std::expected<void, json::JsonError> {
    switch (index) {
      case 0:
        return json::assign(json::read_u32(v), out.parent_pid);
      case 1:
        return json::assign(json::read_string(v), out.session_id);
      case 2:
        return json::assign(json::read_optional(v, json::read_string), out.cwd);
      default:
        return json::assign(json::read_string(v), out.created);
    }
  };
  auto r = json::read_record(value, SEED_SPEC, read_field);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qim::store
