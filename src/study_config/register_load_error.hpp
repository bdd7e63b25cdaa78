#pragma once
// RegisterLoadError: the error of the configuration loader, the register readers, the pipeline
// runs and model fitting. It names what failed and carries the underlying failure; its display
// text is a fixed prefix followed by the payload's own text (Io: the text alone).
//
//   ConfigRead               "failed to read config file: {io error}" (the configuration file only)
//   Io                       "{text}": a file failure as "failed to {read|write|create|remove}
//                            {path}: {cause}", or a message that names what failed by itself
//   TomlParse                "failed to parse TOML: {toml error}"
//   LmdbCsv                  "failed to read LMDB CSV: {text}"
//   LmdbSas                  "failed to read LMDB SAS7BDAT: {text}"
//   HospitalDrugs            "failed to read hospital drugs: {text}"
//   PrimarySector            "failed to read primary sector: {text}"
//   LprSas                   "failed to read LPR SAS7BDAT: {text}"
//   BefSas                   "failed to read BEF SAS7BDAT: {text}"
//   VndsSas                  "failed to read VNDS SAS7BDAT: {text}"
//   DodSas                   "failed to read DOD SAS7BDAT: {text}"
//   DodsaarsSas              "failed to read DODSAARS SAS7BDAT: {text}"
//   DodsaasgSas              "failed to read DODSAASG SAS7BDAT: {text}"
//   PopulationFiles          "failed to read population files: {text}"
//   InvalidConfig            "invalid config for {key}: {message}"
//   InvalidPath              "invalid path for {key}: {message}"
//   InvalidBefReferenceDate  "invalid BEF reference date: {text}"
//   Interrupted              "interrupted by signal {signal}" (a stop signal ended the work)
//   ModelFit                 "{text}": no cost model could be fitted to the data (the analysis goes
//                            on without model tables); a table that cannot be written is Io
#include "platform/files/files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace study_config {

class RegisterLoadError {
 public:
  enum class Kind : std::uint8_t {
    ConfigRead,
    Io,
    TomlParse,
    LmdbCsv,
    LmdbSas,
    HospitalDrugs,
    PrimarySector,
    LprSas,
    BefSas,
    VndsSas,
    DodSas,
    DodsaarsSas,
    DodsaasgSas,
    PopulationFiles,
    InvalidConfig,
    InvalidPath,
    InvalidBefReferenceDate,
    Interrupted,
    ModelFit,
  };

  // ConfigRead: reading the configuration file failed.
  static RegisterLoadError config_read(platform::files::IoError error);
  static RegisterLoadError config_read(const std::error_code& ec);
  // Io with a failure that names its file (the writers' and readers' own errors do).
  static RegisterLoadError io(platform::files::IoError error);
  // Io: "failed to {operation} {path}: {cause}".
  static RegisterLoadError on_file(platform::files::FileOperation operation, const std::filesystem::path& path,
                                   const std::error_code& cause);
  // Io with a failure of kind other whose text is `text` alone.
  static RegisterLoadError io_other(std::string text);
  // TomlParse with the TOML error's display text.
  static RegisterLoadError toml_parse(std::string display);
  // One of the variants whose payload is a text (LmdbCsv ... PopulationFiles, InvalidBefReferenceDate).
  static RegisterLoadError with_text(Kind kind, std::string text);
  static RegisterLoadError invalid_config(std::string key, std::string message);
  static RegisterLoadError invalid_path(std::string key, std::string message);
  // ModelFit: the models could not be fitted, for the reason `text`.
  static RegisterLoadError model_fit(std::string text);
  // Interrupted by the stop signal `signal`.
  static RegisterLoadError interrupted(int signal);
  // Interrupted when a stop signal has arrived (platform/interrupt), else nothing: the check the
  // steps make between files and batches.
  static std::optional<RegisterLoadError> if_interrupted();

  Kind kind() const noexcept { return kind_; }
  // InvalidConfig and InvalidPath: the configuration entry; empty otherwise.
  const std::string& key() const noexcept { return key_; }
  // The payload's text (the I/O error's text for ConfigRead and Io).
  const std::string& payload() const noexcept { return io_.message; }
  // ConfigRead and Io: the I/O failure's kind.
  platform::files::IoErrorKind io_kind() const noexcept { return io_.kind; }

  std::string to_string() const;

 private:
  RegisterLoadError(Kind kind, std::string key, platform::files::IoError io)
      : kind_(kind), key_(std::move(key)), io_(std::move(io)) {}
  Kind kind_;
  std::string key_;
  platform::files::IoError io_;  // for text variants: kind other, message = the text
};

}  // namespace study_config
