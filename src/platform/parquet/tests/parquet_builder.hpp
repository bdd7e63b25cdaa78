#pragma once
// Test-only writer of small Parquet files with exactly the pages, encodings and metadata a test
// asks for (including wrong ones), plus encoders of the value and level encodings.
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pqtest {

using Bytes = std::vector<std::uint8_t>;

class CompactWriter {
 public:
  Bytes out;

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void zigzag(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void field(std::int16_t id, std::uint8_t type) {
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out.push_back(static_cast<std::uint8_t>((delta << 4) | type));
    } else {
      out.push_back(type);
      zigzag(id);
    }
    last_.back() = id;
  }
  void i32(std::int16_t id, std::int32_t v) {
    field(id, 5);
    zigzag(v);
  }
  void i64(std::int16_t id, std::int64_t v) {
    field(id, 6);
    zigzag(v);
  }
  void boolean(std::int16_t id, bool v) { field(id, v ? 1 : 2); }
  void binary(std::int16_t id, std::string_view s) {
    field(id, 8);
    raw_binary(s);
  }
  void raw_binary(std::string_view s) {
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void begin_struct(std::int16_t id) {
    field(id, 12);
    last_.push_back(0);
  }
  void end_struct() {
    out.push_back(0);
    last_.pop_back();
  }
  void list(std::int16_t id, std::uint8_t element_type, std::uint32_t size) {
    field(id, 9);
    if (size < 15) {
      out.push_back(static_cast<std::uint8_t>((size << 4) | element_type));
    } else {
      out.push_back(static_cast<std::uint8_t>(0xF0 | element_type));
      varint(size);
    }
  }
  // A struct element of a list.
  void begin_element() { last_.push_back(0); }
  void end_element() { end_struct(); }
  void stop() { out.push_back(0); }

 private:
  std::vector<std::int16_t> last_{0};
};

// Logical type annotations as written in SchemaElement field 10.
inline std::function<void(CompactWriter&)> logical_empty(std::int16_t member) {
  return [member](CompactWriter& w) {
    w.begin_struct(member);
    w.end_struct();
  };
}
inline std::function<void(CompactWriter&)> logical_string() { return logical_empty(1); }
inline std::function<void(CompactWriter&)> logical_date() { return logical_empty(6); }
inline std::function<void(CompactWriter&)> logical_list() { return logical_empty(3); }
inline std::function<void(CompactWriter&)> logical_int(int bits, bool is_signed) {
  return [=](CompactWriter& w) {
    w.begin_struct(10);
    w.field(1, 3);
    w.out.push_back(static_cast<std::uint8_t>(bits));
    w.boolean(2, is_signed);
    w.end_struct();
  };
}
inline std::function<void(CompactWriter&)> logical_decimal(int scale, int precision) {
  return [=](CompactWriter& w) {
    w.begin_struct(5);
    w.i32(1, scale);
    w.i32(2, precision);
    w.end_struct();
  };
}
// unit: 1 millis, 2 micros, 3 nanos
inline std::function<void(CompactWriter&)> logical_timestamp(bool utc, int unit) {
  return [=](CompactWriter& w) {
    w.begin_struct(8);
    w.boolean(1, utc);
    w.begin_struct(2);
    w.begin_struct(static_cast<std::int16_t>(unit));
    w.end_struct();
    w.end_struct();
    w.end_struct();
  };
}

struct SchemaNode {
  std::string name;
  std::optional<int> type;  // physical type; absent for groups
  int repetition = 1;       // 0 required, 1 optional, 2 repeated
  int num_children = 0;
  std::optional<int> converted;
  int type_length = 0;
  int scale = 0;
  int precision = 0;
  std::function<void(CompactWriter&)> logical;
};

struct PageSpec {
  int type = 0;  // 0 data V1, 2 dictionary, 3 data V2
  int encoding = 0;
  int num_values = 0;
  Bytes body;          // uncompressed page content (V2: repetition levels, definition levels, values)
  int rep_length = 0;  // V2 only
  int def_length = 0;  // V2 only
  int num_nulls = 0;   // V2 only
  int num_rows = 0;    // V2 only
  bool v2_compressed = true;
  std::optional<int> uncompressed_size;  // overrides for damaged pages
  std::optional<int> compressed_size;
};

struct ChunkSpec {
  int type = 1;
  int codec = 0;  // only UNCOMPRESSED bodies are written as given; others are compressed here
  std::vector<PageSpec> pages;
  std::optional<std::int64_t> num_values;        // default: sum of page values of data pages
  std::optional<std::int64_t> data_page_offset;  // overrides
  std::optional<std::int64_t> total_compressed_size;
  std::vector<std::string> path;
};

struct RowGroupSpec {
  std::int64_t num_rows = 0;
  std::vector<ChunkSpec> chunks;
};

struct FileSpec {
  std::vector<SchemaNode> schema;  // element 0 is the root
  std::vector<RowGroupSpec> row_groups;
  std::vector<std::pair<std::string, std::string>> key_values;
};

Bytes compress_for(int codec, const Bytes& raw);  // defined in parquet_builder.cpp
Bytes build_parquet(const FileSpec& spec);
void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// ---- encoders ----

template <typename T>
Bytes plain(const std::vector<T>& values) {
  Bytes b(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}
Bytes plain_strings(const std::vector<std::string>& values);
Bytes plain_booleans(const std::vector<bool>& values);
// RLE/bit-packed hybrid of `values` (each below 2^bit_width), as bit-packed groups of 8.
Bytes hybrid_bitpacked(const std::vector<std::uint32_t>& values, int bit_width);
// One RLE run of `count` copies of `value`.
Bytes hybrid_run(std::uint32_t value, std::uint32_t count, int bit_width);
// Little-endian 4-byte length prefix followed by the data (V1 levels, RLE booleans).
Bytes with_length(const Bytes& data);
Bytes concat(std::initializer_list<Bytes> parts);
// DELTA_BINARY_PACKED with 128-value blocks of 4 miniblocks. With `thirty_two_bit` deltas wrap
// in 32 bits, unless `wide_deltas` computes them in 64 bits as some writers do (the reader must
// then wrap them back).
Bytes delta_binary_packed(const std::vector<std::int64_t>& values, bool thirty_two_bit, bool wide_deltas = false);

}  // namespace pqtest
