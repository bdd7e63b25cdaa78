#pragma once
// The three commands: load the configuration for the retry settings, run each stage under the
// retry loop, and turn the outcome into the exit status.
#include "varnak_cli/analysis_stage/analysis_stage.hpp"
#include "varnak_cli/cli.hpp"
#include "varnak_cli/prematch_stage/prematch_stage.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace varnak_cli {

std::expected<PrematchStageOutcome, std::string> run_prematch_command(
    const PrematchStageRequest& request, std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
    const pipeline_runner::PipelineServices& services = pipeline_runner::default_services());

std::expected<std::filesystem::path, std::string> run_analyze_command(
    const AnalysisStageRequest& request, std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
    const pipeline_runner::PipelineServices& services = pipeline_runner::default_services());

// The command-line part of an analysis request (config and prematch manifest path unset).
AnalysisStageRequest analyze_args_from_cli(const AnalyzeArgs& args, bool cli_resume_stages);
AnalysisStageRequest run_all_to_analyze_args(const RunAllArgs& args, const std::filesystem::path& input_dir,
                                             bool cli_resume_stages);

// The friendly help appended to a run-all failure that used an implicit configuration.
std::string friendly_run_all_help(std::string_view config_path);

// Runs the chosen command; the failure text (already printed) makes the status 1. An exception
// that leaves the command outside its stages ends it as end_outside_stages says.
int run_cli(const Cli& cli, const pipeline_runner::PipelineServices& services = pipeline_runner::default_services());

// Called inside a catch handler, for an exception that no stage caught (out of memory while the
// configuration or a SAS catalog listing is read, between the stages, in main): writes
// "{what} failed: {reason}" ("out of memory (std::bad_alloc)") on standard error, logs it as an
// error event and appends "{what}:failed kind=internal error={reason}" to the "orchestrator.log" of
// each stage folder the run took, and returns the status 1: the process never ends by
// std::terminate. Short of memory even for that, it writes "{what} failed: out of memory" alone.
int end_outside_stages(std::string_view what) noexcept;

}  // namespace varnak_cli
