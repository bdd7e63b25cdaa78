// A second reviewer with only "handoff/dst/ready", beside the first: the routes the tables'
// arithmetic opens (the matching flow and implementation counts, pre-match less matched per
// category, the costs behind too few persons, the smallest and largest values, the "full" less
// the "analysis" cohort). Every deduction is checked against the stage's own unmasked tables, so
// the test holds whatever counts a delivery gives.
#include "e2e_support.hpp"

#include <cmath>
#include <cstdlib>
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

void attack(const std::string& delivery, const fs::path& output) {
  ASSERT_TRUE(fs::exists(output / "handoff/dst/ready")) << delivery;
  Release r{delivery, output, 5, {}};
  matching_arithmetic(r);
  pre_less_post(r);
  costs(r);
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
  std::vector<std::pair<std::string, std::string>> edits;
  for (const char* reg : {"VNDS*", "DOD[0-9]*", "AKM*", "UDDF*", "MFR*", "LMDB*"}) {
    edits.emplace_back(std::string("source_path = \"demo-data/sas7bdat/") + reg + ".sas7bdat\"",
                       std::string("source_format = \"csv\"\nsource_path = \"demo-data/csv/") + reg + ".csv\"");
  }
  edits.emplace_back("source_path = \"demo-data/sas7bdat/INDBERETNINGMEDPRIS*.sas7bdat\"",
                     "source_format = \"csv\"\nsource_path = \"demo-data/csv/INDBERETNINGMEDPRIS.csv\"");
  edits.emplace_back("lookup_path = \"demo-data/sas7bdat/LAEGEMIDDEL.sas7bdat\"",
                     "lookup_path = \"demo-data/csv/LAEGEMIDDEL.csv\"");
  edits.emplace_back("sssy_path = \"demo-data/sas7bdat/SSSY*.sas7bdat\"",
                     "source_format = \"csv\"\nsssy_path = \"demo-data/csv/SSSY*.csv\"");
  edits.emplace_back("sysi_path = \"demo-data/sas7bdat/SYSI*.sas7bdat\"", "sysi_path = \"demo-data/csv/SYSI*.csv\"");
  edits.emplace_back("ssko_path = \"demo-data/sas7bdat/SSKO*.sas7bdat\"", "ssko_path = \"demo-data/csv/SSKO*.csv\"");
  write_text(dir / "csv.toml", e2e::demo_config_with(edits));
  const ProgramRun run = e2e::cli({"run-all", "csv.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  attack("csv6000", dir / "demo-output");
}
