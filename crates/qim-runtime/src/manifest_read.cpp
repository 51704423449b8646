// The manifest's reading rules: one generic driver walks a record's key table, and small readers handle
// texts, booleans, unsigned integers, lists, maps, enumerations and untyped values.
#include "manifest_read.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "messages.hpp"

namespace qim::runtime {
namespace {

namespace msg = qim::formats;
using toml::Span;
using toml::Table;
using toml::Type;
using toml::Value;

// Every reader returns either the value it read or a toml::Error. Status is the result of a step
// that only stores a value and has nothing to return.
template <class T>
using Result = std::expected<T, toml::Error>;
using Status = Result<void>;

// Texts that stand for the expected type in "invalid type" and "invalid value" messages.
constexpr std::string_view A_STRING = "a string";
constexpr std::string_view A_BOOLEAN = "a boolean";
constexpr std::string_view A_SEQUENCE = "a sequence";
constexpr std::string_view A_MAP = "a map";
constexpr std::string_view U32 = "uint32_t";
constexpr std::string_view U64 = "uint64_t";
constexpr std::string_view USIZE = "size_t";

// Builds a failure that carries only a message and a byte range. The key path is added later, by
// under_key at each level on the way back out.
std::unexpected<toml::Error> fail(std::string message, Span span) {
  toml::Error e;
  e.message = std::move(message);
  e.span = span;
  return std::unexpected(std::move(e));
}

// Keys are collected innermost first while a failure travels outward; read_manifest reverses them.
std::unexpected<toml::Error> under_key(toml::Error e, std::string_view key) {
  e.keys.emplace_back(key);
  return std::unexpected(std::move(e));
}

// A date-time reads as a table ("map") wherever a value of another type is described.
std::string describe(const Value& v) {
  // Maps each TOML value to the text that an "invalid type" message shows for what was found.
  // Scalars are shown with their value, and arrays as a sequence.
  switch (v.type) {
    case Type::String:
      return msg::describe_string(v.string);
    case Type::Integer:
      return msg::describe_integer(v.integer);
    case Type::Float:
      return msg::describe_float(v.floating);
    case Type::Boolean:
      return msg::describe_bool(v.boolean);
    case Type::Array:
      return msg::describe_sequence();
    case Type::Datetime:
    case Type::Table:
      break;
  }
  return msg::describe_map();
}

// ---- scalar readers (reading consumes the document: texts and untyped values are moved out of it)

Result<std::string> read_string(Value& v) {
  // On success the string is moved out of the document, so the same Value must not be read a
  // second time.
  if (v.type != Type::String) return fail(msg::invalid_type(describe(v), A_STRING), v.span);
  return std::move(v.string);
}

Result<bool> read_bool(Value& v) {
  if (v.type != Type::Boolean) return fail(msg::invalid_type(describe(v), A_BOOLEAN), v.span);
  return v.boolean;
}

template <class T>
Result<T> read_unsigned(Value& v, std::string_view type_text) {
  if (v.type != Type::Integer) return fail(msg::invalid_type(describe(v), type_text), v.span);
  // The sign is checked before the cast, so a negative number never wraps to a large unsigned
  // value. For uint32_t, -1 and 4294967296 both fail as an invalid value, while 4294967295 passes.
  if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > std::numeric_limits<T>::max())
    return fail(msg::invalid_value(msg::describe_integer(v.integer), type_text), v.span);
  return static_cast<T>(v.integer);
}

Result<std::uint32_t> read_u32(Value& v) {
  return read_unsigned<std::uint32_t>(v, U32);
}
Result<std::uint64_t> read_u64(Value& v) {
  return read_unsigned<std::uint64_t>(v, U64);
}
Result<std::size_t> read_usize(Value& v) {
  return read_unsigned<std::size_t>(v, USIZE);
}

// Any TOML value, kept as read, with the entries of every table inside it ordered by key (keys of one
// table are distinct, so the sort needs no stability).
void order_tables(Value& v) {
  // Tables are sorted at every depth but arrays are not. Inside arrays only the order of table
  // entries changes; the order of array items is kept.
  if (v.type == Type::Table) {
    std::sort(v.table.entries.begin(), v.table.entries.end(),
              [](const toml::Entry& a, const toml::Entry& b) { return a.key < b.key; });
    for (toml::Entry& e : v.table.entries) order_tables(e.value);
  } else if (v.type == Type::Array) {
    for (Value& item : v.array) order_tables(item);
  }
}

Result<Value> read_any(Value& v) {
  // The tables are sorted in place, and then the whole value, with its span, is moved out of the
  // document.
  order_tables(v);
  return std::move(v);
}

// ---- lists and maps

template <auto Read>
using ReadType = typename std::invoke_result_t<decltype(Read), Value&>::value_type;

template <auto Read>
Result<std::vector<ReadType<Read>>> read_list(Value& v) {
  // Any failing item ends the list with that item's error. No key is added because array positions
  // are not recorded in the key path.
  if (v.type != Type::Array) return fail(msg::invalid_type(describe(v), A_SEQUENCE), v.span);
  std::vector<ReadType<Read>> out;
  // Reserving room for every item means the push_back calls below do not reallocate, whatever the
  // element type.
  out.reserve(v.array.size());
  for (Value& item : v.array) {
    auto x = Read(item);
    if (!x) return std::unexpected(std::move(x.error()));
    out.push_back(std::move(*x));
  }
  return out;
}

// Entries are placed by name: std::string orders by the names' bytes, unsigned, a prefix first.
template <auto Read>
Result<std::map<std::string, ReadType<Read>>> read_map(Value& v) {
  std::map<std::string, ReadType<Read>> out;
  // A map that meets a date-time gets exactly one entry, named DATETIME_KEY. Its value is what
  // Read makes of the date-time's text, handed over as if it were a string with the date-time's
  // span.
  if (v.type == Type::Datetime) {
    Value text;
    text.type = Type::String;
    text.span = v.span;
    text.string = v.datetime.text;
    auto x = Read(text);
    // The key is added to the path here, so a fault inside the single synthetic entry names
    // DATETIME_KEY as its key.
    if (!x) return under_key(std::move(x.error()), DATETIME_KEY);
    out.emplace(DATETIME_KEY, std::move(*x));
    return out;
  }
  if (v.type != Type::Table) return fail(msg::invalid_type(describe(v), A_MAP), v.span);
  for (toml::Entry& e : v.table.entries) {
    auto x = Read(e.value);
    // The first entry that fails stops the read, and its key is pushed onto the error's path.
    // Entries already read are discarded along with the partial map.
    if (!x) return under_key(std::move(x.error()), e.key);
    // The key is moved out of the document entry. Because the keys of one table are distinct, the
    // assign case never replaces an earlier entry from the same table.
    out.insert_or_assign(std::move(e.key), std::move(*x));
  }
  return out;
}

// ---- enumerations

template <class E>
struct Spellings;
template <>
struct Spellings<AdapterKind> {
  static constexpr std::array<std::string_view, 2> names{"harness", "shell"};
};
template <>
struct Spellings<Broadcast> {
  static constexpr std::array<std::string_view, 3> names{"subnet", "same-node", "none"};
};
template <>
struct Spellings<CommandReceipt> {
  static constexpr std::array<std::string_view, 3> names{"http", "stdin", "relay"};
};
template <>
struct Spellings<ShellApproval> {
  static constexpr std::array<std::string_view, 3> names{"none", "remembered", "always"};
};
template <>
struct Spellings<OverCap> {
  static constexpr std::array<std::string_view, 2> names{"reject", "approve"};
};
template <>
struct Spellings<HistoryStrategy> {
  static constexpr std::array<std::string_view, 3> names{"fetcher", "locate_normalize", "native"};
};
template <>
struct Spellings<SessionIdSource> {
  static constexpr std::array<std::string_view, 2> names{"post_spawn", "uuid_inject"};
};
template <>
struct Spellings<UpdateAvenue> {
  static constexpr std::array<std::string_view, 3> names{"delegated", "file_pull", "gh_release"};
};
template <>
struct Spellings<EnvDirection> {
  static constexpr std::array<std::string_view, 2> names{"inject", "read"};
};
template <>
struct Spellings<InjectMethod> {
  static constexpr std::array<std::string_view, 4> names{"pty", "hook", "relay", "http"};
};

// A spelling as a string, or as the one key of a table whose value is empty.
template <class E>
Result<E> read_enum(Value& v) {
  // The position of a spelling in Spellings<E>::names becomes the enumerator's value (see the
  // return below). Each names array must therefore list the spellings in the order of the
  // enumeration's values, starting at 0.
  constexpr auto& names = Spellings<E>::names;
  std::string_view spelling;
  const Value* unit = nullptr;
  if (v.type == Type::String) {
    spelling = v.string;
  } else if (v.type == Type::Table) {
    const auto& entries = v.table.entries;
    // The table form must hold exactly one key. An empty table and a table with two or more keys
    // are both rejected here, before any name is looked up.
    if (entries.empty()) return fail("wanted exactly 1 element, found 0 elements", v.span);
    if (entries.size() > 1) return fail("wanted exactly 1 element, more than 1 element", v.span);
    // In the table form the key is the spelling, and its value is kept so it can be checked once
    // the name is known. For example, {shell = {}} reads as the second spelling of AdapterKind.
    spelling = entries.front().key;
    unit = &entries.front().value;
  } else {
    return fail("wanted string or table", v.span);
  }
  // Matching is exact and byte for byte, with no case folding. An unknown name fails with a
  // message that lists every accepted spelling.
  const auto* found = std::find(names.begin(), names.end(), spelling);
  if (found == names.end()) return fail(msg::unknown_variant(spelling, names.data(), names.size()), v.span);
  // The value under the one key must carry no data: only an empty table or an empty array is
  // accepted, and any other type fails.
  if (unit != nullptr) {
    if (unit->type == Type::Table) {
      if (!unit->table.entries.empty()) return fail("expected empty table", v.span);
    } else if (unit->type == Type::Array) {
      if (!unit->array.empty()) return fail("expected empty array", v.span);
    } else {
      return fail(std::string("expected table, found ") + std::string(toml::type_name(unit->type)), v.span);
    }
  }
  return static_cast<E>(found - names.begin());
}

// ---- records

enum class KeyKind { Required, Optional, Defaulted };

// One entry of a record's key table. The reader both parses the value and stores it into the
// matching member of the record that is being filled in.
template <class R>
struct Field {
  std::string_view name;
  KeyKind kind;
  // This is a plain function pointer. That lets each record's key table be a static constexpr
  // std::array without any captured state.
  Status (*read)(Value&, R&);
};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};

// One key of a record: its name, its kind, the member it fills and the reader of its value. Optional and
// defaulted members start out absent or at their default, so settling a key that was not given only has
// to check the required ones.
template <auto Member, auto Read>
constexpr Field<typename MemberOf<decltype(Member)>::Record> key(std::string_view name, KeyKind kind) {
  using R = typename MemberOf<decltype(Member)>::Record;
  // The lambda captures nothing because Member and Read are template arguments. That allows it to
  // convert to the Field's function pointer, with each key() call producing its own function.
  return {name, kind, [](Value& v, R& record) -> Status {
            auto x = Read(v);
            if (!x) return std::unexpected(std::move(x.error()));
            // Assigning to the member replaces the default that the record was built with. For
            // optional members, this also sets the member from absent to present.
            record.*Member = std::move(*x);
            return {};
          }};
}

constexpr auto REQUIRED = KeyKind::Required;
constexpr auto OPTIONAL = KeyKind::Optional;
constexpr auto DEFAULTED = KeyKind::Defaulted;

template <class R>
Result<R> read_entries(std::span<toml::Entry> entries, Span span, std::span<const Field<R>> fields) {
  // The record is first built with its defaults. Every member whose key is missing from the table
  // keeps that default.
  static_assert(std::is_default_constructible_v<R>);
  R record{};
  // Bit i records that fields[i] has been read. This limits a key table to 32 fields, which the
  // array overload of read_record checks with a static_assert.
  std::uint32_t seen = 0;  // no record has more than 32 keys
  for (toml::Entry& e : entries) {
    // Keys are matched by a linear search over the key table in declaration order. A key that
    // matches no field is skipped without any error.
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != e.key) ++i;
    if (i == fields.size()) continue;
    const std::uint32_t bit = std::uint32_t{1} << i;
    // A key seen twice fails with the span of the whole table, not the span of the repeated value.
    if ((seen & bit) != 0) return fail(msg::duplicate_field(fields[i].name), span);
    seen |= bit;
    // Values are read in document order, and the first one that fails ends the whole read. The
    // failing key is then added to the error's key path.
    if (Status s = fields[i].read(e.value, record); !s) return under_key(std::move(s.error()), e.key);
  }
  // A missing required key is reported only after every present key has been read successfully.
  // Its span is the table's, because there is no value to point at.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].kind == REQUIRED && (seen & (std::uint32_t{1} << i)) == 0)
      return fail(msg::missing_field(fields[i].name), span);
  return record;
}

template <class R>
Result<R> read_positional(Value& v, std::string_view name, std::span<const Field<R>> fields) {
  // In the positional form, array item i fills fields[i]. Items beyond the number of fields are
  // never looked at.
  R record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A short array leaves the trailing optional and defaulted fields at their defaults. Only a
    // required field with no item to fill it is an error.
    if (i < v.array.size()) {
      if (Status s = fields[i].read(v.array[i], record); !s) return std::unexpected(std::move(s.error()));
    } else if (fields[i].kind == REQUIRED) {
      // The message gives how many items were present: i is the index of the first required field
      // that has no item. For a three-field record and a one-item array whose second field is
      // required, the reported length is 1.
      return fail(msg::invalid_length(i, msg::struct_with(name, fields.size())), v.span);
    }
  }
  return record;
}

// A table by the key rules, an array in positional form, a date-time as a table whose one key no record
// declares (so it reads like an empty table); anything else is the wrong type.
template <class R>
Result<R> read_record(Value& v, std::string_view name, std::span<const Field<R>> fields) {
  // Only these three forms can become a record. Strings, numbers and booleans fail with a message
  // naming the struct that was expected.
  switch (v.type) {
    case Type::Table:
      return read_entries(std::span<toml::Entry>(v.table.entries), v.span, fields);
    case Type::Array:
      return read_positional(v, name, fields);
    case Type::Datetime:
      // The date-time supplies no entries at all, so a record made up only of optional and
      // defaulted keys reads as all defaults. Any required key is reported missing, with the
      // date-time's span.
      return read_entries(std::span<toml::Entry>(), v.span, fields);
    default:
      return fail(msg::invalid_type(describe(v), msg::struct_named(name)), v.span);
  }
}

template <class R, std::size_t N>
Result<R> read_record(Value& v, std::string_view name, const std::array<Field<R>, N>& fields) {
  // This compile-time check keeps every key table within the 32 bits of the seen mask in
  // read_entries.
  static_assert(N <= 32);
  return read_record(v, name, std::span<const Field<R>>(fields));
}

// A reader for a list in which every item must be a string.
constexpr auto read_strings = read_list<read_string>;

Result<Adapter> read_adapter(Value& v) {
  using R = Adapter;
  // Each entry names its TOML key, whether the key must be present, the Adapter member it fills
  // and the reader for its value. The order here sets the order of positional items.
  static constexpr std::array fields{
      key<&R::name, read_string>("name", REQUIRED),
      key<&R::kind, read_enum<AdapterKind>>("kind", DEFAULTED),
      key<&R::version, read_string>("version", REQUIRED),
      key<&R::min_qim_core_version, read_string>("min_qim_core_version", REQUIRED),
      key<&R::hostable_types, read_strings>("hostable_types", DEFAULTED),
      key<&R::shortcut_basename, read_string>("shortcut_basename", OPTIONAL),
      key<&R::host_binaries, read_strings>("host_binaries", DEFAULTED),
  };
  // The name passed here appears in wrong-type and wrong-length messages about this record.
  return read_record(v, "Adapter", fields);
}

Result<SessionRole> read_session_role(Value& v) {
  using R = SessionRole;
  static constexpr std::array fields{
      key<&R::command, read_string>("command", REQUIRED),
      key<&R::cwd, read_string>("cwd", OPTIONAL),
      key<&R::recursion_guard_env, read_string>("recursion_guard_env", OPTIONAL),
      key<&R::detach, read_bool>("detach", DEFAULTED),
      key<&R::env_remove, read_strings>("env_remove", DEFAULTED),
      key<&R::keys, read_strings>("keys", DEFAULTED),
  };
  return read_record(v, "SessionRole", fields);
}

Result<Session> read_session(Value& v) {
  using R = Session;
  // Every role is read by the same SessionRole reader, so a fault in any role has the same shape
  // and differs only in the key that leads to it.
  static constexpr std::array fields{
      key<&R::commune_dir, read_string>("commune_dir", OPTIONAL),
      key<&R::signoff_dir, read_string>("signoff_dir", OPTIONAL),
      key<&R::self, read_session_role>("self", OPTIONAL),
      key<&R::resume, read_session_role>("resume", OPTIONAL),
      key<&R::psyche_init, read_session_role>("psyche_init", OPTIONAL),
      key<&R::psyche_resume, read_session_role>("psyche_resume", OPTIONAL),
      key<&R::echo_commune, read_session_role>("echo_commune", OPTIONAL),
      key<&R::signoff, read_session_role>("signoff", OPTIONAL),
      key<&R::notif, read_session_role>("notif", OPTIONAL),
  };
  return read_record(v, "Session", fields);
}

Result<ShellCapability> read_capability(Value& v) {
  using R = ShellCapability;
  static constexpr std::array fields{
      key<&R::args, read_strings>("args", DEFAULTED),
      key<&R::require_approval, read_enum<ShellApproval>>("require_approval", DEFAULTED),
      key<&R::class_key, read_string>("class_key", OPTIONAL),
  };
  return read_record(v, "ShellCapability", fields);
}

Result<Sensory> read_sensory(Value& v) {
  // With a single defaulted key, the positional form [["a"]] and the table {types = ["a"]} read
  // the same way.
  static constexpr std::array fields{key<&Sensory::types, read_strings>("types", DEFAULTED)};
  return read_record(v, "Sensory", fields);
}

Result<Drive> read_drive(Value& v) {
  static constexpr std::array fields{key<&Drive::types, read_strings>("types", DEFAULTED)};
  return read_record(v, "Drive", fields);
}

Result<Tunnel> read_tunnel(Value& v) {
  static constexpr std::array fields{
      key<&Tunnel::enable, read_bool>("enable", DEFAULTED),
      key<&Tunnel::protocol, read_string>("protocol", OPTIONAL),
  };
  return read_record(v, "Tunnel", fields);
}

Result<Shell> read_shell(Value& v) {
  using R = Shell;
  // Sixteen keys: this is the largest key table here, and it stays within the limit of 32 set by
  // the seen mask.
  static constexpr std::array fields{
      key<&R::spawn, read_string>("spawn", REQUIRED),
      key<&R::ephemeral, read_bool>("ephemeral", DEFAULTED),
      key<&R::broadcast, read_enum<Broadcast>>("broadcast", OPTIONAL),
      key<&R::command_receipt, read_enum<CommandReceipt>>("command_receipt", OPTIONAL),
      key<&R::pre_close, read_string>("pre_close", OPTIONAL),
      key<&R::close_timeout_ms, read_u64>("close_timeout_ms", OPTIONAL),
      key<&R::persistent, read_bool>("persistent", DEFAULTED),
      key<&R::wake_command, read_string>("wake_command", OPTIONAL),
      key<&R::can_shutdown, read_bool>("can_shutdown", DEFAULTED),
      key<&R::require_approval, read_enum<ShellApproval>>("require_approval", DEFAULTED),
      key<&R::max_instances_per_owner, read_u32>("max_instances_per_owner", OPTIONAL),
      key<&R::over_cap, read_enum<OverCap>>("over_cap", DEFAULTED),
      key<&R::capabilities, read_map<read_capability>>("capabilities", DEFAULTED),
      key<&R::sensory, read_sensory>("sensory", DEFAULTED),
      key<&R::drive, read_drive>("drive", DEFAULTED),
      key<&R::tunnel, read_tunnel>("tunnel", DEFAULTED),
  };
  return read_record(v, "Shell", fields);
}

Result<History> read_history(Value& v) {
  using R = History;
  static constexpr std::array fields{
      key<&R::strategy, read_enum<HistoryStrategy>>("strategy", REQUIRED),
      key<&R::fetcher, read_string>("fetcher", OPTIONAL),
      key<&R::locate_template, read_string>("locate_template", OPTIONAL),
      key<&R::normalize_command, read_string>("normalize_command", OPTIONAL),
  };
  return read_record(v, "History", fields);
}

Result<Digest> read_digest(Value& v) {
  using R = Digest;
  static constexpr std::array fields{
      key<&R::extractor, read_string>("extractor", REQUIRED),
      key<&R::source, read_string>("source", OPTIONAL),
      key<&R::window_turns, read_usize>("window_turns", OPTIONAL),
      key<&R::arg_truncation, read_usize>("arg_truncation", OPTIONAL),
      key<&R::sprint_collapse, read_bool>("sprint_collapse", OPTIONAL),
  };
  return read_record(v, "Digest", fields);
}

Result<Identity> read_identity(Value& v) {
  using R = Identity;
  static constexpr std::array fields{
      key<&R::session_id_source, read_enum<SessionIdSource>>("session_id_source", REQUIRED),
      key<&R::parent_ancestor_name, read_string>("parent_ancestor_name", OPTIONAL),
  };
  return read_record(v, "Identity", fields);
}

Result<Update> read_update(Value& v) {
  using R = Update;
  static constexpr std::array fields{
      key<&R::avenue, read_enum<UpdateAvenue>>("avenue", REQUIRED),
      key<&R::command, read_string>("command", OPTIONAL),
      key<&R::repo, read_string>("repo", OPTIONAL),
      key<&R::path_regex, read_string>("path_regex", OPTIONAL),
      key<&R::asset, read_string>("asset", OPTIONAL),
      key<&R::signing_key, read_string>("signing_key", OPTIONAL),
      key<&R::self_verifies, read_bool>("self_verifies", DEFAULTED),
      key<&R::version_check, read_bool>("version_check", DEFAULTED),
      key<&R::uninstall, read_string>("uninstall", OPTIONAL),
  };
  return read_record(v, "Update", fields);
}

Result<EnvVar> read_env_var(Value& v) {
  using R = EnvVar;
  static constexpr std::array fields{
      key<&R::direction, read_enum<EnvDirection>>("direction", REQUIRED),
      key<&R::value, read_string>("value", OPTIONAL),
      key<&R::channel, read_string>("channel", OPTIONAL),
  };
  return read_record(v, "EnvVar", fields);
}

Result<Hook> read_hook(Value& v) {
  using R = Hook;
  static constexpr std::array fields{
      key<&R::fires, read_string>("fires", REQUIRED),
      key<&R::reads, read_strings>("reads", DEFAULTED),
      key<&R::can_inject, read_bool>("can_inject", DEFAULTED),
  };
  return read_record(v, "Hook", fields);
}

Result<Hint> read_hint(Value& v) {
  using R = Hint;
  static constexpr std::array fields{
      key<&R::keywords, read_strings>("keywords", DEFAULTED),
      key<&R::text, read_string>("text", REQUIRED),
      key<&R::regex, read_bool>("regex", DEFAULTED),
  };
  return read_record(v, "Hint", fields);
}

Result<Inject> read_inject(Value& v) {
  // Each list item is an enumeration spelling, given either as a string or in the one-key table
  // form.
  static constexpr std::array fields{
      key<&Inject::activity, read_list<read_enum<InjectMethod>>>("activity", DEFAULTED),
      key<&Inject::idle, read_list<read_enum<InjectMethod>>>("idle", DEFAULTED),
  };
  return read_record(v, "Inject", fields);
}

Result<IdleTranslationBinary> read_idle_translation_binary(Value& v) {
  static constexpr std::array fields{key<&IdleTranslationBinary::path, read_string>("path", REQUIRED)};
  return read_record(v, "IdleTranslationBinary", fields);
}

// The top-level key table. Only "adapter" must be present, and every other key either starts out
// absent or keeps its default.
constexpr std::array MANIFEST_FIELDS{
    key<&Manifest::adapter, read_adapter>("adapter", REQUIRED),
    key<&Manifest::hooks, read_map<read_hook>>("hooks", DEFAULTED),
    key<&Manifest::session, read_session>("session", DEFAULTED),
    key<&Manifest::env, read_map<read_env_var>>("env", DEFAULTED),
    key<&Manifest::history, read_history>("history", OPTIONAL),
    key<&Manifest::digest, read_digest>("digest", OPTIONAL),
    key<&Manifest::inject, read_inject>("inject", OPTIONAL),
    key<&Manifest::message_idle_translation_binary, read_idle_translation_binary>(
        "message-idle-translation-binary", OPTIONAL),
    key<&Manifest::identity, read_identity>("identity", OPTIONAL),
    key<&Manifest::update, read_update>("update", OPTIONAL),
    key<&Manifest::shell, read_shell>("shell", OPTIONAL),
    key<&Manifest::profiles, read_map<read_any>>("profiles", DEFAULTED),
    key<&Manifest::strings, read_map<read_any>>("strings", DEFAULTED),
    key<&Manifest::hints, read_list<read_hint>>("hints", DEFAULTED),
};

}  // namespace

// The root table is taken by value, so the values moved out of it by the readers leave the
// caller's copy untouched.
std::expected<Manifest, toml::Error> read_manifest(toml::Table root, std::string_view text) {
  // The document's own table has no range of its own: a key missing there points at the whole text.
  auto manifest = read_entries(std::span<toml::Entry>(root.entries), Span{0, text.size()},
                               std::span<const Field<Manifest>>(MANIFEST_FIELDS));
  // Both the key path and the source text are added only on failure. A successful read carries
  // neither.
  if (!manifest) {
    toml::Error& e = manifest.error();
    // under_key pushed the innermost key first. Reversing the keys turns a path such as [spawn,
    // shell] into shell then spawn.
    std::reverse(e.keys.begin(), e.keys.end());
    e.text = std::string(text);
  }
  return manifest;
}

}  // namespace qim::runtime
