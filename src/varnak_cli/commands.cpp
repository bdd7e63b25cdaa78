#include "varnak_cli/commands.hpp"

#include "analysis_core/modeling/candidates.hpp"
#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/manifests.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "orchestrator_core/pipeline.hpp"
#include "orchestrator_core/run_lock.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/validation.hpp"
#include "platform/files/files.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/logging/logging.hpp"
#include "platform/test_hooks/test_hooks.hpp"
#include "platform/text/text.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/run_all.hpp"
#include "varnak_cli/stage_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace varnak_cli {

namespace oc = orchestrator_core;

namespace {

constexpr std::string_view kTarget = "varnak_cli::commands";

// The stage folders this process took, in order: their logs are the run's, also for a failure
// outside the stages.
std::vector<std::filesystem::path>& taken_stage_folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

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

// A stage folder a run writes: the folder, the setting that names it and the hand-off tables the
// stage reads from its own folder (files mode).
struct StageFolder {
  std::filesystem::path dir;
  std::string key;
  std::span<const std::string> handoff;
};

// Reads only. What refuses one stage folder before anything is written, from the configuration
// and what is on disk: the folder is given, the settings can work (refused naming their key), it
// lies inside no stage folder of another output tree (`tree`: the stage folders of this run's
// own), neither it nor its release folder holds the registers, links, files this program did not
// write or a release path through a link, and the two files written in place (the tree's lock and
// the stage's log) are no other file's name too.
std::optional<std::string> refused_stage_folder(const study_config::PipelineConfig& config, const StageFolder& stage,
                                                std::span<const std::filesystem::path> tree) {
  const std::filesystem::path& stage_dir = stage.dir;
  if (platform::text::trim(stage_dir.native()).empty()) {
    return fmt::format("invalid config for {}: must not be empty; name the folder for this stage's outputs", stage.key);
  }
  const std::size_t room = pipeline_runner::output_folder_room(config);
  if (auto beyond = pipeline_runner::path_beyond_limits(stage.key, stage_dir, room)) return beyond;
  // Refused before the prematch stage too, so that a run-all does not stop only after it.
  if (auto refused = analysis_core::refused_model_selection_metric(config.models)) return refused;
  if (auto refused = pipeline_runner::refused_settings(config, stage_dir, tree)) return refused;
  if (config.report.typst && config.report.typst->enabled) {
    const std::string& template_path = config.report.typst->template_path;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(template_path), ec)) {
      return fmt::format("invalid config for report.typst.template_path: the Typst template {} is not a readable file",
                         template_path.empty() ? std::string("\"\"") : template_path);
    }
  }
  std::optional<std::filesystem::path> release;
  {
    // Refused before the first step, not after a whole stage ran only to find no place to release
    // (the report step checks the setting with the export off too).
    auto folder = pipeline_runner::validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir);
    if (!folder) return folder.error().to_string();
    if (config.report.dst_export.enabled) {
      if (auto beyond = pipeline_runner::path_beyond_limits("report.dst_export.output_dir", *folder, room)) {
        return beyond;
      }
      release = std::move(*folder);
    }
  }
  std::vector<std::filesystem::path> folders = {stage_dir};
  if (release) folders.push_back(*release);
  if (auto overlap = pipeline_runner::output_folder_input_overlap(config, folders)) return overlap;
  std::vector<pipeline_runner::NamedOutputFolder> named = {{stage_dir, stage.key}};
  if (release) named.push_back({*release, "report.dst_export.output_dir"});
  if (auto inside = pipeline_runner::output_folder_inside_inputs(config, named)) return inside;
  // The tree's own folders: its stage folders and their release folders.
  std::vector<std::filesystem::path> own(tree.begin(), tree.end());
  for (const std::filesystem::path& folder : tree) {
    if (auto r = pipeline_runner::validate_dst_export_output_dir(folder, config.report.dst_export.output_dir)) {
      own.push_back(std::move(*r));
    }
  }
  if (auto nested = oc::output_folder_inside_other_tree(stage_dir, stage.key, own)) return nested;
  // The release folder's own path is checked for links here and when it is reset, and its areas
  // are emptied without following any.
  if (auto link = oc::link_inside_output_folder(stage_dir, stage.handoff)) return link;
  if (auto foreign = oc::foreign_output_folder(stage_dir, stage.handoff)) return foreign;
  if (release) {
    if (auto foreign = oc::foreign_output_folder(*release)) return foreign;
    if (auto link = pipeline_runner::release_folder_through_link(config, stage_dir)) return link;
    if (auto entry = pipeline_runner::release_entry_problem(config, stage_dir)) return entry;
  }
  if (auto linked = oc::linked_lock_file(pipeline_runner::export_base_dir(stage_dir))) return linked;
  if (auto linked = oc::linked_orchestrator_log(stage_dir)) return linked;
  return std::nullopt;
}

// The stage folders of a run's output tree with the settings that name them (the prematch
// folder, the folder the analysis reads, the analysis folder; each once), and a log file the
// configuration names.
struct OutputTree {
  std::vector<pipeline_runner::NamedOutputFolder> stages;
  std::vector<pipeline_runner::NamedOutputFolder> files;
  std::vector<std::filesystem::path> folders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& stage : stages) out.push_back(stage.folder);
    return out;
  }
};

// Reads only. The run's refusals, every one before the first stage writes anything (in a run-all,
// the analysis folder's too): a stage folder or log file in a release folder of the tree, or a
// release folder in a stage folder; each stage folder of `stages` as refused_stage_folder says,
// and a release entry another output tree wrote.
std::optional<std::string> refused_run(const study_config::PipelineConfig& config, std::span<const StageFolder> stages,
                                       const OutputTree& tree) {
  if (auto overlap = pipeline_runner::release_folder_overlap(config, tree.stages, tree.files)) return overlap;
  const std::vector<std::filesystem::path> folders = tree.folders();
  for (const StageFolder& stage : stages) {
    if (auto refused = refused_stage_folder(config, stage, folders)) return refused;
  }
  std::vector<pipeline_runner::NamedOutputFolder> named;
  for (const StageFolder& stage : stages) named.push_back({stage.dir, stage.key});
  return pipeline_runner::release_entry_of_another_tree(config, named, folders);
}

// The stage's own folder made the program's, once nothing refuses the run: the output tree's lock
// (refused when another run holds it), the stage folder created and marked, and the temporary
// files that dead runs' writers left in the folders they write.
std::optional<std::string> take_output_tree(const study_config::PipelineConfig& config, const StageFolder& stage,
                                            const OutputTree& tree) {
  if (auto refused = refused_run(config, std::span<const StageFolder>(&stage, 1), tree)) return refused;
  if (auto refused = oc::hold_output_tree_lock(pipeline_runner::export_base_dir(stage.dir))) return refused;
  if (auto refused = oc::claim_output_folder(stage.dir, stage.handoff)) return refused;
  if (std::ranges::find(taken_stage_folders(), stage.dir) == taken_stage_folders().end()) {
    taken_stage_folders().push_back(stage.dir);
  }
  oc::remove_leftover_temporary_files(oc::stage_writer_folders(stage.dir), false);
  if (config.report.dst_export.enabled) {
    if (auto release =
            pipeline_runner::validate_dst_export_output_dir(stage.dir, config.report.dst_export.output_dir)) {
      oc::remove_leftover_temporary_files(oc::release_writer_folders(*release), false);
    }
  }
  return std::nullopt;
}

// The two stages never share a folder: they write files of the same names. The analysis folder
// (`output`, named by `output_key`) must be neither the prematch folder (report.output_dir) nor
// the folder it reads its hand-off from (`input`, named by `input_key`).
std::optional<std::string> shared_stage_folder(const study_config::PipelineConfig& resolved,
                                               const std::filesystem::path& input, std::string_view input_key,
                                               const std::filesystem::path& output, std::string_view output_key) {
  const std::filesystem::path prematch = pipeline_runner::prematch_output_dir(resolved);
  const auto refusal = [&](std::string_view what, std::string_view key, const std::filesystem::path& folder) {
    return fmt::format(
        "invalid config for {}: the analysis folder {} is {} ({} = {}); the two stages write files of the same names "
        "(core/component_panel.arrow, run_manifest.json, the QC summary, the check table, the report) and never "
        "share a folder: choose another analysis folder",
        output_key, oc::path_text(output), what, key, oc::path_text(folder));
  };
  if (same_stage_folder(output, prematch)) return refusal("the prematch folder", "report.output_dir", prematch);
  if (same_stage_folder(output, input)) return refusal("the folder it reads the hand-off from", input_key, input);
  return std::nullopt;
}

// The settings that named the analysis folders: its output folder (`output`, the command line's
// when given) and the folder it reads (`input`, the command line's when given).
std::string_view analysis_output_key(const std::optional<std::filesystem::path>& output,
                                     const study_config::PipelineConfig& config) {
  if (output) return "--analysis-output-dir";
  if (config.analysis && config.analysis->output_dir) return "analysis.output_dir";
  return "analysis.input_dir";
}
std::string_view analysis_input_key(const std::optional<std::filesystem::path>& input,
                                    const study_config::PipelineConfig& config) {
  if (input) return "--analysis-input-dir";
  if (config.analysis && config.analysis->input_dir) return "analysis.input_dir";
  return "report.output_dir";
}

// The analysis stage folder of a run, and the refusal of an analysis folder that is the prematch
// folder or the folder it reads.
struct AnalysisFolder {
  StageFolder stage;
  std::optional<std::string> shared;
};
AnalysisFolder analysis_folder(const study_config::PipelineConfig& config, const study_config::PipelineConfig& resolved,
                               const std::optional<std::filesystem::path>& input,
                               const std::optional<std::filesystem::path>& output) {
  const auto plan = pipeline_runner::plan_in_process_analysis(resolved, input, output, {});
  const std::string_view output_key = analysis_output_key(output, config);
  return {
      StageFolder{plan.output_dir, std::string(output_key), {}},
      shared_stage_folder(resolved, plan.input_dir, analysis_input_key(input, config), plan.output_dir, output_key)};
}

// The run's output tree: its stage folders (the command line's overrides, `input` and `output`,
// in place of the configured analysis folders), and the engine's log file, which the configuration
// or a forwarded argument may place anywhere.
OutputTree output_tree(const study_config::PipelineConfig& config, const study_config::PipelineConfig& resolved,
                       const std::optional<std::filesystem::path>& input,
                       const std::optional<std::filesystem::path>& output,
                       std::span<const std::string> forwarded = {}) {
  const auto plan = pipeline_runner::plan_in_process_analysis(resolved, input, output, forwarded);
  OutputTree tree;
  const auto add = [&](const std::filesystem::path& folder, std::string_view key) {
    for (const auto& stage : tree.stages) {
      if (stage.folder == folder) return;
    }
    tree.stages.push_back({folder, key});
  };
  add(pipeline_runner::prematch_output_dir(resolved), "report.output_dir");
  add(plan.input_dir, analysis_input_key(input, config));
  add(plan.output_dir, analysis_output_key(output, config));
  if (auto log = pipeline_runner::engine_log_file(plan); log && !log->empty()) {
    const bool configured = config.analysis && config.analysis->log_file;
    tree.files.push_back({std::move(*log), configured ? "analysis.log_file" : "--analysis-arg --log-file"});
  }
  return tree;
}

// The prematch stage folder: report.output_dir, with the hand-off tables a files-mode run reads
// from it.
StageFolder prematch_stage_folder(const study_config::PipelineConfig& config) {
  // In files mode the stage reads the hand-off tables that the user put in its folder.
  const bool files_mode = !study_config::is_build_mode(config);
  return {pipeline_runner::prematch_output_dir(config), "report.output_dir",
          files_mode ? std::span<const std::string>(required_analysis_inputs()) : std::span<const std::string>()};
}

// The settings of `recorded` whose value under `config` differs, in the recorded order (a key this
// version no longer reads counts as changed too), and the release settings the manifest does not
// record (one an earlier version wrote without them): nothing vouches for the release settings its
// copies were screened under. With the export off under `config` the release settings are left
// out: an analysis that writes no release copies has none of the prematch copies' to keep to.
struct SettingsDrift {
  std::vector<std::string> changed;
  std::vector<std::string> unrecorded;
};
SettingsDrift settings_drift(const study_config::PipelineConfig& config, std::span<const oc::SettingStamp> recorded) {
  const std::vector<oc::SettingStamp> current = prematch_settings(config);
  const bool releases = config.report.dst_export.enabled;
  SettingsDrift drift;
  for (const oc::SettingStamp& then : recorded) {
    if (!releases && pipeline_runner::is_release_setting(then.key)) continue;
    const auto now = std::ranges::find(current, then.key, &oc::SettingStamp::key);
    if (now == current.end() || now->sha256 != then.sha256) drift.changed.push_back(then.key);
  }
  for (const oc::SettingStamp& now : current) {
    if (releases && pipeline_runner::is_release_setting(now.key) &&
        std::ranges::find(recorded, now.key, &oc::SettingStamp::key) == recorded.end()) {
      drift.unrecorded.push_back(now.key);
    }
  }
  return drift;
}

// The keys as "a, b and 3 more".
std::string settings_text(std::span<const std::string> keys) {
  constexpr std::size_t kShown = 8;
  if (keys.size() <= kShown) return fmt::format("{}", fmt::join(keys, ", "));
  return fmt::format("{} and {} more", fmt::join(keys.begin(), keys.begin() + kShown, ", "), keys.size() - kShown);
}

// The analysis reads a prematch folder only as a completed run left it: one that was killed,
// failed or is being rewritten holds tables of two runs side by side, a table changed since the
// run completed is another's, and a hand-off made under other settings than the configuration's
// (a setting the prematch steps read, `config` being the analysis's configuration as loaded) is
// not the cohort this configuration describes. Nor does it run with the export on under other
// release settings than the prematch stage's ready copies were screened under: its audit takes
// those copies as shown, and the release would keep counts that the settings in force hide. A folder without a stage
// manifest holds hand-off tables put there by hand and is read as it is, and so are the settings
// of a manifest that recorded none.
std::optional<std::string> unfinished_prematch_folder(const std::filesystem::path& input_dir,
                                                      const study_config::PipelineConfig& config) {
  auto manifest = oc::read_prematch_manifest(oc::prematch_manifest_file(input_dir));
  if (!manifest) return manifest.error();
  if (!*manifest) return std::nullopt;
  if ((*manifest)->envelope.status == oc::StageStatus::completed) {
    // Tables edited, replaced or copied in since the run completed are not that run's hand-off.
    if (const auto changed = oc::changed_handoff_table(**manifest, input_dir)) {
      return fmt::format(
          "Hand-off table {} is not the one the prematch stage wrote: its size or modification time differs from "
          "what \"prematch_manifest.json\" recorded; rerun the prematch stage",
          oc::path_text(input_dir / *changed));
    }
    if (!(*manifest)->settings_sha256) return std::nullopt;
    const SettingsDrift drift = settings_drift(config, *(*manifest)->settings_sha256);
    if (drift.changed.empty() && drift.unrecorded.empty()) return std::nullopt;
    // Keys never recorded did not change since: they are named apart.
    const bool release_only = std::ranges::all_of(drift.changed, pipeline_runner::is_release_setting);
    std::string why;
    if (!drift.changed.empty()) {
      why = fmt::format(
          "{} changed since its prematch stage ran (\"prematch_manifest.json\" records each setting it read)",
          settings_text(drift.changed));
    }
    if (!drift.unrecorded.empty()) {
      why += fmt::format("{}{} {} not recorded by the prematch stage that made {}{}", why.empty() ? "" : ", and ",
                         settings_text(drift.unrecorded), drift.unrecorded.size() == 1 ? "was" : "were",
                         release_only ? "them" : "it",
                         drift.changed.empty() ? " (its \"prematch_manifest.json\" is an earlier version's)" : "");
    }
    if (release_only) {
      return fmt::format(
          "The release copies of the prematch stage in {} were screened under {} release settings: {}; run "
          "`prematch` or `run-all` again with this configuration, which screens them again",
          oc::path_text(input_dir), drift.changed.empty() ? "unrecorded" : "other", why);
    }
    return fmt::format(
        "The hand-off in {} was made under other settings: {}; run `prematch` or `run-all` again with this "
        "configuration",
        oc::path_text(input_dir), why);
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
  const StageFolder stage = prematch_stage_folder(*config);
  if (auto err = oc::drive_form_output_dir_error(stage.dir, "prematch")) return std::unexpected(*err);
  const auto resolved = study_config::resolve_pipeline_config(*config);
  const OutputTree tree = output_tree(*config, resolved, std::nullopt, request.analysis_output_dir);
  if (auto shared = analysis_folder(*config, resolved, std::nullopt, request.analysis_output_dir).shared) {
    return std::unexpected(*shared);
  }
  if (auto refused = take_output_tree(*config, stage, tree)) return std::unexpected(*refused);
  std::function<std::expected<PrematchStageOutcome, oc::StageFailure>()> body = [&] {
    return run_prematch_stage(request, services);
  };
  auto result = oc::run_stage_with_retry<PrematchStageOutcome>("prematch", stage.dir, max_retries, retry_backoff_ms,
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
  const AnalysisFolder folder =
      analysis_folder(*config, resolved, request.analysis_input_dir, request.analysis_output_dir);
  if (folder.shared) return std::unexpected(*folder.shared);
  const OutputTree tree =
      output_tree(*config, resolved, request.analysis_input_dir, request.analysis_output_dir, request.analysis_args);
  if (!request.print_plan) {
    if (auto unfinished = unfinished_prematch_folder(invocation.input_dir, *config)) {
      return std::unexpected(*unfinished);
    }
  }
  if (auto refused = take_output_tree(*config, folder.stage, tree)) return std::unexpected(*refused);
  if (!request.print_plan) {
    // Held until the process ends: no prematch run may rewrite the tables while they are read.
    // Checked again under the lock, for a run that started after the first look.
    if (auto busy = oc::hold_read_lock(pipeline_runner::export_base_dir(invocation.input_dir), invocation.input_dir)) {
      return std::unexpected(*busy);
    }
    if (auto unfinished = unfinished_prematch_folder(invocation.input_dir, *config)) {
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

// Logging starts as soon as the configuration that sets it is loaded, before anything reads the
// files it names: a warning given while it is resolved (a SAS catalog listing that does not read,
// said once per run) then reaches the log like any other.
void start_logging(const study_config::PipelineConfig& config) {
  oc::init_logging(progress_setting(config), log_level_setting(config));
}

std::optional<std::string> run_command(const PrematchArgs& args, const pipeline_runner::PipelineServices& services) {
  auto config = load_config(args.config);
  if (!config) return config.error();
  start_logging(*config);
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
  start_logging(*config);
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
  start_logging(*config);
  const RetrySettings pre = prematch_retries(*config);
  const RetrySettings ana = analysis_retries(*config);
  const bool cli_resume = !args.no_resume_stages;
  {
    // Whatever refuses the analysis folder refuses the run before its prematch stage writes
    // anything (its checks are made again, with the lock, when the analysis starts).
    const auto resolved = study_config::resolve_pipeline_config(*config);
    const StageFolder prematch = prematch_stage_folder(*config);
    const AnalysisFolder analysis = analysis_folder(*config, resolved, prematch.dir, args.analysis_output_dir);
    if (analysis.shared) return analysis.shared;
    const OutputTree tree = output_tree(*config, resolved, prematch.dir, args.analysis_output_dir, args.analysis_args);
    const StageFolder stages[] = {prematch, analysis.stage};
    if (auto refused = refused_run(*config, stages, tree)) return refused;
  }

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
  platform::test_hooks::bad_alloc_at("between_stages");
  AnalysisStageRequest request = run_all_to_analyze_args(args, prematch->output_dir, cli_resume);
  request.config = config_path;
  request.prematch_manifest_path = prematch->manifest_path;
  auto r = run_analyze_command(request, ana.max_retries, ana.backoff_ms, services);
  if (!r) return r.error();
  return std::nullopt;
}

std::string_view command_name(const PrematchArgs&) { return "prematch"; }
std::string_view command_name(const AnalyzeArgs&) { return "analyze"; }
std::string_view command_name(const RunAllArgs&) { return "run-all"; }

}  // namespace

int end_outside_stages(std::string_view what) noexcept {
  try {
    const std::string reason = oc::current_exception_text();
    const std::string text = fmt::format("{} failed: {}", what, reason);
    platform::logging::error(kTarget, "{}", text);
    for (const std::filesystem::path& dir : taken_stage_folders()) {
      oc::append_orchestrator_log(dir, fmt::format("{}:failed kind=internal error={}", what, reason));
    }
    print_stderr(text + "\n");
  } catch (...) {
    // Nothing more can be said than the literal.
    static constexpr std::string_view kLast = " failed: out of memory\n";
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fwrite(kLast.data(), 1, kLast.size(), stderr);
    std::fflush(stderr);
  }
  return 1;
}

int run_cli(const Cli& cli, const pipeline_runner::PipelineServices& services) {
  taken_stage_folders().clear();
  std::optional<std::string> failure;
  try {
    failure = std::visit([&](const auto& args) { return run_command(args, services); }, cli.command);
  } catch (...) {
    return end_outside_stages(std::visit([](const auto& args) { return command_name(args); }, cli.command));
  }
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
