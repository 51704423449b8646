// The seed record that the seed daemon keeps for a parent process, and its JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json_record.hpp"

namespace qim::store {

// Copying a Seed (its copy constructor) is the record's clone.
struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;

  bool operator==(const Seed&) const = default;
};

// Keys in declared order; an absent cwd writes no key.
nlohmann::ordered_json seed_to_value(const Seed& seed);
// Reads a seed from a dynamic value (one value per key, so a repeated key of the original text is not
// seen); the failure's to_string() is the bare message.
std::expected<Seed, formats::json::JsonError> seed_from_value(const nlohmann::ordered_json& value);

}  // namespace qim::store
