/*
 * Builds the finished analysis rows by joining to each input the person's cohort-base row,
 * baseline covariates, SCD result, censoring and recorded use before the index date. Lookups that
 * depend on the person alone come first and fill arrays indexed by person; windows, accumulators
 * and output rows are indexed by input, so parallel tasks write separate elements without locks.
 * The windows must be complete before the panel is summed, since the sum reads them, and the sums
 * before the last loop divides them into rates. That loop otherwise looks up and copies, leaving
 * fields unset where a source has no entry.
 */
#include "ingest_flow/cohort/analysis_cohort.hpp"

#include "cohort_builder_common/parallel_memory.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace ingest_flow::cohort {

namespace {

using cohort_builder_domain::ComponentPanel;
using cohort_builder_domain::TextInterner;
using std::chrono::sys_days;

// Both bounds count back from the index date. For an index date of 2020-01-01 they give 2015-01-02
// and, with the gap below, 2019-10-02, a window of 1825 - 91 + 1 = 1735 days.
constexpr long long kLookbackDays = 1825;
constexpr long long kGapDays = 91;

std::optional<Date> shifted(Date date, long long days) {
  // The sum is done on a day count, so month lengths and leap days come out right: 2020-03-01
  // shifted by -1 is 2020-02-29.
  const Date out{sys_days(date) + std::chrono::days(days)};
  if (!out.ok()) return std::nullopt;
  return out;
}

// Which accumulator a panel row feeds.
enum class UseKind : std::uint8_t { None, Proxy, Counted, BedDays };

// Component and metric are matched together, because one component can feed several accumulators.
struct KindRule {
  std::string_view component;
  std::string_view metric;
  UseKind kind;
};
// proxy_lpr shows why the pair decides: its proxy_index goes to the proxy sum, its contacts and
// episodes to the counted sum and its bed_days to the bed days. A pair that is not listed feeds
// nothing. The array length is part of the type, so a new rule also needs a larger number here.
constexpr std::array<KindRule, 10> kKindRules = {{
    {"proxy_lpr", "proxy_index", UseKind::Proxy},
    {"proxy_lmdb", "proxy_index", UseKind::Proxy},
    {"proxy_primary_sector", "proxy_index", UseKind::Proxy},
    {"lmdb", "dispenses", UseKind::Counted},
    {"hospital_drugs", "dispenses", UseKind::Counted},
    {"proxy_lpr", "contacts", UseKind::Counted},
    {"proxy_lpr", "episodes", UseKind::Counted},
    {"primary_sector", "contacts", UseKind::Counted},
    {"primary_sector", "services", UseKind::Counted},
    {"proxy_lpr", "bed_days", UseKind::BedDays},
}};

// The kind of every (component key, metric key) pair of the panel, row-major by component.
class KindTable {
 public:
  // Resolving the rule names to keys once here lets the row loops classify a panel row with one
  // array read instead of text comparisons. Pairs without a rule keep None.
  explicit KindTable(const ComponentPanel& panel) : metrics_(panel.metrics().size()) {
    kinds_.assign(panel.components().size() * metrics_, UseKind::None);
    for (const KindRule& rule : kKindRules) {
      const std::uint32_t c = panel.components().find(rule.component);
      const std::uint32_t m = panel.metrics().find(rule.metric);
      // A rule whose component or metric does not occur in this panel is skipped; without the
      // test, npos would be used as an array index.
      if (c != TextInterner::npos && m != TextInterner::npos) kinds_[c * metrics_ + m] = rule.kind;
    }
  }
  // Both keys must come from the panel the table was built for, since neither is checked against
  // the table's size.
  UseKind kind(std::uint32_t component, std::uint32_t metric) const { return kinds_[component * metrics_ + metric]; }

 private:
  std::size_t metrics_;
  std::vector<UseKind> kinds_;
};

// The running sums of one input. The flags are kept beside the sums because a sum of 0 can come
// from real rows, and that must stay distinct from having no rows.
struct Accumulators {
  double proxy = 0.0;
  double counted = 0.0;
  double bed_days = 0.0;
  bool proxy_seen = false;
  bool counted_seen = false;
  bool bed_days_seen = false;

  void add(UseKind kind, double value) {
    switch (kind) {
      case UseKind::Proxy:
        proxy += value;
        proxy_seen = true;
        break;
      case UseKind::Counted:
        counted += value;
        counted_seen = true;
        break;
      case UseKind::BedDays:
        bed_days += value;
        bed_days_seen = true;
        break;
      case UseKind::None:
        break;
    }
  }
  PreindexUse result() const {
    PreindexUse u;
    // The choice goes by whether a proxy row was seen, not by its size, and the two sums are never
    // added together. With a proxy sum of 0 and a counted sum of 12 the total is 0; with no proxy
    // row it is 12; with neither it stays absent.
    if (proxy_seen)
      u.util_total = proxy;
    else if (counted_seen)
      u.util_total = counted;
    if (bed_days_seen) u.hosp_days = bed_days;
    return u;
  }
};

// The share of calendar year `year` inside [lower, upper]; 0 when none of it is, or the year
// has no valid dates.
double year_fraction(std::int32_t year, sys_days lower, sys_days upper) {
  using namespace std::chrono;
  // Tested on the plain integer first, because a number outside this range cannot be held by
  // std::chrono::year.
  if (year < static_cast<int>(std::chrono::year::min()) || year > static_cast<int>(std::chrono::year::max()))
    return 0.0;
  const year_month_day jan1{std::chrono::year{year}, January, day{1}};
  const year_month_day dec31{std::chrono::year{year}, December, day{31}};
  if (!jan1.ok() || !dec31.ok()) return 0.0;
  const sys_days first = std::max(lower, sys_days(jan1));
  const sys_days last = std::min(upper, sys_days(dec31));
  // The year lies wholly before or after the interval. Leaving here keeps the overlap below from
  // becoming zero or negative.
  if (last < first) return 0.0;
  // The +1 counts both end days. For the window 2015-01-02 to 2019-10-02, the year 2019 overlaps
  // on 275 days and gives 275 / 365 = 0.753, while 2016 lies wholly inside and gives 366 / 366 =
  // 1.
  const double overlap = static_cast<double>((last - first).count() + 1);
  const double length = static_cast<double>((sys_days(dec31) - sys_days(jan1)).count() + 1);
  return overlap / length;
}

// Copies the viewed text into a string, so the output row does not depend on the storage behind
// the view. An absent value stays absent rather than becoming an empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The positions 0..n-1 grouped by their key (below `keys`; npos leaves a position out): the
// positions of key k are at[first[k] .. first[k + 1]), in position order.
struct KeyGroups {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> at;
};
// A counting sort in two passes. It calls key_of twice for each position, so key_of must give the
// same answer both times. With 3 keys and positions keyed 2, 0, 2, first becomes 0, 1, 1, 3 and at
// becomes 1, 0, 2.
template <class KeyOf>
KeyGroups group_by_key(std::size_t keys, std::size_t n, KeyOf&& key_of) {
  KeyGroups g{std::vector<std::uint32_t>(keys + 1, 0), {}};
  for (std::size_t i = 0; i < n; ++i) {
    // Counts are stored one slot to the right, so the running sum below turns them directly into
    // the start of each group.
    if (const std::uint32_t k = key_of(i); k != TextInterner::npos) ++g.first[k + 1];
  }
  for (std::size_t k = 0; k < keys; ++k) g.first[k + 1] += g.first[k];
  g.at.resize(g.first[keys]);
  // A separate write cursor per key, so that first keeps the group starts while the groups are
  // filled.
  std::vector<std::uint32_t> next(g.first.begin(), g.first.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::uint32_t k = key_of(i); k != TextInterner::npos) g.at[next[k]++] = static_cast<std::uint32_t>(i);
  }
  return g;
}

// The use of every input in its window: each panel row of a person is shared out over that
// person's inputs. Persons are independent, so they are spread over the pool; each input still
// adds its rows in panel order, as one pass over the panel would.
void accumulate_preindex_use(const ComponentPanel& panel, std::span<const CohortInputRow> inputs,
                             const CohortPersons& persons, std::span<const std::uint32_t> panel_key_of,
                             std::span<const PreindexWindow> windows, std::span<Accumulators> use) {
  const std::size_t keys = panel.persons().size();
  const KindTable kinds(panel);
  // Inputs of panel person k: inputs_at[input_first[k] .. input_first[k + 1]), in input order.
  const KeyGroups input_groups = group_by_key(keys, inputs.size(), [&](std::size_t i) {
    // An input is left out when its person is not in the panel (npos) or when it has no window.
    // This is what makes it valid to dereference both bounds in the summing loop, as
    // preindex_window sets them together.
    const std::uint32_t k = panel_key_of[persons.of_input[i]];
    return windows[i].lower ? k : TextInterner::npos;
  });
  const std::vector<std::uint32_t>& input_first = input_groups.first;
  const std::vector<std::uint32_t>& inputs_at = input_groups.at;
  // The panel rows that feed an input, by person: rows_at[row_first[k] .. row_first[k + 1]), in
  // panel order.
  const KeyGroups row_groups = group_by_key(keys, panel.size(), [&](std::size_t r) {
    const std::uint32_t k = panel.person_key(r);
    // The test for inputs comes first, so rows of people outside the cohort are dropped without
    // looking up their kind.
    const bool feeds = input_first[k] != input_first[k + 1] &&
                       kinds.kind(panel.component_key(r), panel.metric_key(r)) != UseKind::None;
    return feeds ? k : TextInterner::npos;
  });
  const std::vector<std::uint32_t>& row_first = row_groups.first;
  const std::vector<std::uint32_t>& rows_at = row_groups.at;
  // Tasks split the keys, and each input sits in the group of one key, so no two tasks add to the
  // same accumulator. The fixed panel order within a person also keeps the floating-point sums the
  // same however the range is split.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys, 1024), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t k = range.begin(); k != range.end(); ++k) {
      for (std::uint32_t x = row_first[k]; x < row_first[k + 1]; ++x) {
        const std::uint32_t r = rows_at[x];
        const UseKind kind = kinds.kind(panel.component_key(r), panel.metric_key(r));
        for (std::uint32_t j = input_first[k]; j < input_first[k + 1]; ++j) {
          const PreindexWindow& w = windows[inputs_at[j]];
          const double fraction = year_fraction(panel.year(r), sys_days(*w.lower), sys_days(*w.upper));
          // A row outside the window must not reach add at all: adding 0 would still set the seen
          // flag and turn an absent numerator into 0. Written this way, the test also skips a
          // fraction that is not a number.
          if (!(fraction > 0.0)) continue;
          // The yearly value is taken as spread evenly over the year: a value of 10 for 2019 with
          // a fraction of 0.753 adds 7.53.
          use[inputs_at[j]].add(kind, fraction * panel.value(r));
        }
      }
    }
  });
}

}  // namespace

PreindexWindow preindex_window(const CohortInputRow& input, std::optional<Date> birth_date,
                               std::uint8_t baseline_years) {
  PreindexWindow w;
  const auto far = shifted(input.index_date, -kLookbackDays);
  const auto near = shifted(input.index_date, -kGapDays);
  if (far && near) {
    Date lower = input.baseline_start ? std::max(*input.baseline_start, *far) : *far;
    // Kept from before the birth cut, so that the flag below can tell a window shortened by birth
    // from one set by the baseline or the day limits.
    const Date nominal_lower = lower;
    if (birth_date) lower = std::max(lower, *birth_date);
    const Date upper = input.baseline_end ? std::min(*input.baseline_end, *near) : *near;
    // A child born after the upper bound has no day to observe, so both bounds stay absent and the
    // observed years stay 0. Equal bounds are a valid window of one day.
    if (!(sys_days(upper) < sys_days(lower))) {
      w.lower = lower;
      w.upper = upper;
      // For an index date of 2020-01-01 and birth on 2018-01-01 the window runs to 2019-10-02: 640
      // days, or 1.75 years.
      w.observed_years = static_cast<double>((sys_days(upper) - sys_days(lower)).count() + 1) / 365.25;
    }
    // A birth date equal to the nominal lower bound cuts nothing and does not set the flag.
    w.truncated = baseline_years > 0 && (!w.lower || nominal_lower < lower);
  } else {
    w.truncated = baseline_years > 0;
  }
  return w;
}

std::vector<AnalysisCohortRow> build_cohort_analysis_rows(
    const PipelineConfig& config, std::span<const CohortInputRow> inputs, std::span<const CohortInputFlags> flags,
    const ComponentPanel& panel, std::span<const CohortCensoringRow> censoring, const CohortPersons& persons,
    std::span<const CohortBaseRow> person_rows, std::span<const ScdResultRow> scd_results, const RowIndex& scd_index,
    std::vector<BackgroundRegisterLoad>* background_loads) {
  // The shorter of the two parallel spans sets the number of output rows.
  const std::size_t n = std::min(inputs.size(), flags.size());
  const std::uint8_t baseline_years = config.cohort.baseline_years;
  // Gives null both for an unknown person and for one without a usable cohort-base row. The npos
  // test must stay first, as it guards the read of latest_row.
  auto row_of_person = [&](std::uint32_t p) -> const CohortBaseRow* {
    return p == CohortPersons::npos || persons.latest_row[p] == CohortPersons::npos ? nullptr : &person_rows[p];
  };

  // Covariates per person with a cohort-base row, from the person's last input.
  constexpr std::uint32_t kNone = CohortPersons::npos;
  // Maps a person to a position in wanted, which is also the position in the covariates result.
  // The two must keep the same order, or people would get each other's covariates.
  std::vector<std::uint32_t> covariates_of(persons.size(), kNone);
  std::vector<std::uint32_t> wanted;
  for (std::uint32_t p = 0; p < persons.size(); ++p) {
    if (row_of_person(p) == nullptr) continue;
    covariates_of[p] = static_cast<std::uint32_t>(wanted.size());
    wanted.push_back(persons.last_input[p]);
  }
  // Two ways to reach a cohort-base row: by input position and by identifier. An identifier that
  // is not in the cohort gives null through npos.
  const CovariatePersons covariate_persons{inputs, [&](std::size_t i) { return row_of_person(persons.of_input[i]); },
                                           [&](std::string_view id) { return row_of_person(persons.find(id)); }};
  const std::vector<BaselineCovariates> covariates =
      baseline_covariates_of(config, covariate_persons, wanted, background_loads);

  // Per person: the SCD result row and the panel's key.
  std::vector<const ScdResultRow*> scd_of(persons.size(), nullptr);
  std::vector<std::uint32_t> panel_key_of(persons.size(), TextInterner::npos);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, persons.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t p = r.begin(); p != r.end(); ++p) {
                        if (const auto it = scd_index.find(persons.ids[p]); it != scd_index.end())
                          scd_of[p] = &scd_results[it->second];
                        if (!panel.empty()) panel_key_of[p] = panel.persons().find(persons.ids[p]);
                      }
                    });

  std::vector<PreindexWindow> windows(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const CohortBaseRow* base = row_of_person(persons.of_input[i]);
      // Without a cohort-base row there is no birth date, so the window is not cut at birth.
      windows[i] = preindex_window(inputs[i], base ? base->birth_date : std::nullopt, baseline_years);
    }
  });
  std::vector<Accumulators> use(n);
  // With an empty panel the accumulators stay untouched, and the use columns come out absent
  // rather than 0.
  if (!panel.empty()) accumulate_preindex_use(panel, inputs, persons, panel_key_of, windows, use);

  std::vector<AnalysisCohortRow> rows;
  cohort_builder_common::reserve_prefaulted(rows, n);
  // Elements must exist before the parallel loop, which assigns by index and never appends; this
  // also keeps the rows in input order.
  rows.resize(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const CohortInputRow& in = inputs[i];
      const CohortInputFlags& f = flags[i];
      const std::uint32_t p = persons.of_input[i];
      AnalysisCohortRow& row = rows[i];
      row.person_id = in.person_id;
      row.index_date = in.index_date;
      row.exposure_date = in.exposure_date;
      // The two flags come from different places and are not opposites: under the strict rule an
      // input with an exposure date but too low a severity is neither exposed nor unexposed.
      row.exposed = f.exposed;
      row.unexposed = in.unexposed;
      row.diagnosis_group = in.diagnosis_group;
      // Taken from the input, not from the flags, where a missing severity has already become
      // Unknown. Here it stays absent.
      if (in.severity) row.severity = std::string(severity_text(*in.severity));
      row.baseline_start = in.baseline_start;
      row.baseline_end = in.baseline_end;
      if (const CohortBaseRow* base = row_of_person(p)) {
        row.sex = base->sex;
        row.birth_date = base->birth_date;
        row.municipality = base->municipality;
        row.region = base->region;
        row.family_id = base->family_id;
        row.mother_id = base->mother_id;
        row.father_id = base->father_id;
      }
      if (covariates_of[p] != kNone) {
        const BaselineCovariates& c = covariates[covariates_of[p]];
        row.cohabitation_group = std::string(c.cohabitation_group);
        row.ethnicity_group = std::string(c.ethnicity_group);
        row.parent_education_group = std::string(c.parent_education_group);
        row.parent_socio_group = std::string(c.parent_socio_group);
        row.gest_age_cat = owned(c.gest_age_cat);
        row.birth_weight_cat = owned(c.birth_weight_cat);
        row.parity_cat = owned(c.parity_cat);
        row.multiple_birth = owned(c.multiple_birth);
        row.maternal_age_birth = c.maternal_age_birth;
        row.maternal_age_birth_group = owned(c.maternal_age_birth_group);
        row.apgar_cat = owned(c.apgar_cat);
      }
      const PreindexWindow& w = windows[i];
      const PreindexUse u = use[i].result();
      row.preindex_util_total_numerator = u.util_total;
      row.preindex_hosp_days_numerator = u.hosp_days;
      row.baseline_observed_person_years = w.observed_years;
      // A rate needs both a numerator and observed time, which also rules out dividing by zero. A
      // use of 9.5 over 4.75 observed years gives 2 per year.
      if (u.util_total && w.observed_years > 0.0) row.preindex_util_total_rate = *u.util_total / w.observed_years;
      if (u.hosp_days && w.observed_years > 0.0) row.preindex_hosp_days_rate = *u.hosp_days / w.observed_years;
      row.truncated_lookback_flag = w.truncated;
      if (const ScdResultRow* scd = scd_of[p]) {
        row.scd_first_date = scd->first_scd_date;
        row.scd_first_chapter = scd->first_scd_chapter;
        row.scd_is_case = scd->is_scd;
      }
      // Looked up through the person's last input, so a person with several inputs has the same
      // censoring on each of those rows.
      if (const CohortCensoringRow* c = censoring_of_input(censoring, persons, i)) {
        row.censor_date = c->censor_date;
        row.censor_reason = std::string(censor_reason_text(c->censor_reason));
        row.death_date = c->death_date;
        row.emigration_date = c->emigration_date;
        row.is_resident_eligible = c->eligible_resident;
      }
    }
  });
  return rows;
}

}  // namespace ingest_flow::cohort
