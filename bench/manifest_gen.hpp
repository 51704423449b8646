// A large, valid adapter manifest for benchmarks: the fixed tables of a shell adapter, then thousands of
// capability, environment, hook, hint and profile tables, written with the whole range of TOML forms.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

// Grows the manifest round by round until it holds at least `approx_bytes` bytes; the result is the
// same for the same size.
inline std::string generate_large_manifest(std::size_t approx_bytes) {
  // The size is checked only at the start of each round, so the text can pass approx_bytes by up
  // to one round; the extra 4096 covers that in most cases. Nothing varies between calls, so the
  // same size always gives the same text.
  std::string out;
  out.reserve(approx_bytes + 4096);
  auto add = [&out](std::string_view s) { out += s; };
  // The fixed tables use literal strings, a commented array with a trailing comma, inline tables,
  // a multi-line string with line-ending backslashes, underscored and hex integers, dotted keys
  // and empty arrays.
  add("# Generated adapter manifest.\n"
      "[adapter]\n"
      "name = \"bench-shell\"\n"
      "kind = \"shell\"\n"
      "version = \"1.4.2\"\n"
      "min_qim_core_version = '0.9.0'\n"
      "hostable_types = [\"Gateway\", \"Worker\"]\n"
      "host_binaries = [\n  \"bench-host\",  # primary\n  \"bench-host-helper\",\n]\n"
      "\n"
      "[session]\n"
      "commune_dir = 'C:\\Users\\bench\\commune'\n"
      "self = { command = \"bench-host --id {id} --session {session_id}\", detach = false }\n"
      "\n"
      "[session.resume]\n"
      "command = \"bench-host --resume {session_id}\"\n"
      "env_remove = [\"BENCH_TOKEN\", \"BENCH_DEBUG\"]\n"
      "recursion_guard_env = \"BENCH_GUARD\"\n"
      "\n"
      "[shell]\n"
      "spawn = \"\"\"\nbench-host \\\n  --shell \\\n  --quiet\"\"\"\n"
      "ephemeral = false\n"
      "broadcast = \"same-node\"\n"
      "command_receipt = { stdin = {} }\n"
      "close_timeout_ms = 15_000\n"
      "max_instances_per_owner = 0x10\n"
      "over_cap = \"reject\"\n"
      "sensory.types = [\"screen\", \"audio\"]\n"
      "drive.types = []\n"
      "\n"
      "[shell.tunnel]\n"
      "enable = true\n"
      "protocol = \"opaque-v2\"\n"
      "\n"
      "[inject]\n"
      "activity = [\"pty\", \"hook\"]\n"
      "idle = [{ relay = [] }, \"http\"]\n"
      "\n"
      "[message-idle-translation-binary]\n"
      "path = \"bin/idle-translate\"\n");

  static constexpr const char* approvals[] = {"none", "remembered", "always"};
  for (std::size_t i = 0; out.size() < approx_bytes; ++i) {
    const char* approval = approvals[i % 3];
    // In fmt, doubled braces print single ones, so args holds the literal text {target}.
    fmt::format_to(std::back_inserter(out),
                   "\n[shell.capabilities.cap_{0:05}]\n"
                   "args = [\"--target\", \"{{target}}\", \"--level={1}\"]\n"
                   "require_approval = \"{2}\"\n",
                   i, i % 7, approval);
    // Rounds whose index is a multiple of 3 have no class_key.
    if (i % 3 != 0) fmt::format_to(std::back_inserter(out), "class_key = 'class.{}'\n", i % 11);

    if (i % 2 == 0) {
      fmt::format_to(std::back_inserter(out),
                     "\n[env.BENCH_VAR_{0}]\n"
                     "direction = \"inject\"\n"
                     "value = \"value \\\"{0}\\\" with \\u00e9scapes\\tand tabs\"\n"
                     "channel = 'stdin'\n",
                     i);
    } else {
      fmt::format_to(std::back_inserter(out), "\n[env.BENCH_READ_{0}]\ndirection = {{ read = {{}} }}\n", i);
    }

    fmt::format_to(std::back_inserter(out),
                   "\n[hooks.\"on-event-{0}\"]\n"
                   "fires = \"event.{0}\"\n"
                   "reads = ['payload', 'context', \"meta\"]\n"
                   "can_inject = {1}\n",
                   i, i % 2 == 0 ? "true" : "false");

    // Each round appends one more entry to the hints array of tables, with a multi-line literal
    // string; regex is true every fifth round.
    fmt::format_to(std::back_inserter(out),
                   "\n[[hints]]\n"
                   "keywords = [\"alpha{0}\", \"beta{0}\",\n  \"gamma{0}\"]\n"
                   "text = '''\nWhen the user asks about item {0},\nanswer with the short form.'''\n"
                   "regex = {1}\n",
                   i, i % 5 == 0 ? "true" : "false");

    // Every fourth round adds a profile with an exponent float, an offset date-time, local times,
    // mixed nested arrays with -inf, and a subtable. For example, i = 4 gives weight 4.25e-1,
    // retries 4 and day 05; the day is 1 + i % 28, so it stays between 01 and 28.
    if (i % 4 == 0) {
      fmt::format_to(std::back_inserter(out),
                     "\n[profiles.profile_{0}]\n"
                     "weight = {1}.25e-1\n"
                     "retries = {2}\n"
                     "since = 2024-01-{3:02}T08:30:00Z\n"
                     "window = {{ start = 08:00:00, end = 17:30:00.5 }}\n"
                     "matrix = [[1, 2, 3], [4.5, -inf], [\"x\", {{ y = 1 }}]]\n"
                     "\n[profiles.profile_{0}.limits]\n"
                     "cpu = 0.75\n"
                     "memory_mb = 1_024\n"
                     "paths.read = [\"/data/{0}\", \"/tmp\"]\n"
                     "paths.write = []\n",
                     i, i % 9, i % 13, 1 + i % 28);
    }
  }
  return out;
}
