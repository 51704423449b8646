// The test's peer sessions, its sends through qim.exe and its reads of a perch's spool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qim::e2e {

// A recipient session's perch under the current data home, holding a fresh "ready_agent" record of this
// process; an earlier record there is replaced.
std::filesystem::path make_peer(std::string_view id);

// Runs `qim send TO --from FROM --user-msg` with `text` on its standard input, QIM_HOME = `home` and
// ZEM_SESSION_ID = `session_id`; true when it exits with success. Waits without a time limit.
bool qim_send(const std::filesystem::path& qim, const std::filesystem::path& home, std::string_view to,
              std::string_view from, std::string_view session_id, std::string_view text);

// The body of the folder's first undelivered spool message (lowest id); nothing is marked delivered.
std::string first_spooled_body(const std::filesystem::path& folder);

}  // namespace qim::e2e
