/*
 * Builds the error values of the SAS reader and turns them into readable messages. Named factory
 * functions choose the kind and fill in just the extra fields that kind needs, and to_string later
 * switches on the kind to decide which fields to read. A corruption error also carries a section,
 * whose own to_string supplies the location inside the message.
 */
#include "sas7bdat/error.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

namespace sas7bdat {

std::string SasErrorSection::to_string() const {
  switch (kind_) {
    case Kind::FileHeader:
      return "file header";
    case Kind::Page:
      // index_ has no meaning of its own: the kind decides whether it is a page, row or column
      // number.
      return fmt::format("page {}", index_);
    case Kind::SubheaderSignature:
      // The signature is padded to eight hex digits, so 0xF7 prints as 0x000000F7.
      return fmt::format("subheader signature 0x{:08X} on page {}", signature_, index_);
    case Kind::Row:
      return fmt::format("row {}", index_);
    case Kind::Column:
      return fmt::format("column {}", index_);
    case Kind::PageDecompression:
      return fmt::format("page {} during decompression", index_);
    case Kind::CharacterEncodingConversion:
      return "character encoding conversion";
  }
  // Reached only if kind_ holds none of the values above.
  return {};
}

SasError SasError::io_errno(int errno_value) { return io(platform::text::os_error_text(errno_value), errno_value); }

// The code 0 marks an error that did not come from the operating system.
SasError SasError::short_read() { return io("failed to fill whole buffer", 0); }

SasError SasError::io(std::string text, int os_code) {
  SasError e(Kind::Io, std::move(text));
  e.os_code_ = os_code;
  return e;
}

SasError SasError::encoding(std::string encoding, std::string details) {
  SasError e(Kind::Encoding, std::move(details));
  e.encoding_ = std::move(encoding);
  return e;
}

SasError SasError::corrupted(SasErrorSection section, std::string details) {
  SasError e(Kind::Corrupted, std::move(details));
  e.section_ = section;
  return e;
}

SasError SasError::unsupported(std::string text) { return SasError(Kind::Unsupported, std::move(text)); }

SasError SasError::invalid_metadata(std::string text) { return SasError(Kind::InvalidMetadata, std::move(text)); }

SasError SasError::parquet(std::string text) { return SasError(Kind::Parquet, std::move(text)); }

SasError SasError::allocation(std::string text) { return SasError(Kind::Allocation, std::move(text)); }

std::string SasError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      // Input and output errors get no prefix, so a missing file reads "No such file or directory
      // (os error 2)".
      return text_;
    case Kind::Encoding:
      return fmt::format("encoding conversion from {} failed: {}", encoding_, text_);
    case Kind::Corrupted:
      // With a row section of index 5 and the details "bad length" this gives "corrupted SAS file
      // while processing row 5: bad length".
      return fmt::format("corrupted SAS file while processing {}: {}", section_.to_string(), text_);
    case Kind::Unsupported:
      return "unsupported SAS feature: " + text_;
    case Kind::InvalidMetadata:
      return "invalid SAS metadata: " + text_;
    case Kind::Parquet:
      return "parquet error: " + text_;
    case Kind::Allocation:
      return "allocation failed: " + text_;
  }
  return text_;
}

}  // namespace sas7bdat
