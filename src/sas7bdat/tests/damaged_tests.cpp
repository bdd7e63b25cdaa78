// Damaged files found by the fuzz target keep the outcome they had when found.
#include "fuzz/walk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(DamagedFiles, KeepTheirErrors) {
  const fs::path dir = fs::path(VARNAK_SOURCE_DIR) / "src" / "sas7bdat" / "tests" / "damaged";
  std::ifstream list(dir / "expected.tsv");
  std::string line;
  int files = 0;
  // The empty sink swallows the warnings these files cause; only the final error is compared.
  sas7bdat::set_sas_warning_sink([](std::string_view, void*) {}, nullptr);
  while (std::getline(list, line)) {
    // A list line is a file name, a tab and the expected error text.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    std::ifstream in(dir / name, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(sas_walk::walk_bytes(std::move(bytes), 200'000).error, line.substr(tab + 1)) << name;
    ++files;
  }
  sas7bdat::set_sas_warning_sink(nullptr, nullptr);
  // Without the count, a list that cannot be opened would pass, since the loop would then never
  // run.
  EXPECT_EQ(files, 30);
}
