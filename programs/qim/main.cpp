// qim.exe, the stand-in for the platform's command-line program: `send` and `api ... bind`, exactly the
// command lines the end-to-end test drives.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <string>

#include "env.hpp"
#include "fatal.hpp"
#include "qim_commands.hpp"

namespace {

std::optional<std::string> read_stdin() {
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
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
