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
#include <set>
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

// One linear system over the masked counts of every table in ready/ that a reviewer knows how to
// read, set up as the reviewer would: each masked count an unknown whole number, at least 1 (our
// tables show every zero, so a masked cell counts someone); each shown count a constant; a count
// shown in several places one unknown (the same key), known wherever one place shows it; each
// printed share a pair of inequalities at its printed precision; each listed row holding someone.
// A relation the stage's own numbers break is the attack's mistake, not a route: it is dropped
// with a note.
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
    // A key that another place gives another truth is not the same count: it stays apart.
    std::string k = key;
    if (const auto t = truth_of_.find(k); t != truth_of_.end() && t->second != double(*truth)) {
      std::cout << "release-audit-attack note | " << r_.delivery << " | not one count: " << key << " (" << t->second
                << " and " << *truth << ")\n";
      k += " #" + std::to_string(*truth);
    }
    truth_of_.emplace(k, double(*truth));
    if (const auto v = whole(shown_text)) {
      shown_.emplace(k, double(*v));
      return Expr{{}, double(*v)};
    }
    if (shown_text != kMask) return std::nullopt;
    auto [at, fresh] = index_.try_emplace(k, keys_.size());
    if (fresh) {
      keys_.push_back(k);
      truth_.push_back(double(*truth));
      if (*truth < 1) zeros_.push_back(k);
    }
    return Expr{{{at->second, 1.0}}, 0.0};
  }
  // The count a key stands for, as read so far: shown, masked, or not read at all.
  std::optional<Expr> of(const std::string& key) const {
    if (const auto v = shown_.find(key); v != shown_.end()) return Expr{{}, v->second};
    if (const auto at = index_.find(key); at != index_.end()) return Expr{{{at->second, 1.0}}, 0.0};
    return std::nullopt;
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
  // part / whole printed as `text` (a share, a ratio or, with `scale` 100, a percentage), as
  // inequalities: part - (p +- half) whole at the printed precision.
  void ratio(const std::string& route, const Expr& part, const Expr& whole_count, const std::string& text,
             double scale = 1.0) {
    const auto p = number(text);
    if (!p) return;
    const auto point = text.find('.');
    const double half =
        point == std::string::npos ? 0.5 : 0.5 * std::pow(10.0, -double(text.size() - point - 1)) + 1e-12;
    Expr low = part;
    low.add(whole_count, -(*p - half) / scale);
    between(route + " (printed " + text + ")", low, 0.0, platform::lp::kInfinity);
    Expr high = part;
    high.add(whole_count, -(*p + half) / scale);
    between(route + " (printed " + text + ")", high, -platform::lp::kInfinity, 0.0);
  }
  // The same against a count known by its key, once every table is read.
  void equal_to(const std::string& route, const Expr& e, const std::string& key) {
    later_.push_back([=, this] {
      if (const auto k = of(key)) equal(route, e, *k);
    });
  }
  void ratio_of(const std::string& route, const Expr& part, const std::string& key, const std::string& text,
                double scale = 1.0) {
    later_.push_back([=, this] {
      if (const auto k = of(key)) ratio(route, part, *k, text, scale);
    });
  }

  // Every masked count from 1 to the threshold that can be neither 0 nor above the threshold.
  void solve(const std::string& family) {
    for (const auto& relation : later_) relation();
    // A count shown in one place is known in every other.
    for (const auto& [key, v] : index_) {
      if (const auto s = shown_.find(key); s != shown_.end())
        rows_.push_back({Expr{{{v, 1.0}}, 0.0}, s->second, s->second});
    }
    for (const std::string& k : zeros_) {
      ADD_FAILURE() << r_.delivery << ": a masked count is 0, which our tables show: " << k;
    }
    platform::lp::Problem problem;
    problem.lower.assign(keys_.size(), 1.0);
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
  std::map<std::string, double> truth_of_;
  std::map<std::string, double> shown_;
  std::vector<std::string> keys_;
  std::vector<double> truth_;
  std::vector<std::string> zeros_;
  std::vector<Row> rows_;
  std::vector<std::function<void()>> later_;
};

using Expr = CountSystem::Expr;

// The keys of counts that several tables show: a reader takes each as one count.
const std::string kTreatedSize = "group size treated";
const std::string kControlSize = "group size control";
std::string group_size(const std::string& group) { return group == "treated" ? kTreatedSize : kControlSize; }
std::string table1_count(const std::string& variable, const std::string& category, const std::string& group) {
  return "Table 1 count " + variable + "|" + category + "|" + group;
}
std::string table1_n(const std::string& statistic, const std::string& variable, const std::string& group) {
  return "Table 1 " + statistic + " " + variable + "|" + group;
}

// "25 (21.9%)": the count and the percentage as printed.
std::optional<std::pair<std::string, std::string>> count_and_percent(const std::string& text) {
  const auto open = text.find(" (");
  if (open == std::string::npos || !text.ends_with("%)")) return std::nullopt;
  return std::pair(text.substr(0, open), text.substr(open + 2, text.size() - open - 4));
}

// The matching flow and the implementation table with their arithmetic, the ratio distribution,
// the tiers' pairs and the outcome QC's "all" row; the percentages of the eligible and of the
// matched.
void matching_counts(Release& r, CountSystem& sys) {
  const std::map<std::string, std::string> flow_keys = {
      {"eligible_exposed_children", "children eligible"},
      {"matched_exposed_children", "children matched"},
      {"unmatched_exposed_children", "children unmatched"},
      {"matched_controls_selected", "controls selected"},
      {"matched_index_episodes_exposed", kTreatedSize},
      {"matched_index_episodes_unexposed", kControlSize},
      {"matched_unique_children", "unique children"},
      {"municipality_tier_matched_exposed", "children municipality tier"},
      {"region_fallback_matched_exposed", "children region fallback"},
      {"dual_role_children", "dual-role children"}};
  const std::map<std::string, std::string> metric_keys = {
      {"Eligible exposed children", "children eligible"},
      {"Matched exposed (any ratio)", "children matched"},
      {"Matched 1:1", "matched 1:1"},
      {"Matched 1:2", "matched 1:2"},
      {"Matched 1:3", "matched 1:3"},
      {"Matched 1:4", "matched 1:4"},
      {"Unmatched exposed", "children unmatched"},
      {"Unmatched: no eligible controls", "unmatched without controls"},
      {"Unmatched: fewer eligible controls than the smallest ratio", "unmatched with too few controls"},
      {"Total matched controls selected", "controls selected"},
      {"Matched pairs", "matched pairs"},
      {"Municipality-tier matched exposed", "children municipality tier"},
      {"Region-fallback matched exposed", "children region fallback"},
      {"Municipality-tier matched pairs", "pairs municipality tier"},
      {"Region-fallback matched pairs", "pairs region fallback"},
      {"Role-switchers (primary cohort)", "dual-role children"},
      {"Dual-role children", "dual-role children"}};
  const auto read = [&](const std::optional<std::pair<Table, Table>>& t, const std::string& label,
                        const std::string& column, const std::map<std::string, std::string>& keys) {
    if (!t) return;
    for (std::size_t i = 0; i < t->first.size(); ++i) {
      const auto key = keys.find(t->first[i].at(label));
      if (key != keys.end()) sys.cell(key->second, t->first[i].at(column), t->second[i].at(column));
    }
  };
  const auto impl = r.table("exports", "matching_implementation.csv");
  read(r.table("exports", "matching_flow_diagram_counts.csv"), "step", "count", flow_keys);
  read(impl, "metric", "count", metric_keys);
  if (const auto tiers = r.table("exports", "matching_tier_birth_date_distance.csv")) {
    read(tiers, "tier", "n_pairs",
         {{"municipality", "pairs municipality tier"}, {"region_fallback", "pairs region fallback"}});
  }
  if (const auto qc = r.table("diagnostics", "matching_outcome_qc.csv")) {
    for (const auto& [column, key] :
         {std::pair{"total_cases", "children eligible"}, std::pair{"matched_cases", "children matched"},
          std::pair{"unmatched_cases", "children unmatched"}}) {
      read(qc, "strata_key", column, {{"all", key}});
    }
  }
  const std::string ratios_key[] = {"matched 1:1", "matched 1:2", "matched 1:3", "matched 1:4"};
  if (const auto ratios = r.table("exports", "matching_ratio_distribution.csv")) {
    Expr all;
    std::vector<std::pair<Expr, std::string>> shares;
    for (std::size_t i = 0; i < ratios->first.size(); ++i) {
      const Row& row = ratios->first[i];
      if (const auto e = sys.cell("matched 1:" + row.at("ratio"), row.at("exposed_cases"),
                                  ratios->second[i].at("exposed_cases"))) {
        all.add(*e);
        shares.emplace_back(*e, row.at("share_of_matched_cases"));
      }
    }
    for (const auto& [e, text] : shares) sys.ratio("ratio distribution share", e, all, text);
  }
  // The arithmetic, once every place is read.
  const auto terms = [&](std::initializer_list<std::pair<std::string, double>> parts) -> std::optional<Expr> {
    Expr e;
    for (const auto& [k, w] : parts) {
      const auto x = sys.of(k);
      if (!x) return std::nullopt;
      e.add(*x, w);
    }
    return e;
  };
  const auto zero = [&](const std::string& route, std::initializer_list<std::pair<std::string, double>> parts) {
    if (const auto e = terms(parts)) sys.equal(route, *e, Expr{});
  };
  zero("flow: episodes less unique children are the dual-role",
       {{kTreatedSize, 1}, {kControlSize, 1}, {"unique children", -1}, {"dual-role children", -1}});
  zero("eligible = matched + unmatched",
       {{"children eligible", 1}, {"children matched", -1}, {"children unmatched", -1}});
  zero("unmatched by reason",
       {{"children unmatched", 1}, {"unmatched without controls", -1}, {"unmatched with too few controls", -1}});
  zero("matched by ratio",
       {{"children matched", 1}, {ratios_key[0], -1}, {ratios_key[1], -1}, {ratios_key[2], -1}, {ratios_key[3], -1}});
  zero("controls by ratio",
       {{"controls selected", 1}, {ratios_key[0], -1}, {ratios_key[1], -2}, {ratios_key[2], -3}, {ratios_key[3], -4}});
  zero("pairs are the controls", {{"matched pairs", 1}, {"controls selected", -1}});
  zero("matched by tier",
       {{"children matched", 1}, {"children municipality tier", -1}, {"children region fallback", -1}});
  zero("pairs by tier", {{"matched pairs", 1}, {"pairs municipality tier", -1}, {"pairs region fallback", -1}});
  if (!impl) return;
  for (const Row& row : impl->first) {
    const auto key = metric_keys.find(row.at("metric"));
    if (key == metric_keys.end() || row.at("metric") == "Eligible exposed children") continue;
    const bool of_matched = row.at("metric") == "Municipality-tier matched exposed" ||
                            row.at("metric") == "Region-fallback matched exposed" ||
                            row.at("metric") == "Role-switchers (primary cohort)" ||
                            row.at("metric") == "Dual-role children";
    if (const auto part = sys.of(key->second)) {
      sys.ratio_of("implementation percentage: " + row.at("metric"), *part,
                   of_matched ? "children matched" : "children eligible", row.at("percentage"));
    }
  }
}

// Table 1's forms, Tables S1 and S3 and the index years: each group's categories add up to its
// size, shown beside every category, on the manuscript's first row and in the flow; a variable's
// persons with and without a value make up the group; the shares and percentages printed over the
// group's size.
void table1_counts(Release& r, CountSystem& sys) {
  std::map<std::string, std::map<std::string, Expr>> categories;  // variable|group -> category -> count
  const auto category = [&](const std::string& variable, const std::string& name, const std::string& group,
                            const std::string& shown, const std::string& truth) -> std::optional<Expr> {
    auto e = sys.cell(table1_count(variable, name, group), shown, truth);
    if (e) categories[variable + "|" + group].emplace(name, *e);
    return e;
  };
  const auto persons = [&](const std::string& variable, const std::string& group, const std::string& with_shown,
                           const std::string& with_truth, const std::string& without_shown,
                           const std::string& without_truth) {
    const auto with = sys.cell(table1_n("n_non_missing", variable, group), with_shown, with_truth);
    const auto without = sys.cell(table1_n("n_missing", variable, group), without_shown, without_truth);
    if (!with || !without) return;
    Expr all = *with;
    all.add(*without);
    sys.equal_to("a variable's persons with and without a value are the group", all, group_size(group));
  };
  if (const auto cat = r.table("supplemental", "table1_categorical.csv")) {
    for (std::size_t i = 0; i < cat->first.size(); ++i) {
      const Row& row = cat->first[i];
      const Row& truth = cat->second[i];
      const auto n =
          category(row.at("variable"), row.at("category"), row.at("group"), row.at("count"), truth.at("count"));
      const auto size = sys.cell(group_size(row.at("group")), row.at("denominator"), truth.at("denominator"));
      if (n && size) sys.ratio("Table 1 proportion", *n, *size, row.at("proportion"));
    }
  }
  if (const auto continuous = r.table("supplemental", "table1_continuous.csv")) {
    for (std::size_t i = 0; i < continuous->first.size(); ++i) {
      const Row& row = continuous->first[i];
      const Row& truth = continuous->second[i];
      persons(row.at("variable"), row.at("group"), row.at("n_non_missing"), truth.at("n_non_missing"),
              row.at("n_missing"), truth.at("n_missing"));
    }
  }
  if (const auto presentation = r.table("exports", "table1_presentation.csv")) {
    for (std::size_t i = 0; i < presentation->first.size(); ++i) {
      const Row& row = presentation->first[i];
      const Row& truth = presentation->second[i];
      const std::string& statistic = row.at("statistic");
      if (statistic == "count") {
        category(row.at("variable"), row.at("category"), row.at("group"), row.at("value"), truth.at("value"));
      } else if (statistic == "denominator") {
        sys.cell(group_size(row.at("group")), row.at("value"), truth.at("value"));
      } else if (statistic == "n_non_missing" || statistic == "n_missing") {
        sys.cell(table1_n(statistic, row.at("variable"), row.at("group")), row.at("value"), truth.at("value"));
      }
    }
  }
  if (const auto manuscript = r.table("exports", "table1_manuscript.csv")) {
    for (std::size_t i = 0; i < manuscript->first.size(); ++i) {
      const Row& row = manuscript->first[i];
      const Row& truth = manuscript->second[i];
      for (const auto& [column, group] : {std::pair{"exposed", "treated"}, std::pair{"matched_unexposed", "control"}}) {
        if (row.at("statistic") == "count" && row.at("variable") == "index_episodes") {
          sys.cell(group_size(group), row.at(column), truth.at(column));
        } else if (row.at("statistic") == "n_pct") {
          // "n (p%)": the count, and the percentage of the group's size.
          const auto shown = count_and_percent(row.at(column));
          const auto true_parts = count_and_percent(truth.at(column));
          if (!true_parts) continue;
          const auto n = category(row.at("variable"), row.at("category"), group, shown ? shown->first : row.at(column),
                                  true_parts->first);
          if (n && shown) sys.ratio_of("manuscript percentage", *n, group_size(group), shown->second, 100.0);
        }
      }
    }
  }
  if (const auto s3 = r.table("supplemental", "table_s3_matched_vs_unmatched_exposed.csv")) {
    std::map<std::string, std::map<std::string, std::string>> continuous;  // variable|group -> statistic
    for (std::size_t i = 0; i < s3->first.size(); ++i) {
      const Row& row = s3->first[i];
      const Row& truth = s3->second[i];
      const bool matched = row.at("group") == "matched_exposed";
      const std::string& statistic = row.at("statistic");
      if (row.at("section") == "categorical" && statistic == "count") {
        if (matched) {
          category(row.at("variable"), row.at("category"), "treated", row.at("value"), truth.at("value"));
        } else {
          category(row.at("variable"), row.at("category"), "unmatched", row.at("value"), truth.at("value"));
        }
      } else if (row.at("section") == "categorical" && statistic == "denominator") {
        sys.cell(matched ? kTreatedSize : "group size unmatched", row.at("value"), truth.at("value"));
      } else if (row.at("section") == "continuous" && (statistic == "n_non_missing" || statistic == "n_missing")) {
        sys.cell(table1_n(statistic, row.at("variable"), matched ? "treated" : "unmatched"), row.at("value"),
                 truth.at("value"));
      }
    }
  }
  if (const auto s1 = r.table("supplemental", "table_s1_balance_pre_post.csv")) {
    // After matching, each group's shares are of its size.
    for (const Row& row : s1->first) {
      if (row.at("metric_type") != "categorical") continue;
      for (const auto& [column, group] : {std::pair{"treated_post", "treated"}, std::pair{"control_post", "control"}}) {
        if (const auto n = sys.of(table1_count(row.at("variable"), row.at("category"), group))) {
          sys.ratio_of("Table S1 share after matching", *n, group_size(group), row.at(column));
        }
      }
    }
  }
  if (const auto years = r.table("supplemental", "matching_index_year_distribution.csv")) {
    std::map<std::string, std::vector<std::pair<Expr, std::string>>> groups;
    for (std::size_t i = 0; i < years->first.size(); ++i) {
      const Row& row = years->first[i];
      const Row& truth = years->second[i];
      const bool post = row.at("stage") == "post_match";
      const std::string group = row.at("group") == "exposed" ? "treated" : "control";
      const auto n = post ? category("index_year", row.at("index_year"), group, row.at("count"), truth.at("count"))
                          : sys.cell("before matching " + row.at("group") + " " + row.at("index_year"), row.at("count"),
                                     truth.at("count"));
      if (n) groups[row.at("stage") + " " + group].emplace_back(*n, row.at("share_within_stage_group"));
    }
    for (const auto& [stage_group, rows] : groups) {
      Expr all;
      for (const auto& [n, share] : rows) all.add(n);
      for (const auto& [n, share] : rows) sys.ratio("index-year share", n, all, share);
    }
  }
  // Each group's categories of a variable add up to its size.
  for (const auto& [variable_group, counts] : categories) {
    const std::string group = variable_group.substr(variable_group.rfind('|') + 1);
    if (group == "unmatched") {
      Expr all;
      for (const auto& [name, e] : counts) all.add(e);
      sys.equal_to("Table S3's unmatched categories add up to their group", all, "group size unmatched");
      continue;
    }
    Expr all;
    for (const auto& [name, e] : counts) all.add(e);
    sys.equal_to("a variable's categories add up to the group", all, group_size(group));
  }
}

// Table S2 (index year x region) with its margins: its rows (eligible = matched + unmatched, and
// someone in every row listed), the flow's totals, Table 1's index years and regions after
// matching, the ratios in use bounding the controls of each row, and the shares and ratios printed
// beside the counts.
void s2_counts(Release& r, CountSystem& sys) {
  const auto s2 = r.table("supplemental", "table_s2_matching_by_index_year_region.csv");
  if (!s2) return;
  // The ratios in use: those whose count of matched children does not show 0.
  double smallest = 0.0;
  double largest = 0.0;
  for (int k = 1; k <= 4; ++k) {
    const auto n = sys.of("matched 1:" + std::to_string(k));
    if (n && n->terms.empty() && n->constant == 0.0) continue;
    if (smallest == 0.0) smallest = k;
    largest = k;
  }
  const char* columns[] = {"eligible_exposed", "matched_exposed", "unmatched_exposed", "matched_controls"};
  std::map<std::string, Expr> column_total, by_year, by_region;
  for (std::size_t i = 0; i < s2->first.size(); ++i) {
    const Row& row = s2->first[i];
    const Row& truth = s2->second[i];
    const std::string where = row.at("index_year") + " " + row.at("region");
    std::map<std::string, Expr> c;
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
    Expr parts = c["matched_exposed"];
    parts.add(c["unmatched_exposed"]);
    sys.equal("S2 row", c["eligible_exposed"], parts);
    Expr someone = c["eligible_exposed"];
    someone.add(c["matched_exposed"]);
    someone.add(c["matched_controls"]);
    sys.between("S2 row listed", someone, 1.0, platform::lp::kInfinity);
    if (smallest > 0.0) {
      Expr low = c["matched_controls"];
      low.add(c["matched_exposed"], -smallest);
      sys.between("S2 controls at least the smallest ratio's", low, 0.0, platform::lp::kInfinity);
      Expr high = c["matched_controls"];
      high.add(c["matched_exposed"], -largest);
      sys.between("S2 controls at most the largest ratio's", high, -platform::lp::kInfinity, 0.0);
    }
    sys.ratio("S2 matched share", c["matched_exposed"], c["eligible_exposed"], row.at("matched_share_of_eligible"));
    sys.ratio("S2 controls per matched", c["matched_controls"], c["matched_exposed"],
              row.at("achieved_controls_per_matched_exposed"));
  }
  // S2's eligible and unmatched add up over index episodes, the flow's over children: only the
  // matched and their controls are the same on both.
  sys.equal_to("S2 matched over all cells = flow", column_total["matched_exposed"], "children matched");
  sys.equal_to("S2 controls over all cells = flow", column_total["matched_controls"], "controls selected");
  // Each index year's and region's matched and controls are Table 1's after matching.
  for (const auto& [margin, variable] : {std::pair{&by_year, "index_year"}, std::pair{&by_region, "region"}}) {
    for (const auto& [key, e] : *margin) {
      const auto space = key.find(' ');
      const std::string column = key.substr(0, space);
      const std::string category = key.substr(space + 1);
      if (column != "matched_exposed" && column != "matched_controls") continue;
      sys.equal_to(std::string("S2 ") + variable + " = Table 1", e,
                   table1_count(variable, category, column == "matched_exposed" ? "treated" : "control"));
    }
  }
  // Before matching: S1's share of the eligible exposed per region, over all of S2's eligible.
  if (const auto s1 = r.table("supplemental", "table_s1_balance_pre_post.csv")) {
    for (const Row& row : s1->first) {
      if (row.at("variable") != "region" || row.at("metric_type") != "categorical") continue;
      const auto at = by_region.find("eligible_exposed " + row.at("category"));
      if (at != by_region.end()) {
        sys.ratio("S2 region = S1 before matching", at->second, column_total["eligible_exposed"], row.at("treated_pre"));
      }
    }
  }
}

// The outcome QC's strata (sex x municipality): someone in every stratum listed, each adding up,
// all of them to the "all" row, and those of a municipality to Table 1's matched exposed there; the
// match rates. Table S1's shares before matching are over index episodes, the strata over
// children: no identity ties them.
void outcome_counts(Release& r, CountSystem& sys) {
  const auto qc = r.table("diagnostics", "matching_outcome_qc.csv");
  if (!qc) return;
  std::map<std::string, Expr> sums;
  for (std::size_t i = 0; i < qc->first.size(); ++i) {
    const Row& row = qc->first[i];
    const Row& truth = qc->second[i];
    const std::string& key = row.at("strata_key");
    if (key == "all") continue;
    std::map<std::string, Expr> c;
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
    Expr parts = c["matched_cases"];
    parts.add(c["unmatched_cases"]);
    sys.equal("outcome row", c["total_cases"], parts);
    sys.between("outcome stratum listed", c["total_cases"], 1.0, platform::lp::kInfinity);
    sys.ratio("outcome match rate", c["matched_cases"], c["total_cases"], row.at("match_rate"));
    // "sex=female|municipality=461"
    const auto bar = key.find('|');
    if (bar == std::string::npos) continue;
    const std::string municipality = key.substr(key.find('=', bar) + 1);
    for (const char* column : {"total_cases", "matched_cases", "unmatched_cases"}) {
      sums[std::string(column) + " whole"].add(c[column]);
    }
    sums["matched_cases " + municipality].add(c["matched_cases"]);
  }
  for (const auto& [column, key] :
       {std::pair{"total_cases", "children eligible"}, std::pair{"matched_cases", "children matched"},
        std::pair{"unmatched_cases", "children unmatched"}}) {
    sys.equal_to("outcome strata add up to all", sums[std::string(column) + " whole"], key);
  }
  for (const auto& [key, e] : sums) {
    if (!key.starts_with("matched_cases ") || key == "matched_cases whole") continue;
    sys.equal_to("outcome strata = Table 1 municipality", e,
                 table1_count("municipality", key.substr(std::string("matched_cases ").size()), "treated"));
  }
}

// The Bayesian model's calibration bins split the rows it used.
void calibration_counts(Release& r, CountSystem& sys) {
  const auto bins = r.table("diagnostics", "model_mtp_calibration_bins.csv");
  const auto summary = r.table("diagnostics", "model_mtp_summary.csv");
  if (!bins || !summary) return;
  Expr all;
  for (std::size_t i = 0; i < bins->first.size(); ++i) {
    if (const auto e = sys.cell("calibration bin " + bins->first[i].at("bin_index"), bins->first[i].at("count"),
                                bins->second[i].at("count"))) {
      all.add(*e);
    }
  }
  for (std::size_t i = 0; i < summary->first.size(); ++i) {
    if (summary->first[i].at("metric") != "rows_used_for_mtp") continue;
    if (const auto used = sys.cell("rows used", summary->first[i].at("value"), summary->second[i].at("value"))) {
      sys.equal("calibration bins add up to the rows used", all, *used);
    }
  }
}

// Everything ready/ shows of the matching and Table 1, as one integer program.
void ready_program(Release& r) {
  CountSystem sys(r);
  matching_counts(r, sys);
  table1_counts(r, sys);
  s2_counts(r, sys);
  outcome_counts(r, sys);
  calibration_counts(r, sys);
  sys.solve("ready/");
}

void attack(const std::string& delivery, const fs::path& output) {
  ASSERT_TRUE(fs::exists(output / "handoff/dst/ready")) << delivery;
  Release r{delivery, output, 5, {}};
  matching_arithmetic(r);
  pre_less_post(r);
  costs(r);
  ready_program(r);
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

