#include "cohort_builder_io/wide_arrow_ipc.hpp"

#include "study_reporting/arrow/columns.hpp"

namespace cohort_builder_io {

namespace sr = study_reporting::arrow;
namespace col = platform::columnar;
using cohort_builder_domain::PersonYearCostRow;

namespace {

auto wide_fixed_columns() {
  using R = PersonYearCostRow;
  using sr::column;
  return std::tuple{
      column<&R::group_id>("group_id"),
      column<&R::exposure_group>("exposure_group"),
      column<&R::index_person_id>("index_person_id"),
      column<&R::person_id>("person_id"),
      column<&R::year>("year"),
      column<&R::index_date>("index_date"),
      column<&R::exposure_date>("exposure_date"),
      column<&R::exposed>("exposed"),
      column<&R::unexposed>("unexposed"),
      column<&R::diagnosis_group>("diagnosis_group"),
      column<&R::severity>("severity"),
      column<&R::baseline_start>("baseline_start"),
      column<&R::baseline_end>("baseline_end"),
      column<&R::sex>("sex"),
      column<&R::birth_date>("birth_date"),
      column<&R::municipality>("municipality"),
      column<&R::region>("region"),
      column<&R::family_id>("family_id"),
      column<&R::mother_id>("mother_id"),
      column<&R::father_id>("father_id"),
      column<&R::scd_first_date>("scd_first_date"),
      column<&R::scd_first_chapter>("scd_first_chapter"),
      column<&R::scd_is_case>("scd_is_case"),
      column<&R::censor_date>("censor_date"),
      column<&R::censor_reason>("censor_reason"),
      column<&R::death_date>("death_date"),
      column<&R::emigration_date>("emigration_date"),
      column<&R::is_resident_eligible>("is_resident_eligible"),
  };
}

}  // namespace

std::expected<void, IoError> write_wide_cohort_arrow(
    std::span<const std::string> cost_keys,
    const std::map<cohort_builder_domain::PersonYearKey, PersonYearCostRow>& rows, bool include_total_cost,
    const std::filesystem::path& path) {
  if (rows.empty()) {
    if (auto removed = platform::files::remove_file_if_exists(path); !removed)
      return std::unexpected(IoError::from_error_code(removed.error()));
    return {};
  }
  const auto fixed = wide_fixed_columns();
  const std::size_t n = rows.size();
  sr::column_set_for_t<decltype(fixed)> fixed_builders(fixed, n);
  col::Float64Builder total(include_total_cost ? n : 0);
  std::vector<col::Float64Builder> per_key;
  per_key.reserve(cost_keys.size());
  for (std::size_t k = 0; k < cost_keys.size(); ++k) per_key.emplace_back(n);

  for (const auto& [key, row] : rows) {
    fixed_builders.append(row);
    if (include_total_cost) {
      double sum = -0.0;
      for (const auto& [name, value] : row.costs) sum += value;
      total.append(sum);
    }
    for (std::size_t k = 0; k < cost_keys.size(); ++k) {
      auto it = row.costs.find(cost_keys[k]);
      per_key[k].append(it == row.costs.end() ? 0.0 : it->second);
    }
  }

  auto schema = std::make_shared<col::Schema>(col::Schema{sr::fields_of(fixed)});
  std::vector<col::Column> columns = fixed_builders.finish();
  if (include_total_cost) {
    schema->fields.push_back({"total_cost", col::DataType::float64(), false});
    columns.emplace_back(total.finish());
  }
  for (std::size_t k = 0; k < cost_keys.size(); ++k) {
    schema->fields.push_back({cost_keys[k], col::DataType::float64(), false});
    columns.emplace_back(per_key[k].finish());
  }
  return sr::write_record_batch_ipc(path, std::move(schema), std::move(columns));
}

}  // namespace cohort_builder_io
