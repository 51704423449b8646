// Data home resolution and perch id classification: pure computations on text and paths.
#include "perch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "env.hpp"
#include "fatal.hpp"
#include "text.hpp"

namespace qim::store {

namespace {

// Only counts as a psyche id with at least one character in front of it, so "-psyche" alone is
// top-level.
constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// A set, valid UTF-8, non-empty variable.
std::optional<std::string> usable(const char* name) {
  auto v = sys::env_var(name);
  // An empty value is treated like an unset one, so the lookup falls through to the next variable.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The part before the last "-w" when the id has the worker form.
std::optional<std::string_view> worker_parent(std::string_view id) {
  // Splits at the last "-w", and the part after it must be one or more digits. For example,
  // "a-w12" gives "a", "a-w2-w3" gives "a-w2", and "a-w", "a-w1x" and "-w3" (split at position 0)
  // give none.
  const auto at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto rest = id.substr(at + 2);
  if (rest.empty()) return std::nullopt;
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return id.substr(0, at);
}

bool is_psyche_id(std::string_view id) {
  return id.size() > PSYCHE_SUFFIX.size() && id.ends_with(PSYCHE_SUFFIX);
}

}  // namespace

std::filesystem::path data_home() {
  if (auto home = usable("QIM_HOME")) return std::filesystem::path(*home);
  return default_data_home();
}

std::filesystem::path default_data_home() {
  // LOCALAPPDATA wins over USERPROFILE when both are usable.
  if (auto local = usable("LOCALAPPDATA")) return std::filesystem::path(*local) / "qim-core";
  // An empty USERPROFILE is accepted and gives a relative path.
  if (auto profile = sys::env_var("USERPROFILE")) {
    return std::filesystem::path(*profile) / "AppData" / "Local" / "qim-core";
  }
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

std::filesystem::path zemhold_dir() {
  return data_home() / "zemhold";
}

PerchKind perch_kind(std::string_view id) {
  // The worker test comes first: a-psyche-w2 is a worker.
  if (is_worker_id(id)) return PerchKind::Worker;
  if (is_psyche_id(id)) return PerchKind::Psyche;
  return PerchKind::TopLevel;
}

bool is_nested(PerchKind kind) {
  return kind == PerchKind::Psyche || kind == PerchKind::Worker;
}

bool is_worker_id(std::string_view id) {
  return worker_parent(id).has_value();
}

std::optional<std::string> parent_id(std::string_view id, PerchKind kind) {
  switch (kind) {
    case PerchKind::Psyche:
      // The kind passed in may not match the id, so the form is checked again here.
      if (!is_psyche_id(id)) return std::nullopt;
      return std::string(id.substr(0, id.size() - PSYCHE_SUFFIX.size()));
    case PerchKind::Worker:
      if (auto p = worker_parent(id)) return std::string(*p);
      return std::nullopt;
    case PerchKind::TopLevel:
      return std::nullopt;
  }
  return std::nullopt;
}

std::filesystem::path perch_dir_in(const std::filesystem::path& base, std::string_view id,
                                   std::optional<std::string_view> parent_hint) {
  // A top-level id ignores any parent_hint. For a nested id, the hint replaces the parent derived
  // from the id.
  const auto kind = perch_kind(id);
  if (!is_nested(kind)) return base / id;
  std::optional<std::string> parent;
  if (parent_hint) {
    parent = std::string(*parent_hint);
  } else {
    parent = parent_id(id, kind);
  }
  if (!parent) return base / id;
  // Nesting is one level only: the parent is used as a plain top-level name.
  return base / *parent / "nested" / id;
}

std::filesystem::path perch_dir(std::string_view id, std::optional<std::string_view> parent_hint) {
  return perch_dir_in(zemhold_dir(), id, parent_hint);
}

bool is_plain_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The set is built with an explicit length of 3 so that it includes NUL; built from the literal
  // alone, it would stop at the NUL.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> perch_id_fault(std::string_view id) {
  if (!is_plain_name(id)) return fmt::format("id {} is not a plain folder name", sys::quoted(id));
  // "..-w1" passes the plain-name test but derives the parent "..", which is why the derived
  // parent is checked too.
  const auto parent = parent_id(id, perch_kind(id));
  if (parent && !is_plain_name(*parent)) {
    return fmt::format("id {} derives the parent id {}, which is not a plain folder name", sys::quoted(id),
                       sys::quoted(*parent));
  }
  return std::nullopt;
}

}  // namespace qim::store
