#pragma once
// Opening a file: the header, one pass over every page collecting the metadata subheaders,
// the completeness checks and the column records.
#include "sas7bdat/error.hpp"
#include "sas7bdat/parser/core/source.hpp"
#include "sas7bdat/parser/metadata/builder.hpp"
#include "sas7bdat/parser/metadata/header.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace sas7bdat {

struct SasMetadata {
  SasHeader header;
  TextStore text_store;
  std::vector<SasColumnInfo> column_infos;  // one per column, in column order
  std::optional<std::string> file_label;
  std::uint64_t row_count = 0;
  std::uint64_t mix_page_row_count = 0;
  SasCompression compression = SasCompression::None;
  std::uint32_t row_length = 0;
  std::optional<std::vector<std::uint16_t>> column_list;  // 32-bit files only
};

// The header read and the metadata pass over an open source positioned at the file start;
// leaves the source at an unspecified position.
SasResult<SasMetadata> read_sas_metadata(ByteSource& source);

// An open SAS7BDAT file and its metadata. The file is closed when the reader is destroyed.
class SasReader {
 public:
  static SasResult<SasReader> open(const std::filesystem::path& path);
  // Reads the metadata of any source (bytes in memory, for instance).
  static SasResult<SasReader> from_source(std::unique_ptr<ByteSource> source);

  const SasMetadata& metadata() const noexcept { return *metadata_; }
  const SasHeader& header() const noexcept { return metadata_->header; }
  const std::vector<SasColumn>& columns() const noexcept { return metadata_->header.columns; }
  std::uint32_t column_count() const noexcept { return metadata_->header.column_count; }
  ByteSource& source() noexcept { return *source_; }

 private:
  SasReader(std::unique_ptr<ByteSource> source, std::unique_ptr<SasMetadata> metadata)
      : source_(std::move(source)), metadata_(std::move(metadata)) {}
  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<SasMetadata> metadata_;  // stable address for row readers
};

// The same as SasReader::open.
SasResult<SasReader> open_sas_file(const std::filesystem::path& path);

}  // namespace sas7bdat
