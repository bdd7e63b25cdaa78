#pragma once
// Parquet file metadata (the footer) and page headers, as far as a reader of whole files needs
// them, decoded from the Thrift compact protocol. Field numbers follow the published
// parquet.thrift definitions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::parquet {

enum class PhysicalType : std::int32_t {
  boolean = 0,
  int32 = 1,
  int64 = 2,
  int96 = 3,
  float32 = 4,
  float64 = 5,
  byte_array = 6,
  fixed_len_byte_array = 7,
};

enum class Repetition : std::int32_t { required = 0, optional = 1, repeated = 2 };

// The older annotation, still written beside the logical type by most writers.
enum class ConvertedType : std::int32_t {
  utf8 = 0,
  map = 1,
  map_key_value = 2,
  list = 3,
  enum_ = 4,
  decimal = 5,
  date = 6,
  time_millis = 7,
  time_micros = 8,
  timestamp_millis = 9,
  timestamp_micros = 10,
  uint_8 = 11,
  uint_16 = 12,
  uint_32 = 13,
  uint_64 = 14,
  int_8 = 15,
  int_16 = 16,
  int_32 = 17,
  int_64 = 18,
  json = 19,
  bson = 20,
  interval = 21,
};

enum class TimeUnit : std::uint8_t { millis, micros, nanos };

struct LogicalType {
  // Union member numbers of parquet.thrift's LogicalType; `none` when absent.
  enum class Kind : std::uint8_t {
    none = 0,
    string = 1,
    map = 2,
    list = 3,
    enum_ = 4,
    decimal = 5,
    date = 6,
    time = 7,
    timestamp = 8,
    integer = 10,
    unknown = 11,
    json = 12,
    bson = 13,
    uuid = 14,
    float16 = 15,
    other = 255,
  };
  Kind kind = Kind::none;
  std::int32_t scale = 0;            // decimal
  std::int32_t precision = 0;        // decimal
  bool adjusted_to_utc = false;      // time, timestamp
  TimeUnit unit = TimeUnit::millis;  // time, timestamp
  std::int32_t bit_width = 0;        // integer
  bool is_signed = true;             // integer
};

struct SchemaElement {
  std::optional<PhysicalType> type;  // absent for group nodes
  std::int32_t type_length = 0;
  std::optional<Repetition> repetition;
  std::string name;
  std::int32_t num_children = 0;
  std::optional<ConvertedType> converted_type;
  std::int32_t scale = 0;
  std::int32_t precision = 0;
  LogicalType logical;
};

enum class Codec : std::int32_t {
  uncompressed = 0,
  snappy = 1,
  gzip = 2,
  lzo = 3,
  brotli = 4,
  lz4 = 5,
  zstd = 6,
  lz4_raw = 7,
};

enum class Encoding : std::int32_t {
  plain = 0,
  plain_dictionary = 2,
  rle = 3,
  bit_packed = 4,
  delta_binary_packed = 5,
  delta_length_byte_array = 6,
  delta_byte_array = 7,
  rle_dictionary = 8,
  byte_stream_split = 9,
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::int32;
  std::vector<std::string> path_in_schema;
  Codec codec = Codec::uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
};

struct ColumnChunk {
  std::string file_path;  // set when the data lives in another file (not supported)
  std::optional<ColumnMetaData> meta_data;
  bool encrypted = false;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
};

struct FileMetaData {
  std::int32_t version = 0;
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<std::pair<std::string, std::optional<std::string>>> key_value_metadata;
  std::string created_by;
};

enum class PageType : std::int32_t { data_page = 0, index_page = 1, dictionary_page = 2, data_page_v2 = 3 };

struct PageHeader {
  PageType type = PageType::data_page;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  // Data page (V1 and V2) and dictionary page.
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::plain;
  // Data page V1.
  Encoding definition_level_encoding = Encoding::rle;
  Encoding repetition_level_encoding = Encoding::rle;
  // Data page V2.
  std::int32_t num_nulls = 0;
  std::int32_t num_rows = 0;
  std::int32_t definition_levels_byte_length = 0;
  std::int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
  bool has_type_header = false;
};

// Both return the error text on failure (empty on success).
std::string parse_file_metadata(const std::uint8_t* data, std::size_t size, FileMetaData& out);
// `consumed` receives the length of the encoded header.
std::string parse_page_header(const std::uint8_t* data, std::size_t size, PageHeader& out, std::size_t& consumed);

}  // namespace platform::parquet
