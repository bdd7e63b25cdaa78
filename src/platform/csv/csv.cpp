/*
 * Writes delimited records through a fixed buffer and reads them back with a state machine that
 * works on one buffer of input at a time. Writer collects fields, counts them per record and
 * passes full buffers to its Sink; a failed write is remembered and surfaces at end_record or
 * flush. RecordReader pulls bytes from a Source, here a file or a string, and keeps its place
 * between calls, so fields and records may span reads.
 */
#include "platform/csv/csv.hpp"

#include "platform/text/text.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::csv {

std::string WriteError::to_string() const {
  if (kind == Kind::io) return platform::text::os_error_text(io);
  return "found record with " + std::to_string(found) + " fields, but the previous record has " +
         std::to_string(expected) + " fields";
}

bool needs_quotes(std::string_view text, char delimiter) noexcept {
  for (char c : text) {
    if (c == delimiter || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// Keeps the first failure and sends nothing to the sink after it. The buffer is emptied even then,
// because the put functions rely on having room once this returns.
void Writer::spill() {
  if (used_ == 0) return;
  if (!failure_) {
    if (auto w = sink_.write(std::string_view(buf_, used_)); !w) failure_ = w.error();
  }
  used_ = 0;
}

void Writer::put(char c) {
  if (used_ == kBufferSize) spill();
  buf_[used_++] = c;
}

void Writer::put(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == kBufferSize) spill();
    // Text may be split across buffers: with 8190 bytes used, five more go in as two, a spill,
    // then three.
    const std::size_t n = std::min(bytes.size(), kBufferSize - used_);
    std::memcpy(buf_ + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
  }
}

void Writer::separate() {
  if (fields_++ > 0) put(delimiter_);
}

void Writer::plain_field(std::string_view text) {
  separate();
  put(text);
}

// Copies runs that end in a quote and then repeats that quote. For a"b it writes an opening quote,
// a", another quote, b and the closing quote, giving "a""b".
void Writer::field(std::string_view text) {
  separate();
  if (!needs_quotes(text, delimiter_)) {
    put(text);
    return;
  }
  put('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      put(text.substr(start, i + 1 - start));  // through the quote, which is then written again
      put('"');
      start = i + 1;
    }
  }
  put(text.substr(start));
  put('"');
}

std::expected<void, WriteError> Writer::end_record() {
  // The count is reset before any return, so a rejected record does not add to the next one.
  const std::size_t fields = std::exchange(fields_, 0);
  put('\n');
  // Checked after the LF, since that put may itself spill and fail. A write failure takes
  // precedence over a wrong field count.
  if (failure_) return std::unexpected(WriteError{WriteError::Kind::io, *failure_});
  if (!have_first_record_) {
    have_first_record_ = true;
    first_record_fields_ = fields;
  } else if (fields != first_record_fields_) {
    return std::unexpected(WriteError{WriteError::Kind::unequal_lengths, {}, fields, first_record_fields_});
  }
  return {};
}

// Must be called after the last record: Writer has no destructor that writes, so bytes still in
// the buffer would be lost. It is also where a failure of the final write shows.
std::expected<void, WriteError> Writer::flush() {
  spill();
  if (failure_) return std::unexpected(WriteError{WriteError::Kind::io, *failure_});
  return {};
}

std::expected<FileSource, std::error_code> FileSource::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // Opening a directory read-only succeeds on POSIX systems, so it has to be detected here and the
  // descriptor closed.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::error_code(EISDIR, std::generic_category()));
  }
  return FileSource(fd);
}

FileSource::FileSource(FileSource&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> FileSource::read(char* buffer, std::size_t capacity) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal before any data arrived is tried again; other errors go to
    // the caller.
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

// Hands out the text from the front and returns 0 once it is used up. Only a view is held, so the
// text must outlive the source.
std::expected<std::size_t, std::error_code> StringSource::read(char* buffer, std::size_t capacity) {
  const std::size_t n = std::min(capacity, text_.size());
  std::memcpy(buffer, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

// Overwrites the buffer from its start, so it may run only when pos_ has reached len_. Once a read
// gives 0 bytes, the source is not asked again.
std::expected<bool, std::error_code> RecordReader::fill() {
  if (eof_) return false;
  auto got = source_.read(buf_, kBufferSize);
  if (!got) return std::unexpected(got.error());
  pos_ = 0;
  len_ = *got;
  if (len_ == 0) eof_ = true;
  return len_ > 0;
}

std::expected<void, std::error_code> RecordReader::start() {
  started_ = true;
  if (!skip_bom_) return {};
  // Gather the first three bytes (a source may hand out fewer at a time).
  while (len_ < 3 && !eof_) {
    auto got = source_.read(buf_ + len_, kBufferSize - len_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) eof_ = true;
    len_ += *got;
  }
  // The mark counts towards the offset, so a first record right behind it has byte 3. Without a
  // mark, the gathered bytes stay in the buffer for next to parse.
  if (len_ >= 3 && std::memcmp(buf_, "\xEF\xBB\xBF", 3) == 0) {
    pos_ = 3;
    offset_ = 3;
  }
  return {};
}

std::expected<bool, std::error_code> RecordReader::next(Record& rec) {
  rec.bytes_.clear();
  rec.ends_.clear();
  if (!started_) {
    if (auto s = start(); !s) return std::unexpected(s.error());
  }
  enum class State { record_start, field_start, unquoted, quoted, quote_in_quoted };
  State state = State::record_start;

  auto consume = [&](std::size_t n) {
    pos_ += n;
    offset_ += n;
    // An empty run must leave the flag alone. Inside quotes, the LF of a CRLF is reached through a
    // zero-length run, and clearing the flag there would count the line twice.
    if (n > 0) pending_cr_ = false;
  };
  // Consumes a CR or LF: CRLF, LF and a lone CR each end one line.
  auto consume_line_break = [&](char c) {
    if (c == '\r' || !pending_cr_) ++line_;
    consume(1);
    pending_cr_ = c == '\r';
  };
  auto end_field = [&] { rec.ends_.push_back(rec.bytes_.size()); };

  while (true) {
    // state and rec keep what was parsed so far, so a refill can happen in the middle of a field.
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    const char c = buf_[pos_];
    switch (state) {
      case State::record_start:
        // This also takes the LF of a CRLF whose CR ended the previous record, since that call
        // returned right after the CR.
        if (c == '\n' || c == '\r') {  // an empty line
          consume_line_break(c);
          continue;
        }
        rec.index = records_;
        rec.line = line_;
        rec.byte = offset_;
        state = State::field_start;
        continue;
      case State::field_start:
        // A quote opens a quoted field only as the field's first byte; later in unquoted text it
        // is an ordinary character.
        if (c == '"') {
          state = State::quoted;
          consume(1);
        } else {
          // Nothing is consumed here, so an empty field becomes an empty run in the unquoted
          // state: a,,b gives end positions 1, 1, 2.
          state = State::unquoted;
        }
        continue;
      case State::unquoted: {
        std::size_t i = pos_;
        while (i < len_ && buf_[i] != delimiter_ && buf_[i] != '\n' && buf_[i] != '\r') ++i;
        rec.bytes_.append(buf_ + pos_, i - pos_);
        consume(i - pos_);
        if (i == len_) continue;
        const char stop = buf_[pos_];
        end_field();
        if (stop == delimiter_) {
          state = State::field_start;
          consume(1);
          continue;
        }
        consume_line_break(stop);
        ++records_;
        return true;
      }
      case State::quoted: {
        std::size_t i = pos_;
        while (i < len_ && buf_[i] != '"' && buf_[i] != '\n' && buf_[i] != '\r') ++i;
        rec.bytes_.append(buf_ + pos_, i - pos_);
        consume(i - pos_);
        if (i == len_) continue;
        const char stop = buf_[pos_];
        if (stop == '"') {
          state = State::quote_in_quoted;
          consume(1);
        } else {
          rec.bytes_ += stop;  // a line break inside quotes belongs to the field
          consume_line_break(stop);
        }
        continue;
      }
      // The byte after a quote decides its meaning: another quote stands for one literal quote,
      // while a delimiter or line break shows that the field was closed.
      case State::quote_in_quoted:
        if (c == '"') {
          rec.bytes_ += '"';
          state = State::quoted;
          consume(1);
        } else if (c == delimiter_) {
          end_field();
          state = State::field_start;
          consume(1);
        } else if (c == '\n' || c == '\r') {
          end_field();
          consume_line_break(c);
          ++records_;
          return true;
        } else {
          state = State::unquoted;  // text after a closing quote joins the same field
        }
        continue;
    }
  }
  // Input may end without a line break. In record_start nothing was begun; otherwise the open
  // field is closed, so a final "a," gives two fields, the second empty.
  if (state == State::record_start) return false;
  end_field();
  ++records_;
  return true;
}

}  // namespace platform::csv
