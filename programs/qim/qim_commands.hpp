// The two commands of the stand-in platform program: `send` (a message into a recipient's spool) and
// `api bind` (a session's record into its perch). Each either succeeds or refuses with one message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "spool.hpp"

namespace qim::cli {

struct SendArgs {
  std::string to;
  std::string from;
  bool user_msg = false;
  // ZEM_SESSION_ID as the sender's environment gives it; absent when unset or not UTF-8.
  std::optional<std::string> session_id;
  std::string text;
};

struct BindArgs {
  std::string adapter;
  std::string id;
  std::string session_id;
  bool gateway = false;
  // The process id of the session being bound.
  std::uint32_t pid = 0;
};

// The one-line reason a command refused or failed; nothing was written.
using Refusal = std::string;

// Stores the message in the recipient's spool once the sender and the recipient have been checked.
std::expected<void, Refusal> send(const SendArgs& args);
// Writes the session's `info.json`, creating its perch when missing.
std::expected<void, Refusal> bind(const BindArgs& args);

// Inserts one undelivered message that never expires; returns its id.
std::expected<std::int64_t, store::DbError> insert_message(store::Connection& conn, std::string_view from_id,
                                                           std::string_view body, std::int64_t created_at);

}  // namespace qim::cli
