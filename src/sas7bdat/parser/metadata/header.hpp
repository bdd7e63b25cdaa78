#pragma once
// The file header: word width, byte order, sizes, character set, dataset name, timestamps
// and the release of the writing software.
#include "sas7bdat/error.hpp"
#include "sas7bdat/parser/core/source.hpp"
#include "sas7bdat/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::charset {
struct Encoding;
}

namespace sas7bdat {

struct SasRelease {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t revision = 0;
  bool operator==(const SasRelease&) const = default;
};

struct SasHeader {
  bool is_64bit = false;
  bool big_endian = false;
  std::uint32_t alignment_padding = 0;  // 4 or 0
  std::uint64_t word_size = 4;          // width of integers and offsets in pages: 8 or 4
  std::uint32_t page_header_size = 24;  // 40 or 24
  std::uint32_t pointer_size = 12;      // one subheader pointer: 24 or 12
  std::uint32_t header_size = 0;        // file offset of page 0
  std::uint32_t page_size = 0;
  std::uint64_t page_count = 0;
  std::optional<std::string> charset_name;
  std::optional<std::string> dataset_name;
  std::optional<SasDateTime> created;
  std::optional<SasDateTime> modified;
  SasRelease release;

  // Filled by the metadata pass; empty after read_sas_header.
  std::vector<SasColumn> columns;
  std::vector<std::uint16_t> column_list;
  std::optional<std::string> file_label;
  std::uint64_t row_count = 0;
  SasCompression compression = SasCompression::None;
  std::uint32_t column_count = 0;
};

// A damaged header or metadata subheader: a corruption of the file header section.
SasError header_error(std::string details);

// Reads and checks the header from the start of the source; on success the source is
// positioned at header_size.
SasResult<SasHeader> read_sas_header(ByteSource& source);

// A fixed-width header field as text: trailing NUL and space bytes dropped, invalid UTF-8
// replaced, white space trimmed; absent when nothing is left.
std::optional<std::string> read_header_text(std::span<const std::uint8_t> bytes);

// "9.0401M5" -> 9, 401, 5.
SasResult<SasRelease> parse_release(std::string_view text);

// The character-set name of a header code (e.g. 20 -> "UTF-8"); absent for an unknown code.
std::optional<std::string_view> sas_charset_name(std::uint8_t code) noexcept;

// The text encoding for a character-set name; UTF-8 when the name resolves to none.
const platform::charset::Encoding& sas_charset_to_encoding(std::optional<std::string_view> name);

}  // namespace sas7bdat
