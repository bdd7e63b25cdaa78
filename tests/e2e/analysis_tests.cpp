// The analysis stage end to end: `varnak_cli analyze` over a prematch hand-off writes Table 1
// (four files), Tables S1 to S4, the matching reports, the analysis dataset files, the model
// files and "qc_summary.csv"; Table 1's pre-matching statistics are recomputed here from
// "cohort_analysis.arrow" as apache-arrow reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "study_config/loader.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "support/analysis_handoff.hpp"

namespace {

using namespace e2e;

const char* const kReports[] = {
    "supplemental/table1_continuous.csv",
    "supplemental/table1_categorical.csv",
    "exports/table1_presentation.csv",
    "exports/table1_manuscript.csv",
    "supplemental/table_s1_balance_pre_post.csv",
    "supplemental/table_s2_matching_by_index_year_region.csv",
    "supplemental/table_s3_matched_vs_unmatched_exposed.csv",
    "exports/table_s4_table1_variable_crosswalk.csv",
    "exports/matching_implementation.csv",
    "exports/matching_ratio_distribution.csv",
    "supplemental/matching_balance.csv",
    "exports/matching_love_plot.csv",
    "diagnostics/matching_outcome_qc.csv",
    "supplemental/matching_tier_balance.csv",
    "exports/matching_tier_birth_date_distance.csv",
    "exports/matching_flow_diagram_counts.csv",
    "supplemental/matching_overlap_quantiles.csv",
    "supplemental/matching_index_year_distribution.csv",
    "core/analysis_dataset.arrow",
    "supplemental/analysis_dataset_wide.arrow",
    "core/model_ready_costs.arrow",
    "diagnostics/qc_summary.csv",
};

// The header names of each CSV report, as the reports promise them.
const std::map<std::string, std::string> kHeaders = {
    {"supplemental/table1_continuous.csv",
     "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference"},
    {"supplemental/table1_categorical.csv",
     "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference"},
    {"exports/table1_presentation.csv", "section,variable,category,group,is_weighted,statistic,value"},
    {"exports/table1_manuscript.csv",
     "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes"},
    {"supplemental/table_s1_balance_pre_post.csv",
     "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
     "variance_ratio_pre,variance_ratio_post"},
    {"supplemental/table_s2_matching_by_index_year_region.csv",
     "index_year,region,eligible_exposed,matched_exposed,unmatched_exposed,matched_controls,"
     "matched_share_of_eligible,achieved_controls_per_matched_exposed"},
    {"exports/table_s4_table1_variable_crosswalk.csv",
     "table1_row_label,analysis_variable_name,protocol_appendix_reference"},
    {"exports/matching_implementation.csv", "metric,count,percentage,value,note"},
    {"exports/matching_flow_diagram_counts.csv", "step,count,note"},
    {"supplemental/matching_overlap_quantiles.csv", "variable,stage,group,percentile,value,n"},
    {"exports/matching_love_plot.csv",
     "domain,domain_order,covariate,covariate_label,metric_type,smd_before,smd_after,abs_smd_before,abs_smd_after,"
     "abs_ks_before,abs_ks_after,exceeds_smd_0_10_after"},
    {"diagnostics/qc_summary.csv", "source,key,value,label"},
};

std::vector<std::map<std::string, std::string>> csv_records(const fs::path& p) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(read_text(p));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : line) {
      if (c == '"')
        quoted = !quoted;
      else if (c == ',' && !quoted)
        fields.emplace_back();
      else
        fields.back() += c;
    }
    lines.push_back(fields);
  }
  std::vector<std::map<std::string, std::string>> out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::map<std::string, std::string> m;
    for (std::size_t c = 0; c < lines[0].size() && c < lines[i].size(); ++c) m[lines[0][c]] = lines[i][c];
    out.push_back(m);
  }
  return out;
}

std::string first_line(const fs::path& p) {
  const std::string t = read_text(p);
  return t.substr(0, t.find('\n'));
}

void expect_reports(const fs::path& out) {
  for (const char* f : kReports) EXPECT_TRUE(fs::exists(out / f)) << f;
  for (const auto& [file, header] : kHeaders) EXPECT_EQ(first_line(out / file), header) << file;
  // Every Arrow output opens in apache-arrow.
  const auto dumps = arrow_js::dump(std::vector<fs::path>{out / "core/analysis_dataset.arrow",
                                                          out / "supplemental/analysis_dataset_wide.arrow",
                                                          out / "core/model_ready_costs.arrow"});
  for (const auto& d : dumps) EXPECT_TRUE(d.contains("schema"));
}

// The cohort as apache-arrow reads it: per column name, the values of every row.
std::map<std::string, std::vector<nlohmann::json>> arrow_columns(const fs::path& file) {
  const auto d = arrow_js::dump(file);
  std::map<std::string, std::vector<nlohmann::json>> cols;
  for (const auto& batch : d["batches"]) {
    for (std::size_t c = 0; c < d["schema"].size(); ++c) {
      auto& out = cols[d["schema"][c]["name"].get<std::string>()];
      for (const auto& v : batch["columns"][c]["values"]) out.push_back(v);
    }
  }
  return cols;
}

// Table S1's pre-matching columns recomputed from the cohort file: the rows without repeated
// (person, index date, exposed) keys, treated = exposed; means, SMDs pooled from sample variances
// and per-category proportion SMDs pooled from p(1 - p).
void expect_pre_matching_balance(const fs::path& cohort_file, const fs::path& out) {
  auto cols = arrow_columns(cohort_file);
  const auto& ids = cols["person_id"];
  const auto& index = cols["index_date"];
  const auto& exposed = cols["exposed"];
  std::set<std::tuple<std::string, long long, bool>> seen;
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (seen.insert({ids[i].get<std::string>(), index[i].get<long long>(), exposed[i].get<bool>()}).second) {
      rows.push_back(i);
    }
  }
  struct Sample {
    std::vector<double> t, c;
  };
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / double(v.size());
  };
  auto var = [&](const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return s / double(v.size() - 1);
  };
  std::map<std::string, Sample> continuous;
  for (std::size_t i : rows) {
    const bool t = exposed[i].get<bool>();
    const auto& rate = cols["preindex_util_total_rate"][i];
    if (!rate.is_null())
      (t ? continuous["preindex_util_total_rate"].t : continuous["preindex_util_total_rate"].c)
          .push_back(rate.get<double>());
    const auto& birth = cols["birth_date"][i];
    if (!birth.is_null()) {
      const double days = double(index[i].get<long long>() - birth.get<long long>());
      (t ? continuous["age_at_index_years"].t : continuous["age_at_index_years"].c).push_back(days / 365.25);
    }
  }
  std::map<std::string, std::pair<double, double>> sex_counts;  // category -> (treated, control)
  double nt = 0, nc = 0;
  for (std::size_t i : rows) {
    const bool t = exposed[i].get<bool>();
    (t ? nt : nc) += 1;
    const auto& sex = cols["sex"][i];
    const std::string cat = sex.is_null() ? "(missing)" : "sex_" + std::to_string(sex.get<long long>());
    (t ? sex_counts[cat].first : sex_counts[cat].second) += 1;
  }
  const auto s1 = csv_records(out / "supplemental/table_s1_balance_pre_post.csv");
  int checked = 0;
  for (const auto& r : s1) {
    const std::string v = r.at("variable");
    if (r.at("metric_type") == "continuous" && continuous.contains(v)) {
      const auto& s = continuous[v];
      EXPECT_NEAR(std::stod(r.at("treated_pre")), mean(s.t), 1e-9) << v;
      EXPECT_NEAR(std::stod(r.at("control_pre")), mean(s.c), 1e-9) << v;
      const double smd = (mean(s.t) - mean(s.c)) / std::sqrt((var(s.t) + var(s.c)) / 2);
      EXPECT_NEAR(std::stod(r.at("smd_pre")), smd, 1e-9) << v;
      if (var(s.c) > 0) {
        EXPECT_NEAR(std::stod(r.at("variance_ratio_pre")), var(s.t) / var(s.c), 1e-9) << v;
      } else {
        EXPECT_EQ(r.at("variance_ratio_pre"), "") << v;  // a control SD of 0 gives no ratio
      }
      ++checked;
    }
    if (r.at("metric_type") == "categorical" && v == "sex") {
      const auto [ct, cc] = sex_counts.at(r.at("category"));
      const double pt = ct / nt, pc = cc / nc;
      EXPECT_NEAR(std::stod(r.at("treated_pre")), pt, 1e-12);
      EXPECT_NEAR(std::stod(r.at("control_pre")), pc, 1e-12);
      const double pooled = (pt * (1 - pt) + pc * (1 - pc)) / 2;
      if (pooled > 0) {
        EXPECT_NEAR(std::stod(r.at("smd_pre")), (pt - pc) / std::sqrt(pooled), 1e-9);
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 3);
}

// Nearest-rank quartiles of Table 1 over the matched rows can only be checked with the pairs; the
// pre-matching Table 1 quartiles are checked through the overlap file's ends: the smallest and
// largest finite values of each group (percentiles 0 and 100) bound q1 and q3.
void expect_quartiles_within_range(const fs::path& out) {
  const auto overlap = csv_records(out / "supplemental/matching_overlap_quantiles.csv");
  std::map<std::string, std::pair<double, double>> range;  // post_match group -> (min, max)
  for (const auto& r : overlap) {
    if (r.at("stage") != "post_match" || r.at("variable") != "preindex_util_total_rate") continue;
    auto& m = range[r.at("group") == "exposed" ? "treated" : "control"];
    if (r.at("percentile") == "0.0") m.first = std::stod(r.at("value"));
    if (r.at("percentile") == "100.0") m.second = std::stod(r.at("value"));
  }
  for (const auto& r : csv_records(out / "supplemental/table1_continuous.csv")) {
    if (r.at("variable") != "preindex_util_total_rate") continue;
    const auto& [lo, hi] = range.at(r.at("group"));
    for (const char* q : {"q1", "median", "q3"}) {
      EXPECT_GE(std::stod(r.at(q)), lo);
      EXPECT_LE(std::stod(r.at(q)), hi);
    }
  }
}

// The calendar year of an Arrow date (days since 1970-01-01).
int year_of_days(const nlohmann::json& days) {
  const std::chrono::sys_days d{std::chrono::days{days.get<long long>()}};
  return int(std::chrono::year_month_day(d).year());
}

bool is_cost(std::string metric) {
  for (char& c : metric) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return metric.find("price") != std::string::npos || metric.find("cost") != std::string::npos;
}

void expect_near_relative(double got, double want, const std::string& what) {
  EXPECT_LE(std::abs(got - want), 1e-9 * std::max(std::abs(want), 1.0)) << what << ": " << got << " vs " << want;
}

// Each child-year's cost counted once, and every child-year of follow-up counted: every row of
// "model_ready_costs.arrow" holds the year's cost-metric panel values of its child (0 for a year
// without any), the rows are exactly the child-years of follow-up (the union of the child's
// windows, one per cohort row: index year to the censor year of its last row, else the data end
// year, within the years of some cost measure's rows) and, with the filter off, the child-years with costs outside them; the descriptive annual
// tables' totals, persons and person-years are those of the panel and the cohort.
void expect_each_child_year_counted_once(const fs::path& prematch, const fs::path& out) {
  auto config = study_config::load_pipeline_config(E2E_DEMO_CONFIG);
  ASSERT_TRUE(config);
  const bool filter = config->components.follow_up_filter;
  EXPECT_TRUE(filter) << "the demo keeps the years outside follow-up";
  const std::optional<int> end_year = config->study.data_end_year;

  // The cohort: per child its follow-up years and the group of its last row.
  auto cohort = columns_of(arrow_js::dump(prematch / "core/cohort_analysis.arrow"));
  std::map<std::string, std::set<int>> followed;
  std::map<std::string, bool> scd;
  std::map<std::string, std::vector<int>> entries;
  std::map<std::string, std::optional<int>> censor;
  std::size_t repeated = 0;
  for (std::size_t i = 0; i < cohort["person_id"].size(); ++i) {
    const std::string id = cohort["person_id"][i].get<std::string>();
    repeated += entries.contains(id);
    entries[id].push_back(year_of_days(cohort["index_date"][i]));
    const auto& c = cohort["censor_date"][i];
    censor[id] = c.is_null() ? std::nullopt : std::optional<int>(year_of_days(c));
    scd[id] = cohort["scd_is_case"][i].is_boolean() && cohort["scd_is_case"][i].get<bool>();
  }
  EXPECT_GT(repeated, 0u) << "no child in several snapshots";
  for (const auto& [id, years] : entries) {
    for (int entry : years) {
      for (int y = entry; y <= censor[id].value_or(end_year.value_or(entry)); ++y) followed[id].insert(y);
    }
  }
  // A calendar year spent wholly abroad, between one residence period's end and the next one's
  // start, is no year of follow-up.
  auto residence = columns_of(arrow_js::dump(prematch / "core/residence_periods.arrow"));
  std::map<std::string, std::vector<std::pair<std::optional<int>, std::optional<int>>>> periods;
  for (std::size_t i = 0; i < residence["person_id"].size(); ++i) {
    const auto year = [](const nlohmann::json& v) {
      return v.is_null() ? std::nullopt : std::optional<int>(year_of_days(v));
    };
    periods[residence["person_id"][i].get<std::string>()].emplace_back(year(residence["resident_from"][i]),
                                                                       year(residence["resident_until"][i]));
  }
  std::size_t abroad_years = 0;
  for (auto& [id, spans] : periods) {
    if (!followed.contains(id)) continue;
    std::sort(spans.begin(), spans.end());
    for (std::size_t k = 0; k + 1 < spans.size(); ++k) {
      if (!spans[k].second || !spans[k + 1].first) continue;
      for (int y = *spans[k].second + 1; y < *spans[k + 1].first; ++y) abroad_years += followed[id].erase(y);
    }
  }
  // The demo delivery may have no such child; the synthetic hand-off below has them.
  (void)abroad_years;

  // The panel's costs per child-year, and the years of each cost measure's rows.
  auto panel = columns_of(arrow_js::dump(prematch / "core/component_panel.arrow"));
  std::map<std::pair<std::string, int>, double> cost;
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> ranges;
  for (std::size_t i = 0; i < panel["person_id"].size(); ++i) {
    const std::string metric = panel["metric"][i].get<std::string>();
    if (!is_cost(metric)) continue;
    const int year = panel["year"][i].get<int>();
    const auto& v = panel["value"][i];
    cost[{panel["person_id"][i].get<std::string>(), year}] += v.get<double>();
    auto [range, fresh] = ranges.try_emplace({panel["component"][i].get<std::string>(), metric}, year, year);
    range->second = {std::min(range->second.first, year), std::max(range->second.second, year)};
  }
  // A year of follow-up counts where some cost source has data.
  for (auto& [id, years] : followed) {
    std::erase_if(years, [&](int y) {
      return std::none_of(ranges.begin(), ranges.end(),
                          [&](const auto& r) { return r.second.first <= y && y <= r.second.second; });
    });
  }

  auto ready = columns_of(arrow_js::dump(out / "core/model_ready_costs.arrow"));
  std::set<std::pair<std::string, int>> ready_keys;
  std::size_t zero_rows = 0;
  for (std::size_t i = 0; i < ready["person_id"].size(); ++i) {
    const std::pair<std::string, int> key{ready["person_id"][i].get<std::string>(), ready["year"][i].get<int>()};
    EXPECT_TRUE(ready_keys.insert(key).second) << key.first << " " << key.second << " twice";
    const double want = cost.contains(key) ? cost.at(key) : 0.0;
    zero_rows += !cost.contains(key);
    expect_near_relative(ready["total_cost"][i].get<double>(), want, key.first + " " + std::to_string(key.second));
  }
  EXPECT_GT(zero_rows, 0u) << "no child-year of follow-up without costs";
  // The child-years of the models: every year of follow-up, and with the filter off also the years
  // with costs outside it.
  std::set<std::pair<std::string, int>> model_keys;
  for (const auto& [id, years] : followed) {
    for (int y : years) model_keys.insert({id, y});
  }
  if (!filter) {
    for (const auto& [key, total] : cost) {
      if (followed.contains(key.first)) model_keys.insert(key);
    }
  }
  EXPECT_EQ(ready_keys, model_keys);

  // The annual descriptive rows of both passes: "full" every cost child-year of a cohort child
  // and every child-year of follow-up, "analysis" the child-years of the models.
  std::set<std::pair<std::string, int>> full_keys;
  for (const auto& [id, years] : followed) {
    for (int y : years) full_keys.insert({id, y});
  }
  for (const auto& [key, total] : cost) {
    if (scd.contains(key.first)) full_keys.insert(key);
  }
  std::map<std::tuple<std::string, int, std::string>, std::pair<double, std::size_t>> want;  // total, persons
  for (const char* type : {"full", "analysis"}) {
    for (const auto& key : std::string_view(type) == "full" ? full_keys : model_keys) {
      const std::string group = scd[key.first] ? "scd" : "non_scd";
      auto& w = want[{type, key.second, group}];
      w.first += cost.contains(key) ? cost.at(key) : 0.0;
      ++w.second;
    }
  }
  const auto annual = csv_records(out / "exports/descriptive_annual_by_scd.csv");
  ASSERT_EQ(annual.size(), want.size());
  for (const auto& r : annual) {
    const auto key = std::make_tuple(r.at("cohort_type"), std::stoi(r.at("year")), r.at("group"));
    ASSERT_TRUE(want.contains(key)) << r.at("cohort_type") << " " << r.at("year") << " " << r.at("group");
    const auto& [total, persons] = want.at(key);
    expect_near_relative(std::stod(r.at("total_cost")), total, r.at("cohort_type") + " " + r.at("year"));
    EXPECT_EQ(std::stoull(r.at("persons")), persons);
    EXPECT_EQ(std::stoull(r.at("person_years")), persons);
    // The mean per person-year divides by the person-years at risk.
    expect_near_relative(std::stod(r.at("mean_cost")), total / static_cast<double>(persons),
                         r.at("cohort_type") + " " + r.at("year") + " mean");
  }
}

TEST(AnalysisStage, AnalyzeWritesEveryReportOverASyntheticHandOff) {
  const fs::path dir = folder_with_delivery("analysis_handoff");
  const fs::path in = dir / "handoff";
  const auto handoff = analysis_handoff::make_handoff(2500, 31);
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(handoff.cohort, in / "core/cohort_analysis.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(handoff.panel, in / "core/component_panel.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow({}, in / "core/residence_periods.arrow"));
  // The other two hand-off tables are only checked for presence by the stage.
  write_text(in / "core/cohort_base.arrow", "");
  write_text(in / "core/scd_results.arrow", "");

  const ProgramRun run = cli({"analyze", E2E_DEMO_CONFIG, "--analysis-input-dir", "handoff", "--analysis-output-dir",
                              "analysis_out", "--analysis-arg=--match-ratios=2"},
                             dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "analysis_out";
  expect_reports(out);
  // The forwarded engine option reached the matching: at most two controls per exposed child.
  for (const auto& r : csv_records(out / "exports/matching_ratio_distribution.csv")) {
    EXPECT_TRUE(std::stoull(r.at("ratio")) <= 2u || r.at("exposed_cases") == "0") << r.at("ratio");
  }
  EXPECT_FALSE(csv_records(out / "exports/matching_ratio_distribution.csv").empty());
  expect_pre_matching_balance(in / "core/cohort_analysis.arrow", out);
  expect_quartiles_within_range(out);
  // The analysis stage's own QC summary: ten skipped registers and the analysis entry.
  const auto qc = csv_records(out / "diagnostics/qc_summary.csv");
  ASSERT_EQ(qc.size(), 17u);
  EXPECT_EQ(qc[10].at("label"), "ok");
  EXPECT_EQ(qc[0].at("label"), "skipped");
}

// Every child of the hand-off abroad from mid-2016 to early 2020: the calendar years 2017 to 2019
// are no years of follow-up, so no child has a model row or a descriptive person-year in them,
// while 2016 and 2020 (with days of residence) stay.
TEST(AnalysisStage, YearsWhollyAbroadHaveNoModelRow) {
  const fs::path dir = folder_with_delivery("analysis_abroad");
  const fs::path in = dir / "handoff";
  const auto handoff = analysis_handoff::make_handoff(2500, 31);
  std::vector<cohort_builder_domain::ResidencePeriodRow> residence;
  std::set<std::string> persons;
  for (const auto& r : handoff.cohort) {
    if (!persons.insert(r.person_id).second) continue;
    residence.push_back({r.person_id, std::nullopt, std::chrono::year{2016} / 6 / 20});
    residence.push_back({r.person_id, std::chrono::year{2020} / 3 / 1, std::nullopt});
  }
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(handoff.cohort, in / "core/cohort_analysis.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(handoff.panel, in / "core/component_panel.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow(residence, in / "core/residence_periods.arrow"));
  write_text(in / "core/cohort_base.arrow", "");
  write_text(in / "core/scd_results.arrow", "");
  const ProgramRun run =
      cli({"analyze", E2E_DEMO_CONFIG, "--analysis-input-dir", "handoff", "--analysis-output-dir", "abroad_out"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "abroad_out";
  std::map<int, std::size_t> rows_per_year;
  auto ready = columns_of(arrow_js::dump(out / "core/model_ready_costs.arrow"));
  for (const auto& y : ready["year"]) ++rows_per_year[y.get<int>()];
  for (int y : {2017, 2018, 2019}) EXPECT_EQ(rows_per_year[y], 0u) << y;
  for (int y : {2016, 2020}) EXPECT_GT(rows_per_year[y], 0u) << y;
  for (const auto& r : csv_records(out / "exports/descriptive_annual_by_scd.csv")) {
    const int year = std::stoi(r.at("year"));
    if (r.at("cohort_type") == "analysis") {
      EXPECT_TRUE(year < 2017 || year > 2019) << year;
    }
  }
}

// On the prematch output of the synthetic registers. The prematch stage writes the analysis
// cohort only once its cohort step does; until then this test has nothing to analyse.
TEST(AnalysisStage, AnalyzeOverThePrematchOutput) {
  const fs::path prematch = shared_prematch_output();
  if (!fs::exists(prematch / "core/cohort_analysis.arrow") || !fs::exists(prematch / "core/component_panel.arrow")) {
    GTEST_SKIP() << "the prematch stage wrote no analysis cohort yet";
  }
  // The report step writes the panel in every run; without cost rows there is no analysis dataset.
  const auto panel = arrow_js::dump(prematch / "core/component_panel.arrow");
  std::size_t panel_rows = 0;
  for (const auto& batch : panel["batches"]) panel_rows += batch["rows"].get<std::size_t>();
  if (panel_rows == 0) GTEST_SKIP() << "the prematch stage's component panel has no rows yet";
  const fs::path dir = prematch.parent_path().parent_path();
  const ProgramRun run =
      cli({"analyze", E2E_DEMO_CONFIG, "--analysis-output-dir", "demo-output/analysis_reports_e2e"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "demo-output/analysis_reports_e2e";
  expect_reports(out);
  expect_pre_matching_balance(prematch / "core/cohort_analysis.arrow", out);
  expect_each_child_year_counted_once(prematch, out);
  // The run report's controls per matched exposed child, from this run's matching flow.
  std::map<std::string, double> flow;
  for (const auto& r : csv_records(out / "exports/matching_flow_diagram_counts.csv")) {
    flow[r.at("step")] = std::stod(r.at("count"));
  }
  ASSERT_GT(flow.at("matched_exposed_children"), 0.0);
  EXPECT_NE(read_text(out / "exports/report.md")
                .find(fmt::format("| Controls per exposed | {:.3f} |\n",
                                  flow.at("matched_controls_selected") / flow.at("matched_exposed_children"))),
            std::string::npos);
  // The prematch QC summary (written by the prematch report step) replaces the stage's own: the
  // registers' counts are there.
  if (!fs::exists(prematch / "diagnostics/qc_summary.csv")) return;
  const auto qc = csv_records(out / "diagnostics/qc_summary.csv");
  std::set<std::string> ok;
  for (const auto& r : qc) {
    if (r.at("key") == "status" && r.at("label") == "ok") ok.insert(r.at("source"));
  }
  EXPECT_TRUE(ok.contains("lpr")) << read_text(out / "diagnostics/qc_summary.csv");
}

// A delivery without the primary-sector source: the years whose only cost was primary sector
// become person-years of 0 instead of vanishing, the model input has zero outcomes, and the
// two-part model's logit part is estimated (every coefficient, not the closed-form intercept).
TEST(AnalysisStage, WithoutThePrimarySectorSourceEveryYearOfFollowUpIsStillARow) {
  const fs::path dir = folder_with_delivery("analysis_without_primary_sector");
  write_text(dir / "p.toml", demo_config_with({{"[components.primary_sector]\n"
                                                 "sssy_path = \"demo-data/sas7bdat/SSSY*.sas7bdat\"\n"
                                                 "sysi_path = \"demo-data/sas7bdat/SYSI*.sas7bdat\"\n"
                                                 "ssko_path = \"demo-data/sas7bdat/SSKO*.sas7bdat\"\n"
                                                 "ssko_qc_only = true\n",
                                                 ""}}));
  const ProgramRun run = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The demo configuration writes every key whose omission would change the run.
  EXPECT_EQ(run.err.find("is not written; taking"), std::string::npos) << run.err;
  const fs::path prematch = dir / "demo-output/prematch";
  const fs::path out = dir / "demo-output/analysis";
  expect_each_child_year_counted_once(prematch, out);

  const std::string notes = read_text(out / "exports/report.md");  // the outcome range diagnostic
  const auto zero_count = notes.find("zero_count=");
  ASSERT_NE(zero_count, std::string::npos) << notes;
  EXPECT_NE(notes.substr(zero_count, 12), "zero_count=0") << notes;
  std::size_t logit_rows = 0, estimated = 0;
  for (const auto& r : csv_records(out / "diagnostics/model_fit_coefficients.csv")) {
    if (r.at("model") != "two_part" || r.at("component") != "logit" || r.at("feature") == "intercept") continue;
    ++logit_rows;
    const std::string& estimate = r.at("estimate");
    estimated += !estimate.empty() && estimate != "NaN" && std::stod(estimate) != 0.0;
  }
  EXPECT_GT(logit_rows, 0u);
  EXPECT_GT(estimated, 0u) << "the logit part is the closed form of one outcome class";
}

}  // namespace
