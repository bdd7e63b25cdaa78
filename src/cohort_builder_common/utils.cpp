/*
 * Decides where a known output file goes below an output folder. A constant table ties a file name
 * to its producer, consumers and layout; the layout's text becomes the folder, the file name
 * follows, and the result is joined to the output folder. Nothing here touches the disk or keeps
 * state between calls.
 */
#include "cohort_builder_common/utils.hpp"

#include <algorithm>
#include <array>

namespace cohort_builder_common {

namespace {

// The rows below hold spans over these arrays, so they need static storage: a row copied out by
// the lookup still points here.
constexpr std::array<std::string_view, 2> kPopulationConsumers{"matching", "orchestrator"};
constexpr std::array<std::string_view, 3> kBackgroundConsumers{"cohort_enrichment", "analysis", "orchestrator"};
constexpr std::array<std::string_view, 2> kEnrichmentConsumers{"cohort_enrichment", "orchestrator"};
constexpr std::array<std::string_view, 2> kQcConsumers{"orchestrator", "study_qa"};

constexpr std::array<KnownArtifact, 7> kKnownArtifacts{{
    {"relations_index.csv", "population", kPopulationConsumers, ArtifactLayout::core},
    {"background_covariates.csv", "background_covariates", kBackgroundConsumers, ArtifactLayout::core},
    {"akm_background.csv", "background_covariates", kEnrichmentConsumers, ArtifactLayout::optional},
    {"ind_background.csv", "background_covariates", kEnrichmentConsumers, ArtifactLayout::optional},
    {"mfr_background.csv", "background_covariates", kEnrichmentConsumers, ArtifactLayout::optional},
    {"uddf_background.csv", "background_covariates", kEnrichmentConsumers, ArtifactLayout::optional},
    {"population_qc.csv", "population", kQcConsumers, ArtifactLayout::diagnostics},
}};

}  // namespace

std::string_view artifact_layout_name(ArtifactLayout layout) noexcept {
  switch (layout) {
    case ArtifactLayout::core:
      return "core";
    case ArtifactLayout::optional:
      return "optional";
    case ArtifactLayout::diagnostics:
      return "diagnostics";
    case ArtifactLayout::exports:
      return "exports";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it then
  // counts as core.
  return "core";
}

std::optional<KnownArtifact> find_known_artifact(std::string_view file_name) {
  for (const KnownArtifact& a : kKnownArtifacts) {
    if (a.file_name == file_name) return a;
  }
  return std::nullopt;
}

std::string known_artifact_relative_path(std::string_view name) {
  // A name with a separator already carries its folder, so the table is not consulted:
  // "optional\akm_background.csv" becomes "optional/akm_background.csv", with no second prefix.
  if (name.find_first_of("/\\") != std::string_view::npos) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  if (auto known = find_known_artifact(name)) {
    std::string out(artifact_layout_name(known->layout));
    out += '/';
    out += name;
    return out;
  }
  return std::string(name);
}

std::filesystem::path known_artifact_output_path(const std::filesystem::path& output_dir, std::string_view name) {
  return output_dir / known_artifact_relative_path(name);
}

}  // namespace cohort_builder_common
