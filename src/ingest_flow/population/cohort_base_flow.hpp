#pragma once
// The cohort base step: the BEF snapshot files become "cohort_base.arrow", one row per kept
// person and snapshot (persons of the population universe, of the configured ages at the
// snapshot's reference date), with a summary and a quality table per snapshot when several
// snapshots are read.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/utils.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ingest_flow {

using cohort_builder_common::PersonIdSet;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;

struct CohortBaseOutputs {
  std::vector<std::string> outputs;           // artifact names written
  std::optional<std::string> reference_date;  // the one-file build's date, "%Y-%m-%d"
  std::uint64_t rows = 0;                     // records handed to the writer (saturating)
  // Per snapshot file, the rows dropped for an identifier that is no person number
  // (source "bef", key "invalid_person_id"), each file with any warned about once; before them,
  // each file of several passed over for a name that carries no snapshot date ("undated_file").
  cohort_builder_common::InputFileCounts file_counts;
  bool operator==(const CohortBaseOutputs&) const = default;
};

// No value when no BEF source is configured. `universe` null: the population step gave none.
std::expected<std::optional<CohortBaseOutputs>, RegisterLoadError> build_cohort_base(
    const PipelineConfig& config, const std::filesystem::path& output_dir, const PersonIdSet* universe);

}  // namespace ingest_flow
