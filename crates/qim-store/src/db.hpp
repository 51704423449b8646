// SQLite connection set-up for the spool: the connection and statement handles, the database error,
// the busy timeout and the switch to the WAL journal mode.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "io_error.hpp"
#include "stall.hpp"

namespace qim::store {

inline constexpr std::uint64_t DEFAULT_BUSY_TIMEOUT_SECS = 5;
inline constexpr std::uint32_t WAL_ATTEMPTS = 200;
inline constexpr std::uint64_t WAL_RETRY_MIN_MS = 5;

// What shows from outside that a transaction of a spool committed, read as SQLite documents its files:
// the change counter in the database header (bytes 24 to 27, big-endian), which a commit in
// rollback-journal mode moves on, and in WAL mode the first copy of the WAL-index header at the start of
// the `-shm` file (native byte order), whose change counter (bytes 8 to 11) and last valid frame (bytes
// 16 to 19) a commit moves on. An uncommitted transaction that grows (its cache spilling into the WAL)
// changes neither. A part that cannot be read (a file missing or cut short) reads as not found.
struct CommitMark {
  bool db_found = false;
  std::uint32_t db_change_counter = 0;
  bool wal_found = false;
  std::uint32_t wal_change_counter = 0;
  std::uint32_t wal_last_frame = 0;
  bool operator==(const CommitMark&) const = default;
};

// The commit mark of the database `db` has open, the WAL index read only with `wal`. Both are read
// through SQLite's own handles (the database file's descriptor, its mapping of the index), never
// through a descriptor of the store's: closing any descriptor of a file drops every POSIX lock the
// process holds on it, SQLite's too, and another process would then take the spool for unused and
// reset its WAL index under this one.
CommitMark commit_mark(sqlite3* db, bool wal);

namespace detail {

// One connection's waits for another's lock.
struct BusyWait {
  std::chrono::milliseconds timeout;
  sqlite3* db;
  bool wal;                                   // the connection was in WAL mode when the timeout was set
  std::optional<StallWait<CommitMark>> wait;  // the wait under way
};

}  // namespace detail

// A spool failure: an SQLite failure (result code and, when SQLite gives one, its message) or a
// conversion failure that carries an input/output error.
class DbError {
 public:
  enum class Kind { Sqlite, Conversion };

  // `extended_code` is SQLite's extended result code; the primary code is its low byte.
  static DbError sqlite(int extended_code, std::optional<std::string> message);
  // The failure `rc` of an operation on `db`, with the connection's message when it has one.
  static DbError from_connection(sqlite3* db, int rc);
  static DbError conversion(sys::IoError error);

  Kind kind() const { return kind_; }
  int primary_code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }
  const std::optional<std::string>& message() const { return message_; }
  // The carried error of a conversion failure, else null.
  const sys::IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string to_string() const;

 private:
  DbError(Kind kind, int extended_code, std::optional<std::string> message, std::optional<sys::IoError> io)
      : kind_(kind), extended_code_(extended_code), message_(std::move(message)), io_(std::move(io)) {}
  Kind kind_;
  int extended_code_;
  std::optional<std::string> message_;
  std::optional<sys::IoError> io_;
};

// An open database connection; closed when it goes away. One thread at a time.
class Connection {
 public:
  // Opens `path` (passed to SQLite as given) with `flags`; a handle SQLite returns on failure is closed.
  static std::expected<Connection, DbError> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  // Runs `sql` (one or more statements) and discards any rows.
  std::expected<void, DbError> execute(const char* sql);

  // A statement that meets a lock held by another connection waits for it until the lock has stayed with
  // its holder for `timeout` while no transaction committed; zero fails such a statement at once with
  // SQLITE_BUSY.
  std::expected<void, DbError> set_busy_timeout(std::chrono::milliseconds timeout);

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_;
  // Where the busy handler keeps its clocks; on the heap so that it stays put when the connection moves.
  std::unique_ptr<detail::BusyWait> busy_;
};

// A prepared statement; finalized when it goes away.
class Statement {
 public:
  static std::expected<Statement, DbError> prepare(const Connection& conn, std::string_view sql);

  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

using WalPauseFn = std::function<void(std::chrono::milliseconds)>;

// The busy timeout from QIM_REGISTRY_BUSY_TIMEOUT_MS: decimal digits with an optional leading '+',
// from 1 to 2,147,483,647 (SQLite takes a signed 32-bit count); anything else means 5 seconds.
std::chrono::milliseconds busy_timeout();

// Switches the journal mode to WAL, retrying while SQLite answers busy or locked, then sets the busy
// timeout; after WAL_ATTEMPTS such answers the connection is used without WAL and success is returned.
// The attempts run without a busy handler, so a peer that holds the file costs at most the pauses.
std::expected<void, DbError> configure_connection(Connection& conn);
std::expected<void, DbError> configure_connection(Connection& conn, const WalPauseFn& pause);

}  // namespace qim::store
