// The Markdown run report: the text built from a small run directory (header, snapshot, STROBE
// items, hospital-drug and model-fit tables), its failures (a configuration file changed during
// the run, an unreadable model-fit table), the blank-line pass, number formats and file lookups.
#include "pipeline_runner/run_report/report_md.hpp"
#include "pipeline_runner/run_report/run_summary.hpp"
#include "pipeline_runner/run_report/strobe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "artifact_registry/artifact_registry.hpp"
#include "platform/digest/digest.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "support/scratch.hpp"

namespace pipeline_runner::run_report {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Takes the path from the artifact registry, so a fixture table lands in the folder where the
// report code looks it up. Tables whose place the tests spell out themselves, such as those under
// "exports/", are joined to the directory by hand instead.
fs::path placed(const fs::path& dir, std::string_view name) {
  return artifact_registry::artifact_output_path(dir, name);
}

// Whole seconds since the epoch, the unit of "started_unix_seconds" in the manifest, so a test can
// place an attempt's start relative to the files it has just written.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A stage manifest naming the configuration file, its digest and the attempt's start.
void write_manifest(const fs::path& dir, const fs::path& config, std::string_view digest, std::uint64_t started) {
  // The digest is the caller's and is not computed from the file, so a test can record one that
  // does not match. The paths go into the JSON unescaped: a quote or backslash in the scratch path
  // would make the manifest malformed. The doubled braces are how fmt prints a single literal
  // brace.
  write_text(dir / "prematch_manifest.json",
             fmt::format(R"({{"config_sha256": "{}", "config_path": "{}", "output_dir": "{}",
                              "execution": {{"started_unix_seconds": {}}}, "status": "running"}})",
                         digest, config.string(), dir.string(), started));
}

// The ratios are out of order and hold 2 twice, and the report must print them as "4, 3, 2". No
// follow-up length is set, so the "Follow-up years | 10" row comes from a default. The text starts
// with a newline, which belongs to the digested bytes. One test inserts lines before "[cohort]",
// so that heading has to stay.
constexpr std::string_view kConfig = R"(
[analysis]
match_ratios = [2, 4, 2, 3]
match_caliper_days = 14

[cohort]
require_full_baseline = false
baseline_years = 3
)";

// A run directory whose tables hold small, checkable numbers.
fs::path fixture_run(const std::string& name) {
  // The name picks the scratch directory, so each test passes its own and does not read another
  // test's tables.
  const fs::path dir = scratch_dir(name);
  const fs::path config = dir / "pipeline.toml";
  write_text(config, kConfig);
  // The digest covers the same bytes that were just written, so the check for a changed
  // configuration passes. A start of 0 lies before the write time of the tables, so the model
  // files count as this attempt's own.
  write_manifest(dir, config, platform::digest::sha256_hex(kConfig), 0);
  // Five children in ten snapshot rows. p3 emigrated and is not resident at its later snapshot,
  // p4 never is, p5 only at its later one; "cohort_table.csv" holds the eligible rows.
  write_text(placed(dir, "cohort_censoring.csv"),
             "person_id,index_date,eligible_resident,death_date,emigration_date,censor_date,censor_reason\n"
             "p1,2015-03-01,true,,,,None\n"
             "p2,2014-12-31,true,2016-05-05,,2016-05-05,Death\n"
             "p3,2014-12-31,true,,2015-01-01,2015-01-01,Emigration\n"
             "p4,2014-12-31,false,,,,None\n"
             "p5,2014-12-31,false,,,,None\n"
             "p1,2015-03-01,true,,,,None\n"
             "p2,2015-12-31,true,2016-05-05,,2016-05-05,Death\n"
             "p3,2015-12-31,false,,2015-01-01,2015-01-01,Emigration\n"
             "p5,2015-12-31,true,,,,None\n"
             "p2,2016-12-31,true,2016-05-05,,2016-05-05,Death\n");
  // One row for each of the seven censoring rows marked eligible, with the exposure flags that the
  // censoring table lacks: p1 is exposed, p2, p3 and p5 are not. p4 has no row here and still
  // counts among the five children.
  write_text(placed(dir, "cohort_table.csv"),
             "person_id,exposed,unexposed,eligible_resident,censor_reason,emigration_date\n"
             "p1,true,false,true,,\n"
             "p2,false,true,true,Death,\n"
             "p3,false,true,true,,2015-01-01\n"
             "p1,true,false,true,,\n"
             "p2,false,true,true,Death,\n"
             "p5,false,true,true,,\n"
             "p2,false,true,true,Death,\n");
  // Five selected controls over two matched exposed children give the 2.500 controls per exposed
  // checked in item 9. The same two figures appear as treated=2, control=5 in item 7.
  write_text(dir / "exports/matching_flow_diagram_counts.csv",
             "step,count,note\nsource_cohort_unique_children,5,\nmatched_exposed_children,2,x\n"
             "matched_controls_selected,5,\n");
  // 12.5 and 13.5 both lie halfway between two integers and are exact in binary, so they show
  // which way ties round. Each source carries a single key; the partner figure in its report row
  // has to print as NA.
  write_text(placed(dir, "qc_summary.csv"),
             "source,key,value,label\nvnds,events,12.5,\nlpr,contacts,13.5,\nscd_summary,scd_people,3,\n");
  // There is no metric for a missing diagnosis_group, and the report is expected to print 0 for
  // it, not NA.
  write_text(placed(dir, "cohort_diagnostics.csv"), "metric,value\nmissing_exposure_date,3\nmissing_severity,2\n");
  // The "matched" row of 2019 must be left out of the analysis figures. If it were counted, the
  // year span would start at 2019 and the cumulative SCD cost would be 1901.50 instead of 1900.50.
  write_text(dir / "exports/descriptive_annual_by_scd.csv",
             "cohort_type,year,group,persons,person_years,total_cost\n"
             "analysis,2020,scd,10,9.5,1000\n"
             "analysis,2020,non_scd,40,38,2000\n"
             "analysis,2021,scd,8,7.5,900.5\n"
             "analysis,2021,non_scd,42,40,2100\n"
             "matched,2019,scd,1,1,1\n");
  // 2021 stands before 2020, so the report has to sort the years. The total_cost row checks that
  // the mean-cost table picks its rows by metric.
  write_text(dir / "exports/descriptive_gap_by_scd.csv",
             "cohort_type,year,metric,exposed_value,unexposed_value,diff,ratio\n"
             "analysis,2021,mean_cost_per_person,112.5625,50,62.5625,2.25125\n"
             "analysis,2020,mean_cost_per_person,100,50,50,2\n"
             "analysis,2020,total_cost,1,1,0,1\n");
  // "Old" exists only for 2020. The component table shows the latest year, 2021, so this row must
  // not appear there, yet it still counts in the component_gap row count of 3.
  write_text(dir / "exports/descriptive_component_gap_by_scd.csv",
             "cohort_type,year,component,exposed_total,unexposed_total,diff,ratio\n"
             "analysis,2020,Old,1,1,99,1\n"
             "analysis,2021,Healthcare,300,100,200,3\n"
             "analysis,2021,Pharma,10,30,-20,0.3333\n");
  // The second record has three fields under a two-column header. This table is only counted, and
  // the count must be 2, so a record of the wrong width is neither dropped nor an error.
  write_text(dir / "exports/descriptive_ageband_by_scd.csv", "a,b\n1,2\n3,4,5\n");
  // Category 2 comes before 1 and has no treated value, which exercises both the sorting and the
  // NA cells. The last row has an empty category and the non-numeric value "x"; it must neither
  // add a third category nor make the report fail. The age SMD is negative so that the maximum has
  // to be taken over absolute values.
  write_text(dir / "exports/table1_presentation.csv",
             "variable,category,group,statistic,value\n"
             "age_at_index_years,,control,mean,3.5\n"
             "age_at_index_years,,treated,mean,4.25\n"
             "age_at_index_years,,treated,smd_vs_reference,-0.25\n"
             "sex,2,control,proportion,0.5\n"
             "sex,1,control,proportion,0.5\n"
             "sex,1,treated,proportion,0.4\n"
             "sex,1,treated,smd_vs_reference,0.25\n"
             "sex,,treated,n_missing,x\n");
  write_text(placed(dir, "model_fit_cv_ranking.csv"),
             "model,rmse,mae,rmsle,r2,deviance\ntwo_part,1.5,1,0.5,0.25,10\ntweedie,2,1,0.5,0.2,11\n");
  // The in_sample row has the lowest RMSE, 0.1, and would take first place if the source were not
  // filtered to cv. Healthcare and Rehab tie at 0.5, so their order in the report shows that ties
  // keep the file order.
  write_text(placed(dir, "model_fit_components.csv"),
             "component,source,model,total_rows,rows_used,rmse,mae,rmsle,r2,deviance\n"
             "Healthcare,cv,two_part,10,10,0.5,0.4,0.3,0.2,1\n"
             "Pharma,in_sample,two_part,10,10,0.1,0.1,0.1,0.1,1\n"
             "Pharma,cv,tweedie,10,10,0.25,0.2,0.1,0.5,1\n"
             "Rehab,cv,lognormal,10,10,0.5,0.6,0.7,0.8,1\n");
  return dir;
}

// The figures that reach the report from the caller and not from files. They are chosen to be
// checkable: population counts 5 and 7 give two tables and a total of 12, and 8 rows used of 10
// give a retention of 80.00%. Source mode and profile are not set here, so "build" and "default"
// in the header are defaults.
ReportMdRequest fixture_request() {
  ReportMdRequest r;
  r.study_name = "Fixture study";
  r.population = ReportMdRequest::Population{{5, 7}};
  r.scd = ReportMdRequest::Scd{3, 4};
  // In order: total rows 10, used 8, skipped 2, design-matrix features 5, the notes printed in
  // item 12, and no failure text.
  r.model_fit = ReportMdRequest::ModelFit{
      10,          8, 2, 5, {"Recommended model (cv/rmse): two_part", "Skipped 2 rows with non-finite total costs."},
      std::nullopt};
  r.hospital_drugs = ReportMdRequest::HospitalDrugs{100, 1, 2, 40};
  return r;
}

TEST(RunReportMd, WritesHeaderSnapshotAndStrobeItemsFromTheRunFiles) {
  const fs::path dir = fixture_run("report_md_fixture");
  // The two absent optionals must print as empty cells, not as NA, and the share 0.1234 as 12.34%.
  std::vector<HospitalDrugProductSummary> products{{"P123", std::nullopt, std::nullopt, 10.5, 0.1234, 3}};
  ASSERT_TRUE(write_report_md(dir, fixture_request(), products, std::nullopt));
  const std::string md = read_text(dir / "exports/report.md");

  // A prefix match, unlike the substring checks that follow: it also fixes the order of the
  // opening sections and the blank lines between them.
  EXPECT_TRUE(
      md.starts_with("# Varnak Pipeline Report\n\nStudy: Fixture study\n\n- Source mode: `build`\n"
                     "- Profile ID: `default`\n\n## Pipeline Snapshot\n\n"
                     "- Population tables: 2 (total unique-person counts across tables: 12)\n"
                     "- SCD diagnosed people: 3 (total diagnoses: 4)\n"
                     "- Model fit rows used: 8 / 10\n\n## STROBE Items 5-17 (Run-Derived)\n\n"))
      << md;
  // Item 5: year span from the analysis rows only; settings from the configuration file.
  EXPECT_THAT(md, HasSubstr("| Source mode | build |\n| Analysis year span | 2020-2021 |\n| Baseline years | 3 |\n"
                            "| Full baseline required | false |\n| Follow-up years | 10 |\n"
                            "| Match caliper (days) | 14 |\n| Match ratio fallback sequence | 4, 3, 2 |\n"));
  // Item 6: rows over all ten cohort rows; exposed and unexposed children eligible by their last
  // row (p1; p2 and p5, not p3) over the five children.
  EXPECT_THAT(md, HasSubstr("| Metric | Count | Unit | Share of total cohort |\n| --- | --- | --- | --- |\n"
                            "| Cohort rows | 10 | rows | 100.00% |\n| Eligible residents | 7 | rows | 70.00% |\n"
                            "| Exposed (eligible) | 1 | children | 20.00% |\n"
                            "| Unexposed (eligible) | 2 | children | 40.00% |\n"
                            "| Not eligible resident | 3 | rows | 30.00% |\n"
                            "| Censored due to death | 3 | rows | 30.00% |\n"
                            "| Censored due to emigration | 2 | rows | 20.00% |\n"));
  EXPECT_THAT(md, HasSubstr("| Model fit input rows used | 8 | skipped=2 |\n"));
  // Item 7: Table 1 categories in byte order, a treated value missing shows NA.
  EXPECT_THAT(md, HasSubstr("| Exposure indicator | treated/control group | treated=2, control=5 |\n"));
  // The two categories are "1" and "2"; the n_missing row with its blank category is not one of
  // them.
  EXPECT_THAT(md, HasSubstr("| Predictor | sex | categories=2 |\n"));
  EXPECT_THAT(md, HasSubstr("| Diagnosis coding | diagnosis_group / severity | missing diagnosis_group=0, missing "
                            "severity=2 |\n"));
  EXPECT_THAT(md, HasSubstr("| sex | 1 | 0.5000 | 0.4000 | 0.2500 |\n| sex | 2 | 0.5000 | NA | NA |\n"));
  // Item 8: QC values with 0 decimals, ties to even.
  EXPECT_THAT(md, HasSubstr("| VNDS | events=12 | people=NA |\n"));
  EXPECT_THAT(md, HasSubstr("| LPR | contacts=14 | episodes=NA |\n"));
  // The request says 3 people and 4 diagnoses, yet diagnoses is NA here. This row is filled from
  // the QC table, which has scd_people and no diagnosis count, while the snapshot takes its
  // figures from the request.
  EXPECT_THAT(md, HasSubstr("| SCD | diagnoses=NA | people=3 |\n"));
  EXPECT_THAT(md, HasSubstr("| No extra register-level quality rows in this stage report | NA |\n"));
  // Item 9: 5 controls for 2 matched exposed children; 5 censored rows over 7 eligible rows; the
  // rates over eligible children (p2 died; p3, who emigrated, is no longer eligible).
  EXPECT_THAT(md, HasSubstr("| Controls per exposed | 2.500 |\n| Any censoring share | 71.43% |\n"
                            "| Death censoring rate (exposed vs unexposed) | 0.00% vs 50.00% |\n"
                            "| Emigration censoring rate (exposed vs unexposed) | 0.00% vs 0.00% |\n"
                            "| Max absolute SMD (age_at_index_years) | 0.250 |\n| Max absolute SMD (sex) | 0.250 |\n"
                            "| Max absolute SMD (region) | NA |\n"));
  // The sign is kept here although the maxima above are absolute. A row with a category is
  // labelled "variable:category", and one without a category by the variable alone.
  EXPECT_THAT(md, HasSubstr("| Largest absolute SMD rows | SMD |\n| --- | --- |\n| age_at_index_years | -0.250 |\n"
                            "| sex:1 | 0.250 |\n"));
  // Items 10 and 11.
  EXPECT_THAT(md, HasSubstr("| Cohort table | 5 | persons |\n| Eligible residents | 3 | persons |\n"));
  // The totals are the sums of both groups, 10 + 40 and 8 + 42. They stay at 50 in both years,
  // which is why item 13 shows a change of 0 and 0.00%.
  EXPECT_THAT(md, HasSubstr("| 2020 | 10 | 40 | 50 |\n| 2021 | 8 | 42 | 50 |\n"));
  // Treated mean 4.25 minus control mean 3.5, both from Table 1.
  EXPECT_THAT(md, HasSubstr("| Age mean difference (treated-control) | 0.75 |\n"));
  // Item 12: settings, diagnostics, model-fit notes; the workflow row names no run.
  EXPECT_THAT(md, HasSubstr("| Matching caliper (days) | 14 |\n| Matching ratio sequence | 4, 3, 2 |\n"
                            "| Follow-up years | 10 |\n| Baseline years | 3 |\n| Bootstrap iterations | none run |\n"
                            "| Missing exposure_date entries | 3 |\n| Death censoring | 3 rows |\n"
                            "| Emigration censoring | 2 rows |\n| Model fit rows used/total | 8/10 |\n"
                            "| Model fit rows skipped | 2 |\n"
                            "| Model selection note | Recommended model (cv/rmse): two_part |\n"));
  EXPECT_THAT(md, HasSubstr("| Row retention into model fit | 80.00% |\n| Feature count in design matrix | 5 |\n"
                            "| Rows skipped for non-finite outcome | 2 |\n"));
  // The fixture has no MTP summary file, so the workflow row falls back to this text. The match
  // starts at the cell's own bar and does not depend on the row's label.
  EXPECT_THAT(md, HasSubstr("| not available in this run |\n"));
  // Item 13.
  EXPECT_THAT(md, HasSubstr("| 2020\u21922021 | 0 | 0.00% |\n"));
  // Item 15: the gap rows sorted by year, printed as read.
  EXPECT_THAT(md, HasSubstr("| 2020 | 100.00 | 50.00 | 50.00 | 2.000 |\n| 2021 | 112.56 | 50.00 | 62.56 | 2.251 |\n"));
  // Computed from the annual table, 900.5 - 2100. The gap table has a total_cost row only for
  // 2020, and its difference is 0, so the figure cannot come from there.
  EXPECT_THAT(md, HasSubstr("| 2021 | 900.50 | 2100.00 | -1199.50 |\n"));
  // Item 16: cumulative costs of the analysis rows.
  EXPECT_THAT(md, HasSubstr("| Cumulative SCD total cost | 1900.50 |\n| Cumulative non-SCD total cost | 4100.00 |\n"
                            "| Cumulative total cost difference | -2199.50 |\n| Cumulative total cost ratio | 0.464 |\n"
                            "| Mean cost per person-year (SCD) | 111.79 |\n"
                            "| Mean cost per person-year (non-SCD) | 52.56 |\n"
                            "| Model-based adjusted estimates | available |\n"));
  // Item 17: row counts (a record with a field too many still counts), the latest year only.
  EXPECT_THAT(md, HasSubstr("| ageband | 2 |\n| component_gap | 3 |\n"));
  EXPECT_THAT(md, HasSubstr("| Healthcare | 300.00 | 100.00 | 200.00 | 3.000 |\n"
                            "| Pharma | 10.00 | 30.00 | -20.00 | 0.333 |\n"));
  // The bars around the name keep the check to a table cell, so the letters may appear elsewhere
  // in the text.
  EXPECT_THAT(md, Not(HasSubstr("| Old |")));
  EXPECT_THAT(
      md, HasSubstr("| Top CV-ranked model candidates | RMSE | MAE | RMSLE | R2 |\n| --- | --- | --- | --- | --- |\n"
                    "| two_part | 1.500 | 1.000 | 0.500 | 0.250 |\n"));
  // Hospital drugs and the per-component fits (cv only, lowest RMSE first, ties in file order).
  EXPECT_THAT(md, HasSubstr("## Hospital Drugs\n\n- Total records: 100\n- Missing person id: 1\n- Missing dates: 2\n"
                            "- Person-years: 40\n\n"));
  EXPECT_THAT(md, HasSubstr("| 1 | P123 |  |  | 10.50 | 12.34% |\n"));
  EXPECT_THAT(md, HasSubstr("| 1 | Pharma | tweedie | 0.250 | 0.200 | 0.100 | 0.500 |\n"
                            "| 2 | Healthcare | two_part | 0.500 | 0.400 | 0.300 | 0.200 |\n"
                            "| 3 | Rehab | lognormal | 0.500 | 0.600 | 0.700 | 0.800 |\n"));
  // The request lists no outputs and the fixture has no plot file, so the section is left out
  // altogether and the report ends with the table of component fits.
  EXPECT_THAT(md, Not(HasSubstr("## Descriptive plots")));
  EXPECT_TRUE(md.ends_with(" |\n")) << "a table at the end keeps no trailing blank lines";
}

TEST(RunReportMd, ModelEstimatesStateWhyTheyAreMissing) {
  // The directory stays empty, so the row can only follow from the request's model-fit figures.
  const fs::path dir = scratch_dir("report_md_fit");
  struct Case {
    std::uint64_t rows_used;
    std::optional<std::string> failure;
    std::string expected;
  };
  // With rows used the estimates are available. With none used the row gives a reason: the failure
  // text if there is one, otherwise the general wording about no usable fitted rows.
  for (const Case& c : std::vector<Case>{
           {4, std::nullopt, "| Model-based adjusted estimates | available |\n"},
           {0, std::nullopt, "| Model-based adjusted estimates | not available (no usable fitted rows) |\n"},
           {0, "model fitting failed: design matrix is singular",
            "| Model-based adjusted estimates | not available (model fitting failed: design matrix is singular) "
            "|\n"}}) {
    ReportMdRequest request;
    // Skipped is derived as 6 minus the rows used, in unsigned arithmetic, so a new case must not
    // use more than 6 rows or the difference wraps round.
    request.model_fit = ReportMdRequest::ModelFit{6, c.rows_used, 6 - c.rows_used, 0, {}, c.failure};
    auto text = build_report_md(dir, request, std::nullopt, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr(c.expected));
  }
}

// The tables of a Bayesian chain that did not converge: the report says so beside its figures and
// lists every attempt's reason, in item 12 and before the figures; a failed model says it gave no
// posterior; a converged chain's report has no such line.
TEST(RunReportMd, ABayesianChainThatDidNotConvergeSaysSoBesideItsFigures) {
  const fs::path dir = fixture_run("report_md_mtp");
  // Shared by all three summaries below. The key holds the attempt's label between "attempt_" and
  // "_failure", and the report must print the label alone. The first reason contains a comma and
  // is therefore quoted in the CSV; read unquoted, it would be cut after "3.305000".
  const std::string attempts =
      "attempt_full_design_failure,\"MTP chain did not converge: largest split R-hat 3.305000, smallest bulk "
      "effective sample size 1.800000 of 30 retained draws\"\n"
      "attempt_reduced_design_subject_sample_10000_failure,MTP fitting did not converge\n";
  write_text(placed(dir, "model_mtp_posterior_params.csv"),
             "parameter,mean,std_dev,q025,q50,q975\nalpha[0],1.5,0.1,1.3,1.5,1.7\n");
  // Ends with the header of the next table, so a match also proves that the reasons stand directly
  // before the figures with one blank line between.
  const std::string reasons_table =
      "| MTP attempt | Reason |\n| --- | --- |\n"
      "| full_design | MTP chain did not converge: largest split R-hat 3.305000, smallest bulk effective sample "
      "size 1.800000 of 30 retained draws |\n"
      "| reduced_design_subject_sample_10000 | MTP fitting did not converge |\n\n| MTP summary metric | Value |\n";
  const std::string not_converged =
      "The Bayesian two-part (MTP) chain did not converge in any attempt: the MTP figures below are not reliable "
      "and no result rests on them.";

  // zero_share is not among the metrics and has to show as NA in the workflow row, while the
  // metrics given are copied as they were read.
  write_text(placed(dir, "model_mtp_summary.csv"),
             "metric,value\nstatus,not_converged\nattempt_label,full_design\nretained_draws,30\n"
             "convergence,not_converged\nppc_predicted_mean,151.8\n" +
                 attempts);
  auto text = build_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("| Bayesian two-part (MTP) workflow | executed, but no attempt's chain converged "
                               "(status=not_converged, attempt=full_design, retained_draws=30, zero_share=NA, "
                               "ppc_predicted_mean=151.8); its posterior figures are not reliable |\n"
                               "| MTP attempt full_design failed | MTP chain did not converge: largest split R-hat "
                               "3.305000, smallest bulk effective sample size 1.800000 of 30 retained draws |\n"
                               "| MTP attempt reduced_design_subject_sample_10000 failed | MTP fitting did not "
                               "converge |\n"));
  EXPECT_THAT(*text, HasSubstr(not_converged + "\n\n" + reasons_table));
  // The warning must come before the posterior table, so that a reader meets it ahead of the
  // figures it is about. A missing warning would also fail here, because find then gives npos, the
  // largest value.
  EXPECT_LT(text->find(not_converged), text->find("| MTP posterior parameter |"));
  EXPECT_THAT(*text, Not(HasSubstr("status=success")));

  // Second state: the summary is overwritten in place and the posterior parameters are removed, so
  // the directory looks like a fit that gave no posterior. The same attempt rows are kept, so the
  // same reasons table is expected under a different sentence.
  write_text(placed(dir, "model_mtp_summary.csv"),
             "metric,value\nstatus,failed\nerror,MTP fitting did not converge\n" + attempts);
  fs::remove(placed(dir, "model_mtp_posterior_params.csv"));
  text = build_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("| Bayesian two-part (MTP) workflow | attempted (status=failed, error=MTP fitting did "
                               "not converge) |\n"));
  EXPECT_THAT(*text, HasSubstr("The Bayesian two-part (MTP) model gave no posterior: every attempt failed.\n\n" +
                               reasons_table));

  // Third state: two attempts failed and a later one converged. The failures must still be listed
  // in item 12, but neither the warning nor the reasons table may appear, since the figures now
  // rest on a converged chain.
  write_text(placed(dir, "model_mtp_summary.csv"),
             "metric,value\nstatus,success\nattempt_label,reduced_design_subject_sample_4000\n"
             "convergence,converged\n" +
                 attempts);
  text = build_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  // Stops after the convergence value, because the remaining fields of the row are not the point
  // here.
  EXPECT_THAT(*text, HasSubstr("| Bayesian two-part (MTP) workflow | executed (status=success, convergence=converged"));
  EXPECT_THAT(*text, HasSubstr("| MTP attempt full_design failed | "));
  EXPECT_THAT(*text, Not(HasSubstr("did not converge in any attempt")));
  EXPECT_THAT(*text, Not(HasSubstr("| MTP attempt | Reason |")));
}

TEST(RunReportMd, EmptyRunDirectoryGivesFrameWithNaRows) {
  const fs::path dir = scratch_dir("report_md_empty");
  ReportMdRequest request;
  request.study_name = "S";
  // An engaged but empty population is not the same as an absent one: it prints a line with 0
  // tables and a total of 0, while the bare request further down prints no snapshot line at all.
  request.population = ReportMdRequest::Population{};
  // The drug-code list is likewise present but empty, and must not leave a heading without rows.
  auto text = build_report_md(dir, request, std::nullopt, std::vector<HospitalDrugAtcSummary>{});
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("## Pipeline Snapshot\n\n- Population tables: 0 (total unique-person counts across "
                               "tables: 0)\n\n## STROBE Items 5-17 (Run-Derived)\n\n### 5. Setting\n\n"
                               "| Field | Value |\n| --- | --- |\n| Source mode | build |\n\n"));
  // Without cohort files the count and the share are NA and not 0, so missing data cannot be read
  // as an empty cohort. The stage table keeps its header even though no rows follow.
  EXPECT_THAT(
      *text,
      HasSubstr("| Cohort rows | NA | rows | NA |\n\n| Pipeline Stage | Rows | Notes |\n| --- | --- | --- |\n\n"));
  EXPECT_THAT(*text, HasSubstr("| control | NA | NA | NA | NA | NA | NA | NA |\n"));
  EXPECT_THAT(*text, HasSubstr("### 13. Participant Flow\n\n| Year | SCD persons | Non-SCD persons | Total persons | "
                               "SCD person-years | Non-SCD person-years |\n| --- | --- | --- | --- | --- | --- |\n"
                               "| NA | NA | NA | NA | NA | NA |\n"));
  EXPECT_THAT(*text, HasSubstr("| Latest-year component gap (analysis cohort) | Exposed total | Unexposed total | "
                               "Difference | Ratio |\n| --- | --- | --- | --- | --- |\n| NA | NA | NA | NA | NA |\n"));
  EXPECT_THAT(*text, Not(HasSubstr("Top hospital drug ATC codes")));

  // With no section at all the snapshot is followed by two blank lines, which the pass keeps.
  auto bare = build_report_md(dir, ReportMdRequest{}, std::nullopt, std::nullopt);
  // The blank-line pass is called here by the test itself on the built text. It shortens blank
  // runs after a table row; the run here follows a heading, so both blank lines stay.
  ASSERT_TRUE(bare);
  EXPECT_THAT(normalize_report_blank_lines(*bare), HasSubstr("## Pipeline Snapshot\n\n\n## STROBE"));
}

// Separates two situations that look alike. A digest mismatch means the settings may not be those
// the run used, so the report fails. A missing or unparsable file only means the settings are
// unknown, so their rows are dropped and the report is still built.
TEST(RunReportMd, ConfigurationChangedDuringTheRunFailsAndKeepsTheLastReport) {
  const fs::path dir = fixture_run("report_md_config_changed");
  // Serves as a marker: after the failed write it must still hold exactly this text, which shows
  // that the old report is not truncated or replaced before the new one has been built.
  write_text(dir / "exports/report.md", "earlier report\n");
  // The stage recorded the digest of a different text: the file was edited after the start.
  write_manifest(dir, dir / "pipeline.toml", platform::digest::sha256_hex("[analysis]\nmatch_ratios = [1]\n"), 0);
  auto written = write_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_FALSE(written);
  const std::string message = written.error().to_string();
  EXPECT_THAT(message, HasSubstr((dir / "pipeline.toml").string()));
  EXPECT_THAT(message, HasSubstr("changed during the run"));
  EXPECT_EQ(read_text(dir / "exports/report.md"), "earlier report\n");

  // A configuration file that is gone, or no longer valid TOML but unchanged, only drops the
  // settings rows.
  const std::string broken = "[analysis\n";
  // The broken text is written and its own digest recorded, so the change check passes and only
  // the TOML parsing fails.
  write_text(dir / "pipeline.toml", broken);
  write_manifest(dir, dir / "pipeline.toml", platform::digest::sha256_hex(broken), 0);
  auto text = build_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  // The blank line directly after the year span shows that no settings row follows. The span
  // itself stays, because it comes from the annual table and not from the configuration.
  EXPECT_THAT(*text, HasSubstr("| Source mode | build |\n| Analysis year span | 2020-2021 |\n\n"));
  // With the file gone there is nothing to compare with the recorded digest, and this must not
  // count as a change.
  fs::remove(dir / "pipeline.toml");
  EXPECT_TRUE(build_report_md(dir, fixture_request(), std::nullopt, std::nullopt));
}

TEST(RunReportMd, UnreadableModelFitTableFailsNamingTheFile) {
  const fs::path dir = fixture_run("report_md_bad_fit");
  write_text(dir / "exports/report.md", "earlier report\n");
  // The bad cell is the RMSE of a cv row, a value the report would rank by. Here it is an error
  // naming the file, unlike the non-numeric n_missing value in Table 1, which the fixture expects
  // to be tolerated.
  write_text(placed(dir, "model_fit_components.csv"),
             "component,source,model,total_rows,rows_used,rmse,mae,rmsle,r2,deviance\n"
             "Healthcare,cv,two_part,10,10,not-a-number,0.4,0.3,0.2,1\n");
  auto written = write_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error().to_string(), HasSubstr("model_fit_components.csv"));
  EXPECT_EQ(read_text(dir / "exports/report.md"), "earlier report\n");
}

TEST(RunReportMd, BootstrapIterationsOnlyWhenTheDescriptiveTablesCarryBootstrapLimits) {
  // The one bootstrap a run draws is the descriptive tables'; it ran when their limits are
  // filled (masked ones included), and the count printed is its own. analysis.bootstrap_iter
  // draws nothing, and a configured bootstrap whose tables carry no limit ran none.
  constexpr std::string_view kBootstrap = "\n[report.descriptive_bootstrap]\niterations = 500\nseed = 7\n";
  struct Case {
    const char* what;
    std::string_view engine_count;  // a line of [analysis]
    std::string_view bootstrap;     // appended to the configuration
    std::string_view limits;        // the interval cells of the first annual row
    const char* want;
  };
  // A count is printed only if both conditions hold: the bootstrap section is configured and the
  // annual table carries limits. The masked cells "***" are not numbers but do count as filled.
  // Dropping either condition would make one of the last three cases print a count.
  const Case cases[] = {
      {"drawn", "", kBootstrap, "12.5,31", "500"},
      {"drawn, its limits masked on release", "", kBootstrap, "***,***", "500"},
      {"configured, but the tables carry no limit", "", kBootstrap, ",", "none run"},
      {"only the engine's count", "bootstrap_iter = 300\n", "", ",", "none run"},
      {"limits without a configured bootstrap: not this configuration's run", "", "", "12.5,31", "none run"},
  };
  const fs::path dir = fixture_run("report_md_bootstrap");
  // All cases share one directory, so each round rewrites the three files that depend on the case:
  // configuration, manifest and annual table. The other fixture tables stay as they were.
  for (const Case& c : cases) {
    std::string config(kConfig);
    // Inserting before "[cohort]" puts the line at the end of the [analysis] table, which is the
    // section that owns bootstrap_iter. If the heading were not found, insert would throw
    // out_of_range.
    config.insert(config.find("[cohort]"), c.engine_count);
    config += c.bootstrap;
    write_text(dir / "pipeline.toml", config);
    // The digest has to be taken again from the edited text; with the fixture's digest the build
    // would fail as changed during the run.
    write_manifest(dir, dir / "pipeline.toml", platform::digest::sha256_hex(config), 0);
    // The placeholder fills two columns, so each limits string must contain exactly one comma; ","
    // alone leaves both cells empty. The non_scd row has no limits in any case, so limits in one
    // row are enough for the bootstrap to count as run.
    write_text(dir / "exports/descriptive_annual_by_scd.csv",
               fmt::format("cohort_type,year,group,persons,person_years,total_cost,mean_cost_ci_low,mean_cost_ci_high\n"
                           "analysis,2020,scd,10,9.5,1000,{}\nanalysis,2020,non_scd,40,38,2000,,\n",
                           c.limits));
    auto text = build_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
    ASSERT_TRUE(text) << c.what;
    // Matched together with the row before it, so the number is tied to its label and place and
    // cannot be found elsewhere in the text.
    EXPECT_THAT(*text, HasSubstr(fmt::format("| Baseline years | 3 |\n| Bootstrap iterations | {} |\n", c.want)))
        << c.what;
    // The annual rows still count, masked limits or not.
    EXPECT_THAT(*text, HasSubstr("| 2020 | 10 | 40 | 50 |\n")) << c.what;
  }
}

TEST(RunReportMd, ModelFilesLeftByAnEarlierRunAreNotReported) {
  const fs::path dir = fixture_run("report_md_stale_models");
  // This attempt started after the model files were written (a failed fit wrote none).
  write_manifest(dir, dir / "pipeline.toml", platform::digest::sha256_hex(kConfig), now_seconds() + 3600);
  auto text = build_report_md(dir, fixture_request(), std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, Not(HasSubstr("## Per-component model fit summary")));
  EXPECT_THAT(*text, Not(HasSubstr("| CV model |")));
  EXPECT_THAT(*text, Not(HasSubstr("Top CV-ranked")));
  // Tables that are not model outputs are still read; a matching flow left by an earlier run is not.
  EXPECT_THAT(*text, HasSubstr("| Cohort rows | 10 | rows | 100.00% |"));
  // The flow file is still there with 5 controls for 2 exposed, but it is older than the attempt,
  // so the row is NA and not 2.500.
  EXPECT_THAT(*text, HasSubstr("| Controls per exposed | NA |"));
}

TEST(RunReportMd, PlotLineNamesTheFirstExistingPlotAndWriteFailureNamesTheFile) {
  const fs::path dir = scratch_dir("report_md_plots");
  write_text(dir / "exports/descriptive_plots.png", "png");
  write_text(dir / "exports/descriptive_plots.pdf", "pdf");
  // Plots an earlier run left, not among this run's outputs: no line.
  ReportMdRequest request;
  // Both plot files exist on disk, but the outputs name only another file. Existence alone is not
  // enough: the run must also have listed the plot.
  request.outputs = {"qc_summary.csv"};
  auto stale = build_report_md(dir, request, std::nullopt, std::nullopt);
  ASSERT_TRUE(stale);
  EXPECT_THAT(*stale, Not(HasSubstr("## Descriptive plots")));

  // The png is listed first and exists, yet the pdf is expected, so the order of this list does
  // not decide. The svg is listed but not on disk and cannot be named. One entry carries the
  // "exports/" prefix and one does not, and the report prints the bare file name.
  request.outputs = {"descriptive_plots.png", "exports/descriptive_plots.pdf", "descriptive_plots.svg"};
  auto text = build_report_md(dir, request, std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("## Descriptive plots\n\n- Generated plots: `descriptive_plots.pdf`\n\n"));

  // "exports" is a file: the directory cannot be made.
  const fs::path blocked = scratch_dir("report_md_blocked");
  // A regular file takes the place of the directory, so the write fails before there is any report
  // path to open.
  write_text(blocked / "exports", "not a directory");
  auto written = write_report_md(blocked, ReportMdRequest{}, std::nullopt, std::nullopt);
  ASSERT_FALSE(written);
  // The whole message is compared: the action, the path and the system's text with its error
  // number. The number is the one Linux uses for "Not a directory".
  EXPECT_EQ(written.error().to_string(),
            "failed to create " + (blocked / "exports").string() + ": Not a directory (os error 20)");
}

TEST(RunReportMd, BlankLinesAfterTablesCollapse) {
  // Several blank lines after a table become one, and none at the end of the text; a line of
  // spaces counts as blank. Before a code fence the blank line goes too. Blank runs after plain
  // text or inside a fence are left alone, an indented row is still a table row, and CRLF line
  // ends come out as LF.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"| a |\n\n\n\n# h\n", "| a |\n\n# h\n"},
      {"| a |\n\n  \n", "| a |\n"},
      {"text\n\n\nmore\n", "text\n\n\nmore\n"},
      {"```\n| a |\n\n\n```\n", "```\n| a |\n\n\n```\n"},
      {"| a |\n\n```\nx\n```\n", "| a |\n```\nx\n```\n"},
      {"  | a |\n\n\nb\n", "  | a |\n\nb\n"},
      {"| a |\r\n\r\nb\r\n", "| a |\n\nb\n"},
  };
  // The input is streamed on failure, since the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(normalize_report_blank_lines(c.in), c.out) << c.in;
}

TEST(RunReportMd, NumberFormats) {
  // 12.5 and 13.5 are exact in binary and so are true ties: they round to the even neighbour, 12
  // and 14. Rounding half up would give 13 for the first.
  EXPECT_EQ(fixed(12.5, 0), "12");
  EXPECT_EQ(fixed(13.5, 0), "14");
  // The sign survives rounding to zero, and a negative zero prints the same way, so "-0.00" is
  // expected output here.
  EXPECT_EQ(fixed(-0.004, 2), "-0.00");
  EXPECT_EQ(fixed(-0.0, 2), "-0.00");
  EXPECT_EQ(fixed(std::nan(""), 3), "NaN");
  EXPECT_EQ(fixed(-HUGE_VAL, 2), "-inf");
  EXPECT_EQ(percent(1, 3), "33.33%");
  EXPECT_EQ(percent(2, 3), "66.67%");
  // A zero denominator gives NA in place of a division, which is what lets the share cells of an
  // empty cohort read NA.
  EXPECT_EQ(percent(1, 0), "NA");
  // The status is matched without regard to case and printed in lower case. The input key is
  // zero_share_for_mtp while the printed name is zero_share, and absent metrics show as NA.
  EXPECT_EQ(mtp_workflow_text({{"status", "SUCCESS"}, {"zero_share_for_mtp", "0.4"}, {"ppc_predicted_mean", "9"}}),
            "executed (status=success, convergence=NA, retained_draws=NA, zero_share=0.4, ppc_predicted_mean=9)");
  EXPECT_EQ(mtp_workflow_text({{"status", "success"}, {"convergence", "converged"}, {"retained_draws", "30"}}),
            "executed (status=success, convergence=converged, retained_draws=30, zero_share=NA, "
            "ppc_predicted_mean=NA)");
  EXPECT_EQ(mtp_workflow_text({{"status", "not_converged"},
                               {"attempt_label", "full_design"},
                               {"convergence", "not_converged"},
                               {"retained_draws", "30"}}),
            "executed, but no attempt's chain converged (status=not_converged, attempt=full_design, "
            "retained_draws=30, zero_share=NA, ppc_predicted_mean=NA); its posterior figures are not reliable");
  // The status is not trimmed: with a leading space it is no known status, and the text is the
  // same as when there is no summary.
  EXPECT_EQ(mtp_workflow_text({{"status", " success"}}), "not available in this run");
  // A failed status without an error metric still needs a reason, so a fixed "unknown error" is
  // put in.
  EXPECT_EQ(mtp_workflow_text({{"status", "Failed"}}), "attempted (status=failed, error=unknown error)");
}

// The files are added from a low-ranked candidate to a higher one, and each new file must win over
// those already there. Writing them in another order would no longer show the precedence.
TEST(RunReportLookup, ProfileArtifactCandidatesInOrder) {
  const fs::path dir = scratch_dir("report_profile_lookup");
  EXPECT_FALSE(locate_profile_artifact(dir, "default", "table1_presentation.csv"));
  write_text(dir / "exports/profiles/p2_5_x/t.csv", "x");
  // The profile name is turned into a folder name, with the dot and the space both becoming
  // underscores: "p2.5 x" is looked up as "p2_5_x".
  EXPECT_EQ(locate_profile_artifact(dir, "p2.5 x", "t.csv"), dir / "exports/profiles/p2_5_x/t.csv");
  write_text(dir / "exports/p2_5_x/t.csv", "x");
  // Only the file name of "sub/t.csv" is used for the lookup. The folder directly under "exports"
  // now wins over the older match under "exports/profiles".
  EXPECT_EQ(locate_profile_artifact(dir, "p2.5 x", "sub/t.csv"), dir / "exports/p2_5_x/t.csv");
  write_text(dir / "exports/default/d.csv", "x");
  EXPECT_EQ(locate_profile_artifact(dir, "default", "d.csv"), dir / "exports/default/d.csv");
  write_text(dir / "exports/d.csv", "x");
  EXPECT_EQ(locate_profile_artifact(dir, "default", "d.csv"), dir / "exports/d.csv");
  // "exports/d.csv" exists and serves the default profile, but the comparison is case-sensitive:
  // "DEFAULT" is a profile of its own and must not pick up the default's file.
  EXPECT_FALSE(locate_profile_artifact(dir, "DEFAULT", "d.csv"));
  // Last, the layout path: the output directory itself for a name the registry does not place.
  write_text(dir / "unlisted.csv", "x");
  EXPECT_EQ(locate_profile_artifact(dir, "tariff_unit", "unlisted.csv"), dir / "unlisted.csv");
}

TEST(RunReportLookup, RunArtifactFromThePrematchInputAndManifestParsing) {
  const fs::path root = scratch_dir("report_run_lookup");
  const fs::path prematch = root / "pre";
  const fs::path analysis = root / "ana";
  write_text(prematch / "diagnostics/cohort_table.csv", "x");
  // Besides input_dir the manifest has a null config_path and an unrelated nested member. Neither
  // may stop it from being parsed, or the prematch directory could not be found.
  write_text(analysis / "analysis_manifest.json",
             fmt::format(R"({{"input_dir": "{}", "config_path": null, "other": [1, {{"a": 2}}]}})", prematch.string()));
  EXPECT_EQ(locate_run_artifact(analysis, "cohort_table.csv"), prematch / "diagnostics/cohort_table.csv");
  // Once the analysis directory has its own copy, that copy wins; the manifest's input directory
  // is only the fallback.
  write_text(analysis / "diagnostics/cohort_table.csv", "y");
  EXPECT_EQ(locate_run_artifact(analysis, "cohort_table.csv"), analysis / "diagnostics/cohort_table.csv");

  // The parser is strict about what it reads: a wrong type, a repeated key, or a second value
  // after the first each give no result. Trailing newlines are allowed.
  EXPECT_FALSE(parse_stage_manifest_paths(R"({"config_path": 1})"));
  EXPECT_FALSE(parse_stage_manifest_paths(R"({"config_path": "a", "config_path": "b"})"));
  EXPECT_FALSE(parse_stage_manifest_paths(R"({"config_path": "a"} {})"));
  EXPECT_TRUE(parse_stage_manifest_paths("{\"config_path\": \"a\"}\n\n"));
  // The array form is positional: input directory first, configuration path second. The other two
  // fields stay empty, and a third element makes the array invalid.
  EXPECT_EQ(parse_stage_manifest_paths(R"(["in", "cfg"])"),
            (StageManifestPaths{"in", "cfg", std::nullopt, std::nullopt}));
  EXPECT_FALSE(parse_stage_manifest_paths(R"(["in", "cfg", "x"])"));

  // A malformed analysis manifest is passed over for the prematch one.
  const fs::path both = root / "both";
  // An opening brace alone is cut-off JSON. It must not end the search, because the prematch
  // manifest beside it still names the configuration.
  write_text(both / "analysis_manifest.json", "{");
  write_text(both / "prematch_manifest.json", R"({"config_path": "c.toml"})");
  ASSERT_TRUE(read_stage_manifests(both));
  EXPECT_EQ(read_stage_manifests(both)->config_path, "c.toml");
}

// The fixture's cohort as the analysis cohort holds it: every row with the eligibility and
// censoring of its child's last snapshot. p3 came back before its later snapshot, so the analysis
// follows it to the end: censored in no row, while the censoring table censors both its rows.
void write_analysis_cohort(const fs::path& dir) {
  using Row = cohort_builder_domain::AnalysisCohortRow;
  const auto day = [](int y, unsigned m, unsigned d) { return std::chrono::year{y} / m / d; };
  struct Person {
    const char* id;
    int rows;
    bool eligible;
    const char* reason;
  };
  // The row counts 2, 3, 2, 1 and 2 add up to the same ten rows as the censoring table. Nine of
  // them are eligible, all but p4's, and three are deaths, all p2's; these are the figures the
  // summary test expects.
  std::vector<Row> rows;
  for (const Person& p : {Person{"p1", 2, true, "None"}, Person{"p2", 3, true, "Death"}, Person{"p3", 2, true, "None"},
                          Person{"p4", 1, false, "None"}, Person{"p5", 2, true, "None"}}) {
    for (int i = 0; i < p.rows; ++i) {
      Row& r = rows.emplace_back();
      r.person_id = p.id;
      // Each child's rows are year-end snapshots from 2014 on, so p2 with three rows runs to
      // 2016-12-31.
      r.index_date = day(2014 + i, 12, 31);
      r.is_resident_eligible = p.eligible;
      r.censor_reason = p.reason;
      // The string_view makes this a comparison of the text; two const char pointers would compare
      // addresses. Death and censoring get the same day, as in the censoring table, and for the
      // other children neither date is set.
      if (std::string_view(p.reason) == "Death") r.death_date = r.censor_date = day(2016, 5, 5);
    }
  }
  // A fatal assertion leaves only this helper, not the test that called it, and it needs a
  // function returning void. After a failed write the test would go on and fail again at its own
  // checks.
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(rows, placed(dir, "cohort_analysis.arrow")));
}

// The cohort counts of the report are the analysis cohort's, named so; the censoring table's rows
// are printed beside them only in the snapshot, named for what they count. The analysis stage
// finds the analysis cohort in its hand-off.
TEST(RunReportSummary, CensoringCountsAreTheAnalysisCohorts) {
  const fs::path dir = fixture_run("report_summary_analysis_cohort");
  // The directory now holds both the analysis cohort and the censoring table. The two disagree on
  // eligible rows, 9 against 7, and on emigrations, 0 against 2, so the counts show which source
  // was used.
  write_analysis_cohort(dir);
  auto summary = collect_run_summary(dir, "default");
  ASSERT_TRUE(summary && summary->censoring);
  const auto& c = *summary->censoring;
  EXPECT_TRUE(c.analysis_cohort);
  EXPECT_EQ(c.rows, 10u);
  EXPECT_EQ(c.eligible, 9u);
  EXPECT_EQ(c.deaths, 3u);
  EXPECT_EQ(c.emigrations, 0u);  // the censoring table counts 2
  EXPECT_EQ(c.children, 5u);
  // Children are counted once whatever their number of rows: p1, p2, p3 and p5 are eligible, p4 is
  // not.
  EXPECT_EQ(c.eligible_children, 4u);

  ReportMdRequest request = fixture_request();
  // Rows, eligible, deaths and emigrations as the censoring table counts them. They are passed in
  // with the request and may appear only in the snapshot line that names that table.
  request.censoring = ReportMdRequest::Censoring{10, 7, 3, 2};
  auto text = build_report_md(dir, request, std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("- Censoring rows of cohort_censoring.csv (each row from its own index date): total=10 "
                               "eligible=7 death=3 emigration=2\n"
                               "- Censoring in the analysis cohort (cohort_analysis.arrow, each child by its last "
                               "snapshot): rows=10 eligible=9 death=3 emigration=0\n"));
  EXPECT_THAT(*text, HasSubstr("| Cohort rows | 10 | analysis cohort rows | 100.00% |\n"));
  EXPECT_THAT(*text, HasSubstr("| Censored due to death | 3 | analysis cohort rows | 30.00% |\n"
                               "| Censored due to emigration | 0 | analysis cohort rows | 0.00% |\n"));
  EXPECT_THAT(*text, HasSubstr("| Death censoring | 3 analysis cohort rows |\n"
                               "| Emigration censoring | 0 analysis cohort rows |\n"));

  // The analysis stage's output holds no cohort: its manifest's input folder does.
  const fs::path analysis = scratch_dir("report_summary_analysis_stage");
  // The new directory holds nothing but this manifest, so the cohort can be reached only through
  // input_dir, which points back to the first directory.
  write_text(analysis / "analysis_manifest.json", fmt::format(R"({{"input_dir": "{}"}})", dir.string()));
  auto from_analysis = collect_run_summary(analysis, "default");
  ASSERT_TRUE(from_analysis && from_analysis->censoring);
  // Compares the whole result, so the flag that says the counts come from the analysis cohort must
  // match as well as the numbers.
  EXPECT_EQ(*from_analysis->censoring, c);
}

TEST(RunReportSummary, CensoringRulesAndSettingsFallbacks) {
  // Without "cohort_censoring.csv" (no censoring rows were made) the cohort table's rows are all
  // the cohort rows.
  const fs::path dir = scratch_dir("report_summary_rules");
  // Each row tests a spelling. "yes", "1", "Y", "t" and "true" are true, "no" and "0" are false. "
  // NA " and " null " are empty dates even with spaces around them, but "0" counts as a date.
  // There is no person_id column at all.
  write_text(placed(dir, "cohort_table.csv"),
             "exposed,unexposed,eligible_resident,death_date,emigration_date,censor_reason\n"
             "yes,no,Y,,2019-01-01,Death\n"
             "1,0,t, NA ,,DOD\n"
             "0,1,true, null ,,emigrated\n"
             "0,1,no,0,,udvandret\n"
             "0,1,no,,,None\n");
  auto summary = collect_run_summary(dir, "default");
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->censoring);
  const auto& c = *summary->censoring;
  EXPECT_EQ(c.rows, 5u);
  // Rows 1 to 3, with "Y", "t" and "true".
  EXPECT_EQ(c.eligible, 3u);
  EXPECT_EQ(c.deaths, 3u);       // rows 1, 2 (reasons) and 4 (a death date "0")
  EXPECT_EQ(c.emigrations, 2u);  // row 1 (date) and 4 (udvand); "emigrated" is neither needle
  // Rows 1, 2 and 4. Rows 1 and 4 count both as a death and as an emigration, so the two counts
  // add up to 5, but each row is censored once.
  EXPECT_EQ(c.censored, 3u);
  EXPECT_EQ(c.exposed_eligible_rows, 2u);
  // Rows without a person id are children of their own.
  EXPECT_EQ(c.children, 5u);
  EXPECT_EQ(c.exposed_eligible_children, 2u);
  // Rows 1 and 2 are exposed, eligible and dead. The death in row 4 is left out, since that row is
  // neither exposed nor eligible.
  EXPECT_EQ(c.deaths_exposed_children, 2u);
  EXPECT_EQ(c.unexposed_eligible_children, 1u);
  // There is no manifest here to lead to a configuration, and no flow file, so both are absent and
  // not filled with defaults.
  EXPECT_FALSE(summary->settings);
  EXPECT_FALSE(summary->matching_flow);

  // A matching flow without both counts gives none.
  write_text(dir / "exports/matching_flow_diagram_counts.csv", "step,count,note\nmatched_exposed_children,4,\n");
  EXPECT_FALSE(collect_run_summary(dir, "default")->matching_flow);
  write_text(dir / "exports/matching_flow_diagram_counts.csv",
             "step,count,note\nmatched_exposed_children,0,\nmatched_controls_selected,0,\n");
  // Two zeros are a valid result, a matching that selected nobody, and must stay distinct from a
  // flow that is missing or incomplete.
  EXPECT_EQ(collect_run_summary(dir, "default")->matching_flow, (MatchingFlowCounts{0, 0}));

  study_config::PipelineConfig config;
  // A configuration without an [analysis] section still reports the default ratio sequence.
  EXPECT_EQ(reported_settings(config).match_ratios, (std::vector<std::uint64_t>{4, 3, 2}));
  config.analysis = study_config::AnalysisConfig{};
  config.analysis->match_ratios = {2, 4, 4, 1};
  // Sorted from high to low with the repeated 4 printed once: 2, 4, 4, 1 becomes 4, 2, 1.
  EXPECT_EQ(reported_settings(config).match_ratios, (std::vector<std::uint64_t>{4, 2, 1}));
}

}  // namespace
}  // namespace pipeline_runner::run_report
