/*
 * Decides whether a stage can be skipped by comparing its stored manifest with the current
 * request. Both match functions first go through one shared test of schema version, program
 * version and configuration digest, then compare what is particular to their stage. For prematch,
 * the finder reads the manifest, applies the match and then looks for the recorded files on disk.
 * For analysis, the caller loads the manifest and passes it to the match function itself.
 */
#include "orchestrator_core/resume.hpp"

namespace orchestrator_core {

namespace {

// A manifest stored without a digest never matches, whatever the current digest is; testing the
// optional first also keeps the dereference valid.
bool common_keys_match(std::uint32_t schema, const std::string& version, const std::optional<std::string>& stored_sha,
                       const std::string& current_sha) {
  return stored_sha && *stored_sha == current_sha && schema == kManifestSchemaVersion &&
         version == kOrchestratorVersion;
}

}  // namespace

bool prematch_resume_matches(const PrematchStageManifest& m, const PrematchResumeRequest& current) {
  return common_keys_match(m.envelope.manifest_schema_version, m.envelope.orchestrator_version, m.config_sha256,
                           current.config_sha256) &&
         m.config_path == canonical_path_text(current.config_path) && m.forced_steps == current.forced_steps &&
         m.source_mode == current.source_mode && m.profile_id == current.profile_id &&
         m.envelope.status == StageStatus::completed;
}

// Three outcomes must stay apart: an error text for a manifest that could not be read, an empty
// optional for "run the stage again", and the manifest's path for "skip it".
std::expected<std::optional<std::filesystem::path>, std::string> find_resumable_prematch_manifest(
    const std::filesystem::path& output_dir, const PrematchResumeRequest& current) {
  const std::filesystem::path file = prematch_manifest_file(output_dir);
  auto read = read_prematch_manifest(file);
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) return std::optional<std::filesystem::path>();
  const PrematchStageManifest& m = **read;
  if (!prematch_resume_matches(m, current)) return std::optional<std::filesystem::path>();
  // The match compares recorded values only, so the files behind them are looked up separately.
  // Inputs are joined to the output folder, and an empty input list passes.
  if (!metadata_available(resolve_against_dir(output_dir, m.run_manifest_path))) {
    return std::optional<std::filesystem::path>();
  }
  for (const auto& input : m.required_analysis_inputs) {
    if (!metadata_available(output_dir / input)) return std::optional<std::filesystem::path>();
  }
  return std::optional<std::filesystem::path>(file);
}

std::expected<std::optional<AnalysisStageManifest>, std::string> load_analysis_manifest(
    const std::filesystem::path& output_dir) {
  return read_analysis_manifest(analysis_manifest_file(output_dir));
}

bool analysis_resume_matches(const AnalysisStageManifest& m, const AnalysisManifestContext& c) {
  if (!common_keys_match(m.envelope.manifest_schema_version, m.envelope.orchestrator_version, m.config_sha256,
                         c.config_sha256)) {
    return false;
  }
  if (m.config_path != canonical_path_text(c.config_path)) return false;
  if (m.input_dir != canonical_path_text(c.input_dir)) return false;
  if (m.output_dir != canonical_path_text(c.output_dir)) return false;
  if (m.source_mode != c.source_mode || m.profile_id != c.profile_id) return false;
  if (m.command_bin != c.command_bin || m.command_args != c.command_args) return false;
  if (m.envelope.status != StageStatus::completed) return false;
  // The prematch path must be absent on both sides or present on both and equal; a manifest with a
  // path against a context without one is a mismatch.
  if (!c.prematch_manifest_path) {
    if (m.prematch_manifest_path) return false;
  } else if (!m.prematch_manifest_path || *m.prematch_manifest_path != canonical_path_text(*c.prematch_manifest_path)) {
    return false;
  }
  // The hand-off tables must be the ones the completed run read.
  return m.analysis_inputs && *m.analysis_inputs == c.analysis_inputs;
}

}  // namespace orchestrator_core
