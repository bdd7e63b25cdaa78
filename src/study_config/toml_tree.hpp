#pragma once
// A parsed TOML document as a plain tree: value kinds, byte spans of keys and values, and the
// entries of every table in ascending byte order of their keys. The parser behind it (toml++,
// TOML 1.1) stays inside toml_tree.cpp.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace study_config {

// Byte offsets into the document text, end exclusive.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

// Dates, times and date-times all come as DateTime.
enum class TomlKind : std::uint8_t { Boolean, Integer, Float, String, Array, Table, DateTime };

struct TomlEntry;

// How far an integer literal reaches: within the signed 64-bit range (`integer`), above it up to
// the unsigned 64-bit maximum (`unsigned_integer`), or beyond both but within the signed or the
// unsigned 128-bit range (only its decimal text is kept).
enum class IntegerRange : std::uint8_t { I64, U64, I128, U128 };

struct TomlNode {
  TomlKind kind = TomlKind::Table;
  Span span;
  bool boolean = false;
  std::int64_t integer = 0;
  IntegerRange integer_range = IntegerRange::I64;
  std::uint64_t unsigned_integer = 0;  // for IntegerRange::U64
  double floating = 0.0;
  std::string text;                // a string's value, a date-time as written, or a wide integer in decimal
  std::vector<TomlNode> items;     // array elements in order
  std::vector<TomlEntry> entries;  // table entries, keys in ascending byte order
};

struct TomlEntry {
  std::string key;
  Span key_span;
  TomlNode value;
};

// A syntax error: the parser's message ("duplicate key" for a key written twice in one table,
// "integer number overflowed" for an integer beyond both 128-bit ranges and "floating-point number
// overflowed" for a float beyond the 64-bit range) and the byte range of the offending text.
struct TomlSyntaxError {
  std::string message;
  Span span;
};

// Parses a whole document; the root is a table whose span is the whole text.
std::expected<TomlNode, TomlSyntaxError> parse_toml(std::string_view text);

}  // namespace study_config
