/*
 * Writes tables of typed cells as SAS7BDAT through libreadstat or as CSV through the platform's
 * CSV writer. Both kinds send their bytes through a BufferedOutput, and the file is committed only
 * when finish succeeds. Rows return no error: the first failure is remembered and reported by
 * finish, so a caller must call it and check the result. A SAS file needs its row count and text
 * widths before the first row, which is why ShapeCounter has to see the same rows in an earlier
 * pass.
 */
#include "synth_registers/writers.hpp"

#include <readstat.h>

#include <fmt/format.h>
#include <cmath>

#include "platform/csv/csv.hpp"
#include "platform/files/files.hpp"
#include "platform/text/text.hpp"
#include "synth_registers/dates.hpp"

namespace synth_registers {
namespace {

// Windows-1252 bytes 0x80-0x9f and the characters they stand for (0 where the code page has none).
constexpr char32_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// ASCII and 0xA0 to 0xFF have the same number in both sets and pass straight through. The rest is
// searched in the table: U+20AC stands at index 0 and gives 0x80, U+0178 at index 31 gives 0x9F. A
// character without a place becomes a question mark.
char to_windows_1252(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == cp && cp != 0) return static_cast<char>(0x80 + i);
  }
  return '?';
}

// SAS7BDAT header: the character-set code sits at byte 70 in the layout libreadstat writes;
// 62 is windows-1252 ("wlatin1"), 20 is UTF-8.
constexpr std::uint64_t kEncodingOffset = 70;
constexpr unsigned char kWindows1252Code = 62;

// Collects output in large pieces and hands them to the temporary file.
class BufferedOutput {
 public:
  // Takes over the file. The space is reserved at once, so appending up to kSize bytes does not
  // reallocate.
  explicit BufferedOutput(platform::files::OutputFile file) : file_(std::move(file)) { buffer_.reserve(kSize); }

  // Returns false from the first failure on, without touching the file again.
  bool write(const char* data, std::size_t n) {
    if (failed_) return false;
    // Makes room before the new bytes are added, which also keeps the order right: a piece of
    // kSize or more goes directly to the file below, and by then the buffer is empty.
    if (buffer_.size() + n > kSize && !flush()) return false;
    if (n >= kSize) {
      auto written = file_.write(std::string_view(data, n));
      if (!written) return fail(written.error().message());
    } else {
      buffer_.append(data, n);
    }
    // Counts the bytes accepted so far, whether they are still in the buffer or already in the
    // file.
    offset_ += n;
    return true;
  }
  bool write(std::string_view s) { return write(s.data(), s.size()); }
  std::uint64_t offset() const { return offset_; }

  // Patches one byte already handed over; only bytes still in the buffer can be patched.
  bool patch_byte(std::uint64_t at, unsigned char value) {
    // The position in the output of the first byte still buffered. With 1024 bytes accepted and
    // none flushed it is 0, so byte 70 is at index 70. After a flush it moves past 70, and the
    // patch is refused.
    const std::uint64_t start = offset_ - buffer_.size();
    if (at < start || at >= offset_) return false;
    buffer_[static_cast<std::size_t>(at - start)] = static_cast<char>(value);
    return true;
  }

  // Pushes out the remaining bytes before committing. After an earlier failure nothing is
  // committed and that first error is returned.
  std::expected<void, std::string> commit() {
    if (failed_) return std::unexpected(error_);
    if (!flush()) return std::unexpected(error_);
    auto done = file_.commit();
    if (!done) return std::unexpected(done.error().message());
    return {};
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  // Keeps the first message, since later failures tend to follow from it. It returns false so that
  // a caller can report and leave in one statement.
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(message);
    }
    return false;
  }

 private:
  bool flush() {
    if (buffer_.empty()) return true;
    auto written = file_.write(buffer_);
    // Cleared on failure too. The bytes are then lost, but failed_ blocks further writes and the
    // commit.
    buffer_.clear();
    if (!written) return fail(written.error().message());
    return true;
  }

  // 1 << 20 is 1048576 bytes.
  static constexpr std::size_t kSize = 1 << 20;
  platform::files::OutputFile file_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Creates the parent folders first, as the file cannot be created without them. Both errors are
// returned as text that includes the path.
std::expected<platform::files::OutputFile, std::string> create_output(const std::filesystem::path& path) {
  if (auto dirs = platform::files::create_parent_dirs(path); !dirs) {
    return std::unexpected(
        fmt::format("cannot create the folder of {}: {}", path.string(), platform::text::os_error_text(dirs.error())));
  }
  auto file = platform::files::OutputFile::create(path);
  if (!file) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", path.string(), platform::text::os_error_text(file.error())));
  }
  return std::move(*file);
}

// One SAS table from open to commit. The order is begin, then row for each row, then finish. begin
// gives readstat the address of this object, so it must stay where it is; open_sas_writer keeps it
// behind a unique_ptr.
class SasWriter final : public TableWriter {
 public:
  SasWriter(std::filesystem::path path, platform::files::OutputFile file, std::vector<Column> columns, TableShape shape,
            SasWriterOptions options)
      : path_(std::move(path)),
        out_(std::move(file)),
        columns_(std::move(columns)),
        shape_(std::move(shape)),
        options_(std::move(options)) {}

  // Frees readstat's writer also when finish was not reached. It is null if begin did not run or
  // could not create one.
  ~SasWriter() override {
    if (writer_ != nullptr) readstat_writer_free(writer_);
  }

  // Settings and columns have to be in place before readstat_begin_writing_sas7bdat, the last step
  // here. On an error the object is only good for being destroyed.
  std::expected<void, std::string> begin() {
    writer_ = readstat_writer_init();
    if (writer_ == nullptr) return std::unexpected("readstat could not start a writer");
    readstat_set_data_writer(writer_, &SasWriter::write_bytes);
    readstat_writer_set_file_timestamp(writer_, static_cast<time_t>(options_.timestamp));
    if (!options_.table_name.empty()) readstat_writer_set_table_name(writer_, options_.table_name.c_str());
    if (options_.compression == SasCompression::Rle) readstat_writer_set_compression(writer_, READSTAT_COMPRESS_ROWS);
    variables_.reserve(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Column& c = columns_[i];
      readstat_variable_t* v = nullptr;
      if (c.type == ColType::Text) {
        // The width is the longest text counted in the first pass. A column with no text at all
        // has 0 there, or no entry, and is raised to 1 so that it still has a valid width.
        const std::size_t width = std::max<std::size_t>(1, i < shape_.text_bytes.size() ? shape_.text_bytes[i] : 1);
        v = readstat_add_variable(writer_, c.name.c_str(), READSTAT_TYPE_STRING, width);
      } else {
        v = readstat_add_variable(writer_, c.name.c_str(), READSTAT_TYPE_DOUBLE, 0);
        // SAS has no date type: dates and date-times are stored as doubles, and the format tells a
        // reader how to take the number.
        if (c.type == ColType::Date) readstat_variable_set_format(v, "DATE9");
        if (c.type == ColType::DateTime) readstat_variable_set_format(v, "DATETIME20");
      }
      if (v == nullptr) return std::unexpected(fmt::format("readstat refused the column {}", c.name));
      variables_.push_back(v);
    }
    // The row count is promised here, before any row exists. this comes back as ctx in
    // write_bytes.
    const readstat_error_t started = readstat_begin_writing_sas7bdat(writer_, this, static_cast<long>(shape_.rows));
    if (started != READSTAT_OK) return std::unexpected(error_text("starting", started));
    return {};
  }

  // Does nothing after a failure; finish reports it. A span that is too short is filled up with
  // missing cells, and cells beyond the last column are ignored.
  void row(std::span<const Cell> cells) override {
    if (failed_) return;
    readstat_error_t e = readstat_begin_row(writer_);
    // The loop ends at the first error, so the code reported afterwards is that of the cell that
    // failed.
    for (std::size_t i = 0; e == READSTAT_OK && i < variables_.size(); ++i) {
      const Cell cell = i < cells.size() ? cells[i] : Cell::missing();
      e = insert(i, cell);
    }
    if (e == READSTAT_OK) e = readstat_end_row(writer_);
    if (e != READSTAT_OK) fail(error_text("writing a row", e));
  }

  std::expected<void, std::string> finish() override {
    if (!failed_) {
      // readstat writes its last bytes here and refuses a row count that differs from the promised
      // one. This must come before the commit.
      const readstat_error_t e = readstat_end_writing(writer_);
      if (e != READSTAT_OK) fail(error_text("finishing", e));
    }
    if (failed_) return std::unexpected(error_);
    // A file with Windows-1252 text under a header that names another character set would be
    // misread, so it is not committed. UTF-8 needs no patch.
    if (options_.encoding != TextEncoding::Utf8 && !encoding_patched_) {
      return std::unexpected(
          fmt::format("{}: the header was written before its character set could be set", path_.string()));
    }
    auto committed = out_.commit();
    if (!committed) return std::unexpected(fmt::format("{}: {}", path_.string(), committed.error()));
    return {};
  }

 private:
  // Called by readstat for each piece of output. Returning -1 tells it that the write failed; the
  // cause stays in out_ for error_text.
  static ssize_t write_bytes(const void* data, size_t len, void* ctx) {
    auto* self = static_cast<SasWriter*>(ctx);
    if (!self->out_.write(static_cast<const char*>(data), len)) return -1;
    // Byte 70 exists once the offset is at least 71. The patch is tried right after the write that
    // reaches this point, while the header is still in the buffer.
    if (self->options_.encoding == TextEncoding::Windows1252 && !self->encoding_patched_ &&
        self->out_.offset() > kEncodingOffset) {
      self->encoding_patched_ = self->out_.patch_byte(kEncodingOffset, kWindows1252Code);
    }
    return static_cast<ssize_t>(len);
  }

  // Chooses by column type first: a cell that is not text in a text column becomes missing, and so
  // does a text in a numeric column.
  readstat_error_t insert(std::size_t i, const Cell& cell) {
    readstat_variable_t* v = variables_[i];
    const ColType type = columns_[i].type;
    if (type == ColType::Text) {
      if (cell.kind != Cell::Kind::Text) return readstat_insert_missing_value(writer_, v);
      // readstat wants a zero-terminated string, so the text is copied into a buffer that is
      // reused for each cell. A zero byte inside the text would end the value there.
      scratch_.clear();
      if (options_.encoding == TextEncoding::Windows1252) {
        append_windows_1252(scratch_, cell.text);
      } else {
        scratch_.assign(cell.text);
      }
      return readstat_insert_string_value(writer_, v, scratch_.c_str());
    }
    switch (cell.kind) {
      case Cell::Kind::Number:
        return readstat_insert_double_value(writer_, v, cell.number);
      case Cell::Kind::Date:
        // Moves the day count to the SAS epoch: 2019-03-14 becomes 21622.
        return readstat_insert_double_value(writer_, v, static_cast<double>(cell.value + kSasEpochOffsetDays));
      case Cell::Kind::DateTime:
        // Date-times count seconds, so the same shift is multiplied by the 86400 seconds of a day.
        return readstat_insert_double_value(writer_, v, static_cast<double>(cell.value + kSasEpochOffsetDays * 86400));
      case Cell::Kind::BadDate:
        return readstat_insert_double_value(writer_, v, bad_sas_date(cell.value));
      default:
        return readstat_insert_missing_value(writer_, v);
    }
  }

  // If the output itself failed, its message is used, because readstat knows only that a write was
  // refused.
  std::string error_text(std::string_view what, readstat_error_t e) const {
    if (out_.failed()) return fmt::format("{}: {}", path_.string(), out_.error());
    return fmt::format("{}: readstat failed {}: {}", path_.string(), what, readstat_error_message(e));
  }

  // The first failure wins, as in BufferedOutput.
  void fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(message);
    }
  }

  std::filesystem::path path_;
  BufferedOutput out_;
  std::vector<Column> columns_;
  TableShape shape_;
  SasWriterOptions options_;
  readstat_writer_t* writer_ = nullptr;
  std::vector<readstat_variable_t*> variables_;
  std::string scratch_;
  bool encoding_patched_ = false;
  bool failed_ = false;
  std::string error_;
};

// Writes whole numbers without a decimal point or exponent, so 20.0 becomes 20, while 1.5 takes
// the other branch. The limit lies below 2^53, up to which a double holds whole numbers exactly.
// isfinite comes first because converting an infinity to an integer is undefined.
void append_number(std::string& out, double x) {
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 9.0e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(x));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", x);
  }
}

// Pads the year to four digits and month and day to two: 7 March 2019 becomes 20190307 or
// 2019-03-07.
void append_date(std::string& out, std::int64_t days, bool compact) {
  const auto ymd = ymd_of(static_cast<Day>(days));
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  if (compact) {
    fmt::format_to(std::back_inserter(out), "{:04}{:02}{:02}", y, m, d);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y, m, d);
  }
}

void append_datetime(std::string& out, std::int64_t seconds) {
  // Rounds down for negative values too, since plain division rounds towards zero. For -1 this
  // gives day -1 and a rest of 86399, which is 23:59:59 on the day before, so the rest is always 0
  // to 86399.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t rest = seconds - days * 86400;
  // Date-times keep the dashed form whatever compact_dates says.
  append_date(out, days, false);
  fmt::format_to(std::back_inserter(out), " {:02}:{:02}:{:02}", rest / 3600, (rest / 60) % 60, rest % 60);
}

// Hands the CSV writer's pieces to the buffered temporary file.
class OutputSink final : public platform::csv::Sink {
 public:
  explicit OutputSink(BufferedOutput& out) : out_(out) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    // The interface takes only an error code. The full message stays in out_, where
    // CsvWriter::finish looks for it.
    if (!out_.write(bytes)) return std::unexpected(std::make_error_code(std::errc::io_error));
    return {};
  }

 private:
  BufferedOutput& out_;
};

// One CSV table from header to commit. The sink refers to out_ and the CSV writer to the sink, so
// an object of this class must not be moved once built.
class CsvWriter final : public TableWriter {
 public:
  CsvWriter(std::filesystem::path path, platform::files::OutputFile file, std::vector<Column> columns,
            CsvWriterOptions options)
      : path_(std::move(path)),
        out_(std::move(file)),
        sink_(out_),
        csv_(sink_),
        columns_(std::move(columns)),
        options_(options) {
    // The header is written during construction. An error at this point is kept in error_ and
    // comes out in finish.
    for (const Column& c : columns_) csv_.field(c.name);
    end_record();
  }

  // Chooses by the kind of the cell and not by the column type, so a text in a numeric column is
  // written as text. Short rows are padded with missing cells as in SasWriter.
  void row(std::span<const Cell> cells) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Cell cell = i < cells.size() ? cells[i] : Cell::missing();
      text_.clear();
      switch (cell.kind) {
        case Cell::Kind::Text:
          csv_.field(cell.text);
          // This continue belongs to the for loop: the field is already written, and falling out
          // of the switch would add a second one.
          continue;
        case Cell::Kind::BadDate:
          csv_.field(bad_date_text(cell.value));
          continue;
        case Cell::Kind::Number:
          append_number(text_, cell.number);
          break;
        case Cell::Kind::Date:
          append_date(text_, cell.value, options_.compact_dates);
          break;
        case Cell::Kind::DateTime:
          append_datetime(text_, cell.value);
          break;
        case Cell::Kind::Missing:
          break;
      }
      // Numbers and dates contain no comma or quote and go out as they are. A missing cell arrives
      // here with empty text and gives an empty field.
      csv_.plain_field(text_);
    }
    end_record();
  }

  std::expected<void, std::string> finish() override {
    // Moves what the CSV writer still holds into out_. It must come before the commit, or the end
    // of the table would be lost.
    if (auto flushed = csv_.flush(); !flushed && !error_) error_ = flushed.error().to_string();
    // The message of the output is preferred, since the CSV layer has seen only the general error
    // code from the sink.
    if (error_) return std::unexpected(fmt::format("{}: {}", path_.string(), out_.failed() ? out_.error() : *error_));
    auto committed = out_.commit();
    if (!committed) return std::unexpected(fmt::format("{}: {}", path_.string(), committed.error()));
    return {};
  }

 private:
  void end_record() {
    // Keeps the first error and lets later rows go on; the commit is refused in finish.
    if (auto ended = csv_.end_record(); !ended && !error_) error_ = ended.error().to_string();
  }

  std::filesystem::path path_;
  // Members are built in the order of declaration, so out_, sink_ and csv_ must stay in this
  // order: each is passed to the next one.
  BufferedOutput out_;
  OutputSink sink_;
  platform::csv::Writer csv_;
  std::vector<Column> columns_;
  CsvWriterOptions options_;
  std::string text_;
  std::optional<std::string> error_;
};

}  // namespace

std::string_view encoding_name(TextEncoding e) { return e == TextEncoding::Utf8 ? "utf-8" : "windows-1252"; }
std::string_view compression_name(SasCompression c) { return c == SasCompression::None ? "none" : "rle"; }

// Appends to out without clearing it. A byte that does not begin valid UTF-8 gives one question
// mark and a step of one byte, so a, 0xff, b becomes a?b and the loop still ends.
void append_windows_1252(std::string& out, std::string_view utf8) {
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = 0;
    if (platform::text::decode_utf8(utf8, pos, cp)) {
      out.push_back(to_windows_1252(cp));
    } else {
      out.push_back('?');
      ++pos;
    }
  }
}

// The SAS column width comes from this number, so it has to match what append_windows_1252
// produces. Ærø is 3 in Windows-1252 and 5 in UTF-8.
std::size_t encoded_length(std::string_view utf8, TextEncoding encoding) {
  if (encoding == TextEncoding::Utf8) return utf8.size();
  // One byte per character, and one '?' per byte that is not UTF-8 (as append_windows_1252).
  return platform::text::count_characters(utf8);
}

ShapeCounter::ShapeCounter(std::size_t columns, TextEncoding encoding) : encoding_(encoding) {
  shape_.text_bytes.assign(columns, 0);
}

// Takes one row of the first pass. Only text cells affect a width, and the longest one decides.
// The writing pass must bring the same rows in the same encoding, or the row count or the widths
// will not fit.
void ShapeCounter::row(std::span<const Cell> cells) {
  ++shape_.rows;
  for (std::size_t i = 0; i < cells.size() && i < shape_.text_bytes.size(); ++i) {
    if (cells[i].kind == Cell::Kind::Text) {
      shape_.text_bytes[i] = std::max(shape_.text_bytes[i], encoded_length(cells[i].text, encoding_));
    }
  }
}

// The variant wraps around the five texts: 7 gives index 2, which is 20191345.
std::string_view bad_date_text(std::int64_t variant) {
  static constexpr std::string_view kTexts[] = {"2019-02-30", "31-12-2019", "20191345", "ukendt dato", "0000-00-00"};
  return kTexts[static_cast<std::size_t>(variant) % std::size(kTexts)];
}

// The same wrap over four values, so 5 gives index 1, which is -9.0e15. They are finite numbers
// and therefore do not read back as missing.
double bad_sas_date(std::int64_t variant) {
  static constexpr double kValues[] = {9.0e15, -9.0e15, 1.0e300, -1.0e300};
  return kValues[static_cast<std::size_t>(variant) % std::size(kValues)];
}

std::expected<std::unique_ptr<TableWriter>, std::string> open_sas_writer(const std::filesystem::path& path,
                                                                         const std::vector<Column>& columns,
                                                                         const TableShape& shape,
                                                                         const SasWriterOptions& options) {
  auto file = create_output(path);
  if (!file) return std::unexpected(file.error());
  auto writer = std::make_unique<SasWriter>(path, std::move(*file), columns, shape, options);
  // If begin fails, the writer is destroyed on return together with its uncommitted file.
  if (auto started = writer->begin(); !started) return std::unexpected(started.error());
  return writer;
}

// Needs no shape, since CSV has no widths or row count to state in advance. Success means that the
// file could be created; a failed header write shows up only in finish.
std::expected<std::unique_ptr<TableWriter>, std::string> open_csv_writer(const std::filesystem::path& path,
                                                                         const std::vector<Column>& columns,
                                                                         const CsvWriterOptions& options) {
  auto file = create_output(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<CsvWriter>(path, std::move(*file), columns, options);
}

}  // namespace synth_registers
