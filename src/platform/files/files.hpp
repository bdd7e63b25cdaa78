#pragma once
// Whole-file reads and crash-safe whole-file writes. A write goes to a temporary file in the
// target's own directory and is renamed over the target once complete, so a reader (or the
// next run after a crash) sees either the old file or the new one, never a half-written one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::files {

// Replaces `path` with `bytes`. The parent directory must exist. The file gets the usual
// permissions of a newly created file.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

}  // namespace platform::files
