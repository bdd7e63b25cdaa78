// The analysis stage's run report and plots end to end: `run-all` of the demo configuration with
// its plots, on the shared delivery and on one of another seed. The report's analysis,
// model-ready, model-fit and descriptive lines are checked against the files they come from; a
// model fit that fails says why; the plot document reads as a reader needs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// run-all of config/demo.toml with config/demo_plots.toml in `dir`.
void run_all_with_plots(const fs::path& dir) {
  const ProgramRun run = run_all_as_the_demo(dir);
  ASSERT_EQ(run.status, 0) << run.err;
}

// The folder of a run-all on the shared delivery, made once.
const fs::path& demo_run() {
  static const fs::path dir = [] {
    const fs::path d = folder_with_delivery("analysis_report_demo");
    run_all_with_plots(d);
    return d;
  }();
  return dir;
}

std::uint64_t n(const std::string& s) { return std::stoull(s); }

// The first match's groups of `pattern` in `text`; fails the test when there is none.
std::smatch find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern;
  return m;
}

// The analysis report of a run-all against the tables it states.
void expect_analysis_report_restates_its_files(const fs::path& dir) {
  const fs::path out = dir / "demo-output/analysis";
  const std::string md = read_text(out / "exports/report.md");

  const std::uint64_t dataset = column_texts(out / "core/analysis_dataset.arrow", "person_id").size();
  const std::uint64_t model_ready = column_texts(out / "core/model_ready_costs.arrow", "person_id").size();
  const std::vector<std::string> panel = column_texts(out / "core/component_panel.arrow", "person_id");
  const auto cohort = column_texts(dir / "demo-output/prematch/core/cohort_analysis.arrow", "person_id");
  const std::set<std::string> cohort_persons(cohort.begin(), cohort.end());
  std::uint64_t missing_context = 0;
  for (const auto& p : panel) missing_context += !cohort_persons.contains(p);
  std::uint64_t descriptive = 0;
  for (const auto& entry : fs::directory_iterator(out / "exports")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("descriptive_") && name.ends_with("_by_scd.csv"))
      descriptive += csv_table(entry.path()).size();
  }
  const std::uint64_t qc_rows = csv_table(out / "diagnostics/qc_summary.csv").size();
  ASSERT_GT(dataset, 1000u);
  ASSERT_GT(model_ready, 100u);
  ASSERT_GT(descriptive, 0u);

  // What the fit did, as the report says it; checked against the model-ready table below.
  const auto used_line = find(md, "- Model fit rows used: ([0-9]+) / ([0-9]+)\n");
  const std::uint64_t used = n(used_line[1]);
  const auto skipped_line = find(md, "\\| Model fit rows skipped \\| ([0-9]+) \\|\n");
  const std::uint64_t skipped = n(skipped_line[1]);
  const auto estimates = find(md, "\\| Model-based adjusted estimates \\| ([^\n]*) \\|\n");
  const bool failed = std::string(estimates[1]).starts_with("not available (model fitting failed: ");
  if (failed || used == 0) {
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(skipped, model_ready);
  } else {
    EXPECT_EQ(estimates[1], "available");
    EXPECT_LE(used + skipped, model_ready);
  }

  EXPECT_THAT(md, HasSubstr(fmt::format("## Pipeline Snapshot\n\n- Analysis dataset rows: {0} (matched component rows: "
                                        "{0})\n- Model-ready rows: {1}\n- Model fit rows used: {2} / {1}\n"
                                        "- Descriptive rows: {3}\n- QC rows: {4}\n\n",
                                        dataset, model_ready, used, descriptive, qc_rows)));
  // Item 6: the dataset's counters, the panel rows it was built from.
  const auto filters = find(md,
                            "\\| Analysis dataset filters \\| ([0-9]+) \\| missing_context=([0-9]+) missing_cohort=0 "
                            "skipped_follow_up=([0-9]+) \\|\n");
  EXPECT_EQ(n(filters[2]), missing_context);
  EXPECT_EQ(n(filters[1]), missing_context + n(filters[3]));
  EXPECT_THAT(
      md, HasSubstr(fmt::format("| Pipeline Stage | Rows | Notes |\n| --- | --- | --- |\n"
                                "| Analysis dataset (long) | {0} | component_rows={1} matched_component_rows={0} |\n",
                                dataset, panel.size())));
  EXPECT_THAT(md, HasSubstr(fmt::format("| Model-ready dataset | {} | one row per person-year in wide panel |\n"
                                        "| Model fit input rows used | {} | skipped={} |\n",
                                        model_ready, used, skipped)));
  // Items 10 and 12.
  EXPECT_THAT(md, HasSubstr(fmt::format("| Analysis dataset | {} | rows |\n| Model-ready dataset | {} | rows |\n"
                                        "| Model rows used | {} | rows |\n",
                                        dataset, model_ready, used)));
  EXPECT_THAT(md, HasSubstr(fmt::format("| Model fit rows used/total | {}/{} |\n| Model fit rows skipped | {} |\n",
                                        used, model_ready, skipped)));
  EXPECT_THAT(md,
              HasSubstr(fmt::format("| Row retention into model fit | {:.2f}% |\n| Feature count in design matrix | ",
                                    100.0 * double(used) / double(model_ready))));

  // The run manifest's analysis, components and models steps list the files of their sections.
  const Json manifest = Json::parse(read_text(out / "run_manifest.json"));
  std::map<std::string, Json> steps;
  for (const auto& s : manifest["steps"]) steps[s["name"]] = s;
  const Json& analysis = steps["analysis"];
  EXPECT_EQ(analysis["status"], "completed");
  std::set<std::string> outputs;
  for (const auto& o : analysis["outputs"]) outputs.insert(o.get<std::string>());
  for (const char* f : {"core/analysis_dataset.arrow", "supplemental/analysis_dataset_wide.arrow",
                        "diagnostics/qc_summary.csv", "exports/descriptive_annual_by_scd.csv"}) {
    EXPECT_TRUE(outputs.contains(f)) << f;
  }
  EXPECT_EQ(analysis["counters"]["analysis_dataset"]["rows"], dataset);
  EXPECT_EQ(analysis["counters"]["analysis_dataset"]["missing_context_rows"], missing_context);
  EXPECT_EQ(steps["components"]["outputs"],
            Json::array({"core/component_panel.arrow", "diagnostics/component_coverage.csv",
                         "diagnostics/cost_validation.csv"}));
  EXPECT_EQ(steps["models"]["outputs"][0], "core/model_ready_costs.arrow");
  EXPECT_EQ(steps["models"]["counters"]["model_fit"]["input_rows"], model_ready);
}

TEST(AnalysisReport, StatesTheAnalysisAndModelSectionsFromTheirFiles) {
  expect_analysis_report_restates_its_files(demo_run());

  // A delivery of another seed and size.
  const fs::path dir = scratch_dir("analysis_report_seed23");
  const ProgramRun generated =
      run_program(E2E_SYNTH_REGISTERS,
                  {"--out", "demo-data", "--persons", "1500", "--formats", "sas7bdat", "--seed", "23", "--quiet"}, dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
  run_all_with_plots(dir);
  expect_analysis_report_restates_its_files(dir);
}

// The analysis report's censoring counts are those of the analysis cohort it read (the hand-off's
// "cohort_analysis.arrow", read with apache-arrow), not the censoring table's, which also censors
// the rows of children who left and came back.
TEST(AnalysisReport, CensoringCountsAreThoseOfTheAnalysisCohort) {
  const fs::path dir = demo_run();
  const fs::path cohort = dir / "demo-output/prematch/core/cohort_analysis.arrow";
  const auto died = column_texts(cohort, "death_date");
  const auto left = column_texts(cohort, "emigration_date");
  const auto reason = column_texts(cohort, "censor_reason");
  std::size_t deaths = 0, emigrations = 0;
  for (std::size_t i = 0; i < reason.size(); ++i) {
    deaths += !died[i].empty() || reason[i] == "Death";
    emigrations += !left[i].empty() || reason[i] == "Emigration";
  }
  std::size_t table_emigrations = 0;
  for (const auto& r : csv_table(dir / "demo-output/prematch/diagnostics/cohort_censoring.csv"))
    table_emigrations += r.at("censor_reason") == "Emigration";
  // The demo's cohort holds children who left and came back: the two counts differ.
  ASSERT_NE(table_emigrations, emigrations);

  const std::string md = read_text(dir / "demo-output/analysis/exports/report.md");
  EXPECT_THAT(md, HasSubstr(fmt::format("| Censored due to death | {} | analysis cohort rows | ", deaths)));
  EXPECT_THAT(md, HasSubstr(fmt::format("| Censored due to emigration | {} | analysis cohort rows | ", emigrations)));
  EXPECT_THAT(md, HasSubstr(fmt::format("| Death censoring | {} analysis cohort rows |\n"
                                        "| Emigration censoring | {} analysis cohort rows |\n",
                                        deaths, emigrations)));
  EXPECT_THAT(md, Not(HasSubstr(fmt::format("| Censored due to emigration | {} |", table_emigrations))));
}

TEST(AnalysisReport, AFailedModelFitSaysWhyEstimatesAreMissing) {
  const fs::path dir = demo_run();
  // More cross-validation folds than the delivery has model rows cannot compare the models: a value
  // a larger delivery could take, so the fit fails naming the setting rather than the run.
  write_text(dir / "fit_fails.toml", read_text(E2E_DEMO_CONFIG) + "\n[models]\ncv_folds = 1000000000\n");
  const ProgramRun run = e2e::cli({"analyze", "fit_fails.toml", "--analysis-output-dir", "demo-output/fit_fails"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto warning = find(run.err, "Model fitting failed; continuing without model-fit artifacts: ([^\n]*)\n");
  EXPECT_THAT(warning[1].str(), HasSubstr("(models.cv_folds = 1000000000, "));
  const std::string md = read_text(dir / "demo-output/fit_fails/exports/report.md");
  EXPECT_THAT(md,
              HasSubstr(fmt::format("| Model-based adjusted estimates | not available (model fitting failed: {}) |\n",
                                    warning[1].str())));
  EXPECT_THAT(md, HasSubstr("- Model fit rows used: 0 / "));
}

// Unpenalised, the logit part of the demo delivery has no finite maximum (diagnosis groups
// without a year free of costs): the run names the columns once, every such group's indicator
// among them, their standard errors and z values are NaN, and the model table's note and the
// report say the estimates are no maxima.
TEST(AnalysisReport, AnUnpenalisedLogitWithoutAFiniteMaximumNamesItsColumns) {
  const fs::path dir = demo_run();
  write_text(dir / "unpenalised.toml",
             read_text(E2E_DEMO_CONFIG) +
                 "\n[models]\nmodel_selection_source = \"cv\"\nmodel_selection_metric = \"rmse\"\n"
                 "[models.regularization]\ntype = \"none\"\nlambda = 0.0\nalpha = 0.0\nexclude_intercept = true\n");
  const ProgramRun run =
      e2e::cli({"analyze", "unpenalised.toml", "--analysis-output-dir", "demo-output/unpenalised"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto warning =
      find(run.err, "two-part fit: the logit part has no finite maximum \\(separation\\) in the design columns ([^;]*);");
  ASSERT_FALSE(warning.empty()) << run.err;
  // Column names may hold ", " themselves: a feature is named when it stands between separators.
  const std::string list = ", " + warning[1].str() + ", ";
  const auto is_listed = [&](const std::string& feature) {
    return list.find(", " + feature + ", ") != std::string::npos;
  };
  // Once, however often the model is refitted.
  std::size_t times = 0;
  for (auto at = run.err.find("has no finite maximum"); at != std::string::npos;
       at = run.err.find("has no finite maximum", at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << run.err;

  const fs::path out = dir / "demo-output/unpenalised";
  // The diagnosis groups all of whose person-years have a cost (read with apache-arrow).
  std::map<std::string, bool> every_year_costs;
  {
    const auto groups = column_texts(out / "core/model_ready_costs.arrow", "diagnosis_group");
    const auto costs = column_texts(out / "core/model_ready_costs.arrow", "total_cost");
    for (std::size_t i = 0; i < groups.size(); ++i) {
      auto [it, fresh] = every_year_costs.try_emplace(groups[i], true);
      it->second = it->second && std::stod(costs[i]) > 0.0;
    }
  }
  std::size_t nan_rows = 0, separated_groups = 0;
  for (const auto& r : csv_table(out / "diagnostics/model_fit_coefficients.csv")) {
    if (r.at("model") != "two_part" || r.at("component") != "logit") continue;
    const bool is_named = is_listed(r.at("feature"));
    if (r.at("feature").starts_with("diagnosis_") && r.at("estimate") != "NaN" &&
        every_year_costs.at(r.at("feature").substr(10))) {
      EXPECT_TRUE(is_named) << r.at("feature") << ": every person-year of the group has a cost";
      ++separated_groups;
    }
    const bool nan_se = r.at("std_error") == "NaN" || r.at("std_error").empty();
    if (r.at("estimate") == "NaN") continue;  // an aliased column
    EXPECT_EQ(nan_se, is_named) << r.at("feature") << " " << r.at("std_error");
    if (is_named) {
      EXPECT_TRUE(r.at("z_value") == "NaN" || r.at("z_value").empty()) << r.at("feature");
      ++nan_rows;
    }
  }
  EXPECT_GT(separated_groups, 1u);
  EXPECT_GT(nan_rows, separated_groups);  // the exposure too
  // Every name in the warning is a column with NaN standard errors: none is left over.
  std::string rest = list;
  for (const auto& r : csv_table(out / "diagnostics/model_fit_coefficients.csv")) {
    if (r.at("model") != "two_part" || r.at("component") != "logit" || !is_listed(r.at("feature"))) continue;
    rest.erase(rest.find(", " + r.at("feature") + ", "), r.at("feature").size() + 2);
  }
  EXPECT_EQ(rest, ", ") << list;
  EXPECT_THAT(read_text(out / "exports/report.md"),
              HasSubstr("| Logit part separation | Separation in the logit part of two_part: no finite maximum for "));
}

TEST(AnalysisReport, PlotsShowGroupsAxesInDkkAndALovePlotWithFewDecimals) {
  const fs::path pdf = demo_run() / "demo-output/analysis/exports/descriptive_plots.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  const ShellRun text = run_shell("pdftotext " + shell_quote(pdf.string()) + " -");
  ASSERT_EQ(text.status, 0);
  for (const char* wanted : {"SCD", "non-SCD", "Mean cost per person (DKK)", "Total cost (DKK)", "Calendar year",
                             "love plot", "Absolute standardised mean difference", "Before matching"}) {
    EXPECT_THAT(text.out, HasSubstr(wanted));
  }
  std::smatch m;
  EXPECT_FALSE(std::regex_search(text.out, m, std::regex("[0-9][.,][0-9]{3}"))) << m.str();
}

// A value as the plot document prints it: at most two decimals, trailing zeros dropped, the
// digits grouped by threes (a narrow space in the document, a space in its text).
std::string plotted(double v) {
  std::string s = fmt::format("{:.2f}", v);
  while (s.ends_with('0')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  const std::size_t point = std::min(s.find('.'), s.size());
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && i < point && (point - i) % 3 == 0) out += ' ';
    out += s[i];
  }
  return out;
}

TEST(AnalysisReport, AgeBandPageShowsTotalCostOverPersonYearsPooledOverTheYears) {
  const fs::path out = demo_run() / "demo-output/analysis";
  const ShellRun text = run_shell("pdftotext " + shell_quote((out / "exports/descriptive_plots.pdf").string()) + " -");
  ASSERT_EQ(text.status, 0);
  std::string page = text.out;
  for (std::size_t at; (at = page.find("\u202F")) != std::string::npos;) page.replace(at, 3, " ");
  const auto from = page.find("Mean cost by age band");
  ASSERT_NE(from, std::string::npos);
  page = page.substr(from);

  // Band and group -> (total cost, person-years) over the years, of the cohort the page plots.
  // A pool over a year with 5 person-years or fewer would give that cell back: shown as ***.
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> pooled;
  std::set<std::pair<std::string, std::string>> hidden;
  for (const auto& row : csv_table(out / "exports/descriptive_ageband_by_scd.csv")) {
    if (row.at("cohort_type") != "full") continue;
    auto& [total, years] = pooled[{row.at("age_band"), row.at("group")}];
    total += std::stod(row.at("total_cost"));
    years += std::stod(row.at("person_years"));
    if (std::stod(row.at("person_years")) <= 5.0) hidden.insert({row.at("age_band"), row.at("group")});
  }
  ASSERT_FALSE(pooled.empty());
  for (const auto& [key, sums] : pooled) {
    if (sums.second <= 0.0) continue;
    if (hidden.contains(key)) {
      EXPECT_THAT(page, Not(HasSubstr(plotted(sums.first / sums.second)))) << key.first << " " << key.second;
    } else {
      EXPECT_THAT(page, HasSubstr(plotted(sums.first / sums.second))) << key.first << " " << key.second;
    }
  }
}

}  // namespace
}  // namespace e2e
