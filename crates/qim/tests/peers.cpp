// Peer perches, sends through qim.exe, and spool reads, each failing the test with its step's words.
#include "peers.hpp"

#include <unistd.h>

#include <optional>

#include "fatal.hpp"
#include "fixture.hpp"
#include "fs.hpp"
#include "info.hpp"
#include "perch.hpp"
#include "process.hpp"
#include "spool.hpp"

namespace qim::e2e {

// Places the perch with store::perch_dir and creates it privately, keeping any folder already
// there along with its files, then writes a record naming `id` with this process's pid, session
// "peer-sess" and state "ready_agent". Any failure ends the test with the error's own description.
std::filesystem::path make_peer(std::string_view id) {
  std::filesystem::path dir = store::perch_dir(id);
  if (auto made = sys::create_private_dirs(dir); !made) fatal(describe(made.error()));
  const store::InfoJson info(std::string(id), "now", static_cast<std::uint32_t>(::getpid()), "peer-sess",
                             "ready_agent");
  if (auto written = store::write_info(dir, info); !written) fatal(describe(written.error()));
  return dir;
}

bool qim_send(const std::filesystem::path& qim, const std::filesystem::path& home, std::string_view to,
              std::string_view from, std::string_view session_id, std::string_view text) {
  // Holds the child beyond the scope in which its Command is built and spawned.
  std::optional<sys::Child> started;
  {
    sys::Command command(qim);
    no_window(command)
        .args({"send", std::string(to), "--from", std::string(from), "--user-msg"})
        .env("QIM_HOME", home.string())
        .env("ZEM_SESSION_ID", std::string(session_id))
        .stdin_mode(sys::Stdio::Piped)
        .stdout_mode(sys::Stdio::Piped)
        .stderr_mode(sys::Stdio::Piped);
    auto child = command.spawn();
    // A program that cannot start ends the test as "spawn qim send: " followed by the error, not
    // as a false return.
    if (!child) fail_with("spawn qim send", describe(child.error()));
    started.emplace(std::move(*child));
  }
  sys::Child& child = *started;
  // On a failure below the child is left running: the test never ends it.
  if (auto written = child.stdin_pipe()->write_all(text); !written) fatal(describe(written.error()));
  // Closing standard input gives the child end of input; a child that reads to the end would
  // otherwise never exit, and the wait below would never return.
  child.stdin_pipe()->close();
  // Collects both piped outputs while waiting, so a child that fills stdout and stderr before
  // reading its input can still finish; the output itself is not looked at.
  auto output = child.wait_with_output();
  if (!output) fail_with("send output", describe(output.error()));
  return output->status.success();
}

// store::peek gives the undelivered rows in id order; a folder without a spool gets an empty one,
// so an empty or new folder fails as "a spooled row", and only an unreadable spool fails as "peek:
// ...".
std::string first_spooled_body(const std::filesystem::path& folder) {
  auto rows = store::peek(folder);
  if (!rows) fail_with("peek", rows.error().to_string());
  if (rows->empty()) fatal("a spooled row");
  return rows->front().body;
}

}  // namespace qim::e2e
