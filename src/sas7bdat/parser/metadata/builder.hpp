#pragma once
// The state the metadata subheader parsers fill: texts, per-column records, the column list
// and the running counters that number columns across subheaders and pages.
#include "sas7bdat/parser/metadata/text_store.hpp"
#include "sas7bdat/types.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sas7bdat {

// One column as the parsers build it; the row reader takes offset, width and kind from it.
struct SasColumnInfo {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;  // in the row
  std::uint32_t width = 0;   // bytes in the row
  SasColumnKind kind = SasColumnKind::Number;
  TextRef name_ref;
  TextRef label_ref;
  TextRef format_ref;
  std::optional<std::uint16_t> format_width;
  std::optional<std::uint16_t> format_decimals;
};

// The decoded row size subheader.
struct RowSizeInfo {
  std::uint32_t row_length = 0;
  std::uint64_t row_count = 0;
  std::uint64_t mix_page_row_count = 0;
  TextRef compression_ref;
  TextRef label_ref;
};

struct SasMetadataBuilder {
  TextStore text_store;
  std::vector<SasColumnInfo> column_infos;
  std::optional<std::vector<std::uint16_t>> column_list;
  std::optional<std::uint32_t> column_count;
  std::uint64_t name_counter = 0;
  std::uint64_t attribute_counter = 0;
  std::uint64_t format_counter = 0;
  // Largest plausible column count (each column takes bytes of the file); 0 for no limit.
  std::uint64_t max_columns = 0;

  // The record of column i, appending default records up to it.
  SasColumnInfo& column(std::uint32_t i);
};

}  // namespace sas7bdat
