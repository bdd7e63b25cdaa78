#include "pipeline_runner/release/person_years.hpp"

#include "pipeline_runner/release/person_year_cells.hpp"

#include "artifact_registry/artifact_names.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace pipeline_runner {

namespace {

namespace names = artifact_registry::names;
using namespace person_year_cells;

// A table's counts as the cross reads them: the count cells with what each counts, the sums it
// shows as 0 by leaving rows out, and the counts its totals and means give.
struct TableReading {
  std::string link;  // the group of counts linked to the cross together, or left apart together
  std::vector<std::pair<std::size_t, Spec>> counts;
  // A table listing every row with someone: per part value set, the fields it crosses, and the
  // rows it lists (their values).
  struct Complete {
    std::vector<std::string> parts;
    std::vector<std::string_view> fields;
    std::set<std::vector<std::string>> listed;
  };
  std::vector<Complete> complete;
  struct Mean {
    Spec divisor;
    std::size_t total = 0;
    std::vector<std::size_t> means;
  };
  std::vector<Mean> means;
  // A printed share of a count no table shows (`numerator`) over a count of the cross.
  struct Share {
    std::size_t cell = 0;
    Spec numerator;
    Spec denominator;
  };
  std::vector<Share> shares;
  // The counts (by place in `counts`) of the analysis cohort's person-years in the years a measure
  // has data in, which the run learns from its panel: the years are those whose person-years add up
  // to the count (years_of_own_span).
  std::vector<std::size_t> own_years;
};

// The descriptive tables: a row per cohort, year, group (and sex or age band) with someone; its
// count, and its total with its means over that count (the component table's over the group's
// persons of the year).
void read_descriptive(DeclaredScreen& s, std::string_view file, TableReading& out) {
  out.link = "descriptive";
  const bool by_sex = file == kAnnualBySex;
  const bool by_age = file == kAgeBands;
  const bool components = file == kComponents;
  const std::string_view count = by_age ? "person_years" : "persons";
  std::map<std::string, TableReading::Complete> complete;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const auto parts = cohort_parts(s.label_in(row, "cohort_type"));
    if (!parts) continue;
    Spec spec = {{std::string(kPart), *parts},
                 {std::string(kYear), one(s.label_in(row, "year"))},
                 {std::string(kGroup), one(s.label_in(row, "group"))}};
    if (components) {
      const auto total = s.cell_in(row, "total_cost");
      const auto mean = s.cell_in(row, "mean_cost");
      if (total && mean) out.means.push_back({spec, *total, {*mean}});
      continue;
    }
    std::vector<std::string> listed = {std::string(s.label_in(row, "year")), std::string(s.label_in(row, "group"))};
    if (by_sex) {
      spec.emplace_back(std::string(kSex), one(s.label_in(row, "sex")));
      listed.emplace_back(s.label_in(row, "sex"));
    }
    if (by_age) {
      spec.emplace_back(std::string(kAgeBand), one(s.label_in(row, "age_band")));
      listed.emplace_back(s.label_in(row, "age_band"));
    }
    auto& c = complete[std::string(s.label_in(row, "cohort_type"))];
    c.parts = *parts;
    c.listed.insert(std::move(listed));
    const auto cell = s.cell_in(row, count);
    if (!cell) continue;
    out.counts.emplace_back(*cell, spec);
    const auto total = s.cell_in(row, "total_cost");
    TableReading::Mean m{spec, total.value_or(0), {}};
    for (std::string_view column : {"mean_cost", "mean_cost_per_person"}) {
      if (const auto mean = s.cell_in(row, column)) m.means.push_back(*mean);
    }
    if (total && !m.means.empty()) out.means.push_back(std::move(m));
  }
  for (auto& [cohort, c] : complete) {
    c.fields = {kYear, kGroup};
    if (by_sex) c.fields.push_back(kSex);
    if (by_age) c.fields.push_back(kAgeBand);
    out.complete.push_back(std::move(c));
  }
}

// Component coverage: the analysis cohort's person-years, and those with the component's rows.
void read_coverage(DeclaredScreen& s, std::vector<TableReading>& out) {
  std::map<std::string, TableReading> by_component;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string component(s.label_in(row, "component"));
    TableReading& t = by_component[component];
    t.link = "component coverage of " + component;
    // A measure's person-years at risk are the analysis cohort's in the years its data spans,
    // which a measure starting later than the others (hospital drugs) does not share with them.
    if (const auto c = s.cell_in(row, "expected_person_years")) {
      t.own_years.push_back(t.counts.size());
      t.counts.emplace_back(*c, Spec{{std::string(kPart), one(kAnalysis)}});
    }
    if (const auto c = s.cell_in(row, "observed_person_years")) {
      t.counts.emplace_back(*c, component_presence(component, {kZero, kCost}, true));
    }
  }
  for (auto& [component, t] : by_component) out.push_back(std::move(t));
}

// Cost validation: the analysis cohort's person-years with the component's rows, with a cost and
// with rows of 0 only.
void read_cost_validation(DeclaredScreen& s, std::vector<TableReading>& out) {
  std::map<std::string, TableReading> by_component;
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string component(s.label_in(row, "component"));
    TableReading& t = by_component[component];
    t.link = "cost validation of " + component;
    if (const auto c = s.cell_in(row, "total_rows"))
      t.counts.emplace_back(*c, component_presence(component, {kZero, kCost}, true));
    if (const auto c = s.cell_in(row, "nonzero_rows"))
      t.counts.emplace_back(*c, component_presence(component, {kCost}, true));
    if (const auto c = s.cell_in(row, "zero_rows"))
      t.counts.emplace_back(*c, component_presence(component, {kZero}, true));
  }
  for (auto& [component, t] : by_component) out.push_back(std::move(t));
}

// The QC summary's person-years of a cost source: of every part, the source's own.
void read_qc_summary(DeclaredScreen& s, std::vector<TableReading>& out) {
  for (std::size_t row = 0; row < s.rows(); ++row) {
    if (s.label_in(row, "key") != "person_years") continue;
    const std::string source(s.label_in(row, "source"));
    const auto cell = s.cell_in(row, "value");
    if (source.empty() || !cell) continue;
    TableReading t;
    t.link = "QC summary person-years of " + source;
    t.counts.emplace_back(*cell, component_presence(source, {kZero, kCost}, false));
    out.push_back(std::move(t));
  }
}

// The model calibration: the model rows (the analysis cohort's person-years) overall and by
// subgroup; a subgroup under the table's minimum size is left out.
void read_calibration(DeclaredScreen& s, TableReading& out) {
  out.link = "model calibration";
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const auto cell = s.cell_in(row, "n");
    if (!cell) continue;
    if (auto spec = calibration_subgroup(s.label_in(row, "subgroup_type"), s.label_in(row, "subgroup"))) {
      out.counts.emplace_back(*cell, std::move(*spec));
    }
  }
}

// The Bayesian model's calibration bins split the rows it used.
// The Bayesian model's calibration bins split the rows it used, and each bin's observed rate is
// a share of its rows: those with a cost.
void read_mtp_bins(DeclaredScreen& s, TableReading& out) {
  out.link = "Bayesian model rows";
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const Spec bin = {{std::string(kPart), one(kAnalysis)}, {std::string(kBin), one(s.label_in(row, "bin_index"))}};
    if (const auto cell = s.cell_in(row, "count")) out.counts.emplace_back(*cell, bin);
    if (const auto rate = s.cell_in(row, "observed_positive_rate")) {
      Spec with_cost = bin;
      with_cost.emplace_back(std::string(kModelCost), one(kCost));
      out.shares.push_back({*rate, std::move(with_cost), bin});
    }
  }
}
// The rows the model used, and the shares of them without a cost.
void read_mtp_summary(DeclaredScreen& s, TableReading& out) {
  out.link = "Bayesian model rows";
  const Spec used = {{std::string(kPart), one(kAnalysis)}};
  for (std::size_t row = 0; row < s.rows(); ++row) {
    const std::string_view metric = s.label_in(row, "metric");
    const auto cell = s.cell_in(row, "value");
    if (!cell) continue;
    if (metric == "rows_used_for_mtp") out.counts.emplace_back(*cell, used);
    if (metric == "zero_share_for_mtp" || metric == "ppc_observed_zero_rate") {
      Spec without_cost = used;
      without_cost.emplace_back(std::string(kModelCost), one(kZero));
      out.shares.push_back({*cell, std::move(without_cost), used});
    }
  }
}

std::vector<TableReading> read_table(std::string_view file, DeclaredScreen& s) {
  std::vector<TableReading> out;
  if (file == kAnnual || file == kAnnualBySex || file == kAgeBands || file == kComponents) {
    read_descriptive(s, file, out.emplace_back());
  } else if (file == names::kComponentCoverageCsv) {
    read_coverage(s, out);
  } else if (file == names::kCostValidationCsv) {
    read_cost_validation(s, out);
  } else if (file == names::kQcSummaryCsv) {
    read_qc_summary(s, out);
  } else if (file == names::kModelFitCalibrationCsv) {
    read_calibration(s, out.emplace_back());
  } else if (file == names::kModelMtpCalibrationBinsCsv) {
    read_mtp_bins(s, out.emplace_back());
  } else if (file == names::kModelMtpSummaryCsv) {
    read_mtp_summary(s, out.emplace_back());
  }
  return out;
}

// The analysis cohort's person-years of each year, as the annual table counts them (a year or
// group it leaves out holds no one); none without that table.
std::optional<std::map<std::string, double>> analysis_person_years(std::span<const PersonYearTable> tables) {
  for (const PersonYearTable& t : tables) {
    if (t.file != kAnnual) continue;
    std::map<std::string, double> out;
    DeclaredScreen& s = *t.screen;
    for (std::size_t row = 0; row < s.rows(); ++row) {
      if (s.label_in(row, "cohort_type") != kAnalysis) continue;
      const auto cell = s.cell_in(row, "persons");
      if (!cell) return std::nullopt;
      out[std::string(s.label_in(row, "year"))] += s.value_of(*cell);
    }
    return out;
  }
  return std::nullopt;
}

// The years of a count of the analysis cohort's person-years in the span a measure has data in:
// the run's own, the consecutive years whose person-years add up to it; of several such spans
// (differing only in years of no one) the widest, then the first. None when every year does (the
// span is the whole study) or no span does (the count is then read as the whole cohort's, and its
// table is judged without the cross if that does not fit).
std::optional<std::vector<std::string>> years_of_own_span(const std::map<std::string, double>& by_year, double count) {
  std::vector<std::pair<std::string, double>> years(by_year.begin(), by_year.end());
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::size_t first = 0; first < years.size(); ++first) {
    double sum = 0.0;
    for (std::size_t last = first; last < years.size(); ++last) {
      sum += years[last].second;
      if (std::fabs(sum - count) >= 0.5) continue;
      if (!best || last - first > best->second - best->first) best = {first, last};
    }
  }
  if (!best || (best->first == 0 && best->second + 1 == years.size())) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t k = best->first; k <= best->second; ++k) out.push_back(years[k].first);
  return out;
}

// Each count of the analysis cohort's person-years in a measure's own span, bound to its years.
void place_own_years(std::span<const PersonYearTable> tables, std::vector<std::vector<TableReading>>& readings) {
  const auto by_year = analysis_person_years(tables);
  if (!by_year) return;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (TableReading& r : readings[t]) {
      for (std::size_t k : r.own_years) {
        auto& [cell, spec] = r.counts[k];
        if (auto years = years_of_own_span(*by_year, tables[t].screen->value_of(cell))) {
          spec.emplace_back(std::string(kYear), std::move(*years));
        }
      }
    }
  }
}

// The values each field takes in the tables, in order of first sight (years and labels sorted).
Cross build_cross(const std::vector<std::vector<TableReading>>& readings, std::span<const CostReading> costs) {
  std::map<std::string, std::set<std::string>> seen;
  for (const CostReading& c : costs) {
    c.for_each_spec([&](const Spec& spec) {
      for (const auto& [name, values] : spec) seen[name].insert(values.begin(), values.end());
    });
  }
  for (const auto& table : readings) {
    for (const TableReading& t : table) {
      for (const auto& [cell, spec] : t.counts) {
        for (const auto& [name, values] : spec) seen[name].insert(values.begin(), values.end());
      }
      for (const auto& m : t.means) {
        for (const auto& [name, values] : m.divisor) seen[name].insert(values.begin(), values.end());
      }
      for (const auto& share : t.shares) {
        for (const Spec* spec : {&share.numerator, &share.denominator}) {
          for (const auto& [name, values] : *spec) seen[name].insert(values.begin(), values.end());
        }
      }
      for (const auto& c : t.complete) {
        for (const auto& row : c.listed) {
          for (std::size_t i = 0; i < c.fields.size(); ++i) seen[std::string(c.fields[i])].insert(row[i]);
        }
      }
    }
  }
  // The model's rows with and without a cost lie in the bins' satellite, bins listed or not.
  if (seen.contains(std::string(kModelCost))) seen[std::string(kBin)];
  const auto values_of = [&](std::string_view name) {
    const auto it = seen.find(std::string(name));
    return it == seen.end() ? std::vector<std::string>{}
                            : std::vector<std::string>(it->second.begin(), it->second.end());
  };
  Cross cross;
  cross.add_field(std::string(kPart), all_of(kParts));
  cross.add_field(std::string(kYear), values_of(kYear));
  cross.add_field(std::string(kGroup), all_of(kGroups));
  cross.add_field(std::string(kSex), all_of(kSexes));
  std::vector<std::size_t> root;
  for (std::size_t f = 0; f < std::size(kRoot); ++f) root.push_back(f);
  cross.add_clique(root);
  for (const Satellite& s : kSatellites) {
    std::vector<std::string> own;
    for (const auto& [name, values] : seen) {
      const bool mine = s.field == kComponentPrefix ? name.starts_with(kComponentPrefix) : name == s.field;
      if (!mine) continue;
      std::vector<std::string> field_values = values_of(name);
      if (s.field == kComponentPrefix) {
        field_values = all_of(kPresence);
      } else if (s.field != kAgeBand && s.field != kBin) {
        // The calibration leaves small subgroups out: a value no row names.
        field_values.emplace_back(kUnlisted);
      }
      cross.add_field(name, std::move(field_values));
      std::vector<std::size_t> fields;
      for (std::string_view shared : s.shared) fields.push_back(*cross.field(shared));
      fields.push_back(cross.field_count() - 1);
      if (!s.also.empty()) {
        cross.add_field(std::string(s.also), all_of(s.also_values));
        fields.push_back(cross.field_count() - 1);
      }
      cross.add_clique(std::move(fields), s.shared.size());
    }
  }
  return cross;
}

// A count of the cross: its margin and the cells of the clique holding it.
struct Placed {
  PersonYearRef at;
  Margin margin;
  std::vector<std::size_t> sum;
  double value = 0.0;
  std::size_t link = 0;
};

// The published copy prints a statistic to 2 decimals.
double printed_2(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

bool counts_person_years(std::string_view file_name) {
  return file_name == kAnnual || file_name == kAnnualBySex || file_name == kAgeBands || file_name == kComponents ||
         file_name == names::kComponentCoverageCsv || file_name == names::kCostValidationCsv ||
         file_name == names::kQcSummaryCsv || file_name == names::kModelFitCalibrationCsv ||
         file_name == names::kModelMtpCalibrationBinsCsv || file_name == names::kModelMtpSummaryCsv;
}

PersonYearCross person_year_cross(std::span<const PersonYearTable> tables, std::uint64_t min_cell) {
  PersonYearCross out;
  out.route = kRouteCross;
  std::vector<std::vector<TableReading>> readings;
  std::vector<CostReading> costs;
  for (const PersonYearTable& t : tables) {
    readings.push_back(read_table(t.file, *t.screen));
    costs.push_back(read_costs(t.file, *t.screen, min_cell));
  }
  place_own_years(tables, readings);
  const Cross cross = build_cross(readings, costs);
  out.cells = cross.cells();

  // Each satellite's cells over a value of the fields it shares with the root add up to the
  // root's.
  for (std::size_t c = 1; c < cross.cliques().size(); ++c) {
    cross.for_each_shared_margin(
        c, [&](const Margin& m) { out.equal.emplace_back(cross.cells_of(m, c), cross.cells_of(m, 0)); });
  }

  // Every count placed, by the group it links with.
  std::vector<std::string> links;
  std::vector<Placed> placed;
  struct ZeroOf {
    std::size_t table;
    std::size_t link;
    std::vector<std::size_t> sum;
  };
  std::vector<ZeroOf> zeros;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const TableReading& r : readings[t]) {
      auto at = std::ranges::find(links, r.link);
      if (at == links.end()) at = links.insert(links.end(), r.link);
      const std::size_t link = static_cast<std::size_t>(at - links.begin());
      for (const auto& [cell, spec] : r.counts) {
        const auto m = cross.margin(spec);
        if (!m) continue;
        auto sum = cross.cells_of(*m);
        if (!sum) continue;
        placed.push_back({{t, cell}, *m, std::move(*sum), tables[t].screen->value_of(cell), link});
      }
      for (const auto& c : r.complete) {
        std::vector<std::size_t> fields;
        for (std::string_view f : c.fields) fields.push_back(*cross.field(f));
        cross.for_each_value(fields, [&](const std::vector<std::size_t>& digit) {
          std::vector<std::string> row;
          for (std::size_t i = 0; i < fields.size(); ++i) row.push_back(cross.field_at(fields[i]).values[digit[i]]);
          if (c.listed.contains(row)) return;
          Spec spec = {{std::string(kPart), c.parts}};
          for (std::size_t i = 0; i < fields.size(); ++i) spec.emplace_back(std::string(c.fields[i]), one(row[i]));
          if (const auto m = cross.margin(spec)) {
            if (auto sum = cross.cells_of(*m)) zeros.push_back({t, link, std::move(*sum)});
          }
        });
      }
    }
  }

  // The links that fit, in the order the tables came: the descriptive tables first, since the
  // others are read against them.
  std::vector<std::size_t> order(links.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::ranges::stable_sort(order, {}, [&](std::size_t k) { return links[k] != "descriptive"; });
  std::vector<CrossCount> fitted;
  for (const Placed& p : placed) fitted.push_back({&p.sum, p.value, p.link});
  std::vector<CrossZero> fitted_zeros;
  for (const ZeroOf& zero : zeros) fitted_zeros.push_back({&zero.sum, zero.link});
  const LinkFits fit = fitting_links(cross.cells(), fitted, fitted_zeros, out.equal, order, links.size());
  const std::vector<bool>& kept = fit.kept;
  const auto kept_counts = [&]() {
    std::vector<Placed> c;
    for (const Placed& p : placed) {
      if (kept[p.link]) c.push_back(p);
    }
    return c;
  };
  std::set<std::size_t> apart;
  std::set<std::size_t> unsolved;
  std::vector<bool> named(links.size(), false);
  for (const Placed& p : placed) {
    if (kept[p.link]) continue;
    apart.insert(p.at.table);
    // A link the solver gave no answer on is no fault of the model: nothing showed it does not fit.
    if (fit.unsolved[p.link]) {
      unsolved.insert(p.at.table);
      continue;
    }
    if (!named[p.link]) out.misfits.push_back(p.at);
    named[p.link] = true;
  }
  out.unsolved.assign(unsolved.begin(), unsolved.end());
  std::vector<Placed> linked = kept_counts();
  for (const Placed& p : linked) {
    out.counts.push_back({p.at, p.sum});
    apart.erase(p.at.table);
  }
  out.apart.assign(apart.begin(), apart.end());
  for (const ZeroOf& z : zeros) {
    if (kept[z.link]) out.zeros.push_back({z.table, z.sum});
  }

  const auto linked_reading = [&](const TableReading& r) {
    return kept[static_cast<std::size_t>(std::ranges::find(links, r.link) - links.begin())];
  };
  // The printed shares of counts no table shows, within their printed digits; the count a share
  // stands for and the rest of the count it is a share of are counts like any other.
  struct ShareCount {
    const Placed* base;
    std::vector<std::size_t> sum;
    double value;
    std::string_view route;
  };
  std::vector<ShareCount> share_counts;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    DeclaredScreen& s = *tables[t].screen;
    for (const TableReading& r : readings[t]) {
      if (!linked_reading(r)) continue;
      for (const TableReading::Share& share : r.shares) {
        const auto numerator = cross.margin(share.numerator);
        const auto denominator = cross.margin(share.denominator);
        if (!numerator || !denominator) continue;
        const auto clique = cross.clique_for({&*numerator, &*denominator});
        const auto printed = s.printed_interval(share.cell);
        const auto rate = s.held_value(share.cell);
        if (!clique || !printed || !rate) continue;
        auto inside = cross.cells_of(*numerator, *clique);
        auto of = cross.cells_of(*denominator, *clique);
        out.shares.push_back({{t, share.cell}, inside, of, printed->first, printed->second});
        // The count it is a share of, where a linked count shows it.
        const auto base = std::ranges::find(linked, *denominator, &Placed::margin);
        if (base == linked.end()) continue;
        const double k = std::round(*rate * base->value);
        if (std::fabs(*rate * base->value - k) > 1e-6 * std::max(1.0, base->value)) continue;
        share_counts.push_back({&*base, minus(of, inside), base->value - k, kRouteShareRest});
        share_counts.push_back({&*base, std::move(inside), k, kRouteShareCount});
      }
    }
  }

  // Totals and their means: the count they divide by, within the printed digits.
  for (std::size_t t = 0; t < tables.size(); ++t) {
    DeclaredScreen& s = *tables[t].screen;
    for (const TableReading& r : readings[t]) {
      if (!linked_reading(r)) continue;
      for (const TableReading::Mean& mean : r.means) {
        const auto m = cross.margin(mean.divisor);
        if (!m) continue;
        auto sum = cross.cells_of(*m);
        const auto total = s.magnitude_of(mean.total);
        if (!sum || !total) continue;
        // The true count: the divisor's own count where one of the linked counts names it.
        std::optional<double> truth;
        for (const Placed& p : linked) {
          if (p.sum == *sum) truth = p.value;
        }
        const double printed_total = printed_2(*total);
        for (std::size_t mean_cell : mean.means) {
          const auto value = s.magnitude_of(mean_cell);
          if (!value) continue;
          const double printed_mean = printed_2(*value);
          if (printed_total <= 0.005 || printed_mean <= 0.005) continue;
          const double low = (printed_total - 0.005) / (printed_mean + 0.005);
          const double high = (printed_total + 0.005) / (printed_mean - 0.005);
          if (truth && (*truth < low - 1e-9 || *truth > high + 1e-9)) continue;
          out.intervals.push_back({*sum, low, high, {{t, mean.total}, {t, mean_cell}}, {{t, mean_cell}}});
        }
      }
    }
  }

  // The counts the tables imply: a count less one inside it on the same fields (the full cohort
  // less the analysis cohort; a source's person-years less the analysis cohort's), and a group
  // less the subgroups one table lists under it (their rest).
  const double limit = static_cast<double>(min_cell);
  std::set<std::vector<std::size_t>> asked;
  const auto imply = [&](const Placed& group, std::vector<std::size_t> sum, double value, std::string_view route,
                         std::vector<PersonYearRef> sources) {
    if (value < 0.5 || value > limit + 0.5 || sum.empty()) return;
    if (!asked.insert(sum).second) return;
    sources.insert(sources.begin(), group.at);
    out.implied.push_back({std::move(sum), value, group.at, route, std::move(sources)});
  };
  for (ShareCount& c : share_counts) imply(*c.base, std::move(c.sum), c.value, c.route, {});
  const auto same_fields = [&](const Margin& a, const Margin& b) {
    for (std::size_t f = 0; f < cross.field_count(); ++f) {
      if (Cross::constrained(a, f) != Cross::constrained(b, f)) return false;
    }
    return true;
  };
  // Per table, the cells it shows to be empty.
  std::map<std::size_t, std::vector<std::size_t>> zero_cells;
  for (const auto& z : out.zeros) {
    auto& cells = zero_cells[z.table];
    cells.insert(cells.end(), z.sum.begin(), z.sum.end());
  }
  for (auto& [table, cells] : zero_cells) {
    std::ranges::sort(cells);
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  }
  for (const Placed& group : linked) {
    // By table and by the fields its rows add: the subgroups listed.
    std::map<std::pair<std::size_t, std::vector<std::size_t>>, std::vector<const Placed*>> listed;
    for (const Placed& inner : linked) {
      if (&inner == &group || inner.margin == group.margin || !cross.inside(inner.margin, group.margin)) continue;
      if (same_fields(inner.margin, group.margin)) {
        const auto clique = cross.clique_for({&group.margin});
        imply(group, minus(cross.cells_of(group.margin, *clique), cross.cells_of(inner.margin, *clique)),
              group.value - inner.value, kRouteNarrower, {inner.at});
        continue;
      }
      // A subgroup takes the group's values on the group's fields, and adds fields.
      bool agrees = true;
      std::vector<std::size_t> added;
      for (std::size_t f = 0; f < cross.field_count() && agrees; ++f) {
        if (Cross::constrained(group.margin, f)) {
          agrees = inner.margin.of[f] == group.margin.of[f];
        } else if (Cross::constrained(inner.margin, f)) {
          added.push_back(f);
        }
      }
      if (agrees) listed[{inner.at.table, added}].push_back(&inner);
    }
    for (auto& [key, subgroups] : listed) {
      // One count for each margin (a model's rows shown for each model are one count).
      std::vector<const Placed*> distinct;
      for (const Placed* p : subgroups) {
        if (std::ranges::none_of(distinct, [&](const Placed* d) { return d->margin == p->margin; })) {
          distinct.push_back(p);
        }
      }
      bool apart_from_each_other = true;
      for (std::size_t i = 0; i < distinct.size() && apart_from_each_other; ++i) {
        for (std::size_t j = i + 1; j < distinct.size() && apart_from_each_other; ++j) {
          apart_from_each_other = cross.disjoint(distinct[i]->margin, distinct[j]->margin);
        }
      }
      if (!apart_from_each_other) continue;
      const auto clique = cross.clique_for({&group.margin, &distinct.front()->margin});
      if (!clique) continue;
      std::vector<std::size_t> rest = cross.cells_of(group.margin, *clique);
      double value = group.value;
      std::vector<PersonYearRef> sources;
      for (const Placed* p : distinct) {
        rest = minus(rest, cross.cells_of(p->margin, *clique));
        value -= p->value;
        sources.push_back(p->at);
      }
      if (rest.empty() || std::ranges::includes(zero_cells[key.first], rest)) {
        std::vector<PersonYearRef> parts;
        for (const Placed* p : distinct) parts.push_back(p->at);
        out.sums.push_back({group.at, std::move(parts)});
      }
      if (value >= 0.5 && value <= limit + 0.5 && key.first == group.at.table) {
        out.small_rests.push_back({group.at, std::vector<PersonYearRef>(sources.begin(), sources.end())});
      }
      imply(group, std::move(rest), value, kRouteRest, std::move(sources));
    }
  }
  // The costs over the same cross, read with the counts the linked tables show.
  std::map<std::vector<std::size_t>, double> counts;
  for (const Placed& p : linked) counts.emplace(p.sum, p.value);
  out.money = money_cross(cross, costs, tables, counts, out.zeros);
  return out;
}

}  // namespace pipeline_runner
