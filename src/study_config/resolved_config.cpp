#include "study_config/resolved_config.hpp"

#include "platform/text/text.hpp"
#include "study_config/catalog.hpp"
#include "study_config/paths.hpp"

namespace study_config {

std::optional<std::string> catalog_base_path(const PipelineConfig& config) {
  if (config.base_paths.empty() && config.base_path && !platform::text::trim(*config.base_path).empty()) {
    return config.base_path;
  }
  return std::nullopt;
}

PipelineConfig resolve_pipeline_config(const PipelineConfig& config) {
  PipelineConfig out = config;
  const std::vector<std::string> roots = collect_base_roots(config.base_path, config.base_paths);
  const std::optional<std::string> base = catalog_base_path(config);
  const std::optional<std::string_view> base_view = base ? std::optional<std::string_view>(*base) : std::nullopt;
  const SasCatalog catalog = load_sas_catalog(base_view, roots);

  const auto rewrite = [&](std::string& value) { value = resolve_spec_via_catalog(catalog, base_view, value); };
  const auto rewrite_given = [&](std::optional<std::string>& value) {
    if (value) rewrite(*value);
  };

  // The order in which the keys are rewritten.
  if (auto& pf = out.population_files) {
    rewrite_given(pf->population1);
    rewrite_given(pf->population2);
    rewrite_given(pf->population3);
    rewrite_given(pf->population4);
    rewrite_given(pf->relation_pop2);
    rewrite_given(pf->relation_pop4);
    rewrite_given(pf->public_stats_csv);
  }
  auto& cohort = out.cohort;
  if (cohort.bef) rewrite(cohort.bef->source_path);
  if (cohort.vnds) rewrite(cohort.vnds->source_path);
  if (cohort.dod) rewrite(cohort.dod->source_path);
  if (cohort.dodsaars) rewrite(cohort.dodsaars->source_path);
  if (cohort.dodsaasg) rewrite(cohort.dodsaasg->source_path);
  if (cohort.akm) rewrite(cohort.akm->source_path);
  if (cohort.uddf) rewrite(cohort.uddf->source_path);
  if (cohort.mfr) rewrite(cohort.mfr->source_path);
  auto& components = out.components;
  if (components.prescriptions) rewrite(components.prescriptions->source_path);
  if (auto& lpr = components.lpr) {
    rewrite(lpr->lpr2_admissions_path);
    rewrite(lpr->lpr2_visits_path);
    rewrite_given(lpr->lpr2_diagnoses_path);
    rewrite(lpr->lpr3_kontakter_path);
    rewrite(lpr->lpr3_kontakt_path);
    rewrite_given(lpr->lpr3_diagnoser_path);
    rewrite_given(lpr->lpr3_diagnose_path);
  }
  if (auto& drugs = components.hospital_drugs) {
    rewrite(drugs->source_path);
    rewrite_given(drugs->lookup_path);
  }
  if (auto& primary = components.primary_sector) {
    rewrite(primary->sssy_path);
    rewrite_given(primary->sysi_path);
    rewrite_given(primary->ssko_path);
  }
  return out;
}

}  // namespace study_config
