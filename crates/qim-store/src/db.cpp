// Connection set-up: handles, errors, busy timeout and the WAL switch.
#include "db.hpp"

#include <fmt/format.h>

#include <array>
#include <climits>
#include <cstring>
#include <thread>

#include "env.hpp"

namespace qim::store {

DbError DbError::sqlite(int extended_code, std::optional<std::string> message) {
  return DbError(Kind::Sqlite, extended_code, std::move(message), std::nullopt);
}

DbError DbError::from_connection(sqlite3* db, int rc) {
  std::optional<std::string> message;
  int extended = rc;
  if (db != nullptr) {
    // The connection's own code is the extended form of the same failure.
    const int own = sqlite3_extended_errcode(db);
    if ((own & 0xff) == (rc & 0xff)) extended = own;
    if (const char* text = sqlite3_errmsg(db)) message = std::string(text);
  }
  if (!message) {
    if (const char* text = sqlite3_errstr(rc)) message = std::string(text);
  }
  return sqlite(extended, std::move(message));
}

DbError DbError::conversion(sys::IoError error) {
  return DbError(Kind::Conversion, SQLITE_ERROR, std::nullopt, std::move(error));
}

std::string DbError::to_string() const {
  if (kind_ == Kind::Conversion) return fmt::format("conversion failure: {}", io_->to_string());
  const char* name = sqlite3_errstr(extended_code_);
  if (message_) {
    return fmt::format("{} (SQLite code {}, extended code {}: {})", *message_, primary_code(), extended_code_,
                       name != nullptr ? name : "unknown");
  }
  return fmt::format("SQLite code {}, extended code {}: {}", primary_code(), extended_code_,
                     name != nullptr ? name : "unknown");
}

namespace {

// The WAL-index header's version, the one format of it SQLite has written since WAL came in, and the
// size of the regions SQLite maps the index in.
constexpr std::uint32_t WAL_INDEX_VERSION = 3007000;
constexpr int WAL_INDEX_REGION = 32768;

std::uint32_t native_u32(const unsigned char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

CommitMark commit_mark(sqlite3* db, bool wal) {
  CommitMark mark;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return mark;
  }
  const sqlite3_io_methods& io = *file->pMethods;
  if (std::array<unsigned char, 4> counter{}; io.xRead(file, counter.data(), 4, 24) == SQLITE_OK) {
    mark.db_found = true;
    mark.db_change_counter = std::uint32_t{counter[0]} << 24 | std::uint32_t{counter[1]} << 16 |
                             std::uint32_t{counter[2]} << 8 | std::uint32_t{counter[3]};
  }
  // The region SQLite already has (or maps for this connection): never extended, never a file of ours.
  void volatile* region = nullptr;
  if (wal && io.iVersion >= 2 && io.xShmMap != nullptr &&
      io.xShmMap(file, 0, WAL_INDEX_REGION, 0, &region) == SQLITE_OK && region != nullptr) {
    std::array<unsigned char, 48> header{};
    const auto* from = static_cast<const volatile unsigned char*>(region);
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = from[i];
    if (native_u32(&header[0]) == WAL_INDEX_VERSION) {
      mark.wal_found = true;
      mark.wal_change_counter = native_u32(&header[8]);
      mark.wal_last_frame = native_u32(&header[16]);
    }
  }
  return mark;
}

std::expected<Connection, DbError> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = DbError::from_connection(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busy_(std::move(other.busy_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Connection::~Connection() {
  sqlite3_close(db_);
}

std::expected<void, DbError> Connection::execute(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_connection(db_, rc));
  return {};
}

namespace {

// The journal mode as the connection last saw it; a failure to ask reads as a rollback journal, whose
// database header shows a commit in either mode once it is checkpointed.
bool in_wal_mode(sqlite3* db) {
  bool wal = false;
  auto note = [](void* out, int columns, char** values, char**) {
    *static_cast<bool*>(out) = columns == 1 && values[0] != nullptr && std::strcmp(values[0], "wal") == 0;
    return 0;
  };
  (void)sqlite3_exec(db, "PRAGMA journal_mode", note, &wal, nullptr);
  return wal;
}

// The busy timeout is how long a lock may stay with its holder while nothing commits: a holder that
// hangs, a peer that keeps reading, or one that grows a transaction it never commits. A spool that many
// writers take in turn is not stuck, so the wait goes on while their commits show, however long the
// queue.
int wait_while_busy(void* arg, int count) {
  auto& busy = *static_cast<detail::BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  const CommitMark seen = commit_mark(busy.db, busy.wal);
  if (count == 0 || !busy.wait) busy.wait.emplace(busy.timeout, now, seen);
  const auto pause = busy.wait->next(now, seen);
  if (!pause) return 0;
  std::this_thread::sleep_for(*pause);
  return 1;
}

}  // namespace

std::expected<void, DbError> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  int rc = SQLITE_OK;
  if (timeout.count() <= 0) {
    rc = sqlite3_busy_handler(db_, nullptr, nullptr);
  } else {
    if (!busy_) busy_ = std::make_unique<detail::BusyWait>();
    *busy_ = detail::BusyWait{timeout, db_, in_wal_mode(db_), std::nullopt};
    rc = sqlite3_busy_handler(db_, wait_while_busy, busy_.get());
  }
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_connection(db_, rc));
  return {};
}

std::expected<Statement, DbError> Statement::prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(DbError::from_connection(conn.get(), rc));
  }
  return Statement(stmt);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

namespace {

// Digits with an optional leading '+', no white space, no overflow, at most INT_MAX.
std::optional<std::uint64_t> parse_timeout_ms(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
  }
  return value;
}

}  // namespace

std::chrono::milliseconds busy_timeout() {
  if (auto text = sys::env_var("QIM_REGISTRY_BUSY_TIMEOUT_MS")) {
    if (auto ms = parse_timeout_ms(*text); ms && *ms > 0) {
      return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
    }
  }
  return std::chrono::seconds(DEFAULT_BUSY_TIMEOUT_SECS);
}

std::expected<void, DbError> configure_connection(Connection& conn) {
  return configure_connection(conn,
                              [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); });
}

namespace {

std::expected<void, DbError> switch_to_wal(Connection& conn, const WalPauseFn& pause) {
  for (std::uint32_t i = 0; i < WAL_ATTEMPTS; ++i) {
    auto switched = conn.execute("PRAGMA journal_mode=WAL");
    if (switched) return {};
    const int primary = switched.error().primary_code();
    if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) return switched;
    pause(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(i % 10 + WAL_RETRY_MIN_MS)));
  }
  // The switch needs the database to itself; a spool kept busy is still usable in its current mode.
  return {};
}

}  // namespace

std::expected<void, DbError> configure_connection(Connection& conn, const WalPauseFn& pause) {
  // A busy handler would make every attempt wait the whole timeout before it answers busy: with a peer
  // reading a rollback-journal spool, 200 of them add up to a quarter of an hour at the default.
  if (auto none = conn.set_busy_timeout(std::chrono::milliseconds(0)); !none) return none;
  if (auto switched = switch_to_wal(conn, pause); !switched) return switched;
  return conn.set_busy_timeout(busy_timeout());
}

}  // namespace qim::store
