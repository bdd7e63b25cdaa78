#pragma once
// The Arrow IPC tables of the pipeline that are built whole in memory and written as one record
// batch: their schemas and writers. Each writer takes the rows (read only, kept in the order
// given: nothing is sorted, filtered or merged) and the full output path, and returns success
// or the failure of write_record_batch_ipc. A table with zero rows is still written.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_domain/drug_rows.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_domain/scd_rows.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "platform/columnar/columnar.hpp"
#include "platform/files/files.hpp"
#include "study_reporting/arrow/cohort_codes.hpp"

namespace study_reporting::arrow {

using platform::files::IoError;
namespace domain = cohort_builder_domain;

// The 41 fields of the analysis cohort, person_id to is_resident_eligible (only person_id,
// index_date, exposed and unexposed are not nullable).
std::vector<platform::columnar::Field> analysis_cohort_fields();
// "cohort_analysis.arrow": exactly the 41 fields.
std::shared_ptr<const platform::columnar::Schema> cohort_analysis_schema();
// "analysis_dataset.arrow": group_id, exposure_group, index_person_id, the 41 fields, component,
// metric, year, value.
std::shared_ptr<const platform::columnar::Schema> analysis_dataset_long_schema();
// person_id, year, dispenses, packages, volume: the leading fields of the prescription tables.
std::vector<platform::columnar::Field> lmdb_usage_fields();

// "cohort_analysis.arrow"
std::expected<void, IoError> write_cohort_analysis_arrow(std::span<const domain::AnalysisCohortRow> rows,
                                                         const std::filesystem::path& path);
// "analysis_dataset.arrow", its 25 text columns dictionary-encoded (each dictionary the
// column's distinct texts in order of first sight).
std::expected<void, IoError> write_analysis_dataset_long(std::span<const domain::AnalysisRow> rows,
                                                         const std::filesystem::path& path);
// The dictionaries of the long table's texts that are not cohort fields: the two exposure
// groups and the given component and metric names (every name a row can carry).
struct LongTableTexts {
  LongTableTexts(std::span<const std::string_view> component_names, std::span<const std::string_view> metric_names);
  std::shared_ptr<const platform::columnar::Array> exposure_groups, components, metrics;
};
// The same table from rows given one at a time: `next(row)` fills the next row and returns true,
// or returns false after the last; the rows' cohort rows are those of `codes`. Written in record
// batches of at most 250,000 rows, so memory holds one batch whatever the row count; the rows
// equal those of the one-batch form, the dictionaries being those of `codes` and `texts` (a
// component or metric name missing from `texts` fails the write).
std::expected<void, IoError> write_analysis_dataset_long(const std::function<bool(domain::AnalysisRowView&)>& next,
                                                         const CohortTextCodes& codes, const LongTableTexts& texts,
                                                         const std::filesystem::path& path);
// "component_panel.arrow": person_id, year, component, metric, value.
std::expected<void, IoError> write_component_panel_arrow(std::span<const domain::ComponentPanelRow> rows,
                                                         const std::filesystem::path& path);
// The same table from the compact panel, in record batches of at most 1,000,000 rows.
std::expected<void, IoError> write_component_panel_arrow(const domain::ComponentPanel& panel,
                                                         const std::filesystem::path& path);

// "residence_periods.arrow": person_id, resident_from, resident_until (both dates nullable).
std::expected<void, IoError> write_residence_periods_arrow(std::span<const domain::ResidencePeriodRow> rows,
                                                           const std::filesystem::path& path);

// "scd_results.arrow": the category map as compact JSON text in disease_categories_json.
std::expected<void, IoError> write_scd_results_arrow(std::span<const domain::ScdResultRow> rows,
                                                     const std::filesystem::path& path);
// "scd_diagnoses.arrow"
std::expected<void, IoError> write_scd_diagnoses_arrow(std::span<const domain::ScdDiagnosisRecord> rows,
                                                       const std::filesystem::path& path);
// The same table from views, written in record batches of a bounded size (national lists hold
// hundreds of millions of candidates).
std::expected<void, IoError> write_scd_diagnoses_arrow(std::span<const domain::ScdDiagnosisView> rows,
                                                       const std::filesystem::path& path);

// "lpr_unified_contacts.arrow"
std::expected<void, IoError> write_lpr_contacts_arrow(std::span<const domain::LprContact> contacts,
                                                      const std::filesystem::path& path);
// "lpr_unified_episodes.arrow"
std::expected<void, IoError> write_lpr_episodes_arrow(std::span<const domain::LprEpisode> episodes,
                                                      const std::filesystem::path& path);
// "lpr_cost_placeholder.arrow"
std::expected<void, IoError> write_lpr_cost_placeholder_arrow(std::span<const domain::LprCostPlaceholderRow> rows,
                                                              const std::filesystem::path& path);
// "lpr_proxy_usage.arrow": the per-type episode columns in the order of the proxy weights.
std::expected<void, IoError> write_lpr_proxy_usage_arrow(std::span<const domain::LprProxyUsageRow> rows,
                                                         const std::filesystem::path& path);

// "lmdb_usage.arrow"
std::expected<void, IoError> write_lmdb_usage_arrow(std::span<const domain::LmdbUsageRow> rows,
                                                    const std::filesystem::path& path);
// One ATC level file ("lmdb_atc_level{N}.arrow"): atc_level and atc_code third and fourth.
std::expected<void, IoError> write_lmdb_atc_level_arrow(std::span<const domain::LmdbAtcLevelRow> rows,
                                                        const std::filesystem::path& path);
// "lmdb_cost_placeholder.arrow": cost and price_source last.
std::expected<void, IoError> write_lmdb_cost_placeholder_arrow(std::span<const domain::LmdbCostPlaceholderRow> rows,
                                                               const std::filesystem::path& path);

// The same three prescription tables from rows made one at a time (row_at(i) for i below count)
// and written in record batches of at most 1,000,000 rows, so a national read is never held
// whole as rows.
std::expected<void, IoError> write_lmdb_usage_arrow(std::size_t count,
                                                    const std::function<domain::LmdbUsageRow(std::size_t)>& row_at,
                                                    const std::filesystem::path& path);
std::expected<void, IoError> write_lmdb_atc_level_arrow(
    std::size_t count, const std::function<domain::LmdbAtcLevelRow(std::size_t)>& row_at,
    const std::filesystem::path& path);
std::expected<void, IoError> write_lmdb_cost_placeholder_arrow(
    std::size_t count, const std::function<domain::LmdbCostPlaceholderRow(std::size_t)>& row_at,
    const std::filesystem::path& path);

// "hospital_drugs_usage.arrow"
std::expected<void, IoError> write_hospital_drug_usage_arrow(std::span<const domain::HospitalDrugUsageRow> rows,
                                                             const std::filesystem::path& path);
// "hospital_drug_atc.arrow"
std::expected<void, IoError> write_hospital_drug_atc_arrow(std::span<const domain::HospitalDrugAtcRow> rows,
                                                           const std::filesystem::path& path);
// "hospital_drug_products.arrow"
std::expected<void, IoError> write_hospital_drug_products_arrow(std::span<const domain::HospitalDrugProductRow> rows,
                                                                const std::filesystem::path& path);
// "primary_sector_usage.arrow" and "primary_sector_ssko_usage.arrow"
std::expected<void, IoError> write_primary_sector_usage_arrow(std::span<const domain::PrimarySectorUsageRow> rows,
                                                              const std::filesystem::path& path);

}  // namespace study_reporting::arrow
