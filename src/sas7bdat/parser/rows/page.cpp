// Page walking of the row reader: which pages hold rows and where.
#include "sas7bdat/logger.hpp"
#include "sas7bdat/parser/core/byteorder.hpp"
#include "sas7bdat/parser/metadata/pages.hpp"
#include "sas7bdat/parser/metadata/subheaders.hpp"
#include "sas7bdat/parser/rows/compression.hpp"
#include "sas7bdat/parser/rows/streaming.hpp"

#include "platform/charset/charset.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sas7bdat {

namespace {

// A plain subheader flagged as row data is metadata all the same when it carries one of
// these signatures.
bool is_row_signature_excluded(std::uint32_t sig) { return is_known_metadata_signature(sig) || sig == 0xFFFFFC00u; }

}  // namespace

// Copies the header and column facts the reader needs and reads no page yet. The reader keeps a
// pointer to source, which must outlive it. Refusing a zero row length here matters later:
// load_page divides by it and steps by it through a block.
SasResult<SasRowReader> new_row_reader(ByteSource& source, const SasMetadata& metadata) {
  const SasHeader& h = metadata.header;
  if (metadata.row_length == 0 || metadata.column_infos.empty()) {
    return std::unexpected(SasError::invalid_metadata("dataset defines zero columns or row length is zero"));
  }
  // Rows of an uncompressed file lie inside a page, after the page header; a longer row
  // cannot be stored, and the file would read as empty without a word.
  if (metadata.compression == SasCompression::None && metadata.row_count > 0 &&
      std::uint64_t{metadata.row_length} + h.page_header_size > h.page_size) {
    return std::unexpected(SasError::invalid_metadata(
        fmt::format("row length {} does not fit in a page of {} bytes", metadata.row_length, h.page_size)));
  }
  SasRowReader r;
  r.source_ = &source;
  r.page_count_ = h.page_count;
  r.header_size_ = h.header_size;
  r.page_size_ = h.page_size;
  r.page_header_size_ = h.page_header_size;
  r.pointer_size_ = h.pointer_size;
  r.word_size_ = h.word_size;
  r.big_endian_ = h.big_endian;
  r.is_64bit_ = h.is_64bit;
  r.row_count_ = metadata.row_count;
  r.mix_page_row_count_ = metadata.mix_page_row_count;
  r.row_length_ = metadata.row_length;
  r.compression_ = metadata.compression;
  r.encoding_ = &sas_charset_to_encoding(h.charset_name);
  r.unpadded_writer_ =
      (h.release.major == 8 || h.release.major == 9) && h.release.minor == 0 && h.release.revision == 0;
  r.plans_.reserve(metadata.column_infos.size());
  std::uint64_t max_end = 0;
  for (const auto& info : metadata.column_infos) {
    ColumnPlan plan;
    plan.start = info.offset;
    // Saturates instead of wrapping: an offset of UINT64_MAX - 3 with width 8 would wrap to an end
    // of 4 and pass the fit test below.
    plan.end = info.offset > UINT64_MAX - info.width ? UINT64_MAX : info.offset + info.width;
    plan.index = info.index;
    plan.width = info.width;
    plan.kind = info.kind;
    max_end = std::max(max_end, plan.end);
    r.plans_.push_back(plan);
  }
  r.all_columns_fit_ = max_end <= metadata.row_length;
  // About a megabyte of pages per read, but never more pages than the file can hold.
  const std::uint64_t file_pages =
      source.size() > h.header_size ? (source.size() - h.header_size + h.page_size - 1) / h.page_size : 1;
  // Pages of 64 KiB are read 16 at a time; a page larger than 1 MiB makes the quotient 0, which
  // the outer max raises to 1.
  r.chunk_capacity_ =
      std::max<std::uint64_t>(1, std::min({std::uint64_t{(1u << 20) / h.page_size}, h.page_count, file_pages}));
  return r;
}

// Makes page p current and finds its rows; true means there is at least one. Rows come either from
// subheader pointers, listed in page_rows_, or from one contiguous table described by
// contiguous_start_ and rows_on_page_. Loading reuses chunk_ and decompressed_, so row views given
// out earlier must not be used after this call.
SasResult<bool> SasRowReader::load_page(std::uint64_t p) {
  if (p < chunk_first_ || p >= chunk_first_ + chunk_pages_) {
    const std::uint64_t pages = std::min(chunk_capacity_, page_count_ - p);
    chunk_.resize(pages * page_size_);
    auto n = source_->read_up_to(header_size_ + p * std::uint64_t{page_size_}, chunk_);
    if (!n) return std::unexpected(n.error());
    chunk_first_ = p;
    // Only whole pages count. If 10.5 of 16 pages arrive, the chunk holds 10; asking for the next
    // page reads again from there and, if still no whole page comes, ends in a short read.
    chunk_pages_ = *n / page_size_;
    if (chunk_pages_ == 0) return std::unexpected(SasError::short_read());  // the file ends inside page p
  }
  page_ = chunk_.data() + (p - chunk_first_) * std::uint64_t{page_size_};
  const std::uint8_t* page = page_;
  // The type, the row limit b and the subheader count n sit in the last 8 bytes of the page
  // header, at 16, 18 and 20 when it is 24 bytes long.
  const std::uint16_t t = byteorder::u16(page + page_header_size_ - 8, big_endian_);
  const std::uint16_t b = byteorder::u16(page + page_header_size_ - 6, big_endian_);
  const unsigned kind = (t >> 8) & 0xF;
  // A type of 0x0300 is passed over, 0x0400 goes on. This return leaves the row fields of the
  // previous page in place, so next_row sets rows_on_page_ to 0 itself.
  if ((t & 0x9000) != 0 || (t < 0x4000 && (kind == 3 || kind > 4))) return false;

  contiguous_ = false;
  rows_on_page_ = 0;
  page_rows_.clear();
  decompressed_.clear();

  std::uint32_t n = byteorder::u16(page + page_header_size_ - 4, big_endian_);
  const std::uint32_t max = (page_size_ > page_header_size_ ? page_size_ - page_header_size_ : 0) / pointer_size_;
  if (max < n) {
    sas_warning(
        fmt::format("Clamping subheader count on page {} (type=0x{:04X}) from {} to {} to fit page bounds "
                    "[page_size={}, header_size={}, pointer_size={}]",
                    p, t, n, max, page_size_, page_header_size_, pointer_size_));
    n = max;
  }
  const std::uint64_t data_start = std::uint64_t{page_header_size_} + std::uint64_t{n} * pointer_size_;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (b != 0 && page_rows_.size() >= b) break;
    const std::uint8_t* entry = page + page_header_size_ + std::size_t{k} * pointer_size_;
    // A whole pointer always lies inside the page here (the count was fitted to it).
    const SubheaderPointer ptr = decode_subheader_pointer(entry, is_64bit_, big_endian_);
    const std::uint64_t offset = ptr.offset;
    const std::uint64_t length = ptr.length;
    if (offset < data_start) {
      // Only this pointer is dropped and the rest of the page is still read; the noted page makes
      // finish() report an error once the rows run out.
      note_skipped(p);
      sas_warning(
          fmt::format("Skipping page {} (type=0x{:04X}): subheader pointer starts before data section "
                      "[offset={}, min_offset={}, pointer_size={}, subheaders={}]",
                      p, t, offset, data_start, pointer_size_, n));
      continue;
    }
    if (length == 0) continue;
    // Compared by subtraction, after offset is known to be within the page, so no sum of damaged
    // values can wrap.
    if (offset > page_size_ || length > page_size_ - offset) {
      note_skipped(p);
      sas_warning(
          fmt::format("Skipping page {} (type=0x{:04X}): subheader pointer references data beyond page bounds "
                      "[offset={}, length={}, page_len={}]",
                      p, t, offset, length, page_size_));
      continue;
    }
    const std::span<const std::uint8_t> sub(page + offset, length);
    if (ptr.compression == 0) {
      if (length < word_size_) {
        note_skipped(p);
        sas_warning(
            fmt::format("Skipping page {} (type=0x{:04X}): subheader pointer too small for signature "
                        "[offset={}, length={}, required={}, page_len={}]",
                        p, t, offset, length, word_size_, page_size_));
        continue;
      }
      const std::uint32_t sig = read_subheader_signature(sub, big_endian_, is_64bit_);
      if (ptr.compressed_data && !is_row_signature_excluded(sig) && length >= row_length_) {
        // One block can hold several rows: 250 bytes with rows of 100 give rows at offset and
        // offset + 100, and the last 50 bytes are left out.
        for (std::uint64_t at = offset; at + row_length_ <= offset + length; at += row_length_) {
          if (b != 0 && page_rows_.size() >= b) break;
          page_rows_.push_back(PageRow{at, false});
        }
      }
    } else if (ptr.compression == 1) {
      // Adds no row and is not noted, so finish() does not take it for damage.
      continue;
    } else if (ptr.compression == 4) {
      if (compression_ == SasCompression::None) {
        return std::unexpected(SasError::unsupported("row compression pointer seen in uncompressed dataset"));
      }
      // Kept as an offset, since a later row may grow decompressed_ and move its storage.
      const std::uint64_t at = decompressed_.size();
      const char* failure = compression_ == SasCompression::Row
                                ? rle_decompress_append(sub, row_length_, decompressed_)
                                : rdc_decompress_append(sub, row_length_, decompressed_);
      if (failure != nullptr) {
        return std::unexpected(SasError::corrupted(
            SasErrorSection::page(p),
            fmt::format("{} (compression={}, page_type=0x{:04X}, subheader_count={}, pointer_range={}..{}, "
                        "pointer_length={}, row_length={})",
                        failure, compression_name(compression_), t, n, offset, offset + length, length, row_length_)));
      }
      page_rows_.push_back(PageRow{at, true});
    } else {
      return std::unexpected(
          SasError::unsupported(fmt::format("unsupported subheader compression mode {}", ptr.compression)));
    }
  }
  if (!page_rows_.empty()) {
    rows_on_page_ = page_rows_.size();
  } else if ((t & 0x0F00) == 0x100 || (t & 0x0F00) == 0x200) {
    const std::uint64_t table = std::uint64_t{n} * pointer_size_;
    // Three 12-byte pointers take 36 bytes, so pad is 4 and rows start 40 bytes after the page
    // header.
    std::uint64_t pad = table % 8 == 0 ? 0 : 8 - table % 8;
    // Rows start on the next 8-byte boundary, except in some files of a third-party writer
    // (release x.0000M0) that put them right after the pointer table: there the four bytes
    // are row data unless they look like padding (zeros or blanks).
    if (pad == 4 && unpadded_writer_ && page_header_size_ + table + 4 <= page_size_) {
      // Byte order does not matter here, as both padding patterns read the same either way.
      const std::uint32_t gap = byteorder::u32(page + page_header_size_ + table, false);
      if (gap != 0x00000000u && gap != 0x20202020u) pad = 0;
    }
    const std::uint64_t start = page_header_size_ + table + pad;
    if (start < page_size_ && page_size_ - start >= row_length_) {
      const std::uint64_t fit = (page_size_ - start) / row_length_;
      // A limit of 0 means none. With room for 50 rows, a limit of 40 and 12 rows still to come,
      // count ends up as 12.
      const std::uint64_t limit = (t & 0x0F00) == 0x100 ? b : mix_page_row_count_;
      const std::uint64_t remaining = row_count_ > rows_emitted_ ? row_count_ - rows_emitted_ : 0;
      std::uint64_t count = std::min(fit, remaining);
      if (limit != 0) count = std::min(count, limit);
      if (count > 0) {
        contiguous_ = true;
        contiguous_start_ = start;
        rows_on_page_ = count;
      }
    }
  }
  next_on_page_ = 0;
  return rows_on_page_ > 0;
}

SasRowView SasRowReader::view_of(std::span<const std::uint8_t> row) const noexcept {
  return SasRowView{row, plans_, encoding_, big_endian_, all_columns_fit_};
}

void SasRowReader::note_skipped(std::uint64_t page) noexcept {
  if (!skipped_page_) skipped_page_ = page;
}

// A damaged file must not pass for a short one: rows missing against the header's count, or a
// row pointer stepped over, end the read instead of handing on a silently smaller table.
SasResult<std::optional<SasRowView>> SasRowReader::finish() {
  // Set before the checks, so an error found here is returned once and not again on the next call.
  done_ = true;
  rows_on_page_ = 0;
  const std::string counts = fmt::format("expected {} rows in file, found {}", row_count_, rows_emitted_);
  // Tested before the count, as a skipped pointer is an error even when the expected number of
  // rows was reached.
  if (skipped_page_) {
    return std::unexpected(
        SasError::corrupted(SasErrorSection::page(*skipped_page_), "a row pointer was skipped; " + counts));
  }
  if (rows_emitted_ < row_count_) {
    return std::unexpected(SasError::corrupted(SasErrorSection::row(rows_emitted_), counts));
  }
  return std::nullopt;
}

// Serves rows from the current page and loads further pages until one has rows or none are left.
// It stops at the header's row count even if pages remain, and after the end or an error it keeps
// returning an empty result.
SasResult<std::optional<SasRowView>> SasRowReader::next_row() {
  if (done_) return std::nullopt;
  if (rows_emitted_ >= row_count_) return finish();
  while (next_on_page_ >= rows_on_page_) {
    if (next_page_ >= page_count_) return finish();
    const std::uint64_t p = next_page_++;
    auto loaded = load_page(p);
    if (!loaded) {
      done_ = true;
      rows_on_page_ = 0;
      return std::unexpected(loaded.error());
    }
    if (!*loaded) rows_on_page_ = 0;
  }
  const std::uint64_t r = next_on_page_++;
  ++rows_emitted_;
  if (contiguous_) {
    return view_of(std::span<const std::uint8_t>(page_ + contiguous_start_ + r * row_length_, row_length_));
  }
  const PageRow& row = page_rows_[r];
  // Chosen per row, as one page can list both plain and decompressed rows.
  const std::uint8_t* base = row.decompressed ? decompressed_.data() : page_;
  return view_of(std::span<const std::uint8_t>(base + row.offset, row_length_));
}

// Tells a bad index from bad data: an i past the columns gives a metadata error, anything else is
// reported as corruption under the column's own index. It does not check the slice itself, so call
// it only after that has failed.
SasError column_slice_error(const SasRowView& view, std::size_t i) {
  if (i >= view.columns.size()) {
    return SasError::invalid_metadata(fmt::format("column index {} out of bounds", i));
  }
  return SasError::corrupted(SasErrorSection::column(view.columns[i].index), "column slice out of bounds");
}

}  // namespace sas7bdat
