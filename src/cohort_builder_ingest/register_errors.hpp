#pragma once
// The register readers' error types. Each register has its own type (BefReadError,
// AkmReadError, ...); all share one shape whose display texts are fixed:
//   Csv            "csv read error: {}"
//   Parquet        "parquet read error: {}"
//   Io             "io error: {}"
//   Sas            "sas7bdat error: {}"        (a SAS7BDAT failure after opening)
//   SasAt          "sas7bdat error at {}: {}"  (opening failed: the path, then the error)
//   MissingColumn  the register's text, e.g. "missing required BEF column: {}"
// A register uses only the variants its reader can meet.
#include "platform/files/files.hpp"
#include "sas7bdat/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cohort_builder_ingest {

enum class RegisterErrorKind : std::uint8_t { Csv, Parquet, Io, Sas, SasAt, MissingColumn };

template <class Register>
class RegisterReadError {
 public:
  static RegisterReadError csv(std::string message) { return {RegisterErrorKind::Csv, std::move(message)}; }
  static RegisterReadError parquet(std::string message) { return {RegisterErrorKind::Parquet, std::move(message)}; }
  static RegisterReadError io(std::string message) { return {RegisterErrorKind::Io, std::move(message)}; }
  static RegisterReadError sas(sas7bdat::SasError error) {
    RegisterReadError e{RegisterErrorKind::Sas, {}};
    e.sas_.emplace(std::move(error));
    return e;
  }
  static RegisterReadError sas_at(std::string path, sas7bdat::SasError error) {
    RegisterReadError e{RegisterErrorKind::SasAt, std::move(path)};
    e.sas_.emplace(std::move(error));
    return e;
  }
  static RegisterReadError missing_column(std::string column) {
    return {RegisterErrorKind::MissingColumn, std::move(column)};
  }

  RegisterErrorKind kind() const noexcept { return kind_; }
  // The message (Csv, Parquet, Io), the path (SasAt) or the missing column (MissingColumn).
  const std::string& text() const noexcept { return text_; }
  // Sas and SasAt only.
  const std::optional<sas7bdat::SasError>& sas_error() const noexcept { return sas_; }

  std::string to_string() const {
    switch (kind_) {
      case RegisterErrorKind::Csv:
        return "csv read error: " + text_;
      case RegisterErrorKind::Parquet:
        return "parquet read error: " + text_;
      case RegisterErrorKind::Io:
        return "io error: " + text_;
      case RegisterErrorKind::Sas:
        return "sas7bdat error: " + sas_->to_string();
      case RegisterErrorKind::SasAt:
        return "sas7bdat error at " + text_ + ": " + sas_->to_string();
      case RegisterErrorKind::MissingColumn:
        return std::string(Register::kMissingColumnText) + text_;
    }
    return text_;
  }

 private:
  RegisterReadError(RegisterErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  RegisterErrorKind kind_;
  std::string text_;
  std::optional<sas7bdat::SasError> sas_;
};

struct BefRegister {
  static constexpr std::string_view kMissingColumnText = "missing required BEF column: ";
};
struct VndsRegister {
  static constexpr std::string_view kMissingColumnText = "missing required VNDS column: ";
};
struct DodRegister {
  static constexpr std::string_view kMissingColumnText = "missing required DOD column: ";
};
struct DodsaarsRegister {
  static constexpr std::string_view kMissingColumnText = "missing required DODSAARS column: ";
};
struct DodsaasgRegister {
  static constexpr std::string_view kMissingColumnText = "missing required DODSAASG column: ";
};
struct AkmRegister {
  static constexpr std::string_view kMissingColumnText = "missing required AKM column: ";
};
struct UddfRegister {
  static constexpr std::string_view kMissingColumnText = "missing required UDDF column: ";
};
struct MfrRegister {
  static constexpr std::string_view kMissingColumnText = "missing required MFR column: ";
};
struct PopulationRegister {
  static constexpr std::string_view kMissingColumnText = "missing required column: ";
};

using BefReadError = RegisterReadError<BefRegister>;    // Sas, SasAt, Io, MissingColumn
using VndsReadError = RegisterReadError<VndsRegister>;  // Sas, SasAt, MissingColumn
using DodReadError = RegisterReadError<DodRegister>;
using DodsaarsReadError = RegisterReadError<DodsaarsRegister>;
using DodsaasgReadError = RegisterReadError<DodsaasgRegister>;
using AkmReadError = RegisterReadError<AkmRegister>;  // Csv, Parquet, Sas, SasAt, MissingColumn
using UddfReadError = RegisterReadError<UddfRegister>;
using MfrReadError = RegisterReadError<MfrRegister>;
using PopulationReadError = RegisterReadError<PopulationRegister>;  // MissingColumn, Sas, SasAt, Io

// A reader's failure text naming the file it read: "{path}: {text}", or the text alone when it
// names the file already (as "sas7bdat error at {path}: ..." does). Every register read error that
// leaves a step goes through here, so that a delivery of many files says which one failed.
inline std::string in_file(const std::filesystem::path& path, std::string_view text) {
  const std::string file = platform::files::path_text(path);
  if (text.find(file) != std::string_view::npos) return std::string(text);
  return file + ": " + std::string(text);
}

// The BEF reader's display function.
inline std::string fmt_bef_read_error(const BefReadError& error) { return error.to_string(); }

}  // namespace cohort_builder_ingest
