#pragma once
// Row descriptors: one list per row type that says, column by column, the header name, the
// member that holds the value and how the cell is written and read. The same list drives the
// generic table writer (write_csv_rows) and the report table reader (read_report_rows), so the
// header written and the fields read can never drift apart.
//
// A row type opts in by specialising CsvRowDescriptor:
//
//   template <> struct platform::csv_rows::CsvRowDescriptor<QcSummaryRow> {
//     static constexpr std::string_view type_name = "study_reporting::report::types::QcSummaryRow";
//     static constexpr auto columns = std::tuple{
//         column("source", &QcSummaryRow::source), column("key", &QcSummaryRow::key), ...};
//   };
//
// Cell kinds follow the member type: text, integers, floats, Booleans, calendar dates and
// enumerations (by variant name; the enumeration provides variant_names(E) found by lookup).
// A std::optional member is optional: empty cell or missing column reads as absent and an absent
// value writes an empty cell. Presence::defaulted lets a plain member keep its default when the
// column is missing. Codec LenientBool reads a flag leniently.
#include "platform/csv/csv.hpp"
#include "platform/text/number_text.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform::csv_rows {

using platform::csv::Writer;

// Why a cell did not read, in the reader's words ("invalid float literal", ...).
using CellError = std::string;

template <class T>
struct Cell;  // write(Writer&, const T&) and parse(std::string_view) -> std::expected<T, CellError>

template <>
struct Cell<std::string> {
  static void write(Writer& w, const std::string& v) { w.field(v); }
  static std::expected<std::string, CellError> parse(std::string_view text) { return std::string(text); }
};

template <>
struct Cell<double> {
  static void write(Writer& w, double v) {
    char buf[platform::text::kFloatTextCapacity];
    w.plain_field(std::string_view(buf, platform::text::format_float_shortest(v, buf)));
  }
  static std::expected<double, CellError> parse(std::string_view text) {
    auto v = platform::text::parse_float(text);
    if (!v) return std::unexpected(CellError(platform::text::number_error_text(v.error())));
    return *v;
  }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Cell<T> {
  static void write(Writer& w, T v) {
    char buf[24];
    w.plain_field(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
  }
  // Integer cells also take "0x" followed by hexadecimal digits.
  static std::expected<T, CellError> parse(std::string_view text) {
    auto v = platform::text::parse_integer<T>(text, true);
    if (!v) return std::unexpected(CellError(platform::text::number_error_text(v.error())));
    return *v;
  }
};

template <>
struct Cell<bool> {
  static void write(Writer& w, bool v) { w.plain_field(v ? "true" : "false"); }
  static std::expected<bool, CellError> parse(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(CellError("provided string was not `true` or `false`"));
  }
};

template <>
struct Cell<std::chrono::year_month_day> {
  static void write(Writer& w, std::chrono::year_month_day v) {
    char buf[platform::text::kDateTextCapacity];
    w.plain_field(std::string_view(buf, platform::text::format_date(v, buf)));
  }
  static std::expected<std::chrono::year_month_day, CellError> parse(std::string_view text) {
    if (auto d = platform::text::parse_date(text)) return *d;
    return std::unexpected(CellError("invalid date"));
  }
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { variant_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

// Enumerations without data are written by variant name.
template <NamedEnum E>
struct Cell<E> {
  static void write(Writer& w, E v) {
    const std::span<const std::string_view> names = variant_names(E{});
    const auto i = static_cast<std::size_t>(v);
    w.plain_field(i < names.size() ? names[i] : std::string_view{});
  }
  static std::expected<E, CellError> parse(std::string_view text) {
    const std::span<const std::string_view> names = variant_names(E{});
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(names[i]) + "`";
    }
    return std::unexpected(std::move(message));
  }
};

template <class T>
struct Cell<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Cell<T>::write(w, *v);
    } else {
      w.plain_field({});
    }
  }
  static std::expected<std::optional<T>, CellError> parse(std::string_view text) {
    if (text.empty()) return std::optional<T>{};
    auto v = Cell<T>::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

// The lenient flag reading: white space trimmed, ASCII letters lower-cased, then true exactly for
// "1", "t", "y", "yes" and "true"; an absent or empty cell and every other text give false.
bool deserialize_lenient_bool(std::optional<std::string_view> cell) noexcept;

struct LenientBool {
  static void write(Writer& w, bool v) { Cell<bool>::write(w, v); }
  static std::expected<bool, CellError> parse(std::string_view text) { return deserialize_lenient_bool(text); }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

enum class Presence : std::uint8_t {
  required,   // the column must be in the header (std::optional members never need it)
  defaulted,  // a missing column leaves the member's default value
  in_header,  // the column must be in the header, also for a std::optional member (its empty cells read as absent)
};

template <class Row, class Member, class Codec>
struct Column {
  using row_type = Row;
  using member_type = Member;
  using codec = Codec;

  std::string_view name;
  Member Row::*member;
  Presence presence = Presence::required;
  // Further header names that the reader accepts for this column (static storage); a header
  // holding two accepted names of one column is a duplicate field. The writer uses `name`.
  std::span<const std::string_view> aliases{};

  // Whether a missing column fails the row.
  constexpr bool required() const noexcept {
    return presence == Presence::in_header || (presence == Presence::required && !detail::is_optional<Member>::value);
  }
  constexpr bool accepts(std::string_view header) const noexcept {
    if (header == name) return true;
    for (std::string_view a : aliases) {
      if (header == a) return true;
    }
    return false;
  }
  // The same column, also read under the given header names.
  constexpr Column also_named(std::span<const std::string_view> names) const noexcept {
    Column c = *this;
    c.aliases = names;
    return c;
  }
};

// A column of a row type: its header name and member; the codec defaults to the member's cell kind.
template <class Codec = void, class Row, class Member>
constexpr auto column(std::string_view name, Member Row::*member, Presence presence = Presence::required) {
  using C = std::conditional_t<std::is_void_v<Codec>, Cell<Member>, Codec>;
  return Column<Row, Member, C>{name, member, presence};
}

// Specialised per row type with type_name (the qualified name used in error texts) and columns.
template <class Row>
struct CsvRowDescriptor;

template <class Row>
concept DescribedRow = requires {
  { CsvRowDescriptor<Row>::type_name } -> std::convertible_to<std::string_view>;
  CsvRowDescriptor<Row>::columns;
};

template <DescribedRow Row>
constexpr std::size_t column_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(CsvRowDescriptor<Row>::columns)>>;
}

// Header names in column order.
template <DescribedRow Row>
constexpr auto column_names() {
  return std::apply([](const auto&... col) { return std::array<std::string_view, sizeof...(col)>{col.name...}; },
                    CsvRowDescriptor<Row>::columns);
}

// Appends one row's cells to the current record, in column order.
template <DescribedRow Row>
void write_row_cells(Writer& w, const Row& row) {
  std::apply([&](const auto&... col) { (std::remove_cvref_t<decltype(col)>::codec::write(w, row.*(col.member)), ...); },
             CsvRowDescriptor<Row>::columns);
}

}  // namespace platform::csv_rows
