/*
 * Hands finished columns to the Arrow IPC layer as one table file and turns a failure there into
 * an IoError that names the write and the path.
 */
#include "study_reporting/arrow/ipc_table.hpp"

#include "platform/arrow_ipc/arrow_ipc.hpp"

namespace study_reporting::arrow {

IoError to_io_error(const platform::arrow_ipc::IpcError& error, const std::filesystem::path& path) {
  const IoError cause = error.is_os_error() ? IoError::from_error_code(error.os_error) : IoError::other(error.message);
  return IoError::on_file(platform::files::FileOperation::write, path, cause);
}

std::expected<void, IoError> write_record_batch_ipc(
    const std::filesystem::path& path, std::shared_ptr<const platform::columnar::Schema> schema,
    std::vector<platform::columnar::Column> columns,
    std::vector<std::shared_ptr<const platform::columnar::Array>> dictionaries) {
  // schema and dictionaries are moved from here and must not be used afterwards; path is still
  // needed for the error text.
  auto written = platform::arrow_ipc::write_file(path, std::move(schema), columns, std::move(dictionaries));
  if (!written) return std::unexpected(to_io_error(written.error(), path));
  return {};
}

}  // namespace study_reporting::arrow
