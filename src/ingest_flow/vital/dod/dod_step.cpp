/*
 * Runs up to three register reads in a fixed order, writes one table per configured register and
 * gathers counts and the earliest death dates in a single outcome. For each section, configured
 * decides whether it takes part; its records are then read, written and tallied before the next
 * section is looked at. The death register is the sole source of the death dates, while the two
 * cause registers share a helper that refuses CSV and adds to the running count of invalid dates.
 * A read or write error returns at once and drops the outcome.
 */
#include "ingest_flow/vital/dod/dod_step.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/vital/register_files.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/text/text.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/tables.hpp"

#include <utility>

namespace ingest_flow::vital {

namespace {

using study_config::RegisterSourceFormat;

// The result points into the configuration's own optional, so it stays valid as long as the
// configuration does; null stands for an absent section or a blank path.
template <class Section>
const Section* configured(const std::optional<Section>& section) {
  if (!section || platform::text::trim(section->source_path).empty()) return nullptr;
  return &*section;
}

// The cause-of-death registers have no CSV reader.
template <class Register, class Section>
RegisterRecords<Register> read_cause_register(const PipelineConfig& config, const Section& section,
                                              const PersonIdSet* person_filter, std::uint64_t& invalid_dates,
                                              cohort_builder_common::InputFileCounts& file_counts) {
  // Refused before the path is resolved, so the error comes back even when no file matches.
  if (section.source_format == RegisterSourceFormat::Csv) {
    return std::unexpected(RegisterLoadError::with_text(
        Register::error_kind, std::string(Register::label) + " CSV ingestion not yet implemented"));
  }
  // The reader assigns its count instead of adding to it, so it gets a local here; handing it the
  // shared total would overwrite what earlier registers counted. With 3 from DOD and 2 from this
  // register the total becomes 5.
  std::uint64_t invalid = 0;
  auto records =
      read_register_files_parallel<Register>(config, section.source_path, person_filter, &invalid, &file_counts);
  invalid_dates += invalid;
  return records;
}

}  // namespace

std::expected<std::optional<DodStepOutcome>, RegisterLoadError> run_dod_step(const PipelineConfig& config,
                                                                             const std::filesystem::path& output_dir,
                                                                             const PersonIdSet* person_filter) {
  DodStepOutcome outcome;

  if (const auto* dod = configured(config.cohort.dod)) {
    auto records = dod->source_format == RegisterSourceFormat::Csv
                       ? read_register_csv_files<DodRegisterFiles>(config, dod->source_path, person_filter,
                                                                   &outcome.invalid_date, &outcome.file_counts)
                       : read_register_files_parallel<DodRegisterFiles>(config, dod->source_path, person_filter,
                                                                        &outcome.invalid_date, &outcome.file_counts);
    if (!records) return std::unexpected(std::move(records.error()));
    for (const DodRecord& r : *records) {
      // A record without a date adds nothing to the map but still goes into the table and
      // total_deaths.
      if (!r.death_date) continue;
      // try_emplace leaves an existing entry alone, so the comparison below has to lower it:
      // 2015-03-02 and 2014-12-30 for one person end as 2014-12-30, whichever comes first.
      auto [it, inserted] = outcome.death_dates.try_emplace(r.person_id, *r.death_date);
      if (!inserted && *r.death_date < it->second) it->second = *r.death_date;
    }
    const auto path = artifact_registry::artifact_output_path(output_dir, "dod_deaths.csv");
    if (auto written = platform::csv_rows::write_csv_rows(*records, path); !written) {
      return std::unexpected(RegisterLoadError::io(std::move(written.error())));
    }
    outcome.outputs.emplace_back("dod_deaths.csv");
    outcome.total_deaths = records->size();
  }

  if (const auto* dodsaars = configured(config.cohort.dodsaars)) {
    auto records = read_cause_register<DodsaarsRegisterFiles>(config, *dodsaars, person_filter, outcome.invalid_date,
                                                              outcome.file_counts);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto path = artifact_registry::artifact_output_path(output_dir, "dodsaars_causes.csv");
    if (auto written = platform::csv_rows::write_csv_rows(*records, path); !written) {
      return std::unexpected(RegisterLoadError::io(std::move(written.error())));
    }
    outcome.outputs.emplace_back("dodsaars_causes.csv");
    outcome.total_cause_rows += records->size();
  }

  if (const auto* dodsaasg = configured(config.cohort.dodsaasg)) {
    auto records = read_cause_register<DodsaasgRegisterFiles>(config, *dodsaasg, person_filter, outcome.invalid_date,
                                                              outcome.file_counts);
    if (!records) return std::unexpected(std::move(records.error()));
    const auto path = artifact_registry::artifact_output_path(output_dir, "dodsaasg_causes.csv");
    if (auto written = study_reporting::write_dodsaasg_csv(*records, path); !written) {
      return std::unexpected(RegisterLoadError::io(std::move(written.error())));
    }
    outcome.outputs.emplace_back("dodsaasg_causes.csv");
    outcome.total_cause_rows += records->size();
  }

  // A configured register has added its file name by now, even with zero records, so an empty list
  // means that none was configured.
  if (outcome.outputs.empty()) return std::optional<DodStepOutcome>{};
  return std::optional<DodStepOutcome>(std::move(outcome));
}

}  // namespace ingest_flow::vital
