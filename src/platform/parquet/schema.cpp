/*
 * Turns the flattened, depth-first schema list of a Parquet footer into one ColumnPlan per
 * top-level field, with an Arrow field beside each plan. build_file_schema walks each field's
 * subtree to count leaves and levels, then either maps a plain leaf through map_primitive or
 * labels a nested field through nested_name. The map functions pair an Arrow type with the
 * Conversion that gets stored values into it. refine_with_arrow_schema runs afterwards on the
 * finished plans and swaps in types from a stored Arrow schema where the stored values allow it.
 * Plans and Arrow fields share one index throughout.
 */
#include "platform/parquet/schema.hpp"

#include <fmt/format.h>

namespace platform::parquet {

namespace {

using columnar::DataType;
using columnar::TimeUnit;
using LK = LogicalType::Kind;

// A type and its conversion travel together because one is meaningless without the other: UInt8
// with copy, for example, would take four stored bytes for each one-byte value.
struct Mapped {
  DataType type;
  Conversion conversion = Conversion::copy;
};

// The name survives only for display. levels_only means the column still reports which rows are
// null, so an unreadable type does not fail the whole file.
Mapped unsupported(std::string name) { return {DataType::unsupported(std::move(name)), Conversion::levels_only}; }

TimeUnit arrow_unit(parquet::TimeUnit u) {
  switch (u) {
    case parquet::TimeUnit::millis:
      return TimeUnit::Millisecond;
    case parquet::TimeUnit::micros:
      return TimeUnit::Microsecond;
    case parquet::TimeUnit::nanos:
      return TimeUnit::Nanosecond;
  }
  return TimeUnit::Millisecond;
}

// A Decimal128 holds at most 38 decimal digits, so a precision outside 1 to 38 becomes an
// unsupported type. Precision 39 with scale 2 is kept as "Decimal256(39, 2)".
Mapped decimal(std::int32_t precision, std::int32_t scale, Conversion conversion) {
  if (precision < 1 || precision > 38) {
    return unsupported(fmt::format("Decimal256({}, {})", precision, scale));
  }
  return {DataType::decimal128(precision, scale), conversion};
}

// The logical type decides first. The older converted type is consulted only when no logical type
// is set, and an annotation matched by neither leaves a plain Int32.
Mapped map_int32(const SchemaElement& e) {
  const LogicalType& lt = e.logical;
  if (lt.kind == LK::integer) {
    const bool s = lt.is_signed;
    // Parquet stores 8-bit and 16-bit integers as full INT32 values, so these two widths need
    // narrowing. Other widths keep the four bytes, and the sign only changes the label.
    switch (lt.bit_width) {
      case 8:
        return {s ? DataType::int8() : DataType::uint8(), Conversion::narrow_to_8};
      case 16:
        return {s ? DataType::int16() : DataType::uint16(), Conversion::narrow_to_16};
      default:
        return {s ? DataType::int32() : DataType::uint32(), Conversion::copy};
    }
  }
  if (lt.kind == LK::date) return {DataType::date32(), Conversion::copy};
  if (lt.kind == LK::decimal) return decimal(lt.precision, lt.scale, Conversion::int32_to_decimal);
  if (lt.kind == LK::time) return unsupported("Time32(Millisecond)");
  if (lt.kind == LK::unknown) return unsupported("Null");
  if (lt.kind == LK::none && e.converted_type) {
    switch (*e.converted_type) {
      case ConvertedType::int_8:
        return {DataType::int8(), Conversion::narrow_to_8};
      case ConvertedType::uint_8:
        return {DataType::uint8(), Conversion::narrow_to_8};
      case ConvertedType::int_16:
        return {DataType::int16(), Conversion::narrow_to_16};
      case ConvertedType::uint_16:
        return {DataType::uint16(), Conversion::narrow_to_16};
      case ConvertedType::uint_32:
        return {DataType::uint32(), Conversion::copy};
      case ConvertedType::date:
        return {DataType::date32(), Conversion::copy};
      case ConvertedType::decimal:
        // Older annotations keep precision and scale on the element itself, not inside the logical
        // type.
        return decimal(e.precision, e.scale, Conversion::int32_to_decimal);
      case ConvertedType::time_millis:
        return unsupported("Time32(Millisecond)");
      default:
        break;
    }
  }
  return {DataType::int32(), Conversion::copy};
}

// Follows the same precedence as map_int32. The integer case ignores the bit width, since the
// values are eight bytes wide already and only signedness is left to choose.
Mapped map_int64(const SchemaElement& e) {
  const LogicalType& lt = e.logical;
  if (lt.kind == LK::integer) {
    return {lt.is_signed ? DataType::int64() : DataType::uint64(), Conversion::copy};
  }
  if (lt.kind == LK::timestamp) {
    // Only timestamps adjusted to UTC get a zone. The others stay without one, which
    // refine_with_arrow_schema later relies on to tell instants from local times.
    return {
        DataType::timestamp(arrow_unit(lt.unit), lt.adjusted_to_utc ? std::optional<std::string>("UTC") : std::nullopt),
        Conversion::copy};
  }
  if (lt.kind == LK::decimal) return decimal(lt.precision, lt.scale, Conversion::int64_to_decimal);
  if (lt.kind == LK::time) {
    return unsupported(lt.unit == parquet::TimeUnit::nanos ? "Time64(Nanosecond)" : "Time64(Microsecond)");
  }
  if (lt.kind == LK::unknown) return unsupported("Null");
  if (lt.kind == LK::none && e.converted_type) {
    switch (*e.converted_type) {
      case ConvertedType::uint_64:
        return {DataType::uint64(), Conversion::copy};
      // The older annotations mean instants, i.e. adjusted to UTC.
      case ConvertedType::timestamp_millis:
        return {DataType::timestamp(TimeUnit::Millisecond, "UTC"), Conversion::copy};
      case ConvertedType::timestamp_micros:
        return {DataType::timestamp(TimeUnit::Microsecond, "UTC"), Conversion::copy};
      case ConvertedType::decimal:
        return decimal(e.precision, e.scale, Conversion::int64_to_decimal);
      case ConvertedType::time_micros:
        return unsupported("Time64(Microsecond)");
      default:
        break;
    }
  }
  return {DataType::int64(), Conversion::copy};
}

// Text and raw bytes share the text conversion and differ only in the Arrow type. Bytes with no
// recognised annotation stay Binary, so nothing claims they are valid UTF-8.
Mapped map_byte_array(const SchemaElement& e) {
  const LogicalType& lt = e.logical;
  if (lt.kind == LK::string || lt.kind == LK::enum_ || lt.kind == LK::json) return {DataType::utf8(), Conversion::text};
  if (lt.kind == LK::decimal) return decimal(lt.precision, lt.scale, Conversion::bytes_to_decimal);
  if (lt.kind == LK::unknown) return unsupported("Null");
  if (lt.kind == LK::none && e.converted_type) {
    switch (*e.converted_type) {
      case ConvertedType::utf8:
      case ConvertedType::enum_:
      case ConvertedType::json:
        return {DataType::utf8(), Conversion::text};
      case ConvertedType::decimal:
        return decimal(e.precision, e.scale, Conversion::bytes_to_decimal);
      default:
        break;
    }
  }
  return {DataType::binary(), Conversion::text};
}

Mapped map_fixed(const SchemaElement& e) {
  const LogicalType& lt = e.logical;
  // A converted type counts only when the logical type is absent. Comparing the optional directly
  // is fine when it is empty, as the result is then false.
  const bool is_decimal = lt.kind == LK::decimal || (lt.kind == LK::none && e.converted_type == ConvertedType::decimal);
  if (is_decimal) {
    const std::int32_t precision = lt.kind == LK::decimal ? lt.precision : e.precision;
    const std::int32_t scale = lt.kind == LK::decimal ? lt.scale : e.scale;
    // Sixteen bytes fill the 128 bits of a Decimal128. A 17-byte decimal is refused by its width
    // even when its precision, say 20, would fit.
    if (e.type_length > 16) return unsupported(fmt::format("Decimal256({}, {})", precision, scale));
    return decimal(precision, scale, Conversion::bytes_to_decimal);
  }
  if (lt.kind == LK::float16) return unsupported("Float16");
  if (lt.kind == LK::unknown) return unsupported("Null");
  return {DataType::fixed_size_binary(e.type_length), Conversion::fixed_binary};
}

// The element must have a physical type, because the optional is dereferenced unchecked.
// build_file_schema meets this by refusing leaves without a type before it maps anything.
Mapped map_primitive(const SchemaElement& e) {
  switch (*e.type) {
    case PhysicalType::boolean:
      return {DataType::boolean(), Conversion::boolean};
    case PhysicalType::int32:
      return map_int32(e);
    case PhysicalType::int64:
      return map_int64(e);
    case PhysicalType::int96:
      // INT96 carries no annotation about UTC, so the timestamp gets no zone.
      return {DataType::timestamp(TimeUnit::Nanosecond), Conversion::int96_to_nanos};
    case PhysicalType::float32:
      return {DataType::float32(), Conversion::copy};
    case PhysicalType::float64:
      return {DataType::float64(), Conversion::copy};
    case PhysicalType::byte_array:
      return map_byte_array(e);
    case PhysicalType::fixed_len_byte_array:
      return map_fixed(e);
  }
  return unsupported("Unknown");
}

// A missing repetition counts as required and therefore adds no definition level.
Repetition repetition_of(const SchemaElement& e) { return e.repetition.value_or(Repetition::required); }

// Display name of a nested field's type, as the column keeps it.
std::string nested_name(const std::vector<SchemaElement>& elements, std::size_t top) {
  const SchemaElement& e = elements[top];
  // The caller sends only groups and repeated leaves here, so an element without children is a
  // repeated primitive, which reads as a list of that primitive.
  if (e.num_children == 0) {
    return fmt::format("List({})", map_primitive(e).type.to_string());
  }
  const bool is_list =
      e.logical.kind == LK::list || (e.logical.kind == LK::none && e.converted_type == ConvertedType::list);
  const bool is_map = e.logical.kind == LK::map ||
                      (e.logical.kind == LK::none &&
                       (e.converted_type == ConvertedType::map || e.converted_type == ConvertedType::map_key_value));
  if (is_map) return "Map";
  if (is_list) {
    // LIST > repeated group > element: name the element when it is a plain value.
    const std::size_t rep = top + 1;
    // With the list at index 3, the repeated group is 4 and its single child is 5. The bounds are
    // tested before each access because a list group may be the last thing in the schema.
    if (rep < elements.size() && elements[rep].num_children == 1 && rep + 1 < elements.size() &&
        elements[rep + 1].num_children == 0 && elements[rep + 1].type) {
      return fmt::format("List({})", map_primitive(elements[rep + 1]).type.to_string());
    }
    // Two-level lists have no middle group: the repeated node is itself the element.
    if (rep < elements.size() && elements[rep].num_children == 0 && elements[rep].type) {
      return fmt::format("List({})", map_primitive(elements[rep]).type.to_string());
    }
    return "List";
  }
  // A repeated group without a list or map annotation is still a list, one struct per repetition.
  if (repetition_of(e) == Repetition::repeated) return "List(Struct)";
  return "Struct";
}

}  // namespace

// An empty string means success. On an error, out may already hold the fields built before the bad
// one, while its leaf_count is still 0, so callers should use it only after success.
std::string build_file_schema(const std::vector<SchemaElement>& elements, FileSchema& out) {
  out = FileSchema{};
  if (elements.empty()) {
    return "schema is empty";
  }
  const SchemaElement& root = elements[0];
  // This is a coarse bound. With 4 elements, a root claiming 4 children passes here and is refused
  // in the loop, because at most 3 fields can follow the root.
  if (root.num_children < 0 || static_cast<std::size_t>(root.num_children) >= elements.size() + 1) {
    return fmt::format("schema root claims {} children, the schema has {} elements", root.num_children,
                       elements.size());
  }
  std::size_t pos = 1;
  std::size_t leaves = 0;
  for (std::int32_t c = 0; c < root.num_children; ++c) {
    if (pos >= elements.size()) {
      return fmt::format("schema ends inside field {} of {}", c, root.num_children);
    }
    const std::size_t top = pos;
    const SchemaElement& te = elements[top];
    ColumnPlan plan;
    plan.name = te.name;
    plan.leaf_index = leaves;
    const Repetition top_rep = repetition_of(te);
    plan.nullable = top_rep != Repetition::required;

    // Walk the field's subtree in schema order, following the first leaf's path for its levels.
    struct Frame {
      // Children of an open group that the walk has not reached yet.
      std::int32_t children_left;
    };
    std::vector<Frame> stack;
    int def = 0;
    int rep = 0;
    bool first_leaf_seen = false;
    std::size_t subtree_leaves = 0;
    std::size_t i = pos;
    do {
      if (i >= elements.size()) {
        return fmt::format("schema ends inside field \"{}\"", te.name);
      }
      const SchemaElement& e = elements[i];
      if (e.num_children < 0 || static_cast<std::size_t>(e.num_children) > elements.size()) {
        return fmt::format("schema element \"{}\" claims {} children", e.name, e.num_children);
      }
      // In depth-first order, everything visited before the first leaf is one of its ancestors, so
      // counting stops there. An optional list group, a repeated group and an optional element
      // give definition level 3 and repetition level 1.
      if (!first_leaf_seen) {
        if (repetition_of(e) != Repetition::required) ++def;
        if (repetition_of(e) == Repetition::repeated) ++rep;
      }
      ++i;
      // The element uses up a slot of its parent, so this must happen before its own frame is
      // pushed; afterwards it would count against itself.
      if (!stack.empty()) --stack.back().children_left;
      if (e.num_children == 0) {
        if (!e.type) {
          return fmt::format("schema leaf \"{}\" has no physical type", e.name);
        }
        if (!first_leaf_seen) {
          first_leaf_seen = true;
          plan.physical = *e.type;
          plan.type_length = e.type_length;
          if (def > 255 || rep > 255) {
            return fmt::format("field \"{}\" is nested deeper than 255 levels", te.name);
          }
          plan.max_def = static_cast<std::int16_t>(def);
          plan.max_rep = static_cast<std::int16_t>(rep);
        }
        ++subtree_leaves;
      } else {
        stack.push_back({e.num_children});
      }
      // One leaf can close several groups at once, when it is the last child of a last child. A
      // top-level leaf never opens a group, so the outer loop ends after one pass.
      while (!stack.empty() && stack.back().children_left == 0) {
        stack.pop_back();
      }
    } while (!stack.empty());
    plan.leaf_count = subtree_leaves;
    // The next field's first leaf follows all leaves of this one. A map with one key leaf and one
    // value leaf advances the index by 2.
    leaves += subtree_leaves;

    // Only a single, non-repeated leaf gets a readable type. Its value exists at its maximum
    // definition level, 1 if optional and 0 if required.
    if (te.num_children == 0 && top_rep != Repetition::repeated) {
      const Mapped m = map_primitive(te);
      plan.type = m.type;
      plan.conversion = m.conversion;
      plan.top_def = plan.max_def;
      if (plan.physical == PhysicalType::fixed_len_byte_array && plan.type_length < 0) {
        return fmt::format("column \"{}\" has a negative fixed length {}", te.name, plan.type_length);
      }
    } else {
      plan.type = DataType::unsupported(nested_name(elements, top));
      plan.conversion = Conversion::levels_only;
      // The top-level value exists once its own definition level is reached; a repeated field
      // is an (empty or not) list and never null.
      plan.top_def = top_rep == Repetition::optional ? 1 : 0;
    }
    // The name and type are copied here before the plan is moved from on the next line, so the two
    // pushes cannot trade places.
    out.arrow.fields.push_back({plan.name, plan.type, plan.nullable});
    out.columns.push_back(std::move(plan));
    pos = i;
  }
  // Leftover elements mean the child counts do not describe the list, and leaf positions derived
  // from them could not be relied on.
  if (pos != elements.size()) {
    return fmt::format("schema has {} elements, its tree uses {}", elements.size(), pos);
  }
  out.leaf_count = leaves;
  return {};
}

// Expects a schema that build_file_schema accepted. A different field count leaves everything
// alone, while a differing name skips just that field.
void refine_with_arrow_schema(FileSchema& schema, const columnar::Schema& arrow) {
  if (arrow.fields.size() != schema.columns.size()) {
    return;
  }
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    ColumnPlan& plan = schema.columns[i];
    const columnar::Field& field = arrow.fields[i];
    if (field.name != plan.name) {
      continue;
    }
    const DataType& want = field.type;
    // This is a reference to plan.type, so it changes as soon as plan.type is assigned. Whatever
    // is needed from the old type has to be read first.
    const DataType& have = plan.type;
    // A plain INT64 column can be relabelled without touching its values, which is why the uses
    // below leave the conversion at copy.
    const bool bare_int64 = plan.physical == PhysicalType::int64 && have.id() == columnar::TypeId::Int64 &&
                            plan.conversion == Conversion::copy;
    switch (want.id()) {
      case columnar::TypeId::LargeUtf8:
        if (have.id() == columnar::TypeId::Utf8) {
          plan.type = want;
          plan.conversion = Conversion::large_text;
        }
        break;
      case columnar::TypeId::Date64:
        if (bare_int64) {
          plan.type = want;
        } else if (have.id() == columnar::TypeId::Date32) {
          // Date32 counts days and Date64 milliseconds, so the stored values need scaling: day 1
          // becomes 86400000.
          plan.type = want;
          plan.conversion = Conversion::days_to_millis;
        }
        break;
      case columnar::TypeId::Timestamp:
        if (bare_int64) {
          // The test for copy keeps INT96 columns out, because their conversion produces
          // nanoseconds and must stay paired with that type.
          plan.type = want;
        } else if (have.id() == columnar::TypeId::Timestamp && plan.conversion == Conversion::copy) {
          // Writers store seconds as milliseconds; the zone is kept only where Parquet says the
          // values are instants.
          std::optional<std::string> zone = have.time_zone();
          if (zone && want.time_zone()) zone = want.time_zone();
          if (want.unit() == columnar::TimeUnit::Second && have.unit() == columnar::TimeUnit::Millisecond) {
            plan.type = DataType::timestamp(columnar::TimeUnit::Second, zone);
            plan.conversion = Conversion::millis_to_seconds;
          } else {
            // The stored unit wins here. If the writer's schema says nanoseconds over microsecond
            // data, the column stays in microseconds and only its zone may change.
            plan.type = DataType::timestamp(have.unit(), zone);
          }
        }
        break;
      default:
        break;
    }
    // Keeps the Arrow field equal to its plan; without a refinement this writes the same type
    // back.
    schema.arrow.fields[i].type = plan.type;
  }
}

}  // namespace platform::parquet
