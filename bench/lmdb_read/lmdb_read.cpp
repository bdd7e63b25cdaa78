// lmdb_read: reads the LMDB files of a delivery through read_lmdb_prescriptions (one task per
// file, each file aggregated per person and year as it streams, the files' aggregates merged in
// file order) and prints the records read per second, the person-years and level rows made and
// the peak resident memory.
//
//   lmdb_read SPEC [--csv] [--levels 1,3] [--distinct] [--threads N] [--first Y --last Y]
//
// SPEC is the LMDB path list (a file, a folder or a pattern such as
// "/data/sas7bdat/LMDB*.sas7bdat"). --distinct keeps the distinct ATC texts per person-year, as
// the prescriptions step does when the proxy is enabled.
#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cohort_builder_ingest/prescription_pipeline.hpp"

#include "../support/process_stats.hpp"

namespace cbi = cohort_builder_ingest;

namespace {

std::vector<std::uint8_t> parse_levels(std::string_view text) {
  std::vector<std::uint8_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(0, comma)))));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

using bench_support::peak_rss_mb;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr,
               "usage: lmdb_read SPEC [--csv] [--levels 1,3] [--distinct] [--threads N] [--first Y --last Y]\n");
    return 2;
  }
  cbi::LmdbReaderSettings settings;
  settings.source_path = argv[1];
  std::optional<int> threads;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--csv") {
      settings.source_format = cbi::PrescriptionSourceFormat::Csv;
    } else if (a == "--levels") {
      settings.atc_levels = parse_levels(value());
    } else if (a == "--distinct") {
      settings.track_distinct_atc = true;
    } else if (a == "--threads") {
      threads = std::stoi(std::string(value()));
    } else if (a == "--first") {
      settings.first_year = std::stoi(std::string(value()));
    } else if (a == "--last") {
      settings.last_year = std::stoi(std::string(value()));
    } else {
      fmt::print(stderr, "unknown option {}\n", a);
      return 2;
    }
  }
  std::unique_ptr<tbb::global_control> limit;
  if (threads) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, *threads);

  const auto start = std::chrono::steady_clock::now();
  auto read = cbi::read_lmdb_prescriptions({}, settings, cbi::LprReadFilter{});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!read) {
    fmt::print(stderr, "{}\n", read.error().to_string());
    return 1;
  }
  std::size_t level_rows = 0;
  for (const auto& level : read->level_rows) level_rows += level.rows->size();
  const std::uint64_t records = read->counters.records;
  fmt::print(
      "records {}  person-years {}  level rows {}  time {:.2f} s  {:.2f} million records/s  peak RSS {:.0f} MB\n",
      records, read->usage_count(), level_rows, seconds, static_cast<double>(records) / seconds / 1e6, peak_rss_mb());
  return 0;
}
