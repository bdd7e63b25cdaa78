/*
 * Folds dated LPR episodes into one usage row per person and year, scores each row and publishes
 * the result as an Arrow table and as panel rows. The entry point is run_lpr_proxy_usage, which
 * hands the cached episodes to lpr_proxy_usage_rows. That function copies them into small records,
 * sorts these so that equal keys lie side by side, sums each group and calls lpr_proxy_index once
 * the group is complete. The table is written before the panel is touched, so a failed write
 * leaves the panel as it was.
 */
#include "ingest_flow/costs/lpr_proxy.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "platform/logging/logging.hpp"
#include "study_reporting/arrow/tables.hpp"

#include <oneapi/tbb/parallel_sort.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace ingest_flow::costs {

namespace {

using cohort_builder_domain::PatientType;

constexpr std::string_view kTarget = "ingest_flow::costs::lpr_proxy";
constexpr std::string_view kUsageFile = "lpr_proxy_usage.arrow";
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Compares against kMax32 - b, which cannot wrap, instead of testing a sum that could. With a =
// 4294967290 and b = 10 the limit is 4294967285, so the result is 4294967295 and not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept { return a > kMax32 - b ? kMax32 : a + b; }

// One dated episode, reduced to what the fold needs; the person text is viewed in the cache.
struct DatedEpisode {
  // Borrowed text: sorting moves only the view, and the episodes must outlive the records.
  std::string_view person;
  std::int32_t year = 0;
  std::uint32_t contacts = 0;  // capped
  std::uint32_t bed_days = 0;  // capped
  PatientType type = PatientType::unknown;
};

void count_type(LprProxyUsageRow& row, PatientType type) {
  std::uint32_t* counter = nullptr;
  switch (type) {
    case PatientType::inpatient:
      counter = &row.inpatient_episodes;
      break;
    case PatientType::emergency:
      counter = &row.emergency_episodes;
      break;
    case PatientType::outpatient:
      counter = &row.outpatient_episodes;
      break;
    case PatientType::acute_outpatient:
      counter = &row.acute_outpatient_episodes;
      break;
    case PatientType::elective_outpatient:
      counter = &row.elective_outpatient_episodes;
      break;
    case PatientType::unknown:
      counter = &row.unknown_episodes;
      break;
  }
  // Stays null for a value outside the listed enumerators; such an episode counts in the row's
  // total but under no type.
  if (counter) *counter = saturating_add(*counter, 1);
}

}  // namespace

// Each step rounds, so reordering the terms can change the last bits of stored results. With 2
// emergency episodes at weight 3, 1 inpatient at 5 and 4 bed days at 0.5, v runs 6, 11, 13.
double lpr_proxy_index(const LprProxyUsageRow& r, const study_config::LprProxyWeights& w) {
  const auto f = [](std::uint32_t n) { return static_cast<double>(n); };
  double v = f(r.emergency_episodes) * w.emergency;
  v = std::fma(f(r.inpatient_episodes), w.inpatient, v);
  v = std::fma(f(r.outpatient_episodes), w.outpatient, v);
  v = std::fma(f(r.acute_outpatient_episodes), w.acute_outpatient, v);
  v = std::fma(f(r.elective_outpatient_episodes), w.elective_outpatient, v);
  v = std::fma(f(r.unknown_episodes), w.unknown, v);
  v = std::fma(r.bed_days, w.bed_day, v);
  v = std::fma(f(r.contacts), w.contact, v);
  return v;
}

std::vector<LprProxyUsageRow> lpr_proxy_usage_rows(std::span<const LprEpisode> episodes,
                                                   const study_config::LprProxyWeights& weights) {
  // Sorting the dated episodes by (person, year) replaces an ordered map: every sum here is
  // order-free (saturating counts, whole bed days), so ties may fall in any order.
  std::vector<DatedEpisode> dated;
  dated.reserve(episodes.size());
  for (const LprEpisode& e : episodes) {
    // The start wins even when both dates exist: an episode from 30 December 2019 to 4 January
    // 2020 belongs to 2019.
    const auto& when = e.start ? e.start : e.end;
    if (!when) continue;
    // The contact count is capped before the cast, because a bare cast would turn 4294967296 into
    // 0.
    dated.push_back(DatedEpisode{e.person_id, static_cast<int>(when->date.year()),
                                 e.contact_count > kMax32 ? kMax32 : static_cast<std::uint32_t>(e.contact_count),
                                 e.bed_days, e.patient_type});
  }
  // The fold below finds groups by adjacency, so this order must use the same two fields that its
  // inner loop compares.
  tbb::parallel_sort(dated.begin(), dated.end(), [](const DatedEpisode& a, const DatedEpisode& b) {
    if (const int c = a.person.compare(b.person); c != 0) return c < 0;
    return a.year < b.year;
  });

  std::vector<LprProxyUsageRow> rows;
  // The inner loop starts at i, which matches itself, so each pass takes at least one episode and
  // the jump to j moves forward.
  for (std::size_t i = 0; i < dated.size();) {
    LprProxyUsageRow& row = rows.emplace_back();
    row.person_id.assign(dated[i].person);
    row.year = dated[i].year;
    std::size_t j = i;
    for (; j < dated.size() && dated[j].year == row.year && dated[j].person == dated[i].person; ++j) {
      const DatedEpisode& e = dated[j];
      row.episodes = saturating_add(row.episodes, 1);
      row.contacts = saturating_add(row.contacts, e.contacts);
      count_type(row, e.type);
      // Summed as a double and therefore not capped; whole days stay exact up to 2^53, which keeps
      // the sum independent of tie order.
      row.bed_days += static_cast<double>(e.bed_days);
    }
    // Needs the finished group, since the index reads the row's counters and bed days.
    row.proxy_index = lpr_proxy_index(row, weights);
    i = j;
  }
  return rows;
}

std::expected<void, study_config::RegisterLoadError> run_lpr_proxy_usage(const study_config::PipelineConfig& config,
                                                                         const std::filesystem::path& output_dir,
                                                                         const lpr::LprCache* cache,
                                                                         ComponentPanel& panel) {
  const auto& proxy = config.components.proxy;
  if (!proxy || !proxy->enabled) return {};
  // A missing cache is not an error: the step succeeds with a warning, no table is written and the
  // panel gets no rows.
  if (!cache) {
    platform::logging::warn(kTarget, "LPR proxy enabled, but LPR cache was not loaded. Skipping proxy metrics.");
    return {};
  }
  const std::vector<LprProxyUsageRow> rows = lpr_proxy_usage_rows(cache->episodes, proxy->lpr_weights);
  if (auto written = study_reporting::arrow::write_lpr_proxy_usage_arrow(
          rows, artifact_registry::artifact_output_path(output_dir, kUsageFile));
      !written) {
    return std::unexpected(study_config::RegisterLoadError::io(std::move(written.error())));
  }
  // 11 is the two index metrics plus the nine raw ones; a metric added below changes this figure.
  panel.reserve(panel.size() + rows.size() * (proxy->include_raw_metrics ? 11 : 2));
  for (const LprProxyUsageRow& r : rows) {
    panel.push(r.person_id, r.year, "proxy_lpr", "proxy_index", r.proxy_index);
    // Carries the same number as proxy_index, under a second metric name.
    panel.push(r.person_id, r.year, "proxy_lpr", "proxy_cost", r.proxy_index);
    if (!proxy->include_raw_metrics) continue;
    const auto raw = [&](std::string_view metric, double value) {
      panel.push(r.person_id, r.year, "proxy_lpr", metric, value);
    };
    raw("episodes", r.episodes);
    raw("contacts", r.contacts);
    raw("bed_days", r.bed_days);
    raw("inpatient_episodes", r.inpatient_episodes);
    raw("emergency_episodes", r.emergency_episodes);
    raw("outpatient_episodes", r.outpatient_episodes);
    raw("acute_outpatient_episodes", r.acute_outpatient_episodes);
    raw("elective_outpatient_episodes", r.elective_outpatient_episodes);
    raw("unknown_episodes", r.unknown_episodes);
  }
  return {};
}

}  // namespace ingest_flow::costs
