#pragma once
// The one error value of every reader of the national patient register (both generations).
// Display texts:
//   Sas             "sas7bdat error: {sas error}"         (projection, row or cell of an open file)
//   SasAtPath       "sas7bdat error at {path}: {sas error}" (opening a file)
//   Io              "I/O error: {text}"                    (Parquet loads and cells, mixed file pairs)
//   MissingColumns  "missing required columns in {label}: {names}", the names as a bracketed list
//                   of double-quoted texts, e.g. ["CPR"] or ["DIAG_KODE", "SENERE_AFKRAEFTET"]
// The readers never log; their callers turn the display text into a message or an error.
#include "sas7bdat/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

class LprReaderError {
 public:
  enum class Kind : std::uint8_t { Sas, SasAtPath, Io, MissingColumns };

  static LprReaderError sas(sas7bdat::SasError error);
  // The path as text, with U+FFFD for what cannot be shown.
  static LprReaderError sas_at_path(const std::filesystem::path& path, sas7bdat::SasError error);
  static LprReaderError io(std::string text);
  static LprReaderError missing_columns(std::string label, std::vector<std::string> names);

  Kind kind() const noexcept { return kind_; }
  // Io: the message; SasAtPath: the path; MissingColumns: the label.
  const std::string& text() const noexcept { return text_; }
  // MissingColumns only.
  const std::vector<std::string>& columns() const noexcept { return columns_; }
  // Sas and SasAtPath only.
  const std::optional<sas7bdat::SasError>& sas_error() const noexcept { return sas_; }

  std::string to_string() const;

 private:
  LprReaderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::vector<std::string> columns_;
  std::optional<sas7bdat::SasError> sas_;
};

// Appends the display text to `out`.
void display_lpr_reader_error(const LprReaderError& error, std::string& out);

// ["A", "B"]: each name in double quotes with '"', '\' and control characters escaped by a
// backslash, separated by a comma and a blank.
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace cohort_builder_ingest
