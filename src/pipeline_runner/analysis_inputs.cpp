/*
 * Loads the three tables the analysis starts from, the component panel, the cohort and the
 * residence periods, from Arrow files in a run's directory. One shared reader finds and opens a
 * file, lets the loader look up its column positions, then passes it the record batches in turn.
 * The loaders differ in which fields a row must have: rows without these are skipped silently,
 * while a file that is missing or unreadable is an error. The first error ends the whole load.
 */
#include "pipeline_runner/analysis_inputs.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "orchestrator_core/records.hpp"
#include "platform/text/text.hpp"

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace ingest = cohort_builder_ingest;
using platform::columnar::RecordBatch;

namespace {

constexpr std::string_view kPanelTable = artifact_names::kComponentPanelArrow;
constexpr std::string_view kCohortTable = artifact_names::kCohortAnalysisArrow;

// True for an identifier that is empty or only white space. "0412" is settled by its first byte; a
// text that starts with a space or a non-ASCII byte goes through the full trim.
bool blank(std::string_view text) {
  // Identifiers start with a digit or letter; only the others need the Unicode white space rules.
  if (!text.empty() && static_cast<unsigned char>(text.front()) > ' ' &&
      static_cast<unsigned char>(text.front()) < 0x80) {
    return false;
  }
  return platform::text::trim(text).empty();
}

// Opens the table and calls read(batch) for every record batch in file order.
template <class Columns, class Read>
LoadResult<void> read_table(const std::filesystem::path& dir, std::string_view name, Columns&& find_columns,
                            Read&& read) {
  // A file that cannot be found or opened is an invalid path under the table's name, while a batch
  // that fails later is an I/O error with the full path. Rows from earlier batches are then
  // already in the caller's container, so the caller must drop it on an error.
  auto path = locate_analysis_artifact(dir, name);
  if (!path) return std::unexpected(path.error());
  auto file = ingest::read_arrow_ipc_batches(*path);
  if (!file) return std::unexpected(RegisterLoadError::invalid_path(std::string(name), file.error()));
  // Must run before the first batch, because `read` uses the positions and the batch count stored
  // here. A file with no batches succeeds and adds no rows.
  find_columns(*file);
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    if (!batch) {
      return std::unexpected(RegisterLoadError::io_other(
          fmt::format("failed to read {}: {}", platform::files::path_text(*path), batch.error().to_string())));
    }
    read(*batch);
  }
  return {};
}

LoadResult<void> load_panel(const std::filesystem::path& dir, ComponentPanel& panel) {
  // Shared by the two callbacks below: the first fills them once per file, the second uses them
  // for each row.
  std::optional<std::size_t> person, year, component, metric, value;
  std::size_t batches = 0;
  return read_table(
      dir, kPanelTable,
      [&](const ingest::ArrowIpcFile& f) {
        batches = f.num_batches();
        person = ingest::batch_column_index(f, "person_id");
        year = ingest::batch_column_index(f, "year");
        component = ingest::batch_column_index(f, "component");
        metric = ingest::batch_column_index(f, "metric");
        value = ingest::batch_column_index(f, "value");
      },
      [&](const RecordBatch& batch) {
        // Room for the whole table at the first batch, assuming batches of equal size.
        if (panel.empty()) panel.reserve(static_cast<std::size_t>(batch.num_rows) * batches);
        for (std::int64_t r = 0; r < batch.num_rows; ++r) {
          auto p = ingest::arrow_get_string_view(batch, person, r);
          auto y = ingest::arrow_get_i32(batch, year, r);
          auto c = ingest::arrow_get_string_view(batch, component, r);
          auto m = ingest::arrow_get_string_view(batch, metric, r);
          auto v = ingest::arrow_get_f64(batch, value, r);
          // The tests ask whether a value is present, not what it is, so a row with value 0 is
          // kept and one with a missing value is dropped. Only the person's identifier is also
          // checked for blank text.
          if (!p || !y || !c || !m || !v || blank(*p)) continue;
          panel.push(*p, *y, *c, *m, *v);
        }
      });
}

// The 41 cohort columns, in reading order.
enum CohortColumn : std::size_t {
  // Starts at 0, so an enumerator is also the index of its column in kCohortColumns and in
  // load_cohort's `at`.
  person_id,
  index_date,
  exposure_date,
  exposed,
  unexposed,
  diagnosis_group,
  severity,
  baseline_start,
  baseline_end,
  sex,
  birth_date,
  municipality,
  region,
  family_id,
  mother_id,
  father_id,
  cohabitation_group,
  ethnicity_group,
  parent_education_group,
  parent_socio_group,
  gest_age_cat,
  birth_weight_cat,
  parity_cat,
  multiple_birth,
  maternal_age_birth,
  maternal_age_birth_group,
  apgar_cat,
  preindex_util_total_numerator,
  preindex_hosp_days_numerator,
  baseline_observed_person_years,
  preindex_util_total_rate,
  preindex_hosp_days_rate,
  truncated_lookback_flag,
  scd_first_date,
  scd_first_chapter,
  scd_is_case,
  censor_date,
  censor_reason,
  death_date,
  emigration_date,
  is_resident_eligible,
  // Must stay last: its value is the number of enumerators before it, 41, and it sizes both
  // arrays.
  cohort_column_count,
};

// The names must keep the enumerators' order. Two swapped names would compile and fill each field
// from the other's column; a name left out would also compile, shift those after it and leave the
// last entry empty.
constexpr std::array<std::string_view, cohort_column_count> kCohortColumns = {
    "person_id",
    "index_date",
    "exposure_date",
    "exposed",
    "unexposed",
    "diagnosis_group",
    "severity",
    "baseline_start",
    "baseline_end",
    "sex",
    "birth_date",
    "municipality",
    "region",
    "family_id",
    "mother_id",
    "father_id",
    "cohabitation_group",
    "ethnicity_group",
    "parent_education_group",
    "parent_socio_group",
    "gest_age_cat",
    "birth_weight_cat",
    "parity_cat",
    "multiple_birth",
    "maternal_age_birth",
    "maternal_age_birth_group",
    "apgar_cat",
    "preindex_util_total_numerator",
    "preindex_hosp_days_numerator",
    "baseline_observed_person_years",
    "preindex_util_total_rate",
    "preindex_hosp_days_rate",
    "truncated_lookback_flag",
    "scd_first_date",
    "scd_first_chapter",
    "scd_is_case",
    "censor_date",
    "censor_reason",
    "death_date",
    "emigration_date",
    "is_resident_eligible",
};

LoadResult<void> load_cohort(const std::filesystem::path& dir, std::vector<AnalysisCohortRow>& rows) {
  std::array<std::optional<std::size_t>, cohort_column_count> at{};
  std::size_t batches = 0;
  return read_table(
      dir, kCohortTable,
      [&](const ingest::ArrowIpcFile& f) {
        batches = f.num_batches();
        for (std::size_t c = 0; c < cohort_column_count; ++c) at[c] = ingest::batch_column_index(f, kCohortColumns[c]);
      },
      [&](const RecordBatch& b) {
        // Three batches with 1,000 rows in the first reserve 3,000. This is only an estimate:
        // skipped rows leave room over, and larger later batches make the vector grow.
        if (rows.empty()) rows.reserve(static_cast<std::size_t>(b.num_rows) * batches);
        for (std::int64_t r = 0; r < b.num_rows; ++r) {
          // Short readers for the current row, one for each value type. They take the enumerator,
          // so a field and its column are matched by name below.
          auto text = [&](CohortColumn c) { return ingest::arrow_get_string(b, at[c], r); };
          auto date = [&](CohortColumn c) { return ingest::arrow_get_date(b, at[c], r); };
          auto flag = [&](CohortColumn c) { return ingest::arrow_get_bool(b, at[c], r); };
          auto number = [&](CohortColumn c) { return ingest::arrow_get_f64(b, at[c], r); };
          auto integer = [&](CohortColumn c) { return ingest::arrow_get_i32(b, at[c], r); };
          auto id = ingest::arrow_get_string_view(b, at[person_id], r);
          auto index = date(index_date);
          // The identifier and the index date are the only required fields. The check comes before
          // emplace_back, so a skipped row leaves no half-filled entry behind.
          if (!id || blank(*id) || !index) continue;
          AnalysisCohortRow& row = rows.emplace_back();
          row.person_id = *id;
          row.index_date = *index;
          row.exposure_date = date(exposure_date);
          // A missing exposed or unexposed flag counts as false, so a child with neither has both
          // false. The other flags below stay optional and keep missing apart from false.
          row.exposed = flag(exposed).value_or(false);
          row.unexposed = flag(unexposed).value_or(false);
          row.diagnosis_group = text(diagnosis_group);
          row.severity = text(severity);
          row.baseline_start = date(baseline_start);
          row.baseline_end = date(baseline_end);
          row.sex = integer(sex);
          row.birth_date = date(birth_date);
          row.municipality = text(municipality);
          row.region = text(region);
          row.family_id = text(family_id);
          row.mother_id = text(mother_id);
          row.father_id = text(father_id);
          row.cohabitation_group = text(cohabitation_group);
          row.ethnicity_group = text(ethnicity_group);
          row.parent_education_group = text(parent_education_group);
          row.parent_socio_group = text(parent_socio_group);
          row.gest_age_cat = text(gest_age_cat);
          row.birth_weight_cat = text(birth_weight_cat);
          row.parity_cat = text(parity_cat);
          row.multiple_birth = text(multiple_birth);
          row.maternal_age_birth = integer(maternal_age_birth);
          row.maternal_age_birth_group = text(maternal_age_birth_group);
          row.apgar_cat = text(apgar_cat);
          row.preindex_util_total_numerator = number(preindex_util_total_numerator);
          row.preindex_hosp_days_numerator = number(preindex_hosp_days_numerator);
          row.baseline_observed_person_years = number(baseline_observed_person_years);
          // The rates are taken as the file has them; nothing here recomputes them from the
          // numerators and the person-years above.
          row.preindex_util_total_rate = number(preindex_util_total_rate);
          row.preindex_hosp_days_rate = number(preindex_hosp_days_rate);
          row.truncated_lookback_flag = flag(truncated_lookback_flag);
          row.scd_first_date = date(scd_first_date);
          row.scd_first_chapter = text(scd_first_chapter);
          row.scd_is_case = flag(scd_is_case);
          row.censor_date = date(censor_date);
          row.censor_reason = text(censor_reason);
          row.death_date = date(death_date);
          row.emigration_date = date(emigration_date);
          row.is_resident_eligible = flag(is_resident_eligible);
        }
      });
}

LoadResult<void> load_residence(const std::filesystem::path& dir, std::vector<ResidencePeriodRow>& rows) {
  std::optional<std::size_t> person, from, until;
  return read_table(
      dir, artifact_names::kResidencePeriodsArrow,
      [&](const ingest::ArrowIpcFile& f) {
        person = ingest::batch_column_index(f, "person_id");
        from = ingest::batch_column_index(f, "resident_from");
        until = ingest::batch_column_index(f, "resident_until");
      },
      [&](const RecordBatch& b) {
        for (std::int64_t r = 0; r < b.num_rows; ++r) {
          auto id = ingest::arrow_get_string_view(b, person, r);
          if (!id || blank(*id)) continue;
          // A missing start or end date does not drop the period; it is passed on as absent.
          // Periods stay in file order, and a person may have several, as nothing is merged here.
          rows.push_back({std::string(*id), ingest::arrow_get_date(b, from, r), ingest::arrow_get_date(b, until, r)});
        }
      });
}

}  // namespace

// Looks in the artifact's registered place first, then directly in `dir`; if both exist, the
// registered one wins. The error names both paths tried. Only the file's metadata is checked, so
// opening it can still fail.
LoadResult<std::filesystem::path> locate_analysis_artifact(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path placed = artifact_registry::artifact_output_path(dir, name);
  if (orchestrator_core::metadata_available(placed)) return placed;
  const std::filesystem::path bare = dir / name;
  if (orchestrator_core::metadata_available(bare)) return bare;
  return std::unexpected(RegisterLoadError::invalid_path(
      std::string(name),
      fmt::format("missing required analysis artifact in {} (checked '{}' and '{}')", platform::files::path_text(dir),
                  platform::files::path_text(placed), platform::files::path_text(bare))));
}

// The three files are all required, and they are read one after another, so with several missing
// the error names the first. The rows gathered so far go with `inputs` on a failure, so a caller
// never gets a partly loaded set. A table that is present but has no usable rows is no error here.
LoadResult<AnalysisInputs> load_analysis_inputs(const std::filesystem::path& dir) {
  AnalysisInputs inputs;
  if (auto r = load_panel(dir, inputs.component_panel); !r) return std::unexpected(r.error());
  if (auto r = load_cohort(dir, inputs.analysis_cohort_rows); !r) return std::unexpected(r.error());
  if (auto r = load_residence(dir, inputs.residence_periods); !r) return std::unexpected(r.error());
  return inputs;
}

}  // namespace pipeline_runner
