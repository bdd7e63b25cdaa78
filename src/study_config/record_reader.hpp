#pragma once
// The one reader of configuration records. A record is described once (its name, its keys in
// declaration order with their value codecs and their rules when a key is absent from a table or
// missing from an array, and its policy for unknown keys); the same description reads the table
// form, the array form and a date-time written in place of the record. Errors carry the texts
// users see, the byte span of the value or key they concern and the key path.
//
// Use: describe a record with the field factories below, then read a value with
// `read_record(description, node)` or the codec `Section<description>`.
//
// The same description also writes a record's values in a canonical text (`digest_text`), the
// input of the configuration digests: one form per value kind, so equal values give equal texts
// and a key added to a description is covered without further code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "study_config/toml_tree.hpp"

namespace study_config {

// A reading failure: the message, the byte span of the value or key it concerns (missing until
// an enclosing value supplies it) and the keys from the root down to where it arose.
struct ReadError {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> path;
  // A negative integer where the key takes none: the loader names the key in the message.
  bool negative = false;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

namespace reader {

// The key under which a date-time written in place of a record is read, as a one-entry table.
inline constexpr std::string_view kPrivateDateTimeKey = "$__toml_private_datetime";

// ---- texts --------------------------------------------------------------------------------

// How a value found is named in errors: "integer `5`", "floating point `2.0`",
// "string \"x\"", "boolean `true`", "sequence", "map".
std::string describe(const TomlNode& node);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

ReadError invalid_type(const TomlNode& found, std::string_view expected);
ReadError invalid_value(const TomlNode& found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys);
ReadError invalid_length(std::size_t position, std::string_view record, std::size_t fields);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants);

// Puts the key in front of the path and gives the error the span of the key's value unless it
// already has a span from deeper down.
ReadError at_key(ReadError error, std::string_view key, const Span& value_span);
ReadError at_span(ReadError error, const Span& span);

// ---- value codecs ---------------------------------------------------------------------------
// Each codec has value_type, `static ReadResult<value_type> read(const TomlNode&)` and
// `static void digest(const value_type&, KeyPath, std::string& out)`, which appends the value's
// canonical text (a record's, only the part the key path names). Codec errors carry no span; the
// enclosing table, array or list gives them the value's span.

// Keys below a record, outermost first; empty for the whole value.
using KeyPath = std::span<const std::string_view>;

// Canonical texts of plain values: a kind letter, the value, a terminator.
void digest_bool(bool v, std::string& out);
void digest_text(std::string_view v, std::string& out);
void digest_integer(std::int64_t v, std::string& out);
void digest_unsigned(std::uint64_t v, std::string& out);
void digest_float(double v, std::string& out);
void digest_absent(std::string& out);

struct Bool {
  using value_type = bool;
  static ReadResult<bool> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_bool(v, out); }
};

struct Text {
  using value_type = std::string;
  static ReadResult<std::string> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_text(v, out); }
};

// A text that names a file or folder: read as Text, and so marked in its field, so that every
// path key of the configuration can be listed from the descriptions themselves.
struct PathText : Text {
  static constexpr bool names_path = true;
};

struct I32 {
  using value_type = std::int32_t;
  static ReadResult<std::int32_t> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_integer(v, out); }
};

struct I64 {
  using value_type = std::int64_t;
  static ReadResult<std::int64_t> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_integer(v, out); }
};

struct U8 {
  using value_type = std::uint8_t;
  static ReadResult<std::uint8_t> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_unsigned(v, out); }
};

// Unsigned 64-bit counts; errors name them "usize".
struct Usize {
  using value_type = std::uint64_t;
  static ReadResult<std::uint64_t> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_unsigned(v, out); }
};

// Unsigned 64-bit plain numbers; errors name them "u64".
struct U64 {
  using value_type = std::uint64_t;
  static ReadResult<std::uint64_t> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_unsigned(v, out); }
};

// A float, or an integer converted to the nearest float.
struct F64 {
  using value_type = double;
  static ReadResult<double> read(const TomlNode& n);
  static void digest(const value_type& v, KeyPath, std::string& out) { digest_float(v, out); }
};

template <class Element>
struct List {
  using value_type = std::vector<typename Element::value_type>;
  static ReadResult<value_type> read(const TomlNode& n) {
    if (n.kind != TomlKind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    value_type out;
    out.reserve(n.items.size());
    for (const TomlNode& item : n.items) {
      auto v = Element::read(item);
      if (!v) return std::unexpected(at_span(std::move(v.error()), item.span));
      out.push_back(std::move(*v));
    }
    return out;
  }
  static void digest(const value_type& v, KeyPath, std::string& out) {
    digest_unsigned(v.size(), out);
    for (const auto& item : v) Element::digest(item, {}, out);
  }
};

// An enumeration written as one of its variant texts, or as a one-entry table whose key is the
// text and whose value is an empty table or array. Returns the index of the variant.
ReadResult<std::size_t> read_variant(const TomlNode& n, std::span<const std::string_view> variants);

// E's enumerators are declared in the order of Names.
template <class E, const auto& Names>
struct Enum {
  using value_type = E;
  static ReadResult<E> read(const TomlNode& n) {
    auto i = read_variant(n, Names);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
  static void digest(const value_type& v, KeyPath, std::string& out) {
    digest_text(Names[static_cast<std::size_t>(v)], out);
  }
};

// ---- record descriptions -----------------------------------------------------------------

// What an absent key (map form) or a missing element (array form) gives:
//   Required:  "missing field" / "invalid length";
//   Optional:  unset / "invalid length";
//   Defaulted: the field's absent value in both forms.
enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// Keys that name no field: skipped (value walked and dropped), refused with the unknown-field
// error, or held for the record's held-entry reader.
enum class UnknownKeys : std::uint8_t { Skip, Refuse, Hold };

// Whether a key's value names files or folders: none, one path, a list of paths.
enum class FieldPath : std::uint8_t { none, one, list };

// One key of a record. The record is passed untyped so that the reading loops are compiled once
// for every record; the field factories below make the typed accessors.
struct Field {
  std::string_view key;
  Presence presence;
  ReadResult<void> (*read)(void* record, const TomlNode& value);
  // Sets the absent value; `defaults` is the record's defaults record, built once per reading.
  void (*absent)(void* record, const void* defaults);
  // Appends the canonical text of the field's value in `record` (within it, the part `rest` names).
  void (*digest)(const void* record, KeyPath rest, std::string& out);
  // For a nested record: its own keys (so that every key can be listed); none for a value.
  std::span<const Field> (*keys_within)() = nullptr;
  // The value names a file or folder (PathText), or is a list of such names.
  FieldPath path = FieldPath::none;
};

// For UnknownKeys::Hold: reads the held entries (in key order) after the record's own keys are
// settled. Its errors get no key and the span of the record's value.
using HeldReader = ReadResult<void> (*)(void* record, std::span<const TomlEntry* const> held);

// Records have at most this many keys.
inline constexpr std::size_t kMaxFields = 64;

template <class R>
struct Record {
  std::string_view name;  // shown as "struct {name}"
  std::span<const Field> fields;
  // The record that absent values are copied from (the section default, where there is one).
  R (*defaults)() = [] { return R{}; };
  UnknownKeys unknown_keys = UnknownKeys::Skip;
  bool array_form = true;
  HeldReader read_held = nullptr;
};

namespace detail {

template <class M>
struct member;
template <class C, class T>
struct member<T C::*> {
  using owner = C;
  using type = T;
};
template <auto M>
using owner_t = typename member<decltype(M)>::owner;
template <auto M>
using member_t = typename member<decltype(M)>::type;

template <auto M, class Codec>
ReadResult<void> read_into(void* record, const TomlNode& value) {
  auto v = Codec::read(value);
  if (!v) return std::unexpected(std::move(v.error()));
  static_cast<owner_t<M>*>(record)->*M = std::move(*v);
  return {};
}

// Unset, empty, false or zero.
template <auto M>
void set_zero(void* record, const void*) {
  static_cast<owner_t<M>*>(record)->*M = {};
}

template <auto M>
void copy_default(void* record, const void* defaults) {
  static_cast<owner_t<M>*>(record)->*M = static_cast<const owner_t<M>*>(defaults)->*M;
}

template <auto M, auto Make>
void call_default(void* record, const void*) {
  static_cast<owner_t<M>*>(record)->*M = Make();
}

// A nested record's codec lists its keys; other codecs have none.
template <class Codec>
constexpr auto keys_within_of() -> std::span<const Field> (*)() {
  if constexpr (requires { &Codec::keys_within; }) {
    return &Codec::keys_within;
  } else {
    return nullptr;
  }
}

// PathText marks a path; a List of PathText a list of paths.
template <class Codec>
struct path_of_codec {
  static constexpr FieldPath value = FieldPath::none;
};
template <class Codec>
requires requires { Codec::names_path; }
struct path_of_codec<Codec> {
  static constexpr FieldPath value = FieldPath::one;
};
template <class Element>
struct path_of_codec<List<Element>> {
  static constexpr FieldPath value =
      path_of_codec<Element>::value == FieldPath::one ? FieldPath::list : FieldPath::none;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// An unset optional member has a text of its own; a set one, its value's.
template <auto M, class Codec>
void digest_member(const void* record, KeyPath rest, std::string& out) {
  const auto& value = static_cast<const owner_t<M>*>(record)->*M;
  if constexpr (is_optional<member_t<M>>::value) {
    if (!value) return digest_absent(out);
    Codec::digest(*value, rest, out);
  } else {
    Codec::digest(value, rest, out);
  }
}

// The untyped record reading, compiled once (record_reader.cpp).
struct Shape {
  std::string_view name;
  std::span<const Field> fields;
  UnknownKeys unknown_keys;
  bool array_form;
  HeldReader read_held;
};
ReadResult<void> read_value(const Shape& shape, void* record, const void* defaults, const TomlNode& n);
ReadResult<void> read_flattened(const Shape& shape, void* record, const void* defaults,
                                std::span<const TomlEntry* const> held, std::vector<bool>& taken);
// Every field as "{key}={value}" in declaration order, or with a key path only the field it
// names (and within it the rest); a key the record does not have adds nothing.
void digest_fields(std::span<const Field> fields, const void* record, KeyPath path, std::string& out);

template <class R>
Shape shape_of(const Record<R>& d) {
  return {d.name, d.fields, d.unknown_keys, d.array_form, d.read_held};
}

template <class D>
struct record_of;
template <class R>
struct record_of<Record<R>> {
  using type = R;
};

}  // namespace detail

// Field factories. M is a pointer to the member; Codec reads its value (an optional member
// takes the codec of its value type).
template <auto M, class Codec>
constexpr Field required(std::string_view key) {
  return {key,
          Presence::Required,
          &detail::read_into<M, Codec>,
          &detail::set_zero<M>,
          &detail::digest_member<M, Codec>,
          detail::keys_within_of<Codec>(),
          detail::path_of_codec<Codec>::value};
}
template <auto M, class Codec>
constexpr Field optional_key(std::string_view key) {
  return {key,
          Presence::Optional,
          &detail::read_into<M, Codec>,
          &detail::set_zero<M>,
          &detail::digest_member<M, Codec>,
          detail::keys_within_of<Codec>(),
          detail::path_of_codec<Codec>::value};
}
// Absent or missing: unset, empty, false or zero.
template <auto M, class Codec>
constexpr Field zero_default(std::string_view key) {
  return {key,
          Presence::Defaulted,
          &detail::read_into<M, Codec>,
          &detail::set_zero<M>,
          &detail::digest_member<M, Codec>,
          detail::keys_within_of<Codec>(),
          detail::path_of_codec<Codec>::value};
}
// Absent or missing: the value of the record's defaults record.
template <auto M, class Codec>
constexpr Field record_default(std::string_view key) {
  return {key,
          Presence::Defaulted,
          &detail::read_into<M, Codec>,
          &detail::copy_default<M>,
          &detail::digest_member<M, Codec>,
          detail::keys_within_of<Codec>(),
          detail::path_of_codec<Codec>::value};
}
// Absent or missing: what the function Make returns.
template <auto M, class Codec, auto Make>
constexpr Field made_default(std::string_view key) {
  return {key,
          Presence::Defaulted,
          &detail::read_into<M, Codec>,
          &detail::call_default<M, Make>,
          &detail::digest_member<M, Codec>,
          detail::keys_within_of<Codec>(),
          detail::path_of_codec<Codec>::value};
}

// ---- keys passed over ----------------------------------------------------------------------

// A key that a record reading skipped because the record has no field of that name (the
// reader's own private key excepted): its key path from the root (the skipped key last), the
// span of the key and the names the record does know there.
struct SkippedKey {
  std::vector<std::string> path;
  Span key_span;
  bool is_table = false;  // written as a table ([section] or key = { ... })
  std::vector<std::string_view> known;
};

// While one is alive, the record readings of this thread add every key they skip to it.
// Readings without a collector skip quietly.
class SkippedKeyCollector {
 public:
  SkippedKeyCollector();
  ~SkippedKeyCollector();
  SkippedKeyCollector(const SkippedKeyCollector&) = delete;
  SkippedKeyCollector& operator=(const SkippedKeyCollector&) = delete;
  std::vector<SkippedKey> take() { return std::move(keys_); }

 private:
  friend void note_skipped_key(const TomlEntry& entry, std::span<const std::string_view> known);
  friend struct KeyPathScope;
  SkippedKeyCollector* previous_;
  std::vector<SkippedKey> keys_;
  std::vector<std::string> path_;
};

// Adds `entry` to the thread's collector, if any (for readers of held entries that drop some).
void note_skipped_key(const TomlEntry& entry, std::span<const std::string_view> known);

// ---- reading ------------------------------------------------------------------------------

// A value written for a record: a table (map form: keys in ascending byte order, each read with
// its codec, then the absent rules), an array (array form: element i is the field at declaration
// position i, extra elements dropped unread), a date-time (map form over one entry under
// kPrivateDateTimeKey); anything else is an invalid type. An error without a span gets the span
// of the value.
template <class R>
ReadResult<R> read_record(const Record<R>& d, const TomlNode& n) {
  R record{};
  const R defaults = d.defaults();
  if (auto ok = detail::read_value(detail::shape_of(d), &record, &defaults, n); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record;
}

// A record whose keys stand flattened among another record's held entries: takes the entries
// whose key is one of its own (marking them in `taken`), in order; absent keys take their absent
// values. Errors carry no span and no key.
template <class R>
ReadResult<R> read_flattened(const Record<R>& d, std::span<const TomlEntry* const> held, std::vector<bool>& taken) {
  R record{};
  const R defaults = d.defaults();
  if (auto ok = detail::read_flattened(detail::shape_of(d), &record, &defaults, held, taken); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record;
}

// Codec of a nested record.
template <const auto& Description>
struct Section {
  using value_type = typename detail::record_of<std::remove_cvref_t<decltype(Description)>>::type;
  static ReadResult<value_type> read(const TomlNode& n) { return read_record(Description, n); }
  static void digest(const value_type& v, KeyPath path, std::string& out) {
    detail::digest_fields(Description.fields, &v, path, out);
  }
  static std::span<const Field> keys_within() { return Description.fields; }
};

}  // namespace reader
}  // namespace study_config
