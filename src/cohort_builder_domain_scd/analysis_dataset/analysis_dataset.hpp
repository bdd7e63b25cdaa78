#pragma once
// The analysis dataset: the component panel joined with the analysis cohort, with follow-up
// filtering, the counts of the panel rows that gave no row and the coverage of each measure.
//
// The cohort holds one row per child and population snapshot, so a child has several entries.
// A panel row joins at most one entry per exposure group of its person: the first entry of that
// group, in cohort order, whose follow-up keeps the row's year (with the filter off, the group's
// first entry). A child's yearly cost thus counts once however many snapshots hold the child;
// only a child with entries in both groups (hand-built cohorts) has one row in each.
//
// At national scale the panel holds hundreds of millions of rows, so the dataset copies nothing:
// it keeps, beside the counters and the coverage, the indexes of the join (each panel person's
// cohort entries and each entry's follow-up years, and each cohort person's panel rows), and
// yields its rows on request, in their order, as views into the panel and the cohort. The rows
// are those of the join spelled out row by row; only their storage differs. A dataset views the
// panel and the cohort rows it was built from: they must outlive it and stay unchanged.
//
// Pure computation: no files, no logging, no threads, no failures.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_domain/descriptive_row_types.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "study_config/config.hpp"

namespace cohort_builder_domain_scd {

using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::AnalysisRow;
using cohort_builder_domain::AnalysisRowView;
using cohort_builder_domain::ComponentCoverageRow;
using cohort_builder_domain::ComponentPanel;
using cohort_builder_domain::CostValidationRow;
using cohort_builder_domain::DescriptiveGapRow;
using cohort_builder_domain::ResidencePeriodRow;

// The one options record of the analysis dataset and the descriptive tables.
struct AnalysisDatasetOptions {
  // Bootstrap of the descriptive tables (not read by the dataset builder).
  std::optional<study_config::DescriptiveBootstrapConfig> descriptive_bootstrap;
  // Fixed availability ranges that replace the observed ones, in configuration order.
  std::vector<study_config::ComponentAvailabilityOverride> availability_overrides;
  // Age band texts of the descriptive tables (not read by the dataset builder).
  std::vector<std::string> age_bands;
  // Last follow-up year of children without a censor date.
  std::optional<std::int32_t> end_year;
  // Drop panel rows outside each child's follow-up window.
  bool follow_up_filter = false;
  // The residence periods of persons who left the country (viewed during the build only): the
  // calendar years a person spends wholly abroad between two periods are no years of follow-up.
  std::span<const ResidencePeriodRow> residence;
};

// The calendar years wholly abroad of one person's residence periods: from the year after a
// period's end to the year before the next period's start, ascending. Periods may come in any
// order; an open end or start closes no gap.
std::vector<std::int32_t> years_wholly_abroad(std::span<const ResidencePeriodRow* const> periods);

// The options from the resolved configuration: report.descriptive_bootstrap,
// components.availability_overrides, models.calibration_age_bands, study.data_end_year and
// components.follow_up_filter. The lists are copied.
AnalysisDatasetOptions analysis_dataset_options(const study_config::PipelineConfig& config);

class AnalysisDataset {
 public:
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

  // One per (component, metric) with at least one row, in the order of each one's first row.
  std::vector<ComponentCoverageRow> coverage;
  std::uint64_t total_component_rows = 0;    // panel rows given
  std::uint64_t matched_component_rows = 0;  // rows produced
  std::uint64_t missing_context_rows = 0;    // panel rows of persons without a cohort row
  std::uint64_t missing_cohort_rows = 0;     // always 0: every entry is made from a cohort row
  // Per panel row of a cohort person, the exposure groups of the person that no entry of that
  // group keeps under the follow-up filter.
  std::uint64_t skipped_follow_up_rows = 0;

  AnalysisDataset() = default;

  std::uint64_t size() const noexcept { return matched_component_rows; }
  bool empty() const noexcept { return matched_component_rows == 0; }

  // Visits the rows in their order: panel rows in panel order and, for each, the entries it joins
  // in cohort order, as f(panel_row, context_row, person_slot). context_row is the position of
  // the cohort row that makes the row's group; person_slot names the person (see below). Nothing
  // is visited when the panel or the cohort was empty.
  template <class F>
  void for_each_row(F&& f) const;

  // The row of a visit, viewed.
  AnalysisRowView view(std::size_t panel_row, std::uint32_t context_row, std::uint32_t person_slot) const;

  // The rows one at a time, for writers: next(row) fills the next row and returns true, or
  // returns false after the last. The cursor views the dataset.
  class Cursor {
   public:
    explicit Cursor(const AnalysisDataset& dataset) : dataset_(&dataset) {}
    bool next(AnalysisRowView& row);

   private:
    const AnalysisDataset* dataset_;
    std::size_t panel_row_ = 0;         // the next panel row to join
    std::uint32_t slot_ = 0;            // the person of the last joined panel row
    std::uint32_t joined_[2] = {0, 0};  // its entries, one per exposure group at most
    std::uint32_t joined_count_ = 0;
    std::uint32_t next_joined_ = 0;
  };
  Cursor cursor() const { return Cursor(*this); }

  // Every row as an owned copy (small datasets and tests).
  std::vector<AnalysisRow> materialize_rows() const;

  // The inputs the dataset views (an empty panel and no cohort when default-constructed).
  const ComponentPanel& panel() const noexcept { return panel_ != nullptr ? *panel_ : empty_panel(); }
  std::span<const AnalysisCohortRow> cohort() const noexcept { return cohort_; }

  // The join's persons: each distinct person_id of the cohort is one slot. The slot of a panel
  // person key, or npos when the person has no cohort row (always npos when the panel or the
  // cohort was empty).
  std::uint32_t person_slot(std::uint32_t panel_person_key) const noexcept {
    return panel_person_key < slot_of_key_.size() ? slot_of_key_[panel_person_key] : npos;
  }
  std::uint32_t person_count() const noexcept { return static_cast<std::uint32_t>(registered_.size()); }
  // The person's registered cohort row: the last of its rows in cohort order.
  std::uint32_t registered_row(std::uint32_t slot) const noexcept { return registered_[slot]; }
  // The entries a panel row of the person in `year` joins: per exposure group of the person, the
  // first entry of the group in cohort order whose follow-up keeps the year. Calls f(context_row)
  // for each, in cohort order, and returns the number of the person's groups without one.
  template <class F>
  std::uint32_t join(std::uint32_t slot, std::int32_t year, F&& f) const;
  // The person's panel rows, in panel order.
  std::span<const std::uint32_t> panel_rows(std::uint32_t slot) const noexcept {
    return {panel_rows_.data() + panel_row_begin_[slot],
            static_cast<std::size_t>(panel_row_begin_[slot + 1] - panel_row_begin_[slot])};
  }
  // Whether the person spends the whole of `year` abroad (between two residence periods).
  bool abroad(std::uint32_t slot, std::int32_t year) const noexcept {
    if (abroad_years_.empty()) return false;
    for (std::uint32_t k = abroad_begin_[slot], end = abroad_begin_[slot + 1]; k < end; ++k) {
      if (abroad_years_[k] == year) return true;
    }
    return false;
  }
  // Whether any entry of the person keeps a panel row of `year`, that is, whether the row joins.
  bool joins(std::uint32_t slot, std::int32_t year) const noexcept {
    if (!follow_up_filter_) return true;
    if (abroad(slot, year)) return false;
    for (std::uint32_t k = entry_begin_[slot], end = entry_begin_[slot + 1]; k < end; ++k) {
      if (entries_[k].keeps(year)) return true;
    }
    return false;
  }
  // The person's years at risk: every year, ascending, of the union of the follow-up spans (index
  // year to exit year, empty when exit comes first) of all its entries that lies within the
  // availability of some cost measure (its observed years or its override) and that the person
  // does not spend wholly abroad, as f(year): the years the filter keeps and the coverage counts
  // as expected. A year without any cost row is still a person-year of follow-up; a year before
  // or after every cost source's data, or one abroad, is not.
  template <class F>
  void for_each_year_at_risk(std::uint32_t slot, F&& f) const {
    years_at_risk(slot, kExposedBit | kUnexposedBit, [&](std::int32_t year) { f(year); });
  }
  // The same per exposure group of the person (exposed first), as f(exposed, year, context_row),
  // where context_row is the entry a panel row of that year and group joins.
  template <class F>
  void for_each_group_year_at_risk(std::uint32_t slot, F&& f) const;
  // The (component key, metric key) pairs of the panel that have at least one row, in the order
  // of each one's first row.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>>& measures() const noexcept { return measures_; }

 private:
  friend AnalysisDataset build_analysis_dataset(const ComponentPanel& panel, std::span<const AnalysisCohortRow> cohort,
                                                const AnalysisDatasetOptions& options);
  static const ComponentPanel& empty_panel();

  // One cohort row of a person with its follow-up years and exposure group.
  struct Entry {
    std::uint32_t row = 0;
    std::int32_t entry_year = 0;
    std::int32_t exit_year = 0;
    std::uint8_t group = 0;  // kExposedBit or kUnexposedBit
    bool keeps(std::int32_t year) const noexcept { return entry_year <= year && year <= exit_year; }
  };
  static constexpr std::uint8_t kExposedBit = 1;
  static constexpr std::uint8_t kUnexposedBit = 2;

  // The years of the union of the spans of the person's entries in `groups`, ascending, as
  // f(year). Spans are few per person, so a year is tested against each instead of merging them.
  template <class F>
  void years_at_risk(std::uint32_t slot, std::uint8_t groups, F&& f) const {
    if (cost_years_.empty()) return;
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (std::uint32_t k = entry_begin_[slot], end = entry_begin_[slot + 1]; k < end; ++k) {
      const Entry& e = entries_[k];
      if ((e.group & groups) == 0 || e.exit_year < e.entry_year) continue;
      first = std::min<std::int64_t>(first, e.entry_year);
      last = std::max<std::int64_t>(last, e.exit_year);
    }
    first = std::max(first, cost_years_.front().first);
    last = std::min(last, cost_years_.back().second);
    std::size_t span = 0;
    for (std::int64_t year = first; year <= last; ++year) {
      while (cost_years_[span].second < year) ++span;
      if (year < cost_years_[span].first || abroad(slot, static_cast<std::int32_t>(year))) continue;
      for (std::uint32_t k = entry_begin_[slot], end = entry_begin_[slot + 1]; k < end; ++k) {
        const Entry& e = entries_[k];
        if ((e.group & groups) != 0 && e.keeps(static_cast<std::int32_t>(year))) {
          f(static_cast<std::int32_t>(year));
          break;
        }
      }
    }
  }

  const ComponentPanel* panel_ = nullptr;
  std::span<const AnalysisCohortRow> cohort_;
  bool follow_up_filter_ = false;
  std::vector<std::uint32_t> slot_of_key_;      // per panel person key
  std::vector<std::uint32_t> registered_;       // per slot
  std::vector<std::uint8_t> groups_;            // per slot: the bits of its entries' groups
  std::vector<std::uint32_t> entry_begin_;      // per slot, and one past the last
  std::vector<Entry> entries_;                  // grouped by slot, in cohort order
  std::vector<std::uint64_t> panel_row_begin_;  // per slot, and one past the last
  std::vector<std::uint32_t> panel_rows_;       // panel rows of cohort persons grouped by slot
  std::vector<std::pair<std::uint16_t, std::uint16_t>> measures_;
  // Per slot (and one past the last) into abroad_years_; both empty when nobody was abroad.
  std::vector<std::uint32_t> abroad_begin_;
  std::vector<std::int32_t> abroad_years_;  // grouped by slot, ascending within a slot
  // The years in which some cost measure is available: disjoint spans, ascending.
  std::vector<std::pair<std::int64_t, std::int64_t>> cost_years_;
};

template <class F>
std::uint32_t AnalysisDataset::join(std::uint32_t slot, std::int32_t year, F&& f) const {
  std::uint8_t open = groups_[slot];  // groups still without an entry
  for (std::uint32_t k = entry_begin_[slot], end = entry_begin_[slot + 1]; k < end && open != 0; ++k) {
    const Entry& e = entries_[k];
    if ((open & e.group) == 0 || (follow_up_filter_ && !e.keeps(year))) continue;
    if (follow_up_filter_ && abroad(slot, year)) break;
    open = static_cast<std::uint8_t>(open & ~e.group);
    f(e.row);
  }
  return static_cast<std::uint32_t>(std::popcount(open));
}

template <class F>
void AnalysisDataset::for_each_group_year_at_risk(std::uint32_t slot, F&& f) const {
  for (const std::uint8_t group : {kExposedBit, kUnexposedBit}) {
    if ((groups_[slot] & group) == 0) continue;
    years_at_risk(slot, group, [&](std::int32_t year) {
      // The entry a panel row of this year joins in the group (the filter being on or off).
      for (std::uint32_t k = entry_begin_[slot], end = entry_begin_[slot + 1]; k < end; ++k) {
        const Entry& e = entries_[k];
        if (e.group != group || (follow_up_filter_ && !e.keeps(year))) continue;
        f(group == kExposedBit, year, e.row);
        return;
      }
    });
  }
}

template <class F>
void AnalysisDataset::for_each_row(F&& f) const {
  if (slot_of_key_.empty()) return;
  const ComponentPanel& p = *panel_;
  for (std::size_t i = 0, n = p.size(); i < n; ++i) {
    const std::uint32_t slot = slot_of_key_[p.person_key(i)];
    if (slot == npos) continue;
    join(slot, p.year(i), [&](std::uint32_t c) { f(i, c, slot); });
  }
}

// The join. When the panel or the cohort is empty the dataset has no rows, no coverage rows and
// every counter 0. The panel may hold at most 4,294,967,295 rows.
AnalysisDataset build_analysis_dataset(const ComponentPanel& panel, std::span<const AnalysisCohortRow> cohort,
                                       const AnalysisDatasetOptions& options);
AnalysisDataset build_analysis_dataset_with_config(const ComponentPanel& panel,
                                                   std::span<const AnalysisCohortRow> cohort,
                                                   const study_config::PipelineConfig& config,
                                                   std::span<const ResidencePeriodRow> residence = {});

// Whether a metric is a cost: its name, lower-cased in ASCII, contains "price" or "cost".
bool is_cost_metric(std::string_view metric) noexcept;

// Per (component, metric) of the cost rows of the dataset: rows, zero and non-zero rows, mean,
// minimum and maximum (NaN values left out of both) and the zero share. In the order of each
// measure's first cost row; empty when the dataset has no cost row.
std::vector<CostValidationRow> build_cost_validation(const AnalysisDataset& dataset);

// An exposed value set against an unexposed one: diff = exposed - unexposed, ratio = exposed /
// unexposed (0 when unexposed is 0).
DescriptiveGapRow gap_row(std::string_view cohort_type, std::int32_t year, std::string_view metric, double exposed,
                          double unexposed);

}  // namespace cohort_builder_domain_scd
