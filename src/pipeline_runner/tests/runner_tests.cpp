/*
 * Drives the prematch and analysis pipelines end to end, with the expensive stages replaced by
 * stubs and the file handling left real in scratch directories. Each test builds a config, hands a
 * recorder's service table to run_prematch_pipeline or run_analysis_pipeline, then checks three
 * things: the order of stage calls, the values passed from one stage to the next, and the files or
 * error text left behind. The stubs write back into the recorder that made them, so that recorder
 * has to stay in place until the run has returned.
 */
#include "pipeline_runner/runner.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

using namespace pipeline_runner;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Services that record what the runner asks for and hand back fixed results.
struct Recording {
  // One word per stub, in call order. Tests compare the whole list, so an extra, missing or
  // reordered stage fails them.
  std::vector<std::string> calls;
  // Says yes to every step by default; a test replaces it to imitate steps that were not requested
  // or were skipped on resume.
  std::function<bool(std::string_view)> should_run = [](std::string_view) { return true; };
  std::optional<AnalysisReportOutputs> report_outputs_seen;
  std::optional<analysis_core::AnalysisSettings> settings_seen;
  std::optional<analysis_core::AnalysisSettings> report_settings_seen;
  bool report_outputs_given = false;
  CohortStepOutputs cohort_seen;
  PipelineConfig analysis_config_seen;
  AnalysisInputs inputs;
  // Handed back by the analysis stub, so a test can plant an entry here and see whether the runner
  // keeps or replaces it before the report step.
  AnalysisReportOutputs drivers_result;

  // Starts from the default table, so a service not overridden below keeps its normal behaviour.
  // The lambdas capture this: the recorder must outlive the returned table and must not be moved
  // or copied in its place, or the records land in the wrong object.
  PipelineServices services() {
    PipelineServices s = default_services();
    s.step_should_run = [this](const PipelineConfig&, std::string_view step) { return should_run(step); };
    s.log_step_plan = [this](const PipelineConfig&) { calls.push_back("plan"); };
    s.run_prematch_steps = [this](const PipelineConfig&, const fs::path&) -> LoadResult<PrematchStepOutputs> {
      calls.push_back("steps");
      return PrematchStepOutputs{};
    };
    s.derive_cohort_inputs = [this](const PipelineConfig&, const fs::path&,
                                    const PrematchStepOutputs&) -> LoadResult<CohortStepOutputs> {
      calls.push_back("cohort");
      return CohortStepOutputs{};
    };
    // Records the same word as write_analysis_reports. The two can be told apart only by which
    // pipeline the test ran.
    s.write_prematch_reports = [this](const PipelineConfig&, const fs::path&, const PrematchStepOutputs&,
                                      const CohortStepOutputs&) -> LoadResult<AnalysisReportOutputs> {
      calls.push_back("analysis");
      return AnalysisReportOutputs{};
    };
    s.load_analysis_inputs = [this](const fs::path&) -> LoadResult<AnalysisInputs> {
      calls.push_back("load");
      return inputs;
    };
    // The config is kept as a copy because tests inspect the one the runner passed on, which
    // differs from the caller's in its step list and output directory.
    s.write_analysis_reports =
        [this](const PipelineConfig& c, const fs::path&, const ComponentPanel&, const std::vector<AnalysisCohortRow>&,
               std::span<const ResidencePeriodRow>,
               const std::optional<analysis_core::AnalysisSettings>& settings) -> LoadResult<AnalysisReportOutputs> {
      calls.push_back("analysis");
      analysis_config_seen = c;
      settings_seen = settings;
      return drivers_result;
    };
    // The only stub that sees the results of earlier stages together, so what the runner changed
    // between stages is checked through the values saved here.
    s.write_post_stage_reports =
        [this](const PipelineConfig& c, const fs::path&, PrematchStepOutputs, CohortStepOutputs cohort,
               std::optional<AnalysisReportOutputs> reports,
               const std::optional<analysis_core::AnalysisSettings>& settings) -> LoadResult<PipelineReportRequest> {
      calls.push_back("report");
      report_settings_seen = settings;
      report_outputs_given = reports.has_value();
      report_outputs_seen = std::move(reports);
      cohort_seen = std::move(cohort);
      PipelineReportRequest request;
      request.study_name = c.study.name;
      return request;
    };
    return s;
  }
};

// Always engages the optional pipeline section, which lets callers write through c.pipeline->
// directly. A test that needs the section absent has to start from a plain PipelineConfig.
PipelineConfig build_config(const fs::path& out, std::vector<std::string> steps) {
  PipelineConfig c;
  c.report.output_dir = out.string();
  c.pipeline = study_config::PipelineRunConfig{};
  c.pipeline->steps = std::move(steps);
  return c;
}

// The order matters: FilesModeReusesTheHandoff picks entries by index, with 3 being the component
// panel.
const std::vector<std::string> kHandoff = {"cohort_base.arrow", "scd_results.arrow", "cohort_analysis.arrow",
                                           "component_panel.arrow", "residence_periods.arrow"};

}  // namespace

// Work is decided per block: a request for models alone still runs the cohort and analysis blocks
// before the report, while with nothing requested only the plan, steps and report calls remain.
TEST(PrematchRunner, BuildModeBlocks) {
  const fs::path dir = scratch_dir("build_blocks");
  struct Case {
    std::vector<std::string> steps;
    std::function<bool(std::string_view)> should_run;
    std::vector<std::string> calls;
    bool analysis_outputs;
  };
  auto requested = [](std::vector<std::string> names) {
    // The names are captured by value because the returned predicate outlives the parameter it was
    // built from.
    return [names](std::string_view s) { return std::find(names.begin(), names.end(), s) != names.end(); };
  };
  const Case cases[] = {
      {{"cohort"}, requested({"cohort"}), {"plan", "steps", "cohort", "report"}, false},
      {{"models"}, requested({"models"}), {"plan", "steps", "cohort", "analysis", "report"}, true},
      // cohort skipped through resume, but analysis should run: the cohort block still runs
      {{"cohort", "analysis"}, requested({"analysis"}), {"plan", "steps", "cohort", "analysis", "report"}, true},
      {{"population"}, requested({}), {"plan", "steps", "report"}, false},
  };
  for (const auto& c : cases) {
    Recording rec;
    rec.should_run = c.should_run;
    auto r = run_prematch_pipeline(build_config(dir / "out", c.steps), rec.services());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(rec.calls, c.calls) << c.steps[0];
    // Tells a report step that received no analysis outputs from one that received an empty set of
    // them.
    EXPECT_EQ(rec.report_outputs_given, c.analysis_outputs) << c.steps[0];
  }
}

TEST(PrematchRunner, FailuresStopTheRun) {
  const fs::path dir = scratch_dir("build_fail");
  // A regular file stands where a parent directory is needed, so creating the output directory
  // fails with ENOTDIR, which is number 20 on Linux.
  write_text(dir / "blocked", "a file");
  Recording rec;
  auto blocked = run_prematch_pipeline(build_config(dir / "blocked" / "out", {"cohort"}), rec.services());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(),
            "failed to create " + (dir / "blocked" / "out").string() + ": Not a directory (os error 20)");
  // The output directory is created before the plan is logged, so this failure leaves no calls at
  // all.
  EXPECT_TRUE(rec.calls.empty());

  // A copy of the table whose other stubs still write to rec. The replacement below records
  // nothing, which is why "cohort" is absent from the expected calls.
  PipelineServices s = rec.services();
  s.derive_cohort_inputs = [](const PipelineConfig&, const fs::path&,
                              const PrematchStepOutputs&) -> LoadResult<CohortStepOutputs> {
    return std::unexpected(
        study_config::RegisterLoadError::with_text(study_config::RegisterLoadError::Kind::PopulationFiles, "gone"));
  };
  auto failed = run_prematch_pipeline(build_config(dir / "out", {"cohort"}), s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "failed to read population files: gone");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"plan", "steps"}));  // no report after a failure

  // Source validation comes first in build mode.
  PipelineConfig bad = build_config(dir / "out", {"cohort"});
  bad.cohort.bef = study_config::BefConfig{};
  // A pattern that matches no file, so validation fails before any stage is called.
  bad.cohort.bef->source_path = (dir / "nothing_here" / "*.sas7bdat").string();
  Recording rec2;
  auto invalid = run_prematch_pipeline(bad, rec2.services());
  ASSERT_FALSE(invalid);
  // rfind with position 0 is a prefix test; the rest of the message is left unchecked.
  EXPECT_EQ(invalid.error().to_string().rfind("invalid path for cohort.bef.source_path: no matching files", 0), 0u);
  EXPECT_TRUE(rec2.calls.empty());
}

TEST(PrematchRunner, FilesModeReusesTheHandoff) {
  const fs::path dir = scratch_dir("files_mode");
  PipelineConfig c = build_config(dir / "out", {});
  c.pipeline->cohort_source = study_config::CohortSourceMode::Files;
  c.study.name = "reuse";
  // Index 3 is left out here because that artifact goes outside core on the next line.
  for (std::size_t i : {0, 1, 2, 4}) write_text(dir / "out" / "core" / kHandoff[i], "t");
  write_text(dir / "out" / kHandoff[3], "t");  // its bare name directly in the directory counts too
  Recording rec;
  auto r = run_prematch_pipeline(c, rec.services());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(rec.calls.empty());  // no validation, plan, steps or report step
  // The report stub was never called, so the name comes from the request the runner built itself.
  EXPECT_EQ(r->study_name, "reuse");
  ASSERT_TRUE(r->cohort_base && r->scd_summary && r->cohort_analysis && r->component_panel);
  EXPECT_EQ(r->cohort_base->files, std::vector<std::string>{"cohort_base.arrow"});
  EXPECT_EQ(r->scd_summary->files, std::vector<std::string>{"scd_results.arrow"});
  // Residence periods have no entry of their own and are listed with the cohort analysis.
  EXPECT_EQ(r->cohort_analysis->files, (std::vector<std::string>{"cohort_analysis.arrow", "residence_periods.arrow"}));
  EXPECT_EQ(r->component_panel->files, std::vector<std::string>{"component_panel.arrow"});
  EXPECT_EQ(r->notes, std::vector<std::string>{"prematch cohort_source=files: reused existing handoff artifacts; raw "
                                               "register steps were skipped"});
  EXPECT_EQ(r->notes[0].size(), 96u);
  // The manifest keeps the path relative to the output directory, whereas the request above lists
  // bare file names.
  EXPECT_NE(read_text(dir / "out" / "run_manifest.json").find("\"core/cohort_base.arrow\""), std::string::npos);

  // Removed so that the last check proves the failing run did not write a manifest, rather than
  // finding the one from the successful run.
  fs::remove(dir / "out" / "run_manifest.json");
  fs::remove(dir / "out" / "core" / "scd_results.arrow");
  auto missing = run_prematch_pipeline(c, rec.services());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "invalid path for prematch_handoff_artifacts: missing required handoff artifacts in " +
                (dir / "out").string() + ": " + (dir / "out" / "core" / "scd_results.arrow").string());
  EXPECT_FALSE(fs::exists(dir / "out" / "run_manifest.json"));
}

// The analysis pipeline appends analysis and models when they are absent, comparing without regard
// to case. "ALL" already covers them, and an empty list or an absent pipeline section stays as it
// is.
TEST(AnalysisRunner, StepListIsExtended) {
  const fs::path dir = scratch_dir("steps");
  struct Case {
    std::optional<std::vector<std::string>> steps;
    std::optional<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {std::vector<std::string>{"cohort"}, std::vector<std::string>{"cohort", "analysis", "models"}},
      {std::vector<std::string>{"Analysis"}, std::vector<std::string>{"Analysis", "models"}},
      {std::vector<std::string>{"ALL"}, std::vector<std::string>{"ALL"}},
      {std::vector<std::string>{}, std::vector<std::string>{}},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PipelineConfig config;
    // The config names the input directory as its output; the check on output_dir below shows that
    // the runner's own argument replaces it.
    if (c.steps) config = build_config(dir / "in", *c.steps);
    Recording rec;
    auto r = run_analysis_pipeline(config, dir / "in", dir / "out", rec.services());
    ASSERT_TRUE(r);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"load", "analysis", "report"}));
    if (c.expected) {
      EXPECT_EQ(rec.analysis_config_seen.pipeline->steps, *c.expected);
    } else {
      EXPECT_FALSE(rec.analysis_config_seen.pipeline.has_value());
    }
    EXPECT_EQ(rec.analysis_config_seen.report.output_dir, (dir / "out").string());
  }
  std::vector<std::string> steps = {"a"};
  // "A" matches the existing "a", so nothing is added and the first spelling is kept.
  add_step_if_absent(steps, "A");
  add_step_if_absent(steps, "b");
  EXPECT_EQ(steps, (std::vector<std::string>{"a", "b"}));
}

TEST(AnalysisRunner, QcSummaryIsCopiedOnceAndCounted) {
  const fs::path dir = scratch_dir("qc");
  // Four data records follow the header, but "broken" has one field instead of two and is not
  // counted, giving 3. The quoted comma and line break belong to their fields, so counting lines
  // or splitting on commas would give a wrong number.
  const std::string qc = "metric,value\na,1\n\"b,c\",2\nbroken\n\"multi\nline\",3\n";
  write_text(dir / "in" / "diagnostics" / "qc_summary.csv", qc);

  Recording rec;
  // A planted entry that has to be replaced by the copied file's name and count.
  rec.drivers_result.qc_summary = WrittenOutputs{{"other.csv"}, 99};
  ASSERT_TRUE(run_analysis_pipeline(PipelineConfig{}, dir / "in", dir / "out", rec.services()));
  EXPECT_EQ(read_text(dir / "out" / "diagnostics" / "qc_summary.csv"), qc);
  ASSERT_TRUE(rec.report_outputs_seen && rec.report_outputs_seen->qc_summary);
  EXPECT_EQ(*rec.report_outputs_seen->qc_summary, (WrittenOutputs{{"qc_summary.csv"}, 3}));

  // The same directory written differently: no copy onto itself, still counted.
  const fs::path cwd = fs::current_path();
  // The relative paths below resolve against the scratch directory. "same" and "./same" differ as
  // text, so comparing the strings would not reveal that source and target are one file.
  fs::current_path(dir);
  write_text("same/diagnostics/qc_summary.csv", "metric,value\n");
  Recording same;
  ASSERT_TRUE(run_analysis_pipeline(PipelineConfig{}, "same", "./same", same.services()));
  fs::current_path(cwd);
  EXPECT_EQ(read_text(dir / "same" / "diagnostics" / "qc_summary.csv"), "metric,value\n");
  // A file holding only its header counts as zero rows but still yields an entry.
  EXPECT_EQ(*same.report_outputs_seen->qc_summary, (WrittenOutputs{{"qc_summary.csv"}, 0}));

  // No QC summary: the drivers' entry stays.
  Recording none;
  none.drivers_result.qc_summary = WrittenOutputs{{"x.csv"}, 5};
  ASSERT_TRUE(run_analysis_pipeline(PipelineConfig{}, dir / "empty_in", dir / "out2", none.services()));
  EXPECT_EQ(*none.report_outputs_seen->qc_summary, (WrittenOutputs{{"x.csv"}, 5}));
}

TEST(AnalysisRunner, CohortDiagnosticsFromRowsAndThePrematchFile) {
  const fs::path dir = scratch_dir("diag");
  auto date = [](int y, unsigned m, unsigned d) {
    return std::chrono::year_month_day(std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d});
  };
  // Optional arguments let a row hold either no value or a blank one; both count as missing for
  // group and severity.
  auto row = [](std::optional<std::string> group, std::optional<std::string> severity,
                std::optional<std::chrono::year_month_day> exposure, std::optional<std::chrono::year_month_day> start,
                std::optional<std::chrono::year_month_day> end) {
    AnalysisCohortRow r;
    r.diagnosis_group = std::move(group);
    r.severity = std::move(severity);
    r.exposure_date = exposure;
    r.baseline_start = start;
    r.baseline_end = end;
    return r;
  };
  Recording rec;
  rec.inputs.analysis_cohort_rows = {
      row("g", "mild", date(2010, 1, 1), date(2000, 1, 1), date(2004, 12, 30)),    // 1825 days: five whole years
      row(" ", std::nullopt, std::nullopt, date(2000, 1, 1), date(2004, 12, 29)),  // 1824 days: four
      row(std::nullopt, "", date(2010, 1, 1), std::nullopt, date(2001, 1, 1)),
  };
  // Keys and values are trimmed and "+12" is accepted, but keys are case-sensitive, so "Total,100"
  // does not override 7. A negative number, a word or a third field makes a line unusable.
  write_text(dir / "in" / "diagnostics" / "cohort_diagnostics.csv",
             "metric,value\n"
             " total , 7 \n"
             "missing_severity,+12\n"
             "missing_exposure_date,-1\n"
             "missing_diagnosis_group,abc\n"
             "Total,100\n"
             "truncated_baseline,1,extra\n");
  PipelineConfig c;
  ASSERT_TRUE(run_analysis_pipeline(c, dir / "in", dir / "out", rec.services()));
  ASSERT_TRUE(rec.cohort_seen.diagnostics);
  // total and missing_severity from the file; the unreadable values keep the computed counts.
  EXPECT_EQ(*rec.cohort_seen.diagnostics, (CohortDiagnostics{7, 2, 12, 1, 2}));
  EXPECT_EQ(rec.cohort_seen.analysis_cohort_rows.size(), 3u);

  // With the last argument false, no baseline counts as truncated, however short it is.
  EXPECT_EQ(compute_cohort_diagnostics(rec.inputs.analysis_cohort_rows, 5, false), (CohortDiagnostics{3, 2, 2, 1, 0}));
  const std::vector<AnalysisCohortRow> backwards = {
      row("g", "s", date(2010, 1, 1), date(2005, 1, 1), date(2000, 1, 1))};
  // A baseline that ends before it starts counts as zero whole years: too short when one is
  // required, long enough when none is. A negative length would fail the second check, and a
  // wrapped unsigned one the first.
  EXPECT_EQ(compute_cohort_diagnostics(backwards, 1, true).truncated_baseline, 1u);
  EXPECT_EQ(compute_cohort_diagnostics(backwards, 0, true).truncated_baseline, 0u);
}

TEST(AnalysisRunner, EngineSettingsReachTheDrivers) {
  const fs::path dir = scratch_dir("settings");
  analysis_core::AnalysisSettings settings;
  settings.match_caliper_days = 7;
  settings.match_ratios = {1};
  Recording rec;
  ASSERT_TRUE(run_analysis_pipeline(PipelineConfig{}, dir / "in", dir / "out", rec.services(), settings));
  ASSERT_TRUE(rec.settings_seen);
  EXPECT_EQ(rec.settings_seen->match_caliper_days, 7);
  EXPECT_EQ(rec.settings_seen->match_ratios, (std::vector<std::uint64_t>{1}));
  // The report step's disclosure check judges with them too.
  ASSERT_TRUE(rec.report_settings_seen);
  EXPECT_EQ(rec.report_settings_seen->match_caliper_days, 7);
  Recording none;
  ASSERT_TRUE(run_analysis_pipeline(PipelineConfig{}, dir / "in", dir / "out2", none.services()));
  // Absent settings arrive as absent in both steps; the runner does not fill in defaults on the
  // way.
  EXPECT_FALSE(none.settings_seen);
  EXPECT_FALSE(none.report_settings_seen);
}
