/*
 * Decodes page headers and subheader pointers, and copies the uncompressed subheaders out of one
 * page. The small decoders work on bytes the caller already holds, while read_subheader_pointers
 * does the file access: it limits the pointer count to what the page can hold, reads the pointer
 * table, decodes it, and then takes each plain subheader from a whole-page buffer or by its own
 * seek and read. The page type and count passed to it are the values that read_page_type and
 * read_subheader_count extract from the page header.
 */
#include "sas7bdat/parser/metadata/pages.hpp"

#include "sas7bdat/logger.hpp"
#include "sas7bdat/parser/core/byteorder.hpp"

#include <fmt/format.h>

namespace sas7bdat {

namespace {

// The field is located by counting back from the end of the page header, so one distance serves
// every header size: with a 24-byte header, back = 8 reads bytes 16 and 17. A header smaller than
// back reads from 0 instead of wrapping below zero.
SasResult<std::uint16_t> read_page_u16(const SasHeader& header, std::span<const std::uint8_t> bytes, std::uint32_t back,
                                       const char* what) {
  std::size_t pos = header.page_header_size >= back ? header.page_header_size - back : 0;
  if (bytes.size() < pos + 2) return std::unexpected(header_error(what));
  return byteorder::u16(bytes.data() + pos, header.big_endian);
}

}  // namespace

// Does no bounds check: the caller must provide 18 bytes for a 64-bit pointer (two u64 and two
// flag bytes) or 10 for a 32-bit one (two u32 and two flag bytes).
SubheaderPointer decode_subheader_pointer(const std::uint8_t* p, bool is_64bit, bool be) noexcept {
  SubheaderPointer ptr;
  if (is_64bit) {
    ptr.offset = byteorder::u64(p, be);
    ptr.length = byteorder::u64(p + 8, be);
    ptr.compression = p[16];
    ptr.compressed_data = p[17] != 0;
  } else {
    ptr.offset = byteorder::u32(p, be);
    ptr.length = byteorder::u32(p + 4, be);
    ptr.compression = p[8];
    ptr.compressed_data = p[9] != 0;
  }
  return ptr;
}

SasResult<std::uint16_t> read_page_type(const SasHeader& header, std::span<const std::uint8_t> page_header) {
  return read_page_u16(header, page_header, 8, "page header too short to read page type");
}

SasResult<std::uint16_t> read_subheader_count(const SasHeader& header, std::span<const std::uint8_t> page_header) {
  return read_page_u16(header, page_header, 4, "page header too short to read subheader count");
}

// These values must stay in step with the k_sig_ constants that dispatch_metadata_subheaders
// switches on; with known_only, a signature left out here is dropped before it can reach its
// parser.
bool is_known_metadata_signature(std::uint32_t signature) noexcept {
  switch (signature) {
    case 0xF7F7F7F7u:  // row size
    case 0xF6F6F6F6u:  // column size
    case 0xFFFFFFFDu:  // column text
    case 0xFFFFFFFFu:  // column names
    case 0xFFFFFFFCu:  // column attributes
    case 0xFFFFFBFEu:  // column format
    case 0xFFFFFFFEu:  // column list
      return true;
    default:
      return false;
  }
}

bool is_metadata_page(std::uint16_t t) noexcept {
  // The top bit rules a page out before the 0x4000 test, which would otherwise accept it. Below
  // 0x4000 only bits 8 to 11 decide: 0x0200 is accepted, 0x0100 is not.
  if (t & 0x8000) return false;
  if (t >= 0x4000) return true;
  const unsigned kind = t & 0x0F00;
  return kind == 0x000 || kind == 0x200 || kind == 0x400;
}

SasResult<std::vector<SubheaderPointer>> parse_subheader_pointer_table(std::span<const std::uint8_t> table,
                                                                       std::uint32_t pointer_size,
                                                                       const SasHeader& header) {
  std::vector<SubheaderPointer> out;
  // pointer_size must not be zero, as it is both the divisor here and the step of the loop. The
  // extra slot is for a shorter last chunk.
  out.reserve(table.size() / pointer_size + 1);
  const std::size_t minimum = header.is_64bit ? 18 : 10;
  for (std::size_t pos = 0; pos < table.size(); pos += pointer_size) {
    std::size_t len = std::min<std::size_t>(pointer_size, table.size() - pos);
    // A short last chunk passes if it still holds all decoded fields. For 64-bit pointers of 24
    // bytes, a 42-byte table gives chunks of 24 and 18 and is accepted, while 40 bytes leaves 16
    // and fails.
    if (len < minimum) {
      return std::unexpected(
          header_error(header.is_64bit ? "64-bit subheader pointer too short" : "32-bit subheader pointer too short"));
    }
    out.push_back(decode_subheader_pointer(table.data() + pos, header.is_64bit, header.big_endian));
  }
  return out;
}

SasResult<SubheaderPointer> parse_subheader_pointer(std::span<const std::uint8_t> bytes, bool is_64bit,
                                                    bool big_endian) {
  if (bytes.size() < (is_64bit ? 18u : 10u)) {
    return std::unexpected(header_error(is_64bit ? "64-bit pointer too short" : "32-bit pointer too short"));
  }
  return decode_subheader_pointer(bytes.data(), is_64bit, big_endian);
}

std::uint32_t read_subheader_signature(std::span<const std::uint8_t> bytes, bool big_endian, bool is_64bit) noexcept {
  if (bytes.size() < 4) return 0;
  std::uint32_t sig = byteorder::u32(bytes.data(), big_endian);
  // In a big-endian 64-bit file the signature may fill eight bytes with the distinguishing half
  // last: FF FF FF FF FF FF FF FC must give 0xFFFFFFFC, not the column name signature. In
  // little-endian files the low half comes first, so the first read is enough.
  if (big_endian && is_64bit && bytes.size() >= 8 && sig == 0xFFFFFFFFu) {
    sig = byteorder::u32(bytes.data() + 4, big_endian);
  }
  return sig;
}

SasResult<std::vector<MetadataSubheader>> read_subheader_pointers(ByteSource& source, const SasHeader& header,
                                                                  std::uint64_t page_index, std::uint16_t page_type,
                                                                  std::uint16_t subheader_count, bool known_only) {
  std::vector<MetadataSubheader> out;
  if (subheader_count == 0) return out;
  const std::uint32_t page_size = header.page_size;
  // Zero when the header fills the page, since the unsigned subtraction would wrap. With a
  // 4096-byte page, a 40-byte header and 24-byte pointers, 4056 / 24 allows 169 pointers.
  const std::uint32_t room = page_size > header.page_header_size ? page_size - header.page_header_size : 0;
  const std::uint32_t max_pointers = room / header.pointer_size;
  std::uint32_t count = subheader_count;
  if (count > max_pointers) {
    sas_warning(fmt::format(
        "Clamping subheader count from {} to {} to fit page bounds [page_len={}, header_size={}, pointer_size={}]",
        count, max_pointers, page_size, header.page_header_size, header.pointer_size));
    count = max_pointers;
  }
  const std::uint64_t table_bytes = std::uint64_t{count} * header.pointer_size;
  // After the clamp the table fits in the room left, so this holds only when the page header alone
  // is larger than the page.
  if (header.page_header_size + table_bytes > page_size) {
    sas_warning(
        fmt::format("Skipping metadata page {} (type=0x{:04X}): subheader pointer table exceeds page bounds "
                    "[page_size={}, page_header_size={}, pointer_size={}, subheaders={}]",
                    page_index, page_type, page_size, header.page_header_size, header.pointer_size, count));
    return out;
  }
  const std::uint64_t page_start = std::uint64_t{header.header_size} + page_index * std::uint64_t{page_size};
  // The table's room is kept from page to page: a compressed file has one such page per few rows.
  thread_local std::vector<std::uint8_t> table_room;
  if (table_room.size() < table_bytes) table_room.resize(table_bytes);
  // The buffer never shrinks and may hold bytes of an earlier page past table_bytes, so everything
  // below goes through this span.
  const std::span<std::uint8_t> table(table_room.data(), static_cast<std::size_t>(table_bytes));
  if (auto r = source.seek(page_start + header.page_header_size); !r) return std::unexpected(r.error());
  if (auto r = source.read_exact(table); !r) return std::unexpected(r.error());
  if (count == 0) return out;
  const bool page_in_file = page_start + page_size <= source.size();
  // The shortcut is limited to pages that lie wholly in the file, so that it cannot hide a
  // truncated page, and to pointers long enough for the fixed positions read below.
  if (page_in_file && header.pointer_size >= (header.is_64bit ? 18u : 10u)) {
    // A page of compressed rows only (every non-empty subheader compressed) has nothing to copy.
    const std::size_t compression_at = header.is_64bit ? 16 : 8;
    const std::size_t length_at = header.is_64bit ? 8 : 4;
    const std::size_t length_bytes = header.is_64bit ? 8 : 4;
    bool any_plain_here = false;
    for (std::size_t pos = 0; pos + header.pointer_size <= table.size(); pos += header.pointer_size) {
      bool empty = true;
      // Testing the length for zero byte by byte gives the same answer in either byte order.
      for (std::size_t k = 0; k < length_bytes; ++k) empty = empty && table[pos + length_at + k] == 0;
      any_plain_here = any_plain_here || (!empty && table[pos + compression_at] == 0);
    }
    if (!any_plain_here) return out;
  }
  auto pointers = parse_subheader_pointer_table(table, header.pointer_size, header);
  if (!pointers) return std::unexpected(pointers.error());

  std::uint64_t plain_bytes = 0;
  for (const auto& p : *pointers) {
    // Capping each length at the page size keeps a damaged length from overflowing the sum.
    if (p.compression == 0) plain_bytes += std::min<std::uint64_t>(p.length, page_size);
  }
  // One read of the page replaces a seek and read per subheader when the page is small or at least
  // half of it is wanted. A 65536-byte page with 10000 plain bytes is read piece by piece.
  const bool whole_page = plain_bytes >= page_size / 2 || page_size <= 32768;
  bool any_plain = false;
  for (const auto& p : *pointers) any_plain = any_plain || (p.length != 0 && p.compression == 0);
  // A page of compressed rows only has nothing to copy; its bytes are read only when the file
  // ends inside it, so that the read fails as it would.
  std::vector<std::uint8_t> page;
  if (whole_page && (any_plain || !page_in_file)) {
    page.resize(page_size);
    if (auto r = source.seek(page_start); !r) return std::unexpected(r.error());
    if (auto r = source.read_exact(page); !r) return std::unexpected(r.error());
  }
  for (const auto& p : *pointers) {
    if (p.length == 0 || p.compression != 0) continue;
    // Checked before the addition below, which could otherwise wrap to a small number and pass the
    // page bound. Either way, an out-of-range pointer is skipped if flagged as compressed data and
    // is an error if not.
    if (p.offset > UINT64_MAX - p.length) {
      if (p.compressed_data) continue;
      return std::unexpected(header_error(
          fmt::format("subheader pointer exceeds page bounds (offset={}, length={}, page_len={}, overflow)", p.offset,
                      p.length, page_size)));
    }
    if (p.offset + p.length > page_size) {
      if (p.compressed_data) continue;
      return std::unexpected(header_error(fmt::format(
          "subheader pointer exceeds page bounds (offset={}, length={}, page_len={}, compressed_data=false)", p.offset,
          p.length, page_size)));
    }
    MetadataSubheader sub;
    if (whole_page) {
      if (p.length < header.word_size) continue;
      // The signature is examined in the page buffer, so an unwanted subheader is never copied.
      if (known_only && !is_known_metadata_signature(read_subheader_signature(
                            std::span(page).subspan(p.offset, p.length), header.big_endian, header.is_64bit))) {
        continue;
      }
      sub.bytes.assign(page.begin() + static_cast<std::ptrdiff_t>(p.offset),
                       page.begin() + static_cast<std::ptrdiff_t>(p.offset + p.length));
    } else {
      // The bounds check above limits this allocation to one page.
      sub.bytes.resize(p.length);
      if (auto r = source.seek(page_start + p.offset); !r) return std::unexpected(r.error());
      if (auto r = source.read_exact(sub.bytes); !r) return std::unexpected(r.error());
      // Tested after the read, so a failed read is reported even for a subheader too short to
      // keep.
      if (p.length < header.word_size) continue;
    }
    sub.signature = read_subheader_signature(sub.bytes, header.big_endian, header.is_64bit);
    if (known_only && !is_known_metadata_signature(sub.signature)) continue;
    out.push_back(std::move(sub));
  }
  return out;
}

}  // namespace sas7bdat
