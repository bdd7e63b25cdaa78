/*
 * Runs `write_post_stage_reports` into scratch folders and checks both the returned
 * `PipelineReportRequest` and the files left on disk. Early tests swap two writers for counting
 * stubs, so they can tell whether the QC summary and the run report were asked for and what the
 * report was given. Later tests use the real writers and parse `qc_summary.csv`, `report.md` and
 * `run_manifest.json`. Input comes from three places: outcomes of steps that ran, entries of an
 * earlier manifest standing in for skipped steps, and outputs of an analysis stage. Two tests need
 * no folder and check how a request is created and turned into the input of the run report.
 */
#include "pipeline_runner/post_stage_reports.hpp"

#include "pipeline_runner/services.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

using namespace pipeline_runner;
namespace fs = std::filesystem;
using study_config::PipelineConfig;
using study_config::ReportFormat;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Tally shared with the stub writers. `seen_by_report` stays empty until the report stub runs, so
// its presence also shows that the call took place.
struct Calls {
  int report_md = 0;
  int qc = 0;
  std::optional<PipelineReportRequest> seen_by_report;
};

// Starts from the real writers and replaces two of them, so the component panel, the diagnostics
// and the manifest still come from real code. The lambdas hold `calls` by reference: the `Calls`
// object has to outlive the returned writers.
PostStageWriters writers(Calls& calls) {
  PostStageWriters w = post_stage_writers();
  w.build_qc_summary = [&calls](const PipelineConfig&, const fs::path& dir,
                                const PipelineReportRequest&) -> LoadResult<WrittenOutputs> {
    ++calls.qc;
    write_text(dir / "diagnostics/qc_summary.csv", "source,key,label,value\n");
    // The file goes under `diagnostics/` but is reported by its bare name, with zero rows. A test
    // that expects another row count therefore knows the summary did not come from this stub.
    return WrittenOutputs{{"qc_summary.csv"}, 0};
  };
  w.write_report_md = [&calls](const fs::path& dir, const PipelineReportRequest& r,
                               const PrematchStepOutputs&) -> LoadResult<void> {
    ++calls.report_md;
    // Copies the request as it stood at the moment of the call. The caller may still add to its
    // own request afterwards, and the first test compares the two states.
    calls.seen_by_report = r;
    write_text(dir / "exports/report.md", "# report\n");
    return {};
  };
  return w;
}

PipelineConfig config_with(std::vector<ReportFormat> formats) {
  PipelineConfig c;
  c.study.name = "study";
  c.report.formats = std::move(formats);
  return c;
}

// Only the cohort base is set; the 42 rows are what the first test looks for in the returned
// request.
PrematchStepOutputs prematch_with_cohort_base() {
  PrematchStepOutputs p;
  p.cohort_base = ingest_flow::CohortBaseOutputs{{"cohort_base.arrow"}, std::string("2019-12-31"), 42, {}};
  return p;
}

}  // namespace

// Covers a stage without analysis outputs: the diagnostics, component panel, QC summary, report
// and manifest are written, and the cohort base is attached to the result only after the report
// and manifest are done.
TEST(PostStageReports, PrematchStageWritesEveryFileAndKeepsTheCohortBaseForLast) {
  const fs::path dir = scratch_dir("prematch");
  Calls calls;
  CohortStepOutputs cohort;
  // The values follow the order of the CSV rows checked below: total 5, missing diagnosis group 1,
  // missing severity 2, missing exposure date 3, truncated baseline 0.
  cohort.diagnostics = CohortDiagnosticCounts{5, 1, 2, 3, 0};
  auto r = write_post_stage_reports(config_with({ReportFormat::Csv, ReportFormat::Md, ReportFormat::Md}), dir,
                                    prematch_with_cohort_base(), std::move(cohort), std::nullopt, std::nullopt,
                                    writers(calls));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  // The QC summary is built here; the report is written once although "md" is listed twice.
  EXPECT_EQ(calls.qc, 1);
  EXPECT_EQ(calls.report_md, 1);
  EXPECT_EQ(r->qc_summary, (WrittenOutputs{{"qc_summary.csv"}, 0}));
  EXPECT_EQ(read_text(dir / "diagnostics/cohort_diagnostics.csv"),
            "metric,value\ntotal,5\nmissing_diagnosis_group,1\nmissing_severity,2\nmissing_exposure_date,3\n"
            "truncated_baseline,0\n");
  EXPECT_TRUE(fs::exists(dir / "core/component_panel.arrow"));
  // No component outcome was passed in, yet the panel is still written and reported, with zero
  // rows.
  EXPECT_EQ(r->component_panel, (WrittenOutputs{{"component_panel.arrow"}, 0}));
  EXPECT_TRUE(fs::exists(dir / "run_manifest.json"));

  // Header fields and model summary.
  EXPECT_EQ(r->study_name, "study");
  EXPECT_EQ(r->source_mode, "build");
  EXPECT_EQ(r->profile_id, "default");
  EXPECT_EQ(r->model_summary.primary, "two_part");
  EXPECT_EQ(r->model_summary.candidates, (std::vector<std::string>{"two_part", "tweedie", "lognormal"}));
  EXPECT_EQ(r->cohort_diagnostics, (CohortDiagnosticCounts{5, 1, 2, 3, 0}));

  // The cohort base reaches neither the run report nor the run manifest, only the result.
  ASSERT_TRUE(calls.seen_by_report);
  // The stub's copy lacks the cohort base while the returned request has it, which pins the order:
  // report first, cohort base afterwards.
  EXPECT_FALSE(calls.seen_by_report->cohort_base);
  ASSERT_TRUE(r->cohort_base);
  EXPECT_EQ(r->cohort_base->rows, 42u);
  EXPECT_THAT(read_text(dir / "run_manifest.json"), ::testing::Not(HasSubstr("cohort_base.arrow")));
}

// With analysis outputs present, their QC summary is passed through and the QC writer is not
// called. Leaving `Md` out of the formats suppresses the report but not the manifest.
TEST(PostStageReports, CsvOnlyWritesNoReportAndAnAnalysisStageKeepsItsQcSummary) {
  const fs::path dir = scratch_dir("analysis");
  Calls calls;
  AnalysisReportOutputs outputs;
  // Seven rows, unlike the stub's zero, so the equality below can hold only if this very value was
  // carried over.
  outputs.qc_summary = WrittenOutputs{{"qc_summary.csv"}, 7};
  auto r = write_post_stage_reports(config_with({ReportFormat::Csv}), dir, PrematchStepOutputs{}, CohortStepOutputs{},
                                    outputs, std::nullopt, writers(calls));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(calls.report_md, 0);
  EXPECT_EQ(calls.qc, 0);
  // The analysis outputs merely name the file. Since no writer ran for it, nothing appears on
  // disk.
  EXPECT_FALSE(fs::exists(dir / "diagnostics/qc_summary.csv"));
  EXPECT_EQ(r->qc_summary, (WrittenOutputs{{"qc_summary.csv"}, 7}));
  // Cohort diagnostics of a stage without a cohort step: all zero, still written.
  EXPECT_THAT(read_text(dir / "diagnostics/cohort_diagnostics.csv"), HasSubstr("total,0\n"));
  EXPECT_TRUE(fs::exists(dir / "run_manifest.json"));
}

// The same typst configuration gives two outcomes, depending on whether the analysis outputs are
// absent (`nullopt`) or present but empty. Absent means a logged skip and a successful step;
// present without descriptive tables means an error.
TEST(PostStageReports, PlotsAreSkippedWithoutAnAnalysisDriverAndStopTheStepWithOne) {
  PipelineConfig c = config_with({ReportFormat::Csv, ReportFormat::Md});
  study_config::TypstConfig typst;
  typst.enabled = true;
  typst.template_path = "descriptive_plots.typ";
  c.report.typst = typst;

  {
    const fs::path dir = scratch_dir("skip");
    Calls calls;
    // Has to exist before the call, because the skip shows only as a log message and not in the
    // result.
    LogCapture log;
    auto r = write_post_stage_reports(c, dir, PrematchStepOutputs{}, CohortStepOutputs{}, std::nullopt, std::nullopt,
                                      writers(calls));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_THAT(log.text(), HasSubstr("Typst plots skipped"));
    EXPECT_TRUE(fs::exists(dir / "run_manifest.json"));
  }
  {
    // The analysis driver ran but wrote no descriptive tables: the step fails at the plots, after
    // the report, before the screening and the manifest.
    const fs::path dir = scratch_dir("fail");
    Calls calls;
    // `AnalysisReportOutputs{}` is an engaged optional with empty contents. That is what separates
    // this call from the `nullopt` above and turns the skip into a failure.
    auto r = write_post_stage_reports(c, dir, PrematchStepOutputs{}, CohortStepOutputs{}, AnalysisReportOutputs{},
                                      std::nullopt, writers(calls));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), HasSubstr("typst rendering requires descriptive CSV outputs"));
    // Files written before the failing plots stay in the folder; a failed step does not remove
    // them. The missing manifest is then what marks the step as not completed.
    EXPECT_TRUE(fs::exists(dir / "exports/report.md"));
    EXPECT_TRUE(fs::exists(dir / "core/component_panel.arrow"));
    EXPECT_FALSE(fs::exists(dir / "run_manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "diagnostics/dst_export_check.csv"));
  }
}

// Checks that the outcomes of prematch steps turn into sections of the request, and that steps
// without an outcome leave their section empty, as for `vnds` and `dod`.
TEST(PostStageReports, PrematchSummariesBecomeSections) {
  const fs::path dir = scratch_dir("sections");
  PrematchStepOutputs p;
  // The optional has to be engaged before the `->` accesses below; using them on an empty optional
  // is undefined behaviour.
  p.population = ingest_flow::PopulationStepResult{};
  // The last number of each table is its count of unique persons. The section gathers these in
  // table order, so 10/8 and 5/4 give {8, 4}.
  p.population->tables.push_back({"Population1", 10, 8});
  p.population->tables.push_back({"Population2", 5, 4});
  p.population->outputs = {"population_qc.csv"};
  p.lpr_outputs = ingest_flow::lpr::LprStepOutcome{};
  p.lpr_outputs->outputs = {"lpr_unified_contacts.arrow"};
  p.lpr_outputs->contacts = 9;
  p.lpr_outputs->unknown_patient_type = 2;
  Calls calls;
  // The empty format list asks for no output format, and the manifest is written all the same.
  auto r = write_post_stage_reports(config_with({}), dir, std::move(p), CohortStepOutputs{}, std::nullopt, std::nullopt,
                                    writers(calls));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->population);
  EXPECT_EQ(r->population->unique_persons, (std::vector<std::uint64_t>{8, 4}));
  ASSERT_TRUE(r->lpr);
  EXPECT_EQ(r->lpr->contacts, 9u);
  EXPECT_EQ(r->lpr->unknown_patient_type, 2u);
  EXPECT_FALSE(r->vnds);
  EXPECT_FALSE(r->dod);
  EXPECT_THAT(read_text(dir / "run_manifest.json"), HasSubstr("lpr_unified_contacts.arrow"));
}

// A new request carries the name and formats it was given plus fixed defaults. Sections start
// disengaged, not zeroed, so that "step did not run" stays distinct from "step counted nothing".
TEST(ReportRequest, ANewRequestHasTheDefaultsAndNoSection) {
  PipelineReportRequest r = new_pipeline_report_request("s", {ReportFormat::Md});
  EXPECT_EQ(r.study_name, "s");
  EXPECT_EQ(r.formats, std::vector<ReportFormat>{ReportFormat::Md});
  EXPECT_EQ(r.source_mode, "build");
  EXPECT_EQ(r.profile_id, "default");
  EXPECT_EQ(r.model_summary.primary, "two_part");
  EXPECT_TRUE(r.notes.empty());
  EXPECT_FALSE(r.qc_summary);
  EXPECT_FALSE(r.hospital_drug_products);
  EXPECT_FALSE(r.hospital_drug_atc);
}

// Checks the conversion from the full request to the input of the run report. Sections that were
// never set must stay empty there too.
TEST(PostStageReports, RunReportTakesTheHeaderAndTheCountsOfPresentSections) {
  PipelineReportRequest r = new_pipeline_report_request("s", {ReportFormat::Md});
  r.source_mode = "files";
  r.profile_id = "sens";
  // Seven different numbers, so a mix-up of fields would show: the fourth, 2, must arrive as
  // `missing_event_date` and the last, 5, as `reentries`.
  r.vnds = VndsSection{{"v.csv"}, 10, 9, 1, 2, 3, 4, 5};
  r.censoring = CensoringSection{{}, 20, 18, 2, 1};
  // Of the two file lists only the first, "a", is expected among the report's readable outputs
  // below; "b" must not show up. The numbers 27 and 6 are the rows used and the feature count.
  r.model_fit =
      ModelFitSection{{"a"}, {"b"}, {"Skipped 3 rows with non-finite total costs."}, 30, 27, 3, 6, std::nullopt};
  r.qc_summary = WrittenOutputs{{"qc_summary.csv"}, 12};
  const auto md = report_md_request(r);
  EXPECT_EQ(md.study_name, "s");
  EXPECT_EQ(md.source_mode, "files");
  EXPECT_EQ(md.profile_id, "sens");
  ASSERT_TRUE(md.vnds);
  EXPECT_EQ(md.vnds->missing_event_date, 2u);
  EXPECT_EQ(md.vnds->reentries, 5u);
  ASSERT_TRUE(md.censoring);
  EXPECT_EQ(md.censoring->emigration, 1u);
  ASSERT_TRUE(md.model_fit);
  EXPECT_EQ(md.model_fit->rows_used, 27u);
  EXPECT_EQ(md.model_fit->feature_count, 6u);
  EXPECT_EQ(md.model_fit->notes.size(), 1u);
  EXPECT_EQ(md.qc->rows, 12u);
  EXPECT_FALSE(md.population);
  EXPECT_FALSE(md.dod);
  EXPECT_FALSE(md.cohort_base);
  // The files the report may read back: those of the present sections, nothing else.
  EXPECT_THAT(md.outputs, ::testing::UnorderedElementsAre("v.csv", "a", "qc_summary.csv"));
}

namespace {

// "qc_summary.csv" as (source, key) -> "value|label".
std::map<std::pair<std::string, std::string>, std::string> qc_rows(const fs::path& dir) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  std::istringstream in(read_text(dir / "diagnostics/qc_summary.csv"));
  std::string line;
  // Without this the column names would end up in the map as if they were a data row.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    // Plain split on commas with no handling of quotes, so it suits only rows whose cells hold no
    // comma.
    for (std::string cell; std::getline(fields, cell, ',');) f.push_back(cell);
    // `getline` yields no cell after a trailing comma, so a row with an empty label, such as
    // `lmdb,records,40.0,`, gives three cells. Padding to four keeps `f[3]` valid and produces
    // "40.0|".
    f.resize(4);
    // A repeated (source, key) pair would overwrite the earlier row, so the map holds the last
    // one.
    out[{f[0], f[1]}] = f[2] + "|" + f[3];
  }
  return out;
}

// Each register source of a prematch run, present or absent.
PrematchStepOutputs prematch_sources(const std::set<std::string>& present) {
  // Builds an outcome for just the named sources and leaves the other optionals empty. The counts
  // are chosen so that the tests can recognise them in the QC summary and the report.
  PrematchStepOutputs p;
  if (present.contains("vnds"))
    p.vnds = ingest_flow::vital::VndsStepOutcome{{"vnds_person_summary.csv"}, 11, 10, 1, 0, 0, 0, 0, 0, {}, {}};
  if (present.contains("dod")) p.dod = ingest_flow::vital::DodStepOutcome{{"dod_summary.csv"}, 3, 4, 0, {}, {}};
  // Present but with default contents: the QC status has to follow from the step having run, not
  // from its counts, so this still gives "ok".
  if (present.contains("lpr")) p.lpr_outputs = ingest_flow::lpr::LprStepOutcome{};
  if (present.contains("scd")) {
    p.scd = ingest_flow::scd::ScdStepOutcome{};
    // These feed the "scd" QC rows, with the last value, 2, as `disagree_contact_vs_episode`. The
    // 6 people set below belong to the separate summary, which the report line uses.
    p.scd->qc = ingest_flow::scd::ScdQcSummary{5, 4, 3, 2};
    p.scd->summary.scd_people = 6;
  }
  auto& c = p.components;
  if (present.contains("lmdb")) {
    c.prescriptions = cohort_builder_ingest::PrescriptionsStepSummary{};
    c.prescriptions->written_files = {"lmdb_usage.arrow"};
    // In order: 40 records, 2 without a person and 3 with an invalid date, as the QC rows are
    // expected to show.
    c.prescriptions->counters = {40, 2, 3, 0};
  }
  if (present.contains("hospital_drugs")) {
    c.hospital_drugs = cohort_builder_ingest::HospitalDrugStepResult{};
    c.hospital_drugs->outputs = {"hospital_drugs_usage.arrow"};
    c.hospital_drugs->records = 21;
    c.hospital_drugs->person_years = 9;
    // The last count, 2, is the number of duplicate product codes.
    c.hospital_drug_lookup = cohort_builder_ingest::HospitalDrugLookupSummary{{"hospital_drug_lookup.csv"}, 8, 1, 0, 2};
    // The table summary says 5 rows while the ranking list below holds 2. The QC row `total_rows`
    // must show 5, so it comes from the summary and not from the size of the list.
    c.hospital_drug_products_table =
        cohort_builder_ingest::HospitalDrugTableSummary{{"hospital_drug_products.arrow"}, 5};
    c.hospital_drug_atc_table = cohort_builder_ingest::HospitalDrugTableSummary{{"hospital_drug_atc.arrow"}, 4};
    // The cheaper product is listed first on purpose: the report has to sort by cost to put P2
    // with 90.00 at rank 1. P2 has no ATC code, which must come out as an empty table cell.
    c.hospital_drug_products = std::vector<cohort_builder_domain::HospitalDrugProductRow>{
        {"P1", "A01", "low", 1, 10.0, 0.1}, {"P2", std::nullopt, "high", 2, 90.0, 0.9}};
    c.hospital_drug_atc = std::vector<cohort_builder_domain::HospitalDrugAtcRow>{{"A01", 3, 100.0, 1.0}};
  }
  return p;
}

}  // namespace

// Runs the real writers over several combinations of sources, from none to all six. One source may
// own several QC status rows, and these have to switch between "ok" and "skipped" together.
TEST(PostStageReports, QcSummaryCountsEverySourceThePrematchRunProcessed) {
  const std::vector<std::string> sources = {"vnds", "dod", "lmdb", "hospital_drugs", "lpr", "scd"};
  for (const std::set<std::string>& present :
       std::vector<std::set<std::string>>{{},
                                          {"lmdb"},
                                          {"hospital_drugs"},
                                          {"vnds", "dod", "lpr", "scd"},
                                          {"vnds", "dod", "lmdb", "hospital_drugs", "lpr", "scd"}}) {
    const fs::path dir = scratch_dir("qc_sources");
    auto r =
        write_post_stage_reports(config_with({ReportFormat::Csv, ReportFormat::Md}), dir, prematch_sources(present),
                                 CohortStepOutputs{}, std::nullopt, std::nullopt, post_stage_writers());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto qc = qc_rows(dir);
    // `at` throws when the row is missing, so each lookup also demands that a skipped source still
    // has a status row.
    auto status = [&](const std::string& s) { return qc.at({s, "status"}); };
    const std::string label = fmt::format("{}", fmt::join(present, ","));
    const bool drugs = present.contains("hospital_drugs");
    EXPECT_EQ(status("lmdb"), present.contains("lmdb") ? "0.0|ok" : "0.0|skipped") << label;
    // These four statuses depend on the one `hospital_drugs` switch, because `prematch_sources`
    // sets the usage, lookup, product and ATC outcomes together.
    for (const char* s : {"hospital_drugs", "hospital_drug_lookup", "hospital_drug_products", "hospital_drug_atc"}) {
      EXPECT_EQ(status(s), drugs ? "0.0|ok" : "0.0|skipped") << label << " " << s;
    }
    for (const char* s : {"vnds", "dod", "lpr"}) {
      EXPECT_EQ(status(s), present.contains(s) ? "0.0|ok" : "0.0|skipped") << label << " " << s;
    }
    EXPECT_EQ(status("scd"), present.contains("scd") ? "0.0|ok" : "0.0|skipped") << label;
    EXPECT_EQ(status("scd_summary"), present.contains("scd") ? "0.0|ok" : "0.0|skipped") << label;
    // The analysis outputs are `nullopt` in each round, so this stays "skipped" whatever the
    // sources are.
    EXPECT_EQ(status("analysis"), "0.0|skipped");
    if (present.contains("lmdb")) {
      EXPECT_EQ(qc.at({"lmdb", "records"}), "40.0|");
      EXPECT_EQ(qc.at({"lmdb", "missing_person"}), "2.0|");
      EXPECT_EQ(qc.at({"lmdb", "invalid_date"}), "3.0|");
      EXPECT_EQ(r->lmdb->files, std::vector<std::string>{"lmdb_usage.arrow"});
    } else {
      // A skipped source gets no count row at all, rather than a zero that could be read as a
      // measured value.
      EXPECT_FALSE(qc.contains({"lmdb", "records"}));
    }
    const std::string md = read_text(dir / "exports/report.md");
    if (drugs) {
      EXPECT_EQ(qc.at({"hospital_drugs", "records"}), "21.0|");
      EXPECT_EQ(qc.at({"hospital_drug_lookup", "duplicate_product_code"}), "2.0|");
      EXPECT_EQ(qc.at({"hospital_drug_products", "total_rows"}), "5.0|");
      EXPECT_EQ(qc.at({"hospital_drug_atc", "total_rows"}), "4.0|");
      // The report's hospital-drug section and rankings, highest cost first.
      EXPECT_THAT(md, HasSubstr("## Hospital Drugs\n\n- Total records: 21\n"));
      // The shares are fractions printed as percentages: 0.9 becomes 90.00% and 0.1 becomes
      // 10.00%.
      EXPECT_THAT(md, HasSubstr("| 1 | P2 |  | high | 90.00 | 90.00% |\n| 2 | P1 | A01 | low | 10.00 | 10.00% |\n"));
      EXPECT_THAT(md, HasSubstr("| 1 | A01 | 100.00 | 100.00% |\n"));
    } else {
      EXPECT_THAT(md, Not(HasSubstr("## Hospital Drugs")));
      EXPECT_THAT(md, Not(HasSubstr("Top hospital drug")));
    }
    if (present.contains("scd")) {
      EXPECT_EQ(qc.at({"scd", "disagree_contact_vs_episode"}), "2.0|");
      EXPECT_THAT(md, HasSubstr("- SCD diagnosed people: 6 (total diagnoses: 0)\n"));
    }
  }
}

// Mixes steps that ran now with entries of an earlier manifest. Counts are restored section by
// section: where this run has its own they win, and otherwise the earlier ones fill the gap.
TEST(PostStageReports, AResumedStepReportsTheCountsOfTheRunThatCompletedIt) {
  const fs::path dir = scratch_dir("resumed");
  // `dod` ran now with 3 deaths and also has a resumed entry saying 99. The 3 must win, while the
  // censoring counts of that same entry are still used, since this run has none of its own.
  PrematchStepOutputs p = prematch_sources({"vnds", "dod"});
  // lpr, scd and cohort were skipped: their entries of the earlier manifest stand in for them.
  p.resumed_steps = {
      {"lpr",
       "completed",
       {"core/lpr_unified_contacts.arrow"},
       std::nullopt,
       {{"lpr", {{"contacts", 9}, {"episodes", 4}}}},
       std::nullopt},
      {"scd",
       "completed",
       {"core/scd_results.arrow"},
       std::nullopt,
       {{"scd_summary", {{"scd_people", 6}}}, {"scd_qc", {{"total_diagnoses", 5}}}},
       std::nullopt},
      {"dod",
       "completed",
       {"diagnostics/dod_summary.csv", "diagnostics/cohort_censoring.csv"},
       std::nullopt,
       {{"dod", {{"total_deaths", 99}}}, {"censoring", {{"total", 12}, {"eligible", 10}}}},
       std::nullopt},
      {"cohort",
       "completed",
       {"diagnostics/cohort_table.csv"},
       std::nullopt,
       {{"cohort_table", {{"rows", 12}, {"eligible_rows", 10}}},
        {"cohort_diagnostics", {{"total", 12}, {"missing_severity", 2}}}},
       std::nullopt},
  };
  auto r = write_post_stage_reports(config_with({ReportFormat::Csv, ReportFormat::Md}), dir, std::move(p),
                                    CohortStepOutputs{}, std::nullopt, std::nullopt, post_stage_writers());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto qc = qc_rows(dir);
  EXPECT_EQ(qc.at({"lpr", "status"}), "0.0|ok");
  EXPECT_EQ(qc.at({"lpr", "contacts"}), "9.0|");
  EXPECT_EQ(qc.at({"scd_summary", "scd_people"}), "6.0|");
  // The resumed `scd` entry holds two sections that feed different QC sources: `scd_summary` keeps
  // its name, and `scd_qc` becomes the rows of "scd".
  EXPECT_EQ(qc.at({"scd", "total_diagnoses"}), "5.0|");
  EXPECT_EQ(qc.at({"dod", "total_deaths"}), "3.0|");  // the step ran again: its own counts
  // The earlier manifest kept only `total` and `missing_severity`; counters it does not hold come
  // back as 0.
  EXPECT_EQ(read_text(dir / "diagnostics/cohort_diagnostics.csv"),
            "metric,value\ntotal,12\nmissing_diagnosis_group,0\nmissing_severity,2\nmissing_exposure_date,0\n"
            "truncated_baseline,0\n");
  const std::string md = read_text(dir / "exports/report.md");
  EXPECT_THAT(md, HasSubstr("- Cohort table rows: 12 (eligible rows: 10)\n- Censoring rows of cohort_censoring.csv "
                            "(each row from its own index date): total=12 eligible=10 "));
  EXPECT_THAT(md, HasSubstr("| LPR | contacts=9 | episodes=4 |\n"));
  // The manifest of this run keeps the restored counts and outputs for the next one.
  const std::string manifest = read_text(dir / "run_manifest.json");
  EXPECT_THAT(manifest, HasSubstr("\"core/lpr_unified_contacts.arrow\""));
  // Reads the new manifest with the same parser a resumed run uses, so this checks that the
  // restored counts survive a second resume and not just that some text is present.
  auto again = ingest_flow::read_resume_manifest(manifest);
  ASSERT_TRUE(again) << again.error();
  for (const auto& s : again->steps) {
    if (s.name == "cohort") {
      // Must be an assertion that stops the test, because the next line indexes the second counter
      // section. The order also matters: `cohort_table` first, `cohort_diagnostics` second, as in
      // the earlier entry.
      ASSERT_EQ(s.counters.size(), 2u);
      EXPECT_EQ(s.counters[1].section, "cohort_diagnostics");
    }
  }
}

// An earlier run's "bef_snapshot_qc.csv" in the folder reaches the QC summary only when this run's
// cohort_base step wrote the file or was resumed with it.
TEST(PostStageReports, TheQcSummaryReadsSnapshotChecksOnlyOfThisRunsCohortBase) {
  // `written` is the outcome of a cohort base step that ran now, `resumed_outputs` the files
  // listed in an earlier entry, and `read` whether the snapshot rows are expected in the QC
  // summary.
  struct Case {
    const char* name;
    std::optional<ingest_flow::CohortBaseOutputs> written;
    std::vector<std::string> resumed_outputs;
    bool read;
  };
  // The second case sets both sources. The step ran now and did not list the checks file, so the
  // earlier entry that does list it must not count. The written case lists bare names, the resumed
  // one names with their folder, and both have to match.
  const Case cases[] = {
      {"cohort base neither run nor resumed", std::nullopt, {}, false},
      {"one snapshot, no checks written",
       ingest_flow::CohortBaseOutputs{{"cohort_base.arrow"}, std::string("2019-12-31"), 4, {}},
       {"core/cohort_base.arrow", "diagnostics/bef_snapshot_qc.csv"},
       false},
      {"written",
       ingest_flow::CohortBaseOutputs{{"bef_snapshots.csv", "bef_snapshot_qc.csv"}, std::nullopt, 4, {}},
       {},
       true},
      {"resumed", std::nullopt, {"core/cohort_base.arrow", "diagnostics/bef_snapshot_qc.csv"}, true},
  };
  for (const Case& c : cases) {
    const fs::path dir = scratch_dir("qc_snapshots");
    // The file is put in place for each case, so its mere existence cannot decide the outcome;
    // only the listed outputs differ.
    write_text(dir / "diagnostics/bef_snapshot_qc.csv",
               "filename,reference_date,records,missing_pnr,duplicate_pnr,pnr_has_whitespace,missing_birth_date,"
               "missing_sex,sex_code_1,sex_code_2,sex_other,age_min,age_max,age_mean,missing_age,household_size_min,"
               "household_size_max,household_size_mean,missing_family_id,missing_mother_id,missing_father_id,"
               "overlap_prev_n,overlap_prev_pct_of_prev,overlap_prev_pct_of_current\n"
               "BEF2015.sas7bdat,2015-12-31,10,0,1,0,0,0,5,5,0,0,17,8.5,0,1,5,3.2,0,0,0,,,\n");
    PrematchStepOutputs p;
    p.cohort_base = c.written;
    // An empty list stands for "not resumed": no entry is added at all, rather than an entry
    // without outputs.
    if (!c.resumed_outputs.empty()) {
      p.resumed_steps = {{"cohort_base", "completed", c.resumed_outputs, std::nullopt, {}, std::nullopt}};
    }
    auto r = write_post_stage_reports(config_with({ReportFormat::Csv}), dir, std::move(p), CohortStepOutputs{},
                                      std::nullopt, std::nullopt, post_stage_writers());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(qc_rows(dir).contains({"bef_snapshot", "records"}), c.read) << c.name;
  }
}

// Follows one set of analysis outputs through the returned sections, the report tables and the
// steps of the manifest, including a model fit that failed.
TEST(PostStageReports, AnalysisOutputsBecomeSectionsReportLinesAndManifestSteps) {
  const fs::path dir = scratch_dir("analysis_sections");
  AnalysisReportOutputs a;
  // 50 dataset rows, then 40 component rows, 30 of them matched, and the filter counts 4, 3 and 2.
  // The report adds the last three up to the 9 in its filter line.
  a.analysis_dataset = AnalysisDatasetOutputs{WrittenOutputs{{"analysis_dataset.arrow"}, 50}, {40, 30, 4, 3, 2}};
  a.analysis_dataset_wide = WrittenOutputs{{"analysis_dataset_wide.arrow"}, 20};
  a.model_ready_costs = WrittenOutputs{{"model_ready_costs.arrow"}, 18};
  a.model_fit = analysis_core::ModelFitSummary{};
  a.model_fit->input_rows = 18;
  a.model_fit->rows_skipped = 18;
  a.model_fit->notes = {"model fitting failed: no candidate model fitted"};
  // A failed model fit does not fail the reporting step. The note goes into the model section and
  // into the report, where it explains why there are no adjusted estimates.
  a.model_fit_failure = "model fitting failed: no candidate model fitted";
  a.component_coverage = WrittenOutputs{{"component_coverage.csv"}, 6};
  a.cost_validation = WrittenOutputs{{"cost_validation.csv"}, 7};
  // This name already carries its folder, unlike the bare names around it. The manifest must keep
  // it as it is and put a folder in front of the others.
  a.descriptive = WrittenOutputs{{"exports/descriptive_annual_by_scd.csv"}, 9};
  a.qc_summary = WrittenOutputs{{"qc_summary.csv"}, 13};
  PipelineConfig c = config_with({ReportFormat::Csv, ReportFormat::Md});
  auto r = write_post_stage_reports(c, dir, PrematchStepOutputs{}, CohortStepOutputs{}, a, std::nullopt,
                                    post_stage_writers());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->analysis_dataset && r->model_fit);
  EXPECT_EQ(*r->analysis_dataset, (AnalysisDatasetSection{{"analysis_dataset.arrow"}, 50, 40, 30, 4, 3, 2}));
  EXPECT_EQ(r->model_fit->failure_note, a.model_fit_failure);

  const std::string md = read_text(dir / "exports/report.md");
  EXPECT_THAT(md, HasSubstr("- Analysis dataset rows: 50 (matched component rows: 30)\n- Model-ready rows: 18\n"
                            "- Model fit rows used: 0 / 18\n- Descriptive rows: 9\n- QC rows: 13\n"));
  EXPECT_THAT(md,
              HasSubstr("| Analysis dataset (long) | 50 | component_rows=40 matched_component_rows=30 |\n"
                        "| Analysis dataset filters | 9 | missing_context=4 missing_cohort=3 skipped_follow_up=2 |\n"
                        "| Model-ready dataset | 18 | one row per person-year in wide panel |\n"
                        "| Model fit input rows used | 0 | skipped=18 |\n"));
  EXPECT_THAT(md, HasSubstr("| Analysis dataset | 50 | rows |\n| Model-ready dataset | 18 | rows |\n"
                            "| Model rows used | 0 | rows |\n"));
  // All 18 input rows were skipped, so 0 are used and the retention is printed as 0.00%.
  EXPECT_THAT(md, HasSubstr("| Model fit rows used/total | 0/18 |\n| Model fit rows skipped | 18 |\n"));
  EXPECT_THAT(md, HasSubstr("| Row retention into model fit | 0.00% |\n| Feature count in design matrix | 0 |\n"));
  EXPECT_THAT(md, HasSubstr("| Model-based adjusted estimates | not available (model fitting failed: no candidate "
                            "model fitted) |\n"));

  auto manifest = ingest_flow::read_resume_manifest(read_text(dir / "run_manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  std::map<std::string, std::vector<std::string>> outputs;
  for (const auto& s : manifest->steps) outputs[s.name] = s.outputs;
  // The comparison is exact, so the order counts as well: the paths are expected sorted by name.
  // The wide dataset is filed under `supplemental/`, the long one under `core/`.
  EXPECT_EQ(outputs["analysis"], (std::vector<std::string>{"core/analysis_dataset.arrow", "diagnostics/qc_summary.csv",
                                                           "exports/descriptive_annual_by_scd.csv",
                                                           "supplemental/analysis_dataset_wide.arrow"}));
  // Coverage and cost validation arrive with the analysis outputs but are recorded under the
  // components step, next to the panel that this call wrote itself.
  EXPECT_EQ(outputs["components"],
            (std::vector<std::string>{"core/component_panel.arrow", "diagnostics/component_coverage.csv",
                                      "diagnostics/cost_validation.csv"}));
  // The model-ready table belongs to the models step and is recorded even though no model could be
  // fitted.
  EXPECT_EQ(outputs["models"], std::vector<std::string>{"core/model_ready_costs.arrow"});
}
