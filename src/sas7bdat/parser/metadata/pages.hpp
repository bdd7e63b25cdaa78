#pragma once
// Pages and subheader pointers: page header fields, which pages hold metadata, the pointer
// layout of 32- and 64-bit files, subheader signatures, and the metadata subheaders of a page.
#include "sas7bdat/error.hpp"
#include "sas7bdat/parser/core/source.hpp"
#include "sas7bdat/parser/metadata/header.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sas7bdat {

struct SubheaderPointer {
  std::uint64_t offset = 0;  // from the page start
  std::uint64_t length = 0;  // 0: no subheader
  std::uint8_t compression = 0;
  bool compressed_data = false;
};

struct MetadataSubheader {
  std::vector<std::uint8_t> bytes;
  std::uint32_t signature = 0;
};

SasResult<std::uint16_t> read_page_type(const SasHeader& header, std::span<const std::uint8_t> page_header);
SasResult<std::uint16_t> read_subheader_count(const SasHeader& header, std::span<const std::uint8_t> page_header);

bool is_metadata_page(std::uint16_t page_type) noexcept;

// Cuts a pointer table into pointer_size chunks (the last may be shorter) and decodes each.
SasResult<std::vector<SubheaderPointer>> parse_subheader_pointer_table(std::span<const std::uint8_t> table,
                                                                       std::uint32_t pointer_size,
                                                                       const SasHeader& header);

// One whole pointer (pointer_size bytes are there).
SubheaderPointer decode_subheader_pointer(const std::uint8_t* bytes, bool is_64bit, bool big_endian) noexcept;

// One pointer, for the row reader.
SasResult<SubheaderPointer> parse_subheader_pointer(std::span<const std::uint8_t> bytes, bool is_64bit,
                                                    bool big_endian);

std::uint32_t read_subheader_signature(std::span<const std::uint8_t> bytes, bool big_endian, bool is_64bit) noexcept;

// The metadata subheaders of one page, in pointer-table order. With known_only, subheaders
// whose signature no parser reads (rows kept in subheaders, for instance) are left out
// instead of being copied.
SasResult<std::vector<MetadataSubheader>> read_subheader_pointers(ByteSource& source, const SasHeader& header,
                                                                  std::uint64_t page_index, std::uint16_t page_type,
                                                                  std::uint16_t subheader_count,
                                                                  bool known_only = false);

// True for the signatures of the seven metadata subheaders the reader parses.
bool is_known_metadata_signature(std::uint32_t signature) noexcept;

}  // namespace sas7bdat
