/*
 * Pins down how a load failure presents itself to the rest of the program: the exact message from
 * to_string(), and the kind, I/O cause and key that callers can branch on. A table pairs errors
 * built through the factory functions with their full expected text, and one loop compares them.
 * The checks after the loop cover what the text alone does not settle, such as which I/O cause an
 * error code becomes. The texts are compared character for character, so any rewording has to be
 * made here as well.
 */
#include "study_config/register_load_error.hpp"

#include <gtest/gtest.h>

using study_config::RegisterLoadError;
using Kind = RegisterLoadError::Kind;

TEST(RegisterLoadError, DisplayTexts) {
  struct Case {
    RegisterLoadError error;
    // The whole message, including prefix, path and the number of the error code:
    // no_such_file_or_directory has the value 2, hence "(os error 2)".
    std::string text;
  };
  // In the with_text rows the prefix comes from the Kind alone and the text follows it unchanged.
  // An empty text therefore still leaves the prefix with its colon and trailing space, as the
  // BefSas row shows.
  const Case cases[] = {
      // Only the configuration file's read failure says so; any other failure names its file and
      // what was done to it, and a message that is no file failure stands alone.
      {RegisterLoadError::config_read(std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to read config file: No such file or directory (os error 2)"},
      {RegisterLoadError::io_other("LPR3 KONTAKTER/KONTAKT file counts do not match"),
       "LPR3 KONTAKTER/KONTAKT file counts do not match"},
      {RegisterLoadError::on_file(platform::files::FileOperation::write, "out/diagnostics/qc_summary.csv",
                                  std::make_error_code(std::errc::no_space_on_device)),
       "failed to write out/diagnostics/qc_summary.csv: No space left on device (os error 28)"},
      {RegisterLoadError::on_file(platform::files::FileOperation::create, "out/core",
                                  std::make_error_code(std::errc::permission_denied)),
       "failed to create out/core: Permission denied (os error 13)"},
      {RegisterLoadError::on_file(platform::files::FileOperation::read, "in/LMDB2019.csv",
                                  std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to read in/LMDB2019.csv: No such file or directory (os error 2)"},
      {RegisterLoadError::io(
           platform::files::IoError::on_file(platform::files::FileOperation::remove, "x/ready",
                                             std::make_error_code(std::errc::device_or_resource_busy))),
       "failed to remove x/ready: Device or resource busy (os error 16)"},
      {RegisterLoadError::toml_parse("bad"), "failed to parse TOML: bad"},
      {RegisterLoadError::with_text(Kind::LmdbCsv, "x"), "failed to read LMDB CSV: x"},
      {RegisterLoadError::with_text(Kind::LmdbSas, "x"), "failed to read LMDB SAS7BDAT: x"},
      {RegisterLoadError::with_text(Kind::HospitalDrugs, "x"), "failed to read hospital drugs: x"},
      {RegisterLoadError::with_text(Kind::PrimarySector, "x"), "failed to read primary sector: x"},
      {RegisterLoadError::with_text(Kind::LprSas, "x"), "failed to read LPR SAS7BDAT: x"},
      {RegisterLoadError::with_text(Kind::BefSas, ""), "failed to read BEF SAS7BDAT: "},
      {RegisterLoadError::with_text(Kind::VndsSas, "x"), "failed to read VNDS SAS7BDAT: x"},
      {RegisterLoadError::with_text(Kind::DodSas, "x"), "failed to read DOD SAS7BDAT: x"},
      {RegisterLoadError::with_text(Kind::DodsaarsSas, "x"), "failed to read DODSAARS SAS7BDAT: x"},
      {RegisterLoadError::with_text(Kind::DodsaasgSas, "x"), "failed to read DODSAASG SAS7BDAT: x"},
      {RegisterLoadError::with_text(Kind::PopulationFiles, "x"), "failed to read population files: x"},
      {RegisterLoadError::invalid_config("A", "B"), "invalid config for A: B"},
      {RegisterLoadError::invalid_path("k", "m"), "invalid path for k: m"},
      {RegisterLoadError::with_text(Kind::InvalidBefReferenceDate, "d"), "invalid BEF reference date: d"},
      {RegisterLoadError::model_fit("model comparison failed: no rows"), "model comparison failed: no rows"},
  };
  // EXPECT_EQ does not stop the test, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // The key stays available by itself, so callers need not cut it out of "invalid path for k: m".
  EXPECT_EQ(RegisterLoadError::invalid_path("k", "m").key(), "k");
  // An error made from a bare message carries no error code to classify, so its cause is the
  // catch-all value.
  EXPECT_EQ(RegisterLoadError::io_other("M").io_kind(), platform::files::IoErrorKind::other);
  // Reading the config file has its own wording, yet its error code is still translated into a
  // cause like that of other files.
  EXPECT_EQ(RegisterLoadError::config_read(std::make_error_code(std::errc::no_such_file_or_directory)).io_kind(),
            platform::files::IoErrorKind::not_found);
  // One error is asked both questions: kind() gives the broad group, Io, and io_kind() the cause
  // within it, here storage_full from no_space_on_device.
  const auto full = RegisterLoadError::on_file(platform::files::FileOperation::write, "a.csv",
                                               std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(full.kind(), Kind::Io);
  EXPECT_EQ(full.io_kind(), platform::files::IoErrorKind::storage_full);
  // io_other and model_fit both print their message bare, so "M" looks the same from either; only
  // kind() tells them apart.
  EXPECT_EQ(RegisterLoadError::io_other("M").kind(), Kind::Io);
  EXPECT_EQ(RegisterLoadError::model_fit("M").kind(), Kind::ModelFit);
}
