/*
 * Turns raw metadata subheaders into column records and then into the finished columns.
 * dispatch_metadata_subheaders picks a parser by signature, and the parsers that describe columns
 * write into one shared SasMetadataBuilder, whose name, attribute and format counters carry on
 * from one subheader to the next. Parsers store text only as references into the text store, so
 * resolve_row_info, classify_column_kinds and build_sas_columns must run once the column text has
 * been collected. Classification has to precede build_sas_columns, which copies each record's
 * kind.
 */
#include "sas7bdat/parser/metadata/subheaders.hpp"

#include "platform/text/text.hpp"
#include "sas7bdat/parser/core/byteorder.hpp"

#include <fmt/format.h>

namespace sas7bdat {

// Grows the list on demand, so names, attributes and formats may arrive before the column size
// subheader. A later call can reallocate the list; do not hold the returned reference across
// calls.
SasColumnInfo& SasMetadataBuilder::column(std::uint32_t i) {
  if (i >= column_infos.size()) column_infos.resize(std::size_t{i} + 1);
  return column_infos[i];
}

namespace {

// This and the two readers below do no bounds check; each parser tests the subheader's size before
// using them.
std::uint16_t u16(SubheaderBytes b, std::size_t at, SubheaderContext ctx) {
  return byteorder::u16(b.data() + at, ctx.big_endian);
}
std::uint32_t u32(SubheaderBytes b, std::size_t at, SubheaderContext ctx) {
  return byteorder::u32(b.data() + at, ctx.big_endian);
}
std::uint64_t u64(SubheaderBytes b, std::size_t at, SubheaderContext ctx) {
  return byteorder::u64(b.data() + at, ctx.big_endian);
}

// Keeps only the three numbers. The text itself is looked up later, so a reference can be read
// before the blob it points to.
TextRef text_ref(SubheaderBytes b, std::size_t index_at, std::size_t offset_at, std::size_t length_at,
                 SubheaderContext ctx) {
  return TextRef{u16(b, index_at, ctx), u16(b, offset_at, ctx), u16(b, length_at, ctx)};
}

// The u16 after the signature must hold the subheader length less 2n + 4.
SasResult<void> check_remainder(SubheaderBytes b, SubheaderContext ctx, const char* what) {
  const std::uint64_t overhead = 2 * ctx.word_size + 4;
  // The first test keeps the subtraction from wrapping and ensures the u16 read below is in range;
  // the second refuses lengths that field cannot express. With 8-byte words the overhead is 20, so
  // a 1020-byte subheader must store 1000.
  if (b.size() < overhead || b.size() - overhead > 65535) {
    return std::unexpected(header_error(fmt::format("{} subheader length invalid", what)));
  }
  if (u16(b, ctx.word_size, ctx) != b.size() - overhead) {
    return std::unexpected(header_error(fmt::format("{} remainder mismatch", what)));
  }
  return {};
}

SasResult<std::uint32_t> column_index(std::uint64_t counter, std::uint64_t k) {
  // Counters are 64-bit but column indexes are 32-bit, so the sum is tested before it is narrowed.
  const std::uint64_t index = counter + k;
  if (index > 0xFFFFFFFFu) {
    return std::unexpected(SasError::invalid_metadata("column index exceeds supported range"));
  }
  return static_cast<std::uint32_t>(index);
}

// Each column is described by a name entry, an attribute entry and a format subheader
// somewhere in the file, so a count or index beyond what the file can hold is damage, not a
// wide table: refuse it before the record list grows with it.
SasResult<void> check_plausible(const SasMetadataBuilder& builder, std::uint64_t columns, std::string_view field,
                                std::uint64_t shown) {
  // A max_columns of 0 means no limit is set and turns the check off. The number compared and the
  // number shown differ for an index.
  if (builder.max_columns != 0 && columns > builder.max_columns) {
    return std::unexpected(SasError::invalid_metadata(fmt::format(
        "{} {} is implausible for this file (at most {} columns fit in it)", field, shown, builder.max_columns)));
  }
  return {};
}

SasResult<void> check_plausible_count(const SasMetadataBuilder& builder, std::uint64_t count) {
  return check_plausible(builder, count, "column count", count);
}

SasResult<void> check_plausible_index(const SasMetadataBuilder& builder, std::uint64_t index) {
  // An index needs one column more than its value: index 99 is accepted only if 100 columns can
  // fit.
  return check_plausible(builder, index + 1, "column index", index);
}

}  // namespace

SasResult<RowSizeInfo> parse_row_size_subheader(SasMetadataBuilder&, SubheaderBytes b, SubheaderContext ctx) {
  // The minimum covers the fixed fields, which end at byte 128 or 64, and also keeps the
  // references counted back from the end, the earliest at size - 130, inside the subheader.
  const std::size_t minimum = ctx.is_64bit ? 250 : 190;
  if (b.size() < minimum) return std::unexpected(header_error("row size subheader too short"));
  RowSizeInfo info;
  if (ctx.is_64bit) {
    const std::uint64_t row_length = u64(b, 40, ctx);
    if (row_length > 0xFFFFFFFFu) {
      return std::unexpected(SasError::invalid_metadata("row length exceeds supported range"));
    }
    info.row_length = static_cast<std::uint32_t>(row_length);
    info.row_count = u64(b, 48, ctx);
    info.mix_page_row_count = u64(b, 120, ctx);
  } else {
    info.row_length = u32(b, 20, ctx);
    info.row_count = u32(b, 24, ctx);
    info.mix_page_row_count = u32(b, 60, ctx);
  }
  const std::size_t L = b.size();
  // Both references sit at a fixed distance from the end, so the same arithmetic serves both
  // layouts. For 808 bytes the compression reference is read at 690, 692 and 694, the label at
  // 678, 680 and 682.
  info.compression_ref = text_ref(b, L - 118, L - 116, L - 114, ctx);
  info.label_ref = text_ref(b, L - 130, L - 128, L - 126, ctx);
  return info;
}

SasResult<std::uint32_t> parse_column_size_subheader(SasMetadataBuilder& builder, SubheaderBytes b,
                                                     SubheaderContext ctx) {
  if (b.size() < (ctx.is_64bit ? 16u : 8u)) return std::unexpected(header_error("column size subheader too short"));
  std::uint64_t count;
  if (ctx.is_64bit) {
    count = u64(b, 8, ctx);
    if (count > 0xFFFFFFFFu) return std::unexpected(SasError::invalid_metadata("column count exceeds supported range"));
  } else {
    count = u32(b, 4, ctx);
  }
  // Must come before the resize below, whose size is taken straight from the file.
  if (auto r = check_plausible_count(builder, count); !r) return std::unexpected(r.error());
  const auto n = static_cast<std::uint32_t>(count);
  builder.column_count = n;
  // Only ever grows the list, so records already filled by earlier name, attribute or format
  // subheaders survive.
  if (builder.column_infos.size() < n) builder.column_infos.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) builder.column_infos[i].index = i;
  return n;
}

SasResult<void> parse_column_text_subheader(SasMetadataBuilder& builder, SubheaderBytes b, SubheaderContext ctx) {
  if (b.size() < ctx.word_size + 2) return std::unexpected(header_error("column text subheader too short"));
  if (auto r = check_remainder(b, ctx, "column text"); !r) return r;
  // Only the signature word is cut off; the blob starts with the length field. Cutting elsewhere
  // would shift every position in it. Blobs are kept in the order their subheaders are parsed.
  builder.text_store.blobs.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(ctx.word_size), b.end());
  return {};
}

SasResult<void> parse_column_name_subheader(SasMetadataBuilder& builder, SubheaderBytes b, SubheaderContext ctx) {
  const std::size_t minimum = ctx.is_64bit ? 28 : 20;
  if (b.size() < minimum) return std::unexpected(header_error("column name subheader too short"));
  if (auto r = check_remainder(b, ctx, "column name"); !r) return r;
  // The minimum is the signature word, 8 bytes ahead of the entries and a tail of 12 or 8 bytes. A
  // 64-bit subheader of 268 bytes holds (268 - 28) / 8 = 30 entries, the first at byte 16.
  const std::uint64_t entries = (b.size() - minimum) / 8;
  if (entries == 0) return {};
  // Checking the last index up front refuses the whole subheader before any record is touched, and
  // makes the narrowing in the loop lossless. The zero case has returned already, as entries - 1
  // would wrap.
  auto last = column_index(builder.name_counter, entries - 1);
  if (!last) return std::unexpected(last.error());
  if (auto r = check_plausible_index(builder, *last); !r) return r;
  for (std::uint64_t k = 0; k < entries; ++k) {
    const std::size_t at = ctx.word_size + 8 + 8 * k;
    const auto index = static_cast<std::uint32_t>(builder.name_counter + k);
    auto& info = builder.column(index);
    info.name_ref = text_ref(b, at, at + 2, at + 4, ctx);
    info.index = index;
  }
  // The next name subheader continues from here: after one with 30 entries it starts at column 30.
  builder.name_counter += entries;
  return {};
}

SasResult<void> parse_column_attributes_subheader(SasMetadataBuilder& builder, SubheaderBytes b, SubheaderContext ctx) {
  const std::size_t minimum = ctx.is_64bit ? 28 : 20;
  if (b.size() < minimum) return std::unexpected(header_error("column attributes subheader too short"));
  if (auto r = check_remainder(b, ctx, "column attributes"); !r) return r;
  // Entries are wider in 64-bit files because the offset takes 8 bytes instead of 4, which also
  // moves the width and the type code. A 64-bit subheader of 188 bytes gives (188 - 28) / 16 = 10
  // entries.
  const std::size_t entry = ctx.is_64bit ? 16 : 12;
  const std::uint64_t entries = (b.size() - minimum) / entry;
  if (entries == 0) return {};
  auto last = column_index(builder.attribute_counter, entries - 1);
  if (!last) return std::unexpected(last.error());
  if (auto r = check_plausible_index(builder, *last); !r) return r;
  for (std::uint64_t k = 0; k < entries; ++k) {
    const std::size_t at = ctx.word_size + 8 + entry * k;
    const auto index = static_cast<std::uint32_t>(builder.attribute_counter + k);
    auto& info = builder.column(index);
    std::uint8_t type;
    if (ctx.is_64bit) {
      info.offset = u64(b, at, ctx);
      info.width = u32(b, at + 8, ctx);
      type = b[at + 14];
    } else {
      info.offset = u32(b, at, ctx);
      info.width = u32(b, at + 4, ctx);
      type = b[at + 10];
    }
    // Number is provisional: classify_column_kinds may refine it to a date or time kind from the
    // format name. Any code but 1 or 2 ends the parse with the counter not advanced, though
    // earlier entries of this subheader are already stored.
    if (type == 1) {
      info.kind = SasColumnKind::Number;
    } else if (type == 2) {
      info.kind = SasColumnKind::Character;
    } else {
      return std::unexpected(SasError::corrupted(SasErrorSection::column(index), "unknown column type code"));
    }
  }
  builder.attribute_counter += entries;
  return {};
}

// Each subheader describes one column, and format_counter alone decides which, so these must be
// parsed in file order. The minimum sizes are where the last label field ends: 56 + 2 or 44 + 2.
SasResult<void> parse_column_format_subheader(SasMetadataBuilder& builder, SubheaderBytes b, SubheaderContext ctx) {
  if (b.size() < (ctx.is_64bit ? 58u : 46u)) return std::unexpected(header_error("column format subheader too short"));
  auto index = column_index(builder.format_counter, 0);
  if (!index) return std::unexpected(index.error());
  if (auto r = check_plausible_index(builder, *index); !r) return r;
  auto& info = builder.column(*index);
  if (ctx.is_64bit) {
    info.format_width = u16(b, 24, ctx);
    info.format_decimals = u16(b, 26, ctx);
    info.format_ref = text_ref(b, 46, 48, 50, ctx);
    info.label_ref = text_ref(b, 52, 54, 56, ctx);
  } else {
    info.format_ref = text_ref(b, 34, 36, 38, ctx);
    info.label_ref = text_ref(b, 40, 42, 44, ctx);
  }
  builder.format_counter += 1;
  return {};
}

SasResult<void> parse_column_list_subheader(SasMetadataBuilder& builder, SubheaderBytes b, SubheaderContext ctx) {
  if (b.size() < 30) return std::unexpected(header_error("column list subheader too short"));
  if (u32(b, 0, ctx) != k_sig_column_list) {
    return std::unexpected(header_error("unexpected signature for column list subheader"));
  }
  const std::uint16_t count = u16(b, 18, ctx);
  // The values start at byte 30 and take two bytes each, so a count of 5 needs 40 bytes. Testing
  // this first keeps the loop below in bounds.
  if (b.size() < 30 + 2 * std::size_t{count}) return std::unexpected(header_error("column list subheader truncated"));
  if (count == 0) return {};
  std::vector<std::uint16_t> values(count);
  for (std::size_t k = 0; k < count; ++k) values[k] = u16(b, 30 + 2 * k, ctx);
  auto& list = builder.column_list;
  if (!list || list->empty()) {
    list = std::move(values);
  } else if (list->size() < values.size()) {
    // Values already held are kept and only the part beyond them is added: a list of 3 followed by
    // one of 5 gains values 3 and 4. A later list that is no longer than the present one changes
    // nothing.
    list->insert(list->end(), values.begin() + static_cast<std::ptrdiff_t>(list->size()), values.end());
  }
  return {};
}

// The slots are written only when their subheader turns up, so a caller can carry them from page
// to page; a later row size or column size subheader replaces the earlier value. Other page types
// leave everything untouched.
SasResult<void> dispatch_metadata_subheaders(SasMetadataBuilder& builder, const SasHeader& header,
                                             std::uint16_t page_type, std::vector<MetadataSubheader>& subheaders,
                                             std::optional<std::uint32_t>& column_count_slot,
                                             std::optional<RowSizeInfo>& row_size_slot) {
  if (!is_metadata_page(page_type)) return {};
  const auto ctx = SubheaderContext::of(header);
  for (auto& sub : subheaders) {
    const SubheaderBytes b(sub.bytes);
    SasResult<void> r;
    switch (sub.signature) {
      case k_sig_row_size: {
        auto info = parse_row_size_subheader(builder, b, ctx);
        if (!info) return std::unexpected(info.error());
        row_size_slot = *info;
        break;
      }
      case k_sig_column_size: {
        auto count = parse_column_size_subheader(builder, b, ctx);
        if (!count) return std::unexpected(count.error());
        column_count_slot = *count;
        break;
      }
      case k_sig_column_text:
        r = parse_column_text_subheader(builder, b, ctx);
        break;
      case k_sig_column_name:
        r = parse_column_name_subheader(builder, b, ctx);
        break;
      case k_sig_column_attributes:
        r = parse_column_attributes_subheader(builder, b, ctx);
        break;
      case k_sig_column_format:
        r = parse_column_format_subheader(builder, b, ctx);
        break;
      case k_sig_column_list:
        if (!header.is_64bit) r = parse_column_list_subheader(builder, b, ctx);
        break;
      // Subheaders with other signatures are passed over without an error.
      default:
        break;
    }
    // b views these bytes, so this must follow the parse. Swapping with an empty vector gives the
    // memory back, where clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(sub.bytes);  // release as soon as parsed
    if (!r) return r;
  }
  return {};
}

SasResult<RowInfo> resolve_row_info(const RowSizeInfo& info, const TextStore& store) {
  RowInfo out;
  auto label = resolve_text_ref(store, info.label_ref);
  if (!label) return std::unexpected(label.error());
  // A lookup has three outcomes: an error, which is passed on, no text, or text. A label of
  // nothing but trailing padding counts as no label.
  if (*label) {
    std::string_view trimmed = platform::text::trim_end(**label);
    if (!trimmed.empty()) out.file_label = std::string(trimmed);
  }
  auto compression = resolve_text_ref(store, info.compression_ref);
  if (!compression) return std::unexpected(compression.error());
  if (*compression) {
    std::string_view text = platform::text::trim(**compression);
    // The text must match exactly once trimmed. Any other value leaves compression at None and is
    // not an error.
    if (text == "SASYZCRL") {
      out.compression = SasCompression::Row;
    } else if (text == "SASYZCR2") {
      out.compression = SasCompression::Binary;
    }
  }
  return out;
}

// The order of the tests matters: DATETIME contains both TIME and DATE, so it must be tried first.
// For example, "datetime20." loses its dot, is upper-cased and gives DateTime, while MMDDYY10 gets
// past the first two tests and is a Date through YY.
std::optional<SasColumnKind> classify_sas_format(std::string_view format_name) {
  std::string_view s = platform::text::trim(format_name);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  const std::string name = platform::text::to_ascii_upper(s);
  const std::string_view n = name;
  auto has = [&](std::string_view part) { return n.find(part) != std::string_view::npos; };
  // The suffix tests match only a name without width digits; the prefix tests catch names such as
  // E8601DT19, where digits follow.
  if (has("DATETIME") || n.starts_with("DT") || n.ends_with("DT") || n.starts_with("E8601DT") ||
      n.starts_with("B8601DT")) {
    return SasColumnKind::DateTime;
  }
  if (has("TIME") || n.ends_with("TM") || n.starts_with("E8601TM") || n.starts_with("HHMM")) {
    return SasColumnKind::Time;
  }
  if (has("DATE") || has("YY") || has("MON") || has("WEEK") || has("YEAR") || has("MINGUO") || n.ends_with("DA") ||
      n.starts_with("E8601DA") || n.starts_with("B8601DA")) {
    return SasColumnKind::Date;
  }
  return std::nullopt;
}

void classify_column_kinds(SasMetadataBuilder& builder) {
  for (auto& info : builder.column_infos) {
    // Character columns keep their kind whatever their format is called.
    if (info.kind == SasColumnKind::Character) continue;
    auto format = resolve_text_ref(builder.text_store, info.format_ref);
    // A reference that fails to resolve is passed over here; build_sas_columns resolves it again
    // for the columns it builds and reports the error.
    if (!format || !*format) continue;
    if (auto kind = classify_sas_format(**format)) info.kind = *kind;
  }
}

SasResult<std::vector<SasColumn>> build_sas_columns(std::uint32_t column_count,
                                                    std::span<const SasColumnInfo> column_infos,
                                                    const TextStore& store) {
  std::vector<SasColumn> columns;
  // Reserving by the records present keeps an overstated column count from causing a large
  // allocation. With a count of 5 and 3 records, the loop fails at index 3; records beyond the
  // count are ignored.
  const std::size_t available = std::min<std::size_t>(column_count, column_infos.size());
  columns.reserve(available);
  for (std::uint32_t i = 0; i < column_count; ++i) {
    if (i >= available) {
      return std::unexpected(SasError::invalid_metadata(fmt::format("missing column info for index {}", i)));
    }
    const SasColumnInfo& info = column_infos[i];
    SasColumn col;
    col.index = info.index;
    col.width = info.width;
    col.kind = info.kind;
    col.is_character = info.kind == SasColumnKind::Character;
    // Date, DateTime and Time columns count as numeric too.
    col.is_numeric = !col.is_character;
    auto name = resolve_text_ref(store, info.name_ref);
    if (!name) return std::unexpected(name.error());
    // A column without a name gets an empty string, while a missing label or format stays absent.
    if (*name) col.name = std::move(**name);
    auto label = resolve_text_ref(store, info.label_ref);
    if (!label) return std::unexpected(label.error());
    col.label = std::move(*label);
    auto format = resolve_text_ref(store, info.format_ref);
    if (!format) return std::unexpected(format.error());
    col.format = std::move(*format);
    // Width and decimals are passed on only together with a format name.
    if (col.format) {
      col.format_width = info.format_width;
      col.format_decimals = info.format_decimals;
    }
    columns.push_back(std::move(col));
  }
  return columns;
}

}  // namespace sas7bdat
