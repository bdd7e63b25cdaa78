#pragma once
// SHA-256 (FIPS 180-4) through OpenSSL's libcrypto, as lower-case hexadecimal text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::digest {

// 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The same of a file's exact bytes, or the error of reading it.
std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);

}  // namespace platform::digest
