// Manifest parsing (TOML reading, then validation), the cross-key rules, the role list and the error's
// display form.
#include "manifest.hpp"

#include <fmt/format.h>

#include "manifest_read.hpp"
#include "text.hpp"

namespace qim::runtime {

// Example: with only self and signoff set, this gives ("self", &*self) and then ("signoff",
// &*signoff).
std::vector<std::pair<std::string_view, const SessionRole*>> Session::roles() const {
  // Pointers to the optionals hold the fixed order in one table, which one loop then walks.
  const std::pair<std::string_view, const std::optional<SessionRole>*> all[] = {
      {"self", &self},
      {"resume", &resume},
      {"psyche_init", &psyche_init},
      {"psyche_resume", &psyche_resume},
      {"echo_commune", &echo_commune},
      {"signoff", &signoff},
      {"notif", &notif},
  };
  std::vector<std::pair<std::string_view, const SessionRole*>> out;
  for (const auto& [name, role] : all)
    if (role->has_value()) out.emplace_back(name, &**role);
  return out;
}

const std::string& ManifestError::message() const {
  // kind() is the variant's index, so Kind's enumerators must stay in the order of the variant's
  // alternatives for each std::get below to pick the right one.
  switch (kind()) {
    case Kind::Parse:
      return std::get<toml::Error>(value).message;
    case Kind::Validation:
      return std::get<Validation>(value).message;
    case Kind::UnknownProfile:
      // UnknownProfile breaks out so that the return after the switch gives every path of the
      // function a return.
      break;
  }
  return std::get<UnknownProfile>(value).name;
}

std::string ManifestError::to_string() const {
  switch (kind()) {
    case Kind::Parse:
      return "Parse(" + std::get<toml::Error>(value).to_string() + ")";
    case Kind::Validation:
      // Example: a failed rule's message m renders as Validation("m").
      return "Validation(" + sys::quoted(std::get<Validation>(value).message) + ")";
    case Kind::UnknownProfile:
      break;
  }
  return "UnknownProfile(" + sys::quoted(std::get<UnknownProfile>(value).name) + ")";
}

// Three stages, each stopping at its first error: TOML syntax, reading into the typed model (which
// also receives the source text), then the cross-key rules.
std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  auto document = toml::parse(text);
  // The TOML error becomes kind Parse through the converting constructor.
  if (!document) return std::unexpected(ManifestError(std::move(document.error())));
  auto manifest = read_manifest(std::move(*document), text);
  if (!manifest) return std::unexpected(ManifestError(std::move(manifest.error())));
  // validate already yields a ManifestError, so its error passes through without wrapping.
  if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

namespace {

// Text from the TOML reader is valid UTF-8; other text is never blank, as its stray bytes are no white space.
bool blank(std::string_view s) {
  return sys::is_valid_utf8(s) && sys::trim_white_space(s).empty();
}

// Wraps a message as kind Validation, in the form validate returns.
std::unexpected<ManifestError> invalid(std::string message) {
  return std::unexpected(ManifestError(ManifestError::Validation{std::move(message)}));
}

}  // namespace

// Returns at the first failing rule, with sections checked in this order: adapter, shell, history,
// digest, translation binary, env, update.
std::expected<void, ManifestError> Manifest::validate() const {
  const std::string& name = adapter.name;
  // The name is checked first, because the later messages embed it.
  if (blank(name)) return invalid("adapter.name must not be empty");
  if (blank(adapter.version)) return invalid(fmt::format("adapter '{}': version must not be empty", name));
  // The [shell] section must be present exactly when kind is shell; each direction of the mismatch
  // has its own message.
  if (adapter.kind == AdapterKind::shell && !shell)
    return invalid(fmt::format("shell adapter '{}' is missing its [shell] section", name));
  if (adapter.kind == AdapterKind::harness && shell)
    return invalid(
        fmt::format("harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name));
  if (shell) {
    if (shell->tunnel.protocol && !shell->tunnel.enable)
      return invalid(
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
          "enabled tunnel's opaque wire");
    // The map is iterated in byte order of capability names, so when several capabilities break
    // the rule, the lowest name is reported.
    for (const auto& [cap_name, cap] : shell->capabilities)
      if (cap.class_key && is_none(cap.require_approval))
        return invalid(fmt::format(
            "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) "
            "\u2014 a class key only scopes a grant",
            cap_name));
  }
  if (history) {
    if (history->strategy == HistoryStrategy::fetcher && !history->fetcher)
      return invalid("[history] strategy = \"fetcher\" requires `fetcher`");
    if (history->strategy == HistoryStrategy::locate_normalize &&
        (!history->locate_template || !history->normalize_command))
      return invalid(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
          "`normalize_command`");
  }
  if (digest) {
    if (blank(digest->extractor)) return invalid("[digest] requires a non-empty `extractor` command");
    // A digest needs something to read from: its own source or the history's locate_template.
    if (!digest->source && !(history && history->locate_template))
      return invalid(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
          "adapter pushes via `api digest-entry` and declares no [digest])");
    // An absent window_turns passes; comparing the optional with 0 is true only when it holds 0.
    if (digest->window_turns == std::size_t{0})
      return invalid("[digest] `window_turns` must be greater than 0");
  }
  if (message_idle_translation_binary && blank(message_idle_translation_binary->path))
    return invalid(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
        "translation binary)");
  // env is a map, so the first inject entry without a value in key order is reported; read entries
  // need no value.
  for (const auto& [env_name, var] : env)
    if (var.direction == EnvDirection::inject && !var.value)
      return invalid(fmt::format("[env.{}] direction = \"inject\" requires a `value`", env_name));
  if (update) {
    // Each avenue needs its own keys: delegated needs a command, file_pull a repo and a
    // signing_key, and gh_release a repo.
    switch (update->avenue) {
      case UpdateAvenue::delegated:
        if (!update->command) return invalid("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::file_pull:
        if (!update->repo) return invalid("[update] avenue = \"file_pull\" requires `repo`");
        if (!update->signing_key)
          return invalid("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        break;
      case UpdateAvenue::gh_release:
        if (!update->repo)
          return invalid(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
              "updates)");
        break;
    }
  }
  // An empty expected means every rule passed.
  return {};
}

}  // namespace qim::runtime
