// A disclosure reviewer who holds only "handoff/dst/ready" tries to get the masked counts back,
// and every deduction is checked against the stage's own unmasked tables. Nothing here uses the
// release screening: the tables are read as a reviewer reads them, and every hidden count is an
// unknown of one exact enumeration over all that the release shows (sums, shares and statistics
// at their printed precision, SMDs and KS distances recomputed from candidate counts).
#include "e2e_support.hpp"
#include "release_attack.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using attack::known;
using attack::Printed;
using attack::printed;
using attack::Problem;
using attack::Row;
using attack::shown;
using attack::Table;
using attack::Term;
using attack::whole;
using attack::share;
using attack::smd_of;
using attack::whole_mean_fits;
using attack::ks_fits;

// A ready copy beside the stage's own table.
struct Pair {
  // Both tables come from `table`, which has checked that they have the same number of rows, and
  // the routes read row i of one against row i of the other. Constraints are built from `ready`;
  // `truth` gives each unknown its true value and stands in for group sizes that the release does
  // not show.
  Table ready;
  Table truth;
};

// One delivery's release and what the attack found in it.
class Attack {
 public:
  // `output` is the run's output folder, which holds both the stage folders and the handoff below
  // them. `min_cell` is the largest count that `judge` treats as small.
  Attack(std::string delivery, fs::path output, long min_cell)
      : delivery_(std::move(delivery)), out_(std::move(output)), min_cell_(min_cell) {}

  std::vector<std::string> leaks;    // hidden counts 1..min_cell and costs given back
  std::vector<std::string> allowed;  // zeros that follow from shown totals being equal
  std::vector<std::string> notes;    // dropped readings, undecided parts, larger counts given back

  fs::path ready_root() const { return out_ / "handoff/dst/ready"; }

  // Finds the two copies of one table. The release flattens the layout into the file name:
  // "analysis/exports__table1_manuscript.csv" under ready belongs to
  // "analysis/exports/table1_manuscript.csv" under the output. If either is absent the result is
  // empty without a failure, and the callers skip the readings that need it.
  std::optional<Pair> table(const std::string& layout, const std::string& name, const std::string& stage = "analysis") const {
    const fs::path r = ready_root() / stage / (layout + "__" + name);
    const fs::path t = out_ / stage / layout / name;
    if (!fs::exists(r) || !fs::exists(t)) return std::nullopt;
    Pair p{e2e::csv_table(r), e2e::csv_table(t)};
    // Rows are matched by position, so a differing row count would set truths beside the wrong
    // cells. It is reported as a test failure and the table is then treated as absent.
    if (p.ready.size() != p.truth.size()) {
      ADD_FAILURE() << delivery_ << " " << name << ": " << p.ready.size() << " ready rows, " << p.truth.size();
      return std::nullopt;
    }
    return p;
  }

  // The unknown behind a logical count, made on first use: every place showing it adds a
  // constraint, and it counts as masked when any place hides it.
  Term count(const std::string& key, long truth, long hi) {
    // The first call for a key fixes the unknown's truth and upper bound; later calls return the
    // same unknown and ignore both arguments. That is why many callers pass 0 as the truth, which
    // is right only when an earlier call has already made the key with its true value. The upper
    // bound is raised to the truth where needed, so the true value lies inside the searched range.
    auto at = keys_.find(key);
    if (at == keys_.end()) at = keys_.emplace(key, problem_.add(key, truth, 0, std::max(hi, truth))).first;
    return attack::hidden(at->second);
  }
  // One place that prints the count `key`: shown, it pins it; hidden, it marks it masked.
  void place(const std::string& key, const Term& t, const std::string& text, const std::string& route) {
    // A text that is neither the mask nor a whole number leaves the unknown as it was. The two
    // marks do not cancel: a count masked in one table and printed as 4 in another is both masked
    // and pinned, so `judge` reports it as recovered.
    if (text == attack::kMask) problem_.mark_masked(t);
    if (const auto v = whole(text)) problem_.pin(route + " (" + key + " shown)", t, *v);
  }
  // A statistic printed as `text` that is f(values of `args`); an empty field when f has none.
  void statistic(const std::string& route, std::vector<Term> args, const std::string& text,
                 std::function<std::optional<double>(const std::vector<long>&)> f) {
    // A masked statistic tells the reviewer nothing, so it adds no constraint. An empty one does:
    // it leaves just those candidate counts for which `f` has no value.
    if (text == attack::kMask) return;
    if (text.empty()) {
      problem_.predicate(route + " (empty)", std::move(args), [f](const std::vector<long>& a) { return !f(a); });
      return;
    }
    // Text that does not parse as a number adds no constraint.
    const auto p = printed(text);
    if (!p) return;
    const Printed shown_value = *p;
    problem_.predicate(route, std::move(args), [f, shown_value](const std::vector<long>& a) {
      // A printed number also proves that the statistic exists, so candidate counts for which `f`
      // has no value are ruled out along with those that print differently.
      const auto v = f(a);
      return v && shown_value.fits(*v);
    });
  }
  // A share of `n` printed as `text`.
  void share_of(const std::string& route, const Term& t, long n, const std::string& text) {
    // `n` is copied into the predicate as a fixed number, so the count `t` is the one unknown
    // here. Where the denominator is itself an unknown, the callers use `statistic` with two
    // terms.
    statistic(route, {t}, text, [n](const std::vector<long>& v) { return share(v[0], n); });
  }
  // The total may be a known figure or another unknown. With a single part this states that two
  // places hold the same count, which is how the routes tie one table to another.
  void sum(const std::string& route, std::vector<Term> parts, Term total) {
    std::vector<std::pair<long, Term>> weighted;
    for (const Term& t : parts) weighted.emplace_back(1, t);
    problem_.equal_sum(route, std::move(weighted), total);
  }
  void weighted_sum(const std::string& route, std::vector<std::pair<long, Term>> parts, Term total) {
    problem_.equal_sum(route, std::move(parts), total);
  }
  // Lets a route tie its rows to those of an earlier one without creating an unknown whose truth
  // would be a made-up 0. The answer depends on which routes have already run.
  bool exists(const std::string& key) const { return keys_.contains(key); }
  Problem& problem() { return problem_; }
  long min_cell() const { return min_cell_; }
  const std::string& delivery() const { return delivery_; }

  // Enumerates and sorts what came back into leaks, allowed zeros and notes.
  void judge() {
    // This has to come before `solve`: a constraint that the true values break would rule them out
    // and could leave a wrong value as the only one.
    std::vector<std::string> dropped;
    problem_.drop_constraints_the_truth_breaks(dropped);
    for (const auto& d : dropped) notes.push_back("reading dropped (the true tables break it): " + d);
    std::vector<std::string> undecided;
    for (const auto& o : problem_.solve(undecided)) {
      const auto& u = *o.unknown;
      // Counts the release never masks are no finding, even though they take part in the
      // enumeration, and an outcome without values says nothing about the cell.
      if (!u.masked || o.values.empty()) continue;
      const std::string line = delivery_ + " | " + o.routes + " | " + u.where;
      if (o.values.size() == 1) {
        // One value is left, so the cell is given back. The order of the tests matters: a wrong
        // value is set aside first, then values above the limit, then zeros, which leaves
        // 1..min_cell_ for the final branch. With a limit of 5, a recovered 4 that is true is a
        // leak, 12 is a note, and 0 is allowed or noted depending on `single_sum`.
        const long v = *o.values.begin();
        const std::string what = line + " | recovered " + std::to_string(v) + " | true " + std::to_string(u.truth);
        if (v != u.truth) {
          notes.push_back("wrong deduction (attack model): " + what);
        } else if (v > min_cell_) {
          notes.push_back("larger hidden count given back: " + what);
        } else if (v == 0 && o.single_sum) {
          allowed.push_back(what);
        } else if (v == 0) {
          // No one in a cell: printed, not failed; the counts of persons are what must not come back.
          notes.push_back("hidden zero given back: " + what);
        } else {
          leaks.push_back(what);
        }
        continue;
      }
      // Several values are left. With a limit of 5, the values {3, 40, 77} and a truth of 3 are
      // noted, since 3 is the only small one; {2, 3, 40} is not, since two small values stay open.
      std::set<long> small;
      for (long v : o.values) {
        if (v <= min_cell_) small.insert(v);
      }
      // Narrowed to a few values, one of them small: not given back, but printed for the record.
      if (small.size() == 1 && *small.begin() == u.truth) {
        notes.push_back("narrowed: " + line + " | " + std::to_string(o.values.size()) + " values left, the only one in 0.." +
                        std::to_string(min_cell_) + " is " + std::to_string(u.truth));
      }
    }
    for (const auto& u : undecided) notes.push_back("too many assignments to try: " + u);
  }

 private:
  std::string delivery_;
  fs::path out_;
  long min_cell_;
  // Holds the unknowns and constraints of all routes together, so a count masked in one table can
  // be found through sums and statistics of another.
  Problem problem_;
  // From a count's name to the index `problem_` gave its unknown. Entries are never removed, so
  // two routes that build the same string speak of the same unknown, and two that spell it
  // differently do not until a sum links them.
  std::map<std::string, int> keys_;
};

// Reads a count from the unmasked tables, rounding to the nearest whole number. Text that does not
// parse, such as an empty field, counts as 0.
long truth_count(const std::string& text) {
  const auto p = printed(text);
  return p ? std::lround(p->value) : 0;
}

// "12 (66.7%)": the count and the percentage text.
std::pair<std::string, std::string> n_pct(const std::string& text) {
  // For "12 (66.7%)" the space is at 2 and the length is 10, so the percentage is the 10 - 2 - 4 =
  // 4 characters from position 4: "66.7". Text of another form, such as a wholly masked cell,
  // comes back as the count with an empty percentage, which the caller takes as no percentage.
  const auto open = text.find(" (");
  if (open == std::string::npos || !text.ends_with("%)")) return {text, ""};
  return {text.substr(0, open), text.substr(open + 2, text.size() - open - 4)};
}

// ---- Route a: the Table 1 family --------------------------------------------------------------

void table1_family(Attack& a) {
  // The categorical table is the base of this route: it supplies the group sizes, the categories
  // and the true counts of the matched cohort. The other tables are optional and each adds its own
  // constraints.
  const auto cat = a.table("supplemental", "table1_categorical.csv");
  if (!cat) return;
  const auto pres = a.table("exports", "table1_presentation.csv");
  const auto manuscript = a.table("exports", "table1_manuscript.csv");
  const auto s1 = a.table("supplemental", "table_s1_balance_pre_post.csv");
  const auto love = a.table("exports", "matching_love_plot.csv");
  const auto s3 = a.table("supplemental", "table_s3_matched_vs_unmatched_exposed.csv");
  const auto years = a.table("supplemental", "matching_index_year_distribution.csv");

  // Group sizes as shown: the denominators of Table 1 (the matched cohort) and of Table S3.
  std::map<std::string, long> size;
  // Keeps the true sizes under the same names as `size`, for instance "post treated", "s3
  // matched_exposed" or "pre control". `size_of` falls back on them.
  std::map<std::string, long> size_truth;
  for (std::size_t i = 0; i < cat->ready.size(); ++i) {
    if (const auto d = whole(cat->ready[i].at("denominator"))) size["post " + cat->ready[i].at("group")] = *d;
    size_truth["post " + cat->truth[i].at("group")] = truth_count(cat->truth[i].at("denominator"));
  }
  if (s3) {
    for (std::size_t i = 0; i < s3->ready.size(); ++i) {
      const auto& r = s3->ready[i];
      // Table S3 is in long form, one statistic per row, so a group's size is the value of its
      // denominator rows.
      if (r.at("section") != "categorical" || r.at("statistic") != "denominator") continue;
      if (const auto d = whole(r.at("value"))) size["s3 " + r.at("group")] = *d;
      size_truth["s3 " + r.at("group")] = truth_count(s3->truth[i].at("value"));
    }
  }
  // The pre-match sizes follow from the index-year distribution's counts and shares.
  if (years) {
    // For each stage and group, the totals n that agree with the shown counts and shares. Each
    // index year gives a set of its own and the true total must lie in each of them, so the sets
    // are intersected. A count of 200 with share 0.333 leaves 600 and 601, and another year may
    // settle which.
    std::map<std::string, std::set<long>> candidates;
    std::map<std::string, long> totals;
    for (std::size_t i = 0; i < years->ready.size(); ++i) {
      const auto& r = years->ready[i];
      const std::string g = r.at("stage") + " " + r.at("group");
      totals[g] += truth_count(years->truth[i].at("count"));
      const auto c = whole(r.at("count"));
      const auto s = printed(r.at("share_within_stage_group"));
      if (!c || !s || *c == 0) continue;
      std::set<long> here;
      // A group is at least as large as one of its years, so the search starts at the count. The
      // share falls as n grows, so once it is below the printed interval no larger n can fit and
      // the loop stops: for 200 at 0.333, 200/602 = 0.3322 is under 0.3325. The 1e-9 absorbs
      // rounding at that edge.
      for (long n = *c; n <= 200000; ++n) {
        if (s->fits(static_cast<double>(*c) / static_cast<double>(n))) here.insert(n);
        if (static_cast<double>(*c) / static_cast<double>(n) < s->value - s->half - 1e-9) break;
      }
      // The first usable year sets the candidates and later years can only narrow them. Years with
      // a masked or zero count, or an unreadable share, were skipped above and narrow nothing.
      if (!candidates.contains(g)) {
        candidates[g] = here;
      } else {
        std::set<long> both;
        std::ranges::set_intersection(candidates[g], here, std::inserter(both, both.begin()));
        candidates[g] = both;
      }
    }
    for (const auto& [g, c] : candidates) {
      // A size is taken as shown only if a single total is left and it is the true one; otherwise
      // `size_of` uses the truth. Groups after matching get an empty key here and are ignored,
      // since Table 1's denominators already supply their sizes.
      if (c.size() == 1 && *c.begin() == totals[g]) {
        const std::string key = g.starts_with("pre_match exposed") ? "pre treated" : g.starts_with("pre_match") ? "pre control" : "";
        if (!key.empty()) size[key] = *c.begin();
      }
    }
    for (const auto& [g, t] : totals) {
      if (g == "pre_match exposed") size_truth["pre treated"] = t;
      if (g == "pre_match unexposed") size_truth["pre control"] = t;
    }
  }
  // Builds the name of a categorical count, such as "post treated sex=F". This spelling is what
  // joins the tables: the same string gives the same unknown. The matching route writes it out by
  // hand for index years, so a change here must be made there too.
  const auto key = [](const std::string& sample, const std::string& group, const std::string& variable,
                      const std::string& category) {
    return sample + " " + group + " " + variable + "=" + category;
  };
  // Prefers the size the release shows and otherwise takes the true one, so the reviewer is
  // assumed to know the group sizes even where they are hidden. A name in neither map gives 0.
  const auto size_of = [&](const std::string& k) { return size.contains(k) ? size[k] : size_truth[k]; };

  // Categories of every variable, as Table 1 lists them.
  std::map<std::string, std::vector<std::string>> categories;
  // Each category has a row per group, so it is added on first sight only. A repeated category
  // would enter the within-variable sum twice.
  for (const auto& r : cat->ready) {
    auto& c = categories[r.at("variable")];
    if (std::ranges::find(c, r.at("category")) == c.end()) c.push_back(r.at("category"));
  }
  // The counts and their places: Table 1 categorical and its long form.
  for (std::size_t i = 0; i < cat->ready.size(); ++i) {
    // This loop has to run before the other Table 1 readings. It creates the matched cohort's
    // counts with their true values; the later calls pass 0 as the truth and depend on the key
    // being there.
    const auto& r = cat->ready[i];
    const std::string g = r.at("group");
    const std::string k = key("post", g, r.at("variable"), r.at("category"));
    const long n = size_of("post " + g);
    const Term t = a.count(k, truth_count(cat->truth[i].at("count")), n);
    a.place(k, t, r.at("count"), "table1_categorical count");
    a.share_of("table1_categorical proportion", t, n, r.at("proportion"));
  }
  // A long table's categorical counts and shares, one statistic per row; `on_count` gets each
  // count's term for the readings only that table has.
  const auto long_form = [&](const Pair& p, const std::string& sample, const std::string& name,
                             const std::function<void(const Row&, const Term&)>& on_count) {
    // A count row creates or finds the unknown; a proportion row constrains the same one. The
    // proportion branch passes 0 as the truth, so for a table whose keys are new, as with Table
    // S3, the count row has to come before its proportion row.
    for (std::size_t i = 0; i < p.ready.size(); ++i) {
      const auto& r = p.ready[i];
      if (r.at("section") != "categorical") continue;
      const std::string g = r.at("group");
      const std::string k = key(sample, g, r.at("variable"), r.at("category"));
      const long n = size_of(sample + " " + g);
      if (r.at("statistic") == "count") {
        const Term t = a.count(k, truth_count(p.truth[i].at("value")), n);
        a.place(k, t, r.at("value"), name + " count");
        on_count(r, t);
      } else if (r.at("statistic") == "proportion") {
        a.share_of(name + " proportion", a.count(k, 0, n), n, r.at("value"));
      }
    }
  };
  if (pres) long_form(*pres, "post", "table1_presentation", [](const Row&, const Term&) {});
  // SMDs of a category: treated against control.
  const auto smd_post = [&](const std::string& route, const std::string& variable, const std::string& category,
                            const std::string& text, bool absolute) {
    // The sizes are copied into the lambda because the predicate outlives this call: it is
    // evaluated later, when `judge` runs. The order of the two terms must match `v[0]` and `v[1]`,
    // treated first, since the sign of the SMD depends on it when `absolute` is false.
    const long nt = size_of("post treated");
    const long nc = size_of("post control");
    a.statistic(route,
                {a.count(key("post", "treated", variable, category), 0, nt),
                 a.count(key("post", "control", variable, category), 0, nc)},
                text, [nt, nc, absolute](const std::vector<long>& v) { return smd_of(v[0], nt, v[1], nc, absolute); });
  };
  for (const auto& r : cat->ready) {
    // The treated row is read for the SMD and the control count is looked up as its partner, so
    // each category gives one constraint on two counts.
    if (r.at("group") == "treated") smd_post("table1_categorical SMD", r.at("variable"), r.at("category"), r.at("smd_vs_reference"), false);
  }
  if (pres) {
    for (const auto& r : pres->ready) {
      if (r.at("section") == "categorical" && r.at("group") == "treated" && r.at("statistic") == "smd_vs_reference") {
        smd_post("table1_presentation SMD", r.at("variable"), r.at("category"), r.at("value"), false);
      }
    }
  }
  // Within a variable the categories add up to the group size.
  for (const auto& [variable, cats] : categories) {
    // With one category masked the sum gives it back at once; with two masked it fixes only their
    // total, and the shares and SMDs decide whether they can be told apart.
    for (const char* g : {"treated", "control"}) {
      std::vector<Term> parts;
      for (const auto& c : cats) parts.push_back(a.count(key("post", g, variable, c), 0, size_of(std::string("post ") + g)));
      a.sum("within-variable sum post " + std::string(g) + " " + variable, parts, known(size_of(std::string("post ") + g)));
    }
  }
  if (manuscript) {
    for (std::size_t i = 0; i < manuscript->ready.size(); ++i) {
      const auto& r = manuscript->ready[i];
      if (r.at("statistic") != "n_pct") continue;
      // The manuscript table is wide: one row carries both groups, and its column names are mapped
      // to the group names used in the keys.
      for (const auto& [column, g] : {std::pair{"exposed", "treated"}, std::pair{"matched_unexposed", "control"}}) {
        const std::string k = key("post", g, r.at("variable"), r.at("category"));
        const long n = size_of(std::string("post ") + g);
        const auto [count_text, pct_text] = n_pct(r.at(column));
        const Term t = a.count(k, 0, n);
        a.place(k, t, count_text, "table1_manuscript n");
        if (!pct_text.empty()) {
          // The cell prints a percentage, so the share is multiplied by 100 before the comparison.
          // With n = 18, "66.7" leaves just 12: 12/18 is 66.67, while 11 and 13 give 61.1 and
          // 72.2.
          a.statistic("table1_manuscript percentage", {t}, pct_text, [n](const std::vector<long>& v) {
            const auto s = share(v[0], n);
            return s ? std::optional<double>(*s * 100) : std::nullopt;
          });
        }
      }
      // The sign is lost in this column, so candidate counts on either side of the control share
      // can fit.
      smd_post("table1_manuscript absolute SMD", r.at("variable"), r.at("category"), r.at("absolute_smd"), true);
    }
  }
  // Table S3: the matched and the unmatched exposed; the matched ones are Table 1's treated.
  if (s3) {
    // Table S3 keeps its own unknowns, and each matched count is tied to Table 1's treated count
    // by a one-part sum. A variable absent from Table 1 is not tied, because looking its count up
    // would create an unknown with a truth of 0.
    long_form(*s3, "s3", "table_s3", [&](const Row& r, const Term& t) {
      if (r.at("group") == "matched_exposed" && categories.contains(r.at("variable"))) {
        a.sum("table_s3 matched = Table 1 treated", {t},
              a.count(key("post", "treated", r.at("variable"), r.at("category")), 0, size_of("post treated")));
      }
    });
    // Here the matched exposed are the reference group, so the unmatched count is the first term
    // and the matched one the second, in the order the lambda reads them.
    for (const auto& r : s3->ready) {
      if (r.at("section") != "categorical" || r.at("statistic") != "smd_vs_reference" || r.at("group") != "unmatched_exposed") continue;
      const long n = size_of("s3 unmatched_exposed");
      const long nm = size_of("s3 matched_exposed");
      a.statistic("table_s3 SMD",
                  {a.count(key("s3", "unmatched_exposed", r.at("variable"), r.at("category")), 0, n),
                   a.count(key("s3", "matched_exposed", r.at("variable"), r.at("category")), 0, nm)},
                  r.at("value"), [n, nm](const std::vector<long>& v) { return smd_of(v[0], n, v[1], nm, false); });
    }
    // The sums are built from Table S3's own count rows, not from Table 1's categories, so a
    // category found among the unmatched alone is still part of the total.
    std::map<std::string, std::map<std::string, std::vector<Term>>> per_group;
    for (const auto& r : s3->ready) {
      if (r.at("section") == "categorical" && r.at("statistic") == "count") {
        per_group[r.at("variable")][r.at("group")].push_back(
            a.count(key("s3", r.at("group"), r.at("variable"), r.at("category")), 0, size_of("s3 " + r.at("group"))));
      }
    }
    for (const auto& [variable, groups] : per_group) {
      for (const auto& [g, parts] : groups) a.sum("within-variable sum table_s3 " + g + " " + variable, parts, known(size_of("s3 " + g)));
    }
  }
  // Table S1: shares and SMDs before and after matching; before matching the treated are Table
  // S3's two groups together.
  std::map<std::string, std::vector<std::string>> s1_categories;
  // Declared outside the block because the love plot below needs it too. It lists the categories
  // before matching, which can include some that the matched cohort lacks.
  if (s1) {
    for (std::size_t i = 0; i < s1->ready.size(); ++i) {
      const auto& r = s1->ready[i];
      const auto& t = s1->truth[i];
      if (r.at("metric_type") != "categorical") continue;
      const std::string& v = r.at("variable");
      const std::string& c = r.at("category");
      s1_categories[v].push_back(c);
      for (const auto& [column, sample, g] : {std::tuple{"treated_post", "post", "treated"}, std::tuple{"control_post", "post", "control"},
                                              std::tuple{"treated_pre", "pre", "treated"}, std::tuple{"control_pre", "pre", "control"}}) {
        // Table S1 prints shares and no counts, so the true count is worked back from the true
        // share: 0.977011 of 174 is 169.99991, which rounds to 170. Before matching, an absent
        // share is taken as a true count of 0.
        const long n = size_of(std::string(sample) + " " + g);
        const std::string k = key(sample, g, v, c);
        const auto truth_share = printed(t.at(column));
        if (!truth_share && std::string(sample) == "post") continue;  // a category the matched cohort lacks
        const Term term = a.count(k, truth_share ? std::lround(truth_share->value * static_cast<double>(n)) : 0, n);
        // A hidden share marks the count behind it as masked. The route name is empty because the
        // mask never pins anything; a shown share is handled by the next line.
        if (r.at(column) == attack::kMask) a.place(k, term, attack::kMask, "");
        a.share_of("table_s1 " + std::string(column), term, n, r.at(column));
      }
      // The same condition as the skip above: without a share after matching the lookup would
      // create counts for a category that the matched cohort does not have.
      if (printed(t.at("treated_post"))) smd_post("table_s1 smd_post", v, c, r.at("smd_post"), false);
      const long nt = size_of("pre treated");
      const long nc = size_of("pre control");
      a.statistic("table_s1 smd_pre", {a.count(key("pre", "treated", v, c), 0, nt), a.count(key("pre", "control", v, c), 0, nc)},
                  r.at("smd_pre"), [nt, nc](const std::vector<long>& x) { return smd_of(x[0], nt, x[1], nc, false); });
      // The treated before matching are the matched and the unmatched exposed together. If the
      // release shows 20 before matching and 17 matched, a masked unmatched count comes back as 3.
      // Both Table S3 counts must already exist, or the sum would rest on unknowns with a made-up
      // truth.
      if (a.exists(key("s3", "matched_exposed", v, c)) && a.exists(key("s3", "unmatched_exposed", v, c))) {
        a.sum("before matching: Table S3 matched + unmatched", {a.count(key("s3", "matched_exposed", v, c), 0, nt),
                                                               a.count(key("s3", "unmatched_exposed", v, c), 0, nt)},
              a.count(key("pre", "treated", v, c), 0, nt));
      }
    }
    for (const auto& [v, cats] : s1_categories) {
      for (const char* g : {"treated", "control"}) {
        std::vector<Term> parts;
        for (const auto& c : cats) parts.push_back(a.count(key("pre", g, v, c), 0, size_of(std::string("pre ") + g)));
        a.sum("within-variable sum pre " + std::string(g) + " " + v, parts, known(size_of(std::string("pre ") + g)));
      }
    }
  }
  // The love plot: the largest |SMD| of a variable's categories, and whether it passes 0.1.
  if (love && s1) {
    // The love plot gives one figure per variable, so it constrains the counts of its categories
    // jointly, not one at a time.
    for (const auto& r : love->ready) {
      if (r.at("metric_type") != "categorical_max_abs_diff" || !s1_categories.contains(r.at("covariate"))) continue;
      const std::string& v = r.at("covariate");
      std::vector<std::string> cats;
      for (const auto& t : s1->ready) {
        // Categories with an empty SMD after matching are left out. A masked SMD is not empty, so
        // its category stays in.
        if (t.at("variable") == v && t.at("metric_type") == "categorical" && !t.at("smd_post").empty()) cats.push_back(t.at("category"));
      }
      // The terms are laid out in fours per category: post treated, post control, pre treated, pre
      // control. `largest` steps through them by that layout, so the two must change together.
      std::vector<Term> args;
      for (const auto& c : cats) {
        for (const char* s : {"post", "pre"}) {
          args.push_back(a.count(key(s, "treated", v, c), 0, size_of(std::string(s) + " treated")));
          args.push_back(a.count(key(s, "control", v, c), 0, size_of(std::string(s) + " control")));
        }
      }
      const long pt = size_of("post treated"), pc = size_of("post control"), qt = size_of("pre treated"), qc = size_of("pre control");
      const auto largest = [=](const std::vector<long>& x, bool before) -> std::optional<double> {
        // The search for the largest |SMD| starts at 0, so the result has a value even if no
        // category has an SMD. With |SMD|s of 0.02 and 0.13 it is 0.13, which also makes the 0.1
        // flag true.
        double best = 0;
        for (std::size_t i = 0; i + 3 < x.size(); i += 4) {
          // The check on the SMD after matching applies to the "before" figure too, so both maxima
          // run over the same categories for a given set of candidate counts.
          if (!smd_of(x[i], pt, x[i + 1], pc, true)) continue;  // a category without an SMD after matching
          const auto s = before ? smd_of(x[i + 2], qt, x[i + 3], qc, true) : smd_of(x[i], pt, x[i + 1], pc, true);
          if (s && *s > best) best = *s;
        }
        return best;
      };
      for (const char* column : {"smd_after", "abs_smd_after"}) {
        a.statistic(std::string("love plot ") + column, args, r.at(column), [largest](const std::vector<long>& x) { return largest(x, false); });
      }
      for (const char* column : {"smd_before", "abs_smd_before"}) {
        a.statistic(std::string("love plot ") + column, args, r.at(column), [largest](const std::vector<long>& x) { return largest(x, true); });
      }
      // The flag gives information even when the SMD itself is masked: it says on which side of
      // 0.1 the largest one lies, with exactly 0.1 counted as not exceeding. Any text other than
      // "true" or "false" adds nothing.
      const std::string flag = r.at("exceeds_smd_0_10_after");
      if (flag == "true" || flag == "false") {
        a.problem().predicate("love plot exceeds_smd_0_10_after", args, [largest, flag](const std::vector<long>& x) {
          return (*largest(x, false) > 0.1) == (flag == "true");
        });
      }
    }
  }
}

// ---- Routes b and c: means over n, and KS distances over (n_t, n_c) --------------------------

void continuous_counts(Attack& a) {
  // The continuous table gives the counts of present and missing values; the categorical one is
  // needed just for the group sizes. Without either, the whole route is skipped, including its
  // presentation, manuscript and Table S3 readings.
  const auto cont = a.table("supplemental", "table1_continuous.csv");
  const auto cat = a.table("supplemental", "table1_categorical.csv");
  if (!cont || !cat) return;
  std::map<std::string, long> size;
  for (const auto& r : cat->ready) {
    if (const auto d = whole(r.at("denominator"))) size[r.at("group")] = *d;
  }
  // Shown sizes were stored first, so the true size is filled in only for groups whose denominator
  // is hidden in the rows read above.
  for (const auto& r : cat->truth) {
    if (!size.contains(r.at("group"))) size[r.at("group")] = truth_count(r.at("denominator"));
  }
  // Gives names such as "post treated age n_missing". They have no "=", unlike the categorical
  // ones, and the readings below use the same form to reach Table 1's counts.
  const auto key = [](const std::string& g, const std::string& v, const std::string& what) { return "post " + g + " " + v + " " + what; };
  // A variable of whole numbers, as the reviewer sees it: every quantile shown is whole.
  std::map<std::string, bool> whole_valued;
  for (const auto& r : cont->ready) {
    // The variable starts as whole-valued and can only lose that: one quantile in one group that
    // is masked, empty or fractional is enough. The mean reading depends on this, because a mean
    // times n has to be a whole number only if the values themselves are whole.
    auto [at, fresh] = whole_valued.try_emplace(r.at("variable"), true);
    for (const char* q : {"median", "q1", "q3"}) {
      const auto p = printed(r.at(q));
      at->second = at->second && p && p->half > 0 && std::fabs(p->value - std::round(p->value)) < 1e-9;
    }
  }
  for (std::size_t i = 0; i < cont->ready.size(); ++i) {
    const auto& r = cont->ready[i];
    const auto& t = cont->truth[i];
    const std::string g = r.at("group");
    const std::string& v = r.at("variable");
    const long n = size[g];
    // Present and missing values share the group size as their upper bound and add up to it, so
    // giving back one gives back the other: 174 persons with 172 present means 2 missing.
    const Term present = a.count(key(g, v, "n_non_missing"), truth_count(t.at("n_non_missing")), n);
    const Term absent = a.count(key(g, v, "n_missing"), truth_count(t.at("n_missing")), n);
    a.place(key(g, v, "n_non_missing"), present, r.at("n_non_missing"), "table1_continuous n_non_missing");
    a.place(key(g, v, "n_missing"), absent, r.at("n_missing"), "table1_continuous n_missing");
    a.sum("n_non_missing + n_missing = group size", {present, absent}, known(n));
    // A mean over whole numbers is a whole sum divided by n, so some n cannot produce it: a mean
    // of exactly 2.5 needs an even n, since 2.5 x 3 = 7.5. Printed with few decimals it rules out
    // far less.
    if (const auto mean = printed(r.at("mean")); mean && whole_valued[v]) {
      const Printed m = *mean;
      a.problem().predicate("mean x n (" + v + " " + g + ")", {present},
                            [m](const std::vector<long>& x) { return whole_mean_fits(m, x[0]); });
    }
  }
  if (const auto pres = a.table("exports", "table1_presentation.csv")) {
    for (std::size_t i = 0; i < pres->ready.size(); ++i) {
      const auto& r = pres->ready[i];
      if (r.at("section") != "continuous") continue;
      const std::string& s = r.at("statistic");
      if (s != "n_non_missing" && s != "n_missing") continue;
      // The same key as for Table 1's continuous rows, so a count masked in one table and shown in
      // the other meets on a single unknown.
      const std::string k = key(r.at("group"), r.at("variable"), s);
      a.place(k, a.count(k, truth_count(pres->truth[i].at("value")), size[r.at("group")]), r.at("value"), "table1_presentation " + s);
    }
  }
  if (const auto manuscript = a.table("exports", "table1_manuscript.csv")) {
    for (const auto& r : manuscript->ready) {
      if (r.at("statistic") != "mean_sd") continue;
      const std::string& note = r.at("notes");
      // The note is searched for "exposed=", but those letters also end "matched_unexposed=". A
      // hit therefore counts only at the start of the note or after a space; in
      // "matched_unexposed=" the hit at position 10 follows an "n" and the search goes on.
      for (const auto& [label, g] : {std::pair{"exposed=", "treated"}, std::pair{"matched_unexposed=", "control"}}) {
        auto at = note.find(label);
        while (at != std::string::npos && at > 0 && note[at - 1] != ' ') at = note.find(label, at + 1);
        if (at == std::string::npos) continue;
        const auto begin = at + std::string(label).size();
        // The number runs to the next comma. Without one, `find` returns npos, the length becomes
        // larger than what is left, and `substr` stops at the end of the note.
        const std::string text = note.substr(begin, note.find(',', begin) - begin);
        const std::string k = key(g, r.at("variable"), "n_non_missing");
        a.place(k, a.count(k, 0, size[g]), text, "table1_manuscript note");
      }
      for (const auto& [column, g] : {std::pair{"exposed", "treated"}, std::pair{"matched_unexposed", "control"}}) {
        // The cell holds the mean followed by the SD, and the mean is the text before the first
        // space. It can be printed to other decimals than in the continuous table, so it is a
        // constraint of its own on the same count.
        const std::string text = r.at(column).substr(0, r.at(column).find(' '));
        if (const auto mean = printed(text); mean && whole_valued[r.at("variable")]) {
          const Printed m = *mean;
          a.problem().predicate("mean x n (manuscript " + r.at("variable") + " " + g + ")",
                                {a.count(key(g, r.at("variable"), "n_non_missing"), 0, size[g])},
                                [m](const std::vector<long>& x) { return whole_mean_fits(m, x[0]); });
        }
      }
    }
  }
  // Table S3's continuous rows: its matched exposed are Table 1's treated.
  if (const auto s3 = a.table("supplemental", "table_s3_matched_vs_unmatched_exposed.csv")) {
    // True sizes are stored first and then overwritten by the shown ones in the next loop, which
    // gives the same preference as elsewhere: the release's figure if there is one, the truth if
    // not.
    std::map<std::string, long> s3_size;
    for (const auto& r : s3->truth) {
      if (r.at("section") == "categorical" && r.at("statistic") == "denominator") s3_size[r.at("group")] = truth_count(r.at("value"));
    }
    for (const auto& r : s3->ready) {
      if (r.at("section") == "categorical" && r.at("statistic") == "denominator" && whole(r.at("value"))) {
        s3_size[r.at("group")] = *whole(r.at("value"));
      }
    }
    // Collects the present and missing counts per group and variable. They are summed below only
    // when both rows were found; one alone would wrongly be set equal to the group size.
    std::map<std::pair<std::string, std::string>, std::vector<Term>> pairs;
    for (std::size_t i = 0; i < s3->ready.size(); ++i) {
      const auto& r = s3->ready[i];
      const std::string& st = r.at("statistic");
      if (r.at("section") != "continuous" || (st != "n_non_missing" && st != "n_missing")) continue;
      const std::string k = "s3 " + r.at("group") + " " + r.at("variable") + " " + st;
      const Term t = a.count(k, truth_count(s3->truth[i].at("value")), s3_size[r.at("group")]);
      a.place(k, t, r.at("value"), "table_s3 " + st);
      pairs[{r.at("group"), r.at("variable")}].push_back(t);
      // The matched exposed are the same persons as Table 1's treated, so the two counts are set
      // equal. The key must already exist from the continuous table, whose rows were read first.
      if (r.at("group") == "matched_exposed" && a.exists(key("treated", r.at("variable"), st))) {
        a.sum("table_s3 matched = Table 1 treated", {t}, a.count(key("treated", r.at("variable"), st), 0, size["treated"]));
      }
    }
    for (const auto& [gv, terms] : pairs) {
      if (terms.size() == 2) a.sum("table_s3 n_non_missing + n_missing = group size", terms, known(s3_size[gv.first]));
    }
  }
  // The overlap quantiles' n: the persons with a value, after matching those of Table 1.
  if (const auto overlap = a.table("supplemental", "matching_overlap_quantiles.csv")) {
    // Rows of one stage, group and variable share one n. Each row is still read, so a copy that
    // shows the number pins it, but the link to Table 1 is added once. The set is reached only for
    // post_match rows, because the stage is tested first.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < overlap->ready.size(); ++i) {
      const auto& r = overlap->ready[i];
      const std::string k = "overlap n " + r.at("stage") + " " + r.at("group") + " " + r.at("variable");
      // No group size is looked up here, so a wide fixed bound is used; `count` raises it if the
      // truth is larger.
      const Term t = a.count(k, truth_count(overlap->truth[i].at("n")), 100000);
      a.place(k, t, r.at("n"), "matching_overlap_quantiles n");
      if (r.at("stage") != "post_match" || !seen.insert(k).second) continue;
      const std::string g = r.at("group") == "exposed" ? "treated" : "control";
      if (a.exists(key(g, r.at("variable"), "n_non_missing"))) {
        a.sum("overlap n = Table 1 n_non_missing", {t}, a.count(key(g, r.at("variable"), "n_non_missing"), 0, size[g]));
      }
    }
  }
  // KS distances after matching are over the persons with a value in each group.
  if (const auto love = a.table("exports", "matching_love_plot.csv")) {
    for (const auto& r : love->ready) {
      if (r.at("metric_type") != "numeric") continue;
      // A KS distance is the gap between two step curves, one rising in steps of 1/n_t and the
      // other in steps of 1/n_c, so it is a multiple of 1/lcm(n_t, n_c). With 2 and 3 persons only
      // sixths are possible and 0.25 is not. The printed distance thus limits both counts
      // together.
      const auto ks = printed(r.at("abs_ks_after"));
      if (!ks) continue;
      const Printed d = *ks;
      const std::string& v = r.at("covariate");
      a.problem().predicate("KS x lcm (" + v + " after)",
                            {a.count(key("treated", v, "n_non_missing"), 0, size["treated"]),
                             a.count(key("control", v, "n_non_missing"), 0, size["control"])},
                            [d](const std::vector<long>& x) { return ks_fits(d, x[0], x[1]); });
    }
  }
}

// ---- Route e: the matching and QC arithmetic --------------------------------------------------

void matching_arithmetic(Attack& a) {
  const auto flow = a.table("exports", "matching_flow_diagram_counts.csv");
  const auto impl = a.table("exports", "matching_implementation.csv");
  const auto ratios = a.table("exports", "matching_ratio_distribution.csv");
  const auto tiers = a.table("exports", "matching_tier_birth_date_distance.csv");
  const auto s2 = a.table("supplemental", "table_s2_matching_by_index_year_region.csv");
  const auto years = a.table("supplemental", "matching_index_year_distribution.csv");
  const auto outcome = a.table("diagnostics", "matching_outcome_qc.csv");
  // A common upper bound for the unknowns of this route: the largest true flow count, but at least
  // 1000. `count` still raises it for a cell whose truth is larger.
  long big = 0;
  if (flow) {
    for (const auto& r : flow->truth) big = std::max(big, truth_count(r.at("count")));
  }
  big = std::max(big, 1000L);
  // Creates the unknown with its truth and bound, records whether this place shows or hides it,
  // and returns the term for the sums. Calling it again with the same name adds a second place to
  // the same unknown.
  const auto cell = [&](const std::string& k, const std::string& shown_text, const std::string& truth_text, const std::string& route) {
    const Term t = a.count(k, truth_count(truth_text), big);
    a.place(k, t, shown_text, route);
    return t;
  };
  // The terms that are present in this release, by short names such as "flow dual_role_children"
  // or "impl Matched pairs". The sums below look them up here, so a row missing from a table
  // simply has no entry.
  std::map<std::string, Term> m;
  if (flow) {
    for (std::size_t i = 0; i < flow->ready.size(); ++i) {
      m["flow " + flow->ready[i].at("step")] = cell("flow " + flow->ready[i].at("step"), flow->ready[i].at("count"), flow->truth[i].at("count"), "flow diagram");
    }
  }
  if (impl) {
    for (std::size_t i = 0; i < impl->ready.size(); ++i) {
      const std::string& metric = impl->ready[i].at("metric");
      // Metrics without a true count, those that carry just a value, get no unknown and are
      // therefore skipped by `has` later on.
      if (!impl->truth[i].at("count").empty()) {
        m["impl " + metric] = cell("implementation " + metric, impl->ready[i].at("count"), impl->truth[i].at("count"), "matching_implementation");
      }
    }
  }
  const auto has = [&](const std::string& k) { return m.contains(k); };
  // Adds the sum only if the total and each part are present. Leaving out a missing part would
  // state a sum that is too small and could lead to a wrong deduction.
  const auto link = [&](const std::string& route, const std::vector<std::string>& parts, const std::string& total) {
    std::vector<Term> terms;
    for (const auto& p : parts) {
      if (!has(p)) return;
      terms.push_back(m.at(p));
    }
    if (has(total)) a.sum(route, terms, m.at(total));
  };
  // The next seven links have one part each: they set a count of the implementation table equal to
  // the same count in the flow diagram, so hiding it in one of them is not enough.
  link("flow = implementation", {"impl Eligible exposed children"}, "flow eligible_exposed_children");
  link("flow = implementation", {"impl Matched exposed (any ratio)"}, "flow matched_exposed_children");
  link("flow = implementation", {"impl Unmatched exposed"}, "flow unmatched_exposed_children");
  link("flow = implementation", {"impl Total matched controls selected"}, "flow matched_controls_selected");
  link("flow = implementation", {"impl Municipality-tier matched exposed"}, "flow municipality_tier_matched_exposed");
  link("flow = implementation", {"impl Region-fallback matched exposed"}, "flow region_fallback_matched_exposed");
  link("flow = implementation", {"impl Dual-role children"}, "flow dual_role_children");
  // With 174 eligible and 170 matched both shown, a masked unmatched count comes back as 4. The
  // links below split these counts further, by reason, tier and ratio.
  link("eligible = matched + unmatched", {"impl Matched exposed (any ratio)", "impl Unmatched exposed"}, "impl Eligible exposed children");
  link("unmatched by reason", {"impl Unmatched: no eligible controls", "impl Unmatched: fewer eligible controls than the smallest ratio"},
       "impl Unmatched exposed");
  link("matched by tier", {"impl Municipality-tier matched exposed", "impl Region-fallback matched exposed"}, "impl Matched exposed (any ratio)");
  link("pairs by tier", {"impl Municipality-tier matched pairs", "impl Region-fallback matched pairs"}, "impl Matched pairs");
  link("ratio rows", {"impl Matched 1:1", "impl Matched 1:2", "impl Matched 1:3", "impl Matched 1:4"}, "impl Matched exposed (any ratio)");
  link("controls = matched exposed per ratio", {"flow matched_index_episodes_exposed"}, "flow matched_exposed_children");
  // Each exposed matched 1:k brings k controls, so the ratio counts enter with weights 1 to 4: 10,
  // 5, 0 and 3 exposed make 10 + 10 + 0 + 12 = 32 pairs. This relies on the table listing all four
  // ratios and the matched pairs together, since `m.at` throws for a missing name.
  if (has("impl Matched 1:1") && has("impl Total matched controls selected")) {
    std::vector<std::pair<long, Term>> w;
    for (long k = 1; k <= 4; ++k) w.emplace_back(k, m.at("impl Matched 1:" + std::to_string(k)));
    a.weighted_sum("controls by ratio", w, m.at("impl Total matched controls selected"));
    a.weighted_sum("pairs by ratio", w, m.at("impl Matched pairs"));
  }
  // Shares of E or M, and the mean ratio as pairs over matched exposed.
  if (impl && has("impl Eligible exposed children") && has("impl Matched exposed (any ratio)")) {
    const Term e = m.at("impl Eligible exposed children");
    const Term mm = m.at("impl Matched exposed (any ratio)");
    for (const auto& r : impl->ready) {
      const std::string k = "impl " + r.at("metric");
      if (has(k)) {
        // The denominator is chosen by the metric's name: the matched exposed for tier, role and
        // dual-role rows, the eligible exposed for the others. Both numerator and denominator are
        // unknowns, so a percentage can also narrow a hidden denominator. The column is compared
        // as a fraction, without a factor of 100.
        const bool of_m = r.at("metric").find("tier") != std::string::npos || r.at("metric").starts_with("Role") ||
                          r.at("metric").starts_with("Dual");
        a.statistic("matching_implementation percentage", {m.at(k), of_m ? mm : e}, r.at("percentage"),
                    [](const std::vector<long>& x) { return share(x[0], x[1]); });
      }
      // The mean is the matched pairs divided by the matched exposed, so a precise mean and a
      // shown number of pairs fix the number matched: 611 pairs at 3.5114942528735633 mean 174.
      if (r.at("metric") == "Mean achieved controls per exposed" && has("impl Matched pairs")) {
        a.statistic("pairs / mean achieved controls", {m.at("impl Matched pairs"), mm}, r.at("value"),
                    [](const std::vector<long>& x) { return share(x[0], x[1]); });
      }
    }
  }
  if (ratios && has("impl Matched 1:1")) {
    std::set<std::string> listed;
    for (std::size_t i = 0; i < ratios->ready.size(); ++i) {
      const auto& r = ratios->ready[i];
      listed.insert(r.at("ratio"));
      const Term t = cell("ratio " + r.at("ratio"), r.at("exposed_cases"), ratios->truth[i].at("exposed_cases"), "matching_ratio_distribution");
      if (has("impl Matched 1:" + r.at("ratio"))) a.sum("ratio row = implementation row", {t}, m.at("impl Matched 1:" + r.at("ratio")));
      a.statistic("ratio share", {t, m.at("impl Matched exposed (any ratio)")}, r.at("share_of_matched_cases"),
                  [](const std::vector<long>& x) { return share(x[0], x[1]); });
    }
    // A ratio without a row tells the reviewer that no one was matched that way, so its
    // implementation count is set to 0, even if that table masks it.
    for (const char* k : {"1", "2", "3", "4"}) {
      if (!listed.contains(k)) a.sum(std::string("no ratio row for 1:") + k, {m.at(std::string("impl Matched 1:") + k)}, known(0));
    }
  }
  if (tiers) {
    for (std::size_t i = 0; i < tiers->ready.size(); ++i) {
      const auto& r = tiers->ready[i];
      const Term t = cell("tier pairs " + r.at("tier"), r.at("n_pairs"), tiers->truth[i].at("n_pairs"), "matching_tier_birth_date_distance");
      // A tier other than "municipality" is taken as the region fallback.
      const std::string metric = r.at("tier") == "municipality" ? "impl Municipality-tier matched pairs" : "impl Region-fallback matched pairs";
      if (has(metric)) a.sum("tier rows = implementation", {t}, m.at(metric));
    }
  }
  // Table S2 against the flow diagram and the index-year distribution.
  std::map<std::string, std::vector<Term>> by_year;
  if (s2) {
    std::map<std::string, std::vector<Term>> columns;
    for (std::size_t i = 0; i < s2->ready.size(); ++i) {
      const auto& r = s2->ready[i];
      const auto& t = s2->truth[i];
      const std::string where = r.at("index_year") + " " + r.at("region");
      std::map<std::string, Term> c;
      for (const char* column : {"eligible_exposed", "matched_exposed", "unmatched_exposed", "matched_controls"}) {
        // Each cell of year and region becomes an unknown that takes part in several constraints:
        // the sum and ratios within its row, the column total against the flow diagram, and the
        // year total over the regions.
        c[column] = cell(std::string("S2 ") + column + " " + where, r.at(column), t.at(column), "table_s2");
        columns[column].push_back(c[column]);
        by_year[std::string(column) + " " + r.at("index_year")].push_back(c[column]);
      }
      a.sum("table_s2 matched + unmatched = eligible", {c["matched_exposed"], c["unmatched_exposed"]}, c["eligible_exposed"]);
      a.statistic("table_s2 matched_share_of_eligible", {c["matched_exposed"], c["eligible_exposed"]}, r.at("matched_share_of_eligible"),
                  [](const std::vector<long>& x) { return share(x[0], x[1]); });
      a.statistic("table_s2 achieved_controls_per_matched_exposed", {c["matched_controls"], c["matched_exposed"]},
                  r.at("achieved_controls_per_matched_exposed"), [](const std::vector<long>& x) { return share(x[0], x[1]); });
    }
    // The column totals tie the table to the flow diagram. If a column has a single masked cell
    // and the flow total is shown, that cell is the total less the shown ones. Table S2's controls
    // correspond to the flow's unexposed index episodes.
    for (const auto& [column, flow_step] : {std::pair{"eligible_exposed", "flow eligible_exposed_children"},
                                            std::pair{"matched_exposed", "flow matched_index_episodes_exposed"},
                                            std::pair{"unmatched_exposed", "flow unmatched_exposed_children"},
                                            std::pair{"matched_controls", "flow matched_index_episodes_unexposed"}}) {
      if (has(flow_step)) a.sum(std::string("table_s2 ") + column + " over all cells = flow", columns[column], m.at(flow_step));
    }
  }
  if (years) {
    std::map<std::string, std::vector<Term>> groups;
    for (std::size_t i = 0; i < years->ready.size(); ++i) {
      const auto& r = years->ready[i];
      const std::string g = r.at("stage") + " " + r.at("group");
      const Term t = cell("index years " + g + " " + r.at("index_year"), r.at("count"), years->truth[i].at("count"), "matching_index_year_distribution");
      groups[g].push_back(t);
      // Translates the group into the matching Table S2 column. The unexposed before matching have
      // none there, and the null pointer skips the comparison.
      const char* column = g == "post_match exposed" ? "matched_exposed" : g == "post_match unexposed" ? "matched_controls"
                                                                          : g == "pre_match exposed"   ? "eligible_exposed" : nullptr;
      if (column && by_year.contains(std::string(column) + " " + r.at("index_year"))) {
        a.sum("index year = table_s2 over regions", by_year[std::string(column) + " " + r.at("index_year")], t);
      }
      // The Table 1 index-year counts are the same persons.
      if (g == "post_match exposed" || g == "post_match unexposed") {
        // This spells out the key that `table1_family` builds for the variable index_year, and it
        // finds something only because that route runs earlier.
        const std::string k = std::string("post ") + (g == "post_match exposed" ? "treated" : "control") + " index_year=" + r.at("index_year");
        if (a.exists(k)) a.sum("index year = Table 1", {t}, a.count(k, 0, big));
      }
    }
    for (const auto& [g, parts] : groups) {
      // The distribution has no row for the group's total, so the true total is added up from the
      // unmasked table and given to an unknown of its own. The reviewer does not know it in
      // advance; the shares, the sum and the flow diagram have to reveal it.
      long total = 0;
      for (std::size_t i = 0; i < years->truth.size(); ++i) {
        if (years->truth[i].at("stage") + " " + years->truth[i].at("group") == g) total += truth_count(years->truth[i].at("count"));
      }
      const Term all = a.count("index years total " + g, total, std::max(big, total));
      a.sum("index years add up", parts, all);
      for (std::size_t i = 0; i < years->ready.size(); ++i) {
        const auto& r = years->ready[i];
        if (r.at("stage") + " " + r.at("group") != g) continue;
        // Both the year's count and the group's total are unknown here, so one shown share limits
        // them as a pair, and several shares of one group work together through the common total.
        a.statistic("index year share", {a.count("index years " + g + " " + r.at("index_year"), 0, big), all}, r.at("share_within_stage_group"),
                    [](const std::vector<long>& x) { return share(x[0], x[1]); });
      }
      // Groups before matching get an empty name, which `has` does not find, so no link is added
      // for them.
      const std::string flow_step = g == "post_match exposed" ? "flow matched_index_episodes_exposed"
                                    : g == "post_match unexposed" ? "flow matched_index_episodes_unexposed" : "";
      if (has(flow_step)) a.sum("index years total = flow", {all}, m.at(flow_step));
    }
  }
  if (outcome) {
    // The "all" row is kept apart from the strata: it is their total, and adding it to the parts
    // would count each case twice.
    std::vector<Term> totals, matched, unmatched;
    std::map<std::string, Term> all;
    for (std::size_t i = 0; i < outcome->ready.size(); ++i) {
      const auto& r = outcome->ready[i];
      const auto& t = outcome->truth[i];
      const std::string& s = r.at("strata_key");
      const Term total = cell("outcome_qc " + s + " total_cases", r.at("total_cases"), t.at("total_cases"), "matching_outcome_qc");
      const Term yes = cell("outcome_qc " + s + " matched_cases", r.at("matched_cases"), t.at("matched_cases"), "matching_outcome_qc");
      const Term no = cell("outcome_qc " + s + " unmatched_cases", r.at("unmatched_cases"), t.at("unmatched_cases"), "matching_outcome_qc");
      a.sum("outcome_qc matched + unmatched = total", {yes, no}, total);
      a.statistic("outcome_qc match_rate", {yes, total}, r.at("match_rate"), [](const std::vector<long>& x) { return share(x[0], x[1]); });
      if (s == "all") {
        all = {{"total", total}, {"matched", yes}, {"unmatched", no}};
      } else {
        totals.push_back(total);
        matched.push_back(yes);
        unmatched.push_back(no);
      }
    }
    // Without an "all" row there is no shown total to hold the strata against, and looking it up
    // would throw.
    if (!all.empty()) {
      a.sum("outcome_qc strata add up", totals, all.at("total"));
      a.sum("outcome_qc strata add up", matched, all.at("matched"));
      a.sum("outcome_qc strata add up", unmatched, all.at("unmatched"));
      if (has("flow eligible_exposed_children")) a.sum("outcome_qc all = flow", {all.at("total")}, m.at("flow eligible_exposed_children"));
      if (has("flow matched_exposed_children")) a.sum("outcome_qc all = flow", {all.at("matched")}, m.at("flow matched_exposed_children"));
    }
  }
  // The Bayesian calibration bins add up to the rows the model used.
  const auto bins = a.table("diagnostics", "model_mtp_calibration_bins.csv");
  const auto mtp = a.table("diagnostics", "model_mtp_summary.csv");
  if (bins && mtp) {
    // Stays empty when the summary has no rows_used_for_mtp entry; the bins are then still checked
    // one by one, but not as a sum.
    std::optional<Term> rows;
    long rows_truth = 0;
    for (std::size_t i = 0; i < mtp->ready.size(); ++i) {
      if (mtp->ready[i].at("metric") != "rows_used_for_mtp") continue;
      rows_truth = truth_count(mtp->truth[i].at("value"));
      rows = cell("mtp rows_used_for_mtp", mtp->ready[i].at("value"), mtp->truth[i].at("value"), "model_mtp_summary");
    }
    std::vector<Term> parts;
    for (std::size_t i = 0; i < bins->ready.size(); ++i) {
      const auto& r = bins->ready[i];
      const std::string k = "calibration bin " + r.at("bin_index") + " count";
      const Term t = a.count(k, truth_count(bins->truth[i].at("count")), std::max(rows_truth, 1L));
      a.place(k, t, r.at("count"), "model_mtp_calibration_bins");
      parts.push_back(t);
      // The positive rate times the bin's count is the number of positives, which is whole. A rate
      // of exactly 0.25 therefore needs a count divisible by 4.
      if (const auto rate = printed(r.at("observed_positive_rate"))) {
        const Printed p = *rate;
        a.problem().predicate("calibration bin positive rate x count", {t}, [p](const std::vector<long>& x) { return whole_mean_fits(p, x[0]); });
      }
    }
    if (rows) a.sum("calibration bins add up to rows_used_for_mtp", parts, *rows);
  }
  // The QC summary, in both stages' copies (the same figures): a BEF snapshot's records are its
  // sexes.
  std::map<std::string, std::map<std::string, Term>> files;
  // The stage is not part of the key, so both copies of a figure share one unknown. A value masked
  // in one stage's copy and printed in the other's is thereby given back. The stage appears in the
  // route name, which tells where it was shown.
  for (const char* stage : {"prematch", "analysis"}) {
    const auto qc = a.table("diagnostics", "qc_summary.csv", stage);
    if (!qc) continue;
    for (std::size_t i = 0; i < qc->ready.size(); ++i) {
      const auto& r = qc->ready[i];
      const std::string k = "qc_summary " + r.at("source") + "," + r.at("key") + " " + r.at("label");
      const Term t = cell(k, r.at("value"), qc->truth[i].at("value"), std::string("qc_summary (") + stage + ")");
      // Grouped by label, one entry per snapshot file. The second stage writes the same term
      // again, so the sum below is added once per file.
      if (r.at("source") == "bef_snapshot") files[r.at("label")][r.at("key")] = t;
    }
  }
  for (auto& [file, keys] : files) {
    // The sum is valid only with the three sex rows and the records row together; if one is
    // missing the file is skipped.
    if (keys.contains("records") && keys.contains("sex_code_1") && keys.contains("sex_code_2") && keys.contains("sex_other")) {
      a.sum("qc_summary records = sexes", {keys.at("sex_code_1"), keys.at("sex_code_2"), keys.at("sex_other")}, keys.at("records"));
    }
  }
}

// ---- Route d: the descriptive tables' pooled figures ------------------------------------------

void descriptive_pools(Attack& a) {
  const auto annual = a.table("exports", "descriptive_annual_by_scd.csv");
  const auto band = a.table("exports", "descriptive_ageband_by_scd.csv");
  const auto sex = a.table("exports", "descriptive_annual_sex_by_scd.csv");
  if (!annual) return;
  // One annual row: the total that the age bands and the sexes split. Persons and person-years are
  // unknowns of the enumeration, while the cost stays as text because costs are handled by
  // subtraction in `split`.
  struct Pool {
    Term persons, years;
    std::string cost_shown, cost_truth;
  };
  std::map<std::string, Pool> pools;
  long big = 1000;
  // The bound is twice the largest true person-years, and at least 1000. Persons can outnumber
  // person-years, since someone present for part of a year counts as one person but less than one
  // year.
  for (const auto& r : annual->truth) big = std::max(big, 2 * truth_count(r.at("person_years")));
  for (std::size_t i = 0; i < annual->ready.size(); ++i) {
    const auto& r = annual->ready[i];
    const auto& t = annual->truth[i];
    const std::string k = r.at("cohort_type") + " " + r.at("year") + " " + r.at("group");
    Pool p{a.count("annual persons " + k, truth_count(t.at("persons")), big), a.count("annual person_years " + k, truth_count(t.at("person_years")), big),
           r.at("total_cost"), t.at("total_cost")};
    a.place("annual persons " + k, p.persons, r.at("persons"), "descriptive_annual_by_scd");
    a.place("annual person_years " + k, p.years, r.at("person_years"), "descriptive_annual_by_scd");
    pools[k] = p;
  }
  // Parts of a pool: person-years add up, and when one part's cost alone is hidden it is the
  // pool's less the shown ones.
  const auto split = [&](const std::optional<Pair>& parts, const std::string& part_column, const std::string& name, bool has_persons) {
    if (!parts) return;
    std::map<std::string, std::vector<std::size_t>> of_pool;
    for (std::size_t i = 0; i < parts->ready.size(); ++i) {
      const auto& r = parts->ready[i];
      of_pool[r.at("cohort_type") + " " + r.at("year") + " " + r.at("group")].push_back(i);
    }
    for (const auto& [k, rows] : of_pool) {
      // Parts of a pool that the annual table does not list have no total to be compared with.
      if (!pools.contains(k)) continue;
      std::vector<Term> years, persons;
      for (std::size_t i : rows) {
        const auto& r = parts->ready[i];
        const auto& t = parts->truth[i];
        const std::string where = name + " person_years " + k + " " + r.at(part_column);
        const Term y = a.count(where, truth_count(t.at("person_years")), big);
        a.place(where, y, r.at("person_years"), name);
        years.push_back(y);
        // The mean cost is the total over the person-years, so the two shown together give back a
        // hidden denominator: 1000.00 at a mean of 250.00 is 4. Zero person-years is excluded
        // first, as it has no mean.
        if (const auto mean = printed(r.at("mean_cost")); mean && shown(r.at("total_cost"))) {
          const Printed mc = *mean;
          const double total = printed(r.at("total_cost"))->value;
          a.problem().predicate(name + " total / mean", {y}, [mc, total](const std::vector<long>& x) {
            return x[0] > 0 && mc.fits(total / static_cast<double>(x[0]));
          });
        }
        if (has_persons) {
          const std::string pw = name + " persons " + k + " " + r.at(part_column);
          const Term p = a.count(pw, truth_count(t.at("persons")), big);
          a.place(pw, p, r.at("persons"), name);
          persons.push_back(p);
        }
      }
      a.sum(name + " person_years add up to the annual table", years, pools[k].years);
      if (has_persons) a.sum(name + " persons add up to the annual table", persons, pools[k].persons);
      // Costs: the pool's total less every shown part.
      const auto pool_cost = printed(pools[k].cost_shown);
      // A pool whose own cost is hidden gives nothing to subtract from. The person-years and
      // persons were already added above, so leaving the pool here loses only the cost reading.
      if (!pool_cost) continue;
      std::vector<std::size_t> hidden;
      // `rest` is the pool's cost less the shown parts, and `slack` adds up the rounding of each
      // printed figure. A pool of 1000.00 with parts of 600.00 and 250.00 leaves 150.00, give or
      // take 0.015 when each is rounded to two decimals.
      double rest = pool_cost->value;
      double slack = pool_cost->half;
      for (std::size_t i : rows) {
        const auto c = printed(parts->ready[i].at("total_cost"));
        if (!c) {
          hidden.push_back(i);
        } else {
          rest -= c->value;
          slack += c->half;
        }
      }
      // With two or more hidden costs only their sum is known, and with none there is nothing to
      // recover.
      if (hidden.size() != 1) continue;
      const auto& t = parts->truth[hidden.front()];
      const double truth = printed(t.at("total_cost")) ? printed(t.at("total_cost"))->value : 0;
      const long small = truth_count(t.at("person_years"));
      std::ostringstream line;
      line.setf(std::ios::fixed);
      line.precision(2);
      line << a.delivery() << " | cost: pool less shown parts | " << name << " total_cost " << k << " "
           << parts->ready[hidden.front()].at(part_column) << " | recovered " << rest - slack << " to " << rest + slack
           << " DKK | true " << truth << " over " << small << " person-years";
      // It is a leak only if the cell is small in person-years and the true cost lies within the
      // recovered range, with 0.01 to spare. Otherwise it goes to the notes, where it is printed
      // but does not fail the test.
      if (small <= a.min_cell() && std::fabs(rest - truth) <= slack + 0.01) {
        a.leaks.push_back(line.str());
      } else {
        a.notes.push_back("cost of a larger cell given back: " + line.str());
      }
    }
  };
  // The age-band table is read without persons; the table by sex has them and gets a second sum.
  split(band, "age_band", "descriptive_ageband_by_scd", false);
  split(sex, "sex", "descriptive_annual_sex_by_scd", true);
}

// ---- Route f, the masked share and the PDF ----------------------------------------------------

// Whether `ready` is `original` with some numbers written as "***".
bool masked_within(const std::string& ready, const std::string& original) {
  // Walks both texts side by side. Each mask stands for one run of digits and dots in the original
  // and the other characters must be equal: "n=***, x=5" matches "n=3, x=5". Text without a mask
  // is refused at once, so a plain difference cannot pass here.
  if (ready.find(attack::kMask) == std::string::npos) return false;
  std::size_t o = 0;
  for (std::size_t r = 0; r < ready.size();) {
    if (ready.compare(r, attack::kMask.size(), attack::kMask) == 0) {
      const std::size_t start = o;
      while (o < original.size() && (std::isdigit(static_cast<unsigned char>(original[o])) || original[o] == '.')) ++o;
      // A mask must cover at least one digit or dot, so words replaced by it are reported as a
      // change.
      if (o == start) return false;
      r += attack::kMask.size();
    } else {
      if (o >= original.size() || original[o] != ready[r]) return false;
      ++o;
      ++r;
    }
  }
  // The original must be used up as well: "n=***" does not match "n=3 of 9", because text was
  // dropped after the number.
  return o == original.size();
}

// Compares each released cell with the stage's own table and prints how much of each file is
// masked. It adds nothing to the enumeration, but it checks that a cell is unchanged, masked or
// rounded, which the other routes rely on when they read labels and match rows.
void labels_and_shares(Attack& a) {
  std::vector<std::string> changed;
  for (const auto& entry : fs::recursive_directory_iterator(a.ready_root())) {
    EXPECT_NE(entry.path().extension(), ".pdf") << a.delivery() << ": a PDF drawn from the unmasked tables is in ready: " << entry.path();
    if (entry.path().extension() != ".csv" || fs::file_size(entry.path()) == 0) continue;
    const fs::path rel = fs::relative(entry.path(), a.ready_root());
    const std::string stage = rel.begin()->string();
    const std::string flat = rel.filename().string();
    // The first "__" divides the layout folder from the table name. A file without it has its
    // masked share printed but is not compared, since its source cannot be worked out from the
    // name.
    const auto cut = flat.find("__");
    std::size_t cells = 0;
    std::size_t hidden = 0;
    const Table ready = e2e::csv_table(entry.path());
    for (const auto& r : ready) {
      for (const auto& [c, text] : r) {
        ++cells;
        if (text == attack::kMask) ++hidden;
      }
    }
    std::cout << "release-attack masked share | " << a.delivery() << " | " << rel.string() << " | " << hidden << " of " << cells
              << " cells | " << (cells ? 100.0 * static_cast<double>(hidden) / static_cast<double>(cells) : 0.0) << " %\n";
    if (cut == std::string::npos) continue;
    // Three steps up from handoff/dst/ready lead back to the output folder, so
    // "analysis/exports__x.csv" is compared with "analysis/exports/x.csv" there.
    const fs::path original = a.ready_root().parent_path().parent_path().parent_path() / stage / flat.substr(0, cut) / flat.substr(cut + 2);
    if (!fs::exists(original)) continue;
    const Table truth = e2e::csv_table(original);
    // With differing row counts a comparison by position would list nearly everything as changed,
    // so the file gets one line and its cells are skipped.
    if (truth.size() != ready.size()) {
      changed.push_back(rel.string() + ": " + std::to_string(ready.size()) + " rows, the stage's table " + std::to_string(truth.size()));
      continue;
    }
    for (std::size_t i = 0; i < ready.size(); ++i) {
      // The loop runs over the released columns, so a column that the release adds is reported,
      // while one that it leaves out is not.
      for (const auto& [column, text] : ready[i]) {
        const auto t = truth[i].find(column);
        if (t == truth[i].end()) {
          changed.push_back(rel.string() + ": column " + column + " not in the stage's table");
          continue;
        }
        // A cell may differ from the truth in three ways: masked as a whole, rounded so that its
        // printed interval still holds the true value, or a longer text with its numbers masked.
        // Whatever passes none of these is a changed label or figure.
        if (text == t->second || text == attack::kMask) continue;
        const auto r = printed(text);
        const auto o = printed(t->second);
        if (r && o && r->fits(o->value)) continue;  // a statistic at publication precision
        if (masked_within(text, t->second)) continue;  // a count inside a note, hidden
        // Records are numbered from 1 and the header is not counted.
        changed.push_back(rel.string() + " record " + std::to_string(i + 1) + " " + column + ": '" + text + "' for '" + t->second + "'");
      }
    }
  }
  EXPECT_TRUE(changed.empty()) << a.delivery() << ": label cells differ from the stage's tables:\n"
                               << [&] {
                                    std::string s;
                                    for (const auto& c : changed) s += c + "\n";
                                    return s;
                                  }();
}

// Runs every route on one delivery's release and fails on every small count or cost given back.
void attack_release(const std::string& delivery, const fs::path& output, long min_cell) {
  // If there is no release, the assertion leaves this function, since the routes would otherwise
  // find no tables and report nothing.
  ASSERT_TRUE(fs::exists(output / "handoff/dst/ready")) << delivery;
  Attack a(delivery, output, min_cell);
  // `judge` has to come last because it solves once over the constraints of all routes.
  // `table1_family` must run before `matching_arithmetic`, which ties its index-year counts to
  // Table 1's only if they already exist.
  labels_and_shares(a);
  table1_family(a);
  continuous_counts(a);
  matching_arithmetic(a);
  descriptive_pools(a);
  a.judge();
  const std::string report = read_text(output / "analysis/diagnostics/disclosure_report.csv");
  for (const auto& z : a.allowed) {
    std::cout << "release-attack zero kept by equal shown totals | " << z << "\n";
  }
  // This only prints a remark. Zeros that follow from equal shown totals do not fail the test,
  // whether or not the report mentions them.
  if (!a.allowed.empty() && report.find("equal") == std::string::npos) {
    std::cout << "release-attack note | " << delivery
              << " | diagnostics/disclosure_report.csv does not say which hidden zeros follow from equal shown totals\n";
  }
  for (const auto& n : a.notes) std::cout << "release-attack note | " << n << "\n";
  for (const auto& l : a.leaks) std::cout << "release-attack leak | " << l << "\n";
  std::string all;
  for (const auto& l : a.leaks) all += l + "\n";
  // Notes and allowed zeros are printed above; a small count or cost in `leaks` is what fails
  // here, with the whole list in the message.
  EXPECT_TRUE(a.leaks.empty()) << delivery << ": " << a.leaks.size() << " hidden counts or costs given back (route | cell | recovered | true):\n" << all;
}

// A second delivery no other test reads: 4,000 persons with the CSV register forms wherever the
// configuration takes them (BEF, LPR and the population files stay SAS7BDAT).
const fs::path& csv_delivery_output() {
  // The lambda runs once per process, on first use, so the delivery is generated and processed a
  // single time. The seed is fixed, so each run asks for the same persons.
  static const fs::path out = [] {
    const fs::path dir = scratch_dir("release_attack_csv");
    const ProgramRun generated = run_program(
        E2E_SYNTH_REGISTERS, {"--out", "demo-data", "--persons", "4000", "--formats", "sas7bdat,csv", "--seed", "2051", "--quiet"}, dir);
    // Failures here are recorded without stopping. The path is returned all the same, and the
    // assertion at the start of `attack_release` ends the test if no release was written.
    if (generated.status != 0) ADD_FAILURE() << "second delivery not written: " << generated.err;
    write_text(dir / "csv.toml", e2e::demo_config_with_csv_registers());
    const ProgramRun run = e2e::cli({"run-all", "csv.toml"}, dir);
    if (run.status != 0) ADD_FAILURE() << "run-all of the second delivery failed:\n" << run.err;
    e2e::expect_the_audits_model_fits("csv4000", dir / "demo-output", run.err);
    return dir / "demo-output";
  }();
  return out;
}

}  // namespace

// The demo's release: the shared run-all's, which the disclosure tests read too (made here when this
// test runs alone). The configuration leaves min_cell_count at its default, 5.
TEST(ReleaseAttack, TheDemoReleaseGivesBackNoHiddenCountOrCost) {
  const e2e::SharedRun& shared = e2e::shared_run_all();
  // Stops before the attack if the shared run failed, so that a broken run is reported as such and
  // not as a missing table.
  ASSERT_EQ(shared.run.status, 0) << shared.run.err;
  e2e::expect_the_audits_model_fits("demo", shared.dir / "demo-output", shared.run.err);
  attack_release("demo", shared.dir / "demo-output", 5);
}

// The limit of 5 is passed by hand and not read from the configuration, so it has to be changed
// here if the delivery is ever screened with another minimum cell count.
TEST(ReleaseAttack, TheCsvDeliveryReleaseGivesBackNoHiddenCountOrCost) {
  attack_release("csv4000", csv_delivery_output(), 5);
}
