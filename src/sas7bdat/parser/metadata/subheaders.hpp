#pragma once
// The metadata subheaders: row size, column size, column text, names, attributes, formats and
// the column list, their parsers, the routing of a page's subheaders, and the finishing steps
// that turn the collected records into columns.
#include "sas7bdat/error.hpp"
#include "sas7bdat/parser/metadata/builder.hpp"
#include "sas7bdat/parser/metadata/header.hpp"
#include "sas7bdat/parser/metadata/pages.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sas7bdat {

inline constexpr std::uint32_t k_sig_row_size = 0xF7F7F7F7;
inline constexpr std::uint32_t k_sig_column_size = 0xF6F6F6F6;
inline constexpr std::uint32_t k_sig_column_text = 0xFFFFFFFD;
inline constexpr std::uint32_t k_sig_column_name = 0xFFFFFFFF;
inline constexpr std::uint32_t k_sig_column_attributes = 0xFFFFFFFC;
inline constexpr std::uint32_t k_sig_column_format = 0xFFFFFBFE;
inline constexpr std::uint32_t k_sig_column_list = 0xFFFFFFFE;

// The layout facts every parser needs.
struct SubheaderContext {
  std::uint64_t word_size = 4;
  bool big_endian = false;
  bool is_64bit = false;

  static SubheaderContext of(const SasHeader& h) noexcept { return {h.word_size, h.big_endian, h.is_64bit}; }
};

using SubheaderBytes = std::span<const std::uint8_t>;

SasResult<RowSizeInfo> parse_row_size_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes,
                                                SubheaderContext ctx);
SasResult<std::uint32_t> parse_column_size_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes,
                                                     SubheaderContext ctx);
SasResult<void> parse_column_text_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes, SubheaderContext ctx);
SasResult<void> parse_column_name_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes, SubheaderContext ctx);
SasResult<void> parse_column_attributes_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes,
                                                  SubheaderContext ctx);
SasResult<void> parse_column_format_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes, SubheaderContext ctx);
SasResult<void> parse_column_list_subheader(SasMetadataBuilder& builder, SubheaderBytes bytes, SubheaderContext ctx);

// Routes one page's subheaders to their parsers, in order; stops at the first error.
SasResult<void> dispatch_metadata_subheaders(SasMetadataBuilder& builder, const SasHeader& header,
                                             std::uint16_t page_type, std::vector<MetadataSubheader>& subheaders,
                                             std::optional<std::uint32_t>& column_count_slot,
                                             std::optional<RowSizeInfo>& row_size_slot);

struct RowInfo {
  std::optional<std::string> file_label;
  SasCompression compression = SasCompression::None;
};
SasResult<RowInfo> resolve_row_info(const RowSizeInfo& info, const TextStore& store);

// Date, DateTime or Time by the display format's name; absent for any other format.
std::optional<SasColumnKind> classify_sas_format(std::string_view format_name);

void classify_column_kinds(SasMetadataBuilder& builder);

SasResult<std::vector<SasColumn>> build_sas_columns(std::uint32_t column_count,
                                                    std::span<const SasColumnInfo> column_infos,
                                                    const TextStore& store);

}  // namespace sas7bdat
