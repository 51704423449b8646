// Spool schema, purge and listing.
#include "spool.hpp"

#include <system_error>
#include <thread>

#include "fatal.hpp"
#include "fs.hpp"
#include "text.hpp"

namespace qim::store {

// A ttl_seconds of 0 means the message never expires, since both expiry queries require
// ttl_seconds > 0.
const std::string_view CREATE_MESSAGES_SQL =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
// SQLite refuses this with a duplicate-column error when the column already exists.
const std::string_view ADD_DELIVERED_SQL =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
const std::string_view ADD_DEFERRED_SQL =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
const std::string_view CREATE_WAN_SEEN_SQL =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "            op_id TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

namespace {

// Strictly less than: with created_at 100 and ttl 10, the row survives at now 110 and is deleted
// at 111.
constexpr std::string_view PURGE_SQL =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view ANY_EXPIRED_SQL =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1)";
// Lists undelivered rows only, oldest id first; deferred rows are not filtered out here.
constexpr std::string_view LIST_SQL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";

// The string_views above point into NUL-terminated literals, so data() can go to sqlite3_exec.
std::expected<void, DbError> run_schema(Connection& conn) {
  // A failure creating either table is returned, but the two ALTER results are discarded.
  if (auto r = conn.execute(CREATE_MESSAGES_SQL.data()); !r) return r;
  // Spools made before these columns existed gain them; on a current spool both fail and change nothing.
  (void)conn.execute(ADD_DELIVERED_SQL.data());
  (void)conn.execute(ADD_DEFERRED_SQL.data());
  return conn.execute(CREATE_WAN_SEEN_SQL.data());
}

std::optional<std::string> text_column(sqlite3_stmt* stmt, int col) {
  // NULL, integer, real and blob values give none, and so does text that is not valid UTF-8. The
  // pointer is fetched before the byte count, the order SQLite requires.
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const int len = sqlite3_column_bytes(stmt, col);
  std::string text = data == nullptr ? std::string() : std::string(data, static_cast<std::size_t>(len));
  if (!sys::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string sqlite_path(const std::filesystem::path& file) {
  // A relative path gains a "./" prefix, for example "spool/spool.db" becomes "./spool/spool.db";
  // an absolute path passes unchanged.
  if (file.is_absolute()) return file.string();
  return "./" + file.string();
}

std::expected<Connection, DbError> open_spool(const std::filesystem::path& dir) {
  // The default pause blocks the calling thread for each WAL retry interval.
  return open_spool(dir, [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); });
}

std::expected<Connection, DbError> open_spool(const std::filesystem::path& dir, const WalPauseFn& pause) {
  std::error_code ec;
  // A path that exists as a file is left alone; opening the database inside it then fails.
  if (!std::filesystem::exists(dir, ec)) {
    if (auto made = sys::create_private_dirs(dir); !made) {
      return std::unexpected(DbError::conversion(std::move(made.error())));
    }
  }
  auto conn = Connection::open(sqlite_path(dir / "spool.db"), SPOOL_OPEN_FLAGS);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // The WAL switch and busy timeout are set before the schema statements run, so those statements
  // already wait on a peer's lock.
  if (auto r = configure_connection(*conn, pause); !r) return std::unexpected(std::move(r.error()));
  if (auto r = run_schema(*conn); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

std::expected<void, DbError> purge_expired(Connection& conn) {
  // now_secs raises a fatal error for a clock set before 1970; otherwise the value is cast to the
  // signed type SQLite binds.
  return purge_expired_at(conn, static_cast<std::int64_t>(now_secs()));
}

namespace {

// `sql` prepared with `now` bound to ?1.
std::expected<Statement, DbError> prepare_at(Connection& conn, std::string_view sql, std::int64_t now) {
  // The statement is returned with ?1 already bound to `now`.
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt;
  if (const int rc = sqlite3_bind_int64(stmt->get(), 1, now); rc != SQLITE_OK) {
    return std::unexpected(DbError::from_connection(conn.get(), rc));
  }
  return stmt;
}

std::expected<bool, DbError> any_expired(Connection& conn, std::int64_t now) {
  auto stmt = prepare_at(conn, ANY_EXPIRED_SQL, now);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SELECT EXISTS always yields exactly one row, so any other step result is an error.
  if (const int rc = sqlite3_step(stmt->get()); rc != SQLITE_ROW) {
    return std::unexpected(DbError::from_connection(conn.get(), rc));
  }
  return sqlite3_column_int64(stmt->get(), 0) != 0;
}

}  // namespace

std::expected<void, DbError> purge_expired_at(Connection& conn, std::int64_t now) {
  // The delete takes the spool's write lock even when it finds nothing, which would queue every listing
  // behind the senders; a read first, which WAL never blocks, leaves the lock to them when nothing ended.
  auto any = any_expired(conn, now);
  if (!any) return std::unexpected(std::move(any.error()));
  if (!*any) return {};
  auto stmt = prepare_at(conn, PURGE_SQL, now);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // DELETE returns no rows, so a single step must end in SQLITE_DONE.
  if (const int rc = sqlite3_step(stmt->get()); rc != SQLITE_DONE) {
    return std::unexpected(DbError::from_connection(conn.get(), rc));
  }
  return {};
}

std::vector<SpoolRow> collect_spool_rows(Statement& stmt) {
  std::vector<SpoolRow> rows;
  sqlite3_stmt* s = stmt.get();
  // A failed step ends the listing quietly: the caller gets what could be read.
  while (sqlite3_step(s) == SQLITE_ROW) {
    // Rows whose id or created_at is not an integer are skipped, as are rows with a non-text or
    // non-UTF-8 from_id or body.
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 3) != SQLITE_INTEGER) continue;
    auto from_id = text_column(s, 1);
    if (!from_id) continue;
    auto body = text_column(s, 2);
    if (!body) continue;
    rows.push_back(SpoolRow{sqlite3_column_int64(s, 0), std::move(*from_id), std::move(*body),
                            sqlite3_column_int64(s, 3)});
  }
  return rows;
}

std::expected<std::vector<SpoolRow>, DbError> peek(const std::filesystem::path& dir) {
  // Each call opens its own connection. `stmt` is declared after `conn`, so it is finalized before
  // the connection closes on return.
  auto conn = open_spool(dir);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = purge_expired(*conn); !r) return std::unexpected(std::move(r.error()));
  // Expired rows were purged just above, so the listing never includes them.
  auto stmt = Statement::prepare(*conn, LIST_SQL);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_spool_rows(*stmt);
}

std::uint64_t secs_since_epoch(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) fatal("system clock before UNIX epoch");
  // duration_cast truncates toward zero, so 1.9 s after the epoch counts as 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t now_secs() {
  return secs_since_epoch(std::chrono::system_clock::now());
}

}  // namespace qim::store
