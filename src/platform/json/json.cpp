/*
 * Turns JSON text into a `Value` tree and reads typed data out of it, returning failures as text.
 * `parse` drives nlohmann's SAX parser, whose events `TreeBuilder` assembles into the tree. The
 * typed readers check `kind` before they use the matching member, and `read_record` hands each
 * known member to the reader carried by its `Field`. An error text passes unchanged through the
 * nested readers, so the caller gets the first failure met.
 */
#include "platform/json/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace platform::json {

std::string write_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Builds a `Value` tree from nlohmann's SAX events, keeping duplicate keys and the kind of
// every number literal.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // The parser sends literals with a minus sign here. `-0` arrives as 0 and becomes Unsigned, so
  // Kind::Integer always means a negative number and `read_unsigned` can refuse it without looking
  // at the value.
  bool number_integer(number_integer_t i) override {
    Value v;
    if (i >= 0) {
      v.kind = Kind::Unsigned;
      v.unsigned_ = static_cast<std::uint64_t>(i);
    } else {
      v.kind = Kind::Integer;
      v.integer = i;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t u) override {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_ = u;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) override {
    Value v;
    v.kind = Kind::Float;
    v.number = f;
    return put(std::move(v));
  }
  // The parser hands over its buffer by non-const reference, so the text can be moved out instead
  // of copied.
  bool string(string_t& s) override {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return put(Value{}); }
  // Opens a frame: the unfinished container goes on `stack_` and an empty slot on `keys_`, which
  // keeps both at the same depth. Arrays leave their slot unused.
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Kind::Object;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  // Both stacks are popped before `put`, so that it sees the enclosing container and that
  // container's pending key. For {"a": {"b": 1}}, closing the inner map brings "a" back to the
  // top, and the map is stored under it.
  bool end_object() override {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Kind::Array;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override { return end_object(); }
  // Returning false stops the parser and makes `sax_parse` return false, after which `parse` picks
  // up `error`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (!what.empty() && what.front() == '[') {
      const auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    error = std::move(what);
    return false;
  }

 private:
  std::vector<Value> stack_;
  std::vector<std::string> keys_;

  // Attaches a finished value to the innermost open container, or makes it the root when none is
  // open. Members are appended without a search for an equal key, which is how duplicates survive.
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(keys_.back()), std::move(v)});
    }
    return true;
  }
};

// The shortest text that reads back as the same double, marked so that it cannot pass for an
// integer: 1e2 gives "100.0", while 1e20 gives "1e+20" and needs no suffix.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  std::string s(buf, end);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Integer:
      return fmt::format("integer `{}`", v.integer);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", v.unsigned_);
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text(v.number));
    case Kind::String:
      // Dumping the text as JSON adds the quotes and escapes quotes and control characters inside
      // it.
      return fmt::format("string {}",
                         nlohmann::json(v.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// Tells a whole number outside the range ("invalid value") from anything else ("invalid type").
// Floats are not converted, so 1e2 fails although it is whole. For 16 bits, 65535 passes and 65536
// fails.
template <typename T>
std::expected<T, std::string> read_unsigned(const Value& v, std::string_view type_name) {
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_ > std::numeric_limits<T>::max()) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_, type_name));
    }
    return static_cast<T>(v.unsigned_);
  }
  if (v.kind == Kind::Integer) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.integer, type_name));
  }
  return std::unexpected(invalid_type(v, type_name));
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  TreeBuilder builder;
  // `true` demands that the input ends after the value, so `{} x` fails; the last `false` keeps
  // comments an error.
  const bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  // A member of a local object is not moved implicitly; without std::move the whole tree would be
  // copied.
  return std::move(builder.root);
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::uint64_t, std::string> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
std::expected<std::uint32_t, std::string> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
std::expected<std::uint16_t, std::string> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }

std::expected<bool, std::string> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

std::expected<std::string, std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.text;
}

std::expected<std::vector<std::string>, std::string> read_string_list(const Value& v) {
  if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::size_t, std::string> read_variant(const Value& v, std::span<const std::string_view> names,
                                                     std::string_view type_name) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, fmt::format("enum {}", type_name)));
  // Names are compared byte for byte, case included, so `Running` does not match `running`.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v.text) return i;
  }
  std::string expected;
  if (names.empty()) {
    expected = "no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", v.text, expected));
}

// Returns nullopt on success. Values are stored as they are met, so after an error some targets
// may already have changed.
std::optional<std::string> read_record(const Value& v, std::string_view struct_name, std::span<const Field> fields) {
  if (v.kind != Kind::Object) return invalid_type(v, fmt::format("struct {}", struct_name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : v.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != m.key) continue;
      if (seen[i]) return fmt::format("duplicate field `{}`", m.key);
      seen[i] = true;
      if (auto err = fields[i].read(m.value)) return err;
      break;
    }
  }
  // Runs after the members, so a bad value is reported ahead of a missing key.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
  }
  return std::nullopt;
}

}  // namespace platform::json
