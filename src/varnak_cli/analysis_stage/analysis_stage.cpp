#include "varnak_cli/analysis_stage/analysis_stage.hpp"

#include "analysis_core/engine_args.hpp"
#include "analysis_core/engine_cli.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "orchestrator_core/fatal_stage.hpp"
#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/resume.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/age_bands.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/run_all.hpp"
#include "varnak_cli/prematch_stage/prematch_stage.hpp"
#include "varnak_cli/stage_common.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varnak_cli {

namespace oc = orchestrator_core;
using oc::StageFailure;
using oc::StageFailureKind;

namespace {
constexpr std::string_view kTarget = "varnak_cli::analysis_stage";

// The prematch files whose stamps decide a resume: the required hand-off tables, the other files
// the analysis reads there, and every file the prematch stage's manifest names or stamped, so
// that a file added there is covered too.
std::vector<std::string> handoff_table_names(const std::filesystem::path& input_dir) {
  std::vector<std::string> names = required_analysis_inputs();
  const auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const std::string& name : also_read_by_analysis()) add(name);
  auto manifest = oc::read_prematch_manifest(oc::prematch_manifest_file(input_dir));
  if (manifest && *manifest) {
    for (const std::string& name : (*manifest)->required_analysis_inputs) add(name);
    if ((*manifest)->handoff_tables) {
      for (const oc::HandoffTableStamp& stamp : *(*manifest)->handoff_tables) add(stamp.path);
    }
  }
  return names;
}
}

std::expected<analysis_core::AnalysisSettings, analysis_core::AnalysisArgsError> parse_forwarded_analysis_args(
    std::string_view program, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    std::span<const std::string> args) {
  return analysis_core::analysis_settings_from_forwarded_args(program, input_dir, output_dir, args);
}

void write_analysis_failure(const oc::AnalysisManifestContext& context, StageFailure& failure,
                            const std::filesystem::path& output_dir, const oc::StageExecutionMetadata& execution) {
  // A manifest left "running" must not go unsaid: the failure's line names it.
  if (auto written = oc::write_analysis_manifest(context, oc::StageStatus::failed, failure, execution); !written) {
    failure.message += "; " + written.error();
  }
  oc::append_orchestrator_log(output_dir,
                              oc::format_attempt_failure_log("analysis", failure, execution.duration_ms.value_or(0)));
}

std::expected<AnalysisAttemptValue, StageFailure> run_analysis_attempt(
    const oc::AnalysisManifestContext& context, const pipeline_runner::AnalysisInvocation& invocation,
    const study_config::PipelineConfig& resolved_config, const oc::AnalysisManifestContext& invalid_args_context,
    const pipeline_runner::PipelineServices& services) {
  const std::uint64_t started = oc::unix_now_seconds();
  const auto clock = std::chrono::steady_clock::now();
  oc::StageExecutionMetadata running;
  running.started_unix_seconds = started;
  if (auto w = oc::write_analysis_manifest(context, oc::StageStatus::running, std::nullopt, running); !w) {
    const std::string message = "Failed to write analysis running manifest: " + w.error();
    oc::append_orchestrator_log(invocation.output_dir, "analysis:failed kind=io error=" + message);
    return std::unexpected(StageFailure{StageFailureKind::io, message});
  }
  oc::arm_fatal_stage_failure(context, started, clock, "In-process analysis failed");

  auto fail = [&](const oc::AnalysisManifestContext& manifest_context, StageFailure failure) {
    const auto execution = oc::stage_execution_metadata(started, oc::elapsed_ms_since(clock));
    write_analysis_failure(manifest_context, failure, invocation.output_dir, execution);
    return std::unexpected(std::move(failure));
  };

  // What the work lets out (a failed allocation among them) fails the attempt like any other
  // failure: the manifest says so, and the log line names it.
  try {
    auto settings =
        parse_forwarded_analysis_args(kAnalysisProgram, invocation.input_dir, invocation.output_dir, invocation.args);
    if (!settings) return fail(invalid_args_context, StageFailure{StageFailureKind::validation, settings.error().text});
    if (auto missing =
            oc::check_required_artifacts(invocation.input_dir, required_analysis_inputs(), "analysis inputs")) {
      return fail(context, StageFailure{StageFailureKind::validation, *missing});
    }
    auto result =
        pipeline_runner::run_analysis_pipeline(resolved_config, invocation.input_dir, invocation.output_dir, services,
                                               std::optional<analysis_core::AnalysisSettings>(std::move(*settings)));
    if (auto interrupted = interruption_failure(invocation.output_dir)) return fail(context, std::move(*interrupted));
    if (!result) {
      const std::string message = "In-process analysis failed: " + result.error().to_string();
      platform::logging::error(kTarget, "{}", message);
      return fail(context, StageFailure{StageFailureKind::execution, message});
    }
    if (auto missing = ingest_flow::written_outputs_missing(invocation.output_dir)) {
      const std::string message =
          unfinished_outputs_message("In-process analysis failed", invocation.output_dir, *missing);
      platform::logging::error(kTarget, "{}", message);
      return fail(context, StageFailure{StageFailureKind::io, message});
    }

    const auto execution = oc::stage_execution_metadata(started, oc::elapsed_ms_since(clock));
    auto completed = oc::write_analysis_manifest(context, oc::StageStatus::completed, std::nullopt, execution);
    if (!completed) {
      return std::unexpected(
          StageFailure{StageFailureKind::io, "Failed to write analysis completion manifest: " + completed.error()});
    }
    std::optional<std::string> model_fit_failure;
    if (result->model_fit && result->model_fit->failure_note) {
      // The note reads "model fitting failed: {error}"; the closing line names the error alone.
      constexpr std::string_view kNotePrefix = "model fitting failed: ";
      std::string_view error = *result->model_fit->failure_note;
      if (error.starts_with(kNotePrefix)) error.remove_prefix(kNotePrefix.size());
      model_fit_failure = std::string(error);
    }
    return AnalysisAttemptValue{std::move(*completed), execution, std::move(model_fit_failure)};
  } catch (...) {
    const std::string message = "In-process analysis failed: " + oc::current_exception_text();
    platform::logging::error(kTarget, "{}", message);
    return fail(context, StageFailure{StageFailureKind::internal, message});
  }
}

std::expected<std::filesystem::path, StageFailure> run_analysis_stage(
    const AnalysisStageRequest& request, const pipeline_runner::PipelineServices& services) {
  auto loaded = load_attempt_config(request.config);
  if (!loaded) return std::unexpected(StageFailure{StageFailureKind::config, loaded.error()});
  const study_config::PipelineConfig config = study_config::resolve_pipeline_config(loaded->config);
  const std::string source_mode = study_config::cohort_source_mode_name(config);
  const std::string profile_id = study_config::analysis_variant_label(config);
  auto digest = compute_config_digest(request.config);
  if (!digest) return std::unexpected(digest.error());
  const bool resume_stages =
      request.cli_resume_stages && (!config.orchestrator || config.orchestrator->resume_analysis_stage.value_or(true));
  oc::init_logging(progress_setting(config), log_level_setting(config));
  study_config::warn_unknown_config_keys(request.config, loaded->unknown_keys);
  study_config::warn_unparseable_age_bands(config);

  const pipeline_runner::AnalysisInvocation invocation = pipeline_runner::plan_in_process_analysis(
      config, request.analysis_input_dir, request.analysis_output_dir, request.analysis_args);
  // The stage folders of the tree, whose release copies a run of this stage leaves alone.
  const std::vector<std::filesystem::path> tree =
      pipeline_runner::configured_stage_folders(config, request.analysis_input_dir, request.analysis_output_dir);
  const std::string config_text = oc::path_text(request.config);
  const std::string input_text = oc::path_text(invocation.input_dir);
  const std::string output_text = oc::path_text(invocation.output_dir);

  if (!request.print_plan) print_stdout("[analysis] start\n");
  platform::logging::info(kTarget,
                          "Analysis stage started: config={} input_dir={} output_dir={} mode=in-process print_plan={} "
                          "resume_stages={} cli_resume_stages={}",
                          config_text, input_text, output_text, bool_text(request.print_plan), bool_text(resume_stages),
                          bool_text(request.cli_resume_stages));
  oc::append_orchestrator_log(
      invocation.output_dir,
      fmt::format("analysis:start config={} input={} output={} mode=in-process print_plan={} resume_stages={} "
                  "cli_resume_stages={}",
                  config_text, input_text, output_text, bool_text(request.print_plan), bool_text(resume_stages),
                  bool_text(request.cli_resume_stages)));

  const std::vector<std::string> argv =
      analysis_core::build_analysis_argv(invocation.input_dir, invocation.output_dir, invocation.args);
  // The hand-off tables as they stand now: a completed run resumes only while they are unchanged.
  oc::AnalysisManifestContext context{
      invocation.output_dir,
      request.config,
      *digest,
      invocation.input_dir,
      "in_process::analysis_core",
      argv,
      source_mode,
      profile_id,
      request.prematch_manifest_path,
      oc::stamp_handoff_tables(invocation.input_dir, handoff_table_names(invocation.input_dir)),
      pipeline_runner::release_settings(config)};

  std::optional<std::filesystem::path> resumable;
  if (resume_stages) {
    auto stored = oc::load_analysis_manifest(invocation.output_dir);
    if (!stored) {
      return std::unexpected(StageFailure{
          StageFailureKind::io,
          "Failed to inspect analysis resume manifest: " + stored.error() + unreadable_manifest_advice("analysis")});
    }
    if (*stored && oc::analysis_resume_matches(**stored, context)) {
      resumable = oc::analysis_manifest_file(invocation.output_dir);
      // Its tables must still be on disk as the completed run wrote them.
      study_config::PipelineConfig placed = config;
      placed.report.output_dir = oc::path_text(invocation.output_dir);
      auto outdated = ingest_flow::recorded_run_outdated(placed, invocation.output_dir);
      // Nor may it hand over release copies its check table does not list.
      if (!outdated) outdated = pipeline_runner::release_entry_changed(config, invocation.output_dir);
      // Nor copies screened under release settings other than those in force, or unrecorded (an
      // earlier version's manifest), which the prematch stage withdraws. With the export off the
      // stage keeps no copies, and such a manifest is no reason to run the analysis again.
      if (!outdated && config.report.dst_export.enabled) {
        outdated = pipeline_runner::release_settings_changed(config, (*stored)->settings_sha256);
      }
      if (outdated) {
        platform::logging::info(kTarget, "Analysis stage runs again: {}.", *outdated);
        oc::append_orchestrator_log(invocation.output_dir, "analysis:rerun reason=" + *outdated);
        resumable.reset();
      }
    }
  }

  if (request.print_plan) {
    std::string plan = "Analysis plan:\n";
    plan += fmt::format("  config: {}\n", config_text);
    plan += fmt::format("  input_dir: {}\n", input_text);
    plan += fmt::format("  output_dir: {}\n", output_text);
    plan += "  mode: in-process\n";
    plan += fmt::format("  resume_stages: {}\n", bool_text(resume_stages));
    plan += resumable ? fmt::format("  action: resume from {}\n", oc::path_text(*resumable))
                      : fmt::format("  action: execute in-process {}\n", oc::shell_join(kAnalysisProgram, argv));
    print_stdout(plan);
    oc::append_orchestrator_log(invocation.output_dir, "analysis:print-plan");
    return invocation.output_dir;
  }

  // The prematch stage's release copies follow the release settings in force, whether this stage
  // runs or resumes: copies it screened under others are withdrawn until it runs again. An
  // analysis with the export off releases nothing, and its settings have no say over them.
  if (config.report.dst_export.enabled) {
    if (auto withdrawn = pipeline_runner::withdraw_release_copies_screened_otherwise(config, invocation.output_dir,
                                                                                     tree, "`prematch` or `run-all`");
        !withdrawn) {
      return std::unexpected(StageFailure{StageFailureKind::io, withdrawn.error()});
    }
  }

  if (resumable) {
    const std::string manifest_text = oc::path_text(*resumable);
    platform::logging::info(kTarget, "Analysis stage resumed from existing manifest: {}", manifest_text);
    print_stdout(fmt::format("[analysis] resumed (manifest={}, outputs={})\n",
                             manifest_file_name(*resumable, "analysis_manifest.json"),
                             study_config::display_path_compact(output_text)));
    oc::append_orchestrator_log(invocation.output_dir, "analysis:resumed manifest=" + manifest_text);
    // Nothing is screened again: what does not belong in the release goes all the same, and the
    // entry keeps the record that makes it this stage folder's.
    pipeline_runner::restore_release_entry_owner(config, invocation.output_dir);
    pipeline_runner::remove_stageless_release_entries(config, invocation.output_dir, tree);
    return invocation.output_dir;
  }

  // A process that dies inside the attempt leaves no copies of an older run behind.
  pipeline_runner::withdraw_release_copies_before_attempt(config, invocation.output_dir);
  oc::AnalysisManifestContext invalid_args_context = context;
  invalid_args_context.command_bin = "invalid_analysis_args";
  invalid_args_context.command_args = invocation.args;
  auto attempt = run_analysis_attempt(context, invocation, config, invalid_args_context, services);
  if (!attempt) {
    // No release copy of an older analysis may stand beside the prematch stage's copies.
    pipeline_runner::withdraw_stage_release_copies(config, invocation.output_dir);
    return std::unexpected(attempt.error());
  }
  pipeline_runner::remove_stageless_release_entries(config, invocation.output_dir, tree);
  const std::uint64_t duration_ms = attempt->execution.duration_ms.value_or(0);
  print_stdout(fmt::format("[analysis] done (duration_ms={}, outputs={})\n", duration_ms,
                           study_config::display_path_compact(output_text)));
  oc::append_orchestrator_log(invocation.output_dir, fmt::format("analysis:completed manifest={} duration_ms={}",
                                                                 oc::path_text(attempt->manifest_path), duration_ms));
  // The tables and report are written all the same; a run without any fitted model must not
  // pass for a complete one, so the reason is the last word on standard error.
  if (attempt->model_fit_failure) print_stderr(fmt::format("no cost model fitted: {}\n", *attempt->model_fit_failure));
  return invocation.output_dir;
}

}  // namespace varnak_cli
