/*
 * Compares the text hash with fixed digests of an empty, a short and a million-byte input, then
 * hashes small files written to a scratch folder.
 */
#include "platform/digest/digest.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace platform::digest;

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileBytesAreHashedExactly) {
  const std::filesystem::path dir = std::getenv("VARNAK_TEST_TMP") ? std::getenv("VARNAK_TEST_TMP") : "/tmp";
  std::filesystem::create_directories(dir);
  {
    // Binary mode keeps the line ends as given, so the two files differ by one byte, 6 against 7.
    std::ofstream(dir / "lf.toml", std::ios::binary) << "a = 1\n";
    std::ofstream(dir / "crlf.toml", std::ios::binary) << "a = 1\r\n";
    // Opening the stream and dropping it at once leaves a 0-byte file.
    std::ofstream(dir / "empty.toml", std::ios::binary);
  }
  EXPECT_EQ(sha256_file_hex(dir / "empty.toml").value(), sha256_hex(""));
  EXPECT_NE(sha256_file_hex(dir / "lf.toml").value(), sha256_file_hex(dir / "crlf.toml").value());
  EXPECT_EQ(sha256_file_hex(dir / "missing.toml").error(), std::errc::no_such_file_or_directory);
}
