// The stand-in program's commands over the session store.
#include "qim_commands.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "event.hpp"
#include "fs.hpp"
#include "info.hpp"
#include "perch.hpp"
#include "text.hpp"

namespace qim::cli {
namespace {

constexpr std::string_view INSERT_SQL =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)";

// Ids pick folders under the data home, so anything but a plain folder name is refused.
std::expected<void, Refusal> check_id(std::string_view what, std::string_view id) {
  if (!sys::is_valid_utf8(id)) return std::unexpected(fmt::format("{} id is not valid UTF-8", what));
  if (auto fault = store::perch_id_fault(id)) return std::unexpected(fmt::format("{} {}", what, *fault));
  return {};
}

std::expected<void, Refusal> check_text(std::string_view what, std::string_view text) {
  if (!sys::is_valid_utf8(text)) return std::unexpected(fmt::format("{} is not valid UTF-8", what));
  return {};
}

// The text outlives the statement, so SQLite reads it where it is instead of copying it first.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

std::expected<std::int64_t, store::DbError> insert_message(store::Connection& conn, std::string_view from_id,
                                                           std::string_view body, std::int64_t created_at) {
  auto stmt = store::Statement::prepare(conn, INSERT_SQL);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  for (int rc : {bind_text(s, 1, from_id), bind_text(s, 2, body), sqlite3_bind_int64(s, 3, created_at)}) {
    if (rc != SQLITE_OK) return std::unexpected(store::DbError::from_connection(conn.get(), rc));
  }
  if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
    return std::unexpected(store::DbError::from_connection(conn.get(), rc));
  }
  return sqlite3_last_insert_rowid(conn.get());
}

std::expected<void, Refusal> send(const SendArgs& args) {
  if (auto ok = check_id("recipient", args.to); !ok) return ok;
  if (auto ok = check_id("sender", args.from); !ok) return ok;
  if (auto ok = check_text("the message", args.text); !ok) return ok;
  if (!args.session_id) return std::unexpected(Refusal("ZEM_SESSION_ID must hold the sender's session id"));

  const auto sender = store::read_info(store::perch_dir(args.from));
  if (!sender) return std::unexpected(fmt::format("sender {} has no session record", sys::quoted(args.from)));
  if (sender->session_id != *args.session_id) {
    return std::unexpected(
        fmt::format("ZEM_SESSION_ID does not match the session of sender {}", sys::quoted(args.from)));
  }
  const std::filesystem::path to_dir = store::perch_dir(args.to);
  if (!store::read_info(to_dir)) {
    return std::unexpected(fmt::format("recipient {} has no session record", sys::quoted(args.to)));
  }

  // Only a gateway session stands for a user, so only its --user-msg becomes a typed user message.
  // A plain text that reads as an envelope would let any sender pass off a typed event (a forged
  // user-msg among them), so such a text travels escaped inside an envelope of the plain type "msg".
  std::string envelope;
  if (args.user_msg && sender->state == "gateway") {
    const std::array<proto::Attr, 2> attrs{proto::Attr{"type", "user-msg"}, proto::Attr{"from", args.from}};
    envelope = proto::write_event(attrs, args.text);
  } else if (proto::parse_event(args.text)) {
    const std::array<proto::Attr, 2> attrs{proto::Attr{"type", "msg"}, proto::Attr{"from", args.from}};
    envelope = proto::write_event(attrs, args.text);
  }
  // A plain text goes in as it came, without a copy: messages can be many megabytes.
  const std::string_view body = envelope.empty() ? std::string_view(args.text) : std::string_view(envelope);

  auto conn = store::open_spool(to_dir);
  if (!conn)
    return std::unexpected(fmt::format("open the spool of {}: {}", args.to, conn.error().to_string()));
  const auto now = static_cast<std::int64_t>(store::now_secs());
  if (auto id = insert_message(*conn, args.from, body, now); !id) {
    return std::unexpected(fmt::format("store the message for {}: {}", args.to, id.error().to_string()));
  }
  return {};
}

std::expected<void, Refusal> bind(const BindArgs& args) {
  if (auto ok = check_id("session", args.id); !ok) return ok;
  if (auto ok = check_text("the adapter name", args.adapter); !ok) return ok;
  if (auto ok = check_text("the session id", args.session_id); !ok) return ok;

  const std::filesystem::path dir = store::perch_dir(args.id);
  if (auto made = sys::create_private_dirs(dir); !made) {
    return std::unexpected(fmt::format("create the perch of {}: {}", args.id, made.error().to_string()));
  }

  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  store::InfoJson info(args.id, fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now)), args.pid,
                       args.session_id, args.gateway ? "gateway" : "live_agent");
  info.adapter = args.adapter;
  if (auto written = store::write_info(dir, info); !written) {
    return std::unexpected(fmt::format("write the record of {}: {}", args.id, written.error().to_string()));
  }
  return {};
}

}  // namespace qim::cli
