#pragma once
// The two steps that write the unified cache: "lpr" writes "lpr_unified_contacts.arrow" and
// "lpr_unified_episodes.arrow" and returns the counts of the QC summary (source "lpr"), and
// "lpr_placeholders" writes one row per dated episode into "lpr_cost_placeholder.arrow" with
// empty cost columns. Each file goes where the artifact registry places its name.
#include "cohort_builder_domain/lpr_rows.hpp"
#include "ingest_flow/lpr/lpr_files.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"
#include "study_reporting/csv/model_rows.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ingest_flow::lpr {

using cohort_builder_domain::LprCostPlaceholderRow;

struct LprStepOutcome {
  std::vector<std::string> outputs;  // "lpr_unified_contacts.arrow", "lpr_unified_episodes.arrow"
  std::optional<std::string> attribution_method;
  std::optional<std::string> attribution_department;
  std::uint64_t contacts = 0;
  std::uint64_t episodes = 0;
  std::uint64_t contacts_seen = 0;
  std::uint64_t episodes_built = 0;
  std::int64_t window_hours = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t overlap_pairs = 0;
  std::uint64_t unknown_patient_type = 0;
  std::vector<std::string> lpr2_files_without_patient_type;  // admissions files read by the old rule
  cohort_builder_common::InputFileCounts file_counts;        // the contact files' QC rows (source "lpr")
  bool operator==(const LprStepOutcome&) const = default;
};

struct LprEpisodeSummary {
  std::uint64_t overlap_pairs = 0;         // a person's episode starting at or before the previous one's end
  std::uint64_t unknown_patient_type = 0;  // episodes of type unknown
  bool operator==(const LprEpisodeSummary&) const = default;
};

// Overlaps count within each person, the episodes ordered stably by start (else end; undated
// first); the previous end is that of the immediately preceding dated episode.
LprEpisodeSummary summarize_unified_lpr(std::span<const LprEpisode> episodes);

// Without a cache: nothing written, no outcome. Otherwise both files, even with zero rows; a write
// failure is the I/O variant (the contacts file stays when the episodes file fails).
StepResult<std::optional<LprStepOutcome>> write_unified_lpr_outputs(const std::filesystem::path& output_dir,
                                                                    const UnifiedLprCache* cache);

// The five rows of the QC summary: source "lpr", keys "contacts", "episodes", "missing_dates",
// "overlap_pairs", "unknown_patient_type"; then one row "lpr2_admissions_without_c_pattype" (value
// 1, the file's name in the label) per LPR2 admissions file without C_PATTYPE.
std::vector<study_reporting::QcSummaryRow> lpr_qc_summary_rows(const LprStepOutcome& outcome);

struct LprPlaceholderOutcome {
  std::vector<std::string> outputs;  // "lpr_cost_placeholder.arrow"
  std::uint64_t rows = 0;
  bool operator==(const LprPlaceholderOutcome&) const = default;
};

// One row per episode with a start or end, in episode order; the year is that of the start, else
// of the end; tariff group, cost and price source absent.
std::vector<LprCostPlaceholderRow> episode_cost_placeholder_rows(std::span<const LprEpisode> episodes);

// Without a cache, or with no episodes: nothing written, no outcome.
StepResult<std::optional<LprPlaceholderOutcome>> write_lpr_cost_placeholder(const std::filesystem::path& output_dir,
                                                                            const UnifiedLprCache* cache);

}  // namespace ingest_flow::lpr
