#include "artifact_registry/artifact_registry.hpp"

#include "platform/files/files.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>

namespace artifact_registry {
namespace {

struct Entry {
  std::string_view name;
  std::string_view producer;
  std::array<std::string_view, 2> consumers;
  ArtifactLayout layout;
};

constexpr std::size_t consumer_count(const Entry& e) { return e.consumers[1].empty() ? 1 : 2; }

constexpr Entry kNamed[] = {
    {"analysis_dataset.arrow", "analysis", {"semicontinuous_models"}, ArtifactLayout::core},
    {"analysis_dataset_wide.arrow", "analysis", {"analysis_reports"}, ArtifactLayout::supplemental},
    {"bef_snapshots.csv", "cohort_base", {"study_qa"}, ArtifactLayout::diagnostics},
    {"bef_snapshot_qc.csv", "cohort_base", {"study_qa"}, ArtifactLayout::diagnostics},
    {"cohort_analysis.arrow", "cohort", {"analysis", "matching"}, ArtifactLayout::core},
    {"cohort_base.arrow", "cohort_base", {"analysis", "matching"}, ArtifactLayout::core},
    {"cohort_censoring.csv", "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {"cohort_diagnostics.csv", "cohort", {"study_qa"}, ArtifactLayout::diagnostics},
    {"cohort_table.csv", "cohort", {"study_qa"}, ArtifactLayout::diagnostics},
    {"component_coverage.csv", "components", {"study_qa"}, ArtifactLayout::diagnostics},
    {"component_panel.arrow", "components", {"analysis"}, ArtifactLayout::core},
    {"cost_validation.csv", "components", {"study_qa"}, ArtifactLayout::diagnostics},
    {"descriptive_plots.pdf", "analysis", {"reporting"}, ArtifactLayout::exports},
    {"descriptive_plots.png", "analysis", {"reporting"}, ArtifactLayout::exports},
    {"descriptive_plots.svg", "analysis", {"reporting"}, ArtifactLayout::exports},
    {"dod_deaths.csv", "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {"dodsaars_causes.csv", "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {"dodsaasg_causes.csv", "dod", {"study_qa"}, ArtifactLayout::diagnostics},
    {"disclosure_report.csv", "analysis", {"disclosure"}, ArtifactLayout::diagnostics},
    {"dst_export_check.csv", "analysis", {"dst"}, ArtifactLayout::diagnostics},
    {"table1_continuous.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"table1_categorical.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"table1_presentation.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"table1_manuscript.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"table_s1_balance_pre_post.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"table_s2_matching_by_index_year_region.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"table_s3_matched_vs_unmatched_exposed.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"table_s4_table1_variable_crosswalk.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"matching_implementation.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"matching_ratio_distribution.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"matching_balance.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"matching_love_plot.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"matching_outcome_qc.csv", "analysis", {"reporting", "study_qa"}, ArtifactLayout::diagnostics},
    {"matching_tier_balance.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"matching_tier_birth_date_distance.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"matching_flow_diagram_counts.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
    {"matching_overlap_quantiles.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"matching_index_year_distribution.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::supplemental},
    {"hospital_drug_atc.arrow", "hospital_drugs", {"analysis"}, ArtifactLayout::core},
    {"hospital_drug_lookup.csv", "hospital_drugs", {"study_qa"}, ArtifactLayout::diagnostics},
    {"hospital_drug_products.arrow", "hospital_drugs", {"analysis"}, ArtifactLayout::core},
    {"hospital_drugs_usage.arrow", "hospital_drugs", {"analysis"}, ArtifactLayout::core},
    {"lmdb_cost_placeholder.arrow", "prescriptions", {"analysis"}, ArtifactLayout::supplemental},
    {"lmdb_usage.arrow", "prescriptions", {"analysis"}, ArtifactLayout::core},
    {"lpr_cost_placeholder.arrow", "lpr", {"analysis"}, ArtifactLayout::supplemental},
    {"lpr_proxy_usage.arrow", "lpr", {"analysis"}, ArtifactLayout::core},
    {"lpr_unified_contacts.arrow", "lpr", {"analysis"}, ArtifactLayout::core},
    {"lpr_unified_episodes.arrow", "lpr", {"analysis"}, ArtifactLayout::core},
    {"model_fit_calibration.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_coefficients.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_components.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_cv_ranking.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_cv_summary.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_in_sample.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_information_criteria.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_tables.md", "models", {"reporting"}, ArtifactLayout::exports},
    {"model_fit_tweedie_cv_ranking.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_fit_tweedie_ic.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_mtp_convergence.csv", "models", {"study_qa"}, ArtifactLayout::diagnostics},
    {"model_ready_costs.arrow", "models", {"semicontinuous_models"}, ArtifactLayout::core},
    {"population_qc.csv", "population", {"study_qa"}, ArtifactLayout::diagnostics},
    {"relations_index.csv", "population", {"matching", "analysis"}, ArtifactLayout::core},
    {"primary_sector_ssko_usage.arrow", "primary_sector", {"analysis"}, ArtifactLayout::supplemental},
    {"primary_sector_usage.arrow", "primary_sector", {"analysis"}, ArtifactLayout::core},
    {"qc_summary.csv", "analysis", {"study_qa"}, ArtifactLayout::diagnostics},
    {"report.md", "analysis", {"reporting"}, ArtifactLayout::exports},
    {"run_manifest.json", "analysis", {"orchestrator"}, ArtifactLayout::diagnostics},
    {"scd_diagnoses.arrow", "scd", {"study_qa"}, ArtifactLayout::diagnostics},
    {"scd_results.arrow", "scd", {"analysis", "matching"}, ArtifactLayout::core},
    {"scd_unmapped_codes.csv", "scd", {"study_qa"}, ArtifactLayout::diagnostics},
    {"vnds_person_summary.csv", "vnds", {"study_qa"}, ArtifactLayout::diagnostics},
    {"vnds_unmapped_codes.csv", "vnds", {"study_qa"}, ArtifactLayout::diagnostics},
};
static_assert(std::size(kNamed) == 72);

constexpr Entry kAtcLevelFamily{"", "prescriptions", {"analysis"}, ArtifactLayout::core};
constexpr Entry kDescriptiveFamily{"", "analysis", {"reporting"}, ArtifactLayout::exports};

constexpr std::string_view kDescriptiveStems[] = {
    "descriptive_gap_by_scd",        "descriptive_annual_by_scd",     "descriptive_ageband_by_scd",
    "descriptive_component_by_scd",  "descriptive_annual_sex_by_scd", "descriptive_component_gap_by_scd",
};
constexpr std::string_view kDescriptiveExtensions[] = {"csv", "png", "pdf", "svg"};

ArtifactSpec spec_of(const Entry& e) {
  return ArtifactSpec{e.producer, std::span<const std::string_view>(e.consumers.data(), consumer_count(e)), 1,
                      e.layout};
}

bool contains(std::span<const std::string_view> set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

std::string_view layout_directory(ArtifactLayout layout) noexcept {
  switch (layout) {
    case ArtifactLayout::core: return "core";
    case ArtifactLayout::supplemental: return "supplemental";
    case ArtifactLayout::diagnostics: return "diagnostics";
    case ArtifactLayout::exports: return "exports";
  }
  return "core";
}

std::string_view layout_role(ArtifactLayout layout) noexcept {
  switch (layout) {
    case ArtifactLayout::core: return "core";
    case ArtifactLayout::supplemental: return "supplemental";
    case ArtifactLayout::diagnostics: return "diagnostic";
    case ArtifactLayout::exports: return "export";
  }
  return "core";
}

std::optional<ArtifactSpec> lookup_artifact_spec(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view key = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (const Entry& e : kNamed) {
    if (e.name == key) return spec_of(e);
  }
  constexpr std::string_view atc_prefix = "lmdb_atc_level";
  constexpr std::string_view atc_suffix = ".arrow";
  if (key.size() > atc_prefix.size() + atc_suffix.size() && key.starts_with(atc_prefix) &&
      key.ends_with(atc_suffix)) {
    const auto middle = key.substr(atc_prefix.size(), key.size() - atc_prefix.size() - atc_suffix.size());
    // An unsigned 8-bit decimal: optional '+', then at least one digit, leading zeros allowed.
    const auto level = platform::text::parse_integer<std::uint8_t>(middle);
    if (level && *level >= 1 && *level <= 7) return spec_of(kAtcLevelFamily);
  }
  if (const auto dot = key.rfind('.'); dot != std::string_view::npos) {
    if (contains(kDescriptiveExtensions, key.substr(dot + 1)) && contains(kDescriptiveStems, key.substr(0, dot))) {
      return spec_of(kDescriptiveFamily);
    }
  }
  return std::nullopt;
}

std::string layout_relative_path(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) {
    std::string placed(name);
    std::replace(placed.begin(), placed.end(), '\\', '/');
    return placed;
  }
  if (name == "run_manifest.json") return std::string(name);
  const auto spec = lookup_artifact_spec(name);
  if (!spec) return std::string(name);
  std::string out(layout_directory(spec->layout));
  out += '/';
  out += name;
  return out;
}

std::filesystem::path artifact_output_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / layout_relative_path(name);
}

std::string lmdb_atc_level_file_name(std::uint8_t level) {
  return "lmdb_atc_level" + std::to_string(static_cast<unsigned>(level)) + ".arrow";
}

std::string format_file_name(std::string_view stem, std::string_view ext) {
  std::string out(stem);
  out += '.';
  out += ext;
  return out;
}

std::string scoped_artifact_path(ArtifactLayout layout, std::string_view scope, std::string_view file) {
  const std::string sanitised = platform::text::ascii_name_text(scope);
  const auto sep = file.find_last_of("/\\");
  const std::string_view file_part =
      platform::text::trim(sep == std::string_view::npos ? file : file.substr(sep + 1));

  std::string out(layout_directory(layout));
  out += '/';
  if (sanitised != "default") {
    out += sanitised;
    out += '/';
  }
  out += file_part;
  return out;
}

std::filesystem::path scoped_artifact_output_path(const std::filesystem::path& dir, ArtifactLayout layout,
                                                  std::string_view scope, std::string_view file) {
  return dir / scoped_artifact_path(layout, scope, file);
}

bool is_run_housekeeping_file(std::string_view file_name) noexcept {
  return file_name == kRunLockFileName || platform::files::temporary_file_owner(file_name).has_value();
}

}  // namespace artifact_registry
