#pragma once
// Streaming rows: a row reader walks the pages of an open file in order and hands out each
// row as a view of its bytes plus the column layout; column_slice cuts one cell from it.
// Views borrow the reader's buffers and stay valid only until the next next_row call.
#include "sas7bdat/error.hpp"
#include "sas7bdat/parser/core/source.hpp"
#include "sas7bdat/parser/metadata/metadata.hpp"
#include "sas7bdat/parser/rows/compression.hpp"
#include "sas7bdat/types.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::charset {
struct Encoding;
}

namespace sas7bdat {

// Where one column lies in a row.
struct ColumnPlan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // start + width, saturating
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  SasColumnKind kind = SasColumnKind::Number;
};

struct SasRowView {
  std::span<const std::uint8_t> row;    // row_length bytes
  std::span<const ColumnPlan> columns;  // all columns, in column order
  const platform::charset::Encoding* encoding = nullptr;
  bool big_endian = false;
  bool all_columns_fit = false;  // every plan ends inside row
};

// One cell of a row view.
struct SasCell {
  const ColumnPlan* column = nullptr;
  std::span<const std::uint8_t> bytes;
  const platform::charset::Encoding* encoding = nullptr;
  bool big_endian = false;
};

class SasRowReader {
 public:
  // The next row; std::nullopt at the end. A file that holds fewer rows than its header counts,
  // or whose row pointer had to be skipped, fails at the end instead ("expected N rows in file,
  // found M"). After the end or an error every call reports the end.
  SasResult<std::optional<SasRowView>> next_row();

  const std::vector<ColumnPlan>& plans() const noexcept { return plans_; }
  std::uint64_t rows_emitted() const noexcept { return rows_emitted_; }

 private:
  friend SasResult<SasRowReader> new_row_reader(ByteSource& source, const SasMetadata& metadata);

  struct PageRow {
    std::uint64_t offset;  // in the page buffer, or in the decompressed buffer
    bool decompressed;
  };

  SasResult<bool> load_page(std::uint64_t page_index);  // true when the page yields rows
  SasRowView view_of(std::span<const std::uint8_t> row) const noexcept;
  void note_skipped(std::uint64_t page) noexcept;
  SasResult<std::optional<SasRowView>> finish();

  ByteSource* source_ = nullptr;
  // Copied from the metadata so that the reader owns what it needs.
  std::uint64_t page_count_ = 0;
  std::uint64_t header_size_ = 0;
  std::uint32_t page_size_ = 0;
  std::uint32_t page_header_size_ = 0;
  std::uint32_t pointer_size_ = 0;
  std::uint64_t word_size_ = 0;
  bool big_endian_ = false;
  bool is_64bit_ = false;
  std::uint64_t row_count_ = 0;
  std::uint64_t mix_page_row_count_ = 0;
  std::uint32_t row_length_ = 0;
  SasCompression compression_ = SasCompression::None;
  const platform::charset::Encoding* encoding_ = nullptr;
  std::vector<ColumnPlan> plans_;
  bool all_columns_fit_ = false;
  bool unpadded_writer_ = false;  // may store mix-page rows without 8-byte alignment

  // Pages are read several at a time (about a megabyte) into one reused buffer.
  std::vector<std::uint8_t> chunk_;
  std::uint64_t chunk_first_ = 0;       // page index of the chunk's first page
  std::uint64_t chunk_pages_ = 0;       // whole pages the chunk holds
  std::uint64_t chunk_capacity_ = 1;    // pages the buffer can take
  const std::uint8_t* page_ = nullptr;  // the current page inside the chunk
  RowBuffer decompressed_;              // the rows of a compressed page, back to back
  std::vector<PageRow> page_rows_;
  bool contiguous_ = false;
  std::uint64_t contiguous_start_ = 0;
  std::uint64_t rows_on_page_ = 0;  // wide: a page may hold more than 65535 rows
  std::uint64_t next_on_page_ = 0;
  std::uint64_t next_page_ = 0;
  std::uint64_t rows_emitted_ = 0;
  std::optional<std::uint64_t> skipped_page_;  // first page with a skipped row pointer
  bool done_ = false;
};

// A row reader over all rows. The source is the reader's file; it is sought before every page.
SasResult<SasRowReader> new_row_reader(ByteSource& source, const SasMetadata& metadata);
inline SasResult<SasRowReader> new_row_reader(SasReader& reader) {
  return new_row_reader(reader.source(), reader.metadata());
}

// The error of a column_slice that cannot cut its cell.
SasError column_slice_error(const SasRowView& view, std::size_t i);

// The i-th column (0-based, column order) of a row.
inline SasResult<SasCell> column_slice(const SasRowView& view, std::size_t i) {
  if (i < view.columns.size()) {
    const ColumnPlan& plan = view.columns[i];
    if (view.all_columns_fit || plan.end <= view.row.size()) {
      return SasCell{&plan, view.row.subspan(plan.start, plan.end - plan.start), view.encoding, view.big_endian};
    }
  }
  return std::unexpected(column_slice_error(view, i));
}

}  // namespace sas7bdat
