#include "cohort_builder_domain_scd/analysis_dataset/descriptive_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tbb/parallel_for.h>

#include "cohort_builder_domain_scd/analysis_dataset/measure_index.hpp"
#include "platform/chacha/chacha.hpp"
#include "study_config/age_bands.hpp"

namespace cohort_builder_domain_scd {

namespace {

constexpr std::string_view kGroups[2] = {"non_scd", "scd"};  // byte order
// Sex labels in byte order: codes 2, 1, absent, any other.
constexpr std::string_view kSexes[4] = {"female", "male", "missing", "other"};

std::size_t sex_index(const std::optional<std::int32_t>& sex) {
  if (!sex) return 2;
  if (*sex == 1) return 1;
  if (*sex == 2) return 0;
  return 3;
}

// 0 for a divisor equal to 0; any other divisor, NaN included, divides.
double divide(double a, double b) { return b == 0.0 ? 0.0 : a / b; }

// Ascending; a comparison with NaN counts as equal.
constexpr auto less_or_nan_equal = [](double a, double b) { return a < b; };

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Person-year totals keyed by (person slot, year, component; the component 0 for a person-year's
// total of every component), kept in the order in which each key first occurs. Each person's totals form a chain from
// the most recent one: a person has a handful of years, and the panel brings a person's rows in runs, so lookups stay
// short and close in memory where a hash table over tens of millions of keys would miss the cache on every row.
class PersonYearTotals {
 public:
  struct Total {
    std::uint32_t slot = 0;
    std::int32_t year = 0;
    std::uint16_t component = 0;
    double value = 0.0;
    std::uint32_t next = kNone;  // the person's previous total
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  explicit PersonYearTotals(std::uint32_t persons) : last_(persons, kNone) {}

  void add(std::uint32_t slot, std::int32_t year, double value, std::uint16_t component = 0) {
    for (std::uint32_t k = last_[slot]; k != kNone; k = totals_[k].next) {
      if (totals_[k].year == year && totals_[k].component == component) {
        totals_[k].value += value;
        return;
      }
    }
    totals_.push_back({slot, year, component, 0.0 + value, last_[slot]});
    last_[slot] = static_cast<std::uint32_t>(totals_.size() - 1);
  }
  std::optional<double> find(std::uint32_t slot, std::int32_t year, std::uint16_t component = 0) const {
    for (std::uint32_t k = last_[slot]; k != kNone; k = totals_[k].next) {
      if (totals_[k].year == year && totals_[k].component == component) return totals_[k].value;
    }
    return std::nullopt;
  }
  const std::vector<Total>& totals() const noexcept { return totals_; }

 private:
  std::vector<Total> totals_;
  std::vector<std::uint32_t> last_;  // per person slot
};

// The four aggregates of one pass.
struct PassAggregates {
  explicit PassAggregates(std::uint32_t persons) : person_years(persons), person_components(persons) {}
  PersonYearTotals person_years;
  PersonYearTotals person_components;  // each person's total per year and component
  // (year, group, component key) to the component's total, in input order of the additions.
  std::unordered_map<std::uint64_t, double> components;
  std::uint64_t last_component_key = std::numeric_limits<std::uint64_t>::max();
  double* last_component = nullptr;

  static std::uint64_t component_key(std::int32_t year, bool scd, std::uint16_t component) {
    return std::uint64_t{static_cast<std::uint32_t>(year)} << 32 | std::uint64_t{scd} << 16 | component;
  }
  void add(std::uint32_t slot, bool scd, std::int32_t year, std::uint16_t component, double value) {
    person_years.add(slot, year, value);
    person_components.add(slot, year, value, component);
    const std::uint64_t key = component_key(year, scd, component);
    if (key != last_component_key) {
      last_component = &components.try_emplace(key, 0.0).first->second;
      last_component_key = key;
    }
    *last_component += value;
  }
};

bool is_scd(const AnalysisCohortRow& row) { return row.scd_is_case.value_or(false); }

// Every person-year at risk that no cost row reached enters its cell with a total of 0, so that
// the person and person-year counts, and every mean per person-year, count the years of
// follow-up, not only the years with costs.
void add_years_at_risk(const AnalysisDataset& dataset, PersonYearTotals& totals) {
  for (std::uint32_t slot = 0; slot < dataset.person_count(); ++slot)
    dataset.for_each_year_at_risk(slot, [&](std::int32_t year) { totals.add(slot, year, 0.0); });
}

// What the tables read of each person's registered cohort row, in a few bytes per person: the
// passes look it up once per cost row, and the cohort rows are a kilobyte each.
struct PersonTraits {
  bool scd = false;
  std::uint8_t sex = 0;  // index into kSexes
  std::optional<cohort_builder_domain::Date> birth;
};

std::vector<PersonTraits> person_traits(const AnalysisDataset& dataset) {
  std::vector<PersonTraits> traits(dataset.person_count());
  for (std::uint32_t slot = 0; slot < traits.size(); ++slot) {
    const AnalysisCohortRow& r = dataset.cohort()[dataset.registered_row(slot)];
    traits[slot] = {is_scd(r), static_cast<std::uint8_t>(sex_index(r.sex)), r.birth_date};
  }
  return traits;
}

std::int32_t year_of(cohort_builder_domain::Date d) { return static_cast<std::int32_t>(int(d.year())); }

// Age-band labels: the distinct band labels, then "outside" and "missing".
struct AgeBandLabels {
  std::vector<study_config::AgeBand> bands;
  std::vector<std::uint32_t> label_of_band;
  std::vector<std::string> labels;
  std::uint32_t outside = 0;
  std::uint32_t missing = 0;

  explicit AgeBandLabels(std::span<const std::string> texts) : bands(study_config::parse_age_bands(texts)) {
    for (const auto& band : bands) label_of_band.push_back(intern(band.label));
    outside = intern("outside");
    missing = intern("missing");
  }
  std::uint32_t intern(std::string_view label) {
    auto it = std::find(labels.begin(), labels.end(), label);
    if (it != labels.end()) return static_cast<std::uint32_t>(it - labels.begin());
    labels.emplace_back(label);
    return static_cast<std::uint32_t>(labels.size() - 1);
  }
  std::uint32_t label(const std::optional<cohort_builder_domain::Date>& birth, std::int32_t year) const {
    if (!birth) return missing;
    const std::int64_t age = std::int64_t{year} - year_of(*birth);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      if (bands[b].lower <= age && (!bands[b].upper || age <= *bands[b].upper)) return label_of_band[b];
    }
    return outside;
  }
};

struct StatsCell {
  std::vector<double> values;
  double denominator = 0.0;
  GroupCostStats stats;
};

// The persons behind a row's costs: those with a non-zero cost, and those whose cost is not the
// other cohort's (a difference under half an øre, the printed precision, is none).
struct Contributors {
  std::uint64_t with_cost = 0;
  std::uint64_t differing = 0;
};
constexpr double kNoDifference = 0.005;
bool differs(double value, std::optional<double> other) {
  return std::fabs(value - other.value_or(0.0)) >= kNoDifference;
}

// The table step of one pass.
// `other`: the "analysis" pass when this is the "full" one, whose rows then count the persons
// differing from it.
void build_pass_tables(std::string_view cohort_type, const AnalysisDataset& dataset,
                       std::span<const PersonTraits> traits, const PassAggregates& agg, const PassAggregates* other,
                       const AnalysisDatasetOptions& options, DescriptiveTables& out) {
  const ComponentPanel& panel = dataset.panel();
  const AgeBandLabels ages(options.age_bands);
  const std::size_t label_count = ages.labels.size();

  // Years in order of first sight; every per-year aggregate is an array over them.
  std::unordered_map<std::int32_t, std::uint32_t> year_ids;
  std::vector<std::int32_t> years;
  auto year_id = [&](std::int32_t year) {
    auto [it, fresh] = year_ids.try_emplace(year, static_cast<std::uint32_t>(years.size()));
    if (fresh) years.push_back(year);
    return it->second;
  };
  const auto& totals = agg.person_years.totals();
  std::vector<std::uint32_t> total_year(totals.size());
  {
    std::int32_t last_year = 0;
    std::uint32_t last_id = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t k = 0; k < totals.size(); ++k) {
      if (last_id == std::numeric_limits<std::uint32_t>::max() || totals[k].year != last_year) {
        last_year = totals[k].year;
        last_id = year_id(last_year);
      }
      total_year[k] = last_id;
    }
  }
  for (const auto& [key, total] : agg.components)
    year_id(static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32)));
  const std::size_t cells = years.size() * 2;

  std::vector<StatsCell> annual(cells);
  std::vector<StatsCell> by_sex(cells * 4);
  std::vector<double> year_total(years.size(), 0.0);
  std::vector<double> group_total(cells, 0.0);
  std::vector<std::uint64_t> age_count(cells * label_count, 0);
  std::vector<double> age_sum(cells * label_count, 0.0);
  std::vector<Contributors> annual_persons(cells);
  std::vector<Contributors> sex_persons(cells * 4);
  std::vector<Contributors> age_persons(cells * label_count);
  const auto count_person = [&](std::size_t cell, std::size_t sex, std::size_t age, bool with_cost, bool differing) {
    for (Contributors* c : {&annual_persons[cell], &sex_persons[cell * 4 + sex], &age_persons[age]}) {
      c->with_cost += with_cost ? 1 : 0;
      c->differing += differing ? 1 : 0;
    }
  };
  for (std::size_t k = 0; k < totals.size(); ++k) {
    const auto& t = totals[k];
    const PersonTraits& person = traits[t.slot];
    const std::size_t cell = total_year[k] * 2 + (person.scd ? 1 : 0);
    annual[cell].values.push_back(t.value);
    year_total[total_year[k]] += t.value;
    const std::size_t age = cell * label_count + ages.label(person.birth, t.year);
    age_count[age] += 1;
    age_sum[age] += t.value;
    by_sex[cell * 4 + person.sex].values.push_back(t.value);
    group_total[cell] += t.value;
    count_person(cell, person.sex, age, t.value != 0.0,
                 other != nullptr && differs(t.value, other->person_years.find(t.slot, t.year)));
  }
  if (other != nullptr) {
    // Person-years of the other cohort only: their whole cost differs.
    for (const auto& t : other->person_years.totals()) {
      const auto y = year_ids.find(t.year);
      if (y == year_ids.end() || agg.person_years.find(t.slot, t.year) || !differs(t.value, std::nullopt)) continue;
      const PersonTraits& person = traits[t.slot];
      const std::size_t cell = y->second * 2 + (person.scd ? 1 : 0);
      count_person(cell, person.sex, cell * label_count + ages.label(person.birth, t.year), false, true);
    }
  }
  std::unordered_map<std::uint64_t, Contributors> component_persons;
  for (const auto& t : agg.person_components.totals()) {
    Contributors& c = component_persons[PassAggregates::component_key(t.year, traits[t.slot].scd, t.component)];
    c.with_cost += t.value != 0.0 ? 1 : 0;
    c.differing +=
        other != nullptr && differs(t.value, other->person_components.find(t.slot, t.year, t.component)) ? 1 : 0;
  }
  if (other != nullptr) {
    for (const auto& t : other->person_components.totals()) {
      if (agg.person_components.find(t.slot, t.year, t.component) || !differs(t.value, std::nullopt)) continue;
      component_persons[PassAggregates::component_key(t.year, traits[t.slot].scd, t.component)].differing += 1;
    }
  }
  const auto differing = [&](const Contributors& c) {
    return other != nullptr ? std::optional<std::uint64_t>(c.differing) : std::nullopt;
  };

  // The statistics of every annual and sex cell, each with its own generator.
  std::vector<StatsCell*> work;
  for (std::size_t cell = 0; cell < cells; ++cell) {
    annual[cell].denominator = year_total[cell / 2];
    if (!annual[cell].values.empty()) work.push_back(&annual[cell]);
    for (std::size_t s = 0; s < 4; ++s) {
      StatsCell& c = by_sex[cell * 4 + s];
      c.denominator = group_total[cell];
      if (!c.values.empty()) work.push_back(&c);
    }
  }
  tbb::parallel_for(std::size_t{0}, work.size(), [&](std::size_t w) {
    StatsCell& c = *work[w];
    c.stats = group_cost_stats(c.values, c.values.size(), c.denominator, options.descriptive_bootstrap);
  });

  std::vector<std::uint32_t> year_order(years.size());
  for (std::uint32_t y = 0; y < year_order.size(); ++y) year_order[y] = y;
  std::sort(year_order.begin(), year_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return years[a] < years[b]; });
  std::vector<std::uint32_t> label_order(label_count);
  for (std::uint32_t l = 0; l < label_count; ++l) label_order[l] = l;
  std::sort(label_order.begin(), label_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return ages.labels[a] < ages.labels[b]; });

  // Annual, annual-by-sex, age-band and gap rows, by year, then group (then sex or band).
  for (std::uint32_t y : year_order) {
    for (std::size_t g = 0; g < 2; ++g) {
      const std::size_t cell = y * 2 + g;
      if (!annual[cell].values.empty()) {
        const GroupCostStats& s = annual[cell].stats;
        out.annual.push_back(DescriptiveAnnualRow{std::string(cohort_type), years[y], std::string(kGroups[g]), s.n, s.n,
                                                  s.total, s.mean, s.mean_per_person, s.median, s.share_of_total,
                                                  s.ci_low, s.ci_high, s.ci_low, s.ci_high,
                                                  annual_persons[cell].with_cost, differing(annual_persons[cell])});
      }
      for (std::size_t sx = 0; sx < 4; ++sx) {
        const StatsCell& c = by_sex[cell * 4 + sx];
        if (c.values.empty()) continue;
        const GroupCostStats& s = c.stats;
        out.annual_sex.push_back(DescriptiveAnnualSexRow{
            std::string(cohort_type), years[y], std::string(kGroups[g]), std::string(kSexes[sx]), s.n, s.n, s.total,
            s.mean, s.mean_per_person, s.median, s.share_of_total, s.ci_low, s.ci_high, s.ci_low, s.ci_high,
            sex_persons[cell * 4 + sx].with_cost, differing(sex_persons[cell * 4 + sx])});
      }
      for (std::uint32_t l : label_order) {
        const std::size_t a = cell * label_count + l;
        if (age_count[a] == 0) continue;
        out.age_band.push_back(DescriptiveAgeBandRow{
            std::string(cohort_type), years[y], std::string(kGroups[g]), ages.labels[l], age_count[a], age_sum[a],
            age_sum[a] / static_cast<double>(age_count[a]), age_persons[a].with_cost, differing(age_persons[a])});
      }
    }
    const StatsCell& scd = annual[y * 2 + 1];
    const StatsCell& non_scd = annual[y * 2];
    if (!scd.values.empty() && !non_scd.values.empty()) {
      const GroupCostStats& e = scd.stats;
      const GroupCostStats& u = non_scd.stats;
      out.gap.push_back(gap_row(cohort_type, years[y], "mean_cost_per_person", e.mean_per_person, u.mean_per_person));
      out.gap.push_back(gap_row(cohort_type, years[y], "mean_cost_per_person_year", e.mean, u.mean));
      out.gap.push_back(gap_row(cohort_type, years[y], "total_cost", e.total, u.total));
    }
  }

  // Component and component-gap rows, by year, then group and component (component gaps: by
  // year, then component).
  struct ComponentTotal {
    std::int32_t year;
    std::uint32_t year_id;
    bool scd;
    std::string_view component;
    double total;
    Contributors persons;
  };
  std::vector<ComponentTotal> components;
  components.reserve(agg.components.size());
  for (const auto& [key, total] : agg.components) {
    const auto year = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
    const auto persons = component_persons.find(key);
    components.push_back({year, year_ids.at(year), ((key >> 16) & 1) != 0,
                          panel.components().text(static_cast<std::uint16_t>(key & 0xFFFF)), total,
                          persons == component_persons.end() ? Contributors{} : persons->second});
  }
  std::sort(components.begin(), components.end(), [](const ComponentTotal& a, const ComponentTotal& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.scd != b.scd) return b.scd;  // "non_scd" first
    return a.component < b.component;
  });
  for (const ComponentTotal& c : components) {
    const StatsCell& row = annual[c.year_id * 2 + (c.scd ? 1 : 0)];
    const double annual_total = row.values.empty() ? 0.0 : row.stats.total;
    const double person_years = row.values.empty() ? 0.0 : static_cast<double>(row.stats.n);
    out.component.push_back(DescriptiveComponentRow{
        std::string(cohort_type), c.year, std::string(kGroups[c.scd]), std::string(c.component), c.total,
        divide(c.total, annual_total), divide(c.total, person_years), c.persons.with_cost, differing(c.persons)});
  }
  std::stable_sort(components.begin(), components.end(), [](const ComponentTotal& a, const ComponentTotal& b) {
    if (a.year != b.year) return a.year < b.year;
    return a.component < b.component;
  });
  for (std::size_t k = 0; k < components.size();) {
    double exposed = 0.0;
    double unexposed = 0.0;
    std::size_t end = k;
    for (; end < components.size() && components[end].year == components[k].year &&
           components[end].component == components[k].component;
         ++end) {
      (components[end].scd ? exposed : unexposed) = components[end].total;
    }
    DescriptiveGapRow gap = gap_row(cohort_type, components[k].year, components[k].component, exposed, unexposed);
    out.component_gap.push_back(DescriptiveComponentGapRow{std::move(gap.cohort_type), gap.year, std::move(gap.metric),
                                                           gap.exposed_value, gap.unexposed_value, gap.diff,
                                                           gap.ratio});
    k = end;
  }
}

}  // namespace

GroupCostStats group_cost_stats(std::span<const double> values, std::uint64_t persons, double denominator,
                                const std::optional<study_config::DescriptiveBootstrapConfig>& bootstrap) {
  GroupCostStats s;
  s.n = values.size();
  for (double v : values) s.total += v;
  if (s.n > 0) {
    std::vector<double> sorted(values.begin(), values.end());
    std::stable_sort(sorted.begin(), sorted.end(), less_or_nan_equal);
    if (s.n % 2 == 1) {
      s.median = sorted[s.n / 2];
    } else {
      const double a = sorted[s.n / 2 - 1];
      const double b = sorted[s.n / 2];
      constexpr double half_max = 8.988465674311579e307;
      s.median = std::abs(a) <= half_max && std::abs(b) <= half_max ? (a + b) * 0.5 : a * 0.5 + b * 0.5;
    }
    s.mean = s.total / static_cast<double>(s.n);
  }
  s.mean_per_person = persons == 0 ? 0.0 : s.total / static_cast<double>(persons);
  s.share_of_total = denominator == 0.0 ? 0.0 : s.total / denominator;

  if (!bootstrap || s.n == 0 || bootstrap->iterations < 2) return s;
  const std::uint64_t b = bootstrap->iterations;
  std::uint64_t seed;
  if (bootstrap->seed) {
    seed = *bootstrap->seed;
  } else {
    std::random_device source;
    seed = std::uint64_t{source()} << 32 | source();
  }
  platform::chacha::ChaCha rng = platform::chacha::chacha12_from_seed(seed);
  std::vector<double> means(b);
  const double n = static_cast<double>(s.n);
  for (std::uint64_t r = 0; r < b; ++r) {
    double sum = 0.0;
    for (std::uint64_t k = 0; k < s.n; ++k) sum += values[rng.uniform_below(s.n)];
    means[r] = sum / n;
  }
  std::stable_sort(means.begin(), means.end(), less_or_nan_equal);
  const std::uint64_t low = std::min(saturating_mul(b, 25) / 1000, b - 1);
  const std::uint64_t upper = saturating_mul(b, 975) / 1000;
  const std::uint64_t high = std::min(upper == 0 ? 0 : upper - 1, b - 1);
  s.ci_low = means[low];
  s.ci_high = means[high];
  return s;
}

DescriptiveTables build_descriptive_tables(const AnalysisDataset& dataset, const AnalysisDatasetOptions& options) {
  DescriptiveTables out;
  const ComponentPanel& panel = dataset.panel();
  const std::vector<bool> cost = cost_metric_keys(panel);
  const std::vector<PersonTraits> traits = person_traits(dataset);

  // "full": every cost row of the panel whose person is in the cohort, without the filter.
  PassAggregates full(dataset.person_count());
  {
    if (dataset.person_count() > 0) {
      for (std::size_t i = 0; i < panel.size(); ++i) {
        if (!cost[panel.metric_key(i)]) continue;
        const std::uint32_t slot = dataset.person_slot(panel.person_key(i));
        if (slot == AnalysisDataset::npos) continue;
        full.add(slot, traits[slot].scd, panel.year(i), panel.component_key(i), panel.value(i));
      }
    }
    add_years_at_risk(dataset, full.person_years);
  }
  // "analysis": every cost row of the dataset; a child with entries in both exposure groups
  // counts the rows of each.
  PassAggregates analysis(dataset.person_count());
  {
    dataset.for_each_row([&](std::size_t i, std::uint32_t, std::uint32_t slot) {
      if (!cost[panel.metric_key(i)]) return;
      analysis.add(slot, traits[slot].scd, panel.year(i), panel.component_key(i), panel.value(i));
    });
    add_years_at_risk(dataset, analysis.person_years);
  }
  build_pass_tables("full", dataset, traits, full, &analysis, options, out);
  build_pass_tables("analysis", dataset, traits, analysis, nullptr, options, out);
  return out;
}

DescriptiveTables build_descriptive_tables_with_config(const AnalysisDataset& dataset,
                                                       const study_config::PipelineConfig& config) {
  return build_descriptive_tables(dataset, analysis_dataset_options(config));
}

}  // namespace cohort_builder_domain_scd
