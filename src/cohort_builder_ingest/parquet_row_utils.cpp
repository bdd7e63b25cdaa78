/*
 * Converts single cells of columnar arrays to dates, text, integers, doubles and years across
 * several physical column types. The getters check for null, then switch on the type; types
 * without a case of their own go through parquet_text_view and a text parser. parquet_text_view
 * itself calls parquet_get_date for date and timestamp columns, which cannot loop because the date
 * getter handles those types directly. A result is a value, an empty optional for no value, or an
 * error.
 */
#include "cohort_builder_ingest/parquet_row_utils.hpp"

#include "cohort_builder_ingest/text_cells.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace cohort_builder_ingest {

namespace col = platform::columnar;
using col::TimeUnit;
using col::TypeId;
using namespace std::chrono;

namespace {

IoError unsupported_type(const Array& column) {
  return IoError::other("unsupported parquet column type for string conversion: " + column.type().to_string());
}

// C++ division truncates toward zero, so the quotient drops by one when there is a remainder and
// the signs differ. With b = 86400, a = -1 gives 0, corrected to -1, which puts the second before
// the epoch on 1969-12-31 and not on 1970-01-01. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// An instant counted in `per_day` units per day from the epoch, as its UTC date.
CellResult<year_month_day> instant_date(std::int64_t value, std::int64_t per_day, const char* what) {
  // A day that days_since_epoch rejects is an error here, with the physical type named in its
  // text.
  if (auto d = days_since_epoch(floor_div(value, per_day))) return year_month_day{*d};
  return std::unexpected(IoError::other(std::string("invalid parquet ") + what + " value"));
}

// Cell texts are formed on the stack and then copied into scratch, so a short one (most register
// values) fits the string's own small storage and costs no heap allocation.
template <class T>
std::string_view write_number(std::string& scratch, T value) {
  // The longest 64-bit integers take 20 characters, so to_chars always has room and its error code
  // needs no check.
  char text[32];
  auto r = std::to_chars(text, text + sizeof text, value);
  scratch.assign(text, r.ptr);
  return scratch;
}

// Shortest digits that read back as the same value of the float's own width, positional.
template <class F>
std::string_view write_float(std::string& scratch, F value) {
  // These views point at string literals and leave scratch untouched.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Positional notation writes every zero: the largest double has 309 digits before the point, and
  // 5e-324 takes 326 characters. 400 holds either with a sign.
  char text[400];
  auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  scratch.assign(text, r.ptr);
  return scratch;
}

}  // namespace

std::vector<std::optional<std::size_t>> lookup_column_positions(const ColumnNameMap& column_index,
                                                                std::span<const std::string_view> wanted) {
  std::vector<std::optional<std::size_t>> out;
  out.reserve(wanted.size());
  for (std::string_view name : wanted) {
    // The name is upper-cased before the lookup, so its ASCII case does not matter. An absent name
    // still gets an empty slot, which keeps the results aligned with the wanted names.
    auto it = column_index.find(to_ascii_uppercase_string(name));
    out.push_back(it == column_index.end() ? std::nullopt : std::optional<std::size_t>(it->second));
  }
  return out;
}

CellResult<year_month_day> parquet_get_date(const Array& column, std::int64_t row) {
  if (column.is_null(row)) return std::nullopt;
  switch (column.type().id()) {
    case TypeId::Date32: {
      // A rejected day count gives no value here, unlike Date64 and timestamps, where it is an
      // error.
      auto d = days_since_epoch(column.value<std::int32_t>(row));
      if (!d) return std::nullopt;
      return year_month_day{*d};
    }
    case TypeId::Date64:
      return instant_date(column.value<std::int64_t>(row), 86'400'000, "date64");
    case TypeId::Timestamp: {
      const std::int64_t v = column.value<std::int64_t>(row);
      // The divisor must match the column's unit, since the stored count alone does not tell
      // seconds from nanoseconds.
      switch (column.type().unit()) {
        case TimeUnit::Second:
          return instant_date(v, 86'400, "timestamp(second)");
        case TimeUnit::Millisecond:
          return instant_date(v, 86'400'000, "timestamp(millis)");
        case TimeUnit::Microsecond:
          return instant_date(v, 86'400'000'000, "timestamp(micros)");
        case TimeUnit::Nanosecond:
          return instant_date(v, 86'400'000'000'000, "timestamp(nanos)");
      }
      return std::nullopt;
    }
    case TypeId::Int32:
      return date_from_integer(column.value<std::int32_t>(row));
    case TypeId::Int64:
      return date_from_integer(column.value<std::int64_t>(row));
    case TypeId::UInt32:
      return date_from_integer(column.value<std::uint32_t>(row));
    case TypeId::UInt64: {
      const std::uint64_t v = column.value<std::uint64_t>(row);
      // A value above the signed 64-bit maximum would turn negative in the cast below, so it
      // counts as no value.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return date_from_integer(static_cast<std::int64_t>(v));
    }
    default: {
      // Text, floats and booleans arrive here. A double 20200131.0 becomes the text "20200131"
      // before it is parsed. A type with no text form returns its error.
      std::string scratch;
      auto text = parquet_text_view(column, row, scratch);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) return std::nullopt;
      return parse_date_text(**text);
    }
  }
}

bool parquet_cell_given(const Array& column, std::int64_t row) noexcept {
  if (column.is_null(row)) return false;
  const TypeId id = column.type().id();
  // Only text types can be blank: a cell of spaces counts as not given, matching the no value that
  // parquet_text_view returns for it.
  if (id == TypeId::Utf8 || id == TypeId::LargeUtf8) return !platform::text::trim(column.string_value(row)).empty();
  return true;
}

// Numbers and dates are written to scratch, so a second call with the same scratch overwrites the
// text behind an earlier view. Text cells are viewed in the column and not copied.
CellResult<std::string_view> parquet_text_view(const Array& column, std::int64_t row, std::string& scratch) {
  if (column.is_null(row)) return std::nullopt;
  switch (column.type().id()) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      const std::string_view t = platform::text::trim(column.string_value(row));
      if (t.empty()) return std::nullopt;
      return t;
    }
    case TypeId::Int32:
      return write_number(scratch, column.value<std::int32_t>(row));
    case TypeId::Int64:
      return write_number(scratch, column.value<std::int64_t>(row));
    case TypeId::UInt32:
      return write_number(scratch, column.value<std::uint32_t>(row));
    case TypeId::UInt64:
      return write_number(scratch, column.value<std::uint64_t>(row));
    case TypeId::Float32:
      return write_float(scratch, column.value<float>(row));
    case TypeId::Float64:
      return write_float(scratch, column.value<double>(row));
    case TypeId::Boolean:
      return std::string_view(column.bool_value(row) ? "true" : "false");
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Timestamp: {
      auto d = parquet_get_date(column, row);
      if (!d) return std::unexpected(std::move(d.error()));
      // The cell is known not to be null, so a date getter that gives no value here met a date it
      // could not represent, and that becomes an error.
      if (!*d) return std::unexpected(unsupported_type(column));
      char text[platform::text::kDateTextCapacity];
      scratch.assign(text, platform::text::format_date(**d, text));
      return std::string_view(scratch);
    }
    default:
      return std::unexpected(unsupported_type(column));
  }
}

CellResult<std::string> parquet_get_string(const Array& column, std::int64_t row) {
  std::string scratch;
  auto text = parquet_text_view(column, row, scratch);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  // The copy is needed because the view may point into the local scratch, which ends with this
  // call.
  return std::string(**text);
}

CellResult<std::int32_t> parquet_get_i32(const Array& column, std::int64_t row) {
  if (column.is_null(row)) return std::nullopt;
  switch (column.type().id()) {
    case TypeId::Int32:
      return column.value<std::int32_t>(row);
    case TypeId::Int64: {
      const std::int64_t v = column.value<std::int64_t>(row);
      // Values outside 32 bits give no value and are not wrapped or clamped.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
      return static_cast<std::int32_t>(v);
    }
    case TypeId::UInt32: {
      const std::uint32_t v = column.value<std::uint32_t>(row);
      // 2147483647 still fits, while 2147483648 would not and gives no value.
      if (v >= 2147483648u) return std::nullopt;
      return static_cast<std::int32_t>(v);
    }
    case TypeId::UInt64: {
      const std::uint64_t v = column.value<std::uint64_t>(row);
      if (v >= 2147483648u) return std::nullopt;
      return static_cast<std::int32_t>(v);
    }
    case TypeId::Float32:
      return rounded_i32(column.value<float>(row));
    case TypeId::Float64:
      return rounded_i32(column.value<double>(row));
    case TypeId::Boolean:
      return column.bool_value(row) ? 1 : 0;
    default: {
      std::string scratch;
      auto text = parquet_text_view(column, row, scratch);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) return std::nullopt;
      return parse_lenient_i32(**text);
    }
  }
}

// The position must be a valid column index of this batch, such as one found through the column
// index.
CellResult<double> parquet_get_f64(const RecordBatch& batch, std::size_t position, std::int64_t row) {
  const Array& column = batch.columns[position];
  if (column.is_null(row)) return std::nullopt;
  switch (column.type().id()) {
    case TypeId::Float64:
      return column.value<double>(row);
    case TypeId::Float32:
      return static_cast<double>(column.value<float>(row));
    case TypeId::Int32:
      return static_cast<double>(column.value<std::int32_t>(row));
    case TypeId::Int64:
      // Doubles hold integers exactly only up to 2^53, so 9007199254740993 reads as
      // 9007199254740992.
      return static_cast<double>(column.value<std::int64_t>(row));
    case TypeId::UInt32:
      return static_cast<double>(column.value<std::uint32_t>(row));
    case TypeId::UInt64:
      return static_cast<double>(column.value<std::uint64_t>(row));
    // Booleans have no numeric case here, unlike in parquet_get_i32, and are parsed from their
    // text like strings.
    default: {
      std::string scratch;
      auto text = parquet_text_view(column, row, scratch);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) return std::nullopt;
      auto v = platform::text::parse_float(**text);
      if (!v) return std::nullopt;
      return *v;
    }
  }
}

CellResult<std::int32_t> parquet_get_year(const RecordBatch& batch, std::size_t position, std::int64_t row) {
  const Array& column = batch.columns[position];
  // The date reading comes first and its error ends the call. The integer reading is tried only
  // when the cell gave no date.
  auto d = parquet_get_date(column, row);
  if (!d) return std::unexpected(std::move(d.error()));
  if (*d) return static_cast<int>((*d)->year());
  auto v = parquet_get_i32(column, row);
  if (!v) return std::unexpected(std::move(v.error()));
  // Both bounds are included: 1900 and 2100 are years, 2101 gives no value.
  if (*v && **v >= 1900 && **v <= 2100) return **v;
  return std::nullopt;
}

bool parquet_getters_cannot_fail(const platform::columnar::DataType& type) noexcept {
  // Dates and timestamps are left out because their conversions can return errors, and other types
  // because they have no text form. A getter that gains an error path for a listed type must drop
  // that type from this list.
  switch (type.id()) {
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Boolean:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return true;
    default:
      return false;
  }
}

}  // namespace cohort_builder_ingest
