#pragma once
// The run summary: what the Markdown run report reads back from the files a stage (and, for an
// analysis stage, its prematch run) already wrote, plus the settings of the configuration file
// the stage ran with, read a second time through the one configuration reader.
//
// Reading is lenient: a file that is missing or unreadable leaves its part empty, a record that
// does not decode is skipped. The one failure is a configuration file whose bytes no longer match
// the digest the stage recorded when it started: the report would otherwise print settings the
// run did not use.
#include "study_config/config.hpp"
#include "study_config/loader.hpp"
#include "study_config/register_load_error.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "study_reporting/csv/reader_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pipeline_runner::run_report {

using study_reporting::DescriptiveAnnualCsvRow;
using study_reporting::DescriptiveComponentGapCsvRow;
using study_reporting::DescriptiveGapCsvRow;
using study_reporting::ModelCalibrationCsvRow;
using study_reporting::ModelFitCsvRow;
using study_reporting::ModelInformationCriteriaCsvRow;
using study_reporting::MtpCalibrationBinCsvRow;
using study_reporting::MtpPosteriorParamCsvRow;

// Counters of the cohort. The cohort holds one row per child and population snapshot: the
// analysis cohort ("cohort_analysis.arrow", the cohort every later step reads) has every row with
// the eligibility and censoring of the child's last snapshot, so a child who left and came back
// before it is not censored; "cohort_censoring.csv" has every row censored from its own index
// date, and is read only when the analysis cohort is not found; "cohort_table.csv" has the rows of
// eligible residents with their exposure (every row when neither other table was written).
struct CohortCensoringCounts {
  // The rows, eligibility and censoring below are those of the analysis cohort.
  bool analysis_cohort = false;
  // Over all cohort rows.
  std::uint64_t rows = 0;
  std::uint64_t eligible = 0;
  std::uint64_t deaths = 0;
  std::uint64_t emigrations = 0;
  std::uint64_t censored = 0;  // by death or by emigration
  // Over the rows of "cohort_table.csv".
  std::uint64_t exposed_eligible_rows = 0;
  std::uint64_t unexposed_eligible_rows = 0;
  // Over children, each once: eligibility and censoring from the child's last cohort row,
  // exposure from its last row of "cohort_table.csv". The censoring counts are of eligible
  // children.
  std::uint64_t children = 0;
  std::uint64_t eligible_children = 0;
  std::uint64_t exposed_eligible_children = 0;
  std::uint64_t unexposed_eligible_children = 0;
  std::uint64_t deaths_exposed_children = 0;
  std::uint64_t deaths_unexposed_children = 0;
  std::uint64_t emigrations_exposed_children = 0;
  std::uint64_t emigrations_unexposed_children = 0;
  bool operator==(const CohortCensoringCounts&) const = default;
};

// What the report takes of "matching_flow_diagram_counts.csv".
struct MatchingFlowCounts {
  std::uint64_t matched_exposed_children = 0;
  std::uint64_t matched_controls_selected = 0;
  bool operator==(const MatchingFlowCounts&) const = default;
};

// The matching, follow-up, baseline and bootstrap settings the report prints (reported_settings
// fills every field).
struct RunSummarySettings {
  std::vector<std::uint64_t> match_ratios;  // descending, no repeats, never empty
  // The resamples of the descriptive tables' bootstrap, the one bootstrap a run draws; absent
  // when [report.descriptive_bootstrap] is not configured.
  std::optional<std::uint64_t> bootstrap_iterations;
  std::int32_t follow_up_years = 0;
  std::int32_t match_caliper_days = 0;
  bool require_full_baseline = false;
  std::uint8_t baseline_years = 0;
  bool operator==(const RunSummarySettings&) const = default;
};

// One Table 1 presentation row whose value is a finite number.
struct Table1ValueRow {
  std::string variable;
  std::string category;
  std::string group;
  std::string statistic;
  double value = 0.0;
  bool operator==(const Table1ValueRow&) const = default;
};

struct RunSummary {
  // Present when "cohort_table.csv" was read.
  std::optional<CohortCensoringCounts> censoring;
  // Present when this run wrote the matching flow with both counts.
  std::optional<MatchingFlowCounts> matching_flow;
  std::optional<RunSummarySettings> settings;
  std::map<std::string, double> cohort_diagnostics;
  std::map<std::pair<std::string, std::string>, double> qc_metrics;
  std::optional<std::vector<Table1ValueRow>> table1_values;
  std::vector<DescriptiveAnnualCsvRow> descriptive_annual;
  // A row of the annual descriptive table carries a bootstrap limit: a bootstrap ran.
  bool bootstrap_ran = false;
  std::vector<DescriptiveGapCsvRow> descriptive_gap;
  std::vector<DescriptiveComponentGapCsvRow> descriptive_component_gap;
  std::vector<ModelFitCsvRow> model_fit_in_sample;
  std::vector<ModelFitCsvRow> model_fit_cv_ranking;
  std::vector<ModelInformationCriteriaCsvRow> model_information_criteria;
  std::vector<ModelCalibrationCsvRow> model_calibration;
  std::optional<std::string> model_fit_tables_md;
  std::map<std::string, std::string> mtp_summary;
  // The summary's rows "attempt_{name}_failure" as (name, reason), in file (attempt) order.
  std::vector<std::pair<std::string, std::string>> mtp_attempt_failures;
  std::vector<MtpPosteriorParamCsvRow> mtp_posterior_params;
  std::vector<MtpCalibrationBinCsvRow> mtp_calibration_bins;
  std::map<std::string, std::uint64_t> descriptive_row_counts;
};

// What the run summary keeps of a stage manifest.
struct StageManifestPaths {
  std::optional<std::string> input_dir;
  std::optional<std::string> config_path;
  // The digest of the configuration file recorded when the stage started.
  std::optional<std::string> config_sha256;
  // When the stage attempt started ("execution"."started_unix_seconds").
  std::optional<std::uint64_t> started_unix_seconds;
  bool operator==(const StageManifestPaths&) const = default;
};

// "analysis_manifest.json", else "prematch_manifest.json" of the directory: the first that exists,
// reads and parses (an object, or an array of input_dir and config_path). Nothing otherwise.
std::optional<StageManifestPaths> read_stage_manifests(const std::filesystem::path& output_dir);
std::optional<StageManifestPaths> parse_stage_manifest_paths(std::string_view text);

// A file of this run: its layout path, else the first of the diagnostics directories of this
// output, the layout path in the manifest's input directory (the prematch hand-off, for the
// analysis stage) and its diagnostics directory, and the diagnostics of "outputs/prematch" and
// "prematch_outputs" beside the output directory.
std::optional<std::filesystem::path> locate_run_artifact(const std::filesystem::path& output_dir,
                                                         std::string_view file_name);

// A model output of this run: not one that an earlier run left behind (after a failed model fit
// this run writes none). True when the start is unknown.
bool written_since(const std::filesystem::path& path, std::optional<std::uint64_t> started_unix_seconds);

// Appends the directory unless an equal one (same components; '/' and '\' alike; repeated
// separators and "." components disregarded) is already there.
void push_unique_path(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& path);
std::optional<std::filesystem::path> first_existing_in(const std::vector<std::filesystem::path>& candidates,
                                                       std::string_view file_name);

// A profile-scoped table: exports/{profile} (exports alone for "default"), exports/{profile},
// exports/profiles/{profile}, then the file's layout path; the first that exists.
std::optional<std::filesystem::path> locate_profile_artifact(const std::filesystem::path& output_dir,
                                                             std::string_view profile_id, std::string_view file_name);

// The second read of the stage's configuration file.
struct ConfigUnavailable {};  // no manifest names a file, or it cannot be read or is not UTF-8
struct ConfigChanged {        // the bytes no longer match the stage's recorded digest
  std::string path;
  std::string recorded_sha256;
  std::string current_sha256;
};
using ConfigRereadFailure = std::variant<ConfigUnavailable, ConfigChanged, study_config::TomlError>;

// Reads the file the manifest names once, checks its digest against the recorded one (when the
// manifest has one) and reads the same bytes with the loader's parser.
std::expected<study_config::PipelineConfig, ConfigRereadFailure> reread_stage_config(
    const StageManifestPaths& manifest);

// The error of the report step for a changed configuration file: names the file and says it
// changed during the run.
study_config::RegisterLoadError config_changed_error(const ConfigChanged& changed);

// The settings from a configuration: the engine's from [analysis] with the engine's defaults for
// unset keys (study_config/engine_settings.hpp), the baseline from [cohort].
RunSummarySettings reported_settings(const study_config::PipelineConfig& config);

// Never fails for a missing or unreadable file; fails only when the stage's configuration file
// changed since the stage started.
std::expected<RunSummary, study_config::RegisterLoadError> collect_run_summary(const std::filesystem::path& output_dir,
                                                                               std::string_view profile_id);

// ---- helpers of the cohort-table counting --------------------------------------------------

// False for a text that trimmed is empty, "na", "none" or "null" (any case).
bool is_present_value(std::string_view text);
// The trimmed, lower-cased reason contains either needle (and is a present value).
bool censor_reason_mentions(std::string_view reason, std::string_view needle_a, std::string_view needle_b);

}  // namespace pipeline_runner::run_report
