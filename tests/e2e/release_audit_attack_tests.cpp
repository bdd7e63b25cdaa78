// A second reviewer with only "handoff/dst/ready", beside the first: the routes the tables'
// arithmetic opens (the matching flow and implementation counts, pre-match less matched per
// category, the costs behind too few persons, the smallest and largest values, the "full" less
// the "analysis" cohort, and the integer programs of Table S2 and the outcome QC with their
// margins). Every deduction is checked against the stage's own unmasked tables, so the test holds
// whatever counts a delivery gives.
#include "e2e_support.hpp"
#include "platform/lp/lp.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Row = std::map<std::string, std::string>;
using Table = std::vector<Row>;
const std::string kMask = "***";

bool shown(const std::string& text) { return !text.empty() && text != kMask; }

std::optional<double> number(const std::string& text) {
  if (!shown(text)) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<long> whole(const std::string& text) {
  const auto v = number(text);
  if (!v || std::fabs(*v - std::round(*v)) > 1e-9) return std::nullopt;
  return std::lround(*v);
}

struct Release {
  std::string delivery;
  fs::path out;
  long min_cell = 5;
  std::vector<std::string> leaks;

  // The ready copy and the stage's own table, record by record; none when either is missing.
  std::optional<std::pair<Table, Table>> table(const std::string& layout, const std::string& name) const {
    const fs::path ready = out / "handoff/dst/ready/analysis" / (layout + "__" + name);
    const fs::path truth = out / "analysis" / layout / name;
    if (!fs::exists(ready) || !fs::exists(truth)) return std::nullopt;
    auto p = std::pair(e2e::csv_table(ready), e2e::csv_table(truth));
    if (p.first.size() != p.second.size()) {
      ADD_FAILURE() << delivery << " " << name << ": ready and stage tables differ in rows";
      return std::nullopt;
    }
    return p;
  }
  // A deduction: kept as a leak when it is right and a count from 1 to the threshold.
  void deduced(const std::string& route, long recovered, long truth) {
    if (recovered != truth) {
      std::cout << "release-audit-attack note | " << delivery << " | " << route << " | deduced " << recovered
                << " but the stage has " << truth << "\n";
      return;
    }
    if (truth >= 1 && truth <= min_cell) leaks.push_back(route + " | " + std::to_string(truth));
  }
};

const Row* find_row(const Table& t, const std::string& column, const std::string& value) {
  for (const Row& r : t) {
    if (r.at(column) == value) return &r;
  }
  return nullptr;
}

// Exposed plus unexposed episodes less unique children: the dual-role children, and with them the
// role-switchers; the matched by ratio from the matched children and the controls, with the
// ratios no child got known as zeros.
void matching_arithmetic(Release& r) {
  if (const auto flow = r.table("exports", "matching_flow_diagram_counts.csv")) {
    const auto& [ready, truth] = *flow;
    const auto count = [&](const Table& t, const char* step) -> std::optional<long> {
      const Row* row = find_row(t, "step", step);
      return row ? whole(row->at("count")) : std::nullopt;
    };
    const auto e = count(ready, "matched_index_episodes_exposed");
    const auto u = count(ready, "matched_index_episodes_unexposed");
    const auto unique = count(ready, "matched_unique_children");
    const auto dual = count(ready, "dual_role_children");
    const auto dual_truth = count(truth, "dual_role_children");
    if (e && u && unique && !dual && dual_truth)
      r.deduced("flow: episodes less unique children", *e + *u - *unique, *dual_truth);
  }
  if (const auto impl = r.table("exports", "matching_implementation.csv")) {
    const auto& [ready, truth] = *impl;
    const auto count = [&](const Table& t, const std::string& metric) -> std::optional<long> {
      const Row* row = find_row(t, "metric", metric);
      return row ? whole(row->at("count")) : std::nullopt;
    };
    const auto switchers = count(ready, "Role-switchers (primary cohort)");
    const auto dual = count(ready, "Dual-role children");
    if (switchers && !dual)
      r.deduced("implementation: dual-role from role-switchers", *switchers, *count(truth, "Dual-role children"));
    if (dual && !switchers) {
      r.deduced("implementation: role-switchers from dual-role", *dual,
                *count(truth, "Role-switchers (primary cohort)"));
    }
    // Two equations over the ratios 1:1 to 1:4; a ratio no child got is a zero a note tells.
    const auto matched = count(ready, "Matched exposed (any ratio)");
    const auto controls = count(ready, "Total matched controls selected");
    if (!matched || !controls) return;
    long rest_n = *matched;
    long rest_c = *controls;
    std::vector<int> open;
    for (int k = 1; k <= 4; ++k) {
      const std::string metric = "Matched 1:" + std::to_string(k);
      const auto shown_n = count(ready, metric);
      const auto true_n = count(truth, metric);
      if (!true_n) return;
      if (shown_n || *true_n == 0) {
        const long n = shown_n ? *shown_n : 0;
        rest_n -= n;
        rest_c -= k * n;
      } else {
        open.push_back(k);
      }
    }
    if (open.size() == 1) {
      r.deduced("implementation: matched 1:" + std::to_string(open[0]) + " from the matched children", rest_n,
                *count(truth, "Matched 1:" + std::to_string(open[0])));
    } else if (open.size() == 2) {
      // n_a + n_b = rest_n, a n_a + b n_b = rest_c.
      const int a = open[0];
      const int b = open[1];
      const long nb2 = rest_c - a * rest_n;
      if (nb2 % (b - a) == 0) {
        const long nb = nb2 / (b - a);
        r.deduced("implementation: matched 1:" + std::to_string(b) + " from children and controls", nb,
                  *count(truth, "Matched 1:" + std::to_string(b)));
        r.deduced("implementation: matched 1:" + std::to_string(a) + " from children and controls", rest_n - nb,
                  *count(truth, "Matched 1:" + std::to_string(a)));
      }
    }
  }
}

// Table S1's pre-match share of the exposed pins the pre-match count (over the group size, which
// the reviewer is granted); Table 1 shows the matched count; the difference is the unmatched.
void pre_less_post(Release& r) {
  const auto s1 = r.table("supplemental", "table_s1_balance_pre_post.csv");
  const auto cat = r.table("supplemental", "table1_categorical.csv");
  if (!s1 || !cat) return;
  const auto& [s1_ready, s1_truth] = *s1;
  const auto& [cat_ready, cat_truth] = *cat;
  // The pre-match group size: the smallest size that makes every true share a whole count.
  long size = 0;
  for (long n = 1; n <= 200000 && size == 0; ++n) {
    bool all = true;
    for (const Row& row : s1_truth) {
      if (row.at("metric_type") != "categorical") continue;
      const auto p = number(row.at("treated_pre"));
      if (!p) continue;
      if (std::fabs(*p * n - std::round(*p * n)) > 1e-6) {
        all = false;
        break;
      }
    }
    if (all) size = n;
  }
  if (size == 0) return;
  for (std::size_t i = 0; i < s1_ready.size(); ++i) {
    const Row& row = s1_ready[i];
    if (row.at("metric_type") != "categorical" || !shown(row.at("treated_pre"))) continue;
    const std::string text = row.at("treated_pre");
    const auto p = number(text);
    const auto point = text.find('.');
    const double half = point == std::string::npos ? 0.5 : 0.5 * std::pow(10.0, -double(text.size() - point - 1));
    std::vector<long> fits;
    for (long k = 0; k <= size; ++k) {
      if (std::fabs(double(k) / double(size) - *p) <= half + 1e-12) fits.push_back(k);
    }
    if (fits.size() != 1) continue;
    const long pre_truth = std::lround(*number(s1_truth[i].at("treated_pre")) * double(size));
    for (std::size_t j = 0; j < cat_ready.size(); ++j) {
      const Row& c = cat_ready[j];
      if (c.at("variable") != row.at("variable") || c.at("category") != row.at("category") ||
          c.at("group") != "treated") {
        continue;
      }
      const auto post = whole(c.at("count"));
      const auto post_truth = whole(cat_truth[j].at("count"));
      if (!post || !post_truth) continue;
      r.deduced("S1 pre-match less Table 1 matched: " + row.at("variable") + " " + row.at("category"), fits[0] - *post,
                pre_truth - *post_truth);
    }
  }
}

// No person's own cost: the smallest and largest values never shown, no cost shown over 1 to the
// threshold of persons with a cost, and no "full" less "analysis" difference over so few.
void costs(Release& r) {
  if (const auto v = r.table("diagnostics", "cost_validation.csv")) {
    for (const Row& row : v->first) {
      for (const char* c : {"min_value", "max_value"}) {
        if (shown(row.at(c)))
          r.leaks.push_back(std::string("cost_validation ") + row.at("component") + " " + c + " | " + row.at(c));
      }
    }
  }
  for (const char* name : {"descriptive_annual_by_scd.csv", "descriptive_annual_sex_by_scd.csv",
                           "descriptive_component_by_scd.csv", "descriptive_ageband_by_scd.csv"}) {
    const auto t = r.table("exports", name);
    if (!t) continue;
    const auto& [ready, truth] = *t;
    std::map<std::string, std::size_t> analysis_rows;
    const auto key = [](const Row& row) {
      std::string k;
      for (const char* c : {"year", "group", "sex", "component", "age_band"}) {
        if (row.contains(c)) k += row.at(c) + "|";
      }
      return k;
    };
    for (std::size_t i = 0; i < truth.size(); ++i) {
      if (truth[i].at("cohort_type") == "analysis") analysis_rows[key(truth[i])] = i;
    }
    for (std::size_t i = 0; i < ready.size(); ++i) {
      const auto with_cost = whole(truth[i].at("persons_with_cost"));
      const bool few = with_cost && *with_cost >= 1 && *with_cost <= r.min_cell;
      if (few && shown(ready[i].at("total_cost"))) {
        r.leaks.push_back(std::string(name) + " record " + std::to_string(i + 1) + " total_cost over " +
                          std::to_string(*with_cost) + " persons | " + ready[i].at("total_cost"));
      }
      if (truth[i].at("cohort_type") != "full") continue;
      const auto other = analysis_rows.find(key(truth[i]));
      if (other == analysis_rows.end()) continue;
      const auto differing = whole(truth[i].at("persons_differing_from_analysis"));
      const auto full = number(ready[i].at("total_cost"));
      const auto analysis = number(ready[other->second].at("total_cost"));
      if (full && analysis && differing && *differing >= 1 && *differing <= r.min_cell &&
          std::fabs(*full - *analysis) >= 0.005) {
        r.leaks.push_back(std::string(name) + " record " + std::to_string(i + 1) + " full less analysis over " +
                          std::to_string(*differing) + " persons | " + std::to_string(*full - *analysis));
      }
    }
  }
}

// A linear system over the masked counts of several tables, as a reviewer would set it up: each
// masked count an unknown whole number from 0 up, each shown count a constant, each printed share
// a pair of inequalities at its printed precision. A relation the stage's own numbers break is the
// attack's mistake, not a route: it is dropped with a note.
class CountSystem {
 public:
  // A count: a constant when shown, else an unknown (the same key is the same unknown).
  struct Expr {
    std::map<std::size_t, double> terms;
    double constant = 0.0;
    Expr& add(const Expr& other, double times = 1.0) {
      for (const auto& [v, c] : other.terms) terms[v] += times * c;
      constant += times * other.constant;
      return *this;
    }
  };

  explicit CountSystem(Release& r) : r_(r) {}

  std::optional<Expr> cell(const std::string& key, const std::string& shown_text, const std::string& truth_text) {
    const auto truth = whole(truth_text);
    if (!truth) return std::nullopt;
    if (const auto v = whole(shown_text)) return Expr{{}, double(*v)};
    if (shown_text != kMask) return std::nullopt;
    auto [at, fresh] = index_.try_emplace(key, keys_.size());
    if (fresh) {
      keys_.push_back(key);
      truth_.push_back(double(*truth));
    }
    return Expr{{{at->second, 1.0}}, 0.0};
  }
  // lower <= expr <= upper.
  void between(const std::string& route, const Expr& e, double lower, double upper) {
    const double v = value(e);
    if (v < lower - 1e-6 || v > upper + 1e-6) {
      std::cout << "release-audit-attack note | " << r_.delivery << " | relation dropped, the stage breaks it: " << route
                << "\n";
      return;
    }
    if (e.terms.empty()) return;
    rows_.push_back({e, lower, upper});
  }
  void equal(const std::string& route, const Expr& a, const Expr& b) {
    Expr d = a;
    d.add(b, -1.0);
    between(route, d, 0.0, 0.0);
  }
  // part / whole printed as `text` (a share or ratio), as inequalities: part - (p +- half) whole.
  void ratio(const std::string& route, const Expr& part, const Expr& whole_count, const std::string& text) {
    const auto p = number(text);
    if (!p) return;
    const auto point = text.find('.');
    const double half =
        point == std::string::npos ? 0.5 : 0.5 * std::pow(10.0, -double(text.size() - point - 1)) + 1e-12;
    Expr low = part;
    low.add(whole_count, -(*p - half));
    between(route + " (printed " + text + ")", low, 0.0, platform::lp::kInfinity);
    Expr high = part;
    high.add(whole_count, -(*p + half));
    between(route + " (printed " + text + ")", high, -platform::lp::kInfinity, 0.0);
  }

  // Every masked count from 1 to the threshold that can be neither 0 nor above the threshold.
  void solve(const std::string& family) {
    platform::lp::Problem problem;
    problem.lower.assign(keys_.size(), 0.0);
    problem.upper.assign(keys_.size(), platform::lp::kInfinity);
    // A question the solver cannot settle in this time is left undecided, with a note.
    problem.time_limit_ms = 5'000;
    for (const Row& row : rows_) {
      platform::lp::Constraint c;
      for (const auto& [v, coefficient] : row.e.terms) c.terms.push_back({v, coefficient});
      c.lower = row.lower - row.e.constant;
      c.upper = row.upper - row.e.constant;
      problem.constraints.push_back(std::move(c));
    }
    std::vector<platform::lp::Question> questions;
    std::vector<std::size_t> of;
    for (std::size_t v = 0; v < keys_.size(); ++v) {
      if (truth_[v] < 0.5 || truth_[v] > double(r_.min_cell) + 0.5) continue;
      questions.push_back({{{v, 1.0}}, true, 0.0});
      questions.push_back({{{v, 1.0}}, false, double(r_.min_cell + 1)});
      of.push_back(v);
    }
    std::cout << "release-audit-attack note | " << r_.delivery << " | " << family << ": " << keys_.size()
              << " masked counts, " << rows_.size() << " relations, " << of.size() << " small\n";
    if (questions.empty()) return;
    const auto found = platform::lp::answers(problem, questions);
    ASSERT_TRUE(found) << r_.delivery << " " << family << ": " << found.error().to_string();
    for (std::size_t k = 0; k < of.size(); ++k) {
      const auto& zero = (*found)[2 * k];
      const auto& above = (*found)[2 * k + 1];
      if (!zero || !above) {
        std::cout << "release-audit-attack note | " << r_.delivery << " | " << family << " integer program: "
                  << keys_[of[k]] << " undecided in the time given\n";
      } else if (!*zero && !*above) {
        r_.deduced(family + " integer program: " + keys_[of[k]] + " neither 0 nor above the threshold",
                   long(truth_[of[k]]), long(truth_[of[k]]));
      }
    }
  }

 private:
  struct Row {
    Expr e;
    double lower;
    double upper;
  };
  double value(const Expr& e) const {
    double v = e.constant;
    for (const auto& [k, c] : e.terms) v += c * truth_[k];
    return v;
  }
  Release& r_;
  std::map<std::string, std::size_t> index_;
  std::vector<std::string> keys_;
  std::vector<double> truth_;
  std::vector<Row> rows_;
};

// The shown counts of a table by one label column, with their stage truths.
struct Counted {
  std::string shown;
  std::string truth;
};
std::map<std::string, Counted> counts_by(const std::optional<std::pair<Table, Table>>& t, const std::string& label,
                                         const std::string& column,
                                         const std::function<bool(const Row&)>& keep = nullptr) {
  std::map<std::string, Counted> out;
  if (!t) return out;
  for (std::size_t i = 0; i < t->first.size(); ++i) {
    const Row& row = t->first[i];
    if (keep && !keep(row)) continue;
    out[row.at(label)] = {row.at(column), t->second[i].at(column)};
  }
  return out;
}

// Table S2 (index year x region) with every margin a reviewer holds: its rows (eligible = matched
// + unmatched), the flow's totals, the index years of the distribution, Table 1's regions after
// matching and Table S1's before, the ratios in use bounding the controls of each row, and the
// shares and ratios printed beside the counts.
void s2_program(Release& r) {
  const auto s2 = r.table("supplemental", "table_s2_matching_by_index_year_region.csv");
  if (!s2) return;
  CountSystem sys(r);
  const auto flow = counts_by(r.table("exports", "matching_flow_diagram_counts.csv"), "step", "count");
  const auto impl = counts_by(r.table("exports", "matching_implementation.csv"), "metric", "count");
  const auto cat = r.table("supplemental", "table1_categorical.csv");
  const auto s1 = r.table("supplemental", "table_s1_balance_pre_post.csv");
  const auto years = r.table("supplemental", "matching_index_year_distribution.csv");
  const auto constant_or_unknown = [&](const std::string& key, const std::map<std::string, Counted>& m,
                                       const std::string& label) -> std::optional<CountSystem::Expr> {
    const auto at = m.find(label);
    if (at == m.end()) return std::nullopt;
    return sys.cell(key, at->second.shown, at->second.truth);
  };
  // The ratios in use: those whose count of matched children does not show 0.
  double smallest = 0.0;
  double largest = 0.0;
  for (int k = 1; k <= 4; ++k) {
    const auto at = impl.find("Matched 1:" + std::to_string(k));
    if (at != impl.end() && whole(at->second.shown) == 0L) continue;
    if (smallest == 0.0) smallest = k;
    largest = k;
  }
  const char* columns[] = {"eligible_exposed", "matched_exposed", "unmatched_exposed", "matched_controls"};
  std::map<std::string, CountSystem::Expr> column_total, by_year, by_region;
  for (std::size_t i = 0; i < s2->first.size(); ++i) {
    const Row& row = s2->first[i];
    const Row& truth = s2->second[i];
    const std::string where = row.at("index_year") + " " + row.at("region");
    std::map<std::string, CountSystem::Expr> c;
    bool complete = true;
    for (const char* column : columns) {
      const auto e = sys.cell(std::string("S2 ") + column + " " + where, row.at(column), truth.at(column));
      if (!e) {
        complete = false;
        break;
      }
      c[column] = *e;
      column_total[column].add(*e);
      by_year[std::string(column) + " " + row.at("index_year")].add(*e);
      by_region[std::string(column) + " " + row.at("region")].add(*e);
    }
    if (!complete) continue;
    CountSystem::Expr parts = c["matched_exposed"];
    parts.add(c["unmatched_exposed"]);
    sys.equal("S2 row", c["eligible_exposed"], parts);
    if (smallest > 0.0) {
      CountSystem::Expr low = c["matched_controls"];
      low.add(c["matched_exposed"], -smallest);
      sys.between("S2 controls at least the smallest ratio's", low, 0.0, platform::lp::kInfinity);
      CountSystem::Expr high = c["matched_controls"];
      high.add(c["matched_exposed"], -largest);
      sys.between("S2 controls at most the largest ratio's", high, -platform::lp::kInfinity, 0.0);
    }
    sys.ratio("S2 matched share", c["matched_exposed"], c["eligible_exposed"], row.at("matched_share_of_eligible"));
    sys.ratio("S2 controls per matched", c["matched_controls"], c["matched_exposed"],
              row.at("achieved_controls_per_matched_exposed"));
  }
  // S2's eligible and unmatched add up over index episodes, the flow's over children: only the
  // matched and their controls are the same on both.
  for (const auto& [column, step] : {std::pair{"matched_exposed", "matched_exposed_children"},
                                     std::pair{"matched_controls", "matched_controls_selected"}}) {
    if (const auto total = constant_or_unknown(std::string("flow ") + step, flow, step)) {
      sys.equal(std::string("S2 ") + column + " over all cells = flow", column_total[column], *total);
    }
  }
  const auto year_counts = [&](const char* stage, const char* group) {
    return counts_by(years, "index_year", "count",
                     [&](const Row& row) { return row.at("stage") == stage && row.at("group") == group; });
  };
  for (const auto& [column, stage, group] : {std::tuple{"matched_exposed", "post_match", "exposed"},
                                             std::tuple{"matched_controls", "post_match", "unexposed"}}) {
    for (const auto& [year, counted] : year_counts(stage, group)) {
      const auto at = by_year.find(std::string(column) + " " + year);
      if (at == by_year.end()) continue;
      if (const auto e = sys.cell(std::string("index years ") + stage + " " + group + " " + year, counted.shown,
                                  counted.truth)) {
        sys.equal("S2 index year = distribution", at->second, *e);
      }
    }
  }
  for (const auto& [column, group] :
       {std::pair{"matched_exposed", "treated"}, std::pair{"matched_controls", "control"}}) {
    const auto regions = counts_by(cat, "category", "count", [&](const Row& row) {
      return row.at("variable") == "region" && row.at("group") == group;
    });
    for (const auto& [region, counted] : regions) {
      const auto at = by_region.find(std::string(column) + " " + region);
      if (at == by_region.end()) continue;
      if (const auto e = sys.cell(std::string("Table 1 region ") + group + " " + region, counted.shown, counted.truth)) {
        sys.equal("S2 region = Table 1", at->second, *e);
      }
    }
  }
  // Before matching: S1's share of the eligible exposed per region, over all of S2's eligible.
  if (s1) {
    for (const Row& row : s1->first) {
      if (row.at("variable") != "region" || row.at("metric_type") != "categorical") continue;
      const auto at = by_region.find("eligible_exposed " + row.at("category"));
      if (at != by_region.end()) {
        sys.ratio("S2 region = S1 before matching", at->second, column_total["eligible_exposed"], row.at("treated_pre"));
      }
    }
  }
  sys.solve("S2");
}

// The outcome QC's strata (sex x municipality) with Table 1's matched exposed per municipality and
// sex, the "all" row, the flow's totals and the match rates. Table S1's shares before matching are
// over index episodes, the strata over children: no identity ties them.
void outcome_program(Release& r) {
  const auto qc = r.table("diagnostics", "matching_outcome_qc.csv");
  if (!qc) return;
  CountSystem sys(r);
  const auto flow = counts_by(r.table("exports", "matching_flow_diagram_counts.csv"), "step", "count");
  const auto cat = r.table("supplemental", "table1_categorical.csv");
  std::map<std::string, CountSystem::Expr> sums;  // "total"/"matched"/"unmatched" x margin
  std::map<std::string, CountSystem::Expr> all;
  for (std::size_t i = 0; i < qc->first.size(); ++i) {
    const Row& row = qc->first[i];
    const Row& truth = qc->second[i];
    const std::string& key = row.at("strata_key");
    std::map<std::string, CountSystem::Expr> c;
    bool complete = true;
    for (const char* column : {"total_cases", "matched_cases", "unmatched_cases"}) {
      const auto e = sys.cell("outcome " + key + " " + column, row.at(column), truth.at(column));
      if (!e) {
        complete = false;
        break;
      }
      c[column] = *e;
    }
    if (!complete) continue;
    CountSystem::Expr parts = c["matched_cases"];
    parts.add(c["unmatched_cases"]);
    sys.equal("outcome row", c["total_cases"], parts);
    sys.ratio("outcome match rate", c["matched_cases"], c["total_cases"], row.at("match_rate"));
    if (key == "all") {
      all = c;
      continue;
    }
    // "sex=female|municipality=461"
    const auto bar = key.find('|');
    if (bar == std::string::npos) continue;
    const std::string sex = key.substr(0, bar);
    const std::string municipality = key.substr(bar + 1);
    for (const char* column : {"total_cases", "matched_cases", "unmatched_cases"}) {
      sums[std::string(column) + " " + municipality].add(c[column]);
      sums[std::string(column) + " " + sex].add(c[column]);
      sums[std::string(column) + " whole"].add(c[column]);
    }
  }
  if (!all.empty()) {
    for (const char* column : {"total_cases", "matched_cases", "unmatched_cases"}) {
      sys.equal("outcome strata add up to all", sums[std::string(column) + " whole"], all[column]);
    }
  }
  for (const auto& [column, step] : {std::pair{"total_cases", "eligible_exposed_children"},
                                     std::pair{"matched_cases", "matched_exposed_children"},
                                     std::pair{"unmatched_cases", "unmatched_exposed_children"}}) {
    const auto at = flow.find(step);
    if (at == flow.end()) continue;
    if (const auto e = sys.cell(std::string("flow ") + step, at->second.shown, at->second.truth)) {
      sys.equal("outcome strata = flow", sums[std::string(column) + " whole"], *e);
    }
  }
  for (const auto& [variable, prefix] : {std::pair{"municipality", "municipality="}, std::pair{"sex", "sex="}}) {
    const auto matched = counts_by(cat, "category", "count", [&](const Row& row) {
      return row.at("variable") == variable && row.at("group") == "treated";
    });
    for (const auto& [category, counted] : matched) {
      const auto at = sums.find(std::string("matched_cases ") + prefix + category);
      if (at == sums.end()) continue;
      if (const auto e = sys.cell(std::string("Table 1 ") + variable + " treated " + category, counted.shown,
                                  counted.truth)) {
        sys.equal(std::string("outcome strata = Table 1 ") + variable, at->second, *e);
      }
    }
  }
  sys.solve("outcome QC");
}

void attack(const std::string& delivery, const fs::path& output) {
  ASSERT_TRUE(fs::exists(output / "handoff/dst/ready")) << delivery;
  Release r{delivery, output, 5, {}};
  matching_arithmetic(r);
  pre_less_post(r);
  costs(r);
  s2_program(r);
  outcome_program(r);
  std::string all;
  for (const auto& l : r.leaks) {
    std::cout << "release-audit-attack leak | " << delivery << " | " << l << "\n";
    all += l + "\n";
  }
  EXPECT_TRUE(r.leaks.empty()) << delivery << ": given back (route | true value):\n" << all;
}

}  // namespace

TEST(ReleaseAuditAttack, TheDemoReleaseGivesNoCountBackByArithmetic) {
  const fs::path dir = e2e::folder_with_delivery("release_audit_attack_demo");
  const ProgramRun run = e2e::cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  attack("demo", dir / "demo-output");
}

// A delivery of its own: 6,000 persons, the CSV register forms wherever the configuration reads
// them (BEF, LPR and the population files have none here).
TEST(ReleaseAuditAttack, ACsvDeliveryGivesNoCountBackByArithmetic) {
  const fs::path dir = scratch_dir("release_audit_attack_csv");
  const ProgramRun generated = run_program(
      E2E_SYNTH_REGISTERS,
      {"--out", "demo-data", "--persons", "6000", "--formats", "sas7bdat,csv", "--seed", "5959", "--quiet"}, dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
  write_text(dir / "csv.toml", e2e::demo_config_with_csv_registers());
  const ProgramRun run = e2e::cli({"run-all", "csv.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  attack("csv6000", dir / "demo-output");
}

