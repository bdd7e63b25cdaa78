#include "varnak_cli/prematch_stage/prematch_stage.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "orchestrator_core/fatal_stage.hpp"
#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/records.hpp"
#include "orchestrator_core/resume.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/age_bands.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/run_all.hpp"
#include "varnak_cli/stage_common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varnak_cli {

namespace oc = orchestrator_core;
using oc::StageFailure;
using oc::StageFailureKind;

namespace {
constexpr std::string_view kTarget = "varnak_cli::prematch_stage";
}

const std::vector<std::string>& forced_prematch_steps() {
  static const std::vector<std::string> steps = {"population", "cohort_base", "lpr",    "scd",
                                                 "vnds",       "dod",         "cohort", "components"};
  return steps;
}

const std::vector<std::string>& required_analysis_inputs() {
  static const std::vector<std::string> inputs = {"core/cohort_base.arrow", "core/scd_results.arrow",
                                                  "core/cohort_analysis.arrow", "core/component_panel.arrow",
                                                  "core/residence_periods.arrow"};
  return inputs;
}

const std::vector<std::string>& also_read_by_analysis() {
  static const std::vector<std::string> files = {
      artifact_registry::layout_relative_path(artifact_registry::names::kQcSummaryCsv),
      artifact_registry::layout_relative_path(artifact_registry::names::kCohortDiagnosticsCsv)};
  return files;
}

std::vector<oc::SettingStamp> prematch_settings(const study_config::PipelineConfig& config) {
  std::vector<oc::SettingStamp> out;
  for (auto& [key, digest] : ingest_flow::step_settings_digests(config, forced_prematch_steps())) {
    out.push_back({std::move(key), std::move(digest)});
  }
  for (oc::SettingStamp& stamp : pipeline_runner::release_settings(config)) out.push_back(std::move(stamp));
  return out;
}

void force_prematch_steps(study_config::PipelineConfig& config) {
  if (!config.pipeline) config.pipeline = study_config::PipelineRunConfig{};
  config.pipeline->steps = forced_prematch_steps();
}

void write_prematch_failure(const oc::PrematchManifestContext& context, const StageFailure& failure,
                            const oc::StageExecutionMetadata& execution) {
  (void)oc::write_prematch_manifest(context, oc::StageStatus::failed, failure, execution);
  oc::append_orchestrator_log(context.output_dir,
                              oc::format_attempt_failure_log("prematch", failure, execution.duration_ms.value_or(0)));
}

std::expected<PrematchAttemptValue, StageFailure> run_prematch_attempt(
    const oc::PrematchManifestContext& context, const study_config::PipelineConfig& config,
    const pipeline_runner::PipelineServices& services) {
  const std::uint64_t started = oc::unix_now_seconds();
  const auto clock = std::chrono::steady_clock::now();
  oc::StageExecutionMetadata running;
  running.started_unix_seconds = started;
  if (auto w = oc::write_prematch_manifest(context, oc::StageStatus::running, std::nullopt, running); !w) {
    const std::string message = "Failed to write prematch running manifest: " + w.error();
    oc::append_orchestrator_log(context.output_dir, "prematch:failed kind=io error=" + message);
    return std::unexpected(StageFailure{StageFailureKind::io, message});
  }
  oc::arm_fatal_stage_failure(context, started, clock, "Prematch pipeline failed");

  const auto fail = [&](StageFailure failure) {
    platform::logging::error(kTarget, "{}", failure.message);
    write_prematch_failure(context, failure, oc::stage_execution_metadata(started, oc::elapsed_ms_since(clock)));
    return std::unexpected(std::move(failure));
  };
  // What the pipeline lets out (a failed allocation among them) fails the attempt like any other
  // failure: the manifest says so, and the log line names it.
  try {
    auto result = pipeline_runner::run_prematch_pipeline(config, services);
    if (auto interrupted = interruption_failure(context.output_dir)) {
      write_prematch_failure(context, *interrupted, oc::stage_execution_metadata(started, oc::elapsed_ms_since(clock)));
      return std::unexpected(std::move(*interrupted));
    }
    if (!result) {
      return fail(StageFailure{StageFailureKind::execution, "Prematch pipeline failed: " + result.error().to_string()});
    }
    // The delivery must be the one each step read: files replaced or changed while the stage ran
    // leave tables of two deliveries side by side, and the rerun must read it afresh.
    const study_config::PipelineConfig resolved = study_config::resolve_pipeline_config(config);
    if (auto changed = result->inputs_read.changed_file(resolved)) {
      ingest_flow::forget_step_inputs(resolved);
      return fail(StageFailure{StageFailureKind::io,
                               fmt::format("Prematch pipeline failed: {}; run the stage again, which reads the "
                                           "delivery afresh",
                                           *changed)});
    }
    if (auto missing = ingest_flow::written_outputs_missing(context.output_dir)) {
      return fail(StageFailure{StageFailureKind::io,
                               unfinished_outputs_message("Prematch pipeline failed", context.output_dir, *missing)});
    }
    const auto execution = oc::stage_execution_metadata(started, oc::elapsed_ms_since(clock));
    auto completed = oc::write_prematch_manifest(context, oc::StageStatus::completed, std::nullopt, execution);
    if (!completed) {
      return std::unexpected(
          StageFailure{StageFailureKind::io, "Failed to write prematch completion manifest: " + completed.error()});
    }
    return PrematchAttemptValue{std::move(*result), std::move(*completed), execution};
  } catch (...) {
    return fail(StageFailure{StageFailureKind::internal, "Prematch pipeline failed: " + oc::current_exception_text()});
  }
}

std::expected<PrematchStageOutcome, StageFailure> run_prematch_stage(
    const PrematchStageRequest& request, const pipeline_runner::PipelineServices& services) {
  const std::filesystem::path& config_path = request.config;
  const bool print_plan = request.print_plan;
  const bool cli_resume_stages = request.cli_resume_stages;
  auto loaded = load_attempt_config(config_path);
  if (!loaded) return std::unexpected(StageFailure{StageFailureKind::config, loaded.error()});
  study_config::PipelineConfig config = std::move(loaded->config);
  force_prematch_steps(config);
  oc::init_logging(progress_setting(config), log_level_setting(config));
  study_config::warn_unknown_config_keys(config_path, loaded->unknown_keys);
  study_config::warn_unparseable_age_bands(config);

  const std::filesystem::path output_dir = config.report.output_dir;
  // The stage folders of the tree, whose release copies a run of this stage leaves alone.
  const std::vector<std::filesystem::path> tree = pipeline_runner::configured_stage_folders(
      study_config::resolve_pipeline_config(config), std::nullopt, request.analysis_output_dir);
  auto digest = compute_config_digest(config_path);
  if (!digest) return std::unexpected(digest.error());
  const std::string source_mode = study_config::cohort_source_mode_name(config);
  const std::string profile_id = study_config::analysis_variant_label(config);
  const bool resume_stages =
      cli_resume_stages && (!config.orchestrator || config.orchestrator->resume_prematch_stage.value_or(true));

  const std::string config_text = oc::path_text(config_path);
  const std::string output_text = oc::path_text(output_dir);
  if (!print_plan) print_stdout("[prematch] start\n");
  platform::logging::info(
      kTarget, "Prematch stage started: config={} output_dir={} print_plan={} resume_stages={} cli_resume_stages={}",
      config_text, output_text, bool_text(print_plan), bool_text(resume_stages), bool_text(cli_resume_stages));
  oc::append_orchestrator_log(
      output_dir,
      fmt::format("prematch:start config={} print_plan={} resume_stages={} cli_resume_stages={}", config_text,
                  bool_text(print_plan), bool_text(resume_stages), bool_text(cli_resume_stages)));

  std::optional<std::filesystem::path> resumable;
  if (resume_stages) {
    const oc::PrematchResumeRequest current{config_path, *digest, forced_prematch_steps(), source_mode, profile_id};
    auto found = oc::find_resumable_prematch_manifest(output_dir, current);
    if (!found) {
      return std::unexpected(StageFailure{
          StageFailureKind::io,
          "Failed to inspect prematch resume manifest: " + found.error() + unreadable_manifest_advice("prematch")});
    }
    resumable = std::move(*found);
    // The stage manifest vouches for the configuration only: the delivery and the tables on
    // disk must still be those the completed run read and wrote.
    // A run of an earlier version may lack a hand-off table the analysis stage now reads.
    if (resumable) {
      for (const auto& input : required_analysis_inputs()) {
        if (oc::metadata_available(output_dir / input)) continue;
        platform::logging::info(kTarget, "Prematch stage runs again: hand-off table {} is missing.", input);
        oc::append_orchestrator_log(output_dir, "prematch:rerun reason=missing " + input);
        resumable.reset();
        break;
      }
    }
    if (resumable) {
      auto outdated = ingest_flow::recorded_run_outdated(study_config::resolve_pipeline_config(config), output_dir);
      // Nor may it hand over release copies its check table does not list.
      if (!outdated) outdated = pipeline_runner::release_entry_changed(config, output_dir);
      // Nor under release settings other than those in force, or unrecorded (an earlier version's
      // manifest), export on or off: `analyze` refuses such a hand-off or withdraws its copies, and
      // the run, its steps reused, records them.
      if (!outdated) {
        const auto manifest = oc::read_prematch_manifest(*resumable);
        outdated = pipeline_runner::release_settings_changed(
            config, manifest && *manifest ? (*manifest)->settings_sha256 : std::nullopt);
      }
      if (outdated) {
        platform::logging::info(kTarget, "Prematch stage runs again: {}.", *outdated);
        oc::append_orchestrator_log(output_dir, "prematch:rerun reason=" + *outdated);
        resumable.reset();
      }
    }
  }

  if (print_plan) {
    std::string plan = "Prematch plan:\n";
    plan += fmt::format("  config: {}\n", config_text);
    plan += fmt::format("  output_dir: {}\n", output_text);
    plan += fmt::format("  steps: {}\n", fmt::join(forced_prematch_steps(), ", "));
    plan += fmt::format("  resume_stages: {}\n", bool_text(resume_stages));
    plan += resumable ? fmt::format("  action: resume from {}\n", oc::path_text(*resumable))
                      : std::string("  action: execute forced prematch pipeline\n");
    print_stdout(plan);
    oc::append_orchestrator_log(output_dir, "prematch:print-plan");
    return PrematchStageOutcome{output_dir, resumable ? *resumable : oc::prematch_manifest_file(output_dir)};
  }

  // The analysis stage's release copies follow the release settings in force, whether this stage
  // runs or resumes: copies it screened under others are withdrawn until it runs again.
  if (auto withdrawn = pipeline_runner::withdraw_release_copies_screened_otherwise(config, output_dir, tree,
                                                                                   "`analyze` or `run-all`");
      !withdrawn) {
    return std::unexpected(StageFailure{StageFailureKind::io, withdrawn.error()});
  }

  if (resumable) {
    const std::string manifest_text = oc::path_text(*resumable);
    platform::logging::info(kTarget, "Prematch stage resumed from existing manifest: {}", manifest_text);
    print_stdout(fmt::format("[prematch] resumed (manifest={}, outputs={})\n",
                             manifest_file_name(*resumable, "prematch_manifest.json"),
                             study_config::display_path_compact(output_text)));
    oc::append_orchestrator_log(output_dir, "prematch:resumed manifest=" + manifest_text);
    // Nothing is screened again: what does not belong in the release goes all the same, and the
    // entry keeps the record that makes it this stage folder's.
    pipeline_runner::restore_release_entry_owner(config, output_dir);
    pipeline_runner::remove_stageless_release_entries(config, output_dir, tree);
    return PrematchStageOutcome{output_dir, *resumable};
  }

  const oc::PrematchManifestContext context{
      output_dir,
      config_path,
      *digest,
      artifact_registry::artifact_output_path(output_dir, artifact_registry::names::kRunManifestJson),
      forced_prematch_steps(),
      required_analysis_inputs(),
      source_mode,
      profile_id,
      also_read_by_analysis(),
      prematch_settings(config)};
  // A process that dies inside the attempt leaves no copies of an older run behind.
  pipeline_runner::withdraw_release_copies_before_attempt(config, output_dir);
  auto attempt = run_prematch_attempt(context, config, services);
  if (!attempt) {
    // No release copy of an older prematch run may stand beside the analysis stage's copies.
    pipeline_runner::withdraw_stage_release_copies(config, output_dir);
    return std::unexpected(attempt.error());
  }
  pipeline_runner::remove_stageless_release_entries(config, output_dir, tree);
  const std::uint64_t duration_ms = attempt->execution.duration_ms.value_or(0);
  print_stdout(fmt::format("[prematch] done (study={}, duration_ms={}, outputs={})\n", attempt->request.study_name,
                           duration_ms, study_config::display_path_compact(output_text)));
  oc::append_orchestrator_log(output_dir, fmt::format("prematch:completed manifest={} duration_ms={}",
                                                      oc::path_text(attempt->manifest_path), duration_ms));
  return PrematchStageOutcome{output_dir, attempt->manifest_path};
}

}  // namespace varnak_cli
