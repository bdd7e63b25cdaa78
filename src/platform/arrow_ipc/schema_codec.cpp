/*
 * Translates between the columnar layer's schema and the flatbuffer schema of Arrow IPC metadata.
 * Writing goes field by field through encode_type into one flatbuffer builder. Reading first walks
 * each top-level field with its children to count nodes and buffers, then maps its type and
 * settles its dictionary encoding. A type the layer does not read stays as an Unsupported column
 * with its counts, so the columns after it can still be located; only structural faults, such as a
 * null field or an unknown type id, end the decode with an error.
 */
#include "platform/arrow_ipc/schema_codec.hpp"

#include <fmt/format.h>

namespace platform::arrow_ipc::detail {

namespace col = platform::columnar;
using col::DataType;
using col::TypeId;

namespace {

fb::TimeUnit to_fb(col::TimeUnit u) {
  switch (u) {
    case col::TimeUnit::Second:
      return fb::TimeUnit::SECOND;
    case col::TimeUnit::Millisecond:
      return fb::TimeUnit::MILLISECOND;
    case col::TimeUnit::Microsecond:
      return fb::TimeUnit::MICROSECOND;
    case col::TimeUnit::Nanosecond:
      return fb::TimeUnit::NANOSECOND;
  }
  // Reached only when u holds none of the four enumerators, since each of them returns above.
  return fb::TimeUnit::SECOND;
}

// The unit comes from the message being read, so it may hold a number outside the enum; that gives
// nullopt, and the callers turn it into an unsupported type or the word Unknown.
std::optional<col::TimeUnit> from_fb(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit::SECOND:
      return col::TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND:
      return col::TimeUnit::Millisecond;
    case fb::TimeUnit::MICROSECOND:
      return col::TimeUnit::Microsecond;
    case fb::TimeUnit::NANOSECOND:
      return col::TimeUnit::Nanosecond;
  }
  return std::nullopt;
}

// Gives the union tag together with the offset of the finished type table; the two must be stored
// as a pair, because the tag tells a reader which table the offset points to.
std::pair<fb::Type, flatbuffers::Offset<void>> encode_type(flatbuffers::FlatBufferBuilder& fbb, const DataType& t) {
  auto int_type = [&](int bits, bool is_signed) {
    return std::make_pair(fb::Type::Int, fb::CreateInt(fbb, bits, is_signed).Union());
  };
  auto fp = [&](fb::Precision p) {
    return std::make_pair(fb::Type::FloatingPoint, fb::CreateFloatingPoint(fbb, p).Union());
  };
  switch (t.id()) {
    case TypeId::Int8:
      return int_type(8, true);
    case TypeId::Int16:
      return int_type(16, true);
    case TypeId::Int32:
      return int_type(32, true);
    case TypeId::Int64:
      return int_type(64, true);
    case TypeId::UInt8:
      return int_type(8, false);
    case TypeId::UInt16:
      return int_type(16, false);
    case TypeId::UInt32:
      return int_type(32, false);
    case TypeId::UInt64:
      return int_type(64, false);
    case TypeId::Float32:
      return fp(fb::Precision::SINGLE);
    case TypeId::Float64:
      return fp(fb::Precision::DOUBLE);
    case TypeId::Boolean:
      return {fb::Type::Bool, fb::CreateBool(fbb).Union()};
    case TypeId::Utf8:
      return {fb::Type::Utf8, fb::CreateUtf8(fbb).Union()};
    case TypeId::LargeUtf8:
      return {fb::Type::LargeUtf8, fb::CreateLargeUtf8(fbb).Union()};
    case TypeId::Binary:
      return {fb::Type::Binary, fb::CreateBinary(fbb).Union()};
    case TypeId::FixedSizeBinary:
      return {fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(fbb, t.byte_width()).Union()};
    case TypeId::Date32:
      return {fb::Type::Date, fb::CreateDate(fbb, fb::DateUnit::DAY).Union()};
    case TypeId::Date64:
      return {fb::Type::Date, fb::CreateDate(fbb, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Timestamp: {
      // The string has to be complete before the Timestamp table is started, as flatbuffers cannot
      // nest objects under construction. Without a zone the offset stays null and the table
      // carries no timezone, which decode_type reads back as no zone.
      flatbuffers::Offset<flatbuffers::String> tz;
      if (t.time_zone()) tz = fbb.CreateString(*t.time_zone());
      return {fb::Type::Timestamp, fb::CreateTimestamp(fbb, to_fb(t.unit()), tz).Union()};
    }
    case TypeId::Decimal128:
      return {fb::Type::Decimal, fb::CreateDecimal(fbb, t.precision(), t.scale(), 128).Union()};
    case TypeId::Unsupported:
      break;
  }
  // Unsupported ends here with no type table. encode_schema does not stop on it, so such columns
  // have to be found with unwritable_field beforehand.
  return {fb::Type::NONE, 0};
}

// Buffers of one field of `type` in a record batch, without its children.
std::size_t own_buffers(fb::Type type, const fb::Field* f, std::int16_t version) {
  // The counts must match the Arrow layout exactly: one buffer too many or too few shifts every
  // later column of the batch onto the wrong data.
  switch (type) {
    case fb::Type::Null:
    // Run-end encoded data lives wholly in the child fields, which count_field adds on its own.
    case fb::Type::RunEndEncoded:
      return 0;
    case fb::Type::Struct_:
    // Validity only; the values belong to the children.
    case fb::Type::FixedSizeList:
      return 1;
    case fb::Type::Binary:
    case fb::Type::Utf8:
    case fb::Type::LargeBinary:
    case fb::Type::LargeUtf8:
    case fb::Type::ListView:
    case fb::Type::LargeListView:
      // Validity, offsets and data for the binary and text types; validity, offsets and sizes for
      // the list views.
      return 3;
    case fb::Type::Union: {
      auto u = f->type_as_Union();
      // A dense union has type ids and offsets, a sparse one only type ids. With the older bitmap
      // that makes 3 and 2 buffers before V5, against 2 and 1 from V5 on.
      std::size_t n = (u != nullptr && u->mode() == fb::UnionMode::Dense) ? 2 : 1;
      return version < kVersionV5 ? n + 1 : n;  // unions lost their validity bitmap in V5
    }
    default:
      return 2;  // validity + values (or offsets), views' data buffers are counted separately
  }
}

std::string unit_name(fb::TimeUnit u) {
  auto unit = from_fb(u);
  return unit ? std::string(col::time_unit_name(*unit)) : std::string("Unknown");
}

// The type as the layer presents it; Unsupported for what it does not read.
DataType decode_type(const fb::Field* f) {
  // A break from any case lands on the Unknown result at the end, so a missing type table or an
  // unusable width gives an unsupported column instead of a failure. The text passed to
  // unsupported() describes the type the layer could not take.
  switch (f->type_type()) {
    case fb::Type::Int: {
      auto t = f->type_as_Int();
      if (t == nullptr) break;
      bool s = t->is_signed();
      switch (t->bit_width()) {
        case 8:
          return s ? DataType::int8() : DataType::uint8();
        case 16:
          return s ? DataType::int16() : DataType::uint16();
        case 32:
          return s ? DataType::int32() : DataType::uint32();
        case 64:
          return s ? DataType::int64() : DataType::uint64();
        default:
          return DataType::unsupported(fmt::format("Int({}, {})", t->bit_width(), s ? "signed" : "unsigned"));
      }
    }
    case fb::Type::FloatingPoint: {
      auto t = f->type_as_FloatingPoint();
      if (t == nullptr) break;
      if (t->precision() == fb::Precision::SINGLE) return DataType::float32();
      if (t->precision() == fb::Precision::DOUBLE) return DataType::float64();
      return DataType::unsupported("Float16");
    }
    case fb::Type::Bool:
      return DataType::boolean();
    case fb::Type::Utf8:
      return DataType::utf8();
    case fb::Type::LargeUtf8:
      return DataType::large_utf8();
    case fb::Type::Binary:
      return DataType::binary();
    case fb::Type::LargeBinary:
      return DataType::unsupported("LargeBinary");
    case fb::Type::FixedSizeBinary: {
      auto t = f->type_as_FixedSizeBinary();
      // A width of zero or less cannot describe values, so the field falls through to Unknown.
      if (t == nullptr || t->byte_width() <= 0) break;
      return DataType::fixed_size_binary(t->byte_width());
    }
    case fb::Type::Date: {
      auto t = f->type_as_Date();
      if (t == nullptr) break;
      return t->unit() == fb::DateUnit::DAY ? DataType::date32() : DataType::date64();
    }
    case fb::Type::Timestamp: {
      auto t = f->type_as_Timestamp();
      if (t == nullptr) break;
      auto unit = from_fb(t->unit());
      if (!unit) return DataType::unsupported("Timestamp(Unknown)");
      std::optional<std::string> tz;
      // An absent zone stays an empty optional, distinct from a zone that is present but an empty
      // string.
      if (t->timezone() != nullptr) tz = t->timezone()->str();
      return DataType::timestamp(*unit, std::move(tz));
    }
    case fb::Type::Decimal: {
      auto t = f->type_as_Decimal();
      if (t == nullptr) break;
      if (t->bit_width() == 128) return DataType::decimal128(t->precision(), t->scale());
      return DataType::unsupported(fmt::format("Decimal{}({}, {})", t->bit_width(), t->precision(), t->scale()));
    }
    case fb::Type::Time: {
      auto t = f->type_as_Time();
      if (t == nullptr) break;
      return DataType::unsupported(fmt::format("Time{}({})", t->bit_width(), unit_name(t->unit())));
    }
    case fb::Type::Duration: {
      auto t = f->type_as_Duration();
      return DataType::unsupported(fmt::format("Duration({})", t ? unit_name(t->unit()) : "Unknown"));
    }
    case fb::Type::Null:
      return DataType::unsupported("Null");
    case fb::Type::Interval:
      return DataType::unsupported("Interval");
    case fb::Type::List:
      return DataType::unsupported("List");
    case fb::Type::LargeList:
      return DataType::unsupported("LargeList");
    case fb::Type::FixedSizeList:
      return DataType::unsupported("FixedSizeList");
    case fb::Type::Struct_:
      return DataType::unsupported("Struct");
    case fb::Type::Map:
      return DataType::unsupported("Map");
    case fb::Type::Union:
      return DataType::unsupported("Union");
    case fb::Type::RunEndEncoded:
      return DataType::unsupported("RunEndEncoded");
    case fb::Type::BinaryView:
      return DataType::unsupported("BinaryView");
    case fb::Type::Utf8View:
      return DataType::unsupported("Utf8View");
    case fb::Type::ListView:
      return DataType::unsupported("ListView");
    case fb::Type::LargeListView:
      return DataType::unsupported("LargeListView");
    default:
      break;
  }
  // Also reached by dictionary fields with an unknown type id, because count_field returns for
  // them before it checks the id.
  return DataType::unsupported(fmt::format("Unknown({})", static_cast<int>(f->type_type())));
}

// Walks a field and its children, adding their nodes and buffers to `plan`.
std::expected<void, IpcError> count_field(const fb::Field* f, std::int16_t version, int depth, FieldPlan& plan) {
  // Bounds the recursion on input that nests fields deeply. A top-level field has depth 0, so
  // depth 64 is still accepted and 65 is refused.
  if (depth > 64) return std::unexpected(IpcError::format("field nesting deeper than 64 levels"));
  plan.nodes += 1;
  if (f->dictionary() != nullptr) {  // the batch holds only the indices
    // Validity and indices. The children are not walked, since they describe the dictionary's
    // values, which travel in a separate dictionary batch.
    plan.buffers += 2;
    return {};
  }
  auto type = f->type_type();
  // An unknown type has an unknown number of buffers, so nothing after it could be located; hence
  // an error here and not an unsupported column.
  if (type == fb::Type::NONE || static_cast<int>(type) > static_cast<int>(fb::Type::MAX))
    return std::unexpected(IpcError::format(fmt::format("field '{}' has an unknown type id {}",
                                                        f->name() ? f->name()->str() : "", static_cast<int>(type))));
  // For example, a struct of an Int32 and a Utf8 field comes to 3 nodes and 1 + 2 + 3 = 6 buffers
  // once the children are added.
  plan.buffers += own_buffers(type, f, version);
  if (type == fb::Type::BinaryView || type == fb::Type::Utf8View) plan.variadic_fields += 1;
  if (f->children() != nullptr)
    for (const auto* child : *f->children()) {
      if (child == nullptr) return std::unexpected(IpcError::format("null child field"));
      if (auto r = count_field(child, version, depth + 1, plan); !r) return r;
    }
  return {};
}

// Needs a field that has a dictionary. An unsigned 8-bit index gives "UInt8"; an absent index type
// counts as Int32.
std::string dictionary_name(const fb::Field* f, const DataType& value_type) {
  const auto* index = f->dictionary()->index_type();
  std::string index_name = "Int32";
  if (index != nullptr) index_name = fmt::format("{}Int{}", index->is_signed() ? "" : "U", index->bit_width());
  return fmt::format("Dictionary({}, {})", index_name, value_type.to_string());
}

}  // namespace

std::optional<std::string> unwritable_field(const col::Schema& schema) {
  // Stops at the first such column, so the message names one even if there are several.
  for (const auto& f : schema.fields)
    if (f.type.id() == TypeId::Unsupported)
      return fmt::format("cannot write column '{}' of type {}", f.name, f.type.to_string());
  return std::nullopt;
}

flatbuffers::Offset<fb::Schema> encode_schema(flatbuffers::FlatBufferBuilder& fbb, const col::Schema& schema,
                                              std::span<const std::int64_t> dictionary_ids) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema.fields.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const auto& f = schema.fields[i];
    auto name = fbb.CreateString(f.name);
    auto [type_id, type] = encode_type(fbb, f.type);
    // Written even though it is empty; decode_schema accepts both an empty and an absent child
    // list.
    auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
    flatbuffers::Offset<fb::DictionaryEncoding> dictionary;
    // The span may be shorter than the field list: with ids {-1, 7} and three fields, only the
    // second is dictionary-encoded. The field's own type remains that of the values; the index
    // type goes into the encoding table.
    if (i < dictionary_ids.size() && dictionary_ids[i] >= 0)
      dictionary = fb::CreateDictionaryEncoding(fbb, dictionary_ids[i], fb::CreateInt(fbb, 32, true), false,
                                                fb::DictionaryKind::DenseArray);
    // The name, type, children and dictionary must all be built before this point, because no
    // other object can be created while the field table is open.
    fb::FieldBuilder b(fbb);
    b.add_name(name);
    b.add_nullable(f.nullable);
    b.add_type_type(type_id);
    b.add_type(type);
    if (!dictionary.IsNull()) b.add_dictionary(dictionary);
    b.add_children(children);
    fields.push_back(b.Finish());
  }
  auto vec = fbb.CreateVector(fields);
  return fb::CreateSchema(fbb, fb::Endianness::Little, vec);
}

std::expected<DecodedSchema, IpcError> decode_schema(const fb::Schema* schema, std::int16_t version) {
  if (schema == nullptr) return std::unexpected(IpcError::format("missing schema"));
  if (schema->endianness() != fb::Endianness::Little)
    return std::unexpected(IpcError::format("big-endian Arrow data is not supported"));
  DecodedSchema out;
  if (schema->fields() == nullptr) return out;
  for (const auto* f : *schema->fields()) {
    if (f == nullptr) return std::unexpected(IpcError::format("null field in schema"));
    FieldPlan plan;
    // Counting comes before the type is judged, so unsupported columns have complete counts too.
    if (auto r = count_field(f, version, 0, plan); !r) return std::unexpected(r.error());
    // For a dictionary-encoded field this is the type of the dictionary's values, not of the
    // indices.
    DataType type = decode_type(f);
    if (const auto* dict = f->dictionary(); dict != nullptr) {
      // Text values with Int32 indices (an absent index type means Int32) are read; any other
      // encoding keeps its place as unsupported.
      const auto* index = dict->index_type();
      const bool int32_index = index == nullptr || (index->bit_width() == 32 && index->is_signed());
      const bool text = type.id() == TypeId::Utf8 || type.id() == TypeId::Binary;
      if (int32_index && text && (f->children() == nullptr || f->children()->size() == 0)) {
        // Setting the id marks the column as dictionary-encoded; the type stays the plain Utf8 or
        // Binary, and in the other branch the id keeps its default of -1.
        plan.dictionary_id = dict->id();
      } else {
        type = DataType::unsupported(dictionary_name(f, type));
      }
    }
    // Must follow the dictionary step, which may have replaced the type with an unsupported one.
    plan.readable = type.id() != TypeId::Unsupported;
    // Copied before the next statement moves the type into the schema. Both lists get one entry
    // per field, so plans[i] always belongs to schema.fields[i].
    plan.type = type;
    out.schema.fields.push_back({f->name() ? f->name()->str() : std::string(), std::move(type), f->nullable()});
    out.plans.push_back(std::move(plan));
  }
  return out;
}

}  // namespace platform::arrow_ipc::detail
