// Strict JSON text into dynamic values and checked records, in one pass of nlohmann's SAX parser.
#include "json_record.hpp"

#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace qim::formats::json {

namespace {

// The text as the parser sees it: the piece being read, where the parser stands in it, and what the
// pieces before it held that a fault's line and column need.
class Feed {
 public:
  explicit Feed(TextSource& source) : source_(source) { take(source_.next()); }

  // Just past the last byte handed to the parser.
  std::size_t offset() const { return base_ + static_cast<std::size_t>(cur - piece_); }
  // The last byte handed to the parser (offset() > 0).
  char last_byte() const { return cur > piece_ ? cur[-1] : before_; }
  // The text so far begins with a byte-order mark.
  bool bom() const { return head_ == "\xEF\xBB\xBF"; }

  // Fills line and column of a failure found at most one byte before where the parser stands (or, before
  // anything was read, in the first piece). Column = bytes of that line read up to and including the fault.
  JsonError located(JsonError e) const {
    if (e.offset == NO_POS) return e;
    std::size_t at = std::min(e.offset, base_ + static_cast<std::size_t>(end - piece_));
    std::size_t line = lines_before_;
    std::size_t start = line_start_before_;
    if (at >= base_) {
      const char* stop = piece_ + (at - base_);
      for (const char* p = piece_; p < stop; ++p) {
        if (*p == '\n') {
          ++line;
          start = base_ + static_cast<std::size_t>(p - piece_) + 1;
        }
      }
    } else if (before_ == '\n') {
      // The fault is the previous piece's last byte, a line feed: its line is the one that feed ends.
      --line;
      start = prev_line_start_before_;
      at = base_ - 1;
    } else {
      at = base_ - 1;
    }
    e.line = line + 1;
    e.column = at - start;
    return e;
  }

  // The piece is used up: account for it and take the next, whose start is the parser's place.
  void advance() {
    for (const char* p = piece_; p < end;) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) break;
      ++lines_before_;
      prev_line_start_before_ = line_start_before_;
      line_start_before_ = base_ + static_cast<std::size_t>(nl - piece_) + 1;
      p = nl + 1;
    }
    if (end != piece_) before_ = end[-1];
    base_ += static_cast<std::size_t>(end - piece_);
    take(source_.next());
  }

  // The parser's place, which every copy of the iterator reads and moves: the next byte to hand over.
  const char* cur = nullptr;
  const char* end = nullptr;  // the piece's end; the place reaches it only once the text is used up

 private:
  void take(std::string_view piece) {
    if (head_.size() < 3) head_ += piece.substr(0, 3 - head_.size());
    if (piece.empty()) {
      piece_ = end;
      cur = end;
      return;
    }
    piece_ = piece.data();
    end = piece.data() + piece.size();
    cur = piece_;
  }

  TextSource& source_;
  std::string head_;  // the first bytes, up to three
  const char* piece_ = nullptr;
  std::size_t base_ = 0;                    // offset of the piece's first byte
  char before_ = 0;                         // the byte before it
  std::size_t lines_before_ = 0;            // line feeds before it
  std::size_t line_start_before_ = 0;       // just past the last of those
  std::size_t prev_line_start_before_ = 0;  // just past the one before that
};

// Hands the parser the feed's bytes one at a time, taking the next piece as one is used up. The place
// is the feed's own, not the iterator's: however the parser copies its iterator, every copy stands where
// the parser does, and the feed knows it without knowing which copy the parser reads through.
class FeedIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // What a post-increment gives: the byte passed, since the copies share one place.
  struct Passed {
    char byte;
    char operator*() const { return byte; }
  };

  explicit FeedIter(Feed* feed) : feed_(feed) {}

  reference operator*() const { return *feed_->cur; }
  FeedIter& operator++() {
    if (++feed_->cur == feed_->end) [[unlikely]]
      feed_->advance();
    return *this;
  }
  Passed operator++(int) {
    const Passed passed{**this};
    ++*this;
    return passed;
  }
  // Two iterators of one feed stand at one place, so the parser's only comparison, with the iterator
  // that marks the end, asks whether the place has reached the piece's end (see Feed::take).
  bool operator==(const FeedIter&) const { return feed_->cur == feed_->end; }

 private:
  Feed* feed_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

using Entries = std::vector<std::pair<const std::string, Value>>;

Entries& entries_of(Value& object) {
  return static_cast<Entries&>(object.get_ref<Value::object_t&>());
}

// ordered_json finds a key by a linear search. That is the quickest for the small objects of records;
// an object that grows past SMALL_OBJECT keys gets this open-addressing index of its entries instead.
class KeyIndex {
 public:
  static constexpr std::size_t SMALL_OBJECT = 16;

  explicit KeyIndex(const Entries& entries) {
    slots_.assign(64, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) insert(entries, i);
  }

  // The index of `key` among `entries`, or entries.size().
  std::size_t find(const Entries& entries, std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      const std::uint32_t slot = slots_[s];
      if (slot == 0) return entries.size();
      if (entries[slot - 1].first == key) return slot - 1;
    }
  }

  // Records entries[i], whose key is not indexed yet.
  void insert(const Entries& entries, std::size_t i) {
    if ((used_ + 1) * 2 > slots_.size()) grow(entries);
    place(entries[i].first, i);
    ++used_;
  }

 private:
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  void place(std::string_view key, std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(key) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }

  void grow(const Entries& entries) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    for (std::uint32_t slot : old)
      if (slot != 0) place(entries[slot - 1].first, slot - 1);
  }

  std::vector<std::uint32_t> slots_;
  std::size_t used_ = 0;
};

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// The SAX handler. Each open array or object is a level: one that builds a dynamic value, one that
// reads a record's fields, or one that is skipped (a record's unknown key, or everything after the
// record's first fault: the rest of the text is still parsed, since a fault of the text wins).
class Reader {
 public:
  // `spec` null: the whole text is one dynamic value, left in root().
  Reader(const Feed& feed, const RecordSpec* spec, FieldReader field)
      : feed_(feed), spec_(spec), field_(field) {
    levels_.reserve(4);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool null() { return scalar(nullptr, offset()); }
  bool boolean(bool v) { return scalar(v, offset()); }
  bool number_integer(std::int64_t v) { return scalar(v, number_end()); }
  bool number_unsigned(std::uint64_t v) { return scalar(v, number_end()); }
  bool number_float(double v, const std::string&) { return scalar(v, number_end()); }
  bool string(std::string& v) { return scalar(std::move(v), offset()); }
  bool binary(Value::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (failed_) return true;
    Level& top = levels_.back();
    if (top.kind == Kind::Build) {
      Value& object = top.container();
      Entries& entries = entries_of(object);
      std::size_t at = find_key(top, entries, k);
      if (at == entries.size()) {
        entries.emplace_back(std::move(k), nullptr);
        if (top.index) top.index->insert(entries, at);
      } else {
        // A repeated key's later value replaces the first, where it stands; the first may be as wide as
        // the text, and is dropped here, before its place is filled again.
        release(entries[at].second);
        entries[at].second = nullptr;
      }
      top.slot = &entries[at].second;
    } else if (top.kind == Kind::Record) {
      const std::size_t index = field_index(*top.spec, k);
      if (index == top.spec->fields.size()) {
        top.field = NONE;
      } else if ((top.seen >> index) & 1) {
        record_fault(duplicate_field(top.spec->fields[index].name), offset());
      } else {
        top.seen |= std::uint64_t{1} << index;
        top.field = index;
      }
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = feed_.located(JsonError{library_message(ex), position, {}, {}});
    return false;
  }

  std::optional<JsonError>& error() { return error_; }
  std::optional<JsonError>& fault() { return fault_; }
  OwnedValue& root() { return root_; }

 private:
  enum class Kind : std::uint8_t { Build, Skip, Record };

  struct Level {
    Kind kind = Kind::Skip;
    bool object = false;
    Value* target = nullptr;  // the value being built; null: `own`
    OwnedValue own;           // the value of a record's field, built here until it ends
    // Record levels:
    const RecordSpec* spec = nullptr;
    bool builds = false;        // a record inside another one keeps its value for its holder's reader
    std::uint64_t seen = 0;     // fields named so far
    std::size_t elements = 0;   // array elements so far
    std::size_t field = NONE;   // the field the last key named (NONE: skip its value)
    std::size_t holder = NONE;  // the field of the record below that this level's value fills
    // Build levels that are objects: the entry of the last key, and the index of a large object.
    Value* slot = nullptr;
    std::unique_ptr<KeyIndex> index;

    Value& container() { return target != nullptr ? *target : *own; }
  };

  std::size_t offset() const { return feed_.offset(); }

  // The lexer reads one byte past a number to see it end; that byte is not part of the value.
  std::size_t number_end() const {
    std::size_t end = offset();
    if (end > 0 && !is_number_byte(feed_.last_byte())) --end;
    return end;
  }

  bool fail(std::string msg) {
    error_ = feed_.located(JsonError{std::move(msg), offset(), {}, {}});
    return false;
  }

  void record_fault(std::string msg, std::size_t at) {
    fault_ = feed_.located(JsonError{std::move(msg), at, {}, {}});
    failed_ = true;
  }

  static std::size_t find_key(Level& level, const Entries& entries, std::string_view key) {
    if (level.index) return level.index->find(entries, key);
    if (entries.size() >= KeyIndex::SMALL_OBJECT) {
      level.index = std::make_unique<KeyIndex>(entries);
      return level.index->find(entries, key);
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].first == key) return i;
    return entries.size();
  }

  // The field of record level `rec` that the coming value fills, or NONE to skip it.
  static std::size_t next_field(Level& rec) {
    if (rec.object) return rec.field;
    const std::size_t i = rec.elements++;
    return i < rec.spec->fields.size() ? i : NONE;
  }

  // A field's value has ended at `end`: its reader (the caller's for the outermost record, the record's
  // check for one inside another) sees it, and a record inside another keeps it.
  void deliver(Level& rec, std::size_t index, Value& v, std::size_t end) {
    std::expected<void, JsonError> r;
    if (&rec == &levels_.front()) {  // in a record read, the outermost level is that record
      r = field_.call(field_.self, index, v);
    } else if (rec.spec->check != nullptr) {
      r = rec.spec->check(index, v);
    }
    if (!r) {
      JsonError e = std::move(r.error());
      if (e.offset == NO_POS) e.offset = end;
      fault_ = feed_.located(std::move(e));
      failed_ = true;
      return;
    }
    if (!rec.builds) return;
    Value& mine = *rec.own;
    if (rec.object) {
      entries_of(mine).emplace_back(std::string(rec.spec->fields[index].name), std::move(v));
    } else {
      mine.get_ref<Value::array_t&>().push_back(std::move(v));
    }
  }

  template <class T>
  bool scalar(T&& v, std::size_t end) {
    if (failed_) return true;
    if (levels_.empty()) {
      if (spec_ == nullptr) {
        root_ = std::forward<T>(v);
      } else {
        record_fault(invalid_type(describe(Value(std::forward<T>(v))), struct_named(spec_->name)), end);
      }
      return true;
    }
    Level& top = levels_.back();
    switch (top.kind) {
      case Kind::Build:
        if (top.object) {
          *top.slot = std::forward<T>(v);
        } else {
          top.container().get_ref<Value::array_t&>().emplace_back(std::forward<T>(v));
        }
        break;
      case Kind::Record: {
        const std::size_t index = next_field(top);
        if (index == NONE) break;
        Value value(std::forward<T>(v));
        deliver(top, index, value, end);
        break;
      }
      case Kind::Skip:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (levels_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
    Level next;
    next.object = object;
    auto fresh = [object] { return object ? Value::object() : Value::array(); };
    if (failed_) {
      // stays a skipped level
    } else if (levels_.empty()) {
      if (spec_ == nullptr) {
        root_ = fresh();
        next.kind = Kind::Build;
        next.target = &*root_;
      } else {
        next.kind = Kind::Record;
        next.spec = spec_;
      }
    } else {
      Level& top = levels_.back();
      if (top.kind == Kind::Build) {
        Value* slot = top.object ? top.slot : &top.container().get_ref<Value::array_t&>().emplace_back();
        *slot = fresh();
        next.kind = Kind::Build;
        next.target = slot;
      } else if (top.kind == Kind::Record) {
        const std::size_t index = next_field(top);
        if (index != NONE) {
          next.holder = index;
          next.own = fresh();
          const RecordSpec* inner = top.spec->fields[index].record;
          if (inner != nullptr) {
            next.kind = Kind::Record;
            next.spec = inner;
            next.builds = true;
          } else {
            next.kind = Kind::Build;
          }
        }
      }
    }
    levels_.push_back(std::move(next));
    return true;
  }

  bool close() {
    const std::size_t end = offset();
    Level& done = levels_.back();
    if (!failed_ && done.kind == Kind::Record) {
      const RecordSpec& spec = *done.spec;
      if (done.object) {
        if (auto missing = first_missing(spec, done.seen)) record_fault(missing_field(*missing), end);
      } else if (done.elements < spec.min_elements || done.elements > spec.fields.size()) {
        record_fault(invalid_length(done.elements, struct_with(spec.name, spec.fields.size())), end);
      }
    }
    if (failed_ || done.holder == NONE) {
      levels_.pop_back();
      return true;
    }
    OwnedValue value = std::move(done.own);
    const std::size_t holder = done.holder;
    levels_.pop_back();
    deliver(levels_.back(), holder, *value, end);
    return true;
  }

  const Feed& feed_;
  const RecordSpec* spec_;
  FieldReader field_;
  OwnedValue root_;
  std::vector<Level> levels_;
  bool failed_ = false;
  std::optional<JsonError> fault_;  // the record's first fault
  std::optional<JsonError> error_;  // the text's fault, which ends the parse
};

// Runs the parser over the source's text; the record's fault, if any, is left in `reader`.
std::expected<void, JsonError> run(TextSource& source, const RecordSpec* spec, FieldReader field,
                                   OwnedValue* root) {
  Feed feed(source);
  // nlohmann skips a byte-order mark; a record file that starts with one is not JSON. The mark may come
  // in more than one piece, so the parse result is set aside for it.
  const JsonError bom{"expected value", 1, 1, 1};
  if (feed.bom()) return std::unexpected(bom);
  Reader reader(feed, spec, field);
  const bool parsed = nlohmann::ordered_json::sax_parse(FeedIter(&feed), FeedIter(&feed), &reader);
  if (feed.bom()) return std::unexpected(bom);
  if (!parsed) {
    return std::unexpected(
        reader.error().value_or(feed.located(JsonError{"invalid JSON", feed.offset(), {}, {}})));
  }
  // nlohmann's lexer takes a NUL outside a string for the end of the text, so the parse stops there
  // and succeeds; the bytes after the value must still all be white space.
  if (feed.offset() > 0 && feed.last_byte() == '\0') {
    return std::unexpected(feed.located(JsonError{
        "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
        feed.offset(),
        {},
        {}}));
  }
  if (reader.fault()) return std::unexpected(std::move(*reader.fault()));
  if (root != nullptr) *root = std::move(reader.root());
  return {};
}

}  // namespace

std::string JsonError::to_string() const {
  if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
  return message;
}

std::string library_message(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ..."
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    const std::size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

std::expected<Value, JsonError> parse(std::string_view text) {
  WholeText source(text);
  OwnedValue root;
  if (auto r = run(source, nullptr, FieldReader{nullptr, nullptr}, &root); !r)
    return std::unexpected(r.error());
  return root.take();
}

std::expected<void, JsonError> read_source_record(TextSource& source, const RecordSpec& spec,
                                                  FieldReader read_field) {
  return run(source, &spec, read_field, nullptr);
}

std::size_t field_index(const RecordSpec& spec, std::string_view key) {
  std::size_t index = 0;
  while (index < spec.fields.size() && spec.fields[index].name != key) ++index;
  return index;
}

std::optional<std::string_view> first_missing(const RecordSpec& spec, std::uint64_t seen) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].required && ((seen >> i) & 1) == 0) return spec.fields[i].name;
  return std::nullopt;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return describe_null();
    case Value::value_t::boolean:
      return describe_bool(value.get<bool>());
    case Value::value_t::number_unsigned:
      return describe_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return describe_integer(value.get<std::int64_t>());
    case Value::value_t::number_float:
      return describe_float(value.get<double>());
    case Value::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return describe_sequence();
    case Value::value_t::object:
      return describe_map();
  }
  return describe_null();
}

namespace {

template <class T>
std::expected<T, JsonError> read_unsigned(const Value& value, std::string_view type_text) {
  std::uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if (s < 0) return std::unexpected(failure(invalid_value(describe(value), type_text)));
    v = static_cast<std::uint64_t>(s);
  } else {
    return std::unexpected(failure(invalid_type(describe(value), type_text)));
  }
  if (v > std::numeric_limits<T>::max())
    return std::unexpected(failure(invalid_value(describe(value), type_text)));
  return static_cast<T>(v);
}

}  // namespace

std::expected<std::uint32_t, JsonError> read_u32(const Value& value) {
  return read_unsigned<std::uint32_t>(value, "uint32_t");
}

std::expected<std::uint64_t, JsonError> read_u64(const Value& value) {
  return read_unsigned<std::uint64_t>(value, "uint64_t");
}

std::expected<std::string, JsonError> read_string(const Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return std::unexpected(failure(invalid_type(describe(value), "a string")));
}

std::expected<bool, JsonError> read_bool(const Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(failure(invalid_type(describe(value), "a boolean")));
}

}  // namespace qim::formats::json
