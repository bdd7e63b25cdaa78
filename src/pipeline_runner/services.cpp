#include "pipeline_runner/services.hpp"

#include "orchestrator_core/records.hpp"
#include "pipeline_runner/output_layout.hpp"

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

constexpr std::string_view kHandoffTables[] = {"cohort_base.arrow", "scd_results.arrow", "cohort_analysis.arrow",
                                               "component_panel.arrow"};

// The table at its "core" place, or failing that directly in the directory.
std::optional<std::filesystem::path> find_table(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path placed = dir / "core" / name;
  if (orchestrator_core::metadata_available(placed)) return placed;
  const std::filesystem::path bare = dir / name;
  if (orchestrator_core::metadata_available(bare)) return bare;
  return std::nullopt;
}

// No screening is configured in this build beyond the folder check: nothing is copied or
// written, and no summary is returned.
std::expected<std::optional<std::string>, ExportScreeningError> no_screening(const std::filesystem::path&,
                                                                             const std::filesystem::path&,
                                                                             const study_config::DstExportConfig&) {
  return std::optional<std::string>();
}

PipelineServices make_default_services() {
  PipelineServices s;
  s.step_should_run = [](const PipelineConfig& c, std::string_view step) { return step_requested(c, step); };
  s.log_step_plan = [](const PipelineConfig& c) {
    std::vector<std::string_view> enabled;
    for (auto step : run_manifest_step_names()) {
      if (step_requested(c, step)) enabled.push_back(step);
    }
    platform::logging::event(platform::logging::Level::Info, "pipeline_runner::runner", "Pipeline step plan",
                             {{"steps", fmt::format("{}", fmt::join(enabled, ","))}});
  };
  s.run_prematch_steps = [](const PipelineConfig&, const std::filesystem::path&) -> LoadResult<PrematchStepOutputs> {
    return PrematchStepOutputs{};
  };
  s.derive_cohort_inputs = [](const PipelineConfig&, const std::filesystem::path&,
                              const PrematchStepOutputs&) -> LoadResult<CohortStepOutputs> {
    return empty_cohort_outputs();
  };
  s.load_analysis_inputs = [](const std::filesystem::path& dir) -> LoadResult<AnalysisInputs> {
    for (std::string_view name : {"cohort_analysis.arrow", "component_panel.arrow"}) {
      if (!find_table(dir, name)) {
        return std::unexpected(RegisterLoadError::io_other(
            fmt::format("missing required analysis artifact in {}: {}", orchestrator_core::path_text(dir), name)));
      }
    }
    return AnalysisInputs{};
  };
  s.write_prematch_reports = [](const PipelineConfig&, const std::filesystem::path&, const PrematchStepOutputs&,
                                const CohortStepOutputs&) -> LoadResult<AnalysisReportOutputs> {
    return AnalysisReportOutputs{};
  };
  s.write_analysis_reports = [](const PipelineConfig&, const std::filesystem::path&,
                                const ComponentPanel&,
                                const std::vector<AnalysisCohortRow>&) -> LoadResult<AnalysisReportOutputs> {
    return AnalysisReportOutputs{};
  };
  s.screen_export_outputs = no_screening;
  s.write_post_stage_reports = [](const PipelineConfig& c, const std::filesystem::path& dir, PrematchStepOutputs,
                                  CohortStepOutputs, std::optional<AnalysisReportOutputs>) {
    return write_post_stage_reports_minimal(c, dir, no_screening);
  };
  return s;
}

}  // namespace

const PipelineServices& default_services() {
  static const PipelineServices services = make_default_services();
  return services;
}

std::expected<void, RegisterLoadError> check_handoff_artifacts(const std::filesystem::path& dir) {
  std::vector<std::string> missing;
  for (std::string_view name : kHandoffTables) {
    if (!find_table(dir, name)) missing.push_back(orchestrator_core::path_text(dir / "core" / name));
  }
  if (missing.empty()) return {};
  return std::unexpected(RegisterLoadError::invalid_path(
      "prematch_handoff_artifacts", fmt::format("missing required handoff artifacts in {}: {}",
                                                orchestrator_core::path_text(dir), fmt::join(missing, ", "))));
}

CohortStepOutputs empty_cohort_outputs() { return CohortStepOutputs{}; }

LoadResult<PipelineReportRequest> write_post_stage_reports_minimal(const PipelineConfig& config,
                                                                   const std::filesystem::path& dir,
                                                                   const ScreenExportOutputs& screen) {
  PipelineReportRequest request = new_pipeline_report_request(config.study.name, config.report.formats);
  request.source_mode = study_config::cohort_source_mode_name(config);
  request.profile_id = study_config::analysis_variant_label(config);
  if (auto r = write_dst_export_check(config, dir, screen); !r) return std::unexpected(r.error());
  if (auto r = write_run_manifest(config, dir, request); !r) return std::unexpected(r.error());
  return request;
}

}  // namespace pipeline_runner
