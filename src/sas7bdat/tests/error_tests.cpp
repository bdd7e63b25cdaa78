/*
 * Pins the exact wording of the library's errors and the way warnings reach standard error. Errors
 * are built through the SasError factories, some with a SasErrorSection naming the place of the
 * damage, and turned into text by to_string. Other tests compare against the same strings, so a
 * change of wording must be made in step with them.
 */
#include "sas7bdat/error.hpp"
#include "sas7bdat/logger.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace sas7bdat;

TEST(SasErrorText, VariantsAndSections) {
  struct Case {
    SasError error;
    std::string text;
  };
  // Signatures print as eight upper-case hex digits, so 0x1A becomes 0x0000001A, while page, row
  // and column numbers print in decimal. The ENOENT text comes from the system's message plus its
  // error number.
  const Case cases[] = {
      {SasError::corrupted(SasErrorSection::page(12), "x"), "corrupted SAS file while processing page 12: x"},
      {SasError::corrupted(SasErrorSection::file_header(), "unrecognized SAS magic number"),
       "corrupted SAS file while processing file header: unrecognized SAS magic number"},
      {SasError::corrupted(SasErrorSection::subheader_signature(0xFFFFFBFE, 0), "d"),
       "corrupted SAS file while processing subheader signature 0xFFFFFBFE on page 0: d"},
      {SasError::corrupted(SasErrorSection::subheader_signature(0x1A, 3), "d"),
       "corrupted SAS file while processing subheader signature 0x0000001A on page 3: d"},
      {SasError::corrupted(SasErrorSection::row(7), "d"), "corrupted SAS file while processing row 7: d"},
      {SasError::corrupted(SasErrorSection::column(5), "d"), "corrupted SAS file while processing column 5: d"},
      {SasError::corrupted(SasErrorSection::page_decompression(4), "d"),
       "corrupted SAS file while processing page 4 during decompression: d"},
      {SasError::corrupted(SasErrorSection::character_encoding_conversion(), "d"),
       "corrupted SAS file while processing character encoding conversion: d"},
      {SasError::unsupported("character set code 99"), "unsupported SAS feature: character set code 99"},
      {SasError::invalid_metadata("m"), "invalid SAS metadata: m"},
      {SasError::encoding("latin1", "bad"), "encoding conversion from latin1 failed: bad"},
      {SasError::parquet("p"), "parquet error: p"},
      {SasError::allocation("a"), "allocation failed: a"},
      {SasError::short_read(), "failed to fill whole buffer"},
      {SasError::io_errno(ENOENT), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(SasWarning, OneLineOnStandardErrorWithoutPrefix) {
  // Capturing has to start before the warning is written, and fetching the captured text ends it.
  testing::internal::CaptureStderr();
  sas_warning("Clamping subheader count on page 3 (type=0x0200) from 9 to 2");
  // The sink adds a newline and nothing else.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Clamping subheader count on page 3 (type=0x0200) from 9 to 2\n");
}
