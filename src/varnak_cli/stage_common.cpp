/*
 * Gathers the helpers that stage code calls around the real work: writing to the standard streams,
 * loading and digesting the configuration, reading settings with their defaults, and wording
 * failures. Errors come back as values in std::expected, as plain text from the loaders and as a
 * StageFailure of kind io from the digest, so the caller decides how to report them. The only
 * state consulted between calls is the stop signal held by platform::interrupt.
 */
#include "varnak_cli/stage_common.hpp"

#include "orchestrator_core/output_folder.hpp"
#include "platform/files/files.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/text/text.hpp"
#include "study_config/loader.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace varnak_cli {

void print_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_stderr(std::string_view text) {
  // Flushing first keeps the order when both streams go to the same terminal: a buffered status
  // line would otherwise appear after the error that followed it.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::expected<std::string, orchestrator_core::StageFailure> compute_config_digest(const std::filesystem::path& config) {
  auto digest = orchestrator_core::digest_config_file(config);
  if (!digest) {
    return std::unexpected(orchestrator_core::StageFailure{orchestrator_core::StageFailureKind::io,
                                                           "Failed to compute config digest: " + digest.error()});
  }
  return std::move(*digest);
}

bool progress_setting(const study_config::PipelineConfig& config) {
  // False only when [pipeline] is present and sets progress to false.
  return !config.pipeline || config.pipeline->progress.value_or(true);
}

std::string log_level_setting(const study_config::PipelineConfig& config) {
  if (config.pipeline && config.pipeline->log_level) return *config.pipeline->log_level;
  return "warn";
}

std::string manifest_file_name(const std::filesystem::path& path, std::string_view fallback) {
  const std::string name = path.filename().native();
  // A path ending in a slash, such as "out/", has an empty last component, so it gives the
  // fallback, as "." and ".." do.
  if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

std::optional<orchestrator_core::StageFailure> interruption_failure(const std::filesystem::path& stage_dir) {
  const int signal = platform::interrupt::interrupt_signal();
  // Zero means no signal has arrived; returning here leaves temporary files alone, as writers may
  // still need them.
  if (signal == 0) return std::nullopt;
  orchestrator_core::remove_leftover_temporary_files(orchestrator_core::stage_writer_folders(stage_dir), true);
  return orchestrator_core::interrupted_failure(signal);
}

bool same_stage_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code a_ec, b_ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so an output folder can be
  // compared before it is created.
  const auto a_form = std::filesystem::weakly_canonical(std::filesystem::absolute(a, a_ec), a_ec);
  const auto b_form = std::filesystem::weakly_canonical(std::filesystem::absolute(b, b_ec), b_ec);
  return !a_ec && !b_ec && a_form == b_form;
}

std::string unfinished_outputs_message(std::string_view prefix, const std::filesystem::path& dir,
                                       std::string_view missing) {
  return fmt::format(
      "{}: the stage folder {} does not hold what the stage wrote ({}); it was moved, removed or changed while the "
      "stage ran",
      prefix, platform::files::path_text(dir), missing);
}

std::string unreadable_manifest_advice(std::string_view stage) {
  return fmt::format(
      "; pass --no-resume-stages (or set orchestrator.resume_{}_stage = false) to run the stage afresh, which writes "
      "a new manifest",
      stage);
}

std::expected<study_config::PipelineConfig, std::string> load_config(const std::filesystem::path& path) {
  auto config = study_config::load_pipeline_config(path);
  if (!config) return std::unexpected(config.error().to_string());
  return std::move(*config);
}

std::expected<AttemptConfig, std::string> load_attempt_config(const std::filesystem::path& path) {
  AttemptConfig loaded;
  // The loader fills unknown_keys through the pointer while it reads, so both halves of the result
  // come from one reading of the file.
  auto config = study_config::load_pipeline_config(path, &loaded.unknown_keys);
  if (!config) return std::unexpected(config.error().to_string());
  loaded.config = std::move(*config);
  return loaded;
}

}  // namespace varnak_cli
