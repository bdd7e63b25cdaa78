// The cost figures of the tables that count person-years, read as relations among the costs of the
// cells of the person-years' cross (person_year_cells.hpp): a total is the sum of its cells' costs,
// a mean that sum over the count of the person-years it divides by, a share or ratio one sum over
// another, a gap table's difference one sum less another.
#include "artifact_registry/artifact_names.hpp"
#include "pipeline_runner/release/person_year_cells.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "platform/lp/lp.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace pipeline_runner::person_year_cells {

namespace names = artifact_registry::names;

namespace {

using Kind = MoneyCross::Kind;

constexpr std::string_view kGap = "descriptive_gap_by_scd.csv";
constexpr std::string_view kComponentGap = "descriptive_component_gap_by_scd.csv";
static_assert(kGap.starts_with(names::kDescriptiveGapByScd) &&
              kComponentGap.starts_with(names::kDescriptiveComponentGapByScd));

bool few(double persons, std::uint64_t min_cell) {
  return persons >= 0.5 && persons <= static_cast<double>(min_cell) + 0.5;
}

Spec without(const Spec& spec, std::string_view field) {
  Spec out;
  for (const auto& entry : spec) {
    if (entry.first != field) out.push_back(entry);
  }
  return out;
}

Spec with(Spec spec, std::string_view field, std::vector<std::string> values) {
  spec.emplace_back(std::string(field), std::move(values));
  return spec;
}

// The descriptive tables: a row's total, its means over its own count (the component table's over
// the group's persons of the year) and its share of the total its split shares out; the costs of
// rows over few persons with a cost, and of the full cohort's rows whose persons differ from the
// analysis cohort's in few.
void read_descriptive(DeclaredScreen& s, std::string_view file, std::uint64_t min_cell, CostReading& out) {
  const bool by_sex = file == kAnnualBySex;
  const bool by_age = file == kAgeBands;
  const bool components = file == kComponents;
  out.rank = by_sex ? 1 : by_age ? 2 : components ? 3 : 0;
  // The analysis row of each row's labels, for the full cohort's rest.
  const auto labels = [&](std::size_t row) {
    std::string key;
    for (const char* c : {"year", "group", "sex", "age_band", "component"}) {
      key.append(s.label_in(row, c));
      key.push_back('\x1f');
    }
    return key;
  };
  std::map<std::string, std::size_t> analysis_rows;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    if (s.label_in(row, "cohort_type") == "analysis") analysis_rows.emplace(labels(row), row);
  }
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string_view cohort = s.label_in(row, "cohort_type");
    const auto parts = cohort_parts(cohort);
    if (!parts) continue;
    Spec spec = {{std::string(kPart), *parts},
                 {std::string(kYear), one(s.label_in(row, "year"))},
                 {std::string(kGroup), one(s.label_in(row, "group"))}};
    const Spec group_of_year = spec;
    if (by_sex) spec.emplace_back(std::string(kSex), one(s.label_in(row, "sex")));
    if (by_age) spec.emplace_back(std::string(kAgeBand), one(s.label_in(row, "age_band")));
    const CostSpec cost{spec, components ? std::string(s.label_in(row, "component")) : std::string()};
    const Spec per = components ? group_of_year : spec;
    const auto total = s.cell_in(row, "total_cost");
    if (total) out.figures.push_back({Kind::total, *total, cost, {}, {}, {}});
    for (const char* column : {"mean_cost", "mean_cost_per_person"}) {
      if (const auto mean = s.cell_in(row, column)) out.figures.push_back({Kind::mean, *mean, cost, {}, per, {}});
    }
    // A share of what its split shares out: the year's groups, the group's sexes, the group's
    // components.
    if (const auto share = s.cell_in(row, "share_of_total")) {
      const CostSpec of{without(spec, by_sex ? kSex : kGroup), {}};
      if (!by_age) out.figures.push_back({Kind::ratio, *share, cost, of, {}, {}});
    }
    if (const auto share = s.cell_in(row, "share_of_group")) {
      out.figures.push_back({Kind::ratio, *share, cost, {group_of_year, {}}, {}, {}});
    }
    if (!total) continue;
    const auto value = s.held_value(*total);
    if (!value) continue;
    std::vector<std::string> along;
    for (const char* c : {"year", "group", "sex", "age_band", "component"}) along.emplace_back(s.label_in(row, c));
    if (const auto with_cost = s.cell_in(row, "persons_with_cost")) {
      const double persons = s.value_of(*with_cost);
      if (few(persons, min_cell)) {
        out.targets.push_back({*total, cost, *value, persons, kRouteCostOfFew, {std::string(cohort)}, along});
      }
    }
    const auto differing = s.cell_in(row, "persons_differing_from_analysis");
    const auto analysis = analysis_rows.find(labels(row));
    if (cohort != "full" || !differing || analysis == analysis_rows.end()) continue;
    const double persons = s.value_of(*differing);
    const auto analysis_total = s.cell_in(analysis->second, "total_cost");
    if (!few(persons, min_cell) || !analysis_total) continue;
    const double rest = *value - s.held_value(*analysis_total).value_or(*value);
    if (std::fabs(rest) < 0.005) continue;
    out.targets.push_back({*total,
                           {with(without(spec, kPart), kPart, one(kFullOnly)), cost.component},
                           rest,
                           persons,
                           kRouteCostFullLessAnalysis,
                           {std::string(cohort)},
                           std::move(along)});
  }
}

// The gap tables set the SCD group's costs beside the other group's: each value, their difference
// and their ratio.
void read_gap(DeclaredScreen& s, bool by_component, CostReading& out) {
  out.rank = by_component ? 5 : 4;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const auto parts = cohort_parts(s.label_in(row, "cohort_type"));
    if (!parts) continue;
    const Spec year = {{std::string(kPart), *parts}, {std::string(kYear), one(s.label_in(row, "year"))}};
    const Spec exposed = with(year, kGroup, one("scd"));
    const Spec unexposed = with(year, kGroup, one("non_scd"));
    const std::string component = by_component ? std::string(s.label_in(row, "component")) : std::string();
    const CostSpec a{exposed, component};
    const CostSpec b{unexposed, component};
    const std::string_view metric = by_component ? "total_cost" : s.label_in(row, "metric");
    const bool totals = metric == "total_cost";
    if (!totals && metric != "mean_cost_per_person_year" && metric != "mean_cost_per_person") continue;
    const char* const columns[] = {by_component ? "exposed_total" : "exposed_value",
                                   by_component ? "unexposed_total" : "unexposed_value", "diff", "ratio"};
    const Kind kinds[] = {totals ? Kind::total : Kind::mean, totals ? Kind::total : Kind::mean,
                          totals ? Kind::difference : Kind::mean_difference, totals ? Kind::ratio : Kind::mean_ratio};
    // A ratio over the other group's nothing is written as 0: it says that group's costs are 0.
    const auto divisor = s.cell_in(row, columns[1]);
    const bool over_nothing = divisor && s.held_value(*divisor) == 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto cell = s.cell_in(row, columns[k]);
      if (!cell) continue;
      if (k == 3 && over_nothing) {
        out.figures.push_back({Kind::total, *cell, b, {}, {}, {}});
        continue;
      }
      const bool second_only = k == 1;
      CostReading::Figure f{kinds[k], *cell, second_only ? b : a, {}, {}, {}};
      if (k >= 2) f.second = b;
      if (!totals) {
        f.per_first = second_only ? unexposed : exposed;
        if (k >= 2) f.per_second = unexposed;
      }
      out.figures.push_back(std::move(f));
    }
  }
}

// The model calibration's observed mean over a subgroup's model rows; a subgroup of few rows
// (the calibration leaves small ones out) has a cost over few persons.
void read_calibration(DeclaredScreen& s, std::uint64_t min_cell, CostReading& out) {
  out.rank = 6;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const auto mean = s.cell_in(row, "mean_observed");
    const auto n = s.cell_in(row, "n");
    auto spec = calibration_subgroup(s.label_in(row, "subgroup_type"), s.label_in(row, "subgroup"));
    if (!mean || !spec) continue;
    out.figures.push_back({Kind::mean, *mean, {*spec, {}}, {}, *spec, {}});
    const auto value = s.held_value(*mean);
    if (n && value && few(s.value_of(*n), min_cell)) {
      out.targets.push_back({*mean,
                             {*spec, {}},
                             *value * s.value_of(*n),
                             s.value_of(*n),
                             kRouteCostOfFewRows,
                             {std::string(s.label_in(row, "model")), std::string(s.label_in(row, "subgroup_type"))},
                             {std::string(s.label_in(row, "subgroup"))}});
    }
  }
}

// Cost validation: a component's mean over the analysis cohort's person-years with its rows; a
// component with a cost in few of them has a cost over few persons.
void read_cost_validation(DeclaredScreen& s, std::uint64_t min_cell, CostReading& out) {
  out.rank = 7;
  const Spec analysis = {{std::string(kPart), one(kAnalysis)}};
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string component(s.label_in(row, "component"));
    const auto mean = s.cell_in(row, "mean_value");
    if (!mean) continue;
    const CostSpec cost{analysis, component};
    out.figures.push_back({Kind::mean, *mean, cost, {}, component_presence(component, {kZero, kCost}, true), {}});
    const auto rows = s.cell_in(row, "total_rows");
    const auto with_cost = s.cell_in(row, "nonzero_rows");
    const auto value = s.held_value(*mean);
    if (rows && with_cost && value && few(s.value_of(*with_cost), min_cell)) {
      out.targets.push_back(
          {*mean, cost, *value * s.value_of(*rows), s.value_of(*with_cost), kRouteCostOfFewRows, {}, {component}});
    }
  }
}

// The Bayesian model's observed mean over the rows it used.
void read_mtp_summary(DeclaredScreen& s, CostReading& out) {
  out.rank = 8;
  const Spec used = {{std::string(kPart), one(kAnalysis)}};
  for (std::size_t row = 0; row < s.rows(); ++row) {
    if (s.label_in(row, "metric") != "ppc_observed_mean") continue;
    if (const auto cell = s.cell_in(row, "value")) out.figures.push_back({Kind::mean, *cell, {used, {}}, {}, used, {}});
  }
}

// ---- the amounts ------------------------------------------------------------------------------

class Amounts {
 public:
  Amounts(const Cross& cross, std::vector<std::string> components) : cross_(cross), components_(std::move(components)) {
    if (components_.empty()) components_.emplace_back();
    const auto cliques = cross.cliques();
    base_.assign(cliques.size(), kNone);
    base_[0] = 0;
    count_ = cliques[0].size * components_.size();
    for (std::size_t c = 1; c < cliques.size(); ++c) {
      // A component's rows have no cost of their own: the root's components hold it.
      if (cross.field_at(cliques[c].fields[cliques[c].shared]).name.starts_with(kComponentPrefix)) continue;
      base_[c] = count_;
      count_ += cliques[c].size;
    }
  }
  std::size_t count() const { return count_; }
  bool costed(std::size_t clique) const { return base_[clique] != kNone; }
  // The amounts of each cell of the cross.
  std::vector<std::vector<std::size_t>> of_cells() const {
    std::vector<std::vector<std::size_t>> out(cross_.cells());
    const auto cliques = cross_.cliques();
    for (std::size_t c = 0; c < cliques.size(); ++c) {
      if (!costed(c)) continue;
      for (std::size_t k = 0; k < cliques[c].size; ++k) {
        auto& amounts = out[cliques[c].offset + k];
        if (c == 0) {
          for (std::size_t m = 0; m < components_.size(); ++m) amounts.push_back(k * components_.size() + m);
        } else {
          amounts.push_back(base_[c] + k);
        }
      }
    }
    return out;
  }

  // The amounts of a cost; none when the cross does not hold it.
  std::optional<std::vector<std::size_t>> of(const CostSpec& cost) const {
    const auto margin = cross_.margin(cost.spec);
    if (!margin) return std::nullopt;
    const auto clique = cross_.clique_for({&*margin});
    if (!clique || !costed(*clique)) return std::nullopt;
    return of(*margin, *clique, cost.component);
  }
  std::optional<std::vector<std::size_t>> of(const Margin& margin, std::size_t clique,
                                             const std::string& component) const {
    std::vector<std::size_t> ks;
    for (std::size_t k = 0; k < components_.size(); ++k) {
      if (component.empty() || components_[k] == component) ks.push_back(k);
    }
    if (ks.empty() || (clique != 0 && !component.empty())) return std::nullopt;
    const std::size_t offset = cross_.cliques()[clique].offset;
    std::vector<std::size_t> out;
    for (std::size_t cell : cross_.cells_of(margin, clique)) {
      if (clique != 0) {
        out.push_back(base_[clique] + cell - offset);
        continue;
      }
      for (std::size_t k : ks) out.push_back((cell - offset) * components_.size() + k);
    }
    std::ranges::sort(out);
    return out;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const Cross& cross_;
  std::vector<std::string> components_;
  std::vector<std::size_t> base_;
  std::size_t count_ = 0;
};

// The figure as constraints at its true value (a little room for the sums of doubles), where the
// counts it divides by are known; none where they are not.
std::vector<platform::lp::Constraint> at_truth(const MoneyCross::Figure& f,
                                               const std::map<std::vector<std::size_t>, double>& counts) {
  const double room = 1e-6 * std::max(1.0, std::fabs(f.value));
  const auto count = [&](const std::vector<std::size_t>& per) -> std::optional<double> {
    const auto it = counts.find(per);
    if (it == counts.end() || it->second < 0.5) return std::nullopt;
    return it->second;
  };
  // first <= (ratio + room) x second and first >= (ratio - room) x second.
  const auto ratio = [&](double r) {
    return std::vector<platform::lp::Constraint>{
        {joined_terms(lp_terms(f.first, 1.0), lp_terms(f.second, -(r + room))), -platform::lp::kInfinity, 0.0},
        {joined_terms(lp_terms(f.first, 1.0), lp_terms(f.second, -(r - room))), 0.0, platform::lp::kInfinity}};
  };
  switch (f.kind) {
    case Kind::total:
      return {{lp_terms(f.first, 1.0), f.value - room, f.value + room}};
    case Kind::difference:
      return {{joined_terms(lp_terms(f.first, 1.0), lp_terms(f.second, -1.0)), f.value - room, f.value + room}};
    case Kind::ratio:
      return ratio(f.value);
    case Kind::mean: {
      const auto n = count(f.per_first);
      if (!n) return {};
      return {{lp_terms(f.first, 1.0), (f.value - room) * *n, (f.value + room) * *n}};
    }
    case Kind::mean_difference: {
      const auto n1 = count(f.per_first);
      const auto n2 = count(f.per_second);
      if (!n1 || !n2) return {};
      return {
          {joined_terms(lp_terms(f.first, 1.0 / *n1), lp_terms(f.second, -1.0 / *n2)), f.value - room, f.value + room}};
    }
    case Kind::mean_ratio: {
      const auto n1 = count(f.per_first);
      const auto n2 = count(f.per_second);
      if (!n1 || !n2) return {};
      return ratio(f.value * *n1 / *n2);
    }
  }
  return {};
}

// The figure a table's fit fails at: the first whose rows, with those of the figures before it, no
// costs meet. The program holds the rows of every figure from `before` on, figure k's ending at
// `ends[k]`; it is left holding some of them.
std::size_t first_misfit(platform::lp::Problem& program, std::size_t before, std::span<const std::size_t> ends) {
  const std::vector<platform::lp::Constraint> rows(program.constraints.begin() + static_cast<std::ptrdiff_t>(before),
                                                   program.constraints.end());
  const auto keep = [&](std::size_t figures_end) {
    program.constraints.resize(before);
    program.constraints.insert(program.constraints.end(), rows.begin(),
                               rows.begin() + static_cast<std::ptrdiff_t>(figures_end - before));
  };
  // The figures up to `high` do not fit; those before `low` do.
  std::size_t low = 0;
  std::size_t high = ends.size() - 1;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    keep(ends[mid]);
    if (fit_at_truth(program) == TruthFit::does_not_fit) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

// The masked costs of one line of a table: targets of one route whose fixed labels agree and whose
// other labels differ in one place (a year series, a cell beside its neighbour). `placed[i]`: the
// place in `out.targets` of target i, none where the cross does not hold it.
void add_lines(std::span<const CostReading::Target> targets, std::span<const std::optional<std::size_t>> placed,
               MoneyCross& out) {
  std::size_t places = 0;
  for (const CostReading::Target& t : targets) places = std::max(places, t.along.size());
  for (std::size_t p = 0; p < places; ++p) {
    std::map<std::vector<std::string>, std::vector<std::size_t>> lines;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const CostReading::Target& t = targets[i];
      if (t.along.size() <= p || !placed[i]) continue;
      std::vector<std::string> key = {std::string(t.route)};
      key.insert(key.end(), t.fixed.begin(), t.fixed.end());
      key.emplace_back("\x1f");
      for (std::size_t q = 0; q < t.along.size(); ++q) key.push_back(q == p ? std::string("\x1e") : t.along[q]);
      lines[std::move(key)].push_back(*placed[i]);
    }
    for (auto& [key, members] : lines) {
      if (members.size() >= 2) out.lines.push_back({std::move(members)});
    }
  }
}

}  // namespace

CostReading read_costs(std::string_view file, DeclaredScreen& s, std::uint64_t min_cell) {
  CostReading out;
  if (file == kAnnual || file == kAnnualBySex || file == kAgeBands || file == kComponents) {
    read_descriptive(s, file, min_cell, out);
  } else if (file == kGap || file == kComponentGap) {
    read_gap(s, file == kComponentGap, out);
  } else if (file == names::kModelFitCalibrationCsv) {
    read_calibration(s, min_cell, out);
  } else if (file == names::kCostValidationCsv) {
    read_cost_validation(s, min_cell, out);
  } else if (file == names::kModelMtpSummaryCsv) {
    read_mtp_summary(s, out);
  }
  return out;
}

MoneyCross money_cross(const Cross& cross, std::span<const CostReading> readings, std::span<const CrossTable> tables,
                       const std::map<std::vector<std::size_t>, double>& counts,
                       std::span<const CountCross::Zero> zeros) {
  MoneyCross out;
  std::set<std::string> named;
  for (const CostReading& r : readings) {
    for (const CostReading::Figure& f : r.figures) {
      for (const CostSpec* c : {&f.first, &f.second}) {
        if (!c->component.empty()) named.insert(c->component);
      }
    }
  }
  const Amounts amounts(cross, {named.begin(), named.end()});
  out.amounts = amounts.count();
  out.amounts_of_cell = amounts.of_cells();

  // Each satellite's costs over a value of the fields it shares with the root add up to the root's.
  for (std::size_t c = 1; c < cross.cliques().size(); ++c) {
    if (!amounts.costed(c)) continue;
    cross.for_each_shared_margin(
        c, [&](const Margin& m) { out.equal.emplace_back(*amounts.of(m, c, {}), *amounts.of(m, 0, {})); });
  }

  // The figures of every table, placed; a table's costs that the cross cannot hold are left out.
  const auto per_cells = [&](const Spec& per) -> std::optional<std::vector<std::size_t>> {
    if (per.empty()) return std::vector<std::size_t>{};
    const auto margin = cross.margin(per);
    if (!margin) return std::nullopt;
    return cross.cells_of(*margin);
  };
  std::vector<std::vector<MoneyCross::Figure>> by_table(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    DeclaredScreen& s = *tables[t].screen;
    for (const CostReading::Figure& f : readings[t].figures) {
      const auto first = amounts.of(f.first);
      const bool two = f.kind == Kind::difference || f.kind == Kind::ratio || f.kind == Kind::mean_difference ||
                       f.kind == Kind::mean_ratio;
      const auto second = two ? amounts.of(f.second) : std::optional<std::vector<std::size_t>>(std::in_place);
      const auto per_first = per_cells(f.per_first);
      const auto per_second = per_cells(f.per_second);
      const auto value = s.held_value(f.cell);
      const auto printed = s.printed_interval(f.cell);
      if (!first || first->empty() || !second || (two && second->empty()) || !per_first || !per_second || !value ||
          !printed) {
        continue;
      }
      by_table[t].push_back(
          {f.kind, {t, f.cell}, *first, *second, *per_first, *per_second, *value, printed->first, printed->second});
    }
  }

  // The tables whose costs fit, in order of rank: a table whose figures no costs of at least 0
  // meet at their true values, with those kept before, is left apart.
  std::vector<std::size_t> order(tables.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, {}, [&](std::size_t t) { return readings[t].rank; });
  platform::lp::Problem fit;
  fit.integer = false;
  fit.scale = true;
  fit.lower.assign(out.amounts, 0.0);
  fit.upper.assign(out.amounts, platform::lp::kInfinity);
  for (const CountCross::Zero& z : zeros) {
    for (std::size_t cell : z.sum) {
      for (std::size_t a : out.amounts_of_cell[cell]) fit.upper[a] = 0.0;
    }
  }
  for (const auto& [a, b] : out.equal)
    fit.constraints.push_back({joined_terms(lp_terms(a, 1.0), lp_terms(b, -1.0)), 0.0, 0.0});
  for (std::size_t t : order) {
    if (by_table[t].empty()) continue;
    const std::size_t before = fit.constraints.size();
    std::vector<std::size_t> ends;
    for (const MoneyCross::Figure& f : by_table[t]) {
      for (auto& c : at_truth(f, counts)) fit.constraints.push_back(std::move(c));
      ends.push_back(fit.constraints.size());
    }
    const TruthFit verdict = fit_at_truth(fit);
    if (verdict == TruthFit::fits) {
      out.figures.insert(out.figures.end(), by_table[t].begin(), by_table[t].end());
      continue;
    }
    // A solver that gives no answer proves nothing either way: the table is not read as one whose
    // costs do not fit, but as one the audit cannot relate.
    if (verdict == TruthFit::does_not_fit) {
      out.apart.push_back(t);
      out.misfits.push_back(by_table[t][first_misfit(fit, before, ends)].at);
    } else {
      out.unsolved.push_back(t);
    }
    fit.constraints.resize(before);
  }
  // Each table apart beside its misfit, both in the tables' order.
  std::ranges::sort(out.apart);
  std::ranges::sort(out.misfits);
  std::ranges::sort(out.unsolved);

  // The costs a table masks over few persons are costs of the cross whether or not its figures fit:
  // the other tables may still give them back.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::vector<std::optional<std::size_t>> placed;
    for (const CostReading::Target& target : readings[t].targets) {
      placed.emplace_back();
      const auto of = amounts.of(target.cost);
      if (!of || of->empty()) continue;
      placed.back() = out.targets.size();
      out.targets.push_back({{t, target.at}, *of, target.value, target.persons, target.route});
    }
    add_lines(readings[t].targets, placed, out);
  }
  return out;
}

}  // namespace pipeline_runner::person_year_cells

namespace pipeline_runner {

bool shows_person_year_costs(std::string_view file) {
  using namespace person_year_cells;
  return file == kAnnual || file == kAnnualBySex || file == kAgeBands || file == kComponents || file == kGap ||
         file == kComponentGap || file == names::kModelFitCalibrationCsv || file == names::kCostValidationCsv ||
         file == names::kModelMtpSummaryCsv;
}

}  // namespace pipeline_runner
