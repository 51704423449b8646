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

#include "fs.hpp"
#include "io_error.hpp"

namespace qim::store {

inline constexpr std::uint64_t DEFAULT_BUSY_TIMEOUT_SECS = 5;
inline constexpr std::uint32_t WAL_ATTEMPTS = 200;
inline constexpr std::uint64_t WAL_RETRY_MIN_MS = 5;
// While a connection waits for another's lock it tries again every BUSY_POLL_MAX at first, more often
// the longer it has waited, every BUSY_POLL_MIN once it has waited its busy timeout.
inline constexpr std::chrono::milliseconds BUSY_POLL_MIN{1};
inline constexpr std::chrono::milliseconds BUSY_POLL_MAX{10};
namespace detail {

// The state of one connection's wait for another's lock.
struct BusyWait {
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds timeout;
  // The database file and its write-ahead log: a commit by any connection changes the mark of one.
  std::array<std::string, 2> files;
  std::array<sys::FileMark, 2> marks{};
  Clock::time_point began{};
  Clock::time_point progressed{};

  std::array<sys::FileMark, 2> read_marks() const;
  // The busy handler's try `count` (0 for the first of a wait) at `now`, finding the files as `seen`:
  // how long to pause before the next try, or nothing once the files have stayed as they are for the
  // whole timeout.
  std::optional<Clock::duration> next(int count, Clock::time_point now,
                                      const std::array<sys::FileMark, 2>& seen);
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

  // A statement that meets a lock held by another connection waits for it until the database has gone
  // `timeout` without a commit by anyone; zero fails such a statement at once with SQLITE_BUSY.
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
