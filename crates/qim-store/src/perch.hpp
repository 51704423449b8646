// The data home and the perch folders under it: where each session keeps its files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qim::store {

enum class PerchKind : std::uint8_t { TopLevel = 0, Psyche = 1, Worker = 2 };

// The data home, resolved from QIM_HOME, LOCALAPPDATA or USERPROFILE at every call.
// Raises a fatal error when none of them gives one.
std::filesystem::path data_home();
// The data home that applies when QIM_HOME does not.
std::filesystem::path default_data_home();
// data_home() / "zemhold": the folder that holds every perch.
std::filesystem::path zemhold_dir();

PerchKind perch_kind(std::string_view id);
bool is_nested(PerchKind kind);
bool is_worker_id(std::string_view id);
// The parent id of a psyche or worker id; none for a top-level id or an id without the kind's form.
std::optional<std::string> parent_id(std::string_view id, PerchKind kind);

std::filesystem::path perch_dir_in(const std::filesystem::path& base, std::string_view id,
                                   std::optional<std::string_view> parent_hint);
std::filesystem::path perch_dir(std::string_view id,
                                std::optional<std::string_view> parent_hint = std::nullopt);

// True for a single folder name: not empty, not "." or "..", without '/', '\\' or NUL. Ids taken from a
// command line must pass it so that nothing typed reaches outside the data home.
bool is_plain_name(std::string_view id);
// Why an id taken from a command line may not pick a perch: it is not a plain name, or, as a psyche or
// worker id, it derives a parent that is not one ("..-w1" would nest above zemhold). None when it may.
// perch_dir itself places any id.
std::optional<std::string> perch_id_fault(std::string_view id);

}  // namespace qim::store
