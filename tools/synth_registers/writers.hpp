#pragma once
// File writers for generated tables. Each writes to a temporary name beside its target and
// renames it into place when finish() succeeds; a writer dropped before that leaves nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "synth_registers/table.hpp"

namespace synth_registers {

enum class TextEncoding : std::uint8_t { Utf8, Windows1252 };
enum class SasCompression : std::uint8_t { None, Rle };

std::string_view encoding_name(TextEncoding e);
std::string_view compression_name(SasCompression c);

// UTF-8 text as windows-1252 bytes; a character the code page lacks becomes '?'.
void append_windows_1252(std::string& out, std::string_view utf8);
// The byte length of the text once written in `encoding`.
std::size_t encoded_length(std::string_view utf8, TextEncoding encoding);

class TableWriter : public RowSink {
 public:
  // Completes the file and renames it into place.
  virtual std::expected<void, std::string> finish() = 0;
};

struct SasWriterOptions {
  TextEncoding encoding = TextEncoding::Utf8;
  SasCompression compression = SasCompression::None;
  std::int64_t timestamp = 1700000000;  // creation and modification time stored in the header
  std::string table_name;               // the data set name in the header
};

// A SAS7BDAT file through libreadstat. The shape (rows, text widths) must come from a first
// pass over the same rows; the writer refuses a row count that does not match.
std::expected<std::unique_ptr<TableWriter>, std::string> open_sas_writer(const std::filesystem::path& path,
                                                                         const std::vector<Column>& columns,
                                                                         const TableShape& shape,
                                                                         const SasWriterOptions& options);

struct CsvWriterOptions {
  bool compact_dates = false;  // YYYYMMDD instead of YYYY-MM-DD
};

// A UTF-8 CSV file with a header line; fields quoted only where needed.
std::expected<std::unique_ptr<TableWriter>, std::string> open_csv_writer(const std::filesystem::path& path,
                                                                         const std::vector<Column>& columns,
                                                                         const CsvWriterOptions& options);

// Counts rows and measures text widths (the first pass of a SAS7BDAT file).
class ShapeCounter final : public RowSink {
 public:
  ShapeCounter(std::size_t columns, TextEncoding encoding);
  void row(std::span<const Cell> cells) override;
  const TableShape& shape() const { return shape_; }

 private:
  TextEncoding encoding_;
  TableShape shape_;
};

// Texts a writer uses for an impossible date.
std::string_view bad_date_text(std::int64_t variant);
// A SAS day count (or seconds) that lies outside every calendar a reader accepts.
double bad_sas_date(std::int64_t variant);

}  // namespace synth_registers
