// Byte sources: the file source's read-ahead must give exactly the file's bytes whatever the
// order and size of reads, and end-of-file reads must fail as short reads.
#include "sas7bdat/parser/core/source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace sas7bdat;

namespace {

// The name is fixed, so a rerun overwrites the previous file, and nothing here removes it
// afterwards.
std::filesystem::path scratch_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const char* tmp = std::getenv("VARNAK_TEST_TMP");
  std::filesystem::path dir = tmp ? tmp : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  auto path = dir / name;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller opens the returned path.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace

TEST(FileSource, ReadsMatchTheFileInAnyOrder) {
  std::vector<std::uint8_t> bytes(3 * (1 << 20) + 123);
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  auto source = FileSource::open(scratch_file("pattern.bin", bytes)).value();
  EXPECT_EQ(source->size(), bytes.size());
  // The upper bound is inclusive, so a read can start exactly at end-of-file, where only a length
  // of 0 succeeds.
  std::uniform_int_distribution<std::uint64_t> offset(0, bytes.size());
  std::uniform_int_distribution<int> pick(0, 3);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t at;
    std::size_t n;
    switch (pick(rng)) {
      case 0:
        at = source->position();
        n = 40;
        break;  // sequential headers
      case 1:
        // After a 40-byte read the position is 40 past its start, so adding 4056 lands 4096 past
        // it: headers at 0, 4096, 8192. This can run beyond the end of the file, where seek must
        // still succeed and only the read fails.
        at = source->position() + 4056;
        n = 40;
        break;  // page stride
      case 2:
        at = offset(rng);
        n = static_cast<std::size_t>(rng() % 5000);
        break;  // anywhere, small
      default:
        at = offset(rng);
        n = static_cast<std::size_t>(rng() % (700 << 10));
        break;  // large
    }
    std::vector<std::uint8_t> out(n);
    ASSERT_TRUE(source->seek(at));
    auto r = source->read_exact(out);
    if (at + n <= bytes.size()) {
      ASSERT_TRUE(r) << at << "+" << n << ": " << r.error().to_string();
      ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at)))
          << at << "+" << n;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");
      // No position is assumed after a failed read. Seeking back gives the relative cases a known
      // start and shows that the source still works.
      ASSERT_TRUE(source->seek(at));
    }
  }
  std::vector<std::uint8_t> tail(500);
  // A short count is a success here, unlike in read_exact: 500 bytes asked for 100 before the end
  // give 100, and past the end 0.
  EXPECT_EQ(source->read_up_to(bytes.size() - 100, tail).value(), 100u);
  EXPECT_EQ(source->read_up_to(bytes.size() + 100, tail).value(), 0u);
}

TEST(FileSource, OpenFailures) {
  EXPECT_EQ(FileSource::open("/nonexistent/file.sas7bdat").error().to_string(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(FileSource::open(std::filesystem::temp_directory_path()).error().to_string(),
            "Is a directory (os error 21)");
}

TEST(MemorySource, ReadsAndShortReads) {
  MemorySource m({1, 2, 3, 4, 5});
  std::vector<std::uint8_t> out(3);
  ASSERT_TRUE(m.seek(2));
  ASSERT_TRUE(m.read_exact(out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 4, 5}));
  EXPECT_EQ(m.position(), 5u);
  EXPECT_EQ(m.read_exact(out).error().to_string(), "failed to fill whole buffer");
  // The offset is absolute, so the earlier reads don't matter: from 3 only the bytes 4 and 5
  // remain.
  EXPECT_EQ(m.read_up_to(3, out).value(), 2u);
}
