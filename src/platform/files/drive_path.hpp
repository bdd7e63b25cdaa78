#pragma once
// Paths in drive form ("E:/data", "e:\data", "E:"). This host has no drives, so such a path would
// be taken as a relative folder named "E:"; nothing is ever created under one.
#include <filesystem>

namespace platform::files {

bool is_drive_form_path(const std::filesystem::path& path) noexcept;

}  // namespace platform::files
