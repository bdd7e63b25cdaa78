#include "ingest_flow/costs/component_loader.hpp"

#include "artifact_registry/artifact_names.hpp"
#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/trace.hpp"
#include "ingest_flow/costs/lpr_proxy.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "ingest_flow/step_span.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace ingest_flow {

namespace {

namespace cbi = cohort_builder_ingest;
using cohort_builder_common::BirthDateMap;
using cohort_builder_common::PersonIdSet;

bool any_requested(const PipelineConfig& config, std::initializer_list<std::string_view> steps) {
  for (std::string_view step : steps) {
    if (step_requested(config, step)) return true;
  }
  return false;
}

// What one source is given: the cohort's persons and birth dates, or neither.
struct SourceScope {
  const PersonIdSet* persons = nullptr;
  const BirthDateMap* birth_dates = nullptr;
};

// The hospital-drug person-years as panel rows: dispenses, then adm_price, per row in order.
void push_hospital_drug_rows(cohort_builder_domain::ComponentPanel& panel,
                             const std::vector<cohort_builder_domain::HospitalDrugUsageRow>& rows) {
  auto span = cohort_builder_common::step_span("hospital_drugs_metrics", rows.size());
  panel.reserve(panel.size() + rows.size() * 2);
  // Progress moves in blocks: the display is the same, without an atomic add per row.
  constexpr std::size_t kBlock = 1 << 16;
  std::size_t pending = 0;
  for (const auto& row : rows) {
    panel.push(row.person_id, row.year, "hospital_drugs", "dispenses", static_cast<double>(row.dispenses));
    panel.push(row.person_id, row.year, "hospital_drugs", "adm_price", row.adm_price);
    if (++pending == kBlock) {
      cohort_builder_common::advance_step_progress(span, pending);
      pending = 0;
    }
  }
  if (pending > 0) cohort_builder_common::advance_step_progress(span, pending);
}

}  // namespace

bool restrict_cost_source_to_cohort(const PipelineConfig& config, std::string_view source, bool cohort_known) {
  return cohort_known || step_should_run(config, "components") || step_should_run(config, source);
}

std::expected<CostComponentResults, RegisterLoadError> load_cost_components(const PipelineConfig& config,
                                                                            const std::filesystem::path& output_dir,
                                                                            const PersonIdSet* cohort_person_ids,
                                                                            const BirthDateMap* birth_dates,
                                                                            const lpr::LprCache* cache) {
  CostComponentResults results;
  // The cost sources are read afresh in every run that calls the loader (never resumed), and no
  // later step reads their tables back. What an earlier run wrote for them goes first: a source
  // dropped from the configuration, or no longer requested, writes nothing this time, and its
  // old tables must not stand in the folder, the run manifest or the release as this run's.
  for (std::string_view source : {"prescriptions", "hospital_drugs", "primary_sector"}) {
    remove_earlier_step_outputs(config, source);
  }
  if (!any_requested(config,
                     {"components", "hospital_drugs", "prescriptions", "primary_sector", "analysis", "models"})) {
    return results;
  }

  const bool cohort_known = cohort_person_ids != nullptr;
  const auto scope_of = [&](std::string_view source) {
    return restrict_cost_source_to_cohort(config, source, cohort_known) ? SourceScope{cohort_person_ids, birth_dates}
                                                                        : SourceScope{};
  };
  const SourceScope hospital_drugs_scope = scope_of("hospital_drugs");
  const SourceScope prescriptions_scope = scope_of("prescriptions");
  const SourceScope primary_sector_scope = scope_of("primary_sector");

  // Hospital drugs and their three summary tables.
  auto hospital_drugs = run_in_step_span("hospital_drugs", [&] {
    return cbi::run_hospital_drugs_step(config, output_dir, hospital_drugs_scope.persons,
                                        hospital_drugs_scope.birth_dates);
  });
  if (!hospital_drugs) return std::unexpected(std::move(hospital_drugs.error()));
  std::optional<cbi::HospitalDrugStepResult>& drugs = *hospital_drugs;
  static const std::optional<std::vector<cbi::HospitalDrugLookup>> kNoLookup;
  auto lookup = run_in_step_span("hospital_drug_lookup", [&] {
    return cbi::write_hospital_drug_lookup_step(output_dir, drugs ? drugs->lookup_rows : kNoLookup);
  });
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  results.hospital_drug_lookup = std::move(*lookup);
  if (drugs) drugs->lookup_rows.reset();

  std::optional<std::vector<cohort_builder_domain::HospitalDrugProductRow>> products;
  std::optional<std::vector<cohort_builder_domain::HospitalDrugAtcRow>> atc;
  if (drugs) {
    products = std::exchange(drugs->product_rows, std::nullopt);
    atc = std::exchange(drugs->atc_rows, std::nullopt);
  }
  auto products_table = run_in_step_span("hospital_drug_products",
                                         [&] { return cbi::write_hospital_drug_products_step(output_dir, products); });
  if (!products_table) return std::unexpected(std::move(products_table.error()));
  results.hospital_drug_products_table = std::move(*products_table);
  results.hospital_drug_products = std::move(products);
  auto atc_table =
      run_in_step_span("hospital_drug_atc", [&] { return cbi::write_hospital_drug_atc_step(output_dir, atc); });
  if (!atc_table) return std::unexpected(std::move(atc_table.error()));
  results.hospital_drug_atc_table = std::move(*atc_table);
  results.hospital_drug_atc = std::move(atc);

  // Prescriptions: their rows start the panel.
  auto prescriptions = run_in_step_span("prescriptions", [&] {
    return cbi::run_prescriptions_step(config, output_dir, prescriptions_scope.persons,
                                       prescriptions_scope.birth_dates);
  });
  if (!prescriptions) return std::unexpected(std::move(prescriptions.error()));
  results.component_panel = std::move(prescriptions->panel_rows);
  results.prescriptions = std::move(prescriptions->summary);

  if (drugs) {
    push_hospital_drug_rows(results.component_panel, drugs->usage_rows);
    drugs->usage_rows = {};
    results.hospital_drugs = std::move(drugs);
  }

  auto primary_sector = run_in_step_span("primary_sector", [&] {
    return costs::build_primary_sector_usage(output_dir, config, primary_sector_scope.persons,
                                             primary_sector_scope.birth_dates);
  });
  if (!primary_sector) return std::unexpected(std::move(primary_sector.error()));
  if (*primary_sector) {
    results.component_panel.append((*primary_sector)->panel_rows);
    (*primary_sector)->panel_rows = {};
    results.primary_sector = std::move(*primary_sector);
  }

  // The proxy table is written here in every run that has it on, though its record is the lpr
  // step's: a reused lpr step must not keep it standing once the proxy is off.
  const auto& proxy_config = config.components.proxy;
  if (!proxy_config || !proxy_config->enabled || !cache) {
    remove_earlier_step_output(config, "lpr",
                               artifact_registry::layout_relative_path(artifact_registry::names::kLprProxyUsageArrow));
  }
  if (auto proxy = costs::run_lpr_proxy_usage(config, output_dir, cache, results.component_panel); !proxy) {
    return std::unexpected(std::move(proxy.error()));
  }
  return results;
}

}  // namespace ingest_flow
