#include "study_config/record_reader.hpp"

#include <bit>
#include <bitset>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

namespace study_config::reader {
namespace {

// The shortest digits that read back as the value, laid out without an exponent, with ".0"
// added to whole numbers: 2.0, 2015.5, 0.0000001, 100000000000000000000.0.
std::string float_found_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const platform::text::ShortestDigits d = platform::text::shortest_digits(v);
  const std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
  std::string out = d.negative ? "-" : "";
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(d.point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(d.point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    const std::size_t start = pos;
    if (!platform::text::decode_utf8(s, pos, cp)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      pos = start + 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

ReadError error(std::string message) { return ReadError{std::move(message), std::nullopt, {}}; }

// Integers beyond the signed 64-bit range: up to the unsigned 64-bit maximum only unsigned 64-bit
// keys take them (others: invalid value); beyond that no number key does (invalid type).
template <class T>
ReadResult<T> read_integer(const TomlNode& n, std::string_view word) {
  if (n.kind != TomlKind::Integer) return std::unexpected(invalid_type(n, word));
  switch (n.integer_range) {
    case IntegerRange::I64:
      if (!std::in_range<T>(n.integer)) {
        ReadError e = invalid_value(n, word);
        e.negative = std::is_unsigned_v<T> && n.integer < 0;
        return std::unexpected(std::move(e));
      }
      return static_cast<T>(n.integer);
    case IntegerRange::U64:
      if (!std::in_range<T>(n.unsigned_integer)) return std::unexpected(invalid_value(n, word));
      return static_cast<T>(n.unsigned_integer);
    case IntegerRange::I128:
    case IntegerRange::U128:
      break;
  }
  return std::unexpected(invalid_type(n, word));
}

const char* plain_kind_name(TomlKind k) {
  switch (k) {
    case TomlKind::String:
      return "string";
    case TomlKind::Integer:
      return "integer";
    case TomlKind::Float:
      return "float";
    case TomlKind::Boolean:
      return "boolean";
    default:
      return "datetime";
  }
}

}  // namespace

std::string describe(const TomlNode& n) {
  switch (n.kind) {
    case TomlKind::Boolean:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case TomlKind::Integer:
      switch (n.integer_range) {
        case IntegerRange::I64:
          return fmt::format("integer `{}`", n.integer);
        case IntegerRange::U64:
          return fmt::format("integer `{}`", n.unsigned_integer);
        case IntegerRange::I128:
          return fmt::format("integer `{}` as i128", n.text);
        case IntegerRange::U128:
          return fmt::format("integer `{}` as u128", n.text);
      }
      break;
    case TomlKind::Float:
      return fmt::format("floating point `{}`", float_found_text(n.floating));
    case TomlKind::String:
      return "string " + quoted(n.text);
    case TomlKind::Array:
      return "sequence";
    case TomlKind::Table:
    case TomlKind::DateTime:
      break;
  }
  return "map";
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadError invalid_type(const TomlNode& found, std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

ReadError invalid_value(const TomlNode& found, std::string_view expected) {
  return error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

ReadError missing_field(std::string_view key) { return error(fmt::format("missing field `{}`", key)); }

ReadError duplicate_field(std::string_view key) { return error(fmt::format("duplicate field `{}`", key)); }

ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  return error(fmt::format("unknown field `{}`, expected {}", key, name_list(keys)));
}

ReadError invalid_length(std::size_t position, std::string_view record, std::size_t fields) {
  return error(fmt::format("invalid length {}, expected struct {} with {} elements", position, record, fields));
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  return error(fmt::format("unknown variant `{}`, expected {}", text, name_list(variants)));
}

ReadError at_key(ReadError e, std::string_view key, const Span& value_span) {
  e.path.insert(e.path.begin(), std::string(key));
  return at_span(std::move(e), value_span);
}

ReadError at_span(ReadError e, const Span& span) {
  if (!e.span) e.span = span;
  return e;
}

void digest_bool(bool v, std::string& out) { out += v ? "b1;" : "b0;"; }

// Length-prefixed, so no text can imitate the end of another.
void digest_text(std::string_view v, std::string& out) {
  out += fmt::format("s{}:", v.size());
  out += v;
  out += ';';
}

void digest_integer(std::int64_t v, std::string& out) { out += fmt::format("i{};", v); }
void digest_unsigned(std::uint64_t v, std::string& out) { out += fmt::format("u{};", v); }

// The exact bits, so that no rounding of a printed form hides a change.
void digest_float(double v, std::string& out) { out += fmt::format("f{:016x};", std::bit_cast<std::uint64_t>(v)); }

void digest_absent(std::string& out) { out += "n;"; }

ReadResult<bool> Bool::read(const TomlNode& n) {
  if (n.kind != TomlKind::Boolean) return std::unexpected(invalid_type(n, "a boolean"));
  return n.boolean;
}

ReadResult<std::string> Text::read(const TomlNode& n) {
  if (n.kind != TomlKind::String) return std::unexpected(invalid_type(n, "a string"));
  return n.text;
}

ReadResult<std::int32_t> I32::read(const TomlNode& n) { return read_integer<std::int32_t>(n, "i32"); }
ReadResult<std::int64_t> I64::read(const TomlNode& n) { return read_integer<std::int64_t>(n, "i64"); }
ReadResult<std::uint8_t> U8::read(const TomlNode& n) { return read_integer<std::uint8_t>(n, "u8"); }
ReadResult<std::uint64_t> Usize::read(const TomlNode& n) { return read_integer<std::uint64_t>(n, "usize"); }
ReadResult<std::uint64_t> U64::read(const TomlNode& n) { return read_integer<std::uint64_t>(n, "u64"); }

ReadResult<double> F64::read(const TomlNode& n) {
  if (n.kind == TomlKind::Float) return n.floating;
  if (n.kind == TomlKind::Integer && n.integer_range == IntegerRange::I64) return static_cast<double>(n.integer);
  if (n.kind == TomlKind::Integer && n.integer_range == IntegerRange::U64) {
    return static_cast<double>(n.unsigned_integer);
  }
  return std::unexpected(invalid_type(n, "f64"));
}

ReadResult<std::size_t> read_variant(const TomlNode& n, std::span<const std::string_view> variants) {
  auto match = [&](std::string_view text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == text) return i;
    }
    return std::nullopt;
  };
  if (n.kind == TomlKind::String) {
    if (auto i = match(n.text)) return *i;
    return std::unexpected(unknown_variant(n.text, variants));
  }
  if (n.kind != TomlKind::Table) return std::unexpected(error("wanted string or table"));
  if (n.entries.empty()) return std::unexpected(error("wanted exactly 1 element, found 0 elements"));
  if (n.entries.size() > 1) return std::unexpected(error("wanted exactly 1 element, more than 1 element"));
  const TomlEntry& entry = n.entries.front();
  const auto i = match(entry.key);
  if (!i) return std::unexpected(at_span(unknown_variant(entry.key, variants), entry.key_span));
  const TomlNode& v = entry.value;
  switch (v.kind) {
    case TomlKind::Table:
      if (!v.entries.empty()) return std::unexpected(at_span(error("expected empty table"), v.span));
      return *i;
    case TomlKind::Array:
      if (!v.items.empty()) return std::unexpected(at_span(error("expected empty array"), v.span));
      return *i;
    default:
      return std::unexpected(at_span(error(fmt::format("expected table, found {}", plain_kind_name(v.kind))), v.span));
  }
}

namespace {
thread_local SkippedKeyCollector* g_collector = nullptr;
}  // namespace

SkippedKeyCollector::SkippedKeyCollector() : previous_(g_collector) { g_collector = this; }
SkippedKeyCollector::~SkippedKeyCollector() { g_collector = previous_; }

// The key of the value being read, on the collector's path while the value is read.
struct KeyPathScope {
  explicit KeyPathScope(std::string_view key) {
    if (g_collector != nullptr) g_collector->path_.emplace_back(key);
  }
  ~KeyPathScope() {
    if (g_collector != nullptr) g_collector->path_.pop_back();
  }
  KeyPathScope(const KeyPathScope&) = delete;
  KeyPathScope& operator=(const KeyPathScope&) = delete;
};

void note_skipped_key(const TomlEntry& entry, std::span<const std::string_view> known) {
  if (g_collector == nullptr || entry.key == kPrivateDateTimeKey) return;
  SkippedKey k;
  k.path = g_collector->path_;
  k.path.push_back(entry.key);
  k.key_span = entry.key_span;
  k.is_table = entry.value.kind == TomlKind::Table;
  k.known.assign(known.begin(), known.end());
  g_collector->keys_.push_back(std::move(k));
}

namespace detail {
namespace {

std::size_t match_field(const Shape& d, std::string_view key) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (d.fields[i].key == key) return i;
  }
  return d.fields.size();
}

std::vector<std::string_view> field_names(const Shape& d) {
  std::vector<std::string_view> names;
  names.reserve(d.fields.size());
  for (const Field& f : d.fields) names.push_back(f.key);
  return names;
}

ReadResult<void> read_map(const Shape& d, void* record, const void* defaults, std::span<const TomlEntry> entries) {
  std::bitset<kMaxFields> written;
  std::vector<const TomlEntry*> held;
  for (const TomlEntry& e : entries) {
    const std::size_t i = match_field(d, e.key);
    if (i == d.fields.size()) {
      if (d.unknown_keys == UnknownKeys::Refuse) {
        return std::unexpected(at_span(unknown_field(e.key, field_names(d)), e.key_span));
      }
      if (d.unknown_keys == UnknownKeys::Hold) {
        held.push_back(&e);
      } else {
        note_skipped_key(e, field_names(d));
      }
      continue;
    }
    // A parsed table never holds a key twice; this only guards the invariant.
    if (written.test(i)) return std::unexpected(at_span(duplicate_field(e.key), e.key_span));
    const KeyPathScope scope(e.key);
    if (auto ok = d.fields[i].read(record, e.value); !ok) {
      return std::unexpected(at_key(std::move(ok.error()), e.key, e.value.span));
    }
    written.set(i);
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (written.test(i)) continue;
    const Field& f = d.fields[i];
    if (f.presence == Presence::Required) return std::unexpected(missing_field(f.key));
    f.absent(record, defaults);
  }
  if (d.unknown_keys == UnknownKeys::Hold && d.read_held) return d.read_held(record, held);
  return {};
}

ReadResult<void> read_seq(const Shape& d, void* record, const void* defaults, std::span<const TomlNode> items) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const Field& f = d.fields[i];
    if (i < items.size()) {
      const KeyPathScope scope(f.key);
      if (auto ok = f.read(record, items[i]); !ok)
        return std::unexpected(at_span(std::move(ok.error()), items[i].span));
    } else if (f.presence == Presence::Defaulted) {
      f.absent(record, defaults);
    } else {
      return std::unexpected(invalid_length(i, d.name, d.fields.size()));
    }
  }
  return {};
}

}  // namespace

ReadResult<void> read_value(const Shape& d, void* record, const void* defaults, const TomlNode& n) {
  ReadResult<void> out;
  switch (n.kind) {
    case TomlKind::Table:
      out = read_map(d, record, defaults, n.entries);
      break;
    case TomlKind::Array:
      out = d.array_form ? read_seq(d, record, defaults, n.items)
                         : std::unexpected(invalid_type(n, "struct " + std::string(d.name)));
      break;
    case TomlKind::DateTime: {
      const TomlEntry entry{std::string(kPrivateDateTimeKey), n.span, n};
      out = read_map(d, record, defaults, std::span<const TomlEntry>(&entry, 1));
      break;
    }
    default:
      out = std::unexpected(invalid_type(n, "struct " + std::string(d.name)));
  }
  if (!out) return std::unexpected(at_span(std::move(out.error()), n.span));
  return out;
}

ReadResult<void> read_flattened(const Shape& d, void* record, const void* defaults,
                                std::span<const TomlEntry* const> held, std::vector<bool>& taken) {
  std::bitset<kMaxFields> written;
  for (std::size_t h = 0; h < held.size(); ++h) {
    if (taken[h]) continue;
    const std::size_t i = match_field(d, held[h]->key);
    if (i == d.fields.size()) continue;
    taken[h] = true;
    if (written.test(i)) return std::unexpected(duplicate_field(held[h]->key));
    const KeyPathScope scope(held[h]->key);
    if (auto ok = d.fields[i].read(record, held[h]->value); !ok) return ok;
    written.set(i);
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (written.test(i)) continue;
    if (d.fields[i].presence == Presence::Required) return std::unexpected(missing_field(d.fields[i].key));
    d.fields[i].absent(record, defaults);
  }
  return {};
}

void digest_fields(std::span<const Field> fields, const void* record, KeyPath path, std::string& out) {
  out += '{';
  for (const Field& f : fields) {
    if (!path.empty() && f.key != path.front()) continue;
    out += f.key;
    out += '=';
    f.digest(record, path.empty() ? path : path.subspan(1), out);
  }
  out += '}';
}

}  // namespace detail

}  // namespace study_config::reader
