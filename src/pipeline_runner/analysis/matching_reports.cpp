/*
 * Turns the policy matching result and the cohort rows before and after matching into report
 * tables and writes them as files. Three writers do the output, each creating a target's parent
 * folder before writing to it and returning at the first error; the other public functions build
 * rows without touching the disk. write_matching_implementation_reports works from the matching
 * result alone, while write_matching_reports and write_table_s1_balance first reduce the cohort
 * with pre_match_rows. The implementation writer and the Table S1 writer both target the same love
 * plot file, so the order in which they are called matters.
 */
#include "pipeline_runner/analysis/matching_reports.hpp"

#include "artifact_registry/artifact_names.hpp"
#include "pipeline_runner/analysis/report_files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

namespace pipeline_runner::analysis {

namespace artifact_names = artifact_registry::names;

namespace {

using artifact_registry::ArtifactLayout;
using study_reporting::MatchingFlowDiagramCountRow;
using study_reporting::MatchingTierBalanceCsvRow;
using study_reporting::TableS2MatchingByIndexYearRegionRow;

// A fraction between counts, not multiplied by 100: 30 of 120 gives 0.25. A zero denominator gives
// an empty value instead of a NaN or an infinity.
std::optional<double> share(std::uint64_t count, std::uint64_t of) {
  if (of == 0) return std::nullopt;
  return static_cast<double>(count) / static_cast<double>(of);
}

// A ratio without a row in the distribution counts as 0, so the implementation table can list it
// all the same.
std::uint64_t exposed_cases_of_ratio(const varnak_policy::PolicyMatchingResult& m, std::uint64_t ratio) {
  for (const auto& r : m.ratio_distribution) {
    if (r.ratio == ratio) return r.exposed_cases;
  }
  return 0;
}

// The ratios the implementation table counts, largest first.
constexpr std::uint64_t kCountedRatios[] = {4, 3, 2, 1};

// The ratio distribution with a row for every counted ratio, 0 where no child got it: a missing
// row would tell the 0 that the implementation table hides.
std::vector<study_reporting::MatchingRatioDistributionRow> ratio_distribution_rows(
    const varnak_policy::PolicyMatchingResult& m) {
  std::vector<study_reporting::MatchingRatioDistributionRow> rows = m.ratio_distribution;
  for (std::uint64_t ratio : kCountedRatios) {
    if (std::ranges::none_of(rows, [&](const auto& r) { return r.ratio == ratio; })) rows.push_back({ratio, 0, 0.0});
  }
  // The appended zero rows sit at the end until this sort puts them in ascending ratio order. A
  // distribution with ratios 2 and 4 becomes 1, 2, 3, 4, with zeros at 1 and 3; ratios outside the
  // counted ones keep their rows.
  std::ranges::sort(rows, {}, &study_reporting::MatchingRatioDistributionRow::ratio);
  return rows;
}

// Counts persons rather than rows: a child with three index dates counts once. The set holds
// views, so no id is copied.
std::uint64_t distinct_persons(std::span<const CohortRowRef> rows) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.insert(r.person_id());
  return ids.size();
}

// Shared by the implementation table and the flow diagram note, so both give the reason in the
// same words.
constexpr std::string_view kNoEligibleControls = "No eligible controls after fallback";

// "fewer eligible controls ({n}) than the smallest ratio ({r})", one per number of controls.
std::vector<std::string> too_few_controls_notes(const varnak_policy::PolicyMatchingResult& m) {
  std::vector<std::string> notes;
  for (const auto& t : m.unmatched_too_few_controls) {
    notes.push_back(fmt::format("fewer eligible controls ({}) than the smallest ratio ({})", t.eligible_controls,
                                m.smallest_ratio));
  }
  return notes;
}

// Adds up children, not controls: 3 children with one eligible control and 2 children with two
// give 5.
std::uint64_t too_few_controls_children(const varnak_policy::PolicyMatchingResult& m) {
  std::uint64_t n = 0;
  for (const auto& t : m.unmatched_too_few_controls) n += t.children;
  return n;
}

// These names are both the argument to overlap_variable_value and the text in the output, and
// their order here sets the order of the overlap rows.
constexpr std::array<std::string_view, 3> kOverlapVariables = {"age_at_index_months", "preindex_util_total_rate",
                                                               "preindex_hosp_days_rate"};

}  // namespace

// The note is never empty. The reason of no eligible controls comes first when children were
// counted under it, and it also stands in when there is no other reason, even with a count of
// zero.
std::string unmatched_reasons_note(const varnak_policy::PolicyMatchingResult& m) {
  std::vector<std::string> reasons = too_few_controls_notes(m);
  if (m.unmatched_no_eligible_controls > 0 || reasons.empty())
    reasons.insert(reasons.begin(), std::string(kNoEligibleControls));
  return fmt::format("{}", fmt::join(reasons, "; "));
}

std::vector<MatchingImplementationRow> implementation_rows(const varnak_policy::PolicyMatchingResult& m) {
  // Two denominators are in use below: rows on eligibility and ratios are shares of E, while the
  // tier and role rows are shares of M. With E = 200 and M = 150, a tier count of 120 is reported
  // as 0.8, not 0.6.
  const std::uint64_t E = m.eligible_exposed, M = m.matched_exposed;
  // Fills the count columns and leaves the fourth field empty; the mean and median rows below do
  // the reverse.
  auto counted = [](std::string metric, std::uint64_t count, std::optional<double> percentage,
                    std::optional<std::string> note = std::nullopt) {
    return MatchingImplementationRow{std::move(metric), count, percentage, std::nullopt, std::move(note)};
  };
  std::vector<MatchingImplementationRow> rows;
  // This share is 1.0, or empty when no child was eligible, since share refuses a zero
  // denominator.
  rows.push_back(counted("Eligible exposed children", E, share(E, E)));
  rows.push_back(counted("Matched exposed (any ratio)", M, share(M, E)));
  for (std::uint64_t ratio : kCountedRatios) {
    const std::uint64_t n = exposed_cases_of_ratio(m, ratio);
    rows.push_back(counted("Matched 1:" + std::to_string(ratio), n, share(n, E)));
  }
  rows.push_back(counted("Unmatched exposed", m.unmatched_exposed, share(m.unmatched_exposed, E)));
  rows.push_back(counted("Unmatched: no eligible controls", m.unmatched_no_eligible_controls,
                         share(m.unmatched_no_eligible_controls, E), std::string(kNoEligibleControls)));
  const std::uint64_t too_few = too_few_controls_children(m);
  const std::vector<std::string> too_few_notes = too_few_controls_notes(m);
  // The note lists one reason per number of controls and is left out when there are none, so a
  // zero count carries no explanation.
  rows.push_back(counted("Unmatched: fewer eligible controls than the smallest ratio", too_few, share(too_few, E),
                         too_few_notes.empty()
                             ? std::nullopt
                             : std::optional<std::string>(fmt::format("{}", fmt::join(too_few_notes, "; ")))));
  rows.push_back(counted("Total matched controls selected", m.matched_controls_selected, std::nullopt));
  rows.push_back(counted("Matched pairs", m.matched_pairs, std::nullopt));
  // A mean is not a count, so it goes into the value field, with count and percentage empty.
  rows.push_back({"Mean achieved controls per exposed", std::nullopt, std::nullopt, m.mean_controls_per_matched_exposed,
                  std::nullopt});
  rows.push_back({"Median achieved controls per exposed", std::nullopt, std::nullopt,
                  m.median_controls_per_matched_exposed, std::nullopt});
  rows.push_back(counted("Municipality-tier matched exposed", m.municipality_tier_matched_exposed,
                         share(m.municipality_tier_matched_exposed, M)));
  rows.push_back(counted("Region-fallback matched exposed", m.region_fallback_matched_exposed,
                         share(m.region_fallback_matched_exposed, M)));
  rows.push_back(counted("Municipality-tier matched pairs", m.municipality_tier_pairs, std::nullopt));
  rows.push_back(counted("Region-fallback matched pairs", m.region_fallback_pairs, std::nullopt));
  rows.push_back(counted("Role-switchers (primary cohort)", m.role_switchers, share(m.role_switchers, M),
                         "Count of matched children observed in both case and control role"));
  rows.push_back(counted("Dual-role children", m.dual_role_children, share(m.dual_role_children, M)));
  return rows;
}

std::vector<MatchingLovePlotRow> balance_love_plot_rows(std::span<const study_reporting::MatchingBalanceRow> rows) {
  std::vector<MatchingLovePlotRow> out;
  out.reserve(rows.size());
  for (const auto& b : rows) {
    MatchingLovePlotRow r;
    r.domain = std::string(table1_variable_domain(b.covariate));
    // The order is looked up from the domain just set, so these two lines cannot be swapped.
    r.domain_order = table1_domain_order(r.domain);
    r.covariate = b.covariate;
    r.covariate_label = table1_variable_label(b.covariate);
    r.metric_type = b.type;
    r.smd_before = b.smd_before;
    r.smd_after = b.smd_after;
    r.abs_smd_before = std::fabs(b.smd_before);
    r.abs_smd_after = std::fabs(b.smd_after);
    // The limit is strict: an absolute SMD of exactly 0.1 is not flagged, and neither is a NaN.
    r.exceeds_smd_0_10_after = r.abs_smd_after > 0.1;
    out.push_back(std::move(r));
  }
  return out;
}

// Orders by domain, then by largest imbalance before matching, then by label. An empty optional
// compares below a number, so rows without a value before matching come last in their domain. The
// sort is stable, so rows equal on all three keep the order they were built in.
void sort_love_plot_rows(std::vector<MatchingLovePlotRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const MatchingLovePlotRow& a, const MatchingLovePlotRow& b) {
    if (a.domain_order != b.domain_order) return a.domain_order < b.domain_order;
    if (a.abs_smd_before > b.abs_smd_before) return true;
    if (b.abs_smd_before > a.abs_smd_before) return false;
    return a.covariate_label < b.covariate_label;
  });
}

Loaded<void> write_matching_implementation_reports(const study_config::PipelineConfig& config,
                                                   const std::filesystem::path& dir,
                                                   const varnak_policy::PolicyMatchingResult& m) {
  // Returns success without files only when all three are empty; a run with eligible children but
  // no matches still gets its reports.
  if (m.eligible_exposed == 0 && m.strata_rows.empty() && m.balance_rows.empty()) return {};
  const auto ratio_path =
      scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kMatchingRatioDistributionCsv);
  const auto impl_path = scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kMatchingImplementationCsv);
  const auto balance_path = scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kMatchingBalanceCsv);
  const auto love_path = scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kMatchingLovePlotCsv);
  const auto qc_path = scoped_path(config, dir, ArtifactLayout::diagnostics, artifact_names::kMatchingOutcomeQcCsv);
  const auto tier_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kMatchingTierBalanceCsv);
  const auto dist_path =
      scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kMatchingTierBirthDateDistanceCsv);
  // All folders are made before the first report is written, so a folder that cannot be created
  // stops the function while no report has been started.
  for (const auto* p : {&impl_path, &ratio_path, &balance_path, &love_path, &qc_path, &tier_path, &dist_path}) {
    if (auto r = create_parent(*p); !r) return r;
  }
  // The writes run one after another and the first error ends the function. Reports written before
  // it are not removed here, so a failed call can leave part of the set behind.
  if (auto r = write_rows(ratio_distribution_rows(m), ratio_path); !r) return r;
  if (auto r = write_rows(implementation_rows(m), impl_path); !r) return r;
  if (auto r = write_rows(m.strata_rows, qc_path); !r) return r;
  if (auto r = write_rows(m.balance_rows, balance_path); !r) return r;
  auto love = balance_love_plot_rows(m.balance_rows);
  sort_love_plot_rows(love);
  if (auto r = write_rows(love, love_path); !r) return r;
  std::vector<MatchingTierBalanceCsvRow> tiers;
  tiers.reserve(m.tier_balance_rows.size());
  for (const auto& t : m.tier_balance_rows) {
    // The sign stays in one column and the magnitude goes in the next. The flag is copied from the
    // matching result rather than worked out again from the SMD.
    tiers.push_back(
        {t.tier, t.covariate, t.metric_type, t.smd_after, std::fabs(t.smd_after), t.exceeds_smd_0_10_after});
  }
  if (auto r = write_rows(tiers, tier_path); !r) return r;
  return write_rows(m.tier_distance_rows, dist_path);
}

// Interpolates linearly between the two nearest ranks. The values must be sorted ascending and not
// empty, because n - 1 would wrap around for n = 0. For {10, 20, 40} and percentile 75, h is 1.5,
// so the result is 20 + 0.5 * 20 = 30.
double overlap_percentile(std::span<const double> v, double percentile) {
  const std::size_t n = v.size();
  if (n == 1) return v[0];
  const double p = std::clamp(percentile / 100.0, 0.0, 1.0);
  const double h = p * static_cast<double>(n - 1);
  const double lo = std::floor(h), hi = std::ceil(h);
  const auto l = static_cast<std::size_t>(lo), u = static_cast<std::size_t>(hi);
  // A whole rank needs no interpolation: the median of three values is v[1] itself.
  if (l == u) return v[l];
  return v[l] + (h - lo) * (v[u] - v[l]);
}

std::vector<MatchingIndexYearDistributionRow> index_year_distribution_rows(std::span<const CohortRowRef> pre_match,
                                                                           std::span<const CohortRowRef> matched_rows) {
  // (stage, group) in text order: post_match before pre_match, exposed before unexposed.
  std::map<std::tuple<std::string_view, std::string_view, std::int32_t>, std::uint64_t> counts;
  // The denominators: a year's proportion is taken within its own stage and group, so the years of
  // one group add up to 1 apart from rounding.
  std::map<std::pair<std::string_view, std::string_view>, std::uint64_t> totals;
  auto add = [&](std::string_view stage, std::span<const CohortRowRef> rows) {
    for (const auto& r : rows) {
      const std::string_view group = r.exposed ? "exposed" : "unexposed";
      ++counts[{stage, group, int(r.index_date.year())}];
      ++totals[{stage, group}];
    }
  };
  add("pre_match", pre_match);
  add("post_match", matched_rows);
  std::vector<MatchingIndexYearDistributionRow> out;
  for (const auto& [key, count] : counts) {
    const auto& [stage, group, year] = key;
    // Cannot be zero, since add raises the total together with the count. With 12 of 48 exposed
    // rows in one year the proportion is 0.25. A year without rows gets no line rather than a
    // zero.
    const double total = static_cast<double>(totals[{stage, group}]);
    out.push_back({std::string(stage), std::string(group), year, count, static_cast<double>(count) / total});
  }
  return out;
}

Loaded<void> write_matching_reports(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                    std::span<const CohortRowRef> rows, std::span<const CohortRowRef> matched_rows,
                                    const varnak_policy::PolicyMatchingResult& m) {
  if (rows.empty()) return {};
  const auto s2_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kTableS2MatchingByIndexYearRegionCsv);
  const auto flow_path =
      scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kMatchingFlowDiagramCountsCsv);
  const auto overlap_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kMatchingOverlapQuantilesCsv);
  const auto years_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kMatchingIndexYearDistributionCsv);
  for (const auto* p : {&s2_path, &flow_path, &overlap_path, &years_path}) {
    if (auto r = create_parent(*p); !r) return r;
  }
  // Table S2, the overlap percentiles and the year distribution use these deduplicated rows, while
  // the two source cohort lines of the flow diagram use the rows as passed in.
  const std::vector<CohortRowRef> pre = pre_match_rows(rows);

  // Table S2.
  struct Counters {
    std::uint64_t eligible = 0, matched = 0, controls = 0;
  };
  // Ordered by year, then region text. The region keys are views into the cohort rows or the
  // literal for a missing region, and are copied to strings when the output rows are made.
  std::map<std::pair<std::int32_t, std::string_view>, Counters> s2;
  auto region_of = [](const CohortRowRef& r) -> std::string_view {
    return r.row->region ? std::string_view(*r.row->region) : std::string_view("(missing)");
  };
  // Counts exposed rows, not children: a child with exposed rows in two years is eligible in both.
  // Unexposed rows before matching do not enter this table.
  for (const auto& r : pre) {
    if (r.exposed) ++s2[{int(r.index_date.year()), region_of(r)}].eligible;
  }
  for (const auto& r : matched_rows) {
    // Creates the cell when it is new, so a year and region that holds only controls still gets a
    // row, with zero eligible and empty shares.
    auto& c = s2[{int(r.index_date.year()), region_of(r)}];
    ++(r.exposed ? c.matched : c.controls);
  }
  std::vector<TableS2MatchingByIndexYearRegionRow> s2_rows;
  for (const auto& [key, c] : s2) {
    // The counts are unsigned, so the comparison keeps 3 eligible and 5 matched from wrapping
    // around to a huge number; it gives 0. This can happen when a matched row was relabelled to a
    // date in another year. The last share is controls per matched exposed row: 12 controls for 4
    // gives 3.0.
    s2_rows.push_back({key.first, std::string(key.second), c.eligible, c.matched,
                       c.eligible > c.matched ? c.eligible - c.matched : 0, c.controls, share(c.matched, c.eligible),
                       share(c.controls, c.matched)});
  }
  if (auto r = write_rows(s2_rows, s2_path); !r) return r;

  // Flow diagram.
  const std::uint64_t matched_exposed_rows = static_cast<std::uint64_t>(
      std::count_if(matched_rows.begin(), matched_rows.end(), [](const auto& r) { return r.exposed; }));
  using std::nullopt;
  // Mixes two sources: children and controls selected come from the matching result, while
  // episodes and unique children are counted from the row spans. The matched episodes are split by
  // the exposed flag, so the unexposed count is the remainder and cannot go below zero.
  const std::vector<MatchingFlowDiagramCountRow> flow{
      {"source_cohort_index_episodes", rows.size(), "All cohort-analysis rows before matching"},
      {"source_cohort_unique_children", distinct_persons(rows), nullopt},
      {"eligible_exposed_children", m.eligible_exposed, "Primary cohort eligibility before matching"},
      {"matched_exposed_children", m.matched_exposed, "Matched with any control ratio"},
      {"unmatched_exposed_children", m.unmatched_exposed, unmatched_reasons_note(m)},
      {"matched_controls_selected", m.matched_controls_selected, nullopt},
      {"matched_index_episodes_exposed", matched_exposed_rows, "Post-match exposed index-episodes"},
      {"matched_index_episodes_unexposed", matched_rows.size() - matched_exposed_rows,
       "Post-match unexposed index-episodes"},
      {"matched_unique_children", distinct_persons(matched_rows), "Unique children in post-match analysis rows"},
      {"municipality_tier_matched_exposed", m.municipality_tier_matched_exposed, nullopt},
      {"region_fallback_matched_exposed", m.region_fallback_matched_exposed, nullopt},
      {"dual_role_children", m.dual_role_children, "Children represented in both exposed and unexposed roles"}};
  if (auto r = write_rows(flow, flow_path); !r) return r;

  // Overlap percentiles.
  std::vector<MatchingOverlapQuantileRow> overlap;
  std::vector<double> values;
  // The spans view pre and matched_rows, so both must outlive the loop.
  const std::pair<std::string_view, std::span<const CohortRowRef>> stages[] = {{"pre_match", pre},
                                                                               {"post_match", matched_rows}};
  for (const auto& [stage, stage_rows] : stages) {
    for (const bool exposed : {true, false}) {
      for (std::string_view variable : kOverlapVariables) {
        values.clear();
        for (const auto& r : stage_rows) {
          if (r.exposed != exposed) continue;
          const auto v = overlap_variable_value(r, variable);
          // Missing and non-finite values are left out: a NaN would break the ordering std::sort
          // relies on. The sample size reported below counts the values that remain.
          if (v && std::isfinite(*v)) values.push_back(*v);
        }
        // overlap_percentile needs at least one value, so a group without values gives no lines.
        if (values.empty()) continue;
        std::sort(values.begin(), values.end());
        // Steps from 0 to 100 by 5, both ends included, give 21 lines per stage, group and
        // variable; the ends are the minimum and the maximum.
        for (int p = 0; p <= 100; p += 5) {
          overlap.push_back({std::string(variable), std::string(stage), exposed ? "exposed" : "unexposed",
                             static_cast<double>(p), overlap_percentile(values, p), values.size()});
        }
      }
    }
  }
  if (auto r = write_rows(overlap, overlap_path); !r) return r;
  return write_rows(index_year_distribution_rows(pre, matched_rows), years_path);
}

// A null result stands for a stage that was not summarized: its columns stay empty while the other
// stage still gives its rows.
std::vector<Table1PrePostBalanceRow> build_table_s1_rows(const Table1Result* before, const Table1Result* after) {
  static const Table1Result none;
  const Table1Result& pre = before ? *before : none;
  const Table1Result& post = after ? *after : none;
  const auto pc = continuous_rows_of_group(pre.continuous, "control");
  const auto pt = continuous_rows_of_group(pre.continuous, "treated");
  const auto qc = continuous_rows_of_group(post.continuous, "control");
  const auto qt = continuous_rows_of_group(post.continuous, "treated");
  std::vector<Table1PrePostBalanceRow> out;
  // The union over both groups and both stages, so a variable seen in just one of them still gets
  // a row. The set fixes the output order by name; its views rely on the four maps staying alive.
  std::set<std::string_view> names;
  for (const auto* m : {&pc, &pt, &qc, &qt}) {
    for (const auto& [k, v] : *m) names.insert(k);
  }
  // Gives a null pointer for a missing key, which the small helpers below turn into an empty cell.
  auto find = [](const auto& m, const auto& key) -> decltype(m.begin()->second) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  };
  auto variance_ratio = [](const ContinuousSummaryRow* t, const ContinuousSummaryRow* c) -> std::optional<double> {
    // Written as !(x > 0) so that a NaN is rejected along with zero and negative values.
    if (!t || !c || !t->std_dev || !c->std_dev || !(*t->std_dev > 0) || !(*c->std_dev > 0)) return std::nullopt;
    // Treated variance over control variance: standard deviations of 3 and 2 give 9 / 4 = 2.25.
    return (*t->std_dev * *t->std_dev) / (*c->std_dev * *c->std_dev);
  };
  auto mean = [](const ContinuousSummaryRow* r) { return r ? r->mean : std::nullopt; };
  auto smd = [](const auto* r) { return r ? r->smd_vs_reference : std::nullopt; };
  for (std::string_view n : names) {
    // In order: control before, treated before, control after, treated after. The SMD is read from
    // the treated row, which holds its difference from the reference group.
    const auto *a = find(pc, n), *b = find(pt, n), *c = find(qc, n), *d = find(qt, n);
    out.push_back({std::string(n), "", "continuous", mean(a), mean(b), smd(b), mean(c), mean(d), smd(d),
                   variance_ratio(b, a), variance_ratio(d, c)});
  }
  const auto kc = categorical_rows_of_group(pre.categorical, "control");
  const auto kt = categorical_rows_of_group(pre.categorical, "treated");
  const auto lc = categorical_rows_of_group(post.categorical, "control");
  const auto lt = categorical_rows_of_group(post.categorical, "treated");
  // Keyed by variable and category, so a category found in one group alone is kept, with an empty
  // proportion for the other.
  std::set<std::pair<std::string_view, std::string_view>> keys;
  for (const auto* m : {&kc, &kt, &lc, &lt}) {
    for (const auto& [k, v] : *m) keys.insert(k);
  }
  auto prop = [](const CategoricalSummaryRow* r) { return r ? r->proportion : std::nullopt; };
  for (const auto& key : keys) {
    const auto *a = find(kc, key), *b = find(kt, key), *c = find(lc, key), *d = find(lt, key);
    out.push_back({std::string(key.first), std::string(key.second), "categorical", prop(a), prop(b), smd(b), prop(c),
                   prop(d), smd(d), std::nullopt, std::nullopt});
  }
  return out;
}

std::vector<MatchingLovePlotRow> table_s1_love_plot_rows(std::span<const Table1PrePostBalanceRow> rows,
                                                         const DistanceMap& ks_before, const DistanceMap& ks_after) {
  // One row per continuous variable; a repeated name replaces the earlier row. Categorical
  // variables are gathered in maxima instead, since their many category rows end as one plotted
  // row.
  std::map<std::string, MatchingLovePlotRow> numeric;
  std::map<std::string, std::pair<std::optional<double>, std::optional<double>>> maxima;
  auto base = [](const std::string& variable, std::string_view kind) {
    MatchingLovePlotRow r;
    r.domain = std::string(table1_variable_domain(variable));
    r.domain_order = table1_domain_order(r.domain);
    r.covariate = variable;
    r.covariate_label = table1_variable_label(variable);
    r.metric_type = std::string(kind);
    return r;
  };
  auto lookup = [](const DistanceMap& m, const std::string& k) -> std::optional<double> {
    auto it = m.find(k);
    return it == m.end() ? std::nullopt : std::optional<double>(it->second);
  };
  for (const auto& s : rows) {
    // An SMD that Table S1 leaves empty stays empty here: it is undefined (complete imbalance, or
    // no spread in either group), which a 0.0 would show as perfect balance.
    const auto magnitude = [](const std::optional<double>& v) {
      return v && !std::isnan(*v) ? std::optional<double>(std::fabs(*v)) : std::nullopt;
    };
    if (s.metric_type == "continuous" && s.smd_post) {
      MatchingLovePlotRow r = base(s.variable, "numeric");
      r.smd_before = s.smd_pre;
      r.smd_after = s.smd_post;
      r.abs_smd_before = magnitude(s.smd_pre);
      r.abs_smd_after = magnitude(s.smd_post);
      r.abs_ks_before = lookup(ks_before, s.variable);
      r.abs_ks_after = lookup(ks_after, s.variable);
      // An undefined SMD is not flagged as exceeding the limit; its empty cell is what tells it
      // apart from good balance.
      r.exceeds_smd_0_10_after = r.abs_smd_after && *r.abs_smd_after > 0.1;
      numeric.insert_or_assign(s.variable, std::move(r));
    } else if (s.metric_type == "categorical" && s.smd_post) {
      // The largest over the categories, undefined as soon as one category's is.
      auto& [b, a] = maxima.try_emplace(s.variable, 0.0, 0.0).first->second;
      // Starts from 0.0 and keeps the largest magnitude: 0.05, -0.2 and 0.1 give 0.2. Once
      // emptied, the maximum stays empty whatever follows, so the order of the categories does not
      // change the result.
      const auto widen = [](std::optional<double>& largest, const std::optional<double>& v) {
        if (!largest) return;
        if (!v || std::isnan(*v)) {
          largest.reset();
        } else if (std::fabs(*v) > *largest) {
          largest = std::fabs(*v);
        }
      };
      widen(b, s.smd_pre);
      widen(a, s.smd_post);
    }
  }
  std::vector<MatchingLovePlotRow> out;
  for (auto& [k, r] : numeric) out.push_back(std::move(r));
  for (const auto& [variable, m] : maxima) {
    MatchingLovePlotRow r = base(variable, "categorical_max_abs_diff");
    // A maximum of magnitudes has no sign, so the signed and the absolute columns get the same
    // number.
    r.smd_before = r.abs_smd_before = m.first;
    r.smd_after = r.abs_smd_after = m.second;
    r.exceeds_smd_0_10_after = m.second && *m.second > 0.1;
    out.push_back(std::move(r));
  }
  sort_love_plot_rows(out);
  return out;
}

Loaded<void> write_table_s1_balance(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                    std::span<const CohortRowRef> rows, std::span<const CohortRowRef> matched_rows,
                                    bool nothing_matched) {
  // An empty matched cohort is accepted only when the caller states that nothing was matched;
  // otherwise no table is written.
  if (rows.empty() || (matched_rows.empty() && !nothing_matched)) return {};
  const std::vector<CohortRowRef> pre = pre_match_rows(rows);
  if (pre.empty()) return {};
  const study_config::Table1Config settings = study_config::table1_settings(config);
  auto before = summarize_table1_subset(pre, settings);
  // Two levels are checked: an error is passed on, while a success without a result ends the
  // function quietly with no file.
  if (!before) return std::unexpected(before.error());
  if (!*before) return {};
  // Stays empty when nothing was matched, and build_table_s1_rows then receives a null pointer and
  // leaves the columns after matching blank.
  std::optional<Table1Result> after;
  if (!matched_rows.empty()) {
    auto summarized = summarize_table1_subset(matched_rows, settings);
    if (!summarized) return std::unexpected(summarized.error());
    if (!*summarized) return {};
    after = std::move(*summarized);
  }
  const auto s1_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kTableS1BalancePrePostCsv);
  if (auto r = create_parent(s1_path); !r) return r;
  const auto s1 = build_table_s1_rows(&**before, after ? &*after : nullptr);
  if (auto r = write_rows(s1, s1_path); !r) return r;
  const auto love_path = scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kMatchingLovePlotCsv);
  if (auto r = create_parent(love_path); !r) return r;
  // Taken from the finished Table S1 rows, so the distances are asked for the continuous variables
  // that table holds.
  const auto variables = sorted_continuous_variable_set(std::span<const Table1PrePostBalanceRow>(s1));
  auto ks = continuous_ks_distances(pre, matched_rows, variables);
  if (!ks) return std::unexpected(ks.error());
  // The first map holds the distances before matching and the second those after; swapping them
  // would compile without a complaint.
  const auto love = table_s1_love_plot_rows(s1, ks->first, ks->second);
  // When nothing was matched no row has an SMD after matching, so the list is empty and this
  // function does not write the love plot file.
  if (love.empty()) return {};
  return write_rows(love, love_path);
}

}  // namespace pipeline_runner::analysis
