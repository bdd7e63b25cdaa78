/*
 * Joins a panel of yearly component values to a cohort and derives the coverage and validation
 * figures of its measures. The build numbers the cohort's persons as slots, lays out their
 * entries, years abroad and panel rows in flat arrays indexed by slot, and then computes
 * availability, expected and observed person-years. The joined rows are not stored: the cursor,
 * the row walk and the views work them out from those arrays on demand. The dataset refers to the
 * caller's panel and cohort, so both must outlive it.
 */
#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "cohort_builder_domain_scd/analysis_dataset/measure_index.hpp"

namespace cohort_builder_domain_scd {

namespace {

std::int32_t year_of(cohort_builder_domain::Date d) { return static_cast<std::int32_t>(int(d.year())); }

// The range of years in which a measure is available.
struct Availability {
  std::string_view component;
  std::string_view metric;
  // Both years are included. The expected person-years are filled in last, once overrides have
  // settled the range.
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t expected = 0;
};

// Year spans [first, last] made disjoint and ascending: overlapping or adjacent spans merge.
void merge_year_spans(std::vector<std::pair<std::int64_t, std::int64_t>>& spans) {
  // Sorting by first year lets each span be compared with the last merged one alone. [2010, 2012],
  // [2013, 2014], [2016, 2016] become [2010, 2014], [2016, 2016]: 2013 touches 2012 + 1, 2016
  // leaves a gap. The write position never passes the read position, so the work is done in place.
  std::sort(spans.begin(), spans.end());
  std::size_t merged = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (merged > 0 && spans[k].first <= spans[merged - 1].second + 1) {
      spans[merged - 1].second = std::max(spans[merged - 1].second, spans[k].second);
    } else {
      spans[merged++] = spans[k];
    }
  }
  spans.resize(merged);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Unsigned addition wraps around, and a wrapped sum is smaller than either operand, so one
  // comparison detects the overflow.
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

// Residence periods are data, not configuration, so they are not set here;
// build_analysis_dataset_with_config adds them afterwards.
AnalysisDatasetOptions analysis_dataset_options(const study_config::PipelineConfig& config) {
  AnalysisDatasetOptions options;
  options.descriptive_bootstrap = config.report.descriptive_bootstrap;
  options.availability_overrides = config.components.availability_overrides;
  options.age_bands = config.models.calibration_age_bands;
  options.end_year = config.study.data_end_year;
  options.follow_up_filter = config.components.follow_up_filter;
  return options;
}

const ComponentPanel& AnalysisDataset::empty_panel() {
  // Built once at first use and kept until the program ends, so the returned reference stays
  // valid.
  static const ComponentPanel panel;
  return panel;
}

// The exposure group comes from the cohort entry that the panel row joined, while the second
// cohort pointer leads to the person's registered row; for a person with several entries the two
// can differ. Pointers and texts refer to the cohort and the panel without copying them.
AnalysisRowView AnalysisDataset::view(std::size_t panel_row, std::uint32_t context_row,
                                      std::uint32_t person_slot) const {
  const ComponentPanel& p = *panel_;
  const AnalysisCohortRow& context = cohort_[context_row];
  return AnalysisRowView{&context,
                         &cohort_[registered_[person_slot]],
                         cohort_builder_domain::exposure_group_text(context.exposed),
                         p.components().text(p.component_key(panel_row)),
                         p.metrics().text(p.metric_key(panel_row)),
                         p.year(panel_row),
                         p.value(panel_row)};
}

// Hands out one joined row per call. The loop runs only when the matches of the current panel row
// are used up; it then loads the next panel row, and a row without a cohort person or a matching
// entry leaves both counters at 0, so the search goes on.
bool AnalysisDataset::Cursor::next(AnalysisRowView& row) {
  const AnalysisDataset& d = *dataset_;
  while (next_joined_ == joined_count_) {
    // The key table is empty when the build returned early on an empty panel or cohort; the walk
    // then ends at once.
    if (d.slot_of_key_.empty() || panel_row_ >= d.panel_->size()) return false;
    const ComponentPanel& p = *d.panel_;
    slot_ = d.slot_of_key_[p.person_key(panel_row_)];
    joined_count_ = 0;
    next_joined_ = 0;
    if (slot_ != npos) d.join(slot_, p.year(panel_row_), [&](std::uint32_t c) { joined_[joined_count_++] = c; });
    ++panel_row_;
  }
  // The position was already moved on when the matches were loaded, so the current panel row is
  // one before it.
  row = d.view(panel_row_ - 1, joined_[next_joined_++], slot_);
  return true;
}

std::vector<AnalysisRow> AnalysisDataset::materialize_rows() const {
  std::vector<AnalysisRow> rows;
  rows.reserve(size());
  for_each_row([&](std::size_t i, std::uint32_t c, std::uint32_t slot) {
    rows.push_back(cohort_builder_domain::to_analysis_row(view(i, c, slot)));
  });
  return rows;
}

// Returns the full calendar years between one residence period and the next. Someone who leaves in
// 2010 and is back in 2013 was abroad for all of 2011 and 2012; 2010 and 2013 do not count, as the
// person may have lived here for part of them. Time before the first period and after the last is
// not considered.
std::vector<std::int32_t> years_wholly_abroad(std::span<const ResidencePeriodRow* const> periods) {
  std::vector<const ResidencePeriodRow*> sorted(periods.begin(), periods.end());
  // An absent start sorts first: the period began before the records.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ResidencePeriodRow* a, const ResidencePeriodRow* b) {
    return a->resident_from < b->resident_from;
  });
  std::vector<std::int32_t> years;
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    const auto& left = sorted[i]->resident_until;
    const auto& back = sorted[i + 1]->resident_from;
    // Without both dates the gap has no known bounds and adds no years.
    if (!left || !back) continue;
    for (std::int32_t y = year_of(*left) + 1; y < year_of(*back); ++y) years.push_back(y);
  }
  // Each year may appear only once, because the expected person-years are lowered by one for every
  // year listed.
  std::sort(years.begin(), years.end());
  years.erase(std::unique(years.begin(), years.end()), years.end());
  return years;
}

AnalysisDataset build_analysis_dataset(const ComponentPanel& panel, std::span<const AnalysisCohortRow> cohort,
                                       const AnalysisDatasetOptions& options) {
  AnalysisDataset d;
  d.panel_ = &panel;
  d.cohort_ = cohort;
  d.follow_up_filter_ = options.follow_up_filter;
  if (panel.empty() || cohort.empty()) return d;
  // Panel row positions are stored in 32 bits further down, so the row count has to fit.
  if (panel.size() > std::numeric_limits<std::uint32_t>::max()) {
    // A panel this large (over 80 GB) cannot be held anyway; stop as running out of memory would.
    std::fputs("analysis dataset: more than 4294967295 panel rows\n", stderr);
    std::abort();
  }
  const auto cohort_rows = static_cast<std::uint32_t>(cohort.size());

  // Persons of the cohort: the registered row (the last one) and every entry, in cohort order.
  std::unordered_map<std::string_view, std::uint32_t> slot_of_person;
  slot_of_person.reserve(cohort.size());
  std::vector<std::uint32_t> slot_of_row(cohort.size());
  for (std::uint32_t r = 0; r < cohort_rows; ++r) {
    // Slots are numbered by first appearance, while the registered row is overwritten by each
    // later row of the same person. For cohort rows A, B, A the slots are 0, 1, 0 and the
    // registered rows are 2 and 1. The map's keys are views into the cohort's texts.
    auto [it, fresh] =
        slot_of_person.try_emplace(cohort[r].person_id, static_cast<std::uint32_t>(d.registered_.size()));
    if (fresh) d.registered_.push_back(r);
    d.registered_[it->second] = r;
    slot_of_row[r] = it->second;
  }
  const std::size_t persons = d.registered_.size();

  // Every person's entries in cohort order, with their follow-up years: from the entry's index
  // year to the censor year of the person's registered row, else to the configured end year,
  // else the index year alone.
  d.entry_begin_.assign(persons + 1, 0);
  // Counts are stored one place to the right, so the running sum turns them into start positions:
  // with rows A, B, A the array becomes 0, 2, 3, and slot s owns the entries from position s up
  // to, not including, position s + 1.
  for (std::uint32_t slot : slot_of_row) ++d.entry_begin_[slot + 1];
  for (std::size_t s = 0; s < persons; ++s) d.entry_begin_[s + 1] += d.entry_begin_[s];
  d.entries_.resize(cohort.size());
  d.groups_.assign(persons, 0);
  {
    // A copy of the start positions serves as write cursors, so the original bounds stay intact.
    std::vector<std::uint32_t> fill(d.entry_begin_.begin(), d.entry_begin_.end() - 1);
    for (std::uint32_t r = 0; r < cohort_rows; ++r) {
      const std::uint32_t slot = slot_of_row[r];
      const AnalysisCohortRow& registered = cohort[d.registered_[slot]];
      const std::int32_t entry = year_of(cohort[r].index_date);
      const std::int32_t exit =
          registered.censor_date ? year_of(*registered.censor_date) : options.end_year.value_or(entry);
      const std::uint8_t group = cohort[r].exposed ? AnalysisDataset::kExposedBit : AnalysisDataset::kUnexposedBit;
      d.entries_[fill[slot]++] = {r, entry, exit, group};
      // A person with both exposed and unexposed entries carries both bits.
      d.groups_[slot] |= group;
    }
  }

  // The years each person spends wholly abroad; only persons with two or more periods can have any.
  {
    std::unordered_map<std::uint32_t, std::vector<const ResidencePeriodRow*>> periods_of;
    for (const ResidencePeriodRow& r : options.residence) {
      // Periods of people outside the cohort are dropped.
      if (auto it = slot_of_person.find(r.person_id); it != slot_of_person.end()) periods_of[it->second].push_back(&r);
    }
    std::vector<std::vector<std::int32_t>> years_of(persons);
    bool any = false;
    for (auto& [slot, rows] : periods_of) {
      if (rows.size() < 2) continue;
      years_of[slot] = years_wholly_abroad(rows);
      any = any || !years_of[slot].empty();
    }
    // If nobody has a year abroad, both arrays stay empty, and readers must test for that before
    // indexing them by slot.
    if (any) {
      d.abroad_begin_.assign(persons + 1, 0);
      for (std::size_t s = 0; s < persons; ++s) {
        d.abroad_begin_[s + 1] = d.abroad_begin_[s] + static_cast<std::uint32_t>(years_of[s].size());
        d.abroad_years_.insert(d.abroad_years_.end(), years_of[s].begin(), years_of[s].end());
      }
    }
  }

  // Panel persons to cohort persons.
  const cohort_builder_domain::TextInterner& panel_persons = panel.persons();
  // Matches texts once per distinct panel person; after this, each panel row finds its slot by key
  // alone. Persons not in the cohort keep npos.
  d.slot_of_key_.assign(panel_persons.size(), AnalysisDataset::npos);
  for (std::uint32_t k = 0; k < panel_persons.size(); ++k) {
    if (auto it = slot_of_person.find(panel_persons.text(k)); it != slot_of_person.end())
      d.slot_of_key_[k] = it->second;
  }

  // One pass over the panel: the observed years of every measure, the counters, the order of
  // the measures' first rows and the number of panel rows of every cohort person.
  MeasureIndex measures(panel);
  struct Seen {
    // Starting with an inverted range lets the first row set both ends; a measure with no rows
    // stays inverted and is recognised by that later.
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    bool produced = false;
  };
  std::vector<Seen> seen(measures.size());
  d.panel_row_begin_.assign(persons + 1, 0);
  for (std::size_t i = 0; i < panel.size(); ++i) {
    const std::int32_t year = panel.year(i);
    const std::uint32_t m = measures.of_row(i);
    Seen& s = seen[m];
    // The range is taken before the person is looked up, so rows of people outside the cohort also
    // widen a measure's observed years.
    s.first = std::min<std::int64_t>(s.first, year);
    s.last = std::max<std::int64_t>(s.last, year);
    const std::uint32_t slot = d.slot_of_key_[panel.person_key(i)];
    if (slot == AnalysisDataset::npos) {
      ++d.missing_context_rows;
      continue;
    }
    ++d.panel_row_begin_[slot + 1];
    std::uint64_t kept = 0;
    // The join reports each matching entry to the callback, which only counts here. One panel row
    // may match several entries and then adds more than one to the matched rows.
    d.skipped_follow_up_rows += d.join(slot, year, [&](std::uint32_t) { ++kept; });
    d.matched_component_rows += kept;
    if (kept > 0 && !s.produced) {
      s.produced = true;
      // Measures are listed when their first row joins, which fixes the order of the coverage
      // rows.
      d.measures_.emplace_back(panel.component_key(i), panel.metric_key(i));
    }
  }
  d.total_component_rows = panel.size();

  // Each cohort person's panel rows, in panel order.
  for (std::size_t s = 0; s < persons; ++s) d.panel_row_begin_[s + 1] += d.panel_row_begin_[s];
  // Same layout as for the entries: counts, running sum, then a fill through a copy of the start
  // positions. Going through the panel in order keeps each person's rows in panel order.
  d.panel_rows_.resize(d.panel_row_begin_[persons]);
  {
    std::vector<std::uint64_t> fill(d.panel_row_begin_.begin(), d.panel_row_begin_.end() - 1);
    for (std::size_t i = 0; i < panel.size(); ++i) {
      const std::uint32_t slot = d.slot_of_key_[panel.person_key(i)];
      if (slot != AnalysisDataset::npos) d.panel_rows_[fill[slot]++] = static_cast<std::uint32_t>(i);
    }
  }

  // Availability: the observed ranges, then the overrides in order (the last one of a measure
  // wins; a measure without panel rows is added).
  std::vector<Availability> availability;
  std::vector<std::uint32_t> availability_of_measure(measures.size(), AnalysisDataset::npos);
  for (std::uint32_t m = 0; m < measures.size(); ++m) {
    if (seen[m].first > seen[m].last) continue;
    availability_of_measure[m] = static_cast<std::uint32_t>(availability.size());
    availability.push_back({measures.component(m), measures.metric(m), seen[m].first, seen[m].last, 0});
  }
  for (const auto& o : options.availability_overrides) {
    auto it = std::find_if(availability.begin(), availability.end(),
                           [&](const Availability& a) { return a.component == o.component && a.metric == o.metric; });
    // New measures go at the end, so the positions noted in availability_of_measure remain right.
    if (it == availability.end()) it = availability.insert(availability.end(), {o.component, o.metric, 0, 0, 0});
    it->start = o.start_year;
    it->end = o.end_year;
  }

  // The years of the cost measures' availability, merged, for the person-years at risk.
  for (const Availability& a : availability) {
    // An override whose start lies after its end leaves the measure without years, so it adds no
    // span.
    if (is_cost_metric(a.metric) && a.start <= a.end) d.cost_years_.emplace_back(a.start, a.end);
  }
  merge_year_spans(d.cost_years_);

  // Expected person-years: per person, the years of the union of its entries' follow-up within
  // the range, so that a person-year counts once however many entries hold it. The union is a
  // few disjoint spans per person.
  {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (std::uint32_t slot = 0; slot < persons; ++slot) {
      spans.clear();
      for (std::uint32_t k = d.entry_begin_[slot]; k < d.entry_begin_[slot + 1]; ++k) {
        const AnalysisDataset::Entry& e = d.entries_[k];
        // An entry whose exit falls before its index year has no follow-up and adds nothing.
        if (e.exit_year >= e.entry_year) spans.emplace_back(e.entry_year, e.exit_year);
      }
      merge_year_spans(spans);
      for (Availability& a : availability) {
        for (std::size_t k = 0; k < spans.size(); ++k) {
          // Entries 2010 to 2014 and 2012 to 2016 merge into 2010 to 2016. A measure available
          // from 2013 to 2020 then expects 4 years, 2013 to 2016; counting the entries apart would
          // give 2 + 4 = 6. If 2015 was spent abroad, 3 remain.
          const std::int64_t from = std::max(a.start, spans[k].first);
          const std::int64_t to = std::min(a.end, spans[k].second);
          if (to < from) continue;
          std::uint64_t years = static_cast<std::uint64_t>(to - from + 1);
          if (!d.abroad_years_.empty()) {
            for (std::uint32_t j = d.abroad_begin_[slot]; j < d.abroad_begin_[slot + 1]; ++j) {
              // Cannot fall below zero: the years abroad are distinct and only those inside this
              // overlap are taken off.
              years -= d.abroad_years_[j] >= from && d.abroad_years_[j] <= to ? 1u : 0u;
            }
          }
          a.expected = saturating_add(a.expected, years);
        }
      }
    }
  }

  // Observed person-years: the distinct (person, year) of every measure's rows. A person's
  // entries all share the group and person ids, so one person-year counts once per measure.
  std::vector<std::uint64_t> observed(measures.size(), 0);
  std::vector<std::uint64_t> person_years;
  for (std::uint32_t slot = 0; slot < persons; ++slot) {
    person_years.clear();
    for (std::uint32_t i : d.panel_rows(slot)) {
      const std::int32_t year = panel.year(i);
      if (!d.joins(slot, year)) continue;
      // Packs the measure into the upper 32 bits and the year's bit pattern into the lower 32, so
      // that sorting brings equal pairs together. Converting the year to unsigned first keeps a
      // negative one from spilling into the measure's bits. Shifting right by 32 gives the measure
      // back.
      person_years.push_back(std::uint64_t{measures.of_row(i)} << 32 | static_cast<std::uint32_t>(year));
    }
    std::sort(person_years.begin(), person_years.end());
    const auto last = std::unique(person_years.begin(), person_years.end());
    for (auto it = person_years.begin(); it != last; ++it) ++observed[*it >> 32];
  }

  d.coverage.reserve(d.measures_.size());
  for (const auto& [component, metric] : d.measures_) {
    const std::uint32_t m = measures.of_keys(component, metric);
    // Overrides of this measure changed its entry in place.
    const std::uint64_t exp = availability[availability_of_measure[m]].expected;
    ComponentCoverageRow row;
    row.component = panel.components().text(component);
    row.metric = panel.metrics().text(metric);
    row.expected_person_years = exp;
    row.observed_person_years = observed[m];
    row.coverage_rate = exp == 0 ? 0.0 : static_cast<double>(observed[m]) / static_cast<double>(exp);
    d.coverage.push_back(std::move(row));
  }
  return d;
}

AnalysisDataset build_analysis_dataset_with_config(const ComponentPanel& panel,
                                                   std::span<const AnalysisCohortRow> cohort,
                                                   const study_config::PipelineConfig& config,
                                                   std::span<const ResidencePeriodRow> residence) {
  AnalysisDatasetOptions options = analysis_dataset_options(config);
  options.residence = residence;
  return build_analysis_dataset(panel, cohort, options);
}

// Looks for "price" or "cost" anywhere in the name, so "adm_price" and "proxy_cost" qualify and
// "dispenses" does not. The searched words must be lower-case, since only the metric's letters are
// converted.
bool is_cost_metric(std::string_view metric) noexcept {
  // Lower-case in ASCII only; every other byte stays as it is.
  auto contains = [&](std::string_view word) {
    if (metric.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= metric.size(); ++i) {
      bool match = true;
      for (std::size_t j = 0; j < word.size() && match; ++j) {
        char c = metric[i + j];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        match = c == word[j];
      }
      if (match) return true;
    }
    return false;
  };
  return contains("price") || contains("cost");
}

// Summarises the values of each cost measure over the joined rows, not over the panel's rows.
// Measures come out in the order in which their first cost row is met.
std::vector<CostValidationRow> build_cost_validation(const AnalysisDataset& dataset) {
  const ComponentPanel& panel = dataset.panel();
  MeasureIndex measures(panel);
  const std::vector<bool> cost = cost_metric_keys(panel);
  struct Sums {
    std::uint64_t n = 0;
    std::uint64_t nonzero = 0;
    double sum = 0.0;
    // Infinite starting limits let the first number replace both. A measure holding nothing but
    // NaN keeps them in its output row.
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
  };
  std::vector<std::uint32_t> slot_of_measure(measures.size(), AnalysisDataset::npos);
  std::vector<std::uint32_t> order;  // measures in the order of their first cost row
  std::vector<Sums> sums;
  dataset.for_each_row([&](std::size_t i, std::uint32_t, std::uint32_t) {
    if (!cost[panel.metric_key(i)]) return;
    const std::uint32_t m = measures.of_row(i);
    if (slot_of_measure[m] == AnalysisDataset::npos) {
      slot_of_measure[m] = static_cast<std::uint32_t>(sums.size());
      sums.emplace_back();
      order.push_back(m);
    }
    Sums& s = sums[slot_of_measure[m]];
    const double v = panel.value(i);
    ++s.n;
    // NaN is unequal to zero, so it counts as non-zero; it also turns the sum, and with it the
    // mean, into NaN.
    if (v != 0.0) ++s.nonzero;
    s.sum += v;
    // False only for NaN, which is thus kept out of the minimum and maximum.
    if (v == v) {
      s.min = std::min(s.min, v);
      s.max = std::max(s.max, v);
    }
  });
  std::vector<CostValidationRow> rows;
  rows.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Sums& s = sums[k];
    // At least 1, because a measure gets its sums only when a row of it arrives; the divisions
    // below need no zero check.
    const double n = static_cast<double>(s.n);
    CostValidationRow row;
    row.component = measures.component(order[k]);
    row.metric = measures.metric(order[k]);
    row.total_rows = s.n;
    row.nonzero_rows = s.nonzero;
    row.zero_rows = s.n - s.nonzero;
    row.mean_value = s.sum / n;
    row.min_value = s.min;
    row.max_value = s.max;
    row.zero_share = static_cast<double>(row.zero_rows) / n;
    rows.push_back(std::move(row));
  }
  return rows;
}

DescriptiveGapRow gap_row(std::string_view cohort_type, std::int32_t year, std::string_view metric, double exposed,
                          double unexposed) {
  DescriptiveGapRow row;
  row.cohort_type = cohort_type;
  row.year = year;
  row.metric = metric;
  row.exposed_value = exposed;
  row.unexposed_value = unexposed;
  row.diff = exposed - unexposed;
  // A ratio of 0 also stands for an unexposed value of 0. Exposed 300 against unexposed 200 gives
  // a difference of 100 and a ratio of 1.5.
  row.ratio = unexposed != 0.0 ? exposed / unexposed : 0.0;
  return row;
}

}  // namespace cohort_builder_domain_scd

namespace cohort_builder_domain_scd {

// Tests each distinct metric name once, so that loops over many rows need only a lookup by metric
// key. The result is indexed by this panel's keys and does not fit another panel.
std::vector<bool> cost_metric_keys(const ComponentPanel& panel) {
  std::vector<bool> cost(panel.metrics().size());
  for (std::uint32_t k = 0; k < cost.size(); ++k) cost[k] = is_cost_metric(panel.metrics().text(k));
  return cost;
}

}  // namespace cohort_builder_domain_scd
