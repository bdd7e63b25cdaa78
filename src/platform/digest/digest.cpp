/*
 * Hashes bytes through OpenSSL's EVP interface and spells the digest as text. The file form loads
 * the whole file into memory and passes it to the same function, so equal bytes give equal text
 * from either.
 */
#include "platform/digest/digest.hpp"

#include "platform/files/files.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace platform::digest {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // With a context in hand these calls fail only when the library cannot run at all.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: byte 0xBA gives "b", then "a", so 32 digest bytes become 64
    // characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path) {
  auto bytes = platform::files::read_all(path);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_hex(*bytes);
}

}  // namespace platform::digest
