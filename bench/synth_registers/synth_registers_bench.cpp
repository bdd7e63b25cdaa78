// Time to write a synthetic register delivery (SAS7BDAT forms) of N persons:
//   synth_registers_bench OUT_DIR [persons] [threads]
// Prints persons, files, rows, bytes, wall time, rows/s and peak resident memory. OUT_DIR is
// replaced (it must be empty or an earlier output of the generator).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "synth_registers/generator.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: synth_registers_bench OUT_DIR [persons] [threads]\n");
    return 2;
  }
  synth_registers::GeneratorOptions options;
  options.out = argv[1];
  options.population.persons = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  options.threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  options.quiet = true;

  const auto start = std::chrono::steady_clock::now();
  auto summary = synth_registers::generate(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!summary) {
    std::fprintf(stderr, "synth_registers_bench: %s\n", summary.error().c_str());
    return 1;
  }
  std::uintmax_t bytes = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(options.out)) {
    if (f.is_regular_file()) bytes += f.file_size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  fmt::print("persons {}, files {}, rows {}, {:.2f} GB, {:.1f} s, {:.2f} million rows/s, peak RSS {} MB\n",
             summary->persons, summary->files, summary->rows, static_cast<double>(bytes) / 1e9, seconds,
             static_cast<double>(summary->rows) / seconds / 1e6, usage.ru_maxrss / 1024);
  return 0;
}
