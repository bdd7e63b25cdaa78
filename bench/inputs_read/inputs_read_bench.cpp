// What a prematch stage spends on knowing the delivery it read: each of the eight forced steps'
// input files noted before the step reads them (one expansion of its patterns and one stat per
// file), and all of them looked at again before the stage completes. No file is opened.
//   inputs_read_bench CONFIG [repeats=20]   (run from the folder the configuration's paths start from)
// Prints the files noted, and the median and slowest time of the notes and of the final check.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ingest_flow/pipeline_steps.hpp"
#include "study_config/loader.hpp"
#include "study_config/resolved_config.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print_row(std::string_view what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  fmt::print("{:<28} median {:8.2f} ms   slowest {:8.2f} ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: inputs_read_bench CONFIG [repeats]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  auto loaded = study_config::load_pipeline_config(argv[1]);
  if (!loaded) {
    fmt::print(stderr, "{}\n", loaded.error().to_string());
    return 1;
  }
  const study_config::PipelineConfig config = study_config::resolve_pipeline_config(*loaded);
  constexpr std::string_view kSteps[] = {"population", "cohort_base", "lpr",    "scd",
                                         "vnds",       "dod",         "cohort", "components"};
  std::size_t lines = 0;
  for (std::string_view step : kSteps) lines += ingest_flow::step_input_lines(config, step).size();
  fmt::print("{} file entries over the eight steps (the cohort step lists every register)\n", lines);

  std::vector<double> noted;
  std::vector<double> checked;
  for (int i = 0; i < repeats; ++i) {
    ingest_flow::StepInputsRead read;
    const auto start = Clock::now();
    for (std::string_view step : kSteps) read.note(config, step);
    noted.push_back(ms_since(start));
    const auto again = Clock::now();
    if (auto changed = read.changed_file(config)) {
      fmt::print(stderr, "{}\n", *changed);
      return 1;
    }
    checked.push_back(ms_since(again));
  }
  print_row("notes (eight steps)", noted);
  print_row("check before completing", checked);
  return 0;
}
