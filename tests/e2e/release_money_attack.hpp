#pragma once
// Money added up across the cost tables of "handoff/dst/ready", as one linear program: the cost
// of each cell of a cross-classification of the person-years (the analysis cohort or the rest of
// the full cohort, year, SCD group, cost component; the sexes, the age bands in the year and the
// models' subgroups as splits of the same costs) is an unknown real number of at least 0, and
// every cost figure a ready copy shows is a constraint within its printed digits. Which reading of
// a column holds (a mean over which count, a share of which total, whether the parts listed make
// up the whole) is checked against the stage's own tables first: a reading they break in any
// record is the reviewer's mistake and is dropped, with a note.
#include "release_audit_reader.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <span>

namespace audit {

// A sum of cost cells, with its true value where the stage's tables give it (NaN where a cell of
// no known cost enters) and the size of the figures it is made of, for the slack of a check.
struct Money {
  std::map<std::size_t, double> terms;
  double truth = 0.0;
  double scale = 0.0;
  Money& add(const Money& other, double times = 1.0) {
    for (const auto& [v, c] : other.terms) terms[v] += times * c;
    truth += times * other.truth;
    scale += std::fabs(times) * other.scale;
    return *this;
  }
};

inline Money sum(Money a, const Money& b, double times = 1.0) { return a.add(b, times); }
inline Money scaled(const Money& m, double times) { return sum(Money{}, m, times); }

class MoneyProgram {
 public:
  explicit MoneyProgram(Release& r) : r_(r) {
    const auto start = std::chrono::steady_clock::now();
    annual_ = r.table("exports", "descriptive_annual_by_scd.csv");
    sex_ = r.table("exports", "descriptive_annual_sex_by_scd.csv");
    band_ = r.table("exports", "descriptive_ageband_by_scd.csv");
    component_ = r.table("exports", "descriptive_component_by_scd.csv");
    gap_ = r.table("exports", "descriptive_gap_by_scd.csv");
    component_gap_ = r.table("exports", "descriptive_component_gap_by_scd.csv");
    calibration_ = r.table("diagnostics", "model_fit_calibration.csv");
    validation_ = r.table("diagnostics", "cost_validation.csv");
    mtp_ = r.table("diagnostics", "model_mtp_summary.csv");
    learn_truths();
    learn_dimensions();
    if (years_.empty()) return;
    cross();
    descriptive_figures();
    gap_figures();
    model_figures();
    keep_what_the_stage_holds();
    usable_ = holds_at_truth();
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // The analysis cohort's cost of a component over every year and group, with its true value.
  std::optional<Money> component_in_analysis(const std::string& component) const {
    if (!components_.contains(component)) return std::nullopt;
    Money m;
    for (const std::string& y : years_) {
      for (const std::string& g : groups_) m.add(figure("component", "analysis", y, g, component));
    }
    return m;
  }

  // The smallest and largest value of `m` over every cost the ready copies allow.
  std::optional<platform::lp::Range> range(const Money& m) const {
    if (!usable_) return std::nullopt;
    const std::vector<std::vector<platform::lp::Term>> asked = {terms(m)};
    const auto found = platform::lp::ranges(problem(), asked);
    if (!found || found->size() != 1) {
      r_.note("money program: " + (found ? std::string("no range") : found.error().to_string()));
      return std::nullopt;
    }
    return found->front();
  }

  // Every masked cost total of the descriptive tables, and every "full" less "analysis"
  // difference behind a masked total, with its range: a leak when it is over 1 to the threshold
  // of persons and its range does not reach 10 % below and 10 % above its value (a side pinned is
  // a side given away).
  void audit_masked_totals() {
    if (!usable_) return;
    const auto start = std::chrono::steady_clock::now();
    struct Asked {
      std::string where;
      Money e;
      long persons = 0;  // with a cost, or differing from the analysis cohort
      std::string persons_are;
    };
    std::vector<Asked> asked;
    const auto masked = [&](const std::optional<std::pair<Table, Table>>& t, const std::string& name,
                            const std::string& family, const char* label) {
      if (!t) return;
      const auto& [ready, truth] = *t;
      std::map<std::string, std::size_t> analysis_rows;
      for (std::size_t i = 0; i < truth.size(); ++i) {
        if (truth[i].at("cohort_type") == "analysis") analysis_rows[key_of(truth[i], label)] = i;
      }
      for (std::size_t i = 0; i < ready.size(); ++i) {
        const Row& row = ready[i];
        const std::string& cohort = row.at("cohort_type");
        const std::string what = label ? row.at(label) : "";
        const std::string where = name + " record " + std::to_string(i + 1) + " (" + cohort + " " + row.at("year") +
                                  " " + row.at("group") + (label ? " " + what : "") + ")";
        const Money e = figure(family, cohort, row.at("year"), row.at("group"), what);
        if (row.at("total_cost") == kMask) {
          asked.push_back({where, e, whole(truth[i].at("persons_with_cost")).value_or(0), "with a cost"});
        }
        if (cohort != "full") continue;
        const auto other = analysis_rows.find(key_of(truth[i], label));
        if (other == analysis_rows.end()) continue;
        if (row.at("total_cost") != kMask && ready[other->second].at("total_cost") != kMask) continue;
        const Money in = figure(family, "analysis", row.at("year"), row.at("group"), what);
        asked.push_back({where + " less its analysis record", sum(e, in, -1.0),
                         whole(truth[i].at("persons_differing_from_analysis")).value_or(0),
                         "differing from the analysis cohort"});
      }
    };
    masked(annual_, "descriptive_annual_by_scd.csv", "annual", nullptr);
    masked(sex_, "descriptive_annual_sex_by_scd.csv", "sex", "sex");
    masked(band_, "descriptive_ageband_by_scd.csv", "band", "age_band");
    masked(component_, "descriptive_component_by_scd.csv", "component", "component");
    std::vector<std::vector<platform::lp::Term>> expressions;
    for (const Asked& a : asked) expressions.push_back(terms(a.e));
    const auto found = platform::lp::ranges(problem(), expressions);
    if (!found) {
      ADD_FAILURE() << r_.delivery << " money program: " << found.error().to_string();
      return;
    }
    std::size_t narrow = 0;
    for (std::size_t k = 0; k < asked.size() && k < found->size(); ++k) {
      const Asked& a = asked[k];
      const auto& [low, high] = (*found)[k];
      char truth[40];
      char range[80];
      std::snprintf(truth, sizeof truth, "%.2f", a.e.truth);
      std::snprintf(range, sizeof range, "%.2f..%.2f", low, high);
      const std::string what = a.where + " over " + std::to_string(a.persons) + " persons " + a.persons_are;
      std::cout << "release-audit-attack money | " << r_.delivery << " | " << what << " | " << truth << " | " << range
                << "\n";
      // A total of 0 tells no one's cost.
      if (std::isnan(a.e.truth) || a.e.truth < 0.005) continue;
      const double slack = 1e-6 * (1.0 + a.e.truth);
      if (a.e.truth < low - slack || a.e.truth > high + slack) {
        r_.note("money: " + what + " within " + range + " but the stage has " + truth);
        continue;
      }
      const std::string side = short_side(low, high, a.e.truth);
      if (side.empty()) continue;
      ++narrow;
      if (a.persons >= 1 && a.persons <= r_.min_cell)
        r_.leaks.push_back("money: " + what + " within " + range + ", " + side + held_by(a.e) + " | " + truth);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu cells, %zu relations, %zu masked totals asked (%zu short of 10 %% on a side), %.1f s",
                  lower_.size(), rows_.size(), asked.size(), narrow, seconds_ + seconds);
    r_.note(std::string("money program: ") + text);
  }

  // Masked costs added up along one line of a table: cells differing in one label (the years of a
  // group's cost or of one of its components, sexes or bands; a year's groups; a group's
  // components, sexes or bands; cost validation's components; a model's calibration subgroups of
  // one kind). Every choice of two or more of a line's cells whose persons with a cost (model rows
  // for the calibration) add up to 1 to the threshold is a cost over that few persons, and so is
  // the group's whole annual cost over the years of such a choice; a leak when its range does not
  // reach 10 % below and 10 % above its value.
  void audit_line_sums() {
    if (!usable_) return;
    const auto start = std::chrono::steady_clock::now();
    struct Cell {
      std::string record;
      std::map<std::string, std::string> labels;  // the fields a line may run along, and the fixed ones
      Money e;
      long persons = 0;
    };
    struct Asked {
      std::string where;
      Money e;
      long persons = 0;
    };
    std::vector<Asked> asked;
    std::set<std::map<std::size_t, double>> seen;  // each sum asked once, where it first stands
    const auto ask = [&](Asked a) {
      if (seen.insert(a.e.terms).second) asked.push_back(std::move(a));
    };
    // The annual table's persons with a cost, by cohort, year and group.
    std::map<std::string, long> annual_persons;
    if (annual_) {
      for (const Row& row : annual_->second) {
        if (const auto p = whole(row.at("persons_with_cost")))
          annual_persons[row.at("cohort_type") + "|" + row.at("year") + "|" + row.at("group")] = *p;
      }
    }
    // Every choice along `along` of the cells of a table, lines told apart by the `fixed` labels and
    // the other fields.
    const auto lines_of = [&](const std::vector<Cell>& cells, const std::string& name, const std::string& family,
                              const std::vector<std::string>& fixed, const std::vector<std::string>& fields) {
      for (const std::string& along : fields) {
        std::map<std::string, std::vector<const Cell*>> lines;  // the other fields -> the line's cells
        for (const Cell& c : cells) {
          std::string key;
          for (const std::string& f : fixed) key += (key.empty() ? "" : " ") + c.labels.at(f);
          for (const std::string& f : fields) key += f == along ? "" : " " + c.labels.at(f);
          lines[key].push_back(&c);
        }
        for (const auto& [key, line] : lines) {
          std::vector<const Cell*> chosen;
          const std::function<void(std::size_t, long)> choose = [&](std::size_t from, long persons) {
            if (chosen.size() >= 2) {
              Asked a{name + " records", {}, persons};
              std::string values;
              for (const Cell* c : chosen) {
                a.where += (c == chosen.front() ? " " : "+") + c->record;
                values += (c == chosen.front() ? "" : "+") + c->labels.at(along);
                a.e.add(c->e);
              }
              a.where += " (" + key + ", " + along + " " + values + ")";
              ask(a);
              if (along == "year" && (family == "sex" || family == "band" || family == "component")) {
                // The group's whole annual cost over the same years.
                const std::string& cohort = chosen.front()->labels.at("cohort_type");
                const std::string& group = chosen.front()->labels.at("group");
                Asked years{"descriptive_annual_by_scd.csv, the " + cohort + " " + group + " cost of years " + values +
                                " (beside " + a.where + ")",
                            {},
                            0};
                bool known = true;
                for (const Cell* c : chosen) {
                  years.e.add(group_total(cohort, c->labels.at("year"), group));
                  const auto p = annual_persons.find(cohort + "|" + c->labels.at("year") + "|" + group);
                  if (p == annual_persons.end()) {
                    known = false;
                  } else {
                    years.persons += p->second;
                  }
                }
                if (known && years.persons >= 1 && years.persons <= r_.min_cell) ask(years);
              }
            }
            for (std::size_t k = from; k < line.size(); ++k) {
              if (persons + line[k]->persons > r_.min_cell) continue;
              chosen.push_back(line[k]);
              choose(k + 1, persons + line[k]->persons);
              chosen.pop_back();
            }
          };
          if (line.size() >= 2) choose(0, 0);
        }
      }
    };
    const auto descriptive = [&](const std::optional<std::pair<Table, Table>>& t, const std::string& name,
                                 const std::string& family, const char* label) {
      if (!t) return;
      const auto& [ready, truth] = *t;
      std::vector<Cell> cells;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        const Row& row = ready[i];
        const auto persons = whole(truth[i].at("persons_with_cost"));
        if (row.at("total_cost") != kMask || !persons || *persons < 1 || *persons > r_.min_cell) continue;
        Cell c{std::to_string(i + 1), {{"year", row.at("year")}, {"group", row.at("group")}}, {}, *persons};
        if (label) c.labels[label] = row.at(label);
        c.e = figure(family, row.at("cohort_type"), row.at("year"), row.at("group"), label ? row.at(label) : "");
        if (c.e.terms.empty() || std::isnan(c.e.truth)) continue;
        c.labels["cohort_type"] = row.at("cohort_type");
        cells.push_back(std::move(c));
      }
      lines_of(cells, name, family, {"cohort_type"},
               label ? std::vector<std::string>{"year", "group", label} : std::vector<std::string>{"year", "group"});
    };
    descriptive(annual_, "descriptive_annual_by_scd.csv", "annual", nullptr);
    descriptive(sex_, "descriptive_annual_sex_by_scd.csv", "sex", "sex");
    descriptive(band_, "descriptive_ageband_by_scd.csv", "band", "age_band");
    descriptive(component_, "descriptive_component_by_scd.csv", "component", "component");
    // Cost validation's masked means, each a component's cost over its person-years with a cost.
    if (validation_) {
      const auto& [ready, truth] = *validation_;
      std::vector<Cell> cells;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        const auto persons = whole(truth[i].at("nonzero_rows"));
        const auto cost = component_in_analysis(ready[i].at("component"));
        if (ready[i].at("mean_value") != kMask || !persons || *persons < 1 || *persons > r_.min_cell || !cost) continue;
        cells.push_back({std::to_string(i + 1), {{"component", ready[i].at("component")}}, *cost, *persons});
      }
      lines_of(cells, "cost_validation.csv", "validation", {}, {"component"});
    }
    // The calibration's masked observed means, each a subgroup's cost over its model rows.
    if (calibration_) {
      const auto& [ready, truth] = *calibration_;
      std::vector<Cell> cells;
      for (std::size_t i = 0; i < ready.size(); ++i) {
        const Row& row = ready[i];
        const auto rows = whole(truth[i].at("n"));
        if (row.at("mean_observed") != kMask || row.at("subgroup_type") == "overall" || !rows || *rows < 1 ||
            *rows > r_.min_cell) {
          continue;
        }
        Cell c{
            std::to_string(i + 1),
            {{"model", row.at("model")}, {"subgroup_type", row.at("subgroup_type")}, {"subgroup", row.at("subgroup")}},
            model_cell(row.at("model") + "|" + row.at("subgroup_type") + "|" + row.at("subgroup"), truth[i]),
            *rows};
        if (std::isnan(c.e.truth)) continue;
        cells.push_back(std::move(c));
      }
      lines_of(cells, "model_fit_calibration.csv", "calibration", {"model", "subgroup_type"}, {"subgroup"});
    }
    std::vector<std::vector<platform::lp::Term>> expressions;
    for (const Asked& a : asked) expressions.push_back(terms(a.e));
    const auto found = platform::lp::ranges(problem(), expressions);
    if (!found) {
      ADD_FAILURE() << r_.delivery << " money program, sums along a line: " << found.error().to_string();
      return;
    }
    std::size_t narrow = 0;
    for (std::size_t k = 0; k < asked.size() && k < found->size(); ++k) {
      const Asked& a = asked[k];
      const auto& [low, high] = (*found)[k];
      if (std::isnan(a.e.truth) || a.e.truth < 0.005) continue;
      char truth[40];
      char range[80];
      std::snprintf(truth, sizeof truth, "%.2f", a.e.truth);
      std::snprintf(range, sizeof range, "%.2f..%.2f", low, high);
      const std::string what =
          a.where + " added up, over at most " + std::to_string(a.persons) + " persons with a cost";
      const double slack = 1e-6 * (1.0 + a.e.truth);
      if (a.e.truth < low - slack || a.e.truth > high + slack) {
        r_.note("money: " + what + " within " + range + " but the stage has " + truth);
        continue;
      }
      if (const std::string side = short_side(low, high, a.e.truth); !side.empty()) {
        ++narrow;
        r_.leaks.push_back("money, a line's masked cells: " + what + " within " + range + ", " + side + held_by(a.e) +
                           " | " + truth);
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[200];
    std::snprintf(text, sizeof text,
                  "%zu sums of masked cells along a line asked (%zu short of 10 %% on a side), %.1f s", asked.size(),
                  narrow, seconds);
    r_.note(std::string("money program: ") + text);
  }

 private:
  struct Relation {
    Money e;
    double lower;
    double upper;
    std::string kind;
    std::string where;
  };

  // A cost over few persons keeps its protection when its range reaches 10 % below and 10 % above
  // its value: the side (or sides) it falls short on, empty when it keeps it.
  static std::string short_side(double low, double high, double truth) {
    const double slack = 1e-6 * (1.0 + truth);
    const bool below = low > 0.9 * truth + slack;
    const bool above = high < 1.1 * truth - slack;
    if (below && above) return "short of 10 % below and above";
    if (below) return "short of 10 % below";
    if (above) return "short of 10 % above";
    return {};
  }

  // The kinds of relation that hold an expression's smallest and largest value where they are.
  std::string held_by(const Money& m) const {
    std::set<std::string> kinds;
    const auto problem_now = problem();
    const auto asked = terms(m);
    for (const bool maximise : {false, true}) {
      if (const auto rows = platform::lp::binding(problem_now, asked, maximise)) {
        for (const std::size_t i : *rows) kinds.insert(rows_[i].kind);
      }
    }
    std::string out;
    for (const std::string& k : kinds) out += (out.empty() ? " | held by: " : "; ") + k;
    return out;
  }

  // ---- Reading ---------------------------------------------------------------------------------

  static std::string key_of(const Row& row, const char* label) {
    return row.at("year") + "|" + row.at("group") + "|" + (label ? row.at(label) : "");
  }
  static std::string figure_key(const std::string& family, const std::string& cohort, const std::string& year,
                                const std::string& group, const std::string& label) {
    return family + "|" + cohort + "|" + year + "|" + group + "|" + label;
  }

  // The stage's own totals, by the figure each is.
  void learn_truths() {
    const auto learn = [&](const std::optional<std::pair<Table, Table>>& t, const std::string& family,
                           const char* label) {
      if (!t) return;
      for (const Row& row : t->second) {
        if (const auto v = number(row.at("total_cost")))
          truth_[figure_key(family, row.at("cohort_type"), row.at("year"), row.at("group"),
                            label ? row.at(label) : "")] = *v;
      }
    };
    learn(annual_, "annual", nullptr);
    learn(sex_, "sex", "sex");
    learn(band_, "band", "age_band");
    learn(component_, "component", "component");
  }

  // The years, groups, components, sexes and bands the ready copies list anywhere.
  void learn_dimensions() {
    groups_ = {"non_scd", "scd"};
    for (const auto* t : {&annual_, &sex_, &band_, &component_}) {
      if (!*t) continue;
      for (const Row& row : (*t)->first) {
        years_.insert(row.at("year"));
        groups_.insert(row.at("group"));
        if (row.contains("component")) components_.insert(row.at("component"));
        if (row.contains("sex")) sexes_.insert(row.at("sex"));
        if (row.contains("age_band")) bands_.insert(row.at("age_band"));
      }
    }
    for (const auto* t : {&gap_, &component_gap_}) {
      if (!*t) continue;
      for (const Row& row : (*t)->first) {
        years_.insert(row.at("year"));
        if (row.contains("component")) components_.insert(row.at("component"));
      }
    }
    if (calibration_) {
      for (const Row& row : calibration_->first) {
        const std::string& type = row.at("subgroup_type");
        const std::string& label = row.at("subgroup");
        if (type == "sex") sexes_.insert(label);
        if (const auto colon = label.rfind(':'); type == "age_band_sex" && colon != std::string::npos)
          sexes_.insert(label.substr(colon + 1));
      }
    }
  }

  // ---- The cross -------------------------------------------------------------------------------

  std::size_t cell(const std::string& name, double lower = 0.0) {
    auto [at, fresh] = cells_.try_emplace(name, lower_.size());
    if (fresh) lower_.push_back(lower);
    return at->second;
  }
  Money cell_sum(const std::vector<std::string>& names) const {
    Money m;
    for (const std::string& n : names) {
      if (const auto at = cells_.find(n); at != cells_.end()) m.terms[at->second] += 1.0;
    }
    m.truth = std::nan("");
    return m;
  }
  static std::vector<std::string> parts_of(const std::string& cohort) {
    if (cohort == "analysis") return {"analysis"};
    if (cohort == "full") return {"analysis", "outside"};
    return {};
  }

  // The cost of a figure of the descriptive tables as a sum of cells, with the stage's value.
  Money figure(const std::string& family, const std::string& cohort, const std::string& year, const std::string& group,
               const std::string& label) const {
    std::vector<std::string> names;
    for (const std::string& p : parts_of(cohort)) {
      if (family == "annual") {
        for (const std::string& c : components_) names.push_back("cost|" + p + "|" + year + "|" + group + "|" + c);
      } else if (family == "component") {
        names.push_back("cost|" + p + "|" + year + "|" + group + "|" + label);
      } else {
        names.push_back(family + "|" + p + "|" + year + "|" + group + "|" + label);
      }
    }
    Money m = cell_sum(names);
    const auto t = truth_.find(figure_key(family, cohort, year, group, label));
    m.truth = t == truth_.end() ? std::nan("") : t->second;
    m.scale = std::isnan(m.truth) ? 0.0 : std::fabs(m.truth);
    return m;
  }
  Money group_total(const std::string& cohort, const std::string& year, const std::string& group) const {
    return figure("annual", cohort, year, group, "");
  }
  Money analysis_total() const {
    Money m;
    for (const std::string& y : years_) {
      for (const std::string& g : groups_) m.add(group_total("analysis", y, g));
    }
    return m;
  }

  // Whether the stage's records of a breakdown add up to the group's total in every cohort, year
  // and group; false where it has no such table to show it.
  bool adds_up(const std::optional<Table>& parts) const {
    const auto whole_table = r_.stage_table("exports", "descriptive_annual_by_scd.csv");
    if (!parts || !whole_table) return false;
    std::map<std::string, double> sums;
    for (const Row& row : *parts) {
      sums[row.at("cohort_type") + "|" + row.at("year") + "|" + row.at("group")] +=
          number(row.at("total_cost")).value_or(std::nan(""));
    }
    return std::ranges::all_of(*whole_table, [&](const Row& row) {
      const auto s = sums.find(row.at("cohort_type") + "|" + row.at("year") + "|" + row.at("group"));
      const auto t = number(row.at("total_cost"));
      return t && (s == sums.end() ? *t == 0.0 : close(s->second, *t));
    });
  }

  // The cells: a cost per part, year, group and component; the sexes and age bands as splits of
  // the group's cost; the models' subgroups as splits of the analysis cohort's. A breakdown whose
  // records do not make up the whole on the stage's numbers gets a rest of its own.
  void cross() {
    const auto components = r_.stage_table("exports", "descriptive_component_by_scd.csv");
    if (components_.empty()) components_.insert("(all)");
    if (!adds_up(components)) {
      components_.insert("(rest)");
      if (components)
        r_.note("money program: the components are not known to add up to the group's total; a rest is kept");
    }
    // The full cohort holds the analysis cohort: each figure of it at least the analysis one's.
    bool holds = true;
    for (const auto& [key, value] : truth_) {
      if (key.find("|full|") == std::string::npos) continue;
      std::string other = key;
      other.replace(other.find("|full|"), 6, "|analysis|");
      if (const auto a = truth_.find(other); a != truth_.end() && value < a->second - 1e-6 * (1 + value)) holds = false;
    }
    if (!holds) r_.note("money program: a full cohort's cost below the analysis cohort's; the rest is left free");
    const double outside_lower = holds ? 0.0 : -platform::lp::kInfinity;
    const bool sexes_whole = adds_up(r_.stage_table("exports", "descriptive_annual_sex_by_scd.csv"));
    const bool bands_whole = adds_up(r_.stage_table("exports", "descriptive_ageband_by_scd.csv"));
    if (!sexes_.empty() && !sexes_whole) sexes_.insert("(rest)");
    if (!bands_.empty() && !bands_whole) bands_.insert("(rest)");
    for (const std::string p : {"analysis", "outside"}) {
      const double lower = p == "analysis" ? 0.0 : outside_lower;
      for (const std::string& y : years_) {
        for (const std::string& g : groups_) {
          Money whole_group;
          for (const std::string& c : components_) {
            whole_group.terms[cell("cost|" + p + "|" + y + "|" + g + "|" + c, lower)] += 1.0;
          }
          for (const auto& [family, labels] : {std::pair{"sex", &sexes_}, std::pair{"band", &bands_}}) {
            if (labels->empty()) continue;
            Money split = scaled(whole_group, -1.0);
            for (const std::string& l : *labels) {
              split.terms[cell(std::string(family) + "|" + p + "|" + y + "|" + g + "|" + l, lower)] += 1.0;
            }
            split.truth = std::nan("");
            relate(std::string("the ") + (family == std::string("sex") ? "sexes" : "age bands") +
                       " split the group's cost",
                   p + " " + y + " " + g, split, 0.0, 0.0);
          }
        }
      }
    }
  }

  // ---- Relations -------------------------------------------------------------------------------

  // lower <= e <= upper, read as `kind` in `where`.
  void relate(const std::string& kind, const std::string& where, const Money& e, double lower, double upper) {
    if (e.terms.empty()) return;
    rows_.push_back({e, lower, upper, kind, where});
  }
  // e within the printed span times `times`.
  void shows(const std::string& kind, const std::string& where, const Money& e, const std::optional<Span>& printed,
             double times = 1.0) {
    if (!printed || !(times > 0.0)) return;
    relate(kind, where, e, printed->lo * times, printed->hi * times);
  }
  // part / whole printed as a span: part - lo whole >= 0 and part - hi whole <= 0, costs being at
  // least 0.
  void share(const std::string& kind, const std::string& where, const Money& part, const Money& whole_money,
             const std::optional<Span>& printed) {
    if (!printed) return;
    relate(kind, where, sum(part, whole_money, -printed->lo), 0.0, platform::lp::kInfinity);
    relate(kind, where, sum(part, whole_money, -printed->hi), -platform::lp::kInfinity, 0.0);
  }

  // A count the ready copy shows in the record: `column`, else `other` where the stage's table has
  // the two equal in every record.
  static std::optional<double> count_in(const std::pair<Table, Table>& t, const Row& row, const std::string& column,
                                        const std::string& other) {
    if (const auto n = whole(row.at(column))) return double(*n);
    if (!row.contains(other)) return std::nullopt;
    const bool same = std::ranges::all_of(t.second, [&](const Row& x) { return x.at(column) == x.at(other); });
    if (const auto n = whole(row.at(other)); n && same) return double(*n);
    return std::nullopt;
  }

  // The descriptive tables: each record's total, its means over its counts and its shares.
  void descriptive_figures() {
    const auto read = [&](const std::optional<std::pair<Table, Table>>& t, const std::string& name,
                          const std::string& family, const char* label) {
      if (!t) return;
      const Table& ready = t->first;
      for (const Row& row : ready) {
        const std::string &c = row.at("cohort_type"), &y = row.at("year"), &g = row.at("group");
        const std::string l = label ? row.at(label) : "";
        const std::string where = c + " " + y + " " + g + (label ? " " + l : "");
        const Money e = figure(family, c, y, g, l);
        if (e.terms.empty()) continue;
        shows(name + ": the total", where, e, printed_span(ready, row, "total_cost"));
        if (row.contains("mean_cost") && family != "component") {
          if (const auto n = count_in(*t, row, "person_years", "persons"))
            shows(name + ": the mean over the person-years", where, e, printed_span(ready, row, "mean_cost"), *n);
        }
        if (row.contains("mean_cost_per_person")) {
          if (const auto n = count_in(*t, row, "persons", "person_years"))
            shows(name + ": the mean per person over the persons", where, e,
                  printed_span(ready, row, "mean_cost_per_person"), *n);
        }
        if (family == "component") {
          const Money group = group_total(c, y, g);
          share(name + ": the share of the group's cost", where, e, group, printed_share(ready, row, "share_of_group"));
          // Its mean is over the group's persons, as the annual table shows them.
          if (annual_) {
            for (const Row& a : annual_->first) {
              if (a.at("cohort_type") != c || a.at("year") != y || a.at("group") != g) continue;
              if (const auto n = count_in(*annual_, a, "persons", "person_years"))
                shows(name + ": the mean over the group's persons", where, e, printed_span(ready, row, "mean_cost"),
                      *n);
            }
          }
        }
        if (row.contains("share_of_total")) {
          if (family == "annual") {
            Money year;
            for (const std::string& other : groups_) year.add(group_total(c, y, other));
            share(name + ": the share of the year's cost", where, e, year, printed_share(ready, row, "share_of_total"));
          } else {
            share(name + ": the share of the group's cost", where, e, group_total(c, y, g),
                  printed_share(ready, row, "share_of_total"));
          }
        }
      }
    };
    read(annual_, "descriptive_annual_by_scd.csv", "annual", nullptr);
    read(sex_, "descriptive_annual_sex_by_scd.csv", "sex", "sex");
    read(band_, "descriptive_ageband_by_scd.csv", "band", "age_band");
    read(component_, "descriptive_component_by_scd.csv", "component", "component");
  }

  // The gap tables: each side's value (a total, or a mean over the annual table's count), their
  // difference and ratio.
  void gap_figures() {
    std::map<std::string, const Row*> annual_rows;
    if (annual_) {
      for (const Row& row : annual_->first)
        annual_rows[row.at("cohort_type") + "|" + row.at("year") + "|" + row.at("group")] = &row;
    }
    // A side's value as money: its total over the count the metric divides by.
    const auto side = [&](const std::string& metric, const std::string& c, const std::string& y,
                          const std::string& g) -> std::optional<Money> {
      const Money total = group_total(c, y, g);
      if (metric == "total_cost") return total;
      const auto at = annual_rows.find(c + "|" + y + "|" + g);
      if (at == annual_rows.end()) return std::nullopt;
      std::optional<double> n;
      if (metric == "mean_cost_per_person") n = count_in(*annual_, *at->second, "persons", "person_years");
      if (metric == "mean_cost_per_person_year") n = count_in(*annual_, *at->second, "person_years", "persons");
      if (!n || *n <= 0) return std::nullopt;
      return scaled(total, 1.0 / *n);
    };
    const auto compare = [&](const std::string& kind, const std::string& where, const Table& ready, const Row& row,
                             const char* exposed, const char* unexposed, const std::optional<Money>& e,
                             const std::optional<Money>& u) {
      if (e) shows(kind + ": the exposed value", where, *e, printed_span(ready, row, exposed));
      if (u) shows(kind + ": the unexposed value", where, *u, printed_span(ready, row, unexposed));
      if (!e || !u) return;
      shows(kind + ": the difference", where, sum(*e, *u, -1.0), printed_span(ready, row, "diff"));
      // A ratio over a side of 0 is written as 0: a printed 0 tells neither side.
      if (number(row.at("ratio")) != 0.0) share(kind + ": the ratio", where, *e, *u, printed_span(ready, row, "ratio"));
    };
    if (gap_) {
      for (const Row& row : gap_->first) {
        const std::string &c = row.at("cohort_type"), &y = row.at("year"), &metric = row.at("metric");
        compare("descriptive_gap_by_scd.csv " + metric, c + " " + y, gap_->first, row, "exposed_value",
                "unexposed_value", side(metric, c, y, "scd"), side(metric, c, y, "non_scd"));
      }
    }
    if (component_gap_) {
      for (const Row& row : component_gap_->first) {
        const std::string &c = row.at("cohort_type"), &y = row.at("year"), &k = row.at("component");
        compare("descriptive_component_gap_by_scd.csv", c + " " + y + " " + k, component_gap_->first, row,
                "exposed_total", "unexposed_total", figure("component", c, y, "scd", k),
                figure("component", c, y, "non_scd", k));
      }
    }
  }

  // The analysis cohort's cost as the models see it: each calibration subgroup's rows times its
  // observed mean, the Bayesian model's rows times its observed mean, and cost validation's rows
  // times a component's mean.
  void model_figures() {
    const Money all = analysis_total();
    if (mtp_) {
      double rows = 0.0;
      std::optional<Span> mean;
      for (const Row& row : mtp_->first) {
        if (row.at("metric") == "rows_used_for_mtp") rows = double(whole(row.at("value")).value_or(0));
        if (row.at("metric") == "ppc_observed_mean") mean = printed_span(row.at("value"), 2);
      }
      shows("model_mtp_summary.csv: the rows used times the observed mean", "all", all, mean, rows);
    }
    if (validation_) {
      for (const Row& row : validation_->first) {
        const auto rows = whole(row.at("total_rows"));
        const auto m = component_in_analysis(row.at("component"));
        if (rows && m) {
          shows("cost_validation.csv: the rows times the mean", row.at("component"), *m,
                printed_span(validation_->first, row, "mean_value"), double(*rows));
        }
      }
    }
    calibration_figures();
  }

  // A sex's cost in the analysis cohort over every year and group, as the sex table's cells.
  Money sex_total(const std::string& sex) const {
    Money m;
    for (const std::string& y : years_) {
      for (const std::string& g : groups_) {
        m.add(cell_sum({"sex|analysis|" + y + "|" + g + "|" + sex}));
        const auto t = truth_.find(figure_key("sex", "analysis", y, g, sex));
        if (t == truth_.end()) {
          m.truth = std::nan("");
        } else {
          m.truth += t->second;
          m.scale += std::fabs(t->second);
        }
      }
    }
    return m;
  }

  // The cost of a calibration subgroup's model rows: a cell of its own, with the stage's rows times
  // its observed mean as its value.
  Money model_cell(const std::string& name, const Row& truth) {
    Money m;
    m.terms[cell("model|" + name)] = 1.0;
    const auto n = number(truth.at("n"));
    const auto mean = number(truth.at("mean_observed"));
    m.truth = n && mean ? *n * *mean : std::nan("");
    m.scale = std::isnan(m.truth) ? 0.0 : std::fabs(m.truth);
    return m;
  }

  // `parts` (with their rows as the ready copy shows them) make up `whole_money` (over `rows`): a
  // rest of its own is kept unless the ready copy shows the parts' rows adding up to the whole's.
  void adds_up_to(const std::string& kind, const std::string& where, const Money& whole_money, std::optional<long> rows,
                  const std::vector<std::pair<Money, std::optional<long>>>& parts) {
    Money split = scaled(whole_money, -1.0);
    long listed = 0;
    bool shown_whole = rows.has_value();
    for (const auto& [m, n] : parts) {
      split.add(m);
      if (n) {
        listed += *n;
      } else {
        shown_whole = false;
      }
    }
    // The rest is what the parts leave of the whole on the stage's rows; where they leave less than
    // nothing the reading is wrong, and the relation, kept without a rest, is dropped with it.
    const double rest_truth = -split.truth;
    if ((!shown_whole || listed != *rows) && !(rest_truth < -1e-6 * (1.0 + split.scale))) {
      Money rest;
      rest.terms[cell("model|rest of " + where)] = 1.0;
      rest.truth = rest_truth;
      split.add(rest);
    }
    relate(kind, where, split, 0.0, 0.0);
  }

  // The models' calibration as sums of the model rows' costs: each subgroup row's rows times its
  // observed mean is its rows' cost; each subgroup type (exposure, sex, the age bands at the index
  // date, the bands by sex, diagnosis, severity) splits the overall row's cost, with a rest where
  // the table leaves small subgroups out; a sex's bands make up the sex and a band's sexes the
  // band. The overall row is the analysis cohort's cost, an exposure subgroup its group's, a sex
  // the sex table's: every one of these readings is checked on the stage's rows like any other.
  void calibration_figures() {
    if (!calibration_) return;
    const auto& [ready, truth] = *calibration_;
    std::map<std::string, std::vector<std::size_t>> models;  // model -> its rows
    for (std::size_t i = 0; i < ready.size(); ++i) models[ready[i].at("model")].push_back(i);
    const std::map<std::string, std::string> exposure_groups = {{"exposed", "scd"}, {"unexposed", "non_scd"}};
    for (const auto& [model, rows] : models) {
      const auto overall =
          std::ranges::find_if(rows, [&](std::size_t i) { return ready[i].at("subgroup_type") == "overall"; });
      // Without an overall row its cost is the subgroups' all the same, of no value the stage gives.
      const Money whole_cost = model_cell(
          model + "|overall", overall == rows.end() ? Row{{"n", ""}, {"mean_observed", ""}} : truth[*overall]);
      const auto whole_rows = overall == rows.end() ? std::nullopt : whole(ready[*overall].at("n"));
      relate("calibration: the overall row's rows are the analysis cohort's", model,
             sum(whole_cost, analysis_total(), -1.0), 0.0, 0.0);
      // type -> label -> (cost, rows shown)
      std::map<std::string, std::map<std::string, std::pair<Money, std::optional<long>>>> subgroups;
      for (const std::size_t i : rows) {
        const Row& row = ready[i];
        const std::string &type = row.at("subgroup_type"), &label = row.at("subgroup");
        const Money cost = type == "overall" ? whole_cost : model_cell(model + "|" + type + "|" + label, truth[i]);
        const auto n = whole(row.at("n"));
        if (n) {
          shows("model_fit_calibration.csv " + type + ": the rows times the observed mean", model + " " + label, cost,
                printed_span(ready, row, "mean_observed"), double(*n));
        }
        if (type == "overall") continue;
        subgroups[type].emplace(label, std::pair{cost, n});
        if (type == "exposure" && exposure_groups.contains(label)) {
          Money group;
          for (const std::string& y : years_) group.add(group_total("analysis", y, exposure_groups.at(label)));
          relate("calibration: an exposure subgroup's rows are its group's in the analysis cohort", model + " " + label,
                 sum(cost, group, -1.0), 0.0, 0.0);
        } else if (type == "sex" && !sexes_.empty()) {
          relate("calibration: a sex's rows are its sex's in the analysis cohort", model + " " + label,
                 sum(cost, sex_total(label), -1.0), 0.0, 0.0);
        }
      }
      for (const auto& [type, labels] : subgroups) {
        std::vector<std::pair<Money, std::optional<long>>> parts;
        for (const auto& [label, part] : labels) parts.push_back(part);
        adds_up_to("calibration: the " + type + " subgroups add up to the overall row", model + " " + type, whole_cost,
                   whole_rows, parts);
      }
      // The bands by sex: each sex's bands make up its row, each band's sexes make up its row.
      const auto by_band_sex = subgroups.find("age_band_sex");
      if (by_band_sex == subgroups.end()) continue;
      for (const auto& [type, at] : {std::pair{"sex", std::size_t(1)}, std::pair{"age_band", std::size_t(0)}}) {
        const auto wholes = subgroups.find(type);
        if (wholes == subgroups.end()) continue;
        for (const auto& [label, whole_part] : wholes->second) {
          std::vector<std::pair<Money, std::optional<long>>> parts;
          for (const auto& [band_sex, part] : by_band_sex->second) {
            const auto colon = band_sex.rfind(':');
            if (colon == std::string::npos) continue;
            if ((at == 0 ? band_sex.substr(0, colon) : band_sex.substr(colon + 1)) == label) parts.push_back(part);
          }
          adds_up_to(std::string("calibration: the bands by sex add up to their ") + (at == 0 ? "band" : "sex"),
                     model + " " + type + " " + label, whole_part.first, whole_part.second, parts);
        }
      }
    }
  }

  // ---- Checks against the stage ----------------------------------------------------------------

  static bool met(const Relation& row) {
    const double slack = 1e-9 * (1.0 + row.e.scale);
    return row.e.truth >= row.lower - slack && row.e.truth <= row.upper + slack;
  }

  // A kind of relation the stage's numbers break in any record is not a reading of the tables:
  // it is dropped whole, with a note.
  void keep_what_the_stage_holds() {
    std::map<std::string, std::pair<int, std::string>> broken;  // kind -> records, the first
    for (const Relation& row : rows_) {
      if (std::isnan(row.e.truth) || met(row)) continue;
      auto& [n, first] = broken[row.kind];
      if (n++ == 0) first = row.where;
    }
    for (const auto& [kind, found] : broken) {
      r_.note("money program: relation dropped, the stage's tables break it in " + std::to_string(found.first) +
              " records (first " + found.second + "): " + kind);
    }
    std::erase_if(rows_, [&](const Relation& row) { return broken.contains(row.kind); });
  }

  platform::lp::Problem problem(const std::vector<Relation>& rows) const {
    platform::lp::Problem p;
    p.integer = false;
    p.lower = lower_;
    p.upper.assign(lower_.size(), platform::lp::kInfinity);
    for (const Relation& row : rows) p.constraints.push_back({terms(row.e), row.lower, row.upper});
    return p;
  }
  platform::lp::Problem problem() const { return problem(rows_); }
  static std::vector<platform::lp::Term> terms(const Money& m) {
    std::vector<platform::lp::Term> out;
    for (const auto& [v, c] : m.terms) {
      if (c != 0.0) out.push_back({v, c});
    }
    return out;
  }

  // Whether some costs of the cells meet every relation with each figure of the descriptive
  // tables at the stage's value: the relations over cells of no known cost (the splits of the
  // cross, the models' subgroups) are tried kind by kind, and a kind no such point meets is
  // dropped, with a note. False when the figures alone do not fit the cross.
  bool holds_at_truth() {
    std::vector<Relation> pinned;
    for (const auto& [key, value] : truth_) {
      std::vector<std::string> f;
      std::size_t at = 0;
      for (std::size_t bar; (bar = key.find('|', at)) != std::string::npos; at = bar + 1)
        f.push_back(key.substr(at, bar - at));
      f.push_back(key.substr(at));
      if (f.size() != 5) continue;
      const Money e = figure(f[0], f[1], f[2], f[3], f[4]);
      if (e.terms.empty()) continue;
      const double slack = 1e-6 * (1.0 + std::fabs(value));
      pinned.push_back({e, value - slack, value + slack, "figure", key});
    }
    std::vector<Relation> checked = pinned;
    std::vector<std::string> kinds;
    for (const Relation& row : rows_) {
      if (!std::isnan(row.e.truth)) {
        checked.push_back(row);
      } else if (std::ranges::find(kinds, row.kind) == kinds.end()) {
        kinds.push_back(row.kind);
      }
    }
    const auto feasible = [&](const std::vector<Relation>& rows) {
      const auto p = problem(rows);
      if (p.lower.empty()) return true;
      const std::vector<std::vector<platform::lp::Term>> any = {{{0, 1.0}}};
      return platform::lp::ranges(p, any).has_value();
    };
    if (!feasible(checked)) {
      r_.note("money program: the stage's figures do not fit the cross; no money is audited");
      return false;
    }
    std::vector<Relation> all = checked;
    for (const Relation& row : rows_) {
      if (std::isnan(row.e.truth)) all.push_back(row);
    }
    if (feasible(all)) return true;
    std::set<std::string> dropped;
    for (const std::string& kind : kinds) {
      std::vector<Relation> with = checked;
      for (const Relation& row : rows_) {
        if (std::isnan(row.e.truth) && row.kind == kind) with.push_back(row);
      }
      if (feasible(with)) {
        checked = std::move(with);
      } else {
        dropped.insert(kind);
        r_.note("money program: relation dropped, no costs meet it with the stage's figures: " + kind);
      }
    }
    std::erase_if(rows_, [&](const Relation& row) { return dropped.contains(row.kind); });
    return true;
  }

  Release& r_;
  std::optional<std::pair<Table, Table>> annual_, sex_, band_, component_, gap_, component_gap_, calibration_,
      validation_, mtp_;
  std::set<std::string> years_, groups_, components_, sexes_, bands_;
  std::map<std::string, double> truth_;  // figure key -> the stage's total
  std::map<std::string, std::size_t> cells_;
  std::vector<double> lower_;
  std::vector<Relation> rows_;
  bool usable_ = false;
  double seconds_ = 0.0;
};

}  // namespace audit
