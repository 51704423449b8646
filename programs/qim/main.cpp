// qim.exe, the stand-in for the platform's command-line program: `send` and `api ... bind`, exactly the
// command lines the end-to-end test drives.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "env.hpp"
#include "fatal.hpp"
#include "qim_commands.hpp"

namespace {

// Reads straight into the text: input redirected from a file fills one buffer of the file's size. A pipe
// fills a buffer that grows when full, eightfold while small: each growth copies what arrived into fresh
// pages, and fresh pages cost more than the copy, so few growths keep a large message near one pass.
// Pages reserved and not yet filled are never touched, so what stays in memory follows what arrived.
std::optional<std::string> read_stdin() {
  constexpr std::size_t MIN_READ = 65536;
  constexpr std::size_t FAST_GROWTH_BELOW = std::size_t{32} << 20;
  std::string text;
  struct stat st {};
  const bool sized = ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // One byte more than the file, so that the read that finds its end needs no growth.
  text.reserve(sized ? static_cast<std::size_t>(st.st_size) + 1 : MIN_READ);
  for (;;) {
    if (text.size() == text.capacity()) {
      const std::size_t factor = text.capacity() < FAST_GROWTH_BELOW ? 8 : 2;
      text.reserve(factor * text.capacity());
    }
    const std::size_t used = text.size();
    ssize_t n = 0;
    text.resize_and_overwrite(text.capacity(), [&](char* data, std::size_t room) {
      n = ::read(STDIN_FILENO, data + used, room - used);
      return used + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n == 0) return text;
    if (n < 0 && errno != EINTR) return std::nullopt;
  }
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "qim: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Stand-in for the platform's command-line program", "qim.exe"};
  // Set before the subcommands are added: they copy it.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qim: " + std::string(e.what()) + " (see --help)\n";
  });
  app.require_subcommand(1);

  qim::cli::SendArgs send;
  auto* send_cmd = app.add_subcommand("send", "Send standard input to a session's spool");
  send_cmd->add_option("to", send.to, "Recipient's perch id")->required();
  send_cmd->add_option("--from", send.from, "Sender's perch id")->required();
  send_cmd->add_flag("--user-msg", send.user_msg, "Send as a user message");

  std::string adapter;
  auto* api_cmd = app.add_subcommand("api", "Session bookkeeping");
  api_cmd->add_option("--adapter", adapter, "Adapter name")->required();
  api_cmd->require_subcommand(1);
  qim::cli::BindArgs bind;
  std::string type;
  auto* bind_cmd = api_cmd->add_subcommand("bind", "Write a session's record");
  bind_cmd->add_option("id", bind.id, "Perch id")->required();
  bind_cmd->add_option("--set-session-id", bind.session_id, "Session id")->required();
  bind_cmd->add_option("--type", type, "Session type")->check(CLI::IsMember({"gateway"}));

  CLI11_PARSE(app, argc, argv);

  try {
    if (send_cmd->parsed()) {
      // Read the whole input before any check, so a refused sender never leaves its writer on a broken pipe.
      auto text = read_stdin();
      if (!text) return refuse("cannot read the message from standard input");
      send.text = std::move(*text);
      send.session_id = qim::sys::env_var("ZEM_SESSION_ID");
      if (auto sent = qim::cli::send(send); !sent) return refuse(sent.error());
      return 0;
    }
    bind.adapter = adapter;
    bind.gateway = type == "gateway";
    // The record describes the session that asked for the bind, not this short-lived helper.
    bind.pid = static_cast<std::uint32_t>(::getppid());
    if (auto bound = qim::cli::bind(bind); !bound) return refuse(bound.error());
    return 0;
  } catch (const qim::Fatal& e) {
    return refuse(e.what());
  }
}
