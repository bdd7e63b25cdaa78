// Throughput of the CSV table writer and the report table reader, and of the float cell text.
//   build/bench/csv_tables/csv_tables_bench [--benchmark_filter=...]
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/reader_rows.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

namespace {

using cohort_builder_domain::DescriptiveAnnualRow;

// The fixed seed gives equal rows on every call, so the write and read benchmarks work on the same
// table. The figures are drawn independently and do not add up across columns.
std::vector<DescriptiveAnnualRow> make_rows(std::size_t n) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> cost(0.0, 1e6);
  std::vector<DescriptiveAnnualRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = rows[i];
    r.cohort_type = i % 2 ? "full" : "analysis";
    r.year = 2000 + static_cast<int>(i % 25);
    r.group = i % 3 ? "scd" : "non_scd";
    r.persons = i;
    r.person_years = i * 3;
    r.total_cost = cost(rng);
    r.mean_cost = cost(rng) / 7.0;
    r.mean_cost_per_person = cost(rng) / 3.0;
    r.median_cost = cost(rng);
    r.share_of_total = cost(rng) / 1e6;
    // Rows 0, 4, 8 and so on leave both interval bounds at their defaults, so the table mixes rows
    // with and without them.
    if (i % 4) {
      r.mean_cost_ci_low = cost(rng);
      r.mean_cost_ci_high = cost(rng);
    }
  }
  return rows;
}

// Both table benchmarks use this one path, so each overwrites the file the other left.
std::filesystem::path bench_path() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp ? tmp : "/tmp") / "csv_tables_bench" / "annual.csv";
}

void BM_WriteRows(benchmark::State& state) {
  const auto rows = make_rows(static_cast<std::size_t>(state.range(0)));
  const auto path = bench_path();
  for (auto _ : state) {
    if (!platform::csv_rows::write_csv_rows(rows, path)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Every iteration writes the same rows, so the size of the last file times the iterations gives
  // the total bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_WriteRows)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ReadRows(benchmark::State& state) {
  const auto rows = make_rows(static_cast<std::size_t>(state.range(0)));
  const auto path = bench_path();
  // Writes its own input outside the timed loop, so the read benchmark can be run alone with a
  // filter.
  if (!platform::csv_rows::write_csv_rows(rows, path)) state.SkipWithError("write failed");
  for (auto _ : state) {
    // Reset in each iteration, because the count is compared with the rows of a single pass.
    std::size_t n = 0;
    auto read = platform::csv_rows::visit_report_rows<study_reporting::DescriptiveAnnualCsvRow>(
        path, platform::csv_rows::ReadMode::strict, [&](auto&&) { ++n; });
    // A read that succeeds but visits a different number of rows also counts as a failure.
    if (!read || n != rows.size()) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadRows)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_FloatText(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> value(-1e7, 1e7);
  std::vector<double> values(4096);
  // Values are drawn beforehand so that the loop times only the formatting, not the random
  // generator.
  for (auto& v : values) v = value(rng);
  char buf[platform::text::kFloatTextCapacity];
  std::size_t total = 0;
  for (auto _ : state) {
    // One iteration formats all 4096 values into the same buffer, each overwriting the last.
    // Summing the results and handing the total to DoNotOptimize keeps the compiler from dropping
    // the calls.
    for (double v : values) total += platform::text::format_float_shortest(v, buf);
  }
  benchmark::DoNotOptimize(total);
  // Counts single values, so the reported rate is per number and not per pass over the 4096.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_FloatText);

}  // namespace

BENCHMARK_MAIN();
