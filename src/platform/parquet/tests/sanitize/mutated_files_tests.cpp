// Files from independent writers, cut short and with bytes changed at many places: every read
// must end in a table or an error, never in a crash or an out-of-bounds access (this program
// runs under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "../parquet_builder.hpp"
#include "platform/parquet/reader.hpp"

namespace fs = std::filesystem;
namespace pq = platform::parquet;

namespace {

fs::path scratch_file() {
  const char* dir = std::getenv("VARNAK_TEST_TMP");
  fs::path p = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "platform_parquet_sanitize";
  fs::create_directories(p);
  return p / "mutant.parquet";
}

// Reads the file whole (from slabs or from the heap); the result does not matter, only that the
// read ends cleanly.
void read_whole(const fs::path& p, bool slabs) {
  auto t = pq::read_table(p, {.slabs_from_bytes = slabs ? 0 : UINT64_MAX});
  if (t) {
    for (const auto& b : t->batches)
      for (const auto& a : b.columns) {
        ASSERT_EQ(a.validate(), "");
        ASSERT_EQ(a.length(), b.num_rows);
      }
  } else {
    ASSERT_FALSE(t.error().message.empty());
  }
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(VARNAK_SHARED_DIR) / "fixtures" / "parquet")) {
    if (e.path().extension() == ".parquet") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(MutatedFiles, CutsAndChangedBytesNeverCrash) {
  std::mt19937_64 rng(20240611);
  const fs::path mutant = scratch_file();
  int reads = 0;
  for (const fs::path& f : fixtures()) {
    const pqtest::Bytes original = pqtest::read_file(f.string());
    const std::size_t n = original.size();
    if (n < 16) continue;
    std::uint32_t footer = 0;
    std::memcpy(&footer, original.data() + n - 8, 4);
    const std::size_t footer_start = footer + 8 <= n ? n - 8 - footer : 0;
    // Larger files get fewer mutants so the program stays within its time budget.
    const int per_region = n > 100000 ? 6 : 16;
    for (int i = 0; i < per_region; ++i) {
      pqtest::Bytes cut(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(rng() % n));
      pqtest::write_file(mutant.string(), cut);
      read_whole(mutant, reads % 2 == 0);
      ++reads;
    }
    for (int i = 0; i < per_region * 3; ++i) {
      pqtest::Bytes changed = original;
      // Mostly the footer (metadata), sometimes the pages.
      const std::size_t from = i % 3 == 0 ? 4 : footer_start;
      const std::size_t at = from + rng() % (n - from);
      changed[at] = static_cast<std::uint8_t>(rng());
      if (i % 2 == 0) changed[from + rng() % (n - from)] ^= static_cast<std::uint8_t>(1U << (rng() % 8));
      pqtest::write_file(mutant.string(), changed);
      read_whole(mutant, reads % 2 == 0);
      ++reads;
    }
  }
  EXPECT_GT(reads, 1000);
}
