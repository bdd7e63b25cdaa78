// Exposure matching of a national-size synthetic cohort, made in the program:
//   matching_bench [children=1200000] [threads=0: all cores] [seed=1] [repeats=3]
// Prints the time to make the cohort, each matching run (the policy entry: persons, both
// tiers, strata, distances, balance and statistics) in wall-clock and processor time, the pair
// counts and the peak memory.
#include "synth_registers/analysis_cohort.hpp"
#include "varnak_policy/policy_matching.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../support/process_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench_support::cpu_seconds;
using bench_support::seconds_since;

// FNV-1a over the pairs in order, so runs can be compared at a glance.
std::uint64_t pairs_digest(const varnak_policy::PolicyMatchingResult& result) {
  std::uint64_t h = 14695981039346656037ull;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  for (const auto& pair : result.matched_pair_anchor_dates) {
    add(pair.anchor_id);
    add(pair.control_id);
  }
  return h;
}

using bench_support::rss_mb;

using bench_support::peak_rss_mb;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t children = argc > 1 ? std::stoull(argv[1]) : 1'200'000;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 0;
  const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
  const int repeats = argc > 4 ? std::max(1, std::stoi(argv[4])) : 3;
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0) limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
  const int used_threads =
      static_cast<int>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));

  auto start = Clock::now();
  const auto rows = synth_registers::synthetic_analysis_cohort({children, 0.025, seed});
  const double make_s = seconds_since(start);
  std::size_t exposed = 0;
  for (const auto& r : rows) exposed += (r.exposed || r.scd_is_case.value_or(false)) ? 1 : 0;
  fmt::print("cohort: {} children, {} exposed ({:.2f} %), made in {:.2f} s, {:.0f} MB resident; threads {}\n",
             rows.size(), exposed, 100.0 * static_cast<double>(exposed) / static_cast<double>(rows.size()), make_s,
             rss_mb(), used_threads);

  const varnak_policy::EngineSettings settings;  // the engine's defaults
  double best = 0.0;
  for (int run = 0; run < repeats; ++run) {
    start = Clock::now();
    const double cpu_start = cpu_seconds();
    const auto result = varnak_policy::run_policy_matching(rows, settings);
    const double secs = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    best = run == 0 ? secs : std::min(best, secs);
    fmt::print(
        "run {}: {:.2f} s ({:.2f} s of processor time); eligible exposed {}, matched {} ({} in the municipality tier, "
        "{} by region fallback), "
        "pairs {} (digest {:016x}), controls {}, mean controls {:.3f}\n",
        run + 1, secs, cpu, result.eligible_exposed, result.matched_exposed, result.municipality_tier_matched_exposed,
        result.region_fallback_matched_exposed, result.matched_pairs, pairs_digest(result),
        result.matched_controls_selected, result.mean_controls_per_matched_exposed);
  }
  fmt::print("best of {}: {:.2f} s; peak RSS {:.0f} MB\n", repeats, best, peak_rss_mb());
  return EXIT_SUCCESS;
}
