#pragma once
// The shape every generated file shares: named, typed columns and rows of cells. A register's
// generator emits rows in its own field order; a file form (SAS7BDAT, CSV, Parquet) picks and
// names the fields it writes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace synth_registers {

enum class ColType : std::uint8_t {
  Text,      // SAS character column
  Number,    // SAS numeric column without a date format
  Date,      // SAS numeric column with a date format (days since 1960-01-01 in the file)
  DateTime,  // SAS numeric column with a date-time format (seconds since 1960-01-01)
};

struct Cell {
  enum class Kind : std::uint8_t { Missing, Text, Number, Date, DateTime, BadDate };
  Kind kind = Kind::Missing;
  double number = 0.0;     // Number
  std::int64_t value = 0;  // Date: days since 1970-01-01; DateTime: seconds since 1970-01-01
  std::string_view text;   // Text (UTF-8); the view must live until the row is emitted

  static Cell missing() { return {}; }
  static Cell of_text(std::string_view t) {
    Cell c;
    c.kind = Kind::Text;
    c.text = t;
    return c;
  }
  static Cell of_number(double n) {
    Cell c;
    c.kind = Kind::Number;
    c.number = n;
    return c;
  }
  static Cell of_date(std::int64_t days_since_1970) {
    Cell c;
    c.kind = Kind::Date;
    c.value = days_since_1970;
    return c;
  }
  static Cell of_datetime(std::int64_t seconds_since_1970) {
    Cell c;
    c.kind = Kind::DateTime;
    c.value = seconds_since_1970;
    return c;
  }
  // A date no reader can take: each writer writes its own impossible form (a day count far
  // outside the calendar in SAS7BDAT, an invalid date text in CSV and Parquet staging).
  static Cell bad_date(std::int64_t variant) {
    Cell c;
    c.kind = Kind::BadDate;
    c.value = variant;
    return c;
  }
};

struct Column {
  std::string name;
  ColType type = ColType::Text;
};

// Receives the rows of one file, cells in column order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void row(std::span<const Cell> cells) = 0;
};

// What a first pass learns so that a writer that needs it up front (SAS7BDAT) can size the file.
struct TableShape {
  std::int64_t rows = 0;
  std::vector<std::size_t> text_bytes;  // longest text per column, in the writer's encoding
};

}  // namespace synth_registers
