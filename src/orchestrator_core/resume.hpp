#pragma once
// Whether a stage may skip its work because its manifest records a completed run of exactly
// the same request. The tests only read.
#include "orchestrator_core/manifests.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orchestrator_core {

// The five values of the current prematch request that a stored manifest must match.
struct PrematchResumeRequest {
  std::filesystem::path config_path;
  std::string config_sha256;
  std::vector<std::string> forced_steps;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
};

bool prematch_resume_matches(const PrematchStageManifest& manifest, const PrematchResumeRequest& current);

// The path of a resumable "prematch_manifest.json" in `output_dir`: the manifest matches and the
// run manifest and every required input it recorded still exist. Nothing otherwise; an error
// text when the manifest exists but cannot be read or parsed.
std::expected<std::optional<std::filesystem::path>, std::string> find_resumable_prematch_manifest(
    const std::filesystem::path& output_dir, const PrematchResumeRequest& current);

std::expected<std::optional<AnalysisStageManifest>, std::string> load_analysis_manifest(
    const std::filesystem::path& output_dir);

// Every key of the context matches, and the hand-off tables stand as the manifest recorded them
// (same paths, sizes and last-write times); a manifest without that record never resumes.
bool analysis_resume_matches(const AnalysisStageManifest& manifest, const AnalysisManifestContext& context);

}  // namespace orchestrator_core
