// mock-session.exe, the stand-in for a mock gateway session: it binds itself as a gateway session through
// the given qim.exe, else the one beside it, and exits with that program's status.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "perch.hpp"
#include "process.hpp"

int main(int argc, char** argv) {
  CLI::App app{"Stand-in mock session: binds itself as a gateway session", "mock-session.exe"};
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "mock-session: " + std::string(e.what()) + " (see --help)\n";
  });
  std::string id, session_id, type, adapter, qim;
  app.add_option("--id", id, "Perch id")->required();
  app.add_option("--session-id", session_id, "Session id")->required();
  app.add_option("--type", type, "Session type")->required()->check(CLI::IsMember({"gateway"}));
  app.add_option("--mock-adapter", adapter, "Adapter name")->required();
  app.add_option("--qim", qim, "Path of qim.exe (default: the qim.exe beside this program)");
  CLI11_PARSE(app, argc, argv);
  // The id picks the perch that qim.exe writes: refuse here what must never reach the data home.
  if (auto fault = qim::store::perch_id_fault(id)) {
    std::fprintf(stderr, "mock-session: %s\n", fault->c_str());
    return 1;
  }
  // Installed programs lie side by side, as the adapter's manifest expects when it names no qim.exe.
  if (qim.empty()) {
    std::error_code ec;
    qim = (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "qim.exe").string();
    if (ec) {
      std::fprintf(stderr, "mock-session: find the folder of this program: %s\n", ec.message().c_str());
      return 1;
    }
  }

  auto child =
      qim::sys::Command(qim)
          .args({"api", "--adapter", adapter, "bind", id, "--set-session-id", session_id, "--type", type})
          .creation_flags(qim::sys::CREATE_NO_WINDOW)
          .spawn();
  if (!child) {
    std::fprintf(stderr, "mock-session: start %s: %s\n", qim.c_str(), child.error().to_string().c_str());
    return 1;
  }
  auto status = child->wait();
  if (!status) {
    std::fprintf(stderr, "mock-session: wait for %s: %s\n", qim.c_str(), status.error().to_string().c_str());
    return 1;
  }
  if (status->code) return *status->code;
  std::fprintf(stderr, "mock-session: %s ended by signal %d\n", qim.c_str(), status->signal.value_or(0));
  return 1;
}
