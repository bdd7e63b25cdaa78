/*
 * Turns columnar tables into JSON values that tests can compare with ==. table_json writes the
 * schema and then the batches, columns_json handles the columns of one batch, and cell_json picks
 * the form of a cell from its type id, passing bytes to hex and floats to float_json. js_type_text
 * names types apart from the values, so a wrong type and a wrong cell differ in separate places of
 * the result. The functions keep no state between calls.
 */
#pragma once
// Test helper (header only): tables as JSON, in the form the apache-arrow side of the
// interoperability tests prints (tools/node/arrow_interop.cjs): 64-bit integers, Date64 and
// timestamps as decimal text, bytes as hex, non-finite and negative-zero floats as text.
// Comparing two such JSON values compares tables.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/columnar/columnar.hpp"

namespace arrow_test {

namespace col = platform::columnar;

// The unsigned loop variable matters: a signed byte 0x80 would widen to ffffff80, and the
// three-byte buffer would cut that to "ff".
inline std::string hex(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

inline nlohmann::json float_json(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // -0.0 == 0.0 holds, so as plain numbers the two would compare equal and a lost sign would go
  // unnoticed.
  if (v == 0 && std::signbit(v)) return "-0";
  return v;
}

// The null test comes first, so whatever bytes lie under a null slot stay out of the comparison.
inline nlohmann::json cell_json(const col::Array& a, std::int64_t i) {
  if (a.is_null(i)) return nullptr;
  switch (a.type().id()) {
    case col::TypeId::Int8:
      return a.value<std::int8_t>(i);
    case col::TypeId::Int16:
      return a.value<std::int16_t>(i);
    case col::TypeId::Int32:
    case col::TypeId::Date32:
      return a.value<std::int32_t>(i);
    case col::TypeId::Int64:
    case col::TypeId::Date64:
    case col::TypeId::Timestamp:
      // A JavaScript number is exact for integers only up to 2^53; 9007199254740993 would arrive
      // rounded, so it travels as text.
      return std::to_string(a.value<std::int64_t>(i));
    case col::TypeId::UInt8:
      return a.value<std::uint8_t>(i);
    case col::TypeId::UInt16:
      return a.value<std::uint16_t>(i);
    case col::TypeId::UInt32:
      return a.value<std::uint32_t>(i);
    case col::TypeId::UInt64:
      return std::to_string(a.value<std::uint64_t>(i));
    case col::TypeId::Float32:
      return float_json(a.value<float>(i));
    case col::TypeId::Float64:
      return float_json(a.value<double>(i));
    case col::TypeId::Boolean:
      return a.bool_value(i);
    case col::TypeId::Utf8:
    case col::TypeId::LargeUtf8:
      return std::string(a.string_value(i));
    case col::TypeId::Binary:
    case col::TypeId::FixedSizeBinary:
      return hex(a.string_value(i));
    case col::TypeId::Decimal128:
      // Row i starts at byte i * 16, so row 2 covers bytes 32 to 47. The hex keeps the stored byte
      // order.
      return hex(std::string_view(reinterpret_cast<const char*>(a.values().data()) + i * 16, 16));
    case col::TypeId::Unsupported:
      return "?";
  }
  return "?";
}

// The type as apache-arrow prints it.
inline std::string js_type_text(const col::DataType& t) {
  static const char* units[] = {"SECOND", "MILLISECOND", "MICROSECOND", "NANOSECOND"};
  switch (t.id()) {
    case col::TypeId::UInt8:
      return "Uint8";
    case col::TypeId::UInt16:
      return "Uint16";
    case col::TypeId::UInt32:
      return "Uint32";
    case col::TypeId::UInt64:
      return "Uint64";
    case col::TypeId::Boolean:
      return "Bool";
    case col::TypeId::FixedSizeBinary:
      return "FixedSizeBinary[" + std::to_string(t.byte_width()) + "]";
    case col::TypeId::Date32:
      return "Date32<DAY>";
    case col::TypeId::Date64:
      return "Date64<MILLISECOND>";
    case col::TypeId::Timestamp: {
      // The unit's enum value is the index, so the strings above must stay in the enum's order.
      std::string s = std::string("Timestamp<") + units[static_cast<int>(t.unit())];
      if (t.time_zone()) s += ", " + *t.time_zone();
      return s + ">";
    }
    case col::TypeId::Decimal128:
      // A negative scale brings its own sign: precision 10 gives "Decimal[10e+2]" for scale 2 and
      // "Decimal[10e-2]" for scale -2.
      return "Decimal[" + std::to_string(t.precision()) + "e" + (t.scale() > 0 ? "+" : "") + std::to_string(t.scale()) +
             "]";
    default:
      return t.to_string();
  }
}

// No column may be shorter than `rows`. The null count stands beside the values, so a wrong count
// shows even when the cells agree.
inline nlohmann::json columns_json(const std::vector<col::Array>& columns, std::int64_t rows) {
  nlohmann::json cols = nlohmann::json::array();
  for (const auto& a : columns) {
    nlohmann::json values = nlohmann::json::array();
    for (std::int64_t i = 0; i < rows; ++i) values.push_back(cell_json(a, i));
    cols.push_back({{"nulls", a.null_count()}, {"values", values}});
  }
  return cols;
}

inline nlohmann::json table_json(const col::Table& t) {
  nlohmann::json schema = nlohmann::json::array();
  for (const auto& f : t.schema->fields)
    schema.push_back({{"name", f.name}, {"nullable", f.nullable}, {"type", js_type_text(f.type)}});
  nlohmann::json batches = nlohmann::json::array();
  for (const auto& b : t.batches)
    batches.push_back({{"rows", b.num_rows}, {"columns", columns_json(b.columns, b.num_rows)}});
  return {{"schema", schema}, {"batches", batches}};
}

}  // namespace arrow_test
