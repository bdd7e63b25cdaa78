#pragma once
// The CSV dialect of every table the system writes, and a one-pass record reader for it.
//
// Writing: fields separated by the delimiter (","), a field quoted with '"' only when it holds the
// delimiter, a quote, CR or LF (inner quotes doubled), each record ended by one LF, bytes as
// given (UTF-8, no byte order mark), output handed to the sink in pieces of at most 8192 bytes.
// Reading: the same dialect, also accepting CRLF and lone CR record ends; empty lines are skipped;
// nothing is trimmed; records come with their index (from 0), line (from 1) and byte offset.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::csv {

inline constexpr std::size_t kBufferSize = 8192;

// Where the writer's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
};

struct WriteError {
  enum class Kind : std::uint8_t { io, unequal_lengths } kind = Kind::io;
  std::error_code io;        // for io
  std::size_t found = 0;     // for unequal_lengths: fields of the rejected record
  std::size_t expected = 0;  // and of the first record
  // The system's text for io ("{description} (os error {code})"), else
  // "found record with {found} fields, but the previous record has {expected} fields".
  std::string to_string() const;
};

class Writer {
 public:
  explicit Writer(Sink& sink, char delimiter = ',') noexcept : sink_(sink), delimiter_(delimiter) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends one field, quoted when the quoting rule asks for it.
  void field(std::string_view text);
  // Appends one field whose text never needs quoting (numbers, dates, flags, names).
  void plain_field(std::string_view text);
  // Ends the record. Fails on the first write failure (then and for every later call) or when the
  // record's field count differs from the first record's (that record's text is still buffered).
  std::expected<void, WriteError> end_record();
  // Hands what is buffered to the sink.
  std::expected<void, WriteError> flush();

  bool failed() const noexcept { return failure_.has_value(); }

 private:
  void put(std::string_view bytes);
  void put(char c);
  void spill();
  void separate();

  Sink& sink_;
  char delimiter_;
  std::size_t used_ = 0;
  std::size_t fields_ = 0;
  std::size_t first_record_fields_ = 0;
  bool have_first_record_ = false;
  std::optional<std::error_code> failure_;
  char buf_[kBufferSize];
};

// True when the writer would quote this text.
bool needs_quotes(std::string_view text, char delimiter = ',') noexcept;

// Where the reader's bytes come from. read() returns 0 at the end.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t capacity) = 0;
};

// A file opened for reading; a directory is refused with EISDIR, as a file that cannot be opened.
class FileSource final : public Source {
 public:
  static std::expected<FileSource, std::error_code> open(const std::filesystem::path& path);
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  ~FileSource() override;
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t capacity) override;

 private:
  explicit FileSource(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view text) noexcept : text_(text) {}
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t capacity) override;

 private:
  std::string_view text_;
};

// One record: its unquoted fields and where it starts. Reused between reads.
struct Record {
  std::uint64_t index = 0;  // the first record is 0
  std::uint64_t line = 0;   // line of its first byte, from 1
  std::uint64_t byte = 0;   // offset of its first byte in the input

  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

 private:
  friend class RecordReader;
  std::string bytes_;
  std::vector<std::size_t> ends_;
};

class RecordReader {
 public:
  // With skip_bom, a UTF-8 byte order mark at the very start is passed over.
  explicit RecordReader(Source& source, char delimiter = ',', bool skip_bom = true) noexcept
      : source_(source), delimiter_(delimiter), skip_bom_(skip_bom) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads the next record into rec: true when one was read, false at the end of the input.
  std::expected<bool, std::error_code> next(Record& rec);

 private:
  std::expected<bool, std::error_code> fill();
  std::expected<void, std::error_code> start();

  Source& source_;
  char delimiter_;
  bool skip_bom_;
  bool started_ = false;
  bool eof_ = false;
  bool pending_cr_ = false;  // the last consumed byte was a CR: a following LF adds no line
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;  // input offset of buf_[pos_]
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  char buf_[kBufferSize];
};

}  // namespace platform::csv
