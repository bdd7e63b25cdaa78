/*
 * Drives a record reader over one file and turns its results into the lenient or strict behaviour
 * the caller chose. The order is open, read_header, then next until it gives false: the reader
 * exists only after open, and next measures each record against the stored header. Header and
 * current record live in Impl and are lent out by reference, so record() changes with each call of
 * next. The remaining functions word the errors and parse a forgiving boolean.
 */
#include "platform/csv_rows/read_csv_rows.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

namespace platform::csv_rows {

struct ReportRecords::Impl {
  explicit Impl(ReadMode m) : mode(m) {}
  ReadMode mode;
  std::optional<platform::csv::FileSource> source;
  // Reads through a reference to source, so it is declared after it and destroyed before it.
  std::unique_ptr<platform::csv::RecordReader> reader;
  platform::csv::Record header;
  platform::csv::Record record;
  bool ended = false;
};

ReportRecords::ReportRecords(ReadMode mode) : impl_(std::make_unique<Impl>(mode)) {}
ReportRecords::~ReportRecords() = default;

std::expected<bool, CsvReadError> ReportRecords::open(const std::filesystem::path& path) {
  auto source = platform::csv::FileSource::open(path);
  if (!source) {
    if (impl_->mode == ReadMode::lenient) return false;
    return std::unexpected(CsvReadError{platform::text::os_error_text(source.error())});
  }
  open(std::move(*source));
  return true;
}

void ReportRecords::open(platform::csv::FileSource file) {
  impl_->source.emplace(std::move(file));
  impl_->reader = std::make_unique<platform::csv::RecordReader>(*impl_->source);
}

std::expected<bool, CsvReadError> ReportRecords::read_header() {
  auto got = impl_->reader->next(impl_->header);
  if (!got) {
    if (impl_->mode == ReadMode::lenient) return false;
    return std::unexpected(CsvReadError{platform::text::os_error_text(got.error())});
  }
  return *got;
}

const platform::csv::Record& ReportRecords::header() const noexcept { return impl_->header; }
const platform::csv::Record& ReportRecords::record() const noexcept { return impl_->record; }

std::expected<bool, CsvReadError> ReportRecords::next() {
  Impl& s = *impl_;
  // Once ended is set, by the end of the file or a read failure, later calls give false without
  // touching the reader. A misfit record does not set it.
  while (!s.ended) {
    auto got = s.reader->next(s.record);
    if (!got) {
      s.ended = true;
      if (s.mode == ReadMode::lenient) return false;
      return std::unexpected(CsvReadError{platform::text::os_error_text(got.error())});
    }
    if (!*got) {
      s.ended = true;
      return false;
    }
    const platform::csv::Record& rec = s.record;
    // The text speaks of the previous record, but the count compared is always the header's.
    if (rec.size() != s.header.size()) {
      if (s.mode == ReadMode::lenient) continue;
      return std::unexpected(CsvReadError{fmt::format(
          "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} "
          "fields",
          rec.index, rec.line, rec.byte, rec.size(), s.header.size())});
    }
    bool valid = true;
    for (std::size_t i = 0; i < rec.size() && valid; ++i) {
      const std::string_view cell = rec[i];
      // Length of the leading valid part: for the bytes 61 62 FF it is 2, short of the cell's 3,
      // and the message then names byte index 2.
      const std::size_t good = platform::text::utf8_valid_up_to(cell);
      if (good == cell.size()) continue;
      valid = false;
      if (s.mode == ReadMode::strict) {
        return std::unexpected(CsvReadError{fmt::format(
            "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} "
            "near byte index {}",
            rec.index, rec.line, i, rec.byte, i, good)});
      }
    }
    // In lenient mode a bad cell falls through to here, and the loop goes on to the next record.
    if (valid) return true;
  }
  return false;
}

CsvReadError ReportRecords::deserialize_error(std::string_view detail) const {
  // Takes the position from the current record, so it must be called before next moves on.
  const platform::csv::Record& rec = impl_->record;
  return CsvReadError{
      fmt::format("CSV deserialize error: record {} (line: {}, byte: {}): {}", rec.index, rec.line, rec.byte, detail)};
}

namespace detail {

// The number is the cell's place in the record, counted from 0, not the field's place in the row
// type.
std::string field_error_detail(std::size_t cell, std::string_view message) {
  return fmt::format("field {}: {}", cell, message);
}

std::string missing_field_detail(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field_detail(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace detail

bool deserialize_lenient_bool(std::optional<std::string_view> cell) noexcept {
  // An absent cell is treated as empty and gives false, as does any unlisted word: " Yes " is
  // true, "on" is false, and neither is an error.
  const std::string_view text = platform::text::trim(cell.value_or(std::string_view{}));
  for (const std::string_view word : {"1", "t", "y", "yes", "true"}) {
    if (platform::text::iequals_ascii(text, word)) return true;
  }
  return false;
}

}  // namespace platform::csv_rows
