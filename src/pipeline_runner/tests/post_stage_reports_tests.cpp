#include "pipeline_runner/post_stage_reports.hpp"

#include "pipeline_runner/services.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace pipeline_runner;
namespace fs = std::filesystem;
using study_config::PipelineConfig;
using study_config::ReportFormat;
using ::testing::HasSubstr;

namespace {

struct Calls {
  int report_md = 0;
  int qc = 0;
  std::optional<PipelineReportRequest> seen_by_report;
};

PostStageWriters writers(Calls& calls) {
  PostStageWriters w = post_stage_writers();
  w.build_qc_summary = [&calls](const PipelineConfig&, const fs::path& dir, const PrematchStepOutputs&,
                                const std::optional<AnalysisReportOutputs>&) -> LoadResult<WrittenOutputs> {
    ++calls.qc;
    write_text(dir / "diagnostics/qc_summary.csv", "source,key,label,value\n");
    return WrittenOutputs{{"qc_summary.csv"}, 0};
  };
  w.write_report_md = [&calls](const fs::path& dir, const PipelineReportRequest& r,
                               const PrematchStepOutputs&) -> LoadResult<void> {
    ++calls.report_md;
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

PrematchStepOutputs prematch_with_cohort_base() {
  PrematchStepOutputs p;
  p.cohort_base = ingest_flow::CohortBaseOutputs{{"cohort_base.arrow"}, std::string("2019-12-31"), 42};
  return p;
}

}  // namespace

TEST(PostStageReports, PrematchStageWritesEveryFileAndKeepsTheCohortBaseForLast) {
  const fs::path dir = scratch_dir("prematch");
  Calls calls;
  CohortStepOutputs cohort;
  cohort.diagnostics = CohortDiagnosticCounts{5, 1, 2, 3, 0};
  auto r = write_post_stage_reports(config_with({ReportFormat::Csv, ReportFormat::Md, ReportFormat::Md}), dir,
                                    prematch_with_cohort_base(), std::move(cohort), std::nullopt, writers(calls));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();

  // The QC summary is built here; the report is written once although "md" is listed twice.
  EXPECT_EQ(calls.qc, 1);
  EXPECT_EQ(calls.report_md, 1);
  EXPECT_EQ(r->qc_summary, (WrittenOutputs{{"qc_summary.csv"}, 0}));
  EXPECT_EQ(read_text(dir / "diagnostics/cohort_diagnostics.csv"),
            "metric,value\ntotal,5\nmissing_diagnosis_group,1\nmissing_severity,2\nmissing_exposure_date,3\n"
            "truncated_baseline,0\n");
  EXPECT_TRUE(fs::exists(dir / "core/component_panel.arrow"));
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
  EXPECT_FALSE(calls.seen_by_report->cohort_base);
  ASSERT_TRUE(r->cohort_base);
  EXPECT_EQ(r->cohort_base->rows, 42u);
  EXPECT_THAT(read_text(dir / "run_manifest.json"), ::testing::Not(HasSubstr("cohort_base.arrow")));
}

TEST(PostStageReports, CsvOnlyWritesNoReportAndAnAnalysisStageKeepsItsQcSummary) {
  const fs::path dir = scratch_dir("analysis");
  Calls calls;
  AnalysisReportOutputs outputs;
  outputs.qc_summary = WrittenOutputs{{"qc_summary.csv"}, 7};
  auto r = write_post_stage_reports(config_with({ReportFormat::Csv}), dir, PrematchStepOutputs{}, CohortStepOutputs{},
                                    outputs, writers(calls));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(calls.report_md, 0);
  EXPECT_EQ(calls.qc, 0);
  EXPECT_FALSE(fs::exists(dir / "diagnostics/qc_summary.csv"));
  EXPECT_EQ(r->qc_summary, (WrittenOutputs{{"qc_summary.csv"}, 7}));
  // Cohort diagnostics of a stage without a cohort step: all zero, still written.
  EXPECT_THAT(read_text(dir / "diagnostics/cohort_diagnostics.csv"), HasSubstr("total,0\n"));
  EXPECT_TRUE(fs::exists(dir / "run_manifest.json"));
}

TEST(PostStageReports, PlotsAreSkippedWithoutAnAnalysisDriverAndStopTheStepWithOne) {
  PipelineConfig c = config_with({ReportFormat::Csv, ReportFormat::Md});
  study_config::TypstConfig typst;
  typst.enabled = true;
  typst.template_path = "descriptive_plots.typ";
  c.report.typst = typst;

  {
    const fs::path dir = scratch_dir("skip");
    Calls calls;
    LogCapture log;
    auto r = write_post_stage_reports(c, dir, PrematchStepOutputs{}, CohortStepOutputs{}, std::nullopt, writers(calls));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_THAT(log.text(), HasSubstr("Typst plots skipped"));
    EXPECT_TRUE(fs::exists(dir / "run_manifest.json"));
  }
  {
    // The analysis driver ran but wrote no descriptive tables: the step fails at the plots, after
    // the report, before the screening and the manifest.
    const fs::path dir = scratch_dir("fail");
    Calls calls;
    auto r = write_post_stage_reports(c, dir, PrematchStepOutputs{}, CohortStepOutputs{}, AnalysisReportOutputs{},
                                      writers(calls));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().to_string(), HasSubstr("typst rendering requires descriptive CSV outputs"));
    EXPECT_TRUE(fs::exists(dir / "exports/report.md"));
    EXPECT_TRUE(fs::exists(dir / "core/component_panel.arrow"));
    EXPECT_FALSE(fs::exists(dir / "run_manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "diagnostics/dst_export_check.csv"));
  }
}

TEST(PostStageReports, PrematchSummariesBecomeSections) {
  const fs::path dir = scratch_dir("sections");
  PrematchStepOutputs p;
  p.population = ingest_flow::PopulationStepResult{};
  p.population->tables.push_back({"Population1", 10, 8});
  p.population->tables.push_back({"Population2", 5, 4});
  p.population->outputs = {"population_qc.csv"};
  p.lpr_outputs = ingest_flow::lpr::LprStepOutcome{};
  p.lpr_outputs->outputs = {"lpr_unified_contacts.arrow"};
  p.lpr_outputs->contacts = 9;
  p.lpr_outputs->unknown_patient_type = 2;
  Calls calls;
  auto r = write_post_stage_reports(config_with({}), dir, std::move(p), CohortStepOutputs{}, std::nullopt, writers(calls));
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

TEST(ReportRequest, SettersReplaceTheSection) {
  PipelineReportRequest r = new_pipeline_report_request("s", {ReportFormat::Md});
  EXPECT_EQ(r.source_mode, "build");
  EXPECT_EQ(r.profile_id, "default");
  EXPECT_EQ(r.model_summary.primary, "two_part");
  EXPECT_FALSE(r.qc_summary);
  r = report_request_with_section_26(std::move(r), WrittenOutputs{{"a.csv"}, 1});
  r = report_request_with_section_26(std::move(r), WrittenOutputs{{"b.csv"}, 2});
  EXPECT_EQ(r.qc_summary, (WrittenOutputs{{"b.csv"}, 2}));
  r = report_request_with_section_13(std::move(r), TableRowsSection{{"p.csv"}, 3});
  EXPECT_EQ(r.hospital_drug_products, (TableRowsSection{{"p.csv"}, 3}));
  EXPECT_FALSE(r.hospital_drug_atc);
}

TEST(PostStageReports, RunReportTakesTheHeaderAndTheCountsOfPresentSections) {
  PipelineReportRequest r = new_pipeline_report_request("s", {ReportFormat::Md});
  r.source_mode = "files";
  r.profile_id = "sens";
  r.vnds = VndsSection{{"v.csv"}, 10, 9, 1, 2, 3, 4, 5};
  r.censoring = CensoringSection{{}, 20, 18, 2, 1};
  r.model_fit = ModelFitSection{{"a"}, {"b"}, {"Skipped 3 rows with non-finite total costs."}, 30, 27, 3, 6};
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
}
