#pragma once
// The Parquet schema tree turned into top-level Arrow columns: which leaf columns feed each
// field, its Arrow type, and how stored values become Arrow values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/columnar/columnar.hpp"
#include "platform/parquet/metadata.hpp"

namespace platform::parquet {

// How the stored values of a leaf become the Arrow array's values.
enum class Conversion : std::uint8_t {
  copy,               // same bytes: INT32/FLOAT -> 4 bytes, INT64/DOUBLE -> 8 bytes
  narrow_to_8,        // INT32 -> Int8/UInt8
  narrow_to_16,       // INT32 -> Int16/UInt16
  int32_to_decimal,   // INT32 -> Decimal128
  int64_to_decimal,   // INT64 -> Decimal128
  bytes_to_decimal,   // big-endian two's complement bytes (FIXED_LEN_BYTE_ARRAY or BYTE_ARRAY) -> Decimal128
  int96_to_nanos,     // INT96 (nanoseconds of day, Julian day) -> Timestamp(Nanosecond)
  days_to_millis,     // INT32 DATE -> Date64
  millis_to_seconds,  // INT64 TIMESTAMP(MILLIS) holding whole seconds -> Timestamp(Second)
  boolean,            // bit-packed booleans
  text,               // BYTE_ARRAY -> Utf8 or Binary (32-bit offsets, dictionary kept)
  large_text,         // BYTE_ARRAY -> LargeUtf8 (64-bit offsets)
  fixed_binary,       // FIXED_LEN_BYTE_ARRAY -> FixedSizeBinary
  levels_only,        // a type the layer does not read: only which rows are null
};

struct ColumnPlan {
  std::string name;
  columnar::DataType type;
  bool nullable = true;
  Conversion conversion = Conversion::copy;
  // The leaf column chunks that belong to this field (more than one only for nested fields);
  // the first one is read.
  std::size_t leaf_index = 0;
  std::size_t leaf_count = 1;
  PhysicalType physical = PhysicalType::int32;
  std::int32_t type_length = 0;
  std::int16_t max_def = 0;
  std::int16_t max_rep = 0;
  // Definition level from which the top-level value exists (0 when it is required).
  std::int16_t top_def = 0;
};

struct FileSchema {
  std::vector<ColumnPlan> columns;
  std::size_t leaf_count = 0;
  columnar::Schema arrow;  // the fields of `columns`
};

// Builds the column plans from the flattened schema list of the footer. Returns the error text
// on a malformed tree.
std::string build_file_schema(const std::vector<SchemaElement>& elements, FileSchema& out);

// Lets the Arrow schema a writer stored beside the data refine the types: LargeUtf8, Date64,
// Timestamp units and time zones that Parquet cannot express. Fields are matched by position
// and name; a schema of another shape is ignored.
void refine_with_arrow_schema(FileSchema& schema, const columnar::Schema& arrow);

}  // namespace platform::parquet
