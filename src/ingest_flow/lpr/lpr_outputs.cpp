/*
 * Turns the in-memory contacts and episodes into Arrow files and the numbers reported beside them.
 * One step writes both tables while it scans the episodes for overlaps, then joins those counts
 * with the cache's own in an outcome, from which the QC rows can be made. The other step reduces
 * dated episodes to cost rows and writes them. Both steps read the cache through a const pointer,
 * and a null one gives an empty optional rather than an error.
 */
#include "ingest_flow/lpr/lpr_outputs.hpp"

#include <fmt/format.h>

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "study_reporting/arrow/tables.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace ingest_flow::lpr {

using cohort_builder_domain::DateTime;
using cohort_builder_domain::PatientType;

namespace {

constexpr std::string_view kContactsFile = "lpr_unified_contacts.arrow";
constexpr std::string_view kEpisodesFile = "lpr_unified_episodes.arrow";
constexpr std::string_view kPlaceholderFile = "lpr_cost_placeholder.arrow";

RegisterLoadError write_error(platform::files::IoError error) { return RegisterLoadError::io(std::move(error)); }

// Gives a reference into the episode, so it is valid as long as the episode is. When both dates
// are absent it refers to the empty `end`, which the caller must test before use.
const std::optional<DateTime>& start_or_end(const LprEpisode& e) { return e.start ? e.start : e.end; }

}  // namespace

// Sorts positions rather than episodes, as the input is read-only, then walks each person's list
// once, comparing a start with the end carried over from before.
LprEpisodeSummary summarize_unified_lpr(std::span<const LprEpisode> episodes) {
  LprEpisodeSummary summary;
  // Episode positions grouped by person in order of first appearance (any grouping order gives
  // the same count).
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_person;
  for (std::size_t i = 0; i < episodes.size(); ++i) {
    if (episodes[i].patient_type == PatientType::unknown) ++summary.unknown_patient_type;
    by_person[episodes[i].person_id].push_back(static_cast<std::uint32_t>(i));
  }
  for (auto& [person, order] : by_person) {
    // Undated episodes compare equal to each other and less than dated ones, which keeps the
    // ordering strict. The stable sort leaves ties in input order, so the count does not depend on
    // how equal keys happen to be placed.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto& x = start_or_end(episodes[a]);
      const auto& y = start_or_end(episodes[b]);
      if (!x) return static_cast<bool>(y);
      return y && *x < *y;
    });
    std::optional<DateTime> previous_end;
    for (const std::uint32_t i : order) {
      const LprEpisode& e = episodes[i];
      // Touching counts as overlap: with a previous end of 5 March 10:00, a start at 10:00 that
      // day adds one and a start at 10:01 adds none. An episode without a start is not counted
      // itself, though its end is still carried forward.
      if (e.start && previous_end && *e.start <= *previous_end) ++summary.overlap_pairs;
      if (e.end) {
        previous_end = e.end;
      } else if (e.start) {
        // An episode with no end stands as ending at its start; an undated one leaves the carried
        // end alone.
        previous_end = e.start;
      }
    }
  }
  return summary;
}

StepResult<std::optional<LprStepOutcome>> write_unified_lpr_outputs(const std::filesystem::path& output_dir,
                                                                    const UnifiedLprCache* cache) {
  if (cache == nullptr) return std::optional<LprStepOutcome>{};
  // The summary and the two tables are independent of each other, so they are made side by
  // side; a failure of the contacts table is still reported before one of the episodes table.
  LprEpisodeSummary summary;
  std::expected<void, platform::files::IoError> contacts_written;
  std::expected<void, platform::files::IoError> episodes_written;
  // Each task writes its own variable and just reads the cache, so no lock is needed. The results
  // are looked at after the call returns, when all three tasks have finished.
  tbb::parallel_invoke([&] { summary = summarize_unified_lpr(cache->episodes); },
                       [&] {
                         contacts_written = study_reporting::arrow::write_lpr_contacts_arrow(
                             cache->contacts, artifact_registry::artifact_output_path(output_dir, kContactsFile));
                       },
                       [&] {
                         episodes_written = study_reporting::arrow::write_lpr_episodes_arrow(
                             cache->episodes, artifact_registry::artifact_output_path(output_dir, kEpisodesFile));
                       });
  for (auto* written : {&contacts_written, &episodes_written}) {
    if (!*written) return std::unexpected(write_error(std::move(written->error())));
  }
  LprStepOutcome outcome;
  outcome.outputs = {std::string(kContactsFile), std::string(kEpisodesFile)};
  outcome.attribution_method = cache->attribution_method;
  outcome.attribution_department = cache->attribution_department;
  outcome.contacts = cache->contacts.size();
  outcome.episodes = cache->episodes.size();
  outcome.contacts_seen = cache->contacts_seen;
  outcome.episodes_built = cache->episodes_built;
  outcome.window_hours = cache->window_hours;
  outcome.missing_dates = cache->contacts_without_dates;
  outcome.overlap_pairs = summary.overlap_pairs;
  outcome.unknown_patient_type = summary.unknown_patient_type;
  outcome.lpr2_files_without_patient_type = cache->lpr2_files_without_patient_type;
  outcome.file_counts = cache->file_counts;
  return std::optional<LprStepOutcome>(std::move(outcome));
}

std::vector<study_reporting::QcSummaryRow> lpr_qc_summary_rows(const LprStepOutcome& outcome) {
  const std::pair<std::string_view, std::uint64_t> values[] = {{"contacts", outcome.contacts},
                                                               {"episodes", outcome.episodes},
                                                               {"missing_dates", outcome.missing_dates},
                                                               {"overlap_pairs", outcome.overlap_pairs},
                                                               {"unknown_patient_type", outcome.unknown_patient_type}};
  std::vector<study_reporting::QcSummaryRow> rows;
  // The counts become doubles, which hold whole numbers exactly up to 2^53.
  for (const auto& [key, value] : values) {
    rows.push_back(study_reporting::QcSummaryRow{"lpr", std::string(key), static_cast<double>(value), std::nullopt});
  }
  // The label carries the bare file name, so the directory stays out of the summary.
  for (const std::string& file : outcome.lpr2_files_without_patient_type) {
    rows.push_back(study_reporting::QcSummaryRow{
        "lpr", "lpr2_admissions_without_c_pattype", 1.0,
        fmt::format("{}: no C_PATTYPE column, every row taken as an inpatient contact",
                    std::filesystem::path(file).filename().string())});
  }
  return rows;
}

std::vector<LprCostPlaceholderRow> episode_cost_placeholder_rows(std::span<const LprEpisode> episodes) {
  std::vector<LprCostPlaceholderRow> rows;
  rows.reserve(episodes.size());
  for (const LprEpisode& e : episodes) {
    const auto& dated = start_or_end(e);
    // A row needs a year, so undated episodes are left out and the result can be shorter than the
    // input.
    if (!dated) continue;
    LprCostPlaceholderRow row;
    row.person_id = e.person_id;
    // An episode from 30 December 2019 to 2 January 2020 goes to 2019 as a whole; it is not split
    // across years.
    row.year = static_cast<int>(dated->date.year());
    row.episode_id = e.episode_id;
    row.patient_type = e.patient_type;
    row.contact_count = e.contact_count;
    rows.push_back(std::move(row));
  }
  return rows;
}

StepResult<std::optional<LprPlaceholderOutcome>> write_lpr_cost_placeholder(const std::filesystem::path& output_dir,
                                                                            const UnifiedLprCache* cache) {
  // No episodes means no file, but episodes that are all undated still give a file with zero rows.
  if (cache == nullptr || cache->episodes.empty()) return std::optional<LprPlaceholderOutcome>{};
  const std::vector<LprCostPlaceholderRow> rows = episode_cost_placeholder_rows(cache->episodes);
  if (auto written = study_reporting::arrow::write_lpr_cost_placeholder_arrow(
          rows, artifact_registry::artifact_output_path(output_dir, kPlaceholderFile));
      !written) {
    return std::unexpected(write_error(std::move(written.error())));
  }
  return std::optional<LprPlaceholderOutcome>(LprPlaceholderOutcome{{std::string(kPlaceholderFile)}, rows.size()});
}

}  // namespace ingest_flow::lpr
