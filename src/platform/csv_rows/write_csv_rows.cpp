/*
 * Builds one table file from three linked parts: a CSV writer passes its bytes to a sink, which
 * forwards them to a temporary output file. TableFile::open sets up the chain, the caller fills
 * the writer, and finish flushes and commits. Dropping the object without a successful finish
 * removes the temporary file, so the target keeps its earlier content.
 */
#include "platform/csv_rows/write_csv_rows.hpp"

#include <fmt/format.h>

namespace platform::csv_rows {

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
  // The sink keeps a reference to file and the writer is built on the sink, so the members must
  // stay declared in this order. Living behind a unique_ptr, they keep their addresses when
  // ownership moves.
  Impl(platform::files::OutputFile f, char delimiter) : file(std::move(f)), sink(file), writer(sink, delimiter) {}
  platform::files::OutputFile file;
  FileSink sink;
  Writer writer;
};

TableFile::TableFile(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
TableFile::~TableFile() = default;

std::expected<std::unique_ptr<TableFile>, IoError> TableFile::open(const std::filesystem::path& path, char delimiter) {
  using platform::files::FileOperation;
  if (auto made = platform::files::create_parent_dirs(path); !made) {
    return std::unexpected(IoError::on_file(FileOperation::create, path.parent_path(), made.error()));
  }
  auto file = platform::files::OutputFile::create(path);
  if (!file) {
    // Keeps only the text of the cause, so the kind is other even for a missing folder or a
    // refused permission.
    return std::unexpected(
        IoError::on_file(FileOperation::create, path, IoError::other(IoError::from_error_code(file.error()).message)));
  }
  return std::unique_ptr<TableFile>(new TableFile(std::make_unique<Impl>(std::move(*file), delimiter)));
}

Writer& TableFile::writer() noexcept { return impl_->writer; }

const std::filesystem::path& TableFile::path() const noexcept { return impl_->file.target(); }

std::expected<void, IoError> TableFile::finish() {
  using platform::files::FileOperation;
  // The target's name: commit() releases the temporary file.
  const std::filesystem::path target = impl_->file.target();
  // Flushing must come before commit, which closes the descriptor; bytes still held by the writer
  // could not reach the file afterwards.
  if (auto flushed = impl_->writer.flush(); !flushed) {
    return std::unexpected(IoError::on_file(FileOperation::write, target, flushed.error().io));
  }
  if (auto committed = impl_->file.commit(); !committed) {
    return std::unexpected(IoError::on_file(FileOperation::write, target, committed.error()));
  }
  return {};
}

IoError row_write_error(const std::filesystem::path& path, std::optional<std::string_view> row_type,
                        const platform::csv::WriteError& error) {
  if (error.kind == platform::csv::WriteError::Kind::io) {
    return IoError::on_file(platform::files::FileOperation::write, path, error.io);
  }
  if (!row_type) return IoError::other(error.to_string());
  return IoError::other(fmt::format("CSV write error for row type `{}`: {}", *row_type, error.to_string()));
}

}  // namespace platform::csv_rows
