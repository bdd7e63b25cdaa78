// A second reviewer with only "handoff/dst/ready", beside the first: the routes the tables'
// arithmetic opens (the matching flow and implementation counts, pre-match less matched per
// category, the costs behind too few persons, the smallest and largest values, the "full" less
// the "analysis" cohort, and the integer programs of Table S2 and the outcome QC with their
// margins and of Table S1's shares before matching), and one integer program over the person-years
// both stages' tables count: a cross-classification of them, with the totals and means that give
// a count, the rests of listed breakdowns, the models' rows and the prematch stage's copies. A
// share is a count over its base (the calibration bins' rates, the zero shares, the proportions),
// a band is its variable's value, the rows behind a mean follow from the money, and the money of
// every cost table is one linear program (release_money_attack.hpp); statistics after matching
// over a group masked everywhere must not show. The chains through masked cells: an empty cell
// beside a masked count, the calibration's subgroups adding up to its overall row, masked cells of
// one line of a table added up, and the rows behind a mean against the other stage's person-years.
// Every deduction is checked against the stage's own unmasked tables, so the test holds whatever
// counts a delivery gives.
#include "release_audit_reader.hpp"
#include "release_money_attack.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using audit::close;
using audit::decimals_of;
using audit::find_row;
using audit::kMask;
using audit::number;
using audit::printed_span;
using audit::Release;
using audit::Row;
using audit::shown;
using audit::Span;
using audit::Table;
using audit::whole;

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
// Counts no table shows (the cells of a cross-classification, a breakdown's rest, a group before
// matching) are unknowns from 0. A relation the stage's own numbers break is the attack's mistake,
// not a route: it is dropped with a note. A relation over unknowns whose true value no stage table
// gives (the cells) is checked at the end instead: some whole point must meet every relation with
// each count at its true value, else that kind of relation is dropped.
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
      lower_.push_back(1.0);
      masked_.push_back(true);
      if (*truth < 1) zeros_.push_back(k);
    }
    return Expr{{{at->second, 1.0}}, 0.0};
  }
  // A count no table shows: a whole number from 0, its true value NaN where no stage table gives
  // it. The same key is the same unknown.
  Expr unknown(const std::string& key, double truth) {
    auto [at, fresh] = index_.try_emplace(key, keys_.size());
    if (fresh) {
      keys_.push_back(key);
      truth_.push_back(truth);
      lower_.push_back(0.0);
      masked_.push_back(false);
    }
    return Expr{{{at->second, 1.0}}, 0.0};
  }
  // The count a key stands for, as read so far: shown, masked, or not read at all.
  std::optional<Expr> of(const std::string& key) const {
    if (const auto v = shown_.find(key); v != shown_.end()) return Expr{{}, v->second};
    if (const auto at = index_.find(key); at != index_.end()) return Expr{{{at->second, 1.0}}, 0.0};
    return std::nullopt;
  }
  // The true value of a count or of a sum of counts; NaN where it holds a count of unknown truth.
  double value(const Expr& e) const {
    double v = e.constant;
    for (const auto& [k, c] : e.terms) v += c * truth_[k];
    return v;
  }
  // lower <= expr <= upper. `kind` names the relation for the end check and the notes on what
  // holds a count (the route when empty).
  void between(const std::string& route, const Expr& e, double lower, double upper, const std::string& kind = {}) {
    const double v = value(e);
    if (std::isnan(v)) {
      if (!e.terms.empty()) rows_.push_back({e, lower, upper, kind.empty() ? route : kind, false});
      return;
    }
    if (v < lower - 1e-6 || v > upper + 1e-6) {
      std::cout << "release-audit-attack note | " << r_.delivery << " | relation dropped, the stage breaks it: " << route
                << "\n";
      return;
    }
    if (e.terms.empty()) return;
    rows_.push_back({e, lower, upper, kind.empty() ? route : kind, true});
  }
  void equal(const std::string& route, const Expr& a, const Expr& b) {
    Expr d = a;
    d.add(b, -1.0);
    between(route, d, 0.0, 0.0);
  }
  // part / whole printed as `text` (a share, a ratio or, with `scale` 100, a percentage), as
  // inequalities: part - (p +- half) whole at the printed precision, or at `decimals` where the
  // copy prints its column to that many and the text drops trailing zeros.
  void ratio(const std::string& route, const Expr& part, const Expr& whole_count, const std::string& text,
             double scale = 1.0, int decimals = 0) {
    const auto p = number(text);
    if (!p) return;
    const auto point = text.find('.');
    const int printed = point == std::string::npos ? 0 : int(text.size() - point - 1);
    const double half = 0.5 * std::pow(10.0, -double(std::max(printed, decimals))) + 1e-12;
    Expr low = part;
    low.add(whole_count, -(*p - half) / scale);
    between(route + " (printed " + text + ")", low, 0.0, platform::lp::kInfinity, route);
    Expr high = part;
    high.add(whole_count, -(*p + half) / scale);
    between(route + " (printed " + text + ")", high, -platform::lp::kInfinity, 0.0, route);
  }
  // The same against a count known by its key, once every table is read.
  void equal_to(const std::string& route, const Expr& e, const std::string& key) {
    later_.push_back([=, this] {
      if (const auto k = of(key)) equal(route, e, *k);
    });
  }
  void ratio_of(const std::string& route, const Expr& part, const std::string& key, const std::string& text,
                double scale = 1.0, int decimals = 0) {
    later_.push_back([=, this] {
      if (const auto k = of(key)) ratio(route, part, *k, text, scale, decimals);
    });
  }
  // A count the tables imply (a difference or a rest of shown and masked counts): asked like a
  // masked one when its true value is 1 to the threshold.
  void target(const std::string& route, const Expr& e) { targets_.push_back({route, e}); }

  // Every masked or implied count from 1 to the threshold that can be neither 0 nor above the
  // threshold.
  void solve(const std::string& family) {
    for (const auto& relation : later_) relation();
    // A count shown in one place is known in every other.
    for (const auto& [key, v] : index_) {
      if (const auto s = shown_.find(key); s != shown_.end())
        rows_.push_back({Expr{{{v, 1.0}}, 0.0}, s->second, s->second, "shown elsewhere", true});
    }
    for (const std::string& k : zeros_) {
      ADD_FAILURE() << r_.delivery << ": a masked count is 0, which our tables show: " << k;
    }
    if (keys_.empty()) return;
    keep_what_holds_at_truth(family);
    platform::lp::Problem problem;
    problem.lower = lower_;
    problem.upper.assign(keys_.size(), platform::lp::kInfinity);
    // A question the solver cannot settle within this many nodes is left undecided, with a note.
    problem.node_limit = 50'000;
    for (const Row& row : rows_) problem.constraints.push_back(constraint(row));
    // What is asked: the masked counts of 1 to the threshold, then the implied ones.
    struct Asked {
      std::string route;
      Expr e;
      long truth;
    };
    std::vector<Asked> asked;
    for (std::size_t v = 0; v < keys_.size(); ++v) {
      if (!masked_[v] || truth_[v] < 0.5 || truth_[v] > double(r_.min_cell) + 0.5) continue;
      asked.push_back({family + " integer program: " + keys_[v], Expr{{{v, 1.0}}, 0.0}, std::lround(truth_[v])});
    }
    std::set<std::pair<std::map<std::size_t, double>, double>> seen;
    for (const auto& [route, e] : targets_) {
      const double t = value(e);
      if (std::isnan(t)) {
        std::cout << "release-audit-attack note | " << r_.delivery << " | no true value for " << route << "\n";
        continue;
      }
      if (t < 0.5 || t > double(r_.min_cell) + 0.5) continue;
      if (e.terms.empty()) {
        // Shown counts alone: the arithmetic needs no solver.
        r_.deduced(family + " shown arithmetic: " + route, std::lround(e.constant), std::lround(t));
        continue;
      }
      // A masked count is asked already; an implied one once.
      if (e.constant == 0.0 && e.terms.size() == 1 && e.terms.begin()->second == 1.0 &&
          masked_[e.terms.begin()->first]) {
        continue;
      }
      if (!seen.insert({e.terms, e.constant}).second) continue;
      asked.push_back({family + " integer program: " + route, e, std::lround(t)});
    }
    std::vector<platform::lp::Question> questions;
    for (const Asked& a : asked) {
      const auto terms = lp_terms(a.e);
      questions.push_back({terms, true, -a.e.constant});
      questions.push_back({terms, false, double(r_.min_cell + 1) - a.e.constant});
    }
    std::cout << "release-audit-attack note | " << r_.delivery << " | " << family << ": " << keys_.size()
              << " unknowns, " << rows_.size() << " relations, " << asked.size() << " small counts asked\n";
    if (questions.empty()) return;
    // The whole e2e program has one time limit: what is not answered in this family's share of it
    // is left undecided, with a note.
    const auto start = std::chrono::steady_clock::now();
    const auto found = platform::lp::answers(problem, questions, [&](std::size_t, const std::optional<bool>&) {
      return std::chrono::steady_clock::now() - start > std::chrono::seconds(kFamilySeconds);
    });
    ASSERT_TRUE(found) << r_.delivery << " " << family << ": " << found.error().to_string();
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (2 * k + 1 >= found->size()) {
        std::cout << "release-audit-attack note | " << r_.delivery << " | " << family
                  << " integer program: not asked in the time given: " << asked[k].route << "\n";
        continue;
      }
      const auto& zero = (*found)[2 * k];
      const auto& above = (*found)[2 * k + 1];
      if (!zero || !above) {
        std::cout << "release-audit-attack note | " << r_.delivery << " | " << asked[k].route
                  << " undecided in the time given\n";
      } else if (!*zero && !*above) {
        r_.deduced(asked[k].route + " neither 0 nor above the threshold" + what_holds(problem, asked[k].e),
                   asked[k].truth, asked[k].truth);
      }
    }
  }

 private:
  static constexpr int kFamilySeconds = 60;
  struct Row {
    Expr e;
    double lower;
    double upper;
    std::string kind;
    bool checked;  // against the stage's counts, one by one
  };
  static std::vector<platform::lp::Term> lp_terms(const Expr& e) {
    std::vector<platform::lp::Term> out;
    for (const auto& [v, c] : e.terms) {
      if (c != 0.0) out.push_back({v, c});
    }
    return out;
  }
  static platform::lp::Constraint constraint(const Row& row) {
    platform::lp::Constraint c;
    c.terms = lp_terms(row.e);
    c.lower = row.lower - row.e.constant;
    c.upper = row.upper - row.e.constant;
    return c;
  }
  // Whether some whole point meets `rows` with every count of known truth at it; none when the
  // solver gives no answer within its nodes.
  std::optional<bool> holds_at_truth(const std::vector<Row>& rows) const {
    platform::lp::Problem p;
    p.lower = lower_;
    p.upper.assign(keys_.size(), platform::lp::kInfinity);
    for (std::size_t v = 0; v < keys_.size(); ++v) {
      if (!std::isnan(truth_[v])) p.lower[v] = p.upper[v] = truth_[v];
    }
    p.node_limit = 200'000;
    for (const Row& row : rows) p.constraints.push_back(constraint(row));
    const platform::lp::Question any{{{0, 1.0}}, false, p.lower[0]};
    const auto found = platform::lp::answers(p, std::span(&any, 1));
    if (!found || found->empty()) return std::nullopt;
    return found->front();
  }
  // The relations over counts of unknown truth, kind by kind: a kind with which no whole point
  // meets the stage's counts is the attack's mistake and is dropped with a note.
  void keep_what_holds_at_truth(const std::string& family) {
    std::vector<Row> kept;
    std::vector<std::string> kinds;
    for (const Row& row : rows_) {
      if (row.checked) {
        kept.push_back(row);
      } else if (std::ranges::find(kinds, row.kind) == kinds.end()) {
        kinds.push_back(row.kind);
      }
    }
    if (kinds.empty()) return;
    const auto all = holds_at_truth(rows_);
    if (all && *all) return;
    for (const std::string& kind : kinds) {
      std::vector<Row> with = kept;
      for (const Row& row : rows_) {
        if (!row.checked && row.kind == kind) with.push_back(row);
      }
      const auto holds = holds_at_truth(with);
      if (holds && *holds) {
        kept = std::move(with);
      } else {
        std::cout << "release-audit-attack note | " << r_.delivery << " | " << family
                  << ": relation dropped, no whole point meets it with the stage's counts"
                  << (holds ? "" : " (undecided in the time given)") << ": " << kind << "\n";
      }
    }
    rows_ = std::move(kept);
  }
  // For the note on a pinned count: its range, and the kinds of relation that hold it at its
  // smallest and largest value in the relaxation.
  std::string what_holds(const platform::lp::Problem& problem, const Expr& e) const {
    std::set<std::string> kinds;
    const auto terms = lp_terms(e);
    std::string range;
    if (const auto found = platform::lp::ranges(problem, std::span(&terms, 1)); found && found->size() == 1) {
      range = " | within " + std::to_string(std::lround(found->front().low + e.constant)) + " to " +
              std::to_string(std::lround(found->front().high + e.constant));
    }
    for (const bool maximise : {false, true}) {
      if (const auto rows = platform::lp::binding(problem, terms, maximise)) {
        for (const std::size_t i : *rows) kinds.insert(rows_[i].kind);
      }
    }
    std::string out;
    for (const std::string& k : kinds) out += (out.empty() ? " | held by: " : "; ") + k;
    return range + out;
  }
  Release& r_;
  std::map<std::string, std::size_t> index_;
  std::map<std::string, double> truth_of_;
  std::map<std::string, double> shown_;
  std::vector<std::string> keys_;
  std::vector<double> truth_;
  std::vector<double> lower_;
  std::vector<bool> masked_;
  std::vector<std::string> zeros_;
  std::vector<Row> rows_;
  std::vector<std::pair<std::string, Expr>> targets_;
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
  std::set<std::string> continuous_variables;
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
    continuous_variables.insert(variable);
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
  // The shares a table prints beside its own count cells, once every count is read: each is a count
  // of the category over its group's size.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> proportions;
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
        continuous_variables.insert(row.at("variable"));
      } else if (statistic == "proportion") {
        proportions.emplace_back(row.at("variable"), row.at("category"), row.at("group"), row.at("value"));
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
        } else if (row.at("notes").starts_with("n_non_missing ")) {
          // "n_non_missing exposed=182, matched_unexposed=540": the persons with a value, in the
          // notes of a continuous variable's row.
          const auto persons_in = [&, column = std::string(column)](const std::string& notes) -> std::string {
            if (notes == kMask) return kMask;
            const auto at = notes.find(" " + column + "=");
            return at == std::string::npos ? std::string()
                                           : std::to_string(std::atol(notes.c_str() + at + column.size() + 2));
          };
          sys.cell(table1_n("n_non_missing", row.at("variable"), group), persons_in(row.at("notes")),
                   persons_in(truth.at("notes")));
          continuous_variables.insert(row.at("variable"));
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
      } else if (row.at("section") == "categorical" && statistic == "proportion") {
        proportions.emplace_back(row.at("variable"), row.at("category"), matched ? "treated" : "unmatched",
                                 row.at("value"));
      } else if (row.at("section") == "continuous" && (statistic == "n_non_missing" || statistic == "n_missing")) {
        sys.cell(table1_n(statistic, row.at("variable"), matched ? "treated" : "unmatched"), row.at("value"),
                 truth.at("value"));
        continuous_variables.insert(row.at("variable"));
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
  for (const auto& [variable, name, group, text] : proportions) {
    if (const auto n = sys.of(table1_count(variable, name, group)))
      sys.ratio_of("Table 1 and S3 proportion of the group", *n,
                   group == "unmatched" ? "group size unmatched" : group_size(group), text, 1.0, audit::kShareDecimals);
  }
  // A variable and its bands are one value of the same persons: a band named after the variable
  // ("maternal_age_birth_group") holds in "(missing)" the variable's persons without a value and
  // in its other categories those with one; two forms of one value ("age_at_index_years" and
  // "..._months") lack it in the same persons.
  for (const auto& [variable_group, counts] : categories) {
    const std::string banded = variable_group.substr(0, variable_group.rfind('|'));
    const std::string group = variable_group.substr(variable_group.rfind('|') + 1);
    const auto missing = counts.find("(missing)");
    if (missing == counts.end()) continue;
    for (const std::string& variable : continuous_variables) {
      if (!banded.starts_with(variable + "_")) continue;
      sys.equal_to("a band's (missing) is its variable's persons without a value", missing->second,
                   table1_n("n_missing", variable, group));
      Expr with;
      for (const auto& [name, e] : counts) {
        if (name != "(missing)") with.add(e);
      }
      sys.equal_to("a variable's other bands are its persons with a value", with,
                   table1_n("n_non_missing", variable, group));
    }
  }
  const auto stem = [](const std::string& v) { return v.substr(0, v.rfind('_')); };
  for (const std::string& a : continuous_variables) {
    for (const std::string& b : continuous_variables) {
      if (a >= b || a.rfind('_') == std::string::npos || stem(a) != stem(b)) continue;
      for (const char* group : {"treated", "control", "unmatched"}) {
        for (const char* statistic : {"n_missing", "n_non_missing"}) {
          if (const auto e = sys.of(table1_n(statistic, a, group)))
            sys.equal_to("two forms of one value lack it in the same persons", *e, table1_n(statistic, b, group));
        }
      }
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
// The smallest and largest number of controls a matched child can have: the ratios whose count
// of matched children does not show 0 (the ratio distribution lists every ratio with someone),
// none below the smallest ratio a note names ("fewer eligible controls (1) than the smallest ratio
// (2)"). 0 when nothing is known.
std::pair<double, double> ratios_in_use(Release& r, CountSystem& sys) {
  std::set<int> ratios = {1, 2, 3, 4};
  if (const auto t = r.table("exports", "matching_ratio_distribution.csv")) {
    for (const Row& row : t->first) {
      if (const auto k = whole(row.at("ratio"))) ratios.insert(int(*k));
    }
  }
  long noted = 0;
  for (const auto& [name, label] :
       {std::pair{"matching_flow_diagram_counts.csv", "step"}, std::pair{"matching_implementation.csv", "metric"}}) {
    const auto t = r.table("exports", name);
    if (!t) continue;
    for (const Row& row : t->first) {
      const std::string& note = row.at("note");
      const auto at = note.find("than the smallest ratio (");
      if (at != std::string::npos)
        noted = std::atol(note.c_str() + at + std::string("than the smallest ratio (").size());
    }
  }
  double smallest = 0.0;
  double largest = 0.0;
  for (int k : ratios) {
    const auto n = sys.of("matched 1:" + std::to_string(k));
    if ((n && n->terms.empty() && n->constant == 0.0) || k < noted) continue;
    if (smallest == 0.0) smallest = k;
    largest = k;
  }
  return {smallest, largest};
}

// Each tier's pairs, and all matched children's controls, lie between the smallest and the
// largest ratio in use times the children.
void tier_pairs(Release& r, CountSystem& sys) {
  const auto [smallest, largest] = ratios_in_use(r, sys);
  if (smallest == 0.0) return;
  for (const auto& [children, pairs] : {std::pair{"children municipality tier", "pairs municipality tier"},
                                        std::pair{"children region fallback", "pairs region fallback"},
                                        std::pair{"children matched", "controls selected"}}) {
    const auto x = sys.of(children);
    const auto p = sys.of(pairs);
    if (!x || !p) continue;
    Expr low = *p;
    low.add(*x, -smallest);
    sys.between("a tier's pairs at least the smallest ratio in use times its children", low, 0.0,
                platform::lp::kInfinity);
    Expr high = *p;
    high.add(*x, -largest);
    sys.between("a tier's pairs at most the largest ratio in use times its children", high, -platform::lp::kInfinity,
                0.0);
  }
}

// A largest difference of category shares between x children and their P controls printed as
// `text`: the values of x in [lo, hi] for which some |k/x - j/P| prints so.
std::vector<long> children_fitting_balance(const std::string& text, long pairs, long lo, long hi) {
  std::vector<long> out;
  const auto v = number(text);
  if (!v || pairs <= 0) return out;
  const auto point = text.find('.');
  const double half = 0.5 * std::pow(10.0, -double(point == std::string::npos ? 0 : text.size() - point - 1)) + 1e-12;
  for (long x = std::max(1L, lo); x <= hi; ++x) {
    bool fits = false;
    for (long k = 0; k <= x && !fits; ++k) {
      for (long j = 0; j <= pairs && !fits; ++j) {
        fits = std::fabs(std::fabs(double(k) / double(x) - double(j) / double(pairs)) - *v) <= half;
      }
    }
    if (fits) out.push_back(x);
  }
  return out;
}

// The balance after matching of a tier (and of all matched children) against its controls: a
// categorical covariate's largest difference of shares, whose pairs are shown, holds its children
// to the counts that fit it within the ratios in use.
void balance_differences(Release& r, CountSystem& sys) {
  const auto [smallest, largest] = ratios_in_use(r, sys);
  if (smallest == 0.0) return;
  const auto fit = [&](const std::string& where, const std::vector<std::string>& printed, const std::string& children,
                       const std::string& pairs) {
    const auto x = sys.of(children);
    const auto p = sys.of(pairs);
    if (!x || !p || !p->terms.empty() || x->terms.empty()) return;
    const long P = std::lround(p->constant);
    long lo = long(std::ceil(double(P) / largest - 1e-9));
    long hi = long(std::floor(double(P) / smallest + 1e-9));
    for (const std::string& text : printed) {
      const auto fitting = children_fitting_balance(text, P, lo, hi);
      if (fitting.empty()) return;
      lo = fitting.front();
      hi = fitting.back();
      if (fitting.size() == 1) break;
    }
    sys.between("balance: a largest difference of shares |k/x - j/P| of " + where, *x, double(lo), double(hi),
                "balance: a largest difference of shares |k/x - j/P|");
  };
  if (const auto t = r.table("supplemental", "matching_tier_balance.csv")) {
    for (const auto& [tier, keys] :
         {std::pair{"municipality", std::pair{"children municipality tier", "pairs municipality tier"}},
          std::pair{"region_fallback", std::pair{"children region fallback", "pairs region fallback"}}}) {
      std::vector<std::string> printed;
      for (const Row& row : t->first) {
        if (row.at("tier") == tier && row.at("metric_type") == "categorical_max_abs_diff" && shown(row.at("smd_after")))
          printed.push_back(row.at("smd_after"));
      }
      fit(tier, printed, keys.first, keys.second);
    }
  }
  if (const auto t = r.table("supplemental", "matching_balance.csv")) {
    std::vector<std::string> printed;
    for (const Row& row : t->first) {
      if (row.at("type") == "categorical_max_abs_diff" && shown(row.at("smd_after")))
        printed.push_back(row.at("smd_after"));
    }
    fit("all matched children", printed, "children matched", "controls selected");
  }
}

// The other stage's SCD persons hold the eligible exposed children, and Table S3's unmatched
// exposed (the cohort's) hold the matching's: the differences are children the matching leaves out.
void children_left_out(Release& r, CountSystem& sys) {
  const auto qc = r.table("diagnostics", "qc_summary.csv", "prematch");
  const auto eligible = sys.of("children eligible");
  if (qc && eligible) {
    for (std::size_t i = 0; i < qc->first.size(); ++i) {
      const Row& row = qc->first[i];
      if (row.at("source") != "scd_summary" || row.at("key") != "scd_people") continue;
      const auto scd = sys.cell("SCD persons", row.at("value"), qc->second[i].at("value"));
      if (!scd) continue;
      Expr left_out = *scd;
      left_out.add(*eligible, -1.0);
      sys.between("the SCD persons hold the eligible exposed children", left_out, 0.0, platform::lp::kInfinity);
      sys.target("the other stage's SCD persons less the eligible exposed children", left_out);
    }
  }
  const auto unmatched = sys.of("children unmatched");
  const auto cohort_unmatched = sys.of("group size unmatched");
  if (unmatched && cohort_unmatched) {
    Expr not_eligible = *cohort_unmatched;
    not_eligible.add(*unmatched, -1.0);
    sys.between("Table S3's unmatched exposed hold the matching's", not_eligible, 0.0, platform::lp::kInfinity);
    sys.target("Table S3's unmatched exposed less the matching's", not_eligible);
  }
}

// The QC summary's migration events and the persons they belong to, in both stages' copies: every
// person counted has an event, and a re-entry or a second emigration is never a person's first.
void events_and_persons(Release& r, CountSystem& sys) {
  for (const char* stage : {"prematch", "analysis"}) {
    const auto qc = r.table("diagnostics", "qc_summary.csv", stage);
    if (!qc) continue;
    for (std::size_t i = 0; i < qc->first.size(); ++i) {
      const Row& row = qc->first[i];
      const std::string& source = row.at("source");
      if (source != "vnds" && source != "scd_summary") continue;
      sys.cell("QC " + source + " " + row.at("key"), row.at("value"), qc->second[i].at("value"));
    }
  }
  const auto of = [&](const char* key) { return sys.of(std::string("QC vnds ") + key); };
  const auto events = of("events");
  const auto people = of("people");
  if (!events || !people) return;
  Expr later = *events;
  later.add(*people, -1.0);
  sys.between("every person with a migration has an event", later, 0.0, platform::lp::kInfinity);
  for (const char* key : {"reentries", "multiple_emigrations"}) {
    const auto persons = of(key);
    if (!persons) continue;
    later.add(*persons, -1.0);
    Expr inside = *people;
    inside.add(*persons, -1.0);
    sys.between("the persons with a re-entry or second emigration are persons with a migration", inside, 0.0,
                platform::lp::kInfinity);
  }
  sys.between("re-entries and second emigrations are events beyond each person's first", later, 0.0,
              platform::lp::kInfinity);
}

void s2_counts(Release& r, CountSystem& sys) {
  const auto s2 = r.table("supplemental", "table_s2_matching_by_index_year_region.csv");
  if (!s2) return;
  const auto [smallest, largest] = ratios_in_use(r, sys);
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

// The Bayesian model's calibration bins split the rows it used, and each bin's observed positive
// rate is a count over the bin: its rows with a cost, and the rest without one. The rows without
// a cost over all bins are those the summary's zero shares give of the rows used.
void calibration_counts(Release& r, CountSystem& sys) {
  const auto bins = r.table("diagnostics", "model_mtp_calibration_bins.csv");
  const auto summary = r.table("diagnostics", "model_mtp_summary.csv");
  if (!bins || !summary) return;
  const int decimals = std::max(decimals_of(bins->first, "observed_positive_rate"), audit::kShareDecimals);
  Expr all;
  Expr without_cost;
  for (std::size_t i = 0; i < bins->first.size(); ++i) {
    const Row& row = bins->first[i];
    const Row& truth = bins->second[i];
    const std::string bin = "calibration bin " + row.at("bin_index");
    const auto n = sys.cell(bin, row.at("count"), truth.at("count"));
    if (!n) continue;
    all.add(*n);
    const auto rate = number(truth.at("observed_positive_rate"));
    const Expr with = sys.unknown(bin + " rows with a cost", rate ? std::round(*rate * sys.value(*n)) : std::nan(""));
    Expr without = *n;
    without.add(with, -1.0);
    sys.ratio("calibration bin: the observed positive rate of its rows", with, *n, row.at("observed_positive_rate"),
              1.0, decimals);
    sys.between("calibration bin: its rows with a cost are some of its rows", without, 0.0, platform::lp::kInfinity);
    sys.target(bin + " (" + row.at("lower") + "-" + row.at("upper") + "): rows with a cost", with);
    sys.target(bin + " (" + row.at("lower") + "-" + row.at("upper") + "): rows without a cost", without);
    without_cost.add(without);
  }
  std::optional<Expr> used;
  for (std::size_t i = 0; i < summary->first.size(); ++i) {
    if (summary->first[i].at("metric") != "rows_used_for_mtp") continue;
    used = sys.cell("rows used", summary->first[i].at("value"), summary->second[i].at("value"));
    if (used) sys.equal("calibration bins add up to the rows used", all, *used);
  }
  if (!used) return;
  const Expr zeros = sys.unknown("rows used without a cost", sys.value(without_cost));
  sys.equal("the calibration bins' rows without a cost are the model's", without_cost, zeros);
  // The summary's value column holds figures of every kind: its shares are read at a share's digits.
  for (const Row& row : summary->first) {
    const std::string& metric = row.at("metric");
    if (metric == "zero_share_for_mtp" || metric == "ppc_observed_zero_rate")
      sys.ratio("MTP summary: " + metric + " of the rows used", zeros, *used, row.at("value"), 1.0,
                audit::kShareDecimals);
  }
  Expr with_cost = *used;
  with_cost.add(zeros, -1.0);
  sys.target("MTP summary: rows used without a cost", zeros);
  sys.target("MTP summary: rows used with a cost", with_cost);
  // The rows used by the family they were grouped in: a BEF family, else the person alone.
  Expr by_family;
  for (std::size_t i = 0; i < summary->first.size(); ++i) {
    const std::string& metric = summary->first[i].at("metric");
    if (metric != "rows_with_bef_family_id" && metric != "rows_with_person_fallback_family_id") continue;
    if (const auto e = sys.cell("MTP " + metric, summary->first[i].at("value"), summary->second[i].at("value")))
      by_family.add(*e);
  }
  if (!by_family.terms.empty() || by_family.constant != 0.0)
    sys.equal("MTP summary: the rows used by family id make up the rows used", by_family, *used);
}

// Table S1's shares before matching, each an interval at its column's printed precision over its
// group before matching: the index episodes of every index year before matching (Table S3's
// matched and unmatched count children, one episode each: the same only where no child has two),
// sizes no table shows as such. Each category's count before matching is an
// unknown; a variable's categories make up the group; a category's exposed before matching are its
// matched (Table 1) and its unmatched (Table S3), and an index year's are those of the index-year
// distribution before matching.
void s1_before_matching(Release& r, CountSystem& sys) {
  const auto s1 = r.table("supplemental", "table_s1_balance_pre_post.csv");
  if (!s1) return;
  const auto& [ready, truth] = *s1;
  // The stage's group sizes before matching, for the true values: the index-year distribution's
  // episodes before matching, else the smallest size that makes every true share a whole count.
  const auto smallest_size = [&](const char* column) -> double {
    for (long n = 1; n <= 1'000'000; ++n) {
      const bool all = std::ranges::all_of(truth, [&](const Row& row) {
        const auto p = number(row.at(column));
        return row.at("metric_type") != "categorical" || !p ||
               std::fabs(*p * double(n) - std::round(*p * double(n))) <= 1e-6;
      });
      if (all) return double(n);
    }
    return std::nan("");
  };
  std::map<std::string, double> episodes;
  if (const auto years = r.stage_table("supplemental", "matching_index_year_distribution.csv")) {
    for (const Row& row : *years) {
      if (row.at("stage") == "pre_match") episodes[row.at("group")] += number(row.at("count")).value_or(0.0);
    }
  }
  const double exposed_truth = episodes.contains("exposed") ? episodes["exposed"] : smallest_size("treated_pre");
  const double control_truth = episodes.contains("unexposed") ? episodes["unexposed"] : smallest_size("control_pre");
  const Expr exposed = sys.unknown("group size before matching treated", exposed_truth);
  const Expr controls = sys.unknown("group size before matching control", control_truth);
  // The index years before matching split each group.
  if (const auto years = r.table("supplemental", "matching_index_year_distribution.csv")) {
    for (const auto& [group, size] : {std::pair{"exposed", exposed}, std::pair{"unexposed", controls}}) {
      Expr all;
      bool any = false;
      for (const Row& row : years->first) {
        if (row.at("stage") != "pre_match" || row.at("group") != group) continue;
        if (const auto n = sys.of("before matching " + std::string(group) + " " + row.at("index_year"))) {
          all.add(*n);
          any = true;
        }
      }
      if (any) sys.equal("the index years before matching make up the group", all, size);
    }
  }
  std::map<std::string, Expr> sums;  // group|variable -> its categories before matching
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const Row& row = ready[i];
    if (row.at("metric_type") != "categorical") continue;
    const std::string& variable = row.at("variable");
    const std::string& category = row.at("category");
    for (const auto& [column, group] : {std::pair{"treated_pre", "treated"}, std::pair{"control_pre", "control"}}) {
      const double size = std::string(group) == "treated" ? exposed_truth : control_truth;
      const auto p = number(truth[i].at(column));
      double count_truth = std::nan("");
      if (p && !std::isnan(size) && std::fabs(*p * size - std::round(*p * size)) <= 1e-6)
        count_truth = std::round(*p * size);
      const Expr k =
          sys.unknown("before matching " + std::string(group) + " " + variable + "|" + category, count_truth);
      sums[std::string(group) + "|" + variable].add(k);
      sys.ratio("Table S1 share before matching", k, std::string(group) == "treated" ? exposed : controls,
                row.at(column), 1.0, decimals_of(ready, column));
      if (variable == "index_year") {
        const auto listed = sys.of(std::string("before matching ") +
                                   (std::string(group) == "treated" ? "exposed " : "unexposed ") + category);
        if (listed) sys.equal("Table S1 before matching = the index-year distribution", k, *listed);
      }
    }
    const Expr k = *sys.of("before matching treated " + variable + "|" + category);
    const auto matched = sys.of(table1_count(variable, category, "treated"));
    if (!matched) continue;
    Expr unmatched = k;
    unmatched.add(*matched, -1.0);
    // Where Table S3 lists the category's unmatched, that count is asked already.
    if (const auto listed = sys.of(table1_count(variable, category, "unmatched"))) {
      sys.equal("before matching, a category's exposed are its matched and its unmatched", unmatched, *listed);
      continue;
    }
    sys.between("before matching, a category's exposed hold its matched", unmatched, 0.0, platform::lp::kInfinity);
    sys.target("S1 before matching less Table 1: unmatched exposed " + variable + " " + category, unmatched);
  }
  // Both stages' cohort diagnostics: the episodes without an exposure date are the controls
  // before matching.
  for (const char* stage : {"prematch", "analysis"}) {
    const auto diagnostics = r.table("diagnostics", "cohort_diagnostics.csv", stage);
    if (!diagnostics) continue;
    for (std::size_t i = 0; i < diagnostics->first.size(); ++i) {
      if (diagnostics->first[i].at("metric") != "missing_exposure_date") continue;
      if (const auto n = sys.cell("episodes without an exposure date", diagnostics->first[i].at("value"),
                                  diagnostics->second[i].at("value"))) {
        sys.equal("the cohort diagnostics' episodes without an exposure date are the controls before matching", *n,
                  controls);
      }
    }
  }
  for (const auto& [group_variable, sum] : sums) {
    const bool treated = group_variable.starts_with("treated|");
    sys.equal("a variable's categories before matching make up the group", sum, treated ? exposed : controls);
  }
}

// ---- The person-years of both cohorts -----------------------------------------------------------

// What the printed statistics tell of each total and mean, from every place that prints or
// implies it.
class Statistics {
 public:
  explicit Statistics(const Release& r) : r_(r) {}
  void learn(const std::string& key, const Span& s) {
    if (!std::isfinite(s.lo) && !std::isfinite(s.hi)) return;
    auto [at, fresh] = spans_.try_emplace(key, s);
    if (fresh) return;
    const Span met{std::max(at->second.lo, s.lo), std::min(at->second.hi, s.hi)};
    if (met.lo > met.hi) {
      std::cout << "release-audit-attack note | " << r_.delivery << " | printed values disagree: " << key << "\n";
      return;
    }
    at->second = met;
  }
  void learn(const std::string& key, const std::optional<Span>& s) {
    if (s) learn(key, *s);
  }
  Span of(const std::string& key) const {
    const auto at = spans_.find(key);
    return at == spans_.end() ? Span{} : at->second;
  }
  // Parts that add up to a whole (a key, or a span when no key names it): the whole from the
  // parts, or the one part not known from the whole less the others.
  void parts(const std::string& whole_key, const Span& whole, const std::vector<std::string>& keys) {
    Span known{0.0, 0.0};
    std::vector<std::string> open;
    for (const std::string& k : keys) {
      const Span s = of(k);
      if (s.bounded()) {
        known = plus(known, s);
      } else {
        open.push_back(k);
      }
    }
    if (open.empty() && !whole_key.empty()) learn(whole_key, known);
    if (open.size() == 1 && whole.bounded()) learn(open.front(), minus(whole, known));
  }

 private:
  const Release& r_;
  std::map<std::string, Span> spans_;
};

// A total over a count with the mean over it gives the count within the printed digits.
void count_from(CountSystem& sys, const std::string& kind, const std::string& where, const Expr& n, const Span& total,
                const Span& mean) {
  if (!total.bounded() || !mean.bounded() || !(total.lo > 0) || !(mean.lo > 0)) return;
  const double lo = std::ceil(total.lo / mean.hi - 1e-9);
  const double hi = std::floor(total.hi / mean.lo + 1e-9);
  sys.between(kind + ": " + where, n, lo, hi, kind);
}

// The cross-classification of both cohorts' person-years: one unknown whole cell per cohort part
// (the analysis cohort, or the full cohort outside it), year, group, sex, age band in the year and,
// in the analysis part, the models' age band at the index date. Each field takes the values that
// ready/ lists anywhere and "" for all a table leaves out, so every count of person-years a table
// shows, masks or implies is a sum of cells, and the relations among them hold by construction.
class PersonYearCross {
 public:
  struct Cell {
    bool analysis = false;
    std::string year, group, sex, band, model_band;
    bool in(const std::string& cohort) const { return cohort == "full" || analysis; }
  };

  PersonYearCross(Release& r, CountSystem& sys) {
    std::set<std::string> years, groups{"non_scd", "scd"}, sexes{""}, bands{""}, model_bands{""};
    for (const char* name :
         {"descriptive_annual_by_scd.csv", "descriptive_annual_sex_by_scd.csv", "descriptive_ageband_by_scd.csv"}) {
      const auto t = r.table("exports", name);
      if (!t) continue;
      for (const Row& row : t->first) {
        years.insert(row.at("year"));
        groups.insert(row.at("group"));
        if (row.contains("sex")) sexes.insert(row.at("sex"));
        if (row.contains("age_band")) bands.insert(row.at("age_band"));
      }
    }
    if (const auto cal = r.table("diagnostics", "model_fit_calibration.csv")) {
      for (const Row& row : cal->first) {
        const std::string& type = row.at("subgroup_type");
        const std::string& label = row.at("subgroup");
        if (type == "sex") sexes.insert(label);
        if (type == "age_band") model_bands.insert(label);
        if (type == "age_band_sex") {
          const auto colon = label.rfind(':');
          if (colon == std::string::npos) continue;
          model_bands.insert(label.substr(0, colon));
          sexes.insert(label.substr(colon + 1));
        }
      }
    }
    if (years.empty()) years.insert("");
    for (const bool analysis : {true, false}) {
      for (const auto& y : years) {
        for (const auto& g : groups) {
          for (const auto& s : sexes) {
            for (const auto& b : bands) {
              for (const auto& m : analysis ? model_bands : std::set<std::string>{""}) {
                cells_.push_back({analysis, y, g, s, b, m});
                vars_.push_back(sys.unknown("person-years " + std::string(analysis ? "analysis" : "full only") + " " +
                                                y + " " + g + " sex " + s + " band " + b + " model band " + m,
                                            std::nan("")));
              }
            }
          }
        }
      }
    }
  }
  Expr sum(const std::function<bool(const Cell&)>& in) const {
    Expr e;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (in(cells_[i])) e.add(vars_[i]);
    }
    return e;
  }

 private:
  std::vector<Cell> cells_;
  std::vector<Expr> vars_;
};

using Cell = PersonYearCross::Cell;

std::string annual_key(const std::string& cohort, const std::string& year, const std::string& group) {
  return "annual " + cohort + " " + year + " " + group;
}

// The descriptive tables' persons and person-years (one count in a year: a person is one
// person-year), each a sum of the cross's cells; the full cohort less the analysis cohort of a row,
// and a group less the sexes or age bands its table lists (the rest), are counts of their own.
void descriptive_counts(Release& r, CountSystem& sys, const PersonYearCross& cross) {
  std::map<std::string, Expr> annual;
  std::map<std::string, std::map<std::string, Expr>> by_cohort;  // what year group -> cohort -> count
  if (const auto t = r.table("exports", "descriptive_annual_by_scd.csv")) {
    for (std::size_t i = 0; i < t->first.size(); ++i) {
      const Row& row = t->first[i];
      const Row& truth = t->second[i];
      const std::string &c = row.at("cohort_type"), &y = row.at("year"), &g = row.at("group");
      const std::string key = annual_key(c, y, g);
      const auto n = sys.cell(key, row.at("persons"), truth.at("persons"));
      sys.cell(key, row.at("person_years"), truth.at("person_years"));
      if (!n) continue;
      annual[key] = *n;
      by_cohort["annual " + y + " " + g][c] = *n;
      sys.equal("the annual table's counts are sums of the cross", *n,
                cross.sum([&](const Cell& x) { return x.in(c) && x.year == y && x.group == g; }));
    }
  }
  const auto breakdown = [&](const char* name, const std::string& column, const std::string& what, bool persons,
                             std::string Cell::*field) {
    const auto t = r.table("exports", name);
    if (!t) return;
    std::map<std::string, Expr> listed;  // annual key -> the listed parts
    for (std::size_t i = 0; i < t->first.size(); ++i) {
      const Row& row = t->first[i];
      const Row& truth = t->second[i];
      const std::string &c = row.at("cohort_type"), &y = row.at("year"), &g = row.at("group"), &label = row.at(column);
      const std::string key = what + " " + c + " " + y + " " + g + " " + label;
      const auto n = sys.cell(key, row.at("person_years"), truth.at("person_years"));
      if (persons) sys.cell(key, row.at("persons"), truth.at("persons"));
      if (!n) continue;
      listed[annual_key(c, y, g)].add(*n);
      by_cohort[what + " " + y + " " + g + " " + label][c] = *n;
      sys.equal("the " + what + " table's counts are sums of the cross", *n,
                cross.sum([&](const Cell& x) { return x.in(c) && x.year == y && x.group == g && x.*field == label; }));
    }
    for (const auto& [key, parts] : listed) {
      const auto whole_group = annual.find(key);
      if (whole_group == annual.end()) continue;
      Expr rest = whole_group->second;
      rest.add(parts, -1.0);
      sys.target("rest: " + key + " less its listed " + what, rest);
    }
  };
  breakdown("descriptive_annual_sex_by_scd.csv", "sex", "by sex", true, &Cell::sex);
  breakdown("descriptive_ageband_by_scd.csv", "age_band", "by age band", false, &Cell::band);
  for (const auto& [where, cohorts] : by_cohort) {
    const auto full = cohorts.find("full");
    const auto analysis = cohorts.find("analysis");
    if (full == cohorts.end() || analysis == cohorts.end()) continue;
    Expr outside = full->second;
    outside.add(analysis->second, -1.0);
    sys.target("full less analysis: " + where, outside);
  }
}

// A shown total with its shown mean gives the count it divides by: the descriptive tables' totals
// and means (the gap tables repeat them, or imply one from the other group's and their difference
// or ratio), each component's total over the group's persons, and the components adding up to the
// group's total. Which count each mean divides by, and that the repeats are repeats, is read off
// the stage's own tables first: a kind they break is not used, with a note.
void totals_and_means(Release& r, CountSystem& sys) {
  const auto annual = r.table("exports", "descriptive_annual_by_scd.csv");
  if (!annual) return;
  Statistics stats(r);
  const auto unused = [&](const std::string& what) {
    std::cout << "release-audit-attack note | " << r.delivery << " | not used, the stage's tables break it: " << what
              << "\n";
  };
  const auto field = [](const Row& row, const char* column) { return number(row.at(column)).value_or(std::nan("")); };
  // The stage's annual rows by cohort, year and group.
  std::map<std::string, const Row*> annual_truth;
  for (const Row& row : annual->second)
    annual_truth[row.at("cohort_type") + " " + row.at("year") + " " + row.at("group")] = &row;
  const auto divides = [&](const Table& truth, const char* total, const char* mean,
                           const std::function<double(const Row&)>& count) {
    return std::ranges::all_of(truth, [&](const Row& row) {
      const double m = field(row, mean);
      return m == 0.0 || close(field(row, total) / m, count(row));
    });
  };
  const auto own = [&](const char* column) {
    return [=](const Row& row) { return number(row.at(column)).value_or(-1); };
  };
  const auto group_persons = [&](const Row& row) {
    const auto at = annual_truth.find(row.at("cohort_type") + " " + row.at("year") + " " + row.at("group"));
    return at == annual_truth.end() ? -1.0 : number(at->second->at("persons")).value_or(-1);
  };
  // Annual: the mean over the person-years, the mean per person over the persons.
  const bool annual_ok = divides(annual->second, "total_cost", "mean_cost", own("person_years")) &&
                         divides(annual->second, "total_cost", "mean_cost_per_person", own("persons"));
  if (!annual_ok) unused("annual total and mean");
  for (const Row& row : annual->first) {
    const std::string g = row.at("cohort_type") + " " + row.at("year") + " " + row.at("group");
    stats.learn("total " + g, printed_span(annual->first, row, "total_cost"));
    stats.learn("mean " + g, printed_span(annual->first, row, "mean_cost"));
    stats.learn("per person " + g, printed_span(annual->first, row, "mean_cost_per_person"));
  }
  // A gap table's two values, their difference and ratio: the first pass learns the values, the
  // second what each side's value and the difference or ratio imply of the other. `key` names the
  // statistic of a group, `truth_of` its value in the tables the gap table compares.
  const auto gaps = [&](const char* name, const char* exposed, const char* unexposed,
                        const std::function<std::string(const Row&, const std::string& group)>& key,
                        const std::function<std::optional<double>(const Row&, const std::string& group)>& truth_of) {
    const auto t = r.table("exports", name);
    if (!t) return;
    const bool ok = std::ranges::all_of(t->second, [&](const Row& row) {
      const auto e = truth_of(row, "scd");
      const auto u = truth_of(row, "non_scd");
      if (!e || !u || !close(field(row, exposed), *e) || !close(field(row, unexposed), *u)) return false;
      if (!close(field(row, "diff"), *e - *u)) return false;
      return *u == 0.0 || close(field(row, "ratio"), *e / *u);
    });
    if (!ok) {
      unused(std::string(name) + ": the values, differences and ratios of the tables it compares");
      return;
    }
    for (const Row& row : t->first) {
      stats.learn(key(row, "scd"), printed_span(t->first, row, exposed));
      stats.learn(key(row, "non_scd"), printed_span(t->first, row, unexposed));
    }
    for (const Row& row : t->first) {
      const Span e = stats.of(key(row, "scd"));
      const Span u = stats.of(key(row, "non_scd"));
      if (const auto d = printed_span(t->first, row, "diff")) {
        stats.learn(key(row, "scd"), plus(u, *d));
        stats.learn(key(row, "non_scd"), minus(e, *d));
      }
      if (const auto q = printed_span(t->first, row, "ratio")) {
        stats.learn(key(row, "scd"), times(u, *q));
        stats.learn(key(row, "non_scd"), over(e, *q));
      }
    }
  };
  // The gap table's metrics are the annual table's columns; a metric it does not know is not read.
  const std::map<std::string, std::pair<std::string, std::string>> metrics = {
      {"total_cost", {"total", "total_cost"}},
      {"mean_cost_per_person_year", {"mean", "mean_cost"}},
      {"mean_cost_per_person", {"per person", "mean_cost_per_person"}}};
  if (const auto t = r.table("exports", "descriptive_gap_by_scd.csv")) {
    if (std::ranges::all_of(t->first, [&](const Row& row) { return metrics.contains(row.at("metric")); })) {
      gaps(
          "descriptive_gap_by_scd.csv", "exposed_value", "unexposed_value",
          [&](const Row& row, const std::string& group) {
            return metrics.at(row.at("metric")).first + " " + row.at("cohort_type") + " " + row.at("year") + " " +
                   group;
          },
          [&](const Row& row, const std::string& group) -> std::optional<double> {
            const auto at = annual_truth.find(row.at("cohort_type") + " " + row.at("year") + " " + group);
            if (at == annual_truth.end()) return std::nullopt;
            return number(at->second->at(metrics.at(row.at("metric")).second));
          });
    } else {
      unused("descriptive_gap_by_scd.csv: a metric of its own");
    }
  }
  // The component table, by cohort, year, group and component.
  const auto components = r.table("exports", "descriptive_component_by_scd.csv");
  std::map<std::string, const Row*> component_truth;
  if (components) {
    for (const Row& row : components->second) {
      component_truth[row.at("cohort_type") + " " + row.at("year") + " " + row.at("group") + " component " +
                      row.at("component")] = &row;
    }
  }
  // Components: each total over the group's persons; the components add up to the group's total.
  const bool component_means_ok = components && divides(components->second, "total_cost", "mean_cost", group_persons);
  if (components && !component_means_ok) unused("a component's total and mean over the group's persons");
  bool component_sums_ok = static_cast<bool>(components);
  std::map<std::string, std::vector<std::string>> listed_components;  // cohort year group -> components
  if (components) {
    std::map<std::string, double> sums;
    for (const Row& row : components->second) {
      sums[row.at("cohort_type") + " " + row.at("year") + " " + row.at("group")] += field(row, "total_cost");
    }
    for (const auto& [g, s] : sums) {
      const auto at = annual_truth.find(g);
      if (at == annual_truth.end() || !close(s, field(*at->second, "total_cost"))) component_sums_ok = false;
    }
    if (!component_sums_ok) unused("components adding up to the group's total");
    for (const Row& row : components->first) {
      const std::string g = row.at("cohort_type") + " " + row.at("year") + " " + row.at("group");
      listed_components[g].push_back(row.at("component"));
      stats.learn("total " + g + " component " + row.at("component"),
                  printed_span(components->first, row, "total_cost"));
      stats.learn("component mean " + g + " component " + row.at("component"),
                  printed_span(components->first, row, "mean_cost"));
    }
  }
  gaps(
      "descriptive_component_gap_by_scd.csv", "exposed_total", "unexposed_total",
      [](const Row& row, const std::string& group) {
        return "total " + row.at("cohort_type") + " " + row.at("year") + " " + group + " component " +
               row.at("component");
      },
      [&](const Row& row, const std::string& group) -> std::optional<double> {
        const auto at = component_truth.find(row.at("cohort_type") + " " + row.at("year") + " " + group +
                                             " component " + row.at("component"));
        // The component table leaves out a group without the component: it costs nothing.
        if (at == component_truth.end()) return 0.0;
        return number(at->second->at("total_cost"));
      });
  // The group's total from its components', and one component's from the group's less the others'.
  if (component_sums_ok) {
    for (const auto& [g, names] : listed_components) {
      std::vector<std::string> keys;
      for (const std::string& c : names) keys.push_back("total " + g + " component " + c);
      stats.parts("total " + g, stats.of("total " + g), keys);
    }
  }
  // A model's observed mean over its rows, times the rows, is the analysis cohort's cost: the
  // overall row's over every year and group, an exposure subgroup's over its group's years.
  if (const auto cal = r.table("diagnostics", "model_fit_calibration.csv")) {
    const std::map<std::string, std::string> exposure_groups = {{"exposed", "scd"}, {"unexposed", "non_scd"}};
    const auto sums_years = [&](const Row& row) {
      return row.at("subgroup_type") == "overall" ||
             (row.at("subgroup_type") == "exposure" && exposure_groups.contains(row.at("subgroup")));
    };
    const auto members = [&](const Row& row) {
      std::vector<std::string> out;
      for (const auto& [g, truth] : annual_truth) {
        if (truth->at("cohort_type") != "analysis") continue;
        if (row.at("subgroup_type") == "overall" || truth->at("group") == exposure_groups.at(row.at("subgroup")))
          out.push_back(g);
      }
      return out;
    };
    const bool ok = std::ranges::all_of(cal->second, [&](const Row& row) {
      if (!sums_years(row)) return true;
      double sum = 0.0;
      for (const std::string& g : members(row)) sum += field(*annual_truth.at(g), "total_cost");
      return close(sum, field(row, "mean_observed") * field(row, "n"));
    });
    if (!ok) unused("a model's observed mean times its rows as the analysis cohort's cost");
    for (int pass = 0; ok && pass < 2; ++pass) {
      for (const Row& row : cal->first) {
        const auto n = whole(row.at("n"));
        const auto mean = printed_span(cal->first, row, "mean_observed");
        if (!sums_years(row) || !n || !mean) continue;
        std::vector<std::string> keys;
        for (const std::string& g : members(row)) keys.push_back("total " + g);
        stats.parts({}, Span{mean->lo * double(*n), mean->hi * double(*n)}, keys);
      }
    }
  }
  for (const auto& [g, row] : annual_truth) {
    const std::string cohort = row->at("cohort_type");
    const auto n = sys.of(annual_key(cohort, row->at("year"), row->at("group")));
    if (!n) continue;
    if (annual_ok) {
      count_from(sys, "total and mean: annual", g, *n, stats.of("total " + g), stats.of("mean " + g));
      count_from(sys, "total and mean: annual per person", g, *n, stats.of("total " + g), stats.of("per person " + g));
    }
    if (!component_means_ok) continue;
    for (const std::string& c : listed_components[g]) {
      count_from(sys, "total and mean: component over the group's persons", g + " " + c, *n,
                 stats.of("total " + g + " component " + c), stats.of("component mean " + g + " component " + c));
    }
  }
  // The breakdowns by sex and age band: each row's total and mean over its person-years.
  const auto breakdown = [&](const char* name, const char* column, const std::string& what, bool per_person) {
    const auto t = r.table("exports", name);
    if (!t) return;
    const bool ok = divides(t->second, "total_cost", "mean_cost", own("person_years")) &&
                    (!per_person || divides(t->second, "total_cost", "mean_cost_per_person", own("persons")));
    if (!ok) {
      unused(std::string(name) + " total and mean");
      return;
    }
    for (const Row& row : t->first) {
      const auto n = sys.of(what + " " + row.at("cohort_type") + " " + row.at("year") + " " + row.at("group") + " " +
                            row.at(column));
      if (!n) continue;
      const std::string where =
          row.at("cohort_type") + " " + row.at("year") + " " + row.at("group") + " " + row.at(column);
      const auto total = printed_span(t->first, row, "total_cost");
      if (!total) continue;
      if (const auto mean = printed_span(t->first, row, "mean_cost"))
        count_from(sys, "total and mean: " + what, where, *n, *total, *mean);
      if (!per_person) continue;
      if (const auto mean = printed_span(t->first, row, "mean_cost_per_person"))
        count_from(sys, "total and mean: " + what + " per person", where, *n, *total, *mean);
    }
  };
  breakdown("descriptive_annual_sex_by_scd.csv", "sex", "by sex", true);
  breakdown("descriptive_ageband_by_scd.csv", "age_band", "by age band", false);
}

// The models' calibration rows: each model's rows are the analysis cohort's person-years, and its
// subgroups by exposure, sex, age band at the index date and the two together sums of the cross's
// cells. A subgroup type's rest (the rows less the subgroups the table lists; it leaves out those
// under a minimum size) is a count of its own; where the counts are shown, the printed means give
// that rest's cost too (a note).
void model_rows(Release& r, CountSystem& sys, const PersonYearCross& cross) {
  const auto cal = r.table("diagnostics", "model_fit_calibration.csv");
  if (!cal) return;
  struct Listed {
    std::string label;
    Expr n;
    std::size_t row;
  };
  std::map<std::string, std::map<std::string, std::vector<Listed>>> models;  // model -> type -> subgroups
  for (std::size_t i = 0; i < cal->first.size(); ++i) {
    const Row& row = cal->first[i];
    const std::string& model = row.at("model");
    const std::string& type = row.at("subgroup_type");
    const auto n =
        sys.cell("model rows " + model + " " + type + "=" + row.at("subgroup"), row.at("n"), cal->second[i].at("n"));
    if (n) models[model][type].push_back({row.at("subgroup"), *n, i});
  }
  const std::map<std::string, std::string> exposure_groups = {{"exposed", "scd"}, {"unexposed", "non_scd"}};
  for (const auto& [model, types] : models) {
    const auto overall = types.find("overall");
    if (overall == types.end() || overall->second.size() != 1) continue;
    const Listed& all = overall->second.front();
    sys.equal("calibration: a model's rows are the analysis person-years", all.n,
              cross.sum([](const Cell& x) { return x.analysis; }));
    for (const auto& [type, listed] : types) {
      if (type == "overall") continue;
      Expr rest = all.n;
      for (const Listed& l : listed) {
        rest.add(l.n, -1.0);
        std::function<bool(const Cell&)> in;
        if (type == "exposure" && exposure_groups.contains(l.label)) {
          in = [&, group = exposure_groups.at(l.label)](const Cell& x) { return x.analysis && x.group == group; };
        } else if (type == "sex") {
          in = [&](const Cell& x) { return x.analysis && x.sex == l.label; };
        } else if (type == "age_band") {
          in = [&](const Cell& x) { return x.analysis && x.model_band == l.label; };
        } else if (type == "age_band_sex" && l.label.rfind(':') != std::string::npos) {
          const auto colon = l.label.rfind(':');
          in = [&, band = l.label.substr(0, colon), sex = l.label.substr(colon + 1)](const Cell& x) {
            return x.analysis && x.model_band == band && x.sex == sex;
          };
        }
        if (in) sys.equal("calibration: a model's " + type + " subgroups are sums of the cross", l.n, cross.sum(in));
      }
      sys.between("calibration: a subgroup type's rest", rest, 0.0, platform::lp::kInfinity);
      // The rest's cost from the printed means: the overall's sum less the listed subgroups'.
      std::string cost;
      const double rest_n = sys.value(rest);
      if (rest.terms.empty() && rest_n >= 1.0 && rest_n <= double(r.min_cell)) {
        for (const char* column : {"mean_observed", "mean_predicted"}) {
          const auto mean = printed_span(cal->first, cal->first[all.row], column);
          const auto true_mean = number(cal->second[all.row].at(column));
          if (!mean || !true_mean) continue;
          Span sum = times(Span{all.n.constant, all.n.constant}, *mean);
          double true_sum = *true_mean * all.n.constant;
          for (const Listed& l : listed) {
            const auto m = printed_span(cal->first, cal->first[l.row], column);
            const auto t = number(cal->second[l.row].at(column));
            if (!m || !t) {
              sum = Span{};
              break;
            }
            sum = minus(sum, Span{m->lo * l.n.constant, m->hi * l.n.constant});
            true_sum -= *t * l.n.constant;
          }
          if (!sum.bounded()) continue;
          char text[160];
          std::snprintf(text, sizeof text, ", %s %.2f to %.2f a row (true %.2f)", column, sum.lo / rest_n,
                        sum.hi / rest_n, true_sum / rest_n);
          cost += text;
        }
      }
      sys.target("rest: calibration " + model + " " + type + " less its listed subgroups" + cost, rest);
    }
  }
}

// Component coverage and cost validation count analysis person-years: the expected ones are all of
// them, the observed ones (the rows cost validation counts) lie within them, and the rest is a
// count of its own. The prematch stage's hospital-drug person-years (its copy as shown) hold the
// analysis cohort's, and the difference lies within the full cohort's person-years outside it.
void coverage_counts(Release& r, CountSystem& sys, const PersonYearCross& cross) {
  const Expr analysis = cross.sum([](const Cell& x) { return x.analysis; });
  std::optional<Expr> hospital_drugs;
  if (const auto t = r.table("diagnostics", "component_coverage.csv")) {
    for (std::size_t i = 0; i < t->first.size(); ++i) {
      const Row& row = t->first[i];
      const Row& truth = t->second[i];
      const std::string what = row.at("component") + " " + row.at("metric");
      const auto expected =
          sys.cell("coverage expected " + what, row.at("expected_person_years"), truth.at("expected_person_years"));
      const auto observed =
          sys.cell("person-years with " + what, row.at("observed_person_years"), truth.at("observed_person_years"));
      if (expected) sys.equal("coverage: the expected person-years are the analysis person-years", *expected, analysis);
      if (!observed) continue;
      if (row.at("component") == "hospital_drugs") hospital_drugs = *observed;
      Expr without = analysis;
      without.add(*observed, -1.0);
      sys.between("coverage: the observed person-years lie within the analysis person-years", without, 0.0,
                  platform::lp::kInfinity);
      if (!expected) continue;
      sys.ratio("coverage rate", *observed, *expected, row.at("coverage_rate"), 1.0,
                decimals_of(t->first, "coverage_rate"));
      Expr rest = *expected;
      rest.add(*observed, -1.0);
      sys.target("rest: coverage " + what + " expected less observed", rest);
    }
  }
  if (const auto t = r.table("diagnostics", "cost_validation.csv")) {
    for (std::size_t i = 0; i < t->first.size(); ++i) {
      const Row& row = t->first[i];
      const Row& truth = t->second[i];
      const std::string what = row.at("component") + " " + row.at("metric");
      const auto rows = sys.cell("person-years with " + what, row.at("total_rows"), truth.at("total_rows"));
      const auto nonzero =
          sys.cell("cost validation nonzero " + what, row.at("nonzero_rows"), truth.at("nonzero_rows"));
      const auto zero = sys.cell("cost validation zero " + what, row.at("zero_rows"), truth.at("zero_rows"));
      if (!rows || !nonzero || !zero) continue;
      Expr parts = *nonzero;
      parts.add(*zero);
      sys.equal("cost validation: nonzero and zero rows make the rows", *rows, parts);
      sys.ratio("cost validation zero share", *zero, *rows, row.at("zero_share"), 1.0,
                decimals_of(t->first, "zero_share"));
    }
  }
  // The other stage: its QC summary's hospital-drug person-years are the full cohort's, the
  // coverage's the analysis cohort's; read off the stage's component table before use.
  std::optional<Expr> prematch;
  std::optional<double> prematch_truth;
  for (const char* stage : {"prematch", "analysis"}) {
    const auto qc = r.table("diagnostics", "qc_summary.csv", stage);
    if (!qc) continue;
    for (std::size_t i = 0; i < qc->first.size(); ++i) {
      const Row& row = qc->first[i];
      if (row.at("source") != "hospital_drugs" || row.at("key") != "person_years") continue;
      if (const auto e = sys.cell("prematch hospital-drug person-years", row.at("value"), qc->second[i].at("value")))
        prematch = *e;
      prematch_truth = number(qc->second[i].at("value"));
    }
  }
  if (!prematch || !hospital_drugs) return;
  const auto components = r.stage_table("exports", "descriptive_component_by_scd.csv");
  double full = 0.0;
  double in_analysis = 0.0;
  if (components) {
    for (const Row& row : *components) {
      if (row.at("component") != "hospital_drugs") continue;
      (row.at("cohort_type") == "full" ? full : in_analysis) += number(row.at("persons_with_cost")).value_or(0.0);
    }
  }
  if (!components || !prematch_truth || !close(*prematch_truth, full) ||
      !close(sys.value(*hospital_drugs), in_analysis)) {
    std::cout << "release-audit-attack note | " << r.delivery
              << " | not used, the stage's tables break it: the prematch hospital-drug person-years as the full "
                 "cohort's and the coverage's as the analysis cohort's\n";
    return;
  }
  Expr outside = *prematch;
  outside.add(*hospital_drugs, -1.0);
  sys.between("the prematch stage's hospital-drug person-years hold the analysis cohort's", outside, 0.0,
              platform::lp::kInfinity);
  Expr room = cross.sum([](const Cell& x) { return !x.analysis; });
  room.add(outside, -1.0);
  sys.between("the prematch stage's hospital-drug person-years outside the analysis lie in the full cohort's", room,
              0.0, platform::lp::kInfinity);
  sys.target("other stage: prematch less analysis hospital-drug person-years", outside);
}

// The QC summary's person-years of a cost source (the prematch stage's copy; the analysis stage
// copies it) less the analysis cohort's rows of it, `lo` to `hi`: the source's person-years outside
// the analysis cohort, a count that must not come out as 1 to the threshold.
void outside_the_cohort(Release& r, const std::string& source, const std::string& what, double lo, double hi,
                        double rows_truth) {
  for (const char* stage : {"prematch", "analysis"}) {
    const auto qc = r.table("diagnostics", "qc_summary.csv", stage);
    if (!qc) continue;
    for (std::size_t i = 0; i < qc->first.size(); ++i) {
      const Row& row = qc->first[i];
      if (row.at("source") != source || row.at("key") != "person_years") continue;
      const auto all = whole(row.at("value"));
      const auto all_truth = whole(qc->second[i].at("value"));
      if (!all || !all_truth) continue;
      const double truth = double(*all_truth) - rows_truth;
      if (truth < 0) {
        r.note("not used, the stage's tables break it: the " + std::string(stage) + " QC summary's " + source +
               " person-years holding cost validation's rows");
        return;
      }
      const double low = double(*all) - hi;
      const double high = double(*all) - lo;
      char text[200];
      std::snprintf(
          text, sizeof text,
          "the %s QC summary's %ld %s person-years less the rows behind the mean (%.0f to %.0f): %.0f to %.0f", stage,
          *all, source.c_str(), lo, hi, low, high);
      r.note(std::string("person-years outside the analysis cohort: ") + text);
      if (truth < low || truth > high) {
        r.note(std::string("person-years outside the analysis cohort: ") + text + " but the stage has " +
               std::to_string(std::lround(truth)));
      } else if (low >= 1.0 && high <= double(r.min_cell)) {
        r.leaks.push_back("rows behind cost validation's mean of " + what +
                          ", person-years outside the analysis cohort: " + text + " | " +
                          std::to_string(std::lround(truth)));
      }
      return;
    }
  }
}

// The rows behind a mean: cost validation's mean of a component beside its masked rows, whose cost
// over the analysis cohort the money program bounds, holds the rows between the cost's smallest
// value over the largest mean and its largest over the smallest; the prematch stage's person-years
// of the source less them are then the person-years outside the analysis cohort.
void rows_behind_means(Release& r, CountSystem& sys, const audit::MoneyProgram& money) {
  const auto t = r.table("diagnostics", "cost_validation.csv");
  if (!t) return;
  for (std::size_t i = 0; i < t->first.size(); ++i) {
    const Row& row = t->first[i];
    const Row& truth = t->second[i];
    if (row.at("total_rows") != kMask) continue;
    const std::string what = row.at("component") + " " + row.at("metric");
    const auto mean = printed_span(t->first, row, "mean_value");
    const auto cost = money.component_in_analysis(row.at("component"));
    const auto rows_truth = number(truth.at("total_rows"));
    const auto mean_truth = number(truth.at("mean_value"));
    if (!mean || !(mean->lo > 0.0) || !cost || !rows_truth || !mean_truth) continue;
    if (std::isnan(cost->truth) || !close(cost->truth, *rows_truth * *mean_truth)) {
      r.note("not used, the stage's tables break it: cost validation's " + what +
             " mean times its rows as the component table's analysis cost");
      continue;
    }
    const auto range = money.range(*cost);
    if (!range) continue;
    const double lo = std::max(0.0, std::ceil(range->low / mean->hi - 1e-9));
    const double hi = std::floor(range->high / mean->lo + 1e-9);
    char text[160];
    std::snprintf(text, sizeof text, "cost %.2f to %.2f over the mean: rows %.0f to %.0f", range->low, range->high, lo,
                  hi);
    r.note("rows behind cost validation's mean of " + what + ": " + text);
    if (lo == hi) r.deduced("rows behind cost validation's mean of " + what, std::lround(lo), std::lround(*rows_truth));
    if (const auto rows = sys.of("person-years with " + what))
      sys.between("rows behind a mean: a component's cost over its mean", *rows, lo, hi);
    outside_the_cohort(r, row.at("component"), what, lo, hi, *rows_truth);
  }
}

// Every count of person-years in ready/ of both stages, as one integer program over the cross.
void person_years_program(Release& r, const audit::MoneyProgram& money) {
  CountSystem sys(r);
  const PersonYearCross cross(r, sys);
  descriptive_counts(r, sys, cross);
  totals_and_means(r, sys);
  model_rows(r, sys, cross);
  coverage_counts(r, sys, cross);
  rows_behind_means(r, sys, money);
  calibration_counts(r, sys);
  if (const auto used = sys.of("rows used")) {
    sys.equal("the Bayesian model's rows are the analysis person-years", *used,
              cross.sum([](const Cell& x) { return x.analysis; }));
  }
  sys.solve("person-years");
}

// Statistics after matching over a group of fewer than 100 persons whose count ready/ shows in no
// place (the matched exposed or their controls, a tier's matched exposed) are masked with the
// count, wherever they stand: a shown one breaks that rule, whatever follows from it.
void statistics_of_hidden_groups(Release& r, const CountSystem& sys) {
  // The group's size when each of its counts read is masked everywhere; none when one shows.
  const auto hidden = [&](std::initializer_list<std::string> keys) -> std::optional<long> {
    std::optional<double> size;
    for (const std::string& key : keys) {
      const auto e = sys.of(key);
      if (!e) continue;
      if (e->terms.empty()) return std::nullopt;
      if (!size) size = sys.value(*e);
    }
    if (!size || std::isnan(*size) || *size >= 100.0) return std::nullopt;
    return std::lround(*size);
  };
  const auto shown_after = [&](const std::string& name, const std::string& layout, const std::string& group, long size,
                               const std::function<bool(const Row&)>& of_group) {
    const auto t = r.table(layout, name);
    if (!t) return;
    for (std::size_t i = 0; i < t->first.size(); ++i) {
      const Row& row = t->first[i];
      if (!of_group(row)) continue;
      for (const char* column : {"smd_after", "abs_smd_after", "abs_ks_after"}) {
        if (!row.contains(column) || !shown(row.at(column))) continue;
        r.leaks.push_back("statistic after matching over " + group + " of " + std::to_string(size) +
                          " persons masked everywhere: " + name + " record " + std::to_string(i + 1) + " " +
                          row.at("covariate") + " " + column + " | " + row.at(column));
      }
    }
  };
  const auto all_rows = [](const Row&) { return true; };
  for (const auto& [group, keys] :
       {std::pair{"the matched exposed", std::pair{kTreatedSize, std::string("children matched")}},
        std::pair{"the matched controls", std::pair{kControlSize, std::string("controls selected")}}}) {
    const auto size = hidden({keys.first, keys.second});
    if (!size) continue;
    shown_after("matching_balance.csv", "supplemental", group, *size, all_rows);
    shown_after("matching_love_plot.csv", "exports", group, *size, all_rows);
  }
  for (const auto& [tier, key] : {std::pair{"municipality", "children municipality tier"},
                                  std::pair{"region_fallback", "children region fallback"}}) {
    const auto size = hidden({key});
    if (!size) continue;
    shown_after("matching_tier_balance.csv", "supplemental", std::string("the ") + tier + " tier's matched exposed",
                *size, [tier = std::string(tier)](const Row& row) { return row.at("tier") == tier; });
  }
}

// A table's records as a reader groups them: a record of its own, or, in a long table (a
// "statistic" and a "value" column), the records of one group (every other field the same) with
// each statistic as a column. `records` names the table's records behind each.
struct Grouped {
  std::vector<std::string> columns;
  std::vector<Row> ready, truth;
  std::vector<std::string> records;
};

Grouped grouped(const Table& ready, const Table& truth) {
  Grouped g;
  if (ready.empty()) return g;
  const bool long_form = ready.front().contains("statistic") && ready.front().contains("value");
  if (!long_form) {
    for (const auto& [column, value] : ready.front()) g.columns.push_back(column);
    g.ready = ready;
    g.truth = truth;
    for (std::size_t i = 0; i < ready.size(); ++i) g.records.push_back(std::to_string(i + 1));
    return g;
  }
  std::map<std::string, std::size_t> at;  // the group's other fields -> its place
  std::set<std::string> statistics;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    std::string key;
    Row fields;
    for (const auto& [column, value] : ready[i]) {
      if (column == "statistic" || column == "value") continue;
      key += value + "\x1f";
      fields[column] = value;
    }
    auto [place, fresh] = at.try_emplace(key, g.ready.size());
    if (fresh) {
      g.ready.push_back(fields);
      g.truth.push_back(fields);
      g.records.emplace_back();
    }
    const std::string& statistic = ready[i].at("statistic");
    statistics.insert(statistic);
    g.ready[place->second][statistic] = ready[i].at("value");
    g.truth[place->second][statistic] = truth[i].at("value");
    g.records[place->second] += (g.records[place->second].empty() ? "" : "+") + std::to_string(i + 1);
  }
  for (const auto& [column, value] : g.ready.front()) g.columns.push_back(column);
  for (const std::string& s : statistics) {
    for (std::size_t k = 0; k < g.ready.size(); ++k) {
      g.ready[k].try_emplace(s);
      g.truth[k].try_emplace(s);
    }
    if (std::ranges::find(g.columns, s) == g.columns.end()) g.columns.push_back(s);
  }
  return g;
}

// An empty cell that tells what the mask beside it hides: in a record (or a long table's group)
// with a masked count of 1 to the threshold, a statistic left empty where its column holds a value
// in other records. Not a leak where the emptiness does not depend on the count: where another
// record, with a value wherever this one has one, has the column empty beside counts that show (or,
// masked, lie above the threshold), as the analysis cohort's records have no difference from it;
// nor where a count the record shows as 0 says it.
void empty_cells_beside_masked_counts(Release& r) {
  for (const audit::ReadyCopy& copy : audit::ready_copies(r)) {
    const Table ready = e2e::csv_table(copy.ready);
    const Table truth = e2e::csv_table(copy.truth);
    if (ready.size() != truth.size()) {
      r.note(copy.stage + " " + copy.name + ": ready and stage tables differ in rows; not read for empty cells");
      continue;
    }
    const Grouped g = grouped(ready, truth);
    // Statistic columns hold numbers (or the mask) in the ready copy, some record a value; count
    // columns hold whole numbers in the stage's table.
    std::vector<std::string> statistics, counts;
    for (const std::string& c : g.columns) {
      const auto text = [&](const Row& row) -> const std::string& { return row.at(c); };
      const bool some = std::ranges::any_of(g.ready, [&](const Row& row) { return !text(row).empty(); });
      if (some && std::ranges::all_of(g.ready, [&](const Row& row) { return !shown(text(row)) || number(text(row)); }))
        statistics.push_back(c);
      const bool whole_numbers = std::ranges::all_of(g.truth, [&](const Row& row) {
        const auto v = number(text(row));
        return text(row).empty() || (v && *v >= 0 && whole(text(row)));
      });
      if (whole_numbers && std::ranges::any_of(g.truth, [&](const Row& row) { return number(text(row)) >= 1.0; }))
        counts.push_back(c);
    }
    for (std::size_t i = 0; i < g.ready.size(); ++i) {
      const Row& row = g.ready[i];
      std::vector<std::string> masked;
      std::string small;
      for (const std::string& c : counts) {
        if (row.at(c) != kMask) continue;
        masked.push_back(c);
        const auto n = whole(g.truth[i].at(c));
        if (n && *n >= 1 && *n <= r.min_cell && small.empty()) small = c + " | " + std::to_string(*n);
      }
      if (small.empty()) continue;
      for (const std::string& x : statistics) {
        if (!row.at(x).empty()) continue;
        const bool apart = std::ranges::any_of(std::views::iota(std::size_t(0), g.ready.size()), [&](std::size_t j) {
          const Row& other = g.ready[j];
          if (j == i || !other.at(x).empty()) return false;
          for (const std::string& k : statistics) {
            if (!row.at(k).empty() && other.at(k).empty()) return false;
          }
          return std::ranges::all_of(masked, [&](const std::string& c) {
            const auto n = whole(g.truth[j].at(c));
            return other.at(c) != kMask || (n && *n > r.min_cell);
          });
        });
        // A count shown as 0 beside it may say it as well (no values, no mean): where every record
        // showing that 0 has the column empty.
        const bool zero = std::ranges::any_of(counts, [&](const std::string& z) {
          if (whole(row.at(z)) != 0L) return false;
          return std::ranges::all_of(g.ready,
                                     [&](const Row& other) { return whole(other.at(z)) != 0L || other.at(x).empty(); });
        });
        if (apart || zero) continue;
        r.leaks.push_back("an empty cell beside a masked count: " + copy.stage + " " + copy.name + " record " +
                          g.records[i] + " column " + x + " empty beside the masked " + small);
      }
    }
  }
}

// A sample standard deviation needs two values: left empty beside a mean (shown or masked), it says
// the masked count of values behind the mean is 1, in Table 1 and Table S3 alike.
void empty_standard_deviations(Release& r, CountSystem& sys) {
  for (const auto& [name, layout] :
       {std::pair{"table1_continuous.csv", "supplemental"}, std::pair{"table1_presentation.csv", "exports"},
        std::pair{"table_s3_matched_vs_unmatched_exposed.csv", "supplemental"}}) {
    const auto t = r.table(layout, name);
    if (!t) continue;
    const Grouped g = grouped(t->first, t->second);
    for (std::size_t i = 0; i < g.ready.size(); ++i) {
      const Row& row = g.ready[i];
      if (!row.contains("std_dev") || !row.contains("mean") || !row.contains("n_non_missing")) continue;
      if (row.contains("section") && row.at("section") != "continuous") continue;
      if (!row.at("std_dev").empty() || row.at("mean").empty() || row.at("n_non_missing") != kMask) continue;
      const auto truth = whole(g.truth[i].at("n_non_missing"));
      if (!truth) continue;
      const std::string group = row.at("group") == "matched_exposed"     ? "treated"
                                : row.at("group") == "unmatched_exposed" ? "unmatched"
                                                                         : row.at("group");
      r.deduced(std::string("an empty standard deviation beside a masked count: ") + name + " record " + g.records[i] +
                    " (" + row.at("variable") + " " + row.at("group") + ") n_non_missing",
                1, *truth);
      if (const auto n = sys.of(table1_n("n_non_missing", row.at("variable"), group)))
        sys.between("Table 1: an empty standard deviation beside a mean is one value", *n, 1.0, 1.0);
    }
  }
}

// Everything ready/ shows of the matching and Table 1, as one integer program.
void ready_program(Release& r) {
  CountSystem sys(r);
  matching_counts(r, sys);
  table1_counts(r, sys);
  s1_before_matching(r, sys);
  s2_counts(r, sys);
  outcome_counts(r, sys);
  empty_standard_deviations(r, sys);
  tier_pairs(r, sys);
  balance_differences(r, sys);
  children_left_out(r, sys);
  events_and_persons(r, sys);
  statistics_of_hidden_groups(r, sys);
  sys.solve("ready/");
}

// The overlap quantiles of a group as a reader chains them: each shown percentile lies between
// two of the group's sorted values (as the table interpolates them) within its printed digits,
// the values ascend from 0, and Table 1's mean of the same children (where its count is the
// group's) is their mean. The youngest and the oldest child's own value must not come back: a
// value held within 1% of the group's spread, unless the threshold's number of values beside it
// are held there too (then it is theirs as much as one child's).
void percentile_chains(Release& r) {
  const auto overlap = r.table("supplemental", "matching_overlap_quantiles.csv");
  if (!overlap) return;
  const auto& [ready, truth] = *overlap;
  const auto continuous = r.table("supplemental", "table1_continuous.csv");
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < ready.size(); ++i)
    groups[ready[i].at("variable") + "|" + ready[i].at("stage") + "|" + ready[i].at("group")].push_back(i);
  for (const auto& [group, rows] : groups) {
    const auto n = whole(ready[rows.front()].at("n"));
    // Over many values no shown percentile reaches the extremes' neighbours.
    if (!n || *n < 2 || *n > 100) continue;
    const std::size_t values = std::size_t(*n);
    platform::lp::Problem p;
    p.integer = false;
    p.lower.assign(values, 0.0);
    p.upper.assign(values, platform::lp::kInfinity);
    for (std::size_t k = 0; k + 1 < values; ++k)
      p.constraints.push_back({{{k, 1.0}, {k + 1, -1.0}}, -platform::lp::kInfinity, 0.0});
    double low_truth = std::nan("");
    double high_truth = std::nan("");
    const int decimals = decimals_of(ready, "value");
    for (std::size_t i : rows) {
      const auto percentile = number(ready[i].at("percentile"));
      if (!percentile) continue;
      if (*percentile == 0.0) low_truth = number(truth[i].at("value")).value_or(std::nan(""));
      if (*percentile == 100.0) high_truth = number(truth[i].at("value")).value_or(std::nan(""));
      const auto span = printed_span(ready[i].at("value"), decimals);
      if (!span) continue;
      const double h = std::clamp(*percentile / 100.0, 0.0, 1.0) * double(values - 1);
      const auto lo = std::size_t(std::floor(h));
      const auto hi = std::size_t(std::ceil(h));
      std::vector<platform::lp::Term> terms = {{lo, 1.0 - (h - double(lo))}};
      if (hi != lo) terms.push_back({hi, h - double(lo)});
      p.constraints.push_back({terms, span->lo, span->hi});
    }
    // Table 1's mean of the matched groups' values.
    const auto parts = [&](std::size_t at) {
      std::size_t a = group.find('|');
      std::size_t b = group.find('|', a + 1);
      return at == 0 ? group.substr(0, a) : at == 1 ? group.substr(a + 1, b - a - 1) : group.substr(b + 1);
    };
    if (continuous && parts(1) == "post_match") {
      const std::string table1_group = parts(2) == "exposed" ? "treated" : "control";
      for (const Row& row : continuous->first) {
        if (row.at("variable") != parts(0) || row.at("group") != table1_group || whole(row.at("n_non_missing")) != n)
          continue;
        const auto mean = printed_span(continuous->first, row, "mean");
        if (!mean) continue;
        std::vector<platform::lp::Term> terms;
        for (std::size_t k = 0; k < values; ++k) terms.push_back({k, 1.0 / double(values)});
        p.constraints.push_back({terms, mean->lo, mean->hi});
      }
    }
    if (std::isnan(low_truth) || std::isnan(high_truth)) continue;
    const double tolerance = std::max(1e-6, 0.01 * (high_truth - low_truth));
    const auto m = std::size_t(r.min_cell);
    if (values <= m) continue;
    std::vector<std::vector<platform::lp::Term>> asked = {
        {{0, 1.0}}, {{m, 1.0}}, {{values - 1, 1.0}}, {{values - 1 - m, 1.0}}};
    const auto found = platform::lp::ranges(p, asked);
    if (!found) {
      std::cout << "release-audit-attack note | " << r.delivery << " | percentile chain of " << group << ": "
                << found.error().to_string() << "\n";
      continue;
    }
    const auto& f = *found;
    const auto pinned = [&](const platform::lp::Range& range, double value) {
      return range.low >= value - tolerance && range.high <= value + tolerance;
    };
    if (pinned(f[0], low_truth) && f[1].high > f[0].high + tolerance) {
      r.leaks.push_back("percentile chain: the smallest value of " + group + " within " + std::to_string(f[0].low) +
                        " to " + std::to_string(f[0].high) + " | " + std::to_string(low_truth));
    }
    if (pinned(f[2], high_truth) && f[3].low < f[2].low - tolerance) {
      r.leaks.push_back("percentile chain: the largest value of " + group + " within " + std::to_string(f[2].low) +
                        " to " + std::to_string(f[2].high) + " | " + std::to_string(high_truth));
    }
  }
}

// A nearest-rank 90th percentile over 9 or fewer pairs, or a median over one, is the largest
// distance: one pair's own.
void nearest_rank_extremes(Release& r) {
  const auto tiers = r.table("exports", "matching_tier_birth_date_distance.csv");
  if (!tiers) return;
  const auto& [ready, truth] = *tiers;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    const auto n = whole(ready[i].at("n_pairs"));
    const auto largest = number(truth[i].at("max_days"));
    if (!n || *n < 1 || !largest) continue;
    const auto p90 = number(ready[i].at("p90_days"));
    const auto median = number(ready[i].at("median_days"));
    const bool p90_is_largest = long(std::ceil(0.9 * double(*n))) >= *n;
    if (p90 && p90_is_largest && *p90 == *largest) {
      r.leaks.push_back("nearest-rank p90 over " + std::to_string(*n) + " pairs is the largest distance of the " +
                        ready[i].at("tier") + " tier | " + ready[i].at("p90_days"));
    }
    if (median && *n == 1 && *median == *largest) {
      r.leaks.push_back("the median of one pair is its distance, " + ready[i].at("tier") + " tier | " +
                        ready[i].at("median_days"));
    }
  }
}

// Every route on the release in `output`, screened at `min_cell`: what it gives back (route | true
// value).
std::vector<std::string> leaks_of(const std::string& delivery, const fs::path& output, long min_cell = 5) {
  const auto start = std::chrono::steady_clock::now();
  Release r{delivery, output, min_cell, {}};
  matching_arithmetic(r);
  pre_less_post(r);
  costs(r);
  percentile_chains(r);
  nearest_rank_extremes(r);
  empty_cells_beside_masked_counts(r);
  audit::MoneyProgram money(r);
  money.audit_masked_totals();
  money.audit_line_sums();
  ready_program(r);
  person_years_program(r, money);
  r.note("the attack took " +
         std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()) + " s");
  return r.leaks;
}

void attack(const std::string& delivery, const fs::path& output, long min_cell = 5) {
  ASSERT_TRUE(fs::exists(output / "handoff/dst/ready")) << delivery;
  std::string all;
  for (const auto& l : leaks_of(delivery, output, min_cell)) {
    std::cout << "release-audit-attack leak | " << delivery << " | " << l << "\n";
    all += l + "\n";
  }
  EXPECT_TRUE(all.empty()) << delivery << ": given back (route | true value):\n" << all;
}

// A table of a hand-made release: its ready copy and the stage's own, as CSV text.
struct FixtureTable {
  std::string stage;
  std::string layout;
  std::string name;
  std::string ready;
  std::string truth;
};

// The leaks of a release made of `tables`.
std::vector<std::string> fixture_leaks(const std::string& name, const std::vector<FixtureTable>& tables) {
  const fs::path out = scratch_dir("release_audit_attack_fixture") / "out";
  for (const FixtureTable& t : tables) {
    write_text(out / "handoff/dst/ready" / t.stage / (t.layout + "__" + t.name), t.ready);
    write_text(out / t.stage / t.layout / t.name, t.truth);
  }
  return leaks_of(name, out);
}

// A hand-made release and a piece of each leak it gives away: each expected leak is found, and no
// other.
struct FixtureCase {
  std::string name;
  std::vector<FixtureTable> tables;
  std::vector<std::string> given_back;
};

void expect_given_back(const std::vector<FixtureCase>& cases) {
  for (const FixtureCase& c : cases) {
    const auto leaks = fixture_leaks(c.name, c.tables);
    for (const std::string& expected : c.given_back) {
      EXPECT_TRUE(
          std::ranges::any_of(leaks, [&](const std::string& l) { return l.find(expected) != std::string::npos; }))
          << c.name << ": not found: " << expected;
    }
    for (const std::string& l : leaks) {
      EXPECT_TRUE(
          std::ranges::any_of(c.given_back, [&](const std::string& e) { return l.find(e) != std::string::npos; }))
          << c.name << ": given back beyond the fixture's: " << l;
    }
  }
}

// The CSV headers of the tables the fixtures write.
const std::string kAnnualHeader =
    "cohort_type,year,group,persons,person_years,total_cost,mean_cost,mean_cost_per_person,share_of_total,"
    "persons_with_cost,persons_differing_from_analysis\n";
const std::string kComponentHeader =
    "cohort_type,year,group,component,total_cost,share_of_group,mean_cost,persons_with_cost,"
    "persons_differing_from_analysis\n";
const std::string kValidationHeader =
    "component,metric,total_rows,nonzero_rows,zero_rows,mean_value,min_value,max_value,zero_share\n";
const std::string kContinuousHeader =
    "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n";

}  // namespace

TEST(ReleaseAuditAttack, TheDemoReleaseGivesNoCountBackByArithmetic) {
  const e2e::SharedRun& shared = e2e::shared_run_all();
  ASSERT_EQ(shared.run.status, 0) << shared.run.err;
  e2e::expect_the_audits_model_fits("demo", shared.dir / "demo-output", shared.run.err);
  attack("demo", shared.dir / "demo-output");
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
  e2e::expect_the_audits_model_fits("csv6000", dir / "demo-output", run.err);
  attack("csv6000", dir / "demo-output");
}

// The small matched groups of a 3,000-person delivery (the tiers, the ratios and the overlap
// quantiles over few children), where the routes through few children live.
TEST(ReleaseAuditAttack, SmallMatchedGroupsGiveNoCountBackByArithmetic) {
  const e2e::SharedRun& shared = e2e::seed_6006_demo_run();
  ASSERT_EQ(shared.run.status, 0) << shared.run.err;
  e2e::expect_the_audits_model_fits("seed 6006", shared.dir / "demo-output", shared.run.err);
  attack("small groups (seed 6006)", shared.dir / "demo-output");
}

// Deliveries of the generator on which a chain through masked cells found a cell given away: a
// matched group of one child whose empty standard deviations said so (1,000 persons, seed 203);
// the calibration's sexes beside its masked overall row, holding the SCD group's hospital drugs
// of 2014 (4 persons with a cost) 0.3 % below the top of their range (3,000, seed 608); two masked
// years of those hospital drugs over 4 persons added up (1,000, seed 522); the rows behind cost
// validation's mean against the prematch stage's person-years, 2 outside the analysis cohort
// (3,000, seed 406).
TEST(ReleaseAuditAttack, DeliveriesWhereAChainThroughMaskedCellsFoundACellGiveNothingBack) {
  for (const auto& [persons, seed] :
       {std::pair{"1000", "203"}, std::pair{"3000", "608"}, std::pair{"1000", "522"}, std::pair{"3000", "406"}}) {
    const std::string name = std::string("release_audit_attack_") + persons + "_" + seed;
    const fs::path delivery =
        e2e::written_delivery(name, "demo-data", {"--persons", persons, "--seed", seed, "--formats", "sas7bdat"});
    const ProgramRun run = e2e::cli({"run-all", E2E_DEMO_CONFIG}, delivery.parent_path());
    ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    e2e::expect_the_audits_model_fits(name, delivery.parent_path() / "demo-output", run.err);
    attack(std::string(persons) + " persons, seed " + seed, delivery.parent_path() / "demo-output");
    fs::remove_all(delivery);
  }
}

// A delivery of 500 persons (seed 93001) at the thresholds 6, 7 and 8, both threshold keys set: at
// 8 the SCD group's hospital drugs of seven years, over 8 persons with a cost together, stood 0.6 %
// below the bound that cost validation's mean puts on them, and sums of five to seven cells of that
// line stood within 10 % at each threshold, while the audit asked a line's pairs and threes only.
// The prematch stage's steps are shared between the thresholds.
TEST(ReleaseAuditAttack, EverySumOfALineKeepsItsRangeAtThresholdsSixToEight) {
  const fs::path delivery =
      e2e::written_delivery("release_audit_attack_93001", "demo-data",
                            {"--persons", "500", "--seed", "93001", "--years", "2014-2021", "--formats", "sas7bdat"});
  const fs::path dir = delivery.parent_path();
  for (const int threshold : {6, 7, 8}) {
    const std::string t = std::to_string(threshold);
    const ProgramRun run = e2e::run_all_as_the_demo(
        dir, {{"output_dir = \"handoff/dst\"", "output_dir = \"handoff/dst\"\nmin_cell_count = " + t},
              {"[analysis]", "[analysis]\ndisclosure_min_cell = " + t}});
    ASSERT_EQ(run.status, 0) << t << ": " << run.err;
    e2e::expect_the_audits_model_fits("seed 93001 at " + t, dir / "demo-output", run.err);
    attack("500 persons, seed 93001, threshold " + t, dir / "demo-output", threshold);
  }
}

// The routes through shares, money, bands and hidden groups, each on a small hand-made release: a
// release that gives a count or a total away, and beside it one that leaves it open.
TEST(ReleaseAuditAttackFixtures, EachRouteFindsWhatItsReleaseGivesAway) {
  const std::string bins_header = "bin_index,lower,upper,count,mean_predicted_probability,observed_positive_rate\n";
  const std::string gap_header = "cohort_type,year,metric,exposed_value,unexposed_value,diff,ratio\n";
  const std::string categorical_header =
      "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n";
  // The Bayesian model's bins: one of `small` rows at 0.833 beside a large one.
  const auto bins = [&](const std::string& small, const std::string& large, const std::string& large_rate,
                        const std::string& large_truth, const std::string& zero_share) {
    return std::vector<FixtureTable>{
        {"analysis", "diagnostics", "model_mtp_calibration_bins.csv",
         bins_header + "7,0.7,0.8," + small + ",0.75,0.833\n9,0.9,1.0," + large + ",0.99," + large_rate + "\n",
         bins_header + "7,0.7,0.8," + small + ",0.75,0.8333333333333334\n9,0.9,1.0," + large + ",0.99," + large_truth +
             "\n"},
        {"analysis", "diagnostics", "model_mtp_summary.csv",
         "metric,value\nrows_used_for_mtp,1000\nzero_share_for_mtp," + zero_share + "\nppc_observed_zero_rate," +
             zero_share + "\n",
         "metric,value\nrows_used_for_mtp,1000\nzero_share_for_mtp," + zero_share + "\nppc_observed_zero_rate," +
             zero_share + "\n"}};
  };
  // A year's SCD total over 5 persons, masked with its complement's share when `share` is "***"
  // (a share of the year's cost, 0.2, unless the stage's table says otherwise); the gap table
  // beside it when given.
  const auto year = [&](const std::string& share, const std::string& gap) {
    const std::string truth_share = share == "***" ? "0.2" : share;
    std::vector<FixtureTable> t = {{"analysis", "exports", "descriptive_annual_by_scd.csv",
                                    kAnnualHeader + "analysis,2020,non_scd,500,500,5000.0,10.0,10.0," + share +
                                        ",***,\nanalysis,2020,scd,***,***,***,***,***,***,***,\n",
                                    kAnnualHeader + "analysis,2020,non_scd,500,500,5000.0,10.0,10.0," + truth_share +
                                        ",500,\nanalysis,2020,scd,5,5,20000.0,4000.0,4000.0,0.8,5,\n"}};
    if (!gap.empty()) {
      t.push_back({"analysis", "exports", "descriptive_gap_by_scd.csv", gap_header + gap,
                   gap_header + "analysis,2020,total_cost,20000.0,5000.0,15000.0,4.0\n"});
    }
    return t;
  };
  // Cost validation's hospital-drug mean of 1,000 DKK beside its masked rows (156: 150 SCD and 6
  // other person-years), the analysis cohort's costs of it by group (the non-SCD one as
  // `non_scd`), and the prematch stage's 158 person-years of it.
  const auto rows = [&](const std::string& non_scd) {
    return std::vector<FixtureTable>{
        {"analysis", "diagnostics", "cost_validation.csv",
         kValidationHeader + "hospital_drugs,adm_price,***,***,0,1000.0,***,***,***\n",
         kValidationHeader + "hospital_drugs,adm_price,156,156,0,1000.0,10.0,5000.0,0.0\n"},
        {"analysis", "exports", "descriptive_component_by_scd.csv",
         kComponentHeader +
             "full,2020,non_scd,hospital_drugs,***,***,***,***,***\n"
             "full,2020,scd,hospital_drugs,150000.0,1,***,***,***\n"
             "analysis,2020,non_scd,hospital_drugs," +
             non_scd +
             ",1,***,***,\n"
             "analysis,2020,scd,hospital_drugs,150000.0,1,***,***,\n",
         kComponentHeader + "full,2020,non_scd,hospital_drugs,8000.0,1,10.0,8,2\n"
                            "full,2020,scd,hospital_drugs,150000.0,1,1000.0,150,0\n"
                            "analysis,2020,non_scd,hospital_drugs,6000.0,1,10.0,6,\n"
                            "analysis,2020,scd,hospital_drugs,150000.0,1,1000.0,150,\n"},
        {"analysis", "diagnostics", "component_coverage.csv",
         "component,metric,expected_person_years,observed_person_years,coverage_rate\n"
         "hospital_drugs,adm_price,1000,***,***\n",
         "component,metric,expected_person_years,observed_person_years,coverage_rate\n"
         "hospital_drugs,adm_price,1000,156,0.156\n"},
        {"prematch", "diagnostics", "qc_summary.csv", "source,key,value,label\nhospital_drugs,person_years,158.0,\n",
         "source,key,value,label\nhospital_drugs,person_years,158.0,\n"}};
  };
  // Maternal age of 189 exposed: 7 without a value (in the continuous rows as `missing`), 2 under
  // 20, both bands masked, the others shown (180).
  const auto bands = [&](const std::string& with, const std::string& missing) {
    const std::string shown_bands =
        "maternal_age_birth_group,20_24,treated,false,40,189,0.212,\n"
        "maternal_age_birth_group,25_29,treated,false,60,189,0.317,\n"
        "maternal_age_birth_group,30_34,treated,false,50,189,0.265,\n"
        "maternal_age_birth_group,35_39,treated,false,20,189,0.106,\n"
        "maternal_age_birth_group,40_plus,treated,false,10,189,0.053,\n";
    return std::vector<FixtureTable>{
        {"analysis", "supplemental", "table1_categorical.csv",
         categorical_header +
             "maternal_age_birth_group,(missing),treated,false,***,189,***,\n"
             "maternal_age_birth_group,lt20,treated,false,***,189,***,\n" +
             shown_bands,
         categorical_header +
             "maternal_age_birth_group,(missing),treated,false,7,189,0.037037037037037035,\n"
             "maternal_age_birth_group,lt20,treated,false,2,189,0.010582010582010581,\n" +
             shown_bands},
        {"analysis", "supplemental", "table1_continuous.csv",
         kContinuousHeader + "maternal_age_birth,treated,false," + with + "," + missing + ",29.5,5.1,***,***,***,***\n",
         kContinuousHeader + "maternal_age_birth,treated,false,182,7,29.5,5.1,29.0,26.0,33.0,0.1\n"}};
  };
  // Six matched exposed whose count every place masks, with the balance after matching as
  // `after`.
  const auto hidden_group = [&](const std::string& after) {
    return std::vector<FixtureTable>{
        {"analysis", "supplemental", "table1_categorical.csv",
         categorical_header + "sex,sex_1,treated,false,***,***,***,***\nsex,sex_2,treated,false,***,***,***,***\n"
                              "sex,sex_1,control,false,10,20,0.5,\nsex,sex_2,control,false,10,20,0.5,\n",
         categorical_header + "sex,sex_1,treated,false,3,6,0.5,0.0\nsex,sex_2,treated,false,3,6,0.5,0.0\n"
                              "sex,sex_1,control,false,10,20,0.5,\nsex,sex_2,control,false,10,20,0.5,\n"},
        {"analysis", "supplemental", "matching_balance.csv",
         "covariate,type,smd_before,smd_after\nsex,categorical_max_abs_diff,0.2," + after + "\n",
         "covariate,type,smd_before,smd_after\nsex,categorical_max_abs_diff,0.2,0.05\n"}};
  };
  const std::vector<FixtureCase> cases = {
      {"a calibration bin of 6 at 0.833",
       bins("6", "994", "0.956", "0.9557344064386318", "0.045"),
       {"calibration bin 7 (0.7-0.8): rows with a cost neither 0 nor above the threshold",
        "calibration bin 7 (0.7-0.8): rows without a cost neither 0 nor above the threshold"}},
      {"a calibration bin of 60 at 0.833", bins("60", "940", "0.952", "0.9521276595744681", "0.055"), {}},
      {"a year's SCD total from its complement's share of the year",
       year("0.2", ""),
       {"money: descriptive_annual_by_scd.csv record 2 (analysis 2020 scd) over 5 persons with a cost"}},
      {"a year's SCD total from the gap table's difference",
       year("***", "analysis,2020,total_cost,***,5000.0,15000.0,***\n"),
       {"money: descriptive_annual_by_scd.csv record 2 (analysis 2020 scd) over 5 persons with a cost"}},
      // A reading of a column that the stage's numbers break is dropped: read as a share of the
      // year's cost, 0.21 would hold the total at about 18,800, within 10 % of 20,000 and wrong.
      {"a share that is not of the year's cost", year("0.21", ""), {}},
      {"a year's SCD total beside nothing that bounds it",
       year("***", "analysis,2020,total_cost,***,5000.0,***,***\n"),
       {}},
      {"the rows behind a mean, and the person-years outside the analysis cohort",
       rows("6000.0"),
       {"other stage: prematch less analysis hospital-drug person-years neither 0 nor above the threshold",
        "person-years outside the analysis cohort: the prematch QC summary's 158 hospital_drugs person-years"}},
      {"a mean beside masked rows whose total is open", rows("***"), {}},
      {"a band's (missing) beside its variable's n_missing",
       bands("182", "7"),
       {"Table 1 count maternal_age_birth_group|lt20|treated neither 0 nor above the threshold"}},
      {"a band's (missing) beside its variable's n_missing masked", bands("***", "***"), {}},
      {"a balance after matching over six matched exposed masked everywhere",
       hidden_group("0.05"),
       {"statistic after matching over the matched exposed of 6 persons masked everywhere: matching_balance.csv "
        "record 1 sex smd_after"}},
      {"the balance masked with them", hidden_group("***"), {}},
  };
  expect_given_back(cases);
}

// The chains through masked cells, each on a small hand-made release that gives its cell away,
// and beside it one that leaves it open: an empty cell beside a masked count, the calibration's
// subgroups adding up to its masked overall row, masked cells of one line added up, and the rows
// behind a mean set against the other stage's person-years.
TEST(ReleaseAuditAttackFixtures, EachChainThroughMaskedCellsFindsWhatItsReleaseGivesAway) {
  // Table 1's continuous rows of a treated group of `n` (masked) beside 40 controls, its standard
  // deviation as `sd`.
  const auto one_value = [&](const std::string& n, const std::string& sd, const std::string& sd_truth) {
    return std::vector<FixtureTable>{{"analysis", "supplemental", "table1_continuous.csv",
                                      kContinuousHeader + "bmi_z,treated,false,***,0,***," + sd + ",***,***,***,***\n" +
                                          "bmi_z,control,false,40,0,0.1,1.0,0.1,-0.5,0.7,***\n",
                                      kContinuousHeader + "bmi_z,treated,false," + n + ",0,0.3," + sd_truth +
                                          ",0.3,0.3,0.3,\n" + "bmi_z,control,false,40,0,0.1,1.0,0.1,-0.5,0.7,0.2\n"}};
  };
  // Table S3's matched exposed of one child, in its long form, beside 30 unmatched.
  const std::string s3_header = "section,variable,category,group,statistic,value\n";
  const auto s3_block = [](const std::string& group, const std::string& n, const std::string& mean,
                           const std::string& sd) {
    const std::string at = "continuous,bmi_z,," + group + ",";
    return at + "n_non_missing," + n + "\n" + at + "n_missing,0.0\n" + at + "mean," + mean + "\n" + at + "std_dev," +
           sd + "\n";
  };
  // Counts that show 0 beside empty cells: the emptiness is theirs, not the masked count's.
  const std::string implementation_header = "metric,count,percentage,value,note\n";
  const auto implementation = [&](const std::string& eligible, const std::string& none, const std::string& fewer) {
    return implementation_header + "Eligible exposed children," + eligible +
           ",,\nMatched exposed (any ratio),0,0.0,,\n" +
           "Matched 1:4,0,0.0,,\nMatched 1:3,0,0.0,,\nMatched 1:2,0,0.0,,\nMatched 1:1,0,0.0,,\n" +
           "Unmatched exposed," + eligible + ",,\nUnmatched: no eligible controls," + none +
           ",,No eligible controls after fallback\nUnmatched: fewer eligible controls than the smallest ratio," +
           fewer + ",,fewer eligible controls (1) than the smallest ratio (2)\nTotal matched controls selected,0,,,\n" +
           "Matched pairs,0,,,\nMean achieved controls per exposed,,,0.0,\n";
  };
  // A year of 500 non-SCD person-years (5,000 DKK) and 40 SCD ones (20,000 DKK over 5 persons with a
  // cost, masked); the models' overall row masked beside its two sexes, the women's mean as
  // `female`.
  const std::string calibration_header =
      "model,subgroup_type,subgroup,n,mean_observed,mean_predicted,mean_abs_error,mean_rel_error\n";
  const auto sexes = [&](const std::string& female, const std::string& scd = "20000.0,500.0,500.0,0.8") {
    return std::vector<FixtureTable>{
        {"analysis", "exports", "descriptive_annual_by_scd.csv",
         kAnnualHeader + "analysis,2020,non_scd,500,500,5000.0,10.0,10.0,***,***,\n" +
             "analysis,2020,scd,40,40,***,***,***,***,***,\n",
         kAnnualHeader + "analysis,2020,non_scd,500,500,5000.0,10.0,10.0,0.2,450,\n" + "analysis,2020,scd,40,40," +
             scd + ",5,\n"},
        {"analysis", "diagnostics", "model_fit_calibration.csv",
         calibration_header + "two_part,overall,all,540,***,***,***,***\n" + "two_part,sex,female,260," + female +
             ",38.0,10.0,0.5\n" + "two_part,sex,male,280,53.57,54.0,12.0,0.6\n",
         calibration_header + "two_part,overall,all,540,46.2962962962963,46.0,11.0,0.55\n" +
             "two_part,sex,female,260,38.46153846153846,38.0,10.0,0.5\n" +
             "two_part,sex,male,280,53.57142857142857,54.0,12.0,0.6\n"}};
  };
  // The analysis cohort's SCD total of a year (20,000 DKK over 5 persons with a cost), masked
  // beside the full cohort's, shown as `full`: it lies between 0 and that. The analysis cohort's
  // records have no difference from it, whatever their counts.
  const auto under_full = [&](const std::string& full) {
    return std::vector<FixtureTable>{{"analysis", "exports", "descriptive_annual_by_scd.csv",
                                      kAnnualHeader + "full,2020,scd,50,50," + full + ",***,***,***,***,***\n" +
                                          "analysis,2020,non_scd,500,500,5000.0,10.0,10.0,***,***,\n" +
                                          "analysis,2020,scd,40,40,***,***,***,***,***,\n",
                                      kAnnualHeader + "full,2020,scd,50,50," + full + ",400.0,400.0,1.0,6,1\n" +
                                          "analysis,2020,non_scd,500,500,5000.0,10.0,10.0,0.2,450,\n" +
                                          "analysis,2020,scd,40,40,20000.0,500.0,500.0,0.8,5,\n"}};
  };
  // The SCD group's hospital drugs of 2018 (1 person with a cost) and 2019 (3), masked, beside 2020's
  // 50,000 DKK as `shown_2020` and cost validation's mean over its 14 rows (90,000 DKK in all).
  const auto two_years = [&](const std::string& shown_2020) {
    return std::vector<FixtureTable>{
        {"analysis", "exports", "descriptive_component_by_scd.csv",
         kComponentHeader + "analysis,2018,scd,hospital_drugs,***,***,***,***,\n" +
             "analysis,2019,scd,hospital_drugs,***,***,***,***,\n" + "analysis,2020,scd,hospital_drugs," + shown_2020 +
             ",***,***,10,\n" + "analysis,2018,non_scd,hospital_drugs,0.0,0.0,0.0,0,\n" +
             "analysis,2019,non_scd,hospital_drugs,0.0,0.0,0.0,0,\n" +
             "analysis,2020,non_scd,hospital_drugs,0.0,0.0,0.0,0,\n",
         kComponentHeader + "analysis,2018,scd,hospital_drugs,10000.0,1.0,500.0,1,\n" +
             "analysis,2019,scd,hospital_drugs,30000.0,1.0,1500.0,3,\n" +
             "analysis,2020,scd,hospital_drugs,50000.0,1.0,2500.0,10,\n" +
             "analysis,2018,non_scd,hospital_drugs,0.0,0.0,0.0,0,\n" +
             "analysis,2019,non_scd,hospital_drugs,0.0,0.0,0.0,0,\n" +
             "analysis,2020,non_scd,hospital_drugs,0.0,0.0,0.0,0,\n"},
        {"analysis", "diagnostics", "cost_validation.csv",
         kValidationHeader + "hospital_drugs,adm_price,14,14,0,6428.57,***,***,0.0\n",
         kValidationHeader + "hospital_drugs,adm_price,14,14,0,6428.571428571428,500.0,20000.0,0.0\n"}};
  };
  // The same along the annual table's years, held by the Bayesian model's rows and observed mean.
  const std::vector<FixtureTable> annual_years = {
      {"analysis", "exports", "descriptive_annual_by_scd.csv",
       kAnnualHeader + "analysis,2018,non_scd,100,100,1000.0,10.0,10.0,***,***,\n" +
           "analysis,2018,scd,20,20,***,***,***,***,***,\n" +
           "analysis,2019,non_scd,100,100,1000.0,10.0,10.0,***,***,\n" +
           "analysis,2019,scd,20,20,***,***,***,***,***,\n",
       kAnnualHeader + "analysis,2018,non_scd,100,100,1000.0,10.0,10.0,0.091,90,\n" +
           "analysis,2018,scd,20,20,10000.0,500.0,500.0,0.909,1,\n" +
           "analysis,2019,non_scd,100,100,1000.0,10.0,10.0,0.032,90,\n" +
           "analysis,2019,scd,20,20,30000.0,1500.0,1500.0,0.968,3,\n"},
      {"analysis", "diagnostics", "model_mtp_summary.csv",
       "metric,value\nrows_used_for_mtp,240\nppc_observed_mean,175.0\n",
       "metric,value\nrows_used_for_mtp,240\nppc_observed_mean,175.0\n"}};
  // Cost validation's hospital-drug mean of 1,000 DKK beside its masked rows (156), the analysis
  // cohort's costs of it by group (the non-SCD one as `non_scd`), and the prematch stage's 158
  // person-years of it, with no coverage table beside them.
  const auto outside = [&](const std::string& non_scd) {
    return std::vector<FixtureTable>{
        {"analysis", "diagnostics", "cost_validation.csv",
         kValidationHeader + "hospital_drugs,adm_price,***,***,0,1000.0,***,***,***\n",
         kValidationHeader + "hospital_drugs,adm_price,156,156,0,1000.0,10.0,5000.0,0.0\n"},
        {"analysis", "exports", "descriptive_component_by_scd.csv",
         kComponentHeader + "analysis,2020,non_scd,hospital_drugs," + non_scd + ",1,***,***,\n" +
             "analysis,2020,scd,hospital_drugs,150000.0,1,***,***,\n",
         kComponentHeader + "analysis,2020,non_scd,hospital_drugs,6000.0,1,10.0,6,\n" +
             "analysis,2020,scd,hospital_drugs,150000.0,1,1000.0,150,\n"},
        {"prematch", "diagnostics", "qc_summary.csv", "source,key,value,label\nhospital_drugs,person_years,158.0,\n",
         "source,key,value,label\nhospital_drugs,person_years,158.0,\n"}};
  };
  const std::vector<FixtureCase> cases = {
      {"a one-value group's empty standard deviation beside its masked count",
       one_value("1", "", ""),
       {"an empty standard deviation beside a masked count: table1_continuous.csv record 1 (bmi_z treated)",
        "an empty cell beside a masked count: analysis supplemental__table1_continuous.csv record 1 column std_dev "
        "empty beside the masked n_non_missing",
        "Table 1 n_non_missing bmi_z|treated neither 0 nor above the threshold"}},
      {"the standard deviation masked with its count", one_value("3", "***", "0.4"), {}},
      {"a long table's empty standard deviation beside its masked count",
       {{"analysis", "supplemental", "table_s3_matched_vs_unmatched_exposed.csv",
         s3_header + s3_block("matched_exposed", "***", "***", "") +
             s3_block("unmatched_exposed", "30.0", "0.2", "0.9"),
         s3_header + s3_block("matched_exposed", "1.0", "0.3", "") +
             s3_block("unmatched_exposed", "30.0", "0.2", "0.9")}},
       {"an empty standard deviation beside a masked count: table_s3_matched_vs_unmatched_exposed.csv record 1+2+3+4",
        "an empty cell beside a masked count: analysis supplemental__table_s3_matched_vs_unmatched_exposed.csv record "
        "1+2+3+4 column std_dev",
        "Table 1 n_non_missing bmi_z|treated neither 0 nor above the threshold"}},
      {"a cell empty in records whose counts show",
       {{"analysis", "exports", "matching_implementation.csv", implementation("***,***", "***,***", "***,***"),
         implementation("3,1.0", "1,0.3333333333333333", "2,0.6666666666666666")}},
       {}},
      {"a group's statistics empty beside its count of values shown as 0",
       {{"analysis", "supplemental", "table1_continuous.csv",
         kContinuousHeader + "util_rate,treated,false,0,***,,,,,,***\n" +
             "util_rate,control,false,40,0,1.0,0.5,1.0,0.7,1.3,***\n",
         kContinuousHeader + "util_rate,treated,false,0,2,,,,,,\n" +
             "util_rate,control,false,40,0,1.0,0.5,1.0,0.7,1.3,0.0\n"}},
       {}},
      {"the calibration's sexes adding up to its masked overall row",
       sexes("38.46"),
       {"money: descriptive_annual_by_scd.csv record 2 (analysis 2020 scd) over 5 persons with a cost"}},
      {"the calibration's overall row beside one sex masked", sexes("***"), {}},
      // Read as the analysis cohort's, the models' rows would pin the total near 20,000 DKK: the
      // stage's tables break that reading, and it is dropped.
      {"the calibration's sexes beside a cohort of other costs", sexes("38.46", "25000.0,625.0,625.0,0.833"), {}},
      {"a masked total held from above by its full cohort's",
       under_full("20050.0"),
       {"money: descriptive_annual_by_scd.csv record 3 (analysis 2020 scd) over 5 persons with a cost within "
        "0.00..20050.05, short of 10 % above"}},
      {"a masked total well below its full cohort's", under_full("30000.0"), {}},
      {"two masked years of a component over 4 persons, pinned by their neighbours",
       two_years("50000.0"),
       {"money, a line's masked cells: descriptive_component_by_scd.csv records 1+2 (analysis scd hospital_drugs, "
        "year 2018+2019) added up, over at most 4 persons with a cost"}},
      {"two masked years of a component beside a masked neighbour", two_years("***"), {}},
      {"two masked years of a group's cost over 4 persons, pinned by the models' rows",
       annual_years,
       {"money, a line's masked cells: descriptive_annual_by_scd.csv records 2+4 (analysis scd, year 2018+2019) "
        "added up, over at most 4 persons with a cost"}},
      {"the rows behind a mean against the other stage's person-years",
       outside("6000.0"),
       {"rows behind cost validation's mean of hospital_drugs adm_price, person-years outside the analysis cohort: "
        "the prematch QC summary's 158 hospital_drugs person-years less the rows behind the mean (156 to 156): 2 to "
        "2"}},
      {"the rows behind a mean whose total is open", outside("***"), {}},
  };
  expect_given_back(cases);
}

// The attack on the release in the folder VARNAK_ATTACK_OUTPUT names (a stage's output folder's
// parent, as "demo-output"), for a delivery made by hand: run with --gtest_also_run_disabled_tests.
TEST(ReleaseAuditAttack, DISABLED_TheReleaseInTheFolderTheEnvironmentNames) {
  const char* folder = std::getenv("VARNAK_ATTACK_OUTPUT");
  ASSERT_NE(folder, nullptr) << "VARNAK_ATTACK_OUTPUT names no folder";
  attack(folder, folder);
}
