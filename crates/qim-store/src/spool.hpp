// The session's message spool `spool.db`: schema, purge of expired messages, listing of undelivered
// ones, and the clock they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"

namespace qim::store {

// One undelivered message as listed.
struct SpoolRow {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;

  bool operator==(const SpoolRow&) const = default;
};

// The schema statements, byte for byte as every program of the platform runs them.
extern const std::string_view CREATE_MESSAGES_SQL;
extern const std::string_view ADD_DELIVERED_SQL;
extern const std::string_view ADD_DEFERRED_SQL;
extern const std::string_view CREATE_WAN_SEEN_SQL;

inline constexpr int SPOOL_OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// The text handed to SQLite for a file path: a relative path gets a "./" prefix so that, with URI
// names enabled, a folder called "file:..." is still opened as a plain path.
std::string sqlite_path(const std::filesystem::path& file);

// Opens `dir`/spool.db (creating the folder, the file and the tables as needed) and configures it.
std::expected<Connection, DbError> open_spool(const std::filesystem::path& dir);
std::expected<Connection, DbError> open_spool(const std::filesystem::path& dir, const WalPauseFn& pause);

// Deletes the messages with a positive lifetime that ended before the current second.
std::expected<void, DbError> purge_expired(Connection& conn);
std::expected<void, DbError> purge_expired_at(Connection& conn, std::int64_t now);

// The undelivered messages of the spool in `dir`, in ascending id order, after purging expired ones.
std::expected<std::vector<SpoolRow>, DbError> peek(const std::filesystem::path& dir);

// Steps `stmt` (columns id, from_id, body, created_at) to its end: rows of the wrong types or with text
// that is not valid UTF-8 are skipped, and a failed step ends the list with the rows read so far.
std::vector<SpoolRow> collect_spool_rows(Statement& stmt);

// Whole seconds since the Unix epoch; raises a fatal error for a clock set before it.
std::uint64_t now_secs();
std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point now);

}  // namespace qim::store
