#pragma once
// JSON on top of nlohmann: a pretty writer with a fixed layout, and a strict reader that keeps
// what nlohmann's own DOM would hide (keys given twice, integer versus floating-point
// literals) so record readers can report duplicate, missing and mistyped fields.
//
// Writing: two-space indent, one member per line, "key": value, empty arrays as [], no
// newline after the last brace; text that is not valid UTF-8 is replaced by U+FFFD, never
// thrown.
//
// Reading errors use the wording researchers know from other JSON tools:
//   duplicate field `status`
//   missing field `status`
//   unknown variant `Running`, expected one of `running`, `completed`, `failed`
//   invalid type: string "x", expected u64
//   invalid value: integer `-1`, expected u64
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Serialises `value` in the pretty layout above.
std::string write_pretty(const nlohmann::ordered_json& value);

enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

struct Member;

// A parsed document. Object members keep their order and duplicates.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;     // Kind::Integer (negative literals)
  std::uint64_t unsigned_ = 0;  // Kind::Unsigned (non-negative integer literals)
  double number = 0;            // Kind::Float (fractions, exponents, integers beyond 64 bits)
  std::string text;             // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object
};

struct Member {
  std::string key;
  Value value;
};

// Parses exactly one JSON value followed by nothing but JSON white space.
std::expected<Value, std::string> parse(std::string_view text);

// "invalid type: {what the value is}, expected {expected}".
std::string invalid_type(const Value& v, std::string_view expected);

// Typed reads with the errors above.
std::expected<std::uint64_t, std::string> read_u64(const Value& v);
std::expected<std::uint32_t, std::string> read_u32(const Value& v);
std::expected<std::uint16_t, std::string> read_u16(const Value& v);
std::expected<bool, std::string> read_bool(const Value& v);
std::expected<std::string, std::string> read_string(const Value& v);
std::expected<std::vector<std::string>, std::string> read_string_list(const Value& v);
// The index of the name `v` holds within `names`; `type_name` names the enum in type errors.
std::expected<std::size_t, std::string> read_variant(const Value& v, std::span<const std::string_view> names,
                                                     std::string_view type_name);

// One known key of a record: `read` stores the value (called once, for a present key) or
// returns an error text. A required key that is absent fails with "missing field `{key}`".
struct Field {
  std::string_view key;
  bool required = false;
  std::function<std::optional<std::string>(const Value&)> read;
};

// Reads an object as the record `struct_name` (type errors name "struct {struct_name}"):
// members in document order, unknown keys skipped, a known key given twice failing with
// "duplicate field `{key}`", then required keys checked in the order of `fields`.
std::optional<std::string> read_record(const Value& v, std::string_view struct_name, std::span<const Field> fields);

// Helpers for optional members: null reads as absent.
template <typename T, typename Read>
std::function<std::optional<std::string>(const Value&)> store_optional(std::optional<T>& dst, Read read) {
  return [&dst, read](const Value& v) -> std::optional<std::string> {
    if (v.kind == Kind::Null) {
      dst.reset();
      return std::nullopt;
    }
    auto r = read(v);
    if (!r) return r.error();
    dst = std::move(*r);
    return std::nullopt;
  };
}

template <typename T, typename Read>
std::function<std::optional<std::string>(const Value&)> store(T& dst, Read read) {
  return [&dst, read](const Value& v) -> std::optional<std::string> {
    auto r = read(v);
    if (!r) return r.error();
    dst = std::move(*r);
    return std::nullopt;
  };
}

}  // namespace platform::json
