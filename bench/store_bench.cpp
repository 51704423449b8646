// Store benchmarks, each beside its baseline: peek of a 100,000-row spool against a bare sqlite3 SELECT
// loop over the same file, and write_info + read_info against writing and reading the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "info.hpp"
#include "spool.hpp"
#include "tempdir.hpp"

namespace {

using qim::store::SpoolRow;

constexpr int SPOOL_ROWS = 100'000;

// One spool for every case, filled once.
struct SpoolFile {
  qim::sys::TempDir dir;
  std::filesystem::path perch;

  // The member order matters: dir is declared before perch and so is built first, and perch's
  // initializer reads dir.path().
  SpoolFile() : dir(make_dir()), perch(dir.path() / "s1") {
    auto conn = qim::store::open_spool(perch);
    if (!conn) throw std::runtime_error(conn.error().to_string());
    // The inserts run inside one transaction that commits once at the end, not as 100,000 separate
    // commits.
    exec(*conn, "BEGIN");
    auto stmt = qim::store::Statement::prepare(
        *conn, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)");
    if (!stmt) throw std::runtime_error(stmt.error().to_string());
    for (int i = 0; i < SPOOL_ROWS; ++i) {
      // i % 17 gives 17 distinct senders; row 20, for example, gets "sender-3".
      const std::string from = "sender-" + std::to_string(i % 17);
      const std::string body = "message number " + std::to_string(i) + " with a body of ordinary length";
      // SQLITE_TRANSIENT makes sqlite take its own copy, because from and body are destroyed at
      // the end of each iteration.
      sqlite3_bind_text(stmt->get(), 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt->get(), 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
      // created_at rises by one per row, so row 5 gets 1,700,000,005.
      sqlite3_bind_int64(stmt->get(), 3, 1'700'000'000 + i);
      if (sqlite3_step(stmt->get()) != SQLITE_DONE) throw std::runtime_error("insert failed");
      // Reset returns the statement to its start so it can be stepped again; the next iteration's
      // binds replace these values.
      sqlite3_reset(stmt->get());
    }
    exec(*conn, "COMMIT");
  }

  // Throws instead of returning an error, so it can be used in SpoolFile's member initializer
  // list; the info cases reuse it for their own directories.
  static qim::sys::TempDir make_dir() {
    auto d = qim::sys::TempDir::create("qim-bench-");
    if (!d) throw std::runtime_error(d.error().to_string());
    return std::move(*d);
  }
  static void exec(qim::store::Connection& c, const char* sql) {
    if (!c.execute(sql)) throw std::runtime_error(sql);
  }
};

// A function-local static, built on the first call. Each case calls it before its timed loop, so
// the 100,000-row fill is never timed.
SpoolFile& spool() {
  static SpoolFile file;
  return file;
}

void BM_Peek(benchmark::State& state) {
  const auto& perch = spool().perch;
  for (auto _ : state) {
    auto rows = qim::store::peek(perch);
    // A failed peek or a row count other than SPOOL_ROWS marks the run as failed.
    if (!rows || rows->size() != SPOOL_ROWS) state.SkipWithError("peek failed");
    benchmark::DoNotOptimize(rows);
  }
  // Counts rows rather than calls, so the reported rate is in rows per second.
  state.SetItemsProcessed(state.iterations() * SPOOL_ROWS);
}
BENCHMARK(BM_Peek)->Unit(benchmark::kMillisecond);

// The least work for the same listing: open, one SELECT, copy each row out, close.
void BM_BareSelectBaseline(benchmark::State& state) {
  // The baseline reads the database file inside the spool directory directly.
  const std::string file = (spool().perch / "spool.db").string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Opening and closing the database happen inside the timed loop, so every iteration pays for
    // them.
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // Filter and order: undelivered rows in ascending id. The count check below expects every
    // inserted row to come back.
    sqlite3_prepare_v2(
        db, "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
        &stmt, nullptr);
    std::vector<SpoolRow> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Text is copied using the length from sqlite3_column_bytes, so the copy does not stop at
      // the first NUL.
      rows.push_back(SpoolRow{sqlite3_column_int64(stmt, 0),
                              std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1))),
                              std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2))),
                              sqlite3_column_int64(stmt, 3)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The row count is the only check on open, prepare and step.
    if (rows.size() != SPOOL_ROWS) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * SPOOL_ROWS);
}
BENCHMARK(BM_BareSelectBaseline)->Unit(benchmark::kMillisecond);

qim::store::InfoJson sample_info() {
  qim::store::InfoJson info("gateway-1", "2024-05-01T10:00:00Z", 4242, "sid-0123456789", "gateway");
  info.parent_pid = 17;
  info.cwd = "/home/user/project";
  info.last_active_ms = 1'714'557'600'000;
  info.adapter = "mock-gateway";
  info.controllable = true;
  return info;
}

void BM_InfoRoundTrip(benchmark::State& state) {
  // A fresh temporary directory of its own, separate from the shared spool.
  auto dir = SpoolFile::make_dir();
  const auto info = sample_info();
  for (auto _ : state) {
    if (!qim::store::write_info(dir.path(), info)) state.SkipWithError("write failed");
    auto back = qim::store::read_info(dir.path());
    if (!back) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_InfoRoundTrip);

// The same bytes written to a file and read back: no JSON, no temporary file, no rename.
void BM_PlainFileRoundTripBaseline(benchmark::State& state) {
  auto dir = SpoolFile::make_dir();
  // The file's content is info_to_string's text for the same sample, so both round-trip cases
  // carry identical content.
  const std::string bytes = *qim::store::info_to_string(sample_info());
  const std::string file = (dir.path() / "info.json").string();
  // The buffer is one byte longer than the content. A file holding extra bytes fills all size + 1
  // bytes, n no longer equals bytes.size(), and the check fails.
  std::string back(bytes.size() + 1, '\0');
  for (auto _ : state) {
    // O_TRUNC empties the file first, so each iteration writes into an empty file.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, back.data(), back.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_PlainFileRoundTripBaseline);

}  // namespace

BENCHMARK_MAIN();
