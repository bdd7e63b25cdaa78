// The cohort base of a synthetic delivery as a prematch run builds it: the population step
// gives the universe, then every BEF snapshot of the study years is read (one task per
// snapshot on the pool, parts appended in snapshot order) into "cohort_base.arrow". Prints the
// BEF rows read (every row of every snapshot, the filters included), the rows kept, rows per
// second, CPU time and the peak resident memory of the cohort-base build alone (the peak is
// reset after the population step).
//
//   cohort_base_build DELIVERY [--form sas7bdat|parquet] [--threads N] [--out DIR] [--ages MIN-MAX]
//                     [--universe population|all]
//
// DELIVERY is a folder written by synth_registers (its <form>/ subfolder is read). --universe
// all takes every person of truth/persons.csv instead of running the population step.
// --ages defaults to 0-5, the demo configuration's.
#include "ingest_flow/population/cohort_base_flow.hpp"
#include "ingest_flow/population/population_step.hpp"
#include "platform/parquet/reader.hpp"
#include "sas7bdat/reader.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/process_stats.hpp"
#include "../support/truth_persons.hpp"

namespace {

using bench_support::cpu_seconds;
using bench_support::seconds_since;

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

// Resets the peak resident memory to the current one (Linux: "5" to clear_refs).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Rows of a BEF file from its header or footer, without reading the rows.
std::uint64_t file_rows(const std::string& path, bool parquet) {
  if (parquet) {
    auto reader = platform::parquet::FileReader::open(path);
    return reader ? static_cast<std::uint64_t>(reader->num_rows()) : 0;
  }
  auto reader = sas7bdat::open_sas_file(path);
  return reader ? reader->metadata().row_count : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr,
               "usage: cohort_base_build DELIVERY [--form sas7bdat|parquet] [--threads N] [--out DIR] "
               "[--ages MIN-MAX] [--universe population|all]\n");
    return 2;
  }
  const std::string delivery = argv[1];
  std::string form = "sas7bdat";
  std::string universe_kind = "population";
  std::string out = "cohort_base_build_out";
  int threads = 0;
  std::uint8_t age_min = 0;
  std::uint8_t age_max = 5;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--form" && i + 1 < argc) {
      form = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--universe" && i + 1 < argc) {
      universe_kind = argv[++i];
    } else if (a == "--ages" && i + 1 < argc) {
      const std::string v = argv[++i];
      const auto dash = v.find('-');
      age_min = static_cast<std::uint8_t>(std::atoi(v.substr(0, dash).c_str()));
      age_max = static_cast<std::uint8_t>(std::atoi(v.substr(dash + 1).c_str()));
    } else {
      fmt::print(stderr, "unknown argument {}\n", a);
      return 2;
    }
  }
  std::optional<tbb::global_control> limit;
  if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

  const bool parquet = form == "parquet";
  const std::string dir = delivery + "/" + form + "/";
  study_config::PipelineConfig config;
  config.study.data_start_year = 2014;
  config.study.data_end_year = 2021;
  config.cohort.age_at_dx_min = age_min;
  config.cohort.age_at_dx_max = age_max;
  study_config::PopulationFilesConfig population;
  population.population1 = dir + "POPULATION1." + form;
  population.population2 = dir + "POPULATION2." + form;
  population.population3 = dir + "POPULATION3." + form;
  population.population4 = dir + "POPULATION4." + form;
  population.relation_pop2 = dir + "RELATIONSTABEL_POP2." + form;
  population.relation_pop4 = dir + "RELATIONSTABEL_POP4." + form;
  population.universe_mode = "population1";
  config.population_files = population;
  study_config::BefConfig bef;
  bef.source_path = dir + "BEF*." + form;
  bef.source_format = study_config::BefSourceFormat::Sas7bdat;  // the reader picks Parquet by the extension
  config.cohort.bef = bef;
  std::filesystem::create_directories(out);

  const auto t0 = std::chrono::steady_clock::now();
  std::optional<cohort_builder_common::PersonIdSet> universe;
  if (universe_kind == "all") {
    universe = bench_support::truth_persons(delivery);
  } else {
    auto step = ingest_flow::run_population_step(config, out);
    if (!step || !*step || !(*step)->universe) {
      fmt::print(stderr, "population step failed: {}\n", step ? "no universe" : step.error().to_string());
      return 1;
    }
    universe = std::move(*(*step)->universe);
  }
  const double universe_s = seconds_since(t0);

  auto files = study_config::expand_input_patterns({}, bef.source_path);
  if (!files || files->empty()) {
    fmt::print(stderr, "no BEF files match {}\n", bef.source_path);
    return 1;
  }
  std::uint64_t bef_rows = 0;
  for (const std::string& f : *files) bef_rows += file_rows(f, parquet);

  const double rss_before = status_mb("VmRSS");
  const bool reset = reset_peak();
  const double cpu0 = cpu_seconds();
  const auto t1 = std::chrono::steady_clock::now();
  auto built = ingest_flow::build_cohort_base(config, out, &*universe);
  const double build_s = seconds_since(t1);
  const double cpu_s = cpu_seconds() - cpu0;
  if (!built || !*built) {
    fmt::print(stderr, "cohort base failed: {}\n", built ? "no BEF source" : built.error().to_string());
    return 1;
  }
  fmt::print("form {}  threads {}  snapshots {}  universe {} persons ({}, {:.1f} s)\n", form,
             threads > 0 ? std::to_string(threads) : "all", files->size(), universe->size(), universe_kind, universe_s);
  fmt::print(
      "BEF rows {}  kept rows {}  build {:.2f} s  {:.2f} million BEF rows/s  CPU {:.1f} s  "
      "RSS before {:.0f} MB  peak RSS during the build {:.0f} MB{}\n",
      bef_rows, (*built)->rows, build_s, static_cast<double>(bef_rows) / build_s / 1e6, cpu_s, rss_before,
      status_mb("VmHWM"), reset ? "" : " (peak not reset: whole process)");
  return 0;
}
