#include "varnak_cli/commands.hpp"

#include "analysis_core/modeling/candidates.hpp"
#include "orchestrator_core/manifests.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "orchestrator_core/pipeline.hpp"
#include "orchestrator_core/run_lock.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/validation.hpp"
#include "platform/files/files.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/text/text.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/run_all.hpp"
#include "varnak_cli/stage_common.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace varnak_cli {

namespace oc = orchestrator_core;

namespace {

struct RetrySettings {
  std::uint64_t max_retries = 0;
  std::uint64_t backoff_ms = 0;
};

RetrySettings prematch_retries(const study_config::PipelineConfig& c) {
  if (!c.orchestrator) return {};
  return {c.orchestrator->prematch_max_retries.value_or(0), c.orchestrator->prematch_retry_backoff_ms.value_or(0)};
}

RetrySettings analysis_retries(const study_config::PipelineConfig& c) {
  if (!c.orchestrator) return {};
  return {c.orchestrator->analysis_max_retries.value_or(0), c.orchestrator->analysis_retry_backoff_ms.value_or(0)};
}

// Before a stage writes anything, from the configuration alone: no setting that can never
// work (refused naming its key), the stage folder (named by `key`) is given, it lies inside no
// stage folder of another output tree (`tree`: the stage folders of this run's own), and
// neither it nor the release folder holds the registers or files that this program did not
// write (`handoff`: the hand-off tables the stage reads from its own folder). A refused run
// writes nothing. Then the output tree's lock (refused when another run holds it), the stage
// folder made the program's own (created and marked), and the temporary files that dead runs'
// writers left in the folders they write.
std::optional<std::string> take_output_tree(const study_config::PipelineConfig& config,
                                            const std::filesystem::path& stage_dir, std::string_view key,
                                            std::span<const std::string> handoff,
                                            std::span<const std::filesystem::path> tree) {
  if (platform::text::trim(stage_dir.native()).empty()) {
    return fmt::format("invalid config for {}: must not be empty; name the folder for this stage's outputs", key);
  }
  // Refused before the prematch stage too, so that a run-all does not stop only after it.
  if (auto refused = analysis_core::refused_model_selection_metric(config.models)) return refused;
  if (auto refused = pipeline_runner::refused_settings(config, stage_dir)) return refused;
  if (config.report.typst && config.report.typst->enabled) {
    const std::string& template_path = config.report.typst->template_path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(template_path), ec)) {
      return fmt::format("invalid config for report.typst.template_path: the Typst template {} is not a readable file",
                         template_path.empty() ? std::string("\"\"") : template_path);
    }
  }
  std::optional<std::filesystem::path> release;
  if (config.report.dst_export.enabled) {
    // Refused before the first step, not after a whole stage ran only to find no place to release.
    auto folder = pipeline_runner::validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir);
    if (!folder) return folder.error().to_string();
    release = std::move(*folder);
  }
  std::vector<std::filesystem::path> folders = {stage_dir};
  if (release) folders.push_back(*release);
  if (auto overlap = pipeline_runner::output_folder_input_overlap(config, folders)) return overlap;
  std::vector<pipeline_runner::NamedOutputFolder> named = {{stage_dir, key}};
  if (release) named.push_back({*release, "report.dst_export.output_dir"});
  if (auto inside = pipeline_runner::output_folder_inside_inputs(config, named)) return inside;
  // The tree's own folders: its stage folders and their release folders.
  std::vector<std::filesystem::path> own(tree.begin(), tree.end());
  for (const std::filesystem::path& stage : tree) {
    if (auto folder = pipeline_runner::validate_dst_export_output_dir(stage, config.report.dst_export.output_dir)) {
      own.push_back(std::move(*folder));
    }
  }
  if (auto nested = oc::output_folder_inside_other_tree(stage_dir, key, own)) return nested;
  // The release folder's own path is checked for links when it is reset, and its areas are
  // emptied without following any.
  if (auto link = oc::link_inside_output_folder(stage_dir, handoff)) return link;
  if (auto foreign = oc::foreign_output_folder(stage_dir, handoff)) return foreign;
  if (release) {
    if (auto foreign = oc::foreign_output_folder(*release)) return foreign;
  }
  if (auto refused = oc::hold_output_tree_lock(pipeline_runner::export_base_dir(stage_dir))) return refused;
  if (auto refused = oc::claim_output_folder(stage_dir, handoff)) return refused;
  oc::remove_leftover_temporary_files(oc::stage_writer_folders(stage_dir), false);
  if (release) oc::remove_leftover_temporary_files(oc::release_writer_folders(*release), false);
  return std::nullopt;
}

// The setting that named the analysis output folder.
std::string_view analysis_output_key(const AnalysisStageRequest& request, const study_config::PipelineConfig& config) {
  if (request.analysis_output_dir) return "--analysis-output-dir";
  if (config.analysis && config.analysis->output_dir) return "analysis.output_dir";
  return "analysis.input_dir";
}

// The analysis reads a prematch folder only as a completed run left it: one that was killed,
// failed or is being rewritten holds tables of two runs side by side, and a table changed since
// the run completed is another's. A folder without a stage manifest holds hand-off tables put
// there by hand and is read as it is. An analysis writing into the same folder rewrites the
// diagnostics it takes over: those are then its own.
std::optional<std::string> unfinished_prematch_folder(const std::filesystem::path& input_dir, bool beside_handoff) {
  auto manifest = oc::read_prematch_manifest(oc::prematch_manifest_file(input_dir));
  if (!manifest) return manifest.error();
  if (!*manifest) return std::nullopt;
  if ((*manifest)->envelope.status == oc::StageStatus::completed) {
    // Tables edited, replaced or copied in since the run completed are not that run's hand-off.
    const auto changed = oc::changed_handoff_table(
        **manifest, input_dir,
        beside_handoff ? std::span<const std::string>(also_read_by_analysis()) : std::span<const std::string>());
    if (!changed) return std::nullopt;
    return fmt::format(
        "Hand-off table {} is not the one the prematch stage wrote: its size or modification time differs from "
        "what \"prematch_manifest.json\" recorded; rerun the prematch stage",
        oc::path_text(input_dir / *changed));
  }
  return fmt::format(
      "Prematch output folder {} is not ready for the analysis: its stage manifest \"prematch_manifest.json\" is "
      "\"{}\"; run the prematch stage to completion first",
      oc::path_text(input_dir), oc::stage_status_text((*manifest)->envelope.status));
}

}  // namespace

std::expected<PrematchStageOutcome, std::string> run_prematch_command(
    const PrematchStageRequest& request, std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
    const pipeline_runner::PipelineServices& services) {
  auto config = load_config(request.config);
  if (!config) return std::unexpected(config.error());
  const std::filesystem::path stage_dir = pipeline_runner::prematch_output_dir(*config);
  if (auto err = oc::drive_form_output_dir_error(stage_dir, "prematch")) return std::unexpected(*err);
  // In files mode the stage reads the hand-off tables that the user put in its folder.
  const bool files_mode = !study_config::is_build_mode(*config);
  const std::span<const std::string> handoff =
      files_mode ? std::span<const std::string>(required_analysis_inputs()) : std::span<const std::string>();
  const std::vector<std::filesystem::path> tree = pipeline_runner::configured_stage_folders(
      study_config::resolve_pipeline_config(*config), std::nullopt, request.analysis_output_dir);
  if (auto refused = take_output_tree(*config, stage_dir, "report.output_dir", handoff, tree)) {
    return std::unexpected(*refused);
  }
  std::function<std::expected<PrematchStageOutcome, oc::StageFailure>()> body = [&] {
    return run_prematch_stage(request, services);
  };
  auto result = oc::run_stage_with_retry<PrematchStageOutcome>("prematch", stage_dir, max_retries, retry_backoff_ms,
                                                               body, oc::annotate_prematch_manifest);
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

std::expected<std::filesystem::path, std::string> run_analyze_command(
    const AnalysisStageRequest& request, std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
    const pipeline_runner::PipelineServices& services) {
  auto config = load_config(request.config);
  if (!config) return std::unexpected(config.error());
  const auto resolved = study_config::resolve_pipeline_config(*config);
  const auto invocation = pipeline_runner::plan_in_process_analysis(resolved, request.analysis_input_dir,
                                                                    request.analysis_output_dir, request.analysis_args);
  // A help request among the engine arguments is answered before the stage starts: the help page
  // on standard output and status 0, with no manifest written and no attempt made.
  if (!request.print_plan) {
    auto parsed =
        parse_forwarded_analysis_args(kAnalysisProgram, invocation.input_dir, invocation.output_dir, invocation.args);
    if (!parsed && parsed.error().is_help()) {
      print_stdout(parsed.error().text);
      return invocation.output_dir;
    }
  }
  if (auto err = oc::drive_form_output_dir_error(invocation.output_dir, "analysis")) return std::unexpected(*err);
  // An analysis that writes beside its hand-off reads those tables from its own folder.
  const bool beside_handoff = same_stage_folder(invocation.output_dir, invocation.input_dir);
  const std::span<const std::string> handoff =
      beside_handoff ? std::span<const std::string>(required_analysis_inputs()) : std::span<const std::string>();
  const std::vector<std::filesystem::path> tree =
      pipeline_runner::configured_stage_folders(resolved, request.analysis_input_dir, request.analysis_output_dir);
  if (!request.print_plan) {
    if (auto unfinished = unfinished_prematch_folder(invocation.input_dir, beside_handoff)) {
      return std::unexpected(*unfinished);
    }
  }
  if (auto refused =
          take_output_tree(*config, invocation.output_dir, analysis_output_key(request, *config), handoff, tree)) {
    return std::unexpected(*refused);
  }
  if (!request.print_plan) {
    // Held until the process ends: no prematch run may rewrite the tables while they are read.
    // Checked again under the lock, for a run that started after the first look.
    if (auto busy = oc::hold_read_lock(pipeline_runner::export_base_dir(invocation.input_dir), invocation.input_dir)) {
      return std::unexpected(*busy);
    }
    if (auto unfinished = unfinished_prematch_folder(invocation.input_dir, beside_handoff)) {
      return std::unexpected(*unfinished);
    }
  }
  std::function<std::expected<std::filesystem::path, oc::StageFailure>()> body = [&] {
    return run_analysis_stage(request, services);
  };
  auto result = oc::run_stage_with_retry<std::filesystem::path>("analysis", invocation.output_dir, max_retries,
                                                                retry_backoff_ms, body, oc::annotate_analysis_manifest);
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

AnalysisStageRequest analyze_args_from_cli(const AnalyzeArgs& args, bool cli_resume_stages) {
  AnalysisStageRequest r;
  r.analysis_args = args.analysis_args;
  r.analysis_input_dir = args.analysis_input_dir;
  r.analysis_output_dir = args.analysis_output_dir;
  r.print_plan = args.print_plan;
  r.cli_resume_stages = cli_resume_stages;
  return r;
}

AnalysisStageRequest run_all_to_analyze_args(const RunAllArgs& args, const std::filesystem::path& input_dir,
                                             bool cli_resume_stages) {
  AnalysisStageRequest r;
  r.analysis_args = args.analysis_args;
  r.analysis_input_dir = input_dir;
  r.analysis_output_dir = args.analysis_output_dir;
  r.print_plan = args.print_plan;
  r.cli_resume_stages = cli_resume_stages;
  return r;
}

std::string friendly_run_all_help(std::string_view config_path) {
  return fmt::format(
      "\n\nFriendly help:\n"
      "- The implicit default config is often server-specific and may not exist on local machines.\n"
      "- Active config: {}\n"
      "- Local quickstart:\n"
      "  1) Generate a local fixture + config:\n"
      // The generator writes the synthetic registers that config/demo.toml points at.
      "     cmake --build build --target synth_registers && build/tools/synth_registers/synth_registers "
      "--out demo-data --persons 5000 --years 2014-2021 --formats sas7bdat\n"
      "  2) Run with that generated config:\n"
      "     cmake --build build --target varnak_cli && build/src/varnak_cli/varnak_cli run-all config/demo.toml\n"
      "  3) Or run with your own config path:\n"
      "     cmake --build build --target varnak_cli && build/src/varnak_cli/varnak_cli run-all /path/to/pipeline.toml\n"
      "- Optional: pin a default config for run-all via env var:\n"
      "export VARNAK_RUN_ALL_CONFIG=/path/to/pipeline.toml",
      config_path);
}

namespace {

std::optional<std::string> run_command(const PrematchArgs& args, const pipeline_runner::PipelineServices& services) {
  auto config = load_config(args.config);
  if (!config) return config.error();
  const RetrySettings retry = prematch_retries(*config);
  auto r = run_prematch_command({.config = args.config,
                                 .print_plan = args.print_plan,
                                 .cli_resume_stages = !args.no_resume_stages,
                                 .analysis_output_dir = std::nullopt},
                                retry.max_retries, retry.backoff_ms, services);
  if (!r) return r.error();
  return std::nullopt;
}

std::optional<std::string> run_command(const AnalyzeArgs& args, const pipeline_runner::PipelineServices& services) {
  auto config = load_config(args.config);
  if (!config) return config.error();
  const RetrySettings retry = analysis_retries(*config);
  AnalysisStageRequest request = analyze_args_from_cli(args, !args.no_resume_stages);
  request.config = args.config;
  auto r = run_analyze_command(request, retry.max_retries, retry.backoff_ms, services);
  if (!r) return r.error();
  return std::nullopt;
}

std::optional<std::string> run_command(const RunAllArgs& args, const pipeline_runner::PipelineServices& services) {
  std::optional<std::string> cli_path;
  if (args.config) cli_path = args.config->native();
  auto resolved = study_config::resolve_run_all_config(cli_path);
  if (!resolved) return resolved.error();
  const std::filesystem::path config_path = *resolved;
  // The built-in preset written for this run goes with it, so that runs leave no files behind.
  struct PresetRemoval {
    std::optional<std::filesystem::path> path;
    ~PresetRemoval() {
      std::error_code ec;
      if (path) std::filesystem::remove(*path, ec);
    }
  } preset;
  if (!args.config && study_config::is_preset_written_by_this_process(*resolved)) preset.path = config_path;
  const std::string config_text = oc::path_text(config_path);
  if (!args.config) {
    print_stdout(fmt::format(
        "run-all is using implicit config: {}\nTip: pass an explicit config path to avoid environment-specific "
        "defaults.\n",
        config_text));
  }
  auto config = load_config(config_path);
  if (!config) return config.error();
  const RetrySettings pre = prematch_retries(*config);
  const RetrySettings ana = analysis_retries(*config);
  const bool cli_resume = !args.no_resume_stages;

  auto prematch = run_prematch_command({.config = config_path,
                                        .print_plan = args.print_plan,
                                        .cli_resume_stages = cli_resume,
                                        .analysis_output_dir = args.analysis_output_dir},
                                       pre.max_retries, pre.backoff_ms, services);
  if (!prematch) {
    std::string text = prematch.error();
    if (!args.config && text.find("invalid path for") != std::string::npos &&
        text.find("no matching files") != std::string::npos) {
      text += friendly_run_all_help(config_text);
    }
    return text;
  }
  // A stop signal after the prematch stage ended: the analysis does not start.
  if (const int signal = platform::interrupt::interrupt_signal()) return oc::interrupted_failure(signal).message;
  AnalysisStageRequest request = run_all_to_analyze_args(args, prematch->output_dir, cli_resume);
  request.config = config_path;
  request.prematch_manifest_path = prematch->manifest_path;
  auto r = run_analyze_command(request, ana.max_retries, ana.backoff_ms, services);
  if (!r) return r.error();
  return std::nullopt;
}

}  // namespace

int run_cli(const Cli& cli, const pipeline_runner::PipelineServices& services) {
  std::optional<std::string> failure =
      std::visit([&](const auto& args) { return run_command(args, services); }, cli.command);
  // A stop signal ends the process with status 1, even when the stage it came in had finished.
  if (!failure) {
    const int signal = platform::interrupt::interrupt_signal();
    if (signal == 0) return 0;
    failure = oc::interrupted_failure(signal).message;
  }
  const std::string text = *failure + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace varnak_cli
