/*
 * Runs the two pipeline stages, prematch and analysis, and turns each one's outcome into a report
 * request for the caller. Prematch either builds the data by chaining loader, cohort, analysis and
 * report steps, or reuses hand-off artifacts already in the output folder. Analysis loads the
 * hand-off from an input folder, writes its reports, carries over the quality-control summary and
 * merges the cohort diagnostics. The heavy work goes through the functions in PipelineServices;
 * this code decides order, step selection and ownership. The first failed mandatory step ends the
 * stage with its error, and large results are moved into the report call, so anything needed later
 * must be read or copied first.
 */
#include "pipeline_runner/runner.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "ingest_flow/step_span.hpp"
#include "orchestrator_core/records.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/validation.hpp"
#include "platform/csv/csv.hpp"
#include "platform/files/drive_path.hpp"
#include "platform/files/files.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"
#include "study_config/resolved_config.hpp"

#include <fmt/format.h>

#include <cstdio>

#include <sys/stat.h>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace {

constexpr std::string_view kRunnerTarget = "pipeline_runner::runner";

// A CSV table with a header: the data records that have the header's field count and are valid
// UTF-8; the others cannot be read and are passed over. Fails only when the file cannot be read.
std::expected<std::vector<std::vector<std::string>>, std::string> read_csv_records(const std::filesystem::path& path) {
  // The result leaves out the header, so its size is the number of usable data records. A file
  // with no records gives an empty list, not an error.
  auto source = platform::csv::FileSource::open(path);
  if (!source) return std::unexpected(platform::text::os_error_text(source.error()));
  platform::csv::RecordReader reader(*source);
  platform::csv::Record record;
  std::vector<std::vector<std::string>> records;
  std::optional<std::size_t> width;
  while (true) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(platform::text::os_error_text(more.error()));
    if (!*more) break;
    // The first record only fixes the width. With a header of 3 fields, a later record of 2 or 4
    // fields is dropped and reading goes on.
    if (!width) {
      width = record.size();
      continue;
    }
    // One bad field stops the loop and leaves fields half filled; that is harmless because the
    // record is kept only while ok holds. The fields are copied into strings because record is
    // reused by the next read.
    bool ok = record.size() == *width;
    std::vector<std::string> fields;
    for (std::size_t i = 0; ok && i < record.size(); ++i) {
      ok = platform::text::is_valid_utf8(record[i]);
      fields.emplace_back(record[i]);
    }
    if (ok) records.push_back(std::move(fields));
  }
  return records;
}

// True when both paths name the same existing file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares device and inode, so links and different spellings of one path count as the same. If
  // either path cannot be examined the answer is false, which is what a destination that does not
  // exist yet gives.
  struct ::stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Holds the whole file in memory between reading and writing. The error names the path that
// failed: the parent folder, the source or the destination.
std::expected<void, RegisterLoadError> copy_file_whole(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  using platform::files::FileOperation;
  if (auto r = platform::files::create_parent_dirs(to); !r) {
    return std::unexpected(RegisterLoadError::on_file(FileOperation::create, to.parent_path(), r.error()));
  }
  auto bytes = platform::files::read_all(from);
  if (!bytes) return std::unexpected(RegisterLoadError::on_file(FileOperation::read, from, bytes.error()));
  if (auto r = platform::files::write_atomic(to, *bytes); !r) {
    return std::unexpected(RegisterLoadError::on_file(FileOperation::write, to, r.error()));
  }
  return {};
}

using ingest_flow::run_in_step_span;

// The stage's output folder with its missing parents; a folder in drive form is refused, since
// on this host it would become a relative folder named like the drive.
LoadResult<void> create_stage_output_dir(const std::filesystem::path& output_dir) {
  if (platform::files::is_drive_form_path(output_dir)) {
    return std::unexpected(RegisterLoadError::invalid_path(
        "report.output_dir", fmt::format("{} is a drive path, which does not exist on this host",
                                         orchestrator_core::path_text(output_dir))));
  }
  // A folder that already exists is not an error here, so repeated runs into the same folder pass.
  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  if (ec) return std::unexpected(RegisterLoadError::on_file(platform::files::FileOperation::create, output_dir, ec));
  return {};
}

// After the last step, the failed background registers once more on standard error, where a
// warning among the step's events is easily missed: the run goes on without them.
void repeat_register_failures(const std::vector<ingest_flow::BackgroundRegisterLoad>& registers) {
  for (const auto& r : registers) {
    if (r.status != "failed") continue;
    const std::string line = fmt::format("warning: failed to load {} baseline covariates: {}\n",
                                         platform::text::to_ascii_upper(r.name), r.error.value_or(""));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
}

}  // namespace

// The comparison ignores ASCII case and keeps the entry already there: with "Analysis" in the
// list, adding "analysis" changes nothing.
void add_step_if_absent(std::vector<std::string>& steps, std::string_view name) {
  for (const auto& s : steps) {
    if (platform::text::iequals_ascii(s, name)) return;
  }
  steps.emplace_back(name);
}

// The counters are independent: a row without severity and without exposure date adds one to both,
// so their sum can exceed the total. The truncated count stays as initialised unless a full
// baseline is required.
CohortDiagnostics compute_cohort_diagnostics(const std::vector<AnalysisCohortRow>& rows, std::uint8_t baseline_years,
                                             bool require_full_baseline) {
  CohortDiagnostics d;
  // An absent value, an empty one and one of only whitespace all count as missing.
  auto blank = [](const std::optional<std::string>& s) { return !s || platform::text::trim(*s).empty(); };
  for (const auto& r : rows) {
    ++d.total;
    if (blank(r.diagnosis_group)) ++d.missing_diagnosis_group;
    if (blank(r.severity)) ++d.missing_severity;
    if (!r.exposure_date) ++d.missing_exposure_date;
    if (require_full_baseline) {
      // A baseline lacking either end has no measurable length, so it counts as truncated.
      if (!r.baseline_start || !r.baseline_end) {
        ++d.truncated_baseline;
      } else {
        // Whole years are days divided by 365, rounded down, so leap days never make a full
        // baseline look short. From 2010-01-01 to 2014-12-31 is 1825 days, which gives 5 years;
        // one day less gives 4 and counts as truncated when 5 are required. An end before the
        // start counts as 0 years.
        const auto days = (std::chrono::sys_days(*r.baseline_end) - std::chrono::sys_days(*r.baseline_start)).count();
        const long long whole_years = days < 0 ? 0 : days / 365;
        if (whole_years < baseline_years) ++d.truncated_baseline;
      }
    }
  }
  return d;
}

// In build mode the steps run and their results pass from one to the next; otherwise the request
// is put together from fixed artifact names without running any step.
LoadResult<PipelineReportRequest> run_prematch_pipeline(const PipelineConfig& loaded,
                                                        const PipelineServices& services) {
  // Everything below uses the resolved copy; loaded must not be read again, or steps could see
  // differing settings.
  const PipelineConfig config = study_config::resolve_pipeline_config(loaded);
  const std::filesystem::path output_dir = config.report.output_dir;
  if (auto r = create_stage_output_dir(output_dir); !r) return std::unexpected(r.error());

  if (study_config::is_build_mode(config)) {
    if (auto r = validate_input_sources(config); !r) return std::unexpected(r.error());
    services.log_step_plan(config);
    auto steps = services.run_prematch_steps(config, output_dir);
    if (!steps) return std::unexpected(steps.error());

    // Stands in when the cohort step is not run, so the report call still gets a value.
    CohortStepOutputs cohort = empty_cohort_outputs();
    // The cohort step also runs again when a step it reads from was rebuilt by the loader.
    ingest_flow::StepRunPlan after_loader(config, steps->rebuilt_steps, &steps->inputs_read);
    // Selecting only analysis or models also brings in the cohort step, since the report writer
    // below takes its outputs.
    const bool cohort_runs = after_loader.should_run("cohort") || services.step_should_run(config, "cohort") ||
                             services.step_should_run(config, "analysis") || services.step_should_run(config, "models");
    if (cohort_runs) {
      auto derived =
          run_in_step_span("cohort", [&] { return services.derive_cohort_inputs(config, output_dir, *steps); });
      if (!derived) return std::unexpected(derived.error());
      cohort = std::move(*derived);
      // The cohort step's register list replaces the loader's, so the report and the repeated
      // warnings both use it. Without a cohort run the loader's list stays.
      steps->background_registers = cohort.background_registers;
    }

    // Stays empty when neither analysis nor models is selected, and the report call receives it
    // that way.
    std::optional<AnalysisReportOutputs> reports;
    if (services.step_should_run(config, "analysis") || services.step_should_run(config, "models")) {
      auto written = run_in_step_span(
          "analysis", [&] { return services.write_prematch_reports(config, output_dir, *steps, cohort); });
      if (!written) return std::unexpected(written.error());
      reports = std::move(*written);
    }

    // Copied here because steps is moved into the report call, while the warnings are printed
    // after it.
    const std::vector<ingest_flow::BackgroundRegisterLoad> registers = steps->background_registers;
    auto reported = run_in_step_span("report", [&] {
      return services.write_post_stage_reports(config, output_dir, std::move(*steps), std::move(cohort),
                                               std::move(reports), std::nullopt);
    });
    // Warnings are repeated only after a successful report; on failure the caller gets the error
    // alone.
    if (reported) repeat_register_failures(registers);
    return reported;
  }

  // Checked before the request is built, because the sections below name these artifacts without
  // opening them.
  if (auto r = check_handoff_artifacts(output_dir); !r) return std::unexpected(r.error());
  if (platform::logging::enabled(platform::logging::Level::Info, kRunnerTarget)) {
    platform::logging::event(platform::logging::Level::Info, kRunnerTarget,
                             "Prematch running in files mode (reusing existing handoff artifacts)",
                             {{"output_dir", orchestrator_core::path_text(output_dir)}});
  }
  // The WrittenOutputs sections carry a count of 0 here, as this branch reads no table to count
  // its records.
  PipelineReportRequest request = new_pipeline_report_request(config.study.name, config.report.formats);
  request.cohort_base = CohortBaseSection{{std::string(artifact_names::kCohortBaseArrow)}, std::nullopt, 0};
  request.scd_summary = ScdSummarySection{{std::string(artifact_names::kScdResultsArrow)}};
  request.cohort_analysis = WrittenOutputs{
      {std::string(artifact_names::kCohortAnalysisArrow), std::string(artifact_names::kResidencePeriodsArrow)}, 0};
  request.component_panel = WrittenOutputs{{std::string(artifact_names::kComponentPanelArrow)}, 0};
  request.notes.emplace_back(
      "prematch cohort_source=files: reused existing handoff artifacts; raw register steps were skipped");
  // Written last so that the manifest receives the request with its sections and note filled in; a
  // failed write fails the stage.
  if (auto r = write_run_manifest(config, output_dir, request); !r) return std::unexpected(r.error());
  return request;
}

// The inputs are lent to the report writer first, then used for the diagnostics, and only then
// moved into the final report call. Keep that order when adding a step.
LoadResult<PipelineReportRequest> run_analysis_pipeline(
    const PipelineConfig& loaded, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    const PipelineServices& services, const std::optional<analysis_core::AnalysisSettings>& settings) {
  PipelineConfig config = study_config::resolve_pipeline_config(loaded);
  // The folder given by the caller overrides the configured one. Calls that receive only config,
  // such as the removal of earlier outputs, would otherwise be pointed at a different folder.
  config.report.output_dir = orchestrator_core::path_text(output_dir);
  // Only a warning: the run goes on with the thresholds as configured.
  if (auto w = small_cell_thresholds_warning(config)) {
    platform::logging::warn("pipeline_runner::runner::validation", "{}", *w);
  }
  // A non-empty list without "all" gets both steps this stage runs: "report" alone becomes
  // "report", "analysis", "models". An absent or empty list is left as it is.
  if (config.pipeline && !config.pipeline->steps.empty()) {
    bool has_all = false;
    for (const auto& s : config.pipeline->steps) has_all = has_all || platform::text::iequals_ascii(s, "all");
    if (!has_all) {
      add_step_if_absent(config.pipeline->steps, "analysis");
      add_step_if_absent(config.pipeline->steps, "models");
    }
  }
  if (auto r = create_stage_output_dir(output_dir); !r) return std::unexpected(r.error());
  // Every output of an earlier analysis goes before this one writes: a table it does not write
  // this time (Table 1 switched off, a model that did not fit) must not stay to be reported and
  // released as if it were this run's. A folder shared with the hand-off keeps its tables, which
  // this stage reads.
  if (!same_file(input_dir, output_dir)) {
    // This comes before the inputs are loaded, so a later failure does not bring the earlier
    // results back.
    for (std::string_view step : {"analysis", "models"}) ingest_flow::remove_earlier_step_outputs(config, step);
  }

  auto inputs = run_in_step_span("analysis_artifacts_load", [&] { return services.load_analysis_inputs(input_dir); });
  if (!inputs) return std::unexpected(inputs.error());
  auto reports = run_in_step_span("analysis", [&] {
    return services.write_analysis_reports(config, output_dir, inputs->component_panel, inputs->analysis_cohort_rows,
                                           inputs->residence_periods, settings);
  });
  if (!reports) return std::unexpected(reports.error());

  // The prematch QC summary: copied over unless it already is the destination file, and counted.
  const std::filesystem::path qc_source =
      artifact_registry::artifact_output_path(input_dir, artifact_names::kQcSummaryCsv);
  const std::filesystem::path qc_dest =
      artifact_registry::artifact_output_path(output_dir, artifact_names::kQcSummaryCsv);
  // The summary is optional: without the file, the stage goes on and nothing is copied or counted.
  if (orchestrator_core::metadata_available(qc_source)) {
    if (!same_file(qc_source, qc_dest)) {
      if (auto r = copy_file_whole(qc_source, qc_dest); !r) return std::unexpected(r.error());
    }
    // Unlike the diagnostics file below, a summary that is present but unreadable fails the stage.
    // The count stored afterwards excludes the header and any record that was passed over.
    auto csv = read_csv_records(qc_source);
    if (!csv) {
      return std::unexpected(RegisterLoadError::io_other(
          fmt::format("failed to read {}: {}", orchestrator_core::path_text(qc_source), csv.error())));
    }
    reports->qc_summary = WrittenOutputs{{std::string(artifact_names::kQcSummaryCsv)}, csv->size()};
  }

  // Cohort diagnostics: computed from the rows, then overridden by the prematch file's values
  // metric by metric. A value that does not read as a count leaves the computed one.
  CohortDiagnostics diagnostics = compute_cohort_diagnostics(inputs->analysis_cohort_rows, config.cohort.baseline_years,
                                                             config.cohort.require_full_baseline);
  const std::filesystem::path diag_source =
      artifact_registry::artifact_output_path(input_dir, artifact_names::kCohortDiagnosticsCsv);
  if (orchestrator_core::metadata_available(diag_source)) {
    // A read failure is ignored, because the values computed from the rows can still be used.
    if (auto csv = read_csv_records(diag_source)) {
      for (const auto& rec : *csv) {
        if (rec.size() < 2) continue;
        // Names must match exactly after trimming, and unknown ones are ignored. A record "total,
        // 120" sets the total to 120, "total,n/a" leaves it alone, and of repeated metrics the
        // last readable one wins.
        const std::string_view metric = platform::text::trim(rec[0]);
        auto value = platform::text::parse_integer<std::uint64_t>(platform::text::trim(rec[1]));
        if (!value) continue;
        if (metric == "total")
          diagnostics.total = *value;
        else if (metric == "missing_diagnosis_group")
          diagnostics.missing_diagnosis_group = *value;
        else if (metric == "missing_severity")
          diagnostics.missing_severity = *value;
        else if (metric == "missing_exposure_date")
          diagnostics.missing_exposure_date = *value;
        else if (metric == "truncated_baseline")
          diagnostics.truncated_baseline = *value;
      }
    }
  }

  // Only the component panel is filled in; the other step outputs keep their defaults, as no
  // prematch step ran in this stage.
  PrematchStepOutputs step_outputs;
  step_outputs.components.component_panel = std::move(inputs->component_panel);
  CohortStepOutputs cohort;
  cohort.analysis_cohort_rows = std::move(inputs->analysis_cohort_rows);
  // Holds the merged figures, so the report shows the prematch values wherever the file supplied
  // them.
  cohort.diagnostics = diagnostics;
  return run_in_step_span("report", [&] {
    return services.write_post_stage_reports(config, output_dir, std::move(step_outputs), std::move(cohort),
                                             std::move(*reports), settings);
  });
}

}  // namespace pipeline_runner
