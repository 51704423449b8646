// The adapter manifest: the typed model of `manifest.toml`, its reading from TOML text and the rules that
// relate its keys to one another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "toml.hpp"

namespace qim::runtime {

namespace toml = qim::formats::toml;

// Enumerations: the first value of each is its default, so a value-initialised field holds the default.
// Enumerators carry the file spellings; `same-node` becomes `same_node`, and `stdin` (a macro of the C
// library) becomes `stdin_`.

enum class AdapterKind { harness, shell };
enum class Broadcast { subnet, same_node, none };
enum class CommandReceipt { http, stdin_, relay };
enum class ShellApproval { none, remembered, always };
enum class OverCap { reject, approve };
enum class HistoryStrategy { fetcher, locate_normalize, native };
enum class SessionIdSource { post_spawn, uuid_inject };
enum class UpdateAvenue { delegated, file_pull, gh_release };
enum class EnvDirection { inject, read };
enum class InjectMethod { pty, hook, relay, http };

// True exactly for the ungated approval `none`.
constexpr bool is_none(ShellApproval approval) {
  return approval == ShellApproval::none;
}

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::harness;
  std::string version;
  std::string min_qim_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct SessionRole {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;
  friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  // The present roles with their names, in the fixed order self, resume, psyche_init, psyche_resume,
  // echo_commune, signoff, notif. The pointers are never null and stay valid while this Session lives
  // unchanged.
  std::vector<std::pair<std::string_view, const SessionRole*>> roles() const;

  friend bool operator==(const Session&, const Session&) = default;
};

struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::none;
  std::optional<std::string> class_key;
  friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

struct Sensory {
  std::vector<std::string> types;
  friend bool operator==(const Sensory&, const Sensory&) = default;
};

struct Drive {
  std::vector<std::string> types;
  friend bool operator==(const Drive&, const Drive&) = default;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct Shell {
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::none;
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::reject;
  // Ordered by the bytes of the names (std::string compares as unsigned char).
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  friend bool operator==(const Shell&, const Shell&) = default;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  friend bool operator==(const History&, const History&) = default;
};

struct Digest {
  std::string extractor;
  std::optional<std::string> source;
  std::optional<std::size_t> window_turns;
  std::optional<std::size_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  friend bool operator==(const Digest&, const Digest&) = default;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::post_spawn;
  std::optional<std::string> parent_ancestor_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;
  friend bool operator==(const Update&, const Update&) = default;
};

struct EnvVar {
  EnvDirection direction = EnvDirection::inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
  friend bool operator==(const Hook&, const Hook&) = default;
};

struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  friend bool operator==(const Hint&, const Hint&) = default;
};

struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  friend bool operator==(const Inject&, const Inject&) = default;
};

struct IdleTranslationBinary {
  std::string path;
  friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

// The error of parsing and validating a manifest.
struct ManifestError {
  enum class Kind { Parse, Validation, UnknownProfile };
  struct Validation {
    std::string message;
  };
  struct UnknownProfile {
    std::string name;
  };

  // A failed TOML reading passes on unchanged as kind Parse.
  ManifestError(toml::Error error) : value(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  ManifestError(Validation validation) : value(std::move(validation)) {}  // NOLINT
  ManifestError(UnknownProfile profile) : value(std::move(profile)) {}    // NOLINT

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The reader's error for kind Parse, else null.
  const toml::Error* parse_error() const { return std::get_if<toml::Error>(&value); }
  // The reader's message, the failed rule's message or the profile name.
  const std::string& message() const;

  // The kind's name with its field in parentheses: Parse(<the reader's rendering>),
  // Validation("<message>"), UnknownProfile("<name>"), texts quoted and escaped.
  std::string to_string() const;

  std::variant<toml::Error, Validation, UnknownProfile> value;
};

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  // Kept as read; nested tables have their entries ordered by key.
  std::map<std::string, toml::Value> profiles;
  std::map<std::string, toml::Value> strings;
  std::vector<Hint> hints;

  // Reads the text (kind Parse on any fault), then validates it (kind Validation).
  static std::expected<Manifest, ManifestError> parse(std::string_view text);

  // The cross-key rules in their fixed order; the first that fails gives the error.
  std::expected<void, ManifestError> validate() const;
};

}  // namespace qim::runtime
