#include "study_config/toml_tree.hpp"

#include <algorithm>

// toml++ is used header-only here, with the TOML 1.1 features, whatever the packaged library
// was built with; its ABI namespaces keep this instance apart from the shared library.
#undef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#undef TOML_SHARED_LIB
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "platform/text/text.hpp"

namespace study_config {
namespace {

// Turns the parser's line and column (columns count code points) into byte offsets.
class OffsetMap {
 public:
  explicit OffsetMap(std::string_view text) : text_(text) {
    line_starts_.push_back(starts_with_bom(text) ? 3 : 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::size_t offset(const toml::source_position& pos) const {
    if (pos.line == 0) return 0;
    if (pos.line > line_starts_.size()) return text_.size();
    std::size_t at = line_starts_[pos.line - 1];
    for (std::size_t col = 1; col < pos.column && at < text_.size() && text_[at] != '\n'; ++col) {
      char32_t cp = 0;
      if (!platform::text::decode_utf8(text_, at, cp)) ++at;
    }
    return at;
  }

  Span span(const toml::source_region& region) const {
    const std::size_t b = offset(region.begin);
    return {b, std::max(b, offset(region.end))};
  }

 private:
  static bool starts_with_bom(std::string_view t) { return t.starts_with("\xEF\xBB\xBF"); }

  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

// Integer literals the parser cannot hold (beyond the signed 64-bit range), by their first byte.
using WideIntegers = std::vector<TomlNode>;

TomlNode convert(const toml::node& n, const OffsetMap& map, std::string_view text, const WideIntegers& wide) {
  TomlNode out;
  out.span = map.span(n.source());
  switch (n.type()) {
    case toml::node_type::table: {
      out.kind = TomlKind::Table;
      const auto& t = *n.as_table();
      out.entries.reserve(t.size());
      for (auto&& [k, v] : t) {
        out.entries.push_back(TomlEntry{std::string(k.str()), map.span(k.source()), convert(v, map, text, wide)});
      }
      std::sort(out.entries.begin(), out.entries.end(),
                [](const TomlEntry& a, const TomlEntry& b) { return a.key < b.key; });
      break;
    }
    case toml::node_type::array: {
      out.kind = TomlKind::Array;
      const auto& a = *n.as_array();
      out.items.reserve(a.size());
      for (const auto& v : a) out.items.push_back(convert(v, map, text, wide));
      break;
    }
    case toml::node_type::string: {
      const auto it =
          std::find_if(wide.begin(), wide.end(), [&](const TomlNode& w) { return w.span.begin == out.span.begin; });
      if (it != wide.end()) return *it;
      out.kind = TomlKind::String;
      out.text = n.as_string()->get();
      break;
    }
    case toml::node_type::integer:
      out.kind = TomlKind::Integer;
      out.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = TomlKind::Float;
      out.floating = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = TomlKind::Boolean;
      out.boolean = n.as_boolean()->get();
      break;
    default:  // date, time, date-time
      out.kind = TomlKind::DateTime;
      out.text = std::string(text.substr(out.span.begin, out.span.end - out.span.begin));
      break;
  }
  return out;
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
         c == '+' || c == '-';
}

// The number literal around a byte offset (the parser reports number errors at its end).
Span literal_around(std::string_view text, std::size_t at) {
  std::size_t b = std::min(at, text.size());
  std::size_t e = b;
  while (b > 0 && is_number_char(text[b - 1])) --b;
  while (e < text.size() && is_number_char(text[e])) ++e;
  return {b, e};
}

// A plain integer literal (sign, base prefix, underscores) read into a 128-bit magnitude.
enum class LiteralFit : std::uint8_t { NotPlain, Overflow, Fits };

LiteralFit read_wide_literal(std::string_view lit, bool& negative, unsigned __int128& magnitude) {
  negative = false;
  if (!lit.empty() && (lit[0] == '+' || lit[0] == '-')) {
    negative = lit[0] == '-';
    lit.remove_prefix(1);
  }
  unsigned base = 10;
  if (lit.size() > 2 && lit[0] == '0' && (lit[1] == 'x' || lit[1] == 'o' || lit[1] == 'b')) {
    base = lit[1] == 'x' ? 16 : lit[1] == 'o' ? 8 : 2;
    lit.remove_prefix(2);
  }
  if (lit.empty()) return LiteralFit::NotPlain;
  unsigned __int128 value = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : lit) {
    if (c == '_') continue;
    unsigned digit = (c >= '0' && c <= '9')   ? unsigned(c - '0')
                     : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                     : (c >= 'A' && c <= 'F') ? unsigned(c - 'A' + 10)
                                              : base;
    if (digit >= base) return LiteralFit::NotPlain;  // leave the parser's message alone
    if (value > (max - digit) / base) return LiteralFit::Overflow;
    value = value * base + digit;
  }
  const unsigned __int128 i128_min_magnitude = static_cast<unsigned __int128>(1) << 127;
  if (negative && value > i128_min_magnitude) return LiteralFit::Overflow;
  magnitude = value;
  return LiteralFit::Fits;
}

std::string decimal_text(bool negative, unsigned __int128 magnitude) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// An integer literal outside the signed 64-bit range that fits 128 bits, as a tree node.
TomlNode wide_integer_node(bool negative, unsigned __int128 magnitude, Span span) {
  TomlNode node;
  node.kind = TomlKind::Integer;
  node.span = span;
  node.text = decimal_text(negative, magnitude);
  const unsigned __int128 u64_max = ~std::uint64_t{0};
  const unsigned __int128 i128_max = (static_cast<unsigned __int128>(1) << 127) - 1;
  if (negative) {
    node.integer_range = IntegerRange::I128;
  } else if (magnitude <= u64_max) {
    node.integer_range = IntegerRange::U64;
    node.unsigned_integer = static_cast<std::uint64_t>(magnitude);
  } else {
    node.integer_range = magnitude <= i128_max ? IntegerRange::I128 : IntegerRange::U128;
  }
  return node;
}

TomlSyntaxError map_parse_error(const toml::parse_error& e, const OffsetMap& map, std::string_view text) {
  const std::string_view description = e.description();
  const std::size_t at = map.offset(e.source().begin);
  TomlSyntaxError out{std::string(description), {at, at}};
  if (description.find("cannot redefine existing") != std::string_view::npos) {
    out.message = "duplicate key";
  } else if (description.find("is not representable in 64 bits") != std::string_view::npos) {
    out.span = literal_around(text, at);
    bool negative = false;
    unsigned __int128 magnitude = 0;
    if (read_wide_literal(text.substr(out.span.begin, out.span.end - out.span.begin), negative, magnitude) ==
        LiteralFit::Overflow) {
      out.message = "integer number overflowed";
    }
  } else if (description.starts_with("Error while parsing floating-point") &&
             description.find("could not be interpreted as a value") != std::string_view::npos) {
    // The syntax was already accepted; only a value beyond the 64-bit float range gets here.
    out.span = literal_around(text, at);
    out.message = "floating-point number overflowed";
  }
  return out;
}

}  // namespace

std::expected<TomlNode, TomlSyntaxError> parse_toml(std::string_view text) {
  const OffsetMap map(text);
  // The parser holds integers in 64 signed bits. A literal beyond that but within 128 bits is a
  // value for the readers to judge (an unsigned 64-bit key takes it): it is set aside, replaced in
  // a working copy by a string literal of the same length (so every offset stays), and the copy is
  // parsed again; the tree then gets the integer back at that place.
  std::string work(text);
  WideIntegers wide;
  toml::parse_result result = toml::parse(work);
  while (!result) {
    const toml::parse_error& e = result.error();
    if (e.description().find("is not representable in 64 bits") == std::string_view::npos) break;
    const Span span = literal_around(work, map.offset(e.source().begin));
    bool negative = false;
    unsigned __int128 magnitude = 0;
    if (span.end - span.begin < 2 ||
        read_wide_literal(std::string_view(work).substr(span.begin, span.end - span.begin), negative, magnitude) !=
            LiteralFit::Fits ||
        std::any_of(wide.begin(), wide.end(), [&](const TomlNode& w) { return w.span == span; })) {
      break;
    }
    wide.push_back(wide_integer_node(negative, magnitude, span));
    work[span.begin] = '"';
    std::fill(work.begin() + static_cast<std::ptrdiff_t>(span.begin) + 1,
              work.begin() + static_cast<std::ptrdiff_t>(span.end) - 1, '0');
    work[span.end - 1] = '"';
    result = toml::parse(work);
  }
  if (!result) return std::unexpected(map_parse_error(result.error(), map, text));
  TomlNode root = convert(result.table(), map, text, wide);
  root.span = {0, text.size()};
  return root;
}

}  // namespace study_config
