/*
 * Turns plain structs into the bytes of a SAS7BDAT file. A File holds a Layout and its Pages, a
 * Page holds Pointers, and build() writes the header followed by each page at its fixed size.
 * Subheader functions make the bytes that Pointers carry, and metadata_pointers() combines them
 * into a full set for simple tables. Optional fields override computed values, so tests can
 * describe files that contradict themselves. Sizes are not checked: callers must keep data inside
 * its page.
 */
#pragma once
// Builds small SAS7BDAT files byte by byte for the tests: a header, pages with subheader
// pointers, metadata subheaders and rows, in either word width and byte order.
#include "sas7bdat/parser/metadata/pages.hpp"
#include "sas7bdat/reader.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sas_test {

using Bytes = std::vector<std::uint8_t>;

struct Layout {
  bool is64 = true;
  bool big_endian = false;

  std::size_t word() const { return is64 ? 8 : 4; }
  std::size_t page_header() const { return is64 ? 40 : 24; }
  std::size_t pointer() const { return is64 ? 24 : 12; }
};

// Grows the buffer when the field ends past it, so a wrong offset lengthens a subheader rather
// than failing. Bits of v above the width are dropped.
inline void put(Bytes& b, std::size_t at, std::uint64_t v, std::size_t width, bool big_endian) {
  if (b.size() < at + width) b.resize(at + width);
  for (std::size_t i = 0; i < width; ++i) {
    // The shift picks the byte of v for position i: for 0x0102 in two bytes, big-endian shifts by
    // 8 then 0 and writes 01 02, little-endian writes 02 01.
    const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
    b[at + i] = static_cast<std::uint8_t>(v >> shift);
  }
}

inline void put_f64(Bytes& b, std::size_t at, double v, bool big_endian) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put(b, at, bits, 8, big_endian);
}

// Writes neither a terminator nor padding; the length has to be recorded elsewhere, as in a
// TextRef.
inline void put_text(Bytes& b, std::size_t at, std::string_view s) {
  if (b.size() < at + s.size()) b.resize(at + s.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}

// A subheader of `length` bytes starting with a signature in the file's layout.
inline Bytes subheader(const Layout& l, std::uint32_t signature, std::size_t length) {
  Bytes b(length, 0);
  // In 64-bit files a signature with the top bit set is sign-extended to eight bytes. The FF bytes
  // come first in big-endian order and last in little-endian; other signatures occupy the first
  // four bytes, followed by zeros.
  const bool negative = signature >= 0x80000000u;
  if (!l.is64) {
    put(b, 0, signature, 4, l.big_endian);
  } else if (l.big_endian && negative) {
    put(b, 0, 0xFFFFFFFFu, 4, true);
    put(b, 4, signature, 4, true);
  } else {
    put(b, 0, signature, 4, l.big_endian);
    put(b, 4, negative ? 0xFFFFFFFFu : 0, 4, l.big_endian);
  }
  return b;
}

// Takes six bytes; tables with 8-byte entries leave the last two as zeros.
inline void put_ref(Bytes& b, std::size_t at, const Layout& l, sas7bdat::TextRef r) {
  put(b, at, r.index, 2, l.big_endian);
  put(b, at + 2, r.offset, 2, l.big_endian);
  put(b, at + 4, r.length, 2, l.big_endian);
}

inline Bytes row_size_subheader(const Layout& l, std::uint64_t row_length, std::uint64_t row_count,
                                std::uint64_t mix_rows, sas7bdat::TextRef compression = {},
                                sas7bdat::TextRef label = {}) {
  const std::size_t L = l.is64 ? 808 : 480;
  Bytes b = subheader(l, 0xF7F7F7F7u, L);
  if (l.is64) {
    put(b, 40, row_length, 8, l.big_endian);
    put(b, 48, row_count, 8, l.big_endian);
    put(b, 120, mix_rows, 8, l.big_endian);
  } else {
    put(b, 20, row_length, 4, l.big_endian);
    put(b, 24, row_count, 4, l.big_endian);
    put(b, 60, mix_rows, 4, l.big_endian);
  }
  // Both references are placed from the end, which serves both lengths: the compression lands at
  // 690 of 808 or 362 of 480, the label at 678 or 350.
  put_ref(b, L - 118, l, compression);
  put_ref(b, L - 130, l, label);
  return b;
}

inline Bytes column_size_subheader(const Layout& l, std::uint64_t count) {
  Bytes b = subheader(l, 0xF6F6F6F6u, l.is64 ? 24 : 12);
  put(b, l.word(), count, l.word(), l.big_endian);
  return b;
}

// The remainder field: subheader length less 2n + 4.
inline void put_remainder(Bytes& b, const Layout& l) {
  // Reads the current size, so call it once the subheader has its final length. One name in a
  // 64-bit file makes 36 bytes, and 36 - (16 + 4) = 16 is stored right after the signature.
  put(b, l.word(), b.size() - (2 * l.word() + 4), 2, l.big_endian);
}

// Texts laid out from blob offset 8 on; refs() gives each text's reference in blob `index`.
struct TextBlob {
  std::vector<std::string> texts;
  std::uint16_t index = 0;

  // Offsets count from the end of the signature, and a text's offset depends only on the texts
  // before it, so appending keeps earlier references valid. With "ab" and "cde", ref(1) has offset
  // 10 and length 3. Offset and length must fit in 16 bits.
  sas7bdat::TextRef ref(std::size_t i) const {
    std::size_t offset = 8;
    for (std::size_t k = 0; k < i; ++k) offset += texts[k].size();
    return {index, static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(texts[i].size())};
  }
  Bytes subheader_bytes(const Layout& l) const {
    // The texts start 8 bytes after the signature, matching the offset 8 that ref() starts from.
    // They follow one another without gaps; only the end is padded to a multiple of 4, before the
    // remainder is computed.
    Bytes b = subheader(l, 0xFFFFFFFDu, l.word() + 8);
    for (const auto& t : texts) put_text(b, b.size(), t);
    while (b.size() % 4) b.push_back(0);
    put_remainder(b, l);
    return b;
  }
};

inline Bytes column_name_subheader(const Layout& l, const std::vector<sas7bdat::TextRef>& names) {
  // The fixed part covers the signature and 8 bytes before the entries, plus a zero tail of 12
  // bytes (64-bit) or 8 (32-bit) after them.
  const std::size_t L = (l.is64 ? 28 : 20) + 8 * names.size();
  Bytes b = subheader(l, 0xFFFFFFFFu, L);
  for (std::size_t k = 0; k < names.size(); ++k) put_ref(b, l.word() + 8 + 8 * k, l, names[k]);
  put_remainder(b, l);
  return b;
}

struct Attribute {
  std::uint64_t offset;
  std::uint32_t width;
  std::uint8_t type;  // 1 numeric, 2 character
};

inline Bytes column_attributes_subheader(const Layout& l, const std::vector<Attribute>& attrs) {
  const std::size_t entry = l.is64 ? 16 : 12;
  const std::size_t L = (l.is64 ? 28 : 20) + entry * attrs.size();
  Bytes b = subheader(l, 0xFFFFFFFCu, L);
  for (std::size_t k = 0; k < attrs.size(); ++k) {
    // The 64-bit entry is longer only because its offset takes 8 bytes instead of 4, which also
    // moves the type from byte 10 to byte 14.
    const std::size_t at = l.word() + 8 + entry * k;
    if (l.is64) {
      put(b, at, attrs[k].offset, 8, l.big_endian);
      put(b, at + 8, attrs[k].width, 4, l.big_endian);
      b[at + 14] = attrs[k].type;
    } else {
      put(b, at, attrs[k].offset, 4, l.big_endian);
      put(b, at + 4, attrs[k].width, 4, l.big_endian);
      b[at + 10] = attrs[k].type;
    }
  }
  put_remainder(b, l);
  return b;
}

inline Bytes column_format_subheader(const Layout& l, sas7bdat::TextRef format, sas7bdat::TextRef label = {},
                                     std::uint16_t width = 0, std::uint16_t decimals = 0) {
  Bytes b = subheader(l, 0xFFFFFBFEu, l.is64 ? 64 : 52);
  if (l.is64) {
    put(b, 24, width, 2, l.big_endian);
    put(b, 26, decimals, 2, l.big_endian);
    put_ref(b, 46, l, format);
    put_ref(b, 52, l, label);
  } else {
    put_ref(b, 34, l, format);
    put_ref(b, 40, l, label);
  }
  return b;
}

inline Bytes column_list_subheader(const Layout& l, const std::vector<std::uint16_t>& values) {
  // The count at 18 and the values from 30 on have the same positions in both word widths; only
  // the signature differs in size.
  Bytes b = subheader(l, 0xFFFFFFFEu, 30 + 2 * values.size());
  put(b, 18, values.size(), 2, l.big_endian);
  for (std::size_t k = 0; k < values.size(); ++k) put(b, 30 + 2 * k, values[k], 2, l.big_endian);
  return b;
}

// With offset and length set and bytes left empty, a pointer can refer to any place, even outside
// the page, without the builder touching it.
struct Pointer {
  Bytes bytes;  // placed from the page end backwards
  std::uint8_t compression = 0;
  bool compressed_data = false;
  std::optional<std::uint64_t> offset;  // places the bytes (if any) there instead
  std::optional<std::uint64_t> length;  // overrides bytes.size()
};

struct Page {
  std::uint16_t type = 0;
  std::uint16_t block_count = 0;
  std::vector<Pointer> pointers;
  Bytes rows;                                    // placed after the pointer table, 8-byte aligned
  std::optional<std::uint64_t> rows_at;          // overrides that placement
  std::optional<std::uint16_t> subheader_count;  // overrides pointers.size()
};

struct File {
  Layout layout;
  std::uint32_t page_size = 4096;
  std::uint32_t header_size = 1024;
  std::uint8_t charset = 20;
  std::string release = "9.0401M5";
  std::vector<Page> pages;
  std::optional<std::uint64_t> page_count;  // overrides pages.size()
};

inline Bytes header_bytes(const File& f) {
  const Layout& l = f.layout;
  Bytes b(f.header_size, 0);
  static const std::uint8_t magic[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0xC2, 0xEA, 0x81, 0x60, 0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92,
                                         0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};
  std::memcpy(b.data(), magic, 32);
  // 64-bit headers shift the fields from 164 on by 4 bytes. Their page count is also 4 bytes
  // wider, so the release text moves by 8 in all, from 216 to 224.
  const std::size_t a = l.is64 ? 4 : 0;
  b[32] = l.is64 ? 0x33 : 0x22;
  b[35] = l.is64 ? 0x33 : 0x22;
  b[37] = l.big_endian ? 0x00 : 0x01;
  b[70] = f.charset;
  put_text(b, 92, "TEST");
  put_f64(b, 164 + a, 0.0, l.big_endian);
  put_f64(b, 172 + a, 0.0, l.big_endian);
  put(b, 196 + a, f.header_size, 4, l.big_endian);
  put(b, 200 + a, f.page_size, 4, l.big_endian);
  // An override lets the header claim more or fewer pages than build() appends.
  const std::uint64_t count = f.page_count.value_or(f.pages.size());
  put(b, 204 + a, count, l.is64 ? 8 : 4, l.big_endian);
  put_text(b, (l.is64 ? 220 : 216) + a, f.release);
  return b;
}

inline Bytes page_bytes(const File& f, const Page& p) {
  const Layout& l = f.layout;
  Bytes b(f.page_size, 0);
  const std::size_t phs = l.page_header();
  put(b, phs - 8, p.type, 2, l.big_endian);
  put(b, phs - 6, p.block_count, 2, l.big_endian);
  put(b, phs - 4, p.subheader_count.value_or(static_cast<std::uint16_t>(p.pointers.size())), 2, l.big_endian);
  // Lowest byte used so far by backward placement: two 16-byte subheaders in a page of 4096 go to
  // 4080 and 4064. Pointers with an explicit offset do not move it.
  std::size_t end = f.page_size;
  for (std::size_t k = 0; k < p.pointers.size(); ++k) {
    const Pointer& ptr = p.pointers[k];
    std::uint64_t offset;
    if (ptr.offset) {
      offset = *ptr.offset;
      // The bytes must fit in the page at this offset; the length override changes only the table
      // entry, not how much is copied.
      if (!ptr.bytes.empty()) std::memcpy(b.data() + offset, ptr.bytes.data(), ptr.bytes.size());
    } else {
      end -= ptr.bytes.size();
      offset = end;
      std::memcpy(b.data() + end, ptr.bytes.data(), ptr.bytes.size());
    }
    const std::size_t at = phs + k * l.pointer();
    put(b, at, offset, l.word(), l.big_endian);
    put(b, at + l.word(), ptr.length.value_or(ptr.bytes.size()), l.word(), l.big_endian);
    b[at + 2 * l.word()] = ptr.compression;
    b[at + 2 * l.word() + 1] = ptr.compressed_data ? 1 : 0;
  }
  if (!p.rows.empty()) {
    std::size_t start = p.rows_at.value_or(phs + p.pointers.size() * l.pointer());
    // Rounds up to a multiple of 8: 60 becomes 64 and 48 stays. An explicit rows_at is used as
    // given, so rows can also start unaligned.
    if (!p.rows_at) start = (start + 7) / 8 * 8;
    std::memcpy(b.data() + start, p.rows.data(), p.rows.size());
  }
  return b;
}

inline Bytes build(const File& f) {
  Bytes out = header_bytes(f);
  for (const auto& p : f.pages) {
    Bytes page = page_bytes(f, p);
    out.insert(out.end(), page.begin(), page.end());
  }
  return out;
}

// Column spec for simple files.
struct Column {
  std::string name;
  std::uint8_t type = 1;  // 1 numeric, 2 character
  std::uint32_t width = 8;
  std::string format;
  std::string label;
};

// The metadata pointers of a file with these columns: row size, column size, one text blob,
// names, attributes and one format subheader per column.
inline std::vector<Pointer> metadata_pointers(const Layout& l, const std::vector<Column>& cols, std::uint64_t row_count,
                                              std::uint64_t mix_rows = 0, std::string_view compression = {},
                                              std::string_view file_label = {}) {
  // Each column adds three texts, and the compression and file label follow. Empty texts are added
  // too: they take no space but keep a valid reference of length 0.
  TextBlob blob;
  std::vector<std::size_t> name_i, format_i, label_i;
  for (const auto& c : cols) {
    name_i.push_back(blob.texts.size());
    blob.texts.push_back(c.name);
    format_i.push_back(blob.texts.size());
    blob.texts.push_back(c.format);
    label_i.push_back(blob.texts.size());
    blob.texts.push_back(c.label);
  }
  const std::size_t compression_i = blob.texts.size();
  blob.texts.emplace_back(compression);
  const std::size_t file_label_i = blob.texts.size();
  blob.texts.emplace_back(file_label);

  std::uint64_t row_length = 0;
  std::vector<Attribute> attrs;
  std::vector<sas7bdat::TextRef> names;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    // Columns are packed without gaps, each starting where the previous ended: widths 8 and 4 give
    // offsets 0 and 8 and a row length of 12.
    attrs.push_back({row_length, cols[i].width, cols[i].type});
    row_length += cols[i].width;
    names.push_back(blob.ref(name_i[i]));
  }
  std::vector<Pointer> ptrs;
  ptrs.push_back(
      {row_size_subheader(l, row_length, row_count, mix_rows, blob.ref(compression_i), blob.ref(file_label_i))});
  ptrs.push_back({column_size_subheader(l, cols.size())});
  ptrs.push_back({blob.subheader_bytes(l), 0, true});
  ptrs.push_back({column_name_subheader(l, names), 0, true});
  ptrs.push_back({column_attributes_subheader(l, attrs), 0, true});
  for (std::size_t i = 0; i < cols.size(); ++i) {
    ptrs.push_back({column_format_subheader(l, blob.ref(format_i[i]), blob.ref(label_i[i]))});
  }
  return ptrs;
}

inline sas7bdat::SasResult<sas7bdat::SasReader> open_bytes(Bytes bytes) {
  return sas7bdat::SasReader::from_source(std::make_unique<sas7bdat::MemorySource>(std::move(bytes)));
}

// Collects parser warnings while alive.
class WarningCapture {
 public:
  // The sink is global and gets this object's address, so the object must not be copied or moved.
  // Keep one alive at a time: a second would take over the sink, and its end would clear it for
  // both.
  WarningCapture() { sas7bdat::set_sas_warning_sink(&WarningCapture::sink, this); }
  ~WarningCapture() { sas7bdat::set_sas_warning_sink(nullptr, nullptr); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // Static so that it can be passed as a plain function pointer; self leads back to the object.
  // The text is copied because a view does not own its characters.
  static void sink(std::string_view m, void* self) { static_cast<WarningCapture*>(self)->lines_.emplace_back(m); }
  std::vector<std::string> lines_;
};

}  // namespace sas_test
