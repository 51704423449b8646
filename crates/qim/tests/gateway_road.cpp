// The gateway test's road, step by step; each check ends the test with its own message.
#include "gateway_road.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon_start.hpp"
#include "event.hpp"
#include "fatal.hpp"
#include "fs.hpp"
#include "info.hpp"
#include "manifest.hpp"
#include "peers.hpp"
#include "perch.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace qim::e2e {

namespace {

// How a failed check shows the values it compared.
std::string shown(const std::string& v) {
  return sys::quoted(v);
}
std::string shown(int v) {
  return std::to_string(v);
}

template <class T>
std::string shown(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", shown(*v)) : "None";
}

std::string shown(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + shown(v[i]);
  return out + "]";
}

// Fails unless found == expected, showing both values, under `words` when the check has words of its own.
template <class T>
void check_eq(const T& found, const T& expected, std::string_view words = {}) {
  if (found == expected) return;
  std::string values = fmt::format("  found: {}\nexpected: {}", shown(found), shown(expected));
  fatal(words.empty() ? values : fmt::format("{}\n{}", words, values));
}

// A value the road cannot go on without; its absence carries no words of the step's own.
template <class T>
T& present(std::optional<T>& value) {
  if (!value) fatal("expected a value, found none");
  return *value;
}

std::string read_utf8_file(const std::filesystem::path& path) {
  auto text = sys::read_file(path);
  if (!text) fail_with("read mock-gateway manifest", describe(text.error()));
  if (!sys::is_valid_utf8(*text))
    fail_with("read mock-gateway manifest",
              describe(sys::IoError(sys::IoErrorKind::InvalidData, "stream did not contain valid UTF-8")));
  return std::move(*text);
}

// The type of an event body, or nothing when the body is no envelope.
std::optional<std::string> event_kind(std::string_view body) {
  std::optional<proto::Event> event = proto::parse_event(body);
  if (!event) return std::nullopt;
  return event->kind;
}

}  // namespace

void run_gateway_road(const RoadInputs& inputs) {
  // Steps 1 to 3: the lock, the temporary data home, QIM_HOME.
  DataHome home = enter_data_home();
  // Step 4: the daemon listens under the name derived from the temporary data home.
  start_seed_daemon();
  // Steps 5 and 6.
  const ProgramPaths paths = program_paths(inputs.qim_exe);

  // Steps 7 and 8.
  std::optional<runtime::Manifest> manifest;
  {
    const std::string text = read_utf8_file(inputs.manifest);
    auto parsed = runtime::Manifest::parse(text);
    if (!parsed) fail_with("mock-gateway manifest valid", parsed.error().to_string());
    manifest = std::move(*parsed);
  }

  // Step 9.
  check_eq(manifest->adapter.hostable_types, std::vector<std::string>{"Gateway"},
           "the gateway adapter declares the Gateway hostable type");

  // Steps 10 and 11: the mock session in place of the role's own program, its other settings kept.
  const std::string command =
      "\"" + path_text(paths.mock_session) +
      "\" --id {id} --session-id {session_id} --type gateway --mock-adapter mock-gateway "
      "--qim \"" +
      path_text(paths.qim) + "\"";
  present(manifest->session.self).command = command;

  // Steps 12 to 14.
  const runtime::AdapterRuntime adapter_runtime(std::move(*manifest));
  manifest.reset();
  const runtime::RoleOutput output = [&] {
    auto run = adapter_runtime.run("self", vars({{"id", "ruravuze-gw"}, {"session_id", "sid-gw-1"}}),
                                   inputs.run_timeout);
    if (!run) fail_with("spawn mock gateway", run.error().to_string());
    return std::move(*run);
  }();
  if (!output.success()) {
    std::optional<int> code = output.code;
    fatal(fmt::format("mock-gateway session failed: code={}\nstdout={}\nstderr={}", shown(code),
                      output.stdout, output.stderr));
  }

  // Steps 15 to 17: the record that the programs, not the test, wrote.
  const std::filesystem::path gateway_dir = store::perch_dir("ruravuze-gw", std::nullopt);
  const std::optional<store::InfoJson> gateway = store::read_info(gateway_dir);
  if (!gateway) fatal("gateway info.json after bind");
  check_eq(gateway->session_id, std::string("sid-gw-1"));
  check_eq(gateway->state, std::string("gateway"), "a Gateway binds with its open-type tag");

  // Steps 18 to 22: the gateway's --user-msg arrives as a typed envelope.
  const std::filesystem::path first_peer = make_peer("peer-of-gateway");
  if (!qim_send(paths.qim, home.path(), "peer-of-gateway", "ruravuze-gw", "sid-gw-1", "ship it now"))
    fatal("send from the gateway succeeds");
  const std::string first_body = first_spooled_body(first_peer);
  const std::optional<proto::Event> event = proto::parse_event(first_body);
  if (!event) fatal("the gateway's user-msg spooled as a typed envelope");
  check_eq(event->kind, std::optional<std::string>("user-msg"),
           fmt::format("Gateway origin \u2192 user-msg HONORED, got body: {}", shown(first_body)));
  check_eq(event->body, std::string("ship it now"));

  // Steps 23 to 25: bind an ordinary agent, with the test's own standard streams.
  {
    sys::Command bind(paths.qim);
    no_window(bind)
        .args({"api", "--adapter", "mock", "bind", "ordinary-agent", "--set-session-id", "sid-agent-1"})
        .env("QIM_HOME", home.path().string());
    auto child = bind.spawn();
    if (!child) fail_with("bind agent", describe(child.error()));
    auto status = child->wait();
    if (!status) fail_with("bind agent", describe(status.error()));
    if (!status->success()) fatal("agent bind");
  }
  const std::filesystem::path agent_dir = store::perch_dir("ordinary-agent", std::nullopt);
  {
    std::optional<store::InfoJson> agent = store::read_info(agent_dir);
    check_eq(present(agent).state, std::string("live_agent"));
  }

  // Steps 26 to 29: the agent's message is accepted and rides as the plain text.
  const std::filesystem::path second_peer = make_peer("peer-of-agent");
  if (!qim_send(paths.qim, home.path(), "peer-of-agent", "ordinary-agent", "sid-agent-1", "do this"))
    fatal("send from the agent succeeds (degraded, never rejected)");
  const std::string second_body = first_spooled_body(second_peer);
  if (event_kind(second_body) == std::optional<std::string>("user-msg"))
    fatal(fmt::format("agent-family origin \u2192 user-msg RE-STAMPED (not a user-msg envelope), got: {}",
                      shown(second_body)));
  check_eq(second_body, std::string("do this"), "the plain body rides as msg");
  // Step 30: values are released in reverse order of creation, the data home before the lock.
}

}  // namespace qim::e2e
