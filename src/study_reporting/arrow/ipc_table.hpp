#pragma once
// The one-batch Arrow IPC table writer that every table of the system goes through, and the
// mapping of the IPC layer's failures onto the writers' input/output failures.
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/columnar/columnar.hpp"
#include "platform/files/files.hpp"

namespace platform::arrow_ipc {
struct IpcError;
}

namespace study_reporting::arrow {

using platform::files::IoError;

// The IPC layer's failure in writing `path` as an input/output failure, "failed to write {path}:
// {cause}": an operating-system failure of creating the folder or the file keeps its kind and
// text; every other failure is of kind other with the layer's text.
IoError to_io_error(const platform::arrow_ipc::IpcError& error, const std::filesystem::path& path);

// Writes the columns as an Arrow IPC file of one record batch (also of zero rows): the parent
// folders are created, the columns are checked against the schema before any file is touched,
// and the file is written under a temporary name and renamed onto `path` when complete, so a
// failure never leaves a footer-less file there. A text column in several chunks (32-bit
// offsets would overflow) is the one case that writes more than one batch.
// `dictionaries` (per column, null for a plain one) writes those columns dictionary-encoded; a
// column given one holds dictionary arrays over exactly that dictionary.
std::expected<void, IoError> write_record_batch_ipc(
    const std::filesystem::path& path, std::shared_ptr<const platform::columnar::Schema> schema,
    std::vector<platform::columnar::Column> columns,
    std::vector<std::shared_ptr<const platform::columnar::Array>> dictionaries = {});

}  // namespace study_reporting::arrow
