// The reader built with AddressSanitizer and UBSan (this program compiles its sources with
// them) over every corpus file, over truncated and bit-flipped copies of each, and over the
// inputs the fuzzer found: none may crash, leak, hang or read outside its buffers.
#include "../fuzz/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using sas_walk::walk_bytes;

namespace {

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == extension) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> corpus() { return files_in(fs::path(VARNAK_SHARED_DIR) / "fixtures" / "sas7bdat", ".sas7bdat"); }

// Large files are walked only partly: the damage that matters sits in the first pages.
constexpr std::uint64_t k_cells = 200'000;

class Quiet : public testing::Environment {
  void SetUp() override {
    sas7bdat::set_sas_warning_sink([](std::string_view, void*) {}, nullptr);
  }
};
const auto* const k_quiet = testing::AddGlobalTestEnvironment(new Quiet);

}  // namespace

TEST(Damaged, EveryCorpusFileReadsCleanly) {
  const auto files = corpus();
  ASSERT_EQ(files.size(), 113u);
  for (const auto& f : files) {
    auto out = walk_bytes(slurp(f), k_cells);
    EXPECT_TRUE(out.opened) << f.filename() << ": " << out.error;
    EXPECT_EQ(out.error, "") << f.filename();
  }
}

TEST(Damaged, TruncatedCopiesFailCleanly) {
  for (const auto& f : corpus()) {
    const auto bytes = slurp(f);
    const auto full = walk_bytes(bytes, k_cells);
    std::uint32_t header_size = 1024, page_size = 4096;
    {
      auto reader = sas7bdat::SasReader::from_source(std::make_unique<sas7bdat::MemorySource>(bytes));
      ASSERT_TRUE(reader) << f.filename();
      header_size = reader->header().header_size;
      page_size = reader->header().page_size;
    }
    const std::size_t cuts[] = {0,
                                31,
                                100,
                                163,
                                300,
                                header_size - 1,
                                header_size + 20,
                                header_size + page_size / 2,
                                header_size + page_size + 10,
                                bytes.size() / 2,
                                bytes.size() - 1};
    for (std::size_t cut : cuts) {
      if (cut >= bytes.size()) continue;
      auto out = walk_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)),
                            k_cells);
      // Cutting a file never makes rows: at most those of the whole file come out.
      EXPECT_LE(out.rows, full.rows) << f.filename() << " cut " << cut;
      if (cut < header_size + 40u) {
        EXPECT_FALSE(out.opened) << f.filename() << " cut " << cut;
      }
    }
  }
}

TEST(Damaged, BitFlippedCopiesFailCleanly) {
  std::mt19937_64 rng(20240601);
  for (const auto& f : corpus()) {
    const auto bytes = slurp(f);
    // Flips land mostly in the header and the first pages, where the metadata lives.
    const std::size_t hot = std::min<std::size_t>(bytes.size(), 96 * 1024);
    for (int variant = 0; variant < 32; ++variant) {
      auto copy = bytes;
      const int flips = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < flips; ++i) {
        const std::size_t at = (variant % 3 == 0) ? rng() % copy.size() : rng() % hot;
        copy[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      auto out = walk_bytes(std::move(copy), k_cells);
      SUCCEED() << f.filename() << " variant " << variant << ": " << (out.opened ? "opened" : out.error);
    }
  }
}

TEST(Damaged, FuzzFindingsFailCleanly) {
  for (const auto& f : files_in(SAS_DAMAGED_DIR, ".sas7bdat")) {
    auto out = walk_bytes(slurp(f), k_cells);
    SUCCEED() << f.filename() << ": " << (out.opened ? "opened" : out.error);
  }
}
