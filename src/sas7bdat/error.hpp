#pragma once
// The reader's failures. Every fallible operation of the SAS7BDAT reader returns a SasError;
// a corruption names the part of the file where it was found (SasErrorSection). Both are
// plain values that own their texts and may move to another thread.
#include <cstdint>
#include <expected>
#include <string>

namespace sas7bdat {

class SasErrorSection {
 public:
  enum class Kind : std::uint8_t {
    FileHeader,
    Page,
    SubheaderSignature,
    Row,
    Column,
    PageDecompression,
    CharacterEncodingConversion,
  };

  static SasErrorSection file_header() noexcept { return {Kind::FileHeader, 0, 0}; }
  static SasErrorSection page(std::uint64_t index) noexcept { return {Kind::Page, index, 0}; }
  static SasErrorSection subheader_signature(std::uint32_t signature, std::uint64_t page) noexcept {
    return {Kind::SubheaderSignature, page, signature};
  }
  static SasErrorSection row(std::uint64_t index) noexcept { return {Kind::Row, index, 0}; }
  static SasErrorSection column(std::uint32_t index) noexcept { return {Kind::Column, index, 0}; }
  static SasErrorSection page_decompression(std::uint64_t index) noexcept {
    return {Kind::PageDecompression, index, 0};
  }
  static SasErrorSection character_encoding_conversion() noexcept { return {Kind::CharacterEncodingConversion, 0, 0}; }

  Kind kind() const noexcept { return kind_; }
  // Page, row or column index; the page for SubheaderSignature.
  std::uint64_t index() const noexcept { return index_; }
  std::uint32_t signature() const noexcept { return signature_; }

  // "file header", "page 12", "subheader signature 0xFFFFFBFE on page 0", ...
  std::string to_string() const;

  bool operator==(const SasErrorSection&) const = default;

 private:
  SasErrorSection(Kind kind, std::uint64_t index, std::uint32_t signature) noexcept
      : kind_(kind), index_(index), signature_(signature) {}
  Kind kind_;
  std::uint64_t index_;
  std::uint32_t signature_;
};

class SasError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Encoding,
    Corrupted,
    Unsupported,
    InvalidMetadata,
    Parquet,
    Allocation,
  };

  // An operating-system failure shown by its own text ("{message} (os error {code})").
  static SasError io_errno(int errno_value);
  // A source that ended before a fixed-size read was complete.
  static SasError short_read();
  static SasError io(std::string text, int os_code = 0);
  static SasError encoding(std::string encoding, std::string details);
  static SasError corrupted(SasErrorSection section, std::string details);
  static SasError unsupported(std::string text);
  static SasError invalid_metadata(std::string text);
  static SasError parquet(std::string text);
  static SasError allocation(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The payload text: the details of Corrupted and Encoding, the message of the others.
  const std::string& text() const noexcept { return text_; }
  // Encoding only: the encoding's name.
  const std::string& encoding_name() const noexcept { return encoding_; }
  // Corrupted only.
  const SasErrorSection& section() const noexcept { return section_; }
  // Io only: the operating system's error number, 0 for a short read.
  int os_code() const noexcept { return os_code_; }

  // The display text, e.g. "corrupted SAS file while processing page 12: x".
  std::string to_string() const;

 private:
  SasError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string encoding_;
  SasErrorSection section_ = SasErrorSection::file_header();
  int os_code_ = 0;
};

template <class T>
using SasResult = std::expected<T, SasError>;

}  // namespace sas7bdat
