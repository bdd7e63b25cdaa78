// Table 1 and the supplementary tables of a national-size synthetic cohort, made in the program:
//   table1_bench [children=1200000] [out=/tmp/table1_bench] [seed=1]
// Makes the cohort, matches it once (the policy entry, not timed here: see bench/matching), then
// times each report step as the analysis report driver runs it: the matched cohort rows, Table 1
// (four files), Tables S3 and S4, Table S1 with the love plot (Table 1 of the cohort before and
// after matching plus the distribution distances), and Table S2 with the flow, overlap and
// index-year reports. Prints the wall-clock time of each step, the peak memory and the resident
// memory the cohort itself takes.
#include "pipeline_runner/analysis/cohort_rows.hpp"
#include "pipeline_runner/analysis/matching_reports.hpp"
#include "pipeline_runner/analysis/table1_reports.hpp"
#include "synth_registers/analysis_cohort.hpp"
#include "varnak_policy/policy_matching.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/process_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pa = pipeline_runner::analysis;

using bench_support::seconds_since;

using bench_support::rss_mb;

using bench_support::peak_rss_mb;

template <class F>
void step(const char* name, F&& f) {
  const double before = rss_mb();
  const auto start = Clock::now();
  auto r = f();
  const double secs = seconds_since(start);
  if (!r) {
    fmt::print(stderr, "{} failed: {}\n", name, r.error().to_string());
    std::exit(EXIT_FAILURE);
  }
  fmt::print("{:<34} {:>7.2f} s   resident {:>6.0f} MB (+{:.0f})\n", name, secs, rss_mb(), rss_mb() - before);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t children = argc > 1 ? std::stoull(argv[1]) : 1'200'000;
  const std::filesystem::path out = argc > 2 ? argv[2] : "/tmp/table1_bench";
  const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
  std::filesystem::remove_all(out);

  auto start = Clock::now();
  const auto cohort = synth_registers::synthetic_analysis_cohort({children, 0.025, seed});
  fmt::print("cohort: {} children made in {:.2f} s, {:.0f} MB resident\n", cohort.size(), seconds_since(start),
             rss_mb());
  start = Clock::now();
  const auto matching = varnak_policy::run_policy_matching(cohort, varnak_policy::EngineSettings{});
  fmt::print("matching (not a report step): {:.2f} s, {} pairs, {} matched exposed\n", seconds_since(start),
             matching.matched_pairs, matching.matched_exposed);

  const study_config::PipelineConfig config;  // default Table 1 settings: 6 continuous, 18 categorical
  std::vector<pa::MatchedPair> pairs;
  for (const auto& p : matching.matched_pair_anchor_dates) pairs.push_back({p.anchor_id, p.control_id, p.anchor_date});
  const double base = rss_mb();
  start = Clock::now();
  const auto rows = pa::cohort_row_refs(cohort);
  const auto matched = pa::build_matched_cohort_rows(cohort, pairs);
  fmt::print("{:<34} {:>7.2f} s   resident {:>6.0f} MB (+{:.0f}); {} matched rows\n", "cohort and matched row views",
             seconds_since(start), rss_mb(), rss_mb() - base, matched.size());

  step("Table 1 (four files)", [&] { return pa::write_table1_outputs(config, out, matched); });
  step("Tables S3 and S4", [&] { return pa::write_supplementary_tables_s3_s4(config, out, rows, matched, matching); });
  step("Table S1 and love plot", [&] { return pa::write_table_s1_balance(config, out, rows, matched); });
  step("Table S2, flow, overlap, years",
       [&] { return pa::write_matching_reports(config, out, rows, matched, matching); });
  fmt::print("peak RSS {:.0f} MB\n", peak_rss_mb());
  return EXIT_SUCCESS;
}
