#include "platform/parquet/metadata.hpp"

#include "platform/parquet/thrift.hpp"

namespace platform::parquet {

namespace {

using thrift::CompactReader;
using thrift::FieldHeader;
using thrift::ListHeader;

// Enumerations are kept as read; values the reader does not know are reported where used.
template <typename E>
E as_enum(std::int32_t v) {
  return static_cast<E>(v);
}

void parse_time_unit(CompactReader& r, TimeUnit& unit) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    // Each member of the TimeUnit union is an empty struct; its field id names the unit.
    if (f.id >= 1 && f.id <= 3 && f.type == thrift::kStruct) {
      unit = f.id == 1 ? TimeUnit::millis : f.id == 2 ? TimeUnit::micros : TimeUnit::nanos;
    }
    r.skip(f.type);
  }
}

void parse_logical_type(CompactReader& r, LogicalType& lt) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    if (f.type != thrift::kStruct) {
      r.skip(f.type);
      continue;
    }
    switch (f.id) {
      case 1: case 2: case 3: case 4: case 6: case 11: case 12: case 13: case 14: case 15:
        lt.kind = static_cast<LogicalType::Kind>(f.id);
        r.skip(f.type);
        break;
      case 5: {  // DecimalType
        lt.kind = LogicalType::Kind::decimal;
        std::int16_t l2 = 0;
        FieldHeader g;
        while (r.next_field(l2, g)) {
          if (g.id == 1) {
            lt.scale = r.read_i32(g);
          } else if (g.id == 2) {
            lt.precision = r.read_i32(g);
          } else {
            r.skip(g.type);
          }
        }
        break;
      }
      case 7:    // TimeType
      case 8: {  // TimestampType
        lt.kind = f.id == 7 ? LogicalType::Kind::time : LogicalType::Kind::timestamp;
        std::int16_t l2 = 0;
        FieldHeader g;
        while (r.next_field(l2, g)) {
          if (g.id == 1) {
            lt.adjusted_to_utc = r.read_bool(g);
          } else if (g.id == 2 && r.enter_struct(g)) {
            parse_time_unit(r, lt.unit);
          } else {
            r.skip(g.type);
          }
        }
        break;
      }
      case 10: {  // IntType
        lt.kind = LogicalType::Kind::integer;
        std::int16_t l2 = 0;
        FieldHeader g;
        while (r.next_field(l2, g)) {
          if (g.id == 1) {
            lt.bit_width = r.read_i32(g);
          } else if (g.id == 2) {
            lt.is_signed = r.read_bool(g);
          } else {
            r.skip(g.type);
          }
        }
        break;
      }
      default:
        lt.kind = LogicalType::Kind::other;
        r.skip(f.type);
        break;
    }
  }
}

void parse_schema_element(CompactReader& r, SchemaElement& e) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: e.type = as_enum<PhysicalType>(r.read_i32(f)); break;
      case 2: e.type_length = r.read_i32(f); break;
      case 3: e.repetition = as_enum<Repetition>(r.read_i32(f)); break;
      case 4: e.name = std::string(r.read_binary(f)); break;
      case 5: e.num_children = r.read_i32(f); break;
      case 6: e.converted_type = as_enum<ConvertedType>(r.read_i32(f)); break;
      case 7: e.scale = r.read_i32(f); break;
      case 8: e.precision = r.read_i32(f); break;
      case 10:
        if (r.enter_struct(f)) {
          parse_logical_type(r, e.logical);
        }
        break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_string_list(CompactReader& r, const FieldHeader& f, std::vector<std::string>& out) {
  ListHeader list;
  if (!r.read_list_header(f, list)) {
    return;
  }
  out.reserve(list.size);
  for (std::uint32_t i = 0; i < list.size && r.ok(); ++i) {
    out.emplace_back(r.read_binary_element(list.element_type));
  }
}

void parse_column_metadata(CompactReader& r, ColumnMetaData& m) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: m.type = as_enum<PhysicalType>(r.read_i32(f)); break;
      case 3: parse_string_list(r, f, m.path_in_schema); break;
      case 4: m.codec = as_enum<Codec>(r.read_i32(f)); break;
      case 5: m.num_values = r.read_i64(f); break;
      case 6: m.total_uncompressed_size = r.read_i64(f); break;
      case 7: m.total_compressed_size = r.read_i64(f); break;
      case 9: m.data_page_offset = r.read_i64(f); break;
      case 11: m.dictionary_page_offset = r.read_i64(f); break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_column_chunk(CompactReader& r, ColumnChunk& c) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: c.file_path = std::string(r.read_binary(f)); break;
      case 3:
        if (r.enter_struct(f)) {
          c.meta_data.emplace();
          parse_column_metadata(r, *c.meta_data);
        }
        break;
      case 8:  // crypto_metadata
      case 9:  // encrypted_column_metadata
        c.encrypted = true;
        r.skip(f.type);
        break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_row_group(CompactReader& r, RowGroup& g) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: {
        ListHeader list;
        if (!r.read_list_header(f, list)) {
          break;
        }
        g.columns.resize(list.size);
        for (std::uint32_t i = 0; i < list.size && r.expect_struct_element(list.element_type); ++i) {
          parse_column_chunk(r, g.columns[i]);
        }
        break;
      }
      case 2: g.total_byte_size = r.read_i64(f); break;
      case 3: g.num_rows = r.read_i64(f); break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_key_value(CompactReader& r, std::pair<std::string, std::optional<std::string>>& kv) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    if (f.id == 1) {
      kv.first = std::string(r.read_binary(f));
    } else if (f.id == 2) {
      kv.second = std::string(r.read_binary(f));
    } else {
      r.skip(f.type);
    }
  }
}

void parse_file_metadata_struct(CompactReader& r, FileMetaData& m) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: m.version = r.read_i32(f); break;
      case 2: {
        ListHeader list;
        if (!r.read_list_header(f, list)) {
          break;
        }
        m.schema.resize(list.size);
        for (std::uint32_t i = 0; i < list.size && r.expect_struct_element(list.element_type); ++i) {
          parse_schema_element(r, m.schema[i]);
        }
        break;
      }
      case 3: m.num_rows = r.read_i64(f); break;
      case 4: {
        ListHeader list;
        if (!r.read_list_header(f, list)) {
          break;
        }
        m.row_groups.resize(list.size);
        for (std::uint32_t i = 0; i < list.size && r.expect_struct_element(list.element_type); ++i) {
          parse_row_group(r, m.row_groups[i]);
        }
        break;
      }
      case 5: {
        ListHeader list;
        if (!r.read_list_header(f, list)) {
          break;
        }
        m.key_value_metadata.resize(list.size);
        for (std::uint32_t i = 0; i < list.size && r.expect_struct_element(list.element_type); ++i) {
          parse_key_value(r, m.key_value_metadata[i]);
        }
        break;
      }
      case 6: m.created_by = std::string(r.read_binary(f)); break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_data_page_header(CompactReader& r, PageHeader& h) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: h.num_values = r.read_i32(f); break;
      case 2: h.encoding = as_enum<Encoding>(r.read_i32(f)); break;
      case 3: h.definition_level_encoding = as_enum<Encoding>(r.read_i32(f)); break;
      case 4: h.repetition_level_encoding = as_enum<Encoding>(r.read_i32(f)); break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_dictionary_page_header(CompactReader& r, PageHeader& h) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: h.num_values = r.read_i32(f); break;
      case 2: h.encoding = as_enum<Encoding>(r.read_i32(f)); break;
      default: r.skip(f.type); break;
    }
  }
}

void parse_data_page_header_v2(CompactReader& r, PageHeader& h) {
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: h.num_values = r.read_i32(f); break;
      case 2: h.num_nulls = r.read_i32(f); break;
      case 3: h.num_rows = r.read_i32(f); break;
      case 4: h.encoding = as_enum<Encoding>(r.read_i32(f)); break;
      case 5: h.definition_levels_byte_length = r.read_i32(f); break;
      case 6: h.repetition_levels_byte_length = r.read_i32(f); break;
      case 7: h.is_compressed = r.read_bool(f); break;
      default: r.skip(f.type); break;
    }
  }
}

}  // namespace

std::string parse_file_metadata(const std::uint8_t* data, std::size_t size, FileMetaData& out) {
  CompactReader r(data, size);
  parse_file_metadata_struct(r, out);
  return r.ok() ? std::string() : r.error();
}

std::string parse_page_header(const std::uint8_t* data, std::size_t size, PageHeader& out, std::size_t& consumed) {
  CompactReader r(data, size);
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    switch (f.id) {
      case 1: out.type = as_enum<PageType>(r.read_i32(f)); break;
      case 2: out.uncompressed_page_size = r.read_i32(f); break;
      case 3: out.compressed_page_size = r.read_i32(f); break;
      case 5:
        if (r.enter_struct(f)) {
          out.has_type_header = out.type == PageType::data_page;
          parse_data_page_header(r, out);
        }
        break;
      case 7:
        if (r.enter_struct(f)) {
          out.has_type_header = out.type == PageType::dictionary_page;
          parse_dictionary_page_header(r, out);
        }
        break;
      case 8:
        if (r.enter_struct(f)) {
          out.has_type_header = out.type == PageType::data_page_v2;
          parse_data_page_header_v2(r, out);
        }
        break;
      default: r.skip(f.type); break;
    }
  }
  consumed = r.position();
  return r.ok() ? std::string() : r.error();
}

}  // namespace platform::parquet
