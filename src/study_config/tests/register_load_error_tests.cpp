#include "study_config/register_load_error.hpp"

#include <gtest/gtest.h>

using study_config::RegisterLoadError;
using Kind = RegisterLoadError::Kind;

TEST(RegisterLoadError, DisplayTexts) {
  struct Case {
    RegisterLoadError error;
    std::string text;
  };
  const Case cases[] = {
      {RegisterLoadError::io_other("M"), "failed to read config file: M"},
      {RegisterLoadError::config_read(std::make_error_code(std::errc::no_such_file_or_directory)),
       "failed to read config file: No such file or directory (os error 2)"},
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(RegisterLoadError::invalid_path("k", "m").key(), "k");
  EXPECT_EQ(RegisterLoadError::io_other("M").io_kind(), platform::files::IoErrorKind::other);
  EXPECT_EQ(RegisterLoadError::config_read(std::make_error_code(std::errc::no_such_file_or_directory)).io_kind(),
            platform::files::IoErrorKind::not_found);
}

