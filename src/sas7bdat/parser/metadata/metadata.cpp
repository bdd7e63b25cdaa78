/*
 * Builds the complete metadata of a file and the SasReader that owns it. read_sas_metadata reads
 * the header, visits every page in order and lets the subheader parsers fill one shared builder
 * and two slots. Only after the last page does it resolve texts, classify the columns and move the
 * results into SasMetadata. SasReader::open and open_sas_file both lead to from_source, which runs
 * this pass on the source and then rewinds it.
 */
#include "sas7bdat/parser/metadata/metadata.hpp"

#include "sas7bdat/parser/metadata/pages.hpp"
#include "sas7bdat/parser/metadata/subheaders.hpp"

#include <array>

namespace sas7bdat {

SasResult<SasMetadata> read_sas_metadata(ByteSource& source) {
  auto header = read_sas_header(source);
  if (!header) return std::unexpected(header.error());
  // One builder serves all pages, because its counters number columns across them. Its column
  // limit is kept at 1 or more, since 0 would mean no limit; a source of 640000 bytes allows 10000
  // columns.
  SasMetadataBuilder builder;
  builder.text_store.encoding = &sas_charset_to_encoding(header->charset_name);
  // A column needs at least a name entry (8 bytes), an attribute entry (12) and a format
  // subheader (46) in the file.
  builder.max_columns = std::max<std::uint64_t>(source.size() / 64, 1);
  std::optional<std::uint32_t> column_count_slot;
  std::optional<RowSizeInfo> row_size_slot;
  std::array<std::uint8_t, 40> page_header_buffer{};
  // The array holds the larger header, 40 bytes; a 32-bit file uses the first 24. A larger
  // page_header_size would need a larger array.
  const std::span<std::uint8_t> page_header(page_header_buffer.data(), header->page_header_size);

  for (std::uint64_t i = 0; i < header->page_count; ++i) {
    // Computed in 64 bits: with 65536-byte pages, page 100000 starts beyond 6.5 billion.
    const std::uint64_t start = std::uint64_t{header->header_size} + i * std::uint64_t{header->page_size};
    if (auto r = source.seek(start); !r) return std::unexpected(r.error());
    if (auto r = source.read_exact(page_header); !r) return std::unexpected(r.error());
    auto type = read_page_type(*header, page_header);
    if (!type) return std::unexpected(type.error());
    auto count = read_subheader_count(*header, page_header);
    if (!count) return std::unexpected(count.error());
    // Type and count are read before this test, so a failure in either ends the pass even on a
    // page that would be skipped.
    if (!is_metadata_page(*type)) continue;
    auto subheaders = read_subheader_pointers(source, *header, i, *type, *count, /*known_only=*/true);
    if (!subheaders) return std::unexpected(subheaders.error());
    if (subheaders->empty()) continue;
    if (auto r = dispatch_metadata_subheaders(builder, *header, *type, *subheaders, column_count_slot, row_size_slot);
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (!column_count_slot) return std::unexpected(SasError::invalid_metadata("column count not found in SAS metadata"));
  if (!row_size_slot) {
    return std::unexpected(SasError::invalid_metadata("row size subheader missing from SAS metadata"));
  }
  // Waits for the end of the loop because the compression and label are references into the text
  // store that the pages fill.
  auto row_info = resolve_row_info(*row_size_slot, builder.text_store);
  if (!row_info) return std::unexpected(row_info.error());
  classify_column_kinds(builder);

  SasMetadata m;
  // Empties the local header; code below must use m.header.
  m.header = std::move(*header);
  m.header.column_count = *column_count_slot;
  m.header.row_count = row_size_slot->row_count;
  m.header.compression = row_info->compression;
  m.header.file_label = row_info->file_label;
  // With 5 declared columns and 7 records, 5 are kept; with 3 records, 3, so that first(kept)
  // stays within the vector.
  const std::size_t kept = std::min<std::size_t>(*column_count_slot, builder.column_infos.size());
  // Must run before text_store and column_infos are moved out of the builder.
  auto columns = build_sas_columns(*column_count_slot, std::span(builder.column_infos).first(kept), builder.text_store);
  if (!columns) return std::unexpected(columns.error());
  m.header.columns = std::move(*columns);
  // A copy, because the list is moved into m.column_list below. The header shows a missing list as
  // empty, while m.column_list keeps it absent.
  m.header.column_list = builder.column_list.value_or(std::vector<std::uint16_t>{});
  m.text_store = std::move(builder.text_store);
  builder.column_infos.resize(kept);
  m.column_infos = std::move(builder.column_infos);
  m.file_label = std::move(row_info->file_label);
  m.row_count = row_size_slot->row_count;
  m.mix_page_row_count = row_size_slot->mix_page_row_count;
  m.compression = row_info->compression;
  m.row_length = row_size_slot->row_length;
  m.column_list = std::move(builder.column_list);
  return m;
}

// Takes ownership of the source; on failure it is destroyed on return, which closes the file of a
// FileSource.
SasResult<SasReader> SasReader::from_source(std::unique_ptr<ByteSource> source) {
  auto metadata = read_sas_metadata(*source);
  if (!metadata) return std::unexpected(metadata.error());
  // The pass leaves the position at whichever page it read last.
  if (auto r = source->seek(0); !r) return std::unexpected(r.error());
  return SasReader(std::move(source), std::make_unique<SasMetadata>(std::move(*metadata)));
}

SasResult<SasReader> SasReader::open(const std::filesystem::path& path) {
  auto source = FileSource::open(path);
  if (!source) return std::unexpected(source.error());
  return from_source(std::move(*source));
}

SasResult<SasReader> open_sas_file(const std::filesystem::path& path) { return SasReader::open(path); }

}  // namespace sas7bdat
