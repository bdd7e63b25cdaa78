/*
 * Decodes the Thrift-encoded file footer and page headers into plain structs. The two public
 * functions each set up a reader over the given bytes and walk the outer struct; nested structs
 * and lists are handled by small parsers that share that reader, so each must consume exactly its
 * own field. Parsers return no status: the reader holds any error, and the public functions check
 * it once at the end. Fields absent from the input leave the target member as it was, normally its
 * default.
 */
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
  // The enums have int32_t as their fixed underlying type, so a number without an enumerator is
  // still a valid value to hold.
  return static_cast<E>(v);
}

// Calls `on_field` for each field of the struct at the reader; it returns false for a field it
// does not read, which is then skipped.
template <typename OnField>
void read_struct(CompactReader& r, OnField&& on_field) {
  // The compact protocol can store a field id as the difference from the previous one, so each
  // struct, nested ones included, starts its own count at 0.
  std::int16_t last = 0;
  FieldHeader f;
  while (r.next_field(last, f)) {
    // The callback must return true only after it has consumed the value. True without reading, or
    // false after reading, would leave the reader at the wrong byte for the next field.
    if (!on_field(f)) r.skip(f.type);
  }
}

// A list<struct> field: `out` gets one element per entry, each read by `parse`.
template <typename T, typename Parse>
void read_struct_list(CompactReader& r, const FieldHeader& f, std::vector<T>& out, Parse parse) {
  ListHeader list;
  if (!r.read_list_header(f, list)) return;
  // The size is set before parsing, so when the loop stops early the remaining new entries stay
  // default-constructed.
  out.resize(list.size);
  for (std::uint32_t i = 0; i < list.size && r.expect_struct_element(list.element_type); ++i) parse(r, out[i]);
}

void parse_time_unit(CompactReader& r, TimeUnit& unit) {
  read_struct(r, [&](const FieldHeader& f) {
    // Each member of the TimeUnit union is an empty struct; its field id names the unit.
    if (f.id >= 1 && f.id <= 3 && f.type == thrift::kStruct) {
      unit = f.id == 1 ? TimeUnit::millis : f.id == 2 ? TimeUnit::micros : TimeUnit::nanos;
    }
    // Returns false even for a recognised unit, so that the empty struct itself gets skipped. An
    // unknown id leaves the unit unchanged.
    return false;
  });
}

void parse_logical_type(CompactReader& r, LogicalType& lt) {
  read_struct(r, [&](const FieldHeader& f) {
    if (f.type != thrift::kStruct) return false;
    switch (f.id) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 6:
      case 11:
      case 12:
      case 13:
      case 14:
      case 15:
        // The enumerators of Kind carry the union's field ids, so the id converts directly: 6
        // becomes date, 14 becomes uuid. A new Kind has to keep to that numbering.
        lt.kind = static_cast<LogicalType::Kind>(f.id);
        return false;  // an empty struct
      case 5:          // DecimalType
        lt.kind = LogicalType::Kind::decimal;
        read_struct(r, [&](const FieldHeader& g) {
          if (g.id == 1)
            lt.scale = r.read_i32(g);
          else if (g.id == 2)
            lt.precision = r.read_i32(g);
          else
            return false;
          return true;
        });
        return true;
      case 7:  // TimeType
      case 8:  // TimestampType
        // Both types have the same layout, a UTC flag and then a unit, so one branch reads them
        // and only the kind differs.
        lt.kind = f.id == 7 ? LogicalType::Kind::time : LogicalType::Kind::timestamp;
        read_struct(r, [&](const FieldHeader& g) {
          if (g.id == 1)
            lt.adjusted_to_utc = r.read_bool(g);
          else if (g.id == 2 && r.enter_struct(g))
            parse_time_unit(r, lt.unit);
          else
            return false;
          return true;
        });
        return true;
      case 10:  // IntType
        // Width and signedness keep their defaults, 0 and signed, when the fields are absent.
        lt.kind = LogicalType::Kind::integer;
        read_struct(r, [&](const FieldHeader& g) {
          if (g.id == 1)
            lt.bit_width = r.read_i32(g);
          else if (g.id == 2)
            lt.is_signed = r.read_bool(g);
          else
            return false;
          return true;
        });
        return true;
      default:
        // An annotation with an unlisted id is recorded as other, which keeps it distinct from
        // none, where there was no annotation at all.
        lt.kind = LogicalType::Kind::other;
        return false;
    }
  });
}

void parse_schema_element(CompactReader& r, SchemaElement& e) {
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        e.type = as_enum<PhysicalType>(r.read_i32(f));
        return true;
      case 2:
        e.type_length = r.read_i32(f);
        return true;
      case 3:
        e.repetition = as_enum<Repetition>(r.read_i32(f));
        return true;
      case 4:
        e.name = std::string(r.read_binary(f));
        return true;
      case 5:
        e.num_children = r.read_i32(f);
        return true;
      case 6:
        e.converted_type = as_enum<ConvertedType>(r.read_i32(f));
        return true;
      case 7:
        e.scale = r.read_i32(f);
        // Belongs to the older annotation and is stored apart from logical.scale; nothing here
        // reconciles the two.
        return true;
      case 8:
        e.precision = r.read_i32(f);
        return true;
      case 10:
        if (r.enter_struct(f)) parse_logical_type(r, e.logical);
        return true;
      default:
        return false;
    }
  });
}

void parse_string_list(CompactReader& r, const FieldHeader& f, std::vector<std::string>& out) {
  ListHeader list;
  if (!r.read_list_header(f, list)) return;
  out.reserve(list.size);
  for (std::uint32_t i = 0; i < list.size && r.ok(); ++i) out.emplace_back(r.read_binary_element(list.element_type));
}

void parse_column_metadata(CompactReader& r, ColumnMetaData& m) {
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        m.type = as_enum<PhysicalType>(r.read_i32(f));
        return true;
      case 3:
        parse_string_list(r, f, m.path_in_schema);
        return true;
      case 4:
        m.codec = as_enum<Codec>(r.read_i32(f));
        return true;
      case 5:
        m.num_values = r.read_i64(f);
        return true;
      case 6:
        m.total_uncompressed_size = r.read_i64(f);
        return true;
      case 7:
        m.total_compressed_size = r.read_i64(f);
        return true;
      case 9:
        m.data_page_offset = r.read_i64(f);
        return true;
      case 11:
        // Optional, so a chunk that names no dictionary page differs from one that gives offset 0.
        m.dictionary_page_offset = r.read_i64(f);
        return true;
      default:
        return false;
    }
  });
}

void parse_column_chunk(CompactReader& r, ColumnChunk& c) {
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        c.file_path = std::string(r.read_binary(f));
        return true;
      case 3:
        // The metadata object is created only once the struct has been entered, so a chunk without
        // this field keeps an empty optional.
        if (r.enter_struct(f)) parse_column_metadata(r, c.meta_data.emplace());
        return true;
      case 8:  // crypto_metadata
      case 9:  // encrypted_column_metadata
        // Only the presence of encryption is recorded; returning false has the contents skipped.
        c.encrypted = true;
        return false;
      default:
        return false;
    }
  });
}

void parse_row_group(CompactReader& r, RowGroup& g) {
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        read_struct_list(r, f, g.columns, parse_column_chunk);
        return true;
      case 2:
        g.total_byte_size = r.read_i64(f);
        return true;
      case 3:
        g.num_rows = r.read_i64(f);
        return true;
      default:
        return false;
    }
  });
}

// A key without a value keeps an empty optional, which is different from a value that is present
// but has no characters.
void parse_key_value(CompactReader& r, std::pair<std::string, std::optional<std::string>>& kv) {
  read_struct(r, [&](const FieldHeader& f) {
    if (f.id == 1)
      kv.first = std::string(r.read_binary(f));
    else if (f.id == 2)
      kv.second = std::string(r.read_binary(f));
    else
      return false;
    return true;
  });
}

void parse_file_metadata_struct(CompactReader& r, FileMetaData& m) {
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        m.version = r.read_i32(f);
        return true;
      case 2:
        // The entries stay a flat list in file order; num_children in each element is what
        // describes the tree.
        read_struct_list(r, f, m.schema, parse_schema_element);
        return true;
      case 3:
        m.num_rows = r.read_i64(f);
        return true;
      case 4:
        read_struct_list(r, f, m.row_groups, parse_row_group);
        return true;
      case 5:
        read_struct_list(r, f, m.key_value_metadata, parse_key_value);
        return true;
      case 6:
        m.created_by = std::string(r.read_binary(f));
        return true;
      default:
        return false;
    }
  });
}

// DataPageHeader, DictionaryPageHeader and DataPageHeaderV2 share field 1 (value count); the
// rest differ by page kind.
void parse_page_type_header(CompactReader& r, PageType kind, PageHeader& h) {
  read_struct(r, [&](const FieldHeader& f) {
    if (f.id == 1) {
      h.num_values = r.read_i32(f);
      return true;
    }
    // The same id means different things by kind: 2 is the encoding in a V1 or dictionary header
    // but the null count in V2, where the encoding is 4. The kind therefore has to be settled
    // before any field past 1 is read.
    if (kind == PageType::data_page) {
      switch (f.id) {
        case 2:
          h.encoding = as_enum<Encoding>(r.read_i32(f));
          return true;
        case 3:
          h.definition_level_encoding = as_enum<Encoding>(r.read_i32(f));
          return true;
        case 4:
          h.repetition_level_encoding = as_enum<Encoding>(r.read_i32(f));
          return true;
        default:
          return false;
      }
    }
    if (kind == PageType::dictionary_page) {
      if (f.id != 2) return false;
      h.encoding = as_enum<Encoding>(r.read_i32(f));
      return true;
    }
    // Reached only for V2 data pages, as the caller passes one of three kinds and the other two
    // have returned above.
    switch (f.id) {
      case 2:
        h.num_nulls = r.read_i32(f);
        return true;
      case 3:
        h.num_rows = r.read_i32(f);
        return true;
      case 4:
        h.encoding = as_enum<Encoding>(r.read_i32(f));
        return true;
      case 5:
        h.definition_levels_byte_length = r.read_i32(f);
        return true;
      case 6:
        h.repetition_levels_byte_length = r.read_i32(f);
        return true;
      case 7:
        // When this field is absent the default of true stands, so the page counts as compressed.
        h.is_compressed = r.read_bool(f);
        return true;
      default:
        return false;
    }
  });
}

}  // namespace

// On failure the output may already be partly filled, so its contents count only when the returned
// text is empty.
std::string parse_file_metadata(const std::uint8_t* data, std::size_t size, FileMetaData& out) {
  CompactReader r(data, size);
  parse_file_metadata_struct(r, out);
  return r.ok() ? std::string() : r.error();
}

// The size is only an upper bound, since the header ends at its own stop marker and page data may
// follow. The output is not reset first, so pass a fresh PageHeader or values from an earlier page
// can remain.
std::string parse_page_header(const std::uint8_t* data, std::size_t size, PageHeader& out, std::size_t& consumed) {
  CompactReader r(data, size);
  read_struct(r, [&](const FieldHeader& f) {
    switch (f.id) {
      case 1:
        out.type = as_enum<PageType>(r.read_i32(f));
        return true;
      case 2:
        out.uncompressed_page_size = r.read_i32(f);
        return true;
      case 3:
        out.compressed_page_size = r.read_i32(f);
        return true;
      case 5:    // DataPageHeader
      case 7:    // DictionaryPageHeader
      case 8: {  // DataPageHeaderV2
        const PageType kind = f.id == 5   ? PageType::data_page
                              : f.id == 7 ? PageType::dictionary_page
                                          : PageType::data_page_v2;
        if (r.enter_struct(f)) {
          // Tells whether the nested header matches the declared page type: type 3 with only field
          // 5 present gives false. The comparison uses the type read so far, so it relies on field
          // 1 coming first.
          out.has_type_header = out.type == kind;
          parse_page_type_header(r, kind, out);
        }
        return true;
      }
      default:
        return false;
    }
  });
  // The reader's position after the struct is the header's length, and so the offset of whatever
  // follows it. It is set on failure as well, when it does not mark a complete header.
  consumed = r.position();
  return r.ok() ? std::string() : r.error();
}

}  // namespace platform::parquet
