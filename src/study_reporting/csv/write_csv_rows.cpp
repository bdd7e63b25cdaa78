/*
 * Streams CSV rows into a new table file through a chain: the writer formats rows, the sink passes
 * the bytes on, and the output file stores them. Callers open a table, write through writer(),
 * then call finish() last, because it flushes the writer and commits the file.
 */
#include "study_reporting/csv/write_csv_rows.hpp"

#include <fmt/format.h>

namespace study_reporting::csv {

namespace {

class FileSink final : public platform::csv::Sink {
 public:
  explicit FileSink(platform::files::OutputFile& file) noexcept : file_(file) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override { return file_.write(bytes); }

 private:
  platform::files::OutputFile& file_;
};

}  // namespace

struct TableFile::Impl {
  Impl(platform::files::OutputFile f, char delimiter) : file(std::move(f)), sink(file), writer(sink, delimiter) {}
  // Declaration order matters: sink refers to file and writer is built on sink, so file must be
  // initialised first and destroyed last.
  platform::files::OutputFile file;
  FileSink sink;
  Writer writer;
};

TableFile::TableFile(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TableFile::~TableFile() = default;

std::expected<std::unique_ptr<TableFile>, IoError> TableFile::open(const std::filesystem::path& path, char delimiter) {
  if (auto made = platform::files::create_parent_dirs(path); !made) {
    return std::unexpected(IoError::from_error_code(made.error()));
  }
  auto file = platform::files::OutputFile::create(path);
  // Rewraps the message through IoError::other, whereas the folder step above passes on what
  // from_error_code gives.
  if (!file) return std::unexpected(IoError::other(IoError::from_error_code(file.error()).message));
  return std::unique_ptr<TableFile>(new TableFile(std::make_unique<Impl>(std::move(*file), delimiter)));
}

Writer& TableFile::writer() noexcept { return impl_->writer; }

std::expected<void, IoError> TableFile::finish() {
  if (auto flushed = impl_->writer.flush(); !flushed) {
    return std::unexpected(IoError::from_error_code(flushed.error().io));
  }
  // Commit must follow the flush, or rows still buffered in the writer would miss the file.
  if (auto committed = impl_->file.commit(); !committed) {
    return std::unexpected(IoError::from_error_code(committed.error()));
  }
  return {};
}

IoError row_write_error(std::optional<std::string_view> row_type, const platform::csv::WriteError& error) {
  if (!row_type) return IoError::other(error.to_string());
  return IoError::other(fmt::format("CSV write error for row type `{}`: {}", *row_type, error.to_string()));
}

}  // namespace study_reporting::csv
