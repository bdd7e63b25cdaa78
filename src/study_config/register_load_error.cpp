/*
 * Builds the error values that the loading steps pass around and turns them into display text. The
 * named constructors all store a kind, a key and an I/O error; a failure that is only text is
 * wrapped as an I/O error of kind other, so to_string can take the message from one place whatever
 * the kind. The key stays empty except for invalid configuration entries and invalid paths. The
 * stored message carries no prefix, since to_string adds it when asked.
 */
#include "study_config/register_load_error.hpp"

#include "platform/interrupt/interrupt.hpp"

#include <fmt/format.h>

namespace study_config {

RegisterLoadError RegisterLoadError::config_read(platform::files::IoError error) {
  return RegisterLoadError(Kind::ConfigRead, {}, std::move(error));
}

RegisterLoadError RegisterLoadError::config_read(const std::error_code& ec) {
  return config_read(platform::files::IoError::from_error_code(ec));
}

RegisterLoadError RegisterLoadError::io(platform::files::IoError error) {
  return RegisterLoadError(Kind::Io, {}, std::move(error));
}

// The operation, path and cause are folded into one message here, and to_string returns Io
// messages without a prefix, so the message has to name the file by itself.
RegisterLoadError RegisterLoadError::on_file(platform::files::FileOperation operation,
                                             const std::filesystem::path& path, const std::error_code& cause) {
  return io(platform::files::IoError::on_file(operation, path, cause));
}

RegisterLoadError RegisterLoadError::io_other(std::string text) {
  return io(platform::files::IoError::other(std::move(text)));
}

RegisterLoadError RegisterLoadError::toml_parse(std::string display) {
  return RegisterLoadError(Kind::TomlParse, {}, platform::files::IoError::other(std::move(display)));
}

// The kind is not checked. The key is left empty, so InvalidConfig or InvalidPath built this way
// would print nothing between "for " and the colon; those two need their own constructors.
RegisterLoadError RegisterLoadError::with_text(Kind kind, std::string text) {
  return RegisterLoadError(kind, {}, platform::files::IoError::other(std::move(text)));
}

RegisterLoadError RegisterLoadError::invalid_config(std::string key, std::string message) {
  return RegisterLoadError(Kind::InvalidConfig, std::move(key), platform::files::IoError::other(std::move(message)));
}

RegisterLoadError RegisterLoadError::invalid_path(std::string key, std::string message) {
  return RegisterLoadError(Kind::InvalidPath, std::move(key), platform::files::IoError::other(std::move(message)));
}

RegisterLoadError RegisterLoadError::model_fit(std::string text) {
  return RegisterLoadError(Kind::ModelFit, {}, platform::files::IoError::other(std::move(text)));
}

// The signal number is kept as decimal text: 15 gives the payload "15" and the display text
// "interrupted by signal 15".
RegisterLoadError RegisterLoadError::interrupted(int signal) {
  return RegisterLoadError(Kind::Interrupted, {}, platform::files::IoError::other(fmt::format("{}", signal)));
}

std::optional<RegisterLoadError> RegisterLoadError::if_interrupted() {
  const int signal = platform::interrupt::interrupt_signal();
  // Zero means that no signal has arrived, so the caller carries on.
  if (signal == 0) return std::nullopt;
  return interrupted(signal);
}

std::string RegisterLoadError::to_string() const {
  const std::string& p = io_.message;
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when a kind is added.
  switch (kind_) {
    case Kind::ConfigRead:
      return "failed to read config file: " + p;
    case Kind::Io:
      return p;
    case Kind::TomlParse:
      return "failed to parse TOML: " + p;
    case Kind::LmdbCsv:
      return "failed to read LMDB CSV: " + p;
    case Kind::LmdbSas:
      return "failed to read LMDB SAS7BDAT: " + p;
    case Kind::HospitalDrugs:
      return "failed to read hospital drugs: " + p;
    case Kind::PrimarySector:
      return "failed to read primary sector: " + p;
    case Kind::LprSas:
      return "failed to read LPR SAS7BDAT: " + p;
    case Kind::BefSas:
      return "failed to read BEF SAS7BDAT: " + p;
    case Kind::VndsSas:
      return "failed to read VNDS SAS7BDAT: " + p;
    case Kind::DodSas:
      return "failed to read DOD SAS7BDAT: " + p;
    case Kind::DodsaarsSas:
      return "failed to read DODSAARS SAS7BDAT: " + p;
    case Kind::DodsaasgSas:
      return "failed to read DODSAASG SAS7BDAT: " + p;
    case Kind::PopulationFiles:
      return "failed to read population files: " + p;
    case Kind::InvalidConfig:
      // Only this case and InvalidPath read key_.
      return fmt::format("invalid config for {}: {}", key_, p);
    case Kind::InvalidPath:
      return fmt::format("invalid path for {}: {}", key_, p);
    case Kind::InvalidBefReferenceDate:
      return "invalid BEF reference date: " + p;
    case Kind::Interrupted:
      return "interrupted by signal " + p;
    case Kind::ModelFit:
      return p;
  }
  // Each listed kind returns inside the switch; this line is reached only by a value outside the
  // enumeration.
  return p;
}

}  // namespace study_config
