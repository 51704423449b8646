// The spool database on real SQLite files: schema, migration, purge, listing, busy timeout and WAL switch.
#include "spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fatal.hpp"
#include "store_test_env.hpp"
#include "watchdog.hpp"

namespace qim::store {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// A plain connection beside the one under test, to set up and inspect the file.
Connection raw(const fs::path& file) {
  auto c = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

void exec(Connection& c, const std::string& sql) {
  auto r = c.execute(sql.c_str());
  ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
}

std::string query_text(Connection& c, const std::string& sql) {
  auto stmt = Statement::prepare(c, sql);
  if (!stmt) throw std::runtime_error(stmt.error().to_string());
  std::string out;
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
    if (!out.empty()) out += "|";
    const auto* t = sqlite3_column_text(stmt->get(), 0);
    out += t == nullptr ? "NULL" : reinterpret_cast<const char*>(t);
  }
  return out;
}

std::vector<std::int64_t> ids(const std::vector<SpoolRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

class Spool : public ::testing::Test {
 protected:
  void SetUp() override { env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", std::nullopt); }

  // A current spool still in rollback-journal mode, holding one row, read by a peer whose open read
  // transaction keeps a shared lock: the switch to WAL cannot get the file to itself.
  Connection hold_rollback_spool() {
    fs::create_directories(perch);
    auto holder = raw(db);
    exec(holder, std::string(CREATE_MESSAGES_SQL));
    exec(holder, std::string(CREATE_WAN_SEEN_SQL));
    exec(holder, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'kept', 1)");
    exec(holder, "BEGIN");
    EXPECT_EQ(query_text(holder, "SELECT body FROM messages"), "kept");
    return holder;
  }

  EnvGuard env;
  testing::TestDir tmp;
  fs::path perch = tmp.path() / "zemhold" / "s1";
  fs::path db = perch / "spool.db";
};

TEST(SpoolSchema, StatementsAreByteForByte) {
  EXPECT_EQ(CREATE_MESSAGES_SQL.size(), 355u);
  EXPECT_EQ(CREATE_WAN_SEEN_SQL.size(), 118u);
  EXPECT_EQ(CREATE_MESSAGES_SQL.find('\r'), std::string_view::npos);
  EXPECT_FALSE(CREATE_MESSAGES_SQL.ends_with('\n'));
  EXPECT_TRUE(CREATE_MESSAGES_SQL.ends_with("\n        )"));
  EXPECT_TRUE(CREATE_WAN_SEEN_SQL.starts_with("CREATE TABLE IF NOT EXISTS wan_seen (\n            op_id"));
  EXPECT_EQ(SPOOL_OPEN_FLAGS,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

TEST_F(Spool, FirstPeekCreatesFolderFileAndTables) {
  auto rows = peek(perch);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE(rows->empty());
  ASSERT_TRUE(fs::is_regular_file(db));
  auto c = raw(db);
  EXPECT_EQ(query_text(c,
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name"),
            "messages|wan_seen");
  // SQLite keeps the statement's text without its "IF NOT EXISTS".
  std::string stored(CREATE_MESSAGES_SQL);
  stored.erase(stored.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(query_text(c, "SELECT sql FROM sqlite_master WHERE name = 'messages'"), stored);
  EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
}

TEST_F(Spool, ReopenChangesNothing) {
  ASSERT_TRUE(open_spool(perch));
  std::string before;
  {
    auto c = raw(db);
    exec(c, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 5)");
    before = query_text(c, "SELECT sql FROM sqlite_master ORDER BY name");
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(open_spool(perch));
  auto c = raw(db);
  EXPECT_EQ(query_text(c, "SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(query_text(c, "SELECT from_id || body || created_at || delivered FROM messages"), "aone50");
}

TEST_F(Spool, LegacyTableGainsDeliveredAndDeferred) {
  fs::create_directories(perch);
  {
    auto c = raw(db);
    exec(c,
         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT "
         "NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)");
    exec(c, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'first', 1), ('b', 'second', 2)");
  }
  auto rows = peek(perch);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<SpoolRow>{{1, "a", "first", 1}, {2, "b", "second", 2}}));
  auto c = raw(db);
  EXPECT_EQ(query_text(c, "SELECT delivered || ',' || deferred FROM messages"), "0,0|0,0");
}

TEST_F(Spool, ListsUndeliveredInIdOrderSkippingUnreadableRows) {
  ASSERT_TRUE(open_spool(perch));
  {
    auto c = raw(db);
    exec(c,
         "INSERT INTO messages (id, from_id, body, created_at, delivered) VALUES "
         "(9, 'z', 'last', 90, 0), (3, 'c', 'third', 30, 0), (5, 'e', 'delivered', 50, 1), "
         "(4, 'd', x'6869', 40, 0), (6, 'f', 'time is text', 'soon', 0), "
         "(7, CAST(x'ff' AS TEXT), 'bad sender', 70, 0), (8, 'h', CAST(x'c328' AS TEXT), 80, 0), "
         "(1, 'a', '', 10, 0)");
  }
  auto rows = peek(perch);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<SpoolRow>{{1, "a", "", 10}, {3, "c", "third", 30}, {9, "z", "last", 90}}));
  // Listing marks nothing delivered.
  auto again = peek(perch);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rows);
}

TEST_F(Spool, PurgeDeletesOnlyEndedPositiveLifetimes) {
  auto conn = open_spool(perch);
  ASSERT_TRUE(conn);
  exec(*conn,
       "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds) VALUES "
       "(1, 'a', 'ttl10', 1000, 10), (2, 'a', 'never', 1000, 0), (3, 'a', 'negative', 1000, -5)");
  ASSERT_TRUE(purge_expired_at(*conn, 1010));
  EXPECT_EQ(query_text(*conn, "SELECT group_concat(id) FROM messages"), "1,2,3");
  ASSERT_TRUE(purge_expired_at(*conn, 1011));
  EXPECT_EQ(query_text(*conn, "SELECT group_concat(id) FROM messages"), "2,3");
  ASSERT_TRUE(purge_expired_at(*conn, INT64_MAX / 2));
  EXPECT_EQ(query_text(*conn, "SELECT group_concat(id) FROM messages"), "2,3");
  // The real clock is far past second 1011: peek purges before it lists.
  exec(*conn,
       "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds) VALUES (4, 'a', 'old', 1000, 10)");
  auto rows = peek(perch);
  ASSERT_TRUE(rows);
  EXPECT_EQ(ids(*rows), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(Spool, TableWithoutTtlFailsWithThePurgesError) {
  fs::create_directories(perch);
  {
    auto c = raw(db);
    exec(c, "CREATE TABLE messages (id INTEGER PRIMARY KEY, from_id TEXT, body TEXT, created_at INTEGER)");
  }
  auto rows = peek(perch);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), DbError::Kind::Sqlite);
  EXPECT_EQ(rows.error().primary_code(), SQLITE_ERROR);
  ASSERT_TRUE(rows.error().message());
  EXPECT_EQ(*rows.error().message(), "no such column: ttl_seconds");
  EXPECT_NE(rows.error().to_string().find("no such column: ttl_seconds"), std::string::npos);
}

TEST_F(Spool, PathThatIsAFileFailsInSqlite) {
  fs::create_directories(perch.parent_path());
  testing::write_bytes(perch, "not a folder");
  auto rows = peek(perch);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), DbError::Kind::Sqlite);
  EXPECT_EQ(rows.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_TRUE(fs::is_regular_file(perch));
}

TEST_F(Spool, FolderThatCannotBeCreatedIsAConversionFailure) {
  fs::create_directories(perch.parent_path());
  testing::write_bytes(perch, "a file in the way");
  auto conn = open_spool(perch / "nested" / "s1-w1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), DbError::Kind::Conversion);
  ASSERT_NE(conn.error().io_error(), nullptr);
  EXPECT_EQ(conn.error().io_error()->kind(), sys::IoErrorKind::NotADirectory);
  EXPECT_NE(conn.error().to_string().find(conn.error().io_error()->to_string()), std::string::npos);
}

TEST_F(Spool, UnreadableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  fs::create_directories(perch);
  ASSERT_TRUE(open_spool(perch));
  fs::permissions(perch, fs::perms::none);
  auto rows = peek(perch);
  fs::permissions(perch, fs::perms::owner_all);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), DbError::Kind::Sqlite);
}

TEST_F(Spool, FolderNamedLikeAUriIsOpenedAsAPath) {
  // With URI names enabled, "file:" at the start of the name would make SQLite read the rest as a URI.
  const fs::path odd = tmp.path() / "file:spool?mode=ro";
  ASSERT_TRUE(open_spool(odd));
  EXPECT_TRUE(fs::is_regular_file(odd / "spool.db"));

  EXPECT_EQ(sqlite_path("file:x?mode=memory/spool.db"), "./file:x?mode=memory/spool.db");
  EXPECT_EQ(sqlite_path("/abs/spool.db"), "/abs/spool.db");
  const auto old = fs::current_path();
  fs::current_path(tmp.path());
  auto rel = open_spool("file:rel?mode=memory");
  fs::current_path(old);
  ASSERT_TRUE(rel) << rel.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "file:rel?mode=memory" / "spool.db"));
}

TEST(CollectSpoolRows, FailedStepEndsTheListWithTheRowsSoFar) {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  // abs() of the smallest integer fails with "integer overflow" when the third row is stepped to.
  auto stmt =
      Statement::prepare(*c,
                         "SELECT column1, 'f', 'b', CASE column1 WHEN 3 THEN abs(-9223372036854775807 - 1) "
                         "ELSE column1 END FROM (VALUES (1), (2), (3), (4))");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(collect_spool_rows(*stmt), (std::vector<SpoolRow>{{1, "f", "b", 1}, {2, "f", "b", 2}}));
}

TEST(BusyTimeout, FromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {"250", 250},
      {"+250", 250},
      {"1", 1},
      {"2147483647", 2147483647},
      {"2147483648", 5000},
      {"18446744073709551616", 5000},
      {"0", 5000},
      {"+0", 5000},
      {"-1", 5000},
      {" 250", 5000},
      {"250 ", 5000},
      {"++250", 5000},
      {"+", 5000},
      {"", 5000},
      {"text", 5000},
      {"25O", 5000},
      {"\xff", 5000},
      {std::nullopt, 5000},
  };
  for (const auto& [value, ms] : cases) {
    EnvGuard env;
    env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", value);
    EXPECT_EQ(busy_timeout().count(), ms) << value.value_or("<unset>");
  }
}

TEST_F(Spool, WalSwitchGivesUpQuietlyWhileAnotherConnectionReads) {
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", "1");
  auto holder = hold_rollback_spool();

  std::vector<std::int64_t> pauses;
  auto conn = open_spool(perch, [&](std::chrono::milliseconds span) { pauses.push_back(span.count()); });
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_EQ(pauses.size(), WAL_ATTEMPTS);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i], static_cast<std::int64_t>(i % 10 + 5)) << i;
    total += pauses[i];
  }
  EXPECT_EQ(total, 1900);
  EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(query_text(*conn, "SELECT body FROM messages"), "kept");

  exec(holder, "COMMIT");
  pauses.clear();
  ASSERT_TRUE(
      configure_connection(*conn, [&](std::chrono::milliseconds span) { pauses.push_back(span.count()); }));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(query_text(*conn, "PRAGMA journal_mode"), "wal");
}

// The same hold at the default busy timeout: each attempt must answer busy at once, or the open waits
// the whole timeout 200 times over. Once the attempts end the busy timeout is in force: a write that
// meets the peer's lock waits for it instead of failing.
TEST_F(Spool, HeldRollbackSpoolOpensAtTheDefaultTimeoutAndThenWaitsForLocks) {
  auto holder = hold_rollback_spool();

  std::atomic<std::uint32_t> attempts{0};
  auto opening = std::async(
      std::launch::async, [&] { return open_spool(perch, [&](std::chrono::milliseconds) { ++attempts; }); });
  if (opening.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ADD_FAILURE() << "open_spool still waiting after 15 s, " << attempts << " attempts in";
    (void)holder.execute("COMMIT");  // lets the open end, so the test does too
  }
  auto conn = opening.get();
  ASSERT_TRUE(conn) << conn.error().to_string();
  EXPECT_EQ(attempts, WAL_ATTEMPTS);
  EXPECT_EQ(query_text(*conn, "SELECT body FROM messages"), "kept");

  // The peer's shared lock keeps this commit out until the peer lets go, 300 ms from now.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return holder.execute("COMMIT");
  });
  auto inserted = test::bounded(std::chrono::seconds(30), "the write behind a reader", [&] {
    return conn->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'later', 2)");
  });
  EXPECT_TRUE(inserted) << inserted.error().to_string();
  EXPECT_TRUE(release.get());
  EXPECT_EQ(query_text(*conn, "SELECT body FROM messages ORDER BY id"), "kept|later");
}

// A writer holding the write lock of a WAL spool does not hold up a listing that has nothing to purge;
// a listing that has something to purge waits for the lock and deletes it.
TEST_F(Spool, PeekTakesTheWriteLockOnlyToPurge) {
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", "5000");
  ASSERT_TRUE(peek(perch));
  auto writer = raw(db);
  exec(writer, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'live', 1, 0)");
  exec(writer, "BEGIN IMMEDIATE");
  exec(writer, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'ended', 1, 1)");

  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", "100");
  auto rows = peek(perch);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "live");

  exec(writer, "COMMIT");
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", "5000");
  exec(writer, "BEGIN IMMEDIATE");
  auto waiting = std::async(std::launch::async, [&] { return peek(perch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  exec(writer, "COMMIT");
  rows =
      test::bounded(std::chrono::seconds(30), "the listing behind a writer", [&] { return waiting.get(); });
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(query_text(writer, "SELECT body FROM messages ORDER BY id"), "live");
}

// A commit shows in the spool's commit mark, and only a commit: in WAL mode a transaction that grows
// its cache into the WAL changes nothing the mark reads until it commits; in rollback-journal mode each
// commit moves the database header's change counter on. A file that is empty or cut short reads as not
// found.
TEST_F(Spool, CommitMarkMovesOnCommitsOnly) {
  ASSERT_TRUE(peek(perch));
  auto observer = open_spool(perch);
  ASSERT_TRUE(observer);
  EXPECT_EQ(query_text(*observer, "SELECT count(*) FROM messages"), "0");
  auto mark = [&] { return commit_mark(observer->get(), true); };
  auto writer = raw(db);
  exec(writer, "PRAGMA cache_size = 8");
  const CommitMark empty = mark();
  EXPECT_TRUE(empty.db_found);
  ASSERT_TRUE(empty.wal_found) << "no WAL index";

  exec(writer, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1)");
  const CommitMark one = mark();
  EXPECT_NE(one, empty);
  EXPECT_GT(one.wal_last_frame, empty.wal_last_frame);

  exec(writer, "BEGIN IMMEDIATE");
  exec(writer, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'two', 2)");
  const CommitMark begun = mark();
  const auto wal_before = fs::file_size(db.string() + "-wal");
  for (int i = 0; i < 200; ++i) {
    exec(writer, "INSERT INTO messages (from_id, body, created_at) VALUES ('a', randomblob(4000), 3)");
  }
  ASSERT_GT(fs::file_size(db.string() + "-wal"), wal_before) << "the transaction never spilled into the WAL";
  EXPECT_EQ(mark(), begun) << "an uncommitted transaction showed as a commit";
  exec(writer, "COMMIT");
  EXPECT_NE(mark(), begun);

  auto rollback = raw(tmp.path() / "plain.db");
  EXPECT_EQ(commit_mark(rollback.get(), false), CommitMark{});
  exec(rollback, "CREATE TABLE t (x)");
  const CommitMark made = commit_mark(rollback.get(), false);
  EXPECT_TRUE(made.db_found);
  EXPECT_FALSE(made.wal_found);
  exec(rollback, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(commit_mark(rollback.get(), false).db_change_counter, made.db_change_counter + 1);
}

using Clock = std::chrono::steady_clock;
// When each commit of a writer began and when it had returned: the commit landed between the two.
using CommitSpans = std::vector<std::pair<Clock::time_point, Clock::time_point>>;

// The longest stretch of a wait from `start` in which none of `spans` (in order) can have landed, up to
// the last commit that began before `end`, or up to `end` itself with `to_end`.
Clock::duration longest_without_commit(const CommitSpans& spans, Clock::time_point start,
                                       Clock::time_point end, bool to_end) {
  Clock::duration longest{};
  Clock::time_point since = start;
  for (const auto& [began, returned] : spans) {
    if (returned < start) continue;
    if (began > end) break;
    longest = std::max(longest, returned - since);
    since = began;
  }
  return to_end ? std::max(longest, end - since) : longest;
}

// A connection that takes the write lock and keeps growing a transaction it never commits (its cache
// spilling into the WAL) is a stuck holder: a waiter fails after the busy timeout plus a little, with
// "database is locked", and stores nothing. A run counts when the WAL grew during the wait; one whose
// waiter, on a loaded machine, gave up far later than that is tried again, three runs at most.
TEST_F(Spool, GrowingUncommittedTransactionFailsTheWaiterAfterTheTimeout) {
  constexpr auto TIMEOUT = std::chrono::milliseconds(500);
  constexpr auto HOLDER_LIFE = std::chrono::seconds(10);
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", std::to_string(TIMEOUT.count()));
  ASSERT_TRUE(peek(perch));
  auto waiter = open_spool(perch);
  ASSERT_TRUE(waiter);
  const fs::path wal = db.string() + "-wal";
  bool counted = false;
  for (int run = 1; run <= 3 && !counted; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::atomic<bool> stop{false};
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
      auto grower = raw(db);
      exec(grower, "PRAGMA cache_size = 8");
      exec(grower, "BEGIN IMMEDIATE");
      exec(grower, "INSERT INTO messages (from_id, body, created_at) VALUES ('h', randomblob(4000), 1)");
      holding.set_value();
      const auto until = Clock::now() + HOLDER_LIFE;
      while (!stop && Clock::now() < until) {
        exec(grower, "INSERT INTO messages (from_id, body, created_at) VALUES ('h', randomblob(4000), 1)");
      }
      exec(grower, "ROLLBACK");
    });
    test::bounded(std::chrono::seconds(30), "the growing holder's start",
                  [&] { holding.get_future().wait(); });
    const auto wal_before = fs::file_size(wal);
    const auto start = Clock::now();
    auto refused =
        test::bounded(HOLDER_LIFE + std::chrono::seconds(30), "the write behind a growing holder", [&] {
          return waiter->execute(
              "INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'refused', 1)");
        });
    const auto waited = Clock::now() - start;
    const auto wal_after = fs::file_size(wal);
    stop = true;
    test::bounded(std::chrono::seconds(30), "the growing holder's end", [&] { holder.get(); });

    ASSERT_FALSE(refused) << "stored after waiting " << std::chrono::duration<double>(waited).count()
                          << " s, the holder's whole life";
    EXPECT_EQ(refused.error().primary_code(), SQLITE_BUSY);
    ASSERT_TRUE(refused.error().message());
    EXPECT_EQ(*refused.error().message(), "database is locked");
    EXPECT_GE(waited, TIMEOUT);
    if (wal_after <= wal_before) continue;                      // the holder did not grow the WAL meanwhile
    if (waited >= TIMEOUT + std::chrono::seconds(2)) continue;  // the waiter was kept off its CPU
    counted = true;
  }
  EXPECT_TRUE(counted) << "no run had the holder growing the WAL and the waiter on its CPU";
  EXPECT_EQ(query_text(*waiter, "SELECT count(*) FROM messages WHERE from_id = 'w'"), "0");
  EXPECT_EQ(query_text(*waiter, "SELECT count(*) FROM messages WHERE from_id = 'h'"), "0");
}

// Three writers commit every 50 ms, one after another with hardly a gap, against four sender loops that
// open a connection for each message as a sender does: no send is lost while commits land, though a
// send may wait longer than the busy timeout in all. A failed send counts against the spool only when
// its wait had no stretch of the timeout without a commit (on a loaded machine the writers may be kept
// off their CPUs that long, and then giving up is right). A run shows the rule once a send waited longer
// than the timeout and landed; runs are tried until one does, three at most.
TEST_F(Spool, CommittingWritersLoseNoSend) {
  constexpr auto TIMEOUT = std::chrono::milliseconds(300);
  constexpr auto HOLD = std::chrono::milliseconds(50);
  constexpr int WRITERS = 3;
  constexpr int SENDERS = 4;
  constexpr int SENDS = 6;
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", std::to_string(TIMEOUT.count()));
  ASSERT_TRUE(peek(perch));
  test::Watchdog dog(std::chrono::seconds(240), "the writers and senders of one spool");
  struct Send {
    Clock::time_point start;
    Clock::time_point end;
    std::string error;  // empty: it landed
  };
  int outlasted = 0;  // sends that landed after waiting longer than the timeout
  for (int run = 1; run <= 3 && outlasted == 0; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::atomic<bool> stop{false};
    std::mutex m;
    CommitSpans spans;
    std::vector<Send> sends;
    std::vector<std::future<void>> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.push_back(std::async(std::launch::async, [&] {
        auto conn = open_spool(perch);
        if (!conn) return;
        while (!stop) {
          if (!conn->execute("BEGIN IMMEDIATE")) continue;
          std::this_thread::sleep_for(HOLD);
          const auto began = Clock::now();
          const bool ok =
              conn->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'writer', 1)") &&
              conn->execute("COMMIT");
          if (!ok) {
            (void)conn->execute("ROLLBACK");
            continue;
          }
          std::lock_guard lock(m);
          spans.emplace_back(began, Clock::now());
        }
      }));
    }
    std::vector<std::future<void>> senders;
    for (int s = 0; s < SENDERS; ++s) {
      senders.push_back(std::async(std::launch::async, [&, s] {
        for (int i = 0; i < SENDS; ++i) {
          Send send{Clock::now(), {}, {}};
          const std::string sql = fmt::format(
              "INSERT INTO messages (from_id, body, created_at) VALUES ('s', 'send {} of {}', 1)", i, s);
          auto conn = open_spool(perch);
          auto stored =
              conn ? conn->execute(sql.c_str()) : std::expected<void, DbError>(std::unexpected(conn.error()));
          send.end = Clock::now();
          if (!stored) send.error = stored.error().to_string();
          std::lock_guard lock(m);
          sends.push_back(send);
        }
      }));
    }
    for (auto& sender : senders) sender.get();
    stop = true;
    for (auto& writer : writers) writer.get();

    std::sort(spans.begin(), spans.end());
    int lost = 0;
    std::string first;
    for (const auto& send : sends) {
      if (send.error.empty()) {
        outlasted += send.end - send.start > TIMEOUT ? 1 : 0;
        continue;
      }
      if (longest_without_commit(spans, send.start, send.end, true) >= TIMEOUT) continue;
      if (lost++ == 0) {
        first = fmt::format("{} after {} s", send.error,
                            std::chrono::duration<double>(send.end - send.start).count());
      }
    }
    EXPECT_GT(spans.size(), 0u) << "the writers never committed";
    EXPECT_EQ(lost, 0) << "of " << SENDERS * SENDS << " sends, while commits landed; the first: " << first;
  }
  if (outlasted == 0) GTEST_SKIP() << "no send waited longer than the timeout in 3 runs";
}

// The same on a real spool. A writer that holds the lock and writes nothing fails a waiter after the
// timeout. A writer that keeps committing, longer than the timeout in all and with no gap a waiter could
// catch, only delays it: a run counts when the wait outlasted the timeout and the hog itself never went
// the timeout without a commit (on a loaded machine it may be kept off its CPU that long, and then
// giving up is right).
TEST_F(Spool, BusyTimeoutEndsAWaitOnAStuckLockOnly) {
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", "200");
  ASSERT_TRUE(peek(perch));
  auto waiter = open_spool(perch);
  ASSERT_TRUE(waiter);
  auto stuck = raw(db);
  exec(stuck, "BEGIN IMMEDIATE");
  auto refused = test::bounded(std::chrono::seconds(30), "the write behind a stuck lock", [&] {
    return waiter->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'refused', 1)");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().primary_code(), SQLITE_BUSY);
  exec(stuck, "COMMIT");

  // Each of the hog's transactions holds the lock 20 ms; between them it is free for microseconds.
  constexpr auto HOLD = std::chrono::milliseconds(20);
  constexpr auto TIMEOUT = std::chrono::milliseconds(600);
  env.set("QIM_REGISTRY_BUSY_TIMEOUT_MS", std::to_string(TIMEOUT.count()));
  waiter = open_spool(perch);
  ASSERT_TRUE(waiter);
  int counted = 0;
  int landed_rows = 0;
  const auto budget = Clock::now() + std::chrono::seconds(90);
  for (int run = 1; run <= 30 && counted == 0 && Clock::now() < budget; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    CommitSpans spans;
    auto hog = std::async(std::launch::async, [&] {
      auto busy = raw(db);
      for (int i = 0; i < 3 * TIMEOUT / HOLD && !stop; ++i) {
        if (!busy.execute("BEGIN IMMEDIATE")) break;  // the waiter got in
        std::this_thread::sleep_for(HOLD);
        const auto began = Clock::now();
        if (!busy.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('h', 'hog', 1)") ||
            !busy.execute("COMMIT")) {
          break;
        }
        spans.emplace_back(began, Clock::now());
        ++commits;
      }
    });
    // A hog that never commits fails the test instead of hanging it.
    const auto first = Clock::now() + std::chrono::seconds(10);
    while (commits == 0 && Clock::now() < first) std::this_thread::yield();
    ASSERT_GT(commits, 0) << "the hog never committed";
    // Into the hog's next transaction, not the gap before it.
    std::this_thread::sleep_for(HOLD / 2);
    const auto start = Clock::now();
    auto landed = test::bounded(std::chrono::seconds(60), "the write behind a committing hog", [&] {
      return waiter->execute("INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'landed', 1)");
    });
    const auto end = Clock::now();
    stop = true;
    hog.get();
    landed_rows += landed ? 1 : 0;

    // The longest stretch of the wait in which no commit of the hog can have landed.
    const Clock::duration longest = longest_without_commit(spans, start, end, !landed);
    if (longest >= TIMEOUT) continue;  // the hog stalled: this run shows nothing
    EXPECT_TRUE(landed) << landed.error().to_string() << " after waiting "
                        << std::chrono::duration<double>(end - start).count() << " s while the hog committed";
    if (landed && end - start > TIMEOUT) ++counted;
  }
  if (counted == 0) GTEST_SKIP() << "no run had a wait that outlasted the timeout with the hog on its CPU";
  EXPECT_EQ(query_text(*waiter, "SELECT count(*) FROM messages WHERE from_id = 'w'"),
            std::to_string(landed_rows));
}

TEST(DbErrorText, NamesCodeAndMessage) {
  auto e = DbError::sqlite(SQLITE_BUSY_SNAPSHOT, "database is locked");
  EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
  EXPECT_EQ(e.extended_code(), SQLITE_BUSY_SNAPSHOT);
  EXPECT_EQ(e.io_error(), nullptr);
  EXPECT_EQ(e.to_string(), fmt::format("database is locked (SQLite code 5, extended code {}: {})",
                                       SQLITE_BUSY_SNAPSHOT, sqlite3_errstr(SQLITE_BUSY_SNAPSHOT)));
  EXPECT_EQ(DbError::sqlite(SQLITE_CANTOPEN, std::nullopt).to_string(),
            "SQLite code 14, extended code 14: unable to open database file");
}

TEST(NowSecs, WholeSecondsSinceTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(secs_since_epoch(system_clock::time_point(milliseconds(1999))), 1u);
  EXPECT_EQ(secs_since_epoch(system_clock::time_point()), 0u);
  const auto before =
      static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  const auto now = now_secs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 1);
  try {
    (void)secs_since_epoch(system_clock::time_point(-milliseconds(1)));
    ADD_FAILURE() << "no fatal error";
  } catch (const Fatal& e) {
    EXPECT_STREQ(e.what(), "system clock before UNIX epoch");
  }
}

}  // namespace
}  // namespace qim::store
