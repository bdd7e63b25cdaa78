/*
 * Derives one cohort input per cohort-base row, then writes the censoring, cohort table, analysis
 * and residence-period files. Control enters at derive_cohort_inputs, which reads the two source
 * tables, builds inputs, groups them by person, computes flags and censoring, and hands these to
 * the writers and to build_cohort_analysis_rows. What ties the steps together is position: input,
 * flag and, when present, censoring row i all belong to cohort-base row i, and CohortPersons maps
 * between those positions and persons. Reordering or filtering one of these arrays alone would
 * attach data to the wrong person. Errors are returned as values and stop the step at once.
 */
#include "ingest_flow/cohort/cohort_inputs.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "ingest_flow/cohort/analysis_cohort.hpp"
#include "ingest_flow/population/cohort_base_readers.hpp"
#include "ingest_flow/vital/censoring.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "study_reporting/csv/domain_rows.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ranges>
#include <utility>

namespace ingest_flow::cohort {

namespace {

constexpr std::string_view kTarget = "ingest_flow::cohort";
constexpr std::string_view kCensoringFile = "cohort_censoring.csv";
constexpr std::string_view kTableFile = "cohort_table.csv";
constexpr std::string_view kAnalysisFile = "cohort_analysis.arrow";

using platform::columnar::TypeId;

// Changes only the letters A to Z, independent of the locale; bytes of multi-byte characters pass
// through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The date `days` after `date` (before it when negative); absent outside the calendar's range.
std::optional<Date> shifted(Date date, long long days) {
  const Date out{std::chrono::sys_days(date) + std::chrono::days(days)};
  if (!out.ok()) return std::nullopt;
  return out;
}

// Puts the path in front, so an error names the file it came from.
std::string damaged(const std::filesystem::path& path, std::string_view cause) {
  return fmt::format("{}: {}", path.string(), cause);
}

// One input per row of a cohort base of `n` rows, on the pool.
template <class PersonOf, class ReferenceOf>
std::vector<CohortInputRow> inputs_of_rows(std::size_t n, PersonOf&& person_of, ReferenceOf&& reference_of,
                                           std::span<const ScdResultRow> scd_results, const RowIndex& scd_index,
                                           std::uint8_t baseline_years) {
  std::vector<CohortInputRow> inputs;
  cohort_builder_common::reserve_prefaulted(inputs, n);
  inputs.resize(n);
  // A baseline year counts as 365 days with no leap days, so 5 years are 1825 days.
  // build_cohort_input_row divides by the same 365, and the two must stay in step for a full
  // baseline to count as complete.
  const long long baseline_days = static_cast<long long>(baseline_years) * 365;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      CohortInputRow& in = inputs[i];
      const std::string_view person = person_of(i);
      in.person_id.assign(person);
      const auto found = scd_index.find(person);
      const ScdResultRow* scd = found == scd_index.end() ? nullptr : &scd_results[found->second];
      // The first SCD date becomes both index and exposure date. Without one, whether the person
      // has no result row or a row with no date, the input is unexposed and is indexed on the
      // reference date.
      if (scd != nullptr && scd->first_scd_date) {
        in.index_date = *scd->first_scd_date;
        in.exposure_date = scd->first_scd_date;
        in.unexposed = false;
      } else {
        in.index_date = reference_of(i);
        in.unexposed = true;
      }
      // The baseline ends the day before the index date, so 5 years give exactly 1825 days with
      // both ends counted. With 0 years the start is the index date itself, which lies after the
      // end and leaves no days. A bound outside the calendar is absent.
      in.baseline_start = shifted(in.index_date, -baseline_days);
      in.baseline_end = shifted(in.index_date, -1);
      // This depends on the result row, not on its date: a person with a row but no first date is
      // unexposed above and still gets the chapter, or "SCD" when there is none, as diagnosis
      // group.
      if (scd != nullptr) {
        in.diagnosis_group = scd->first_scd_chapter ? *scd->first_scd_chapter : std::string("SCD");
        // Severity is not graded here: a positive result counts as High, anything else as Unknown,
        // which ranks below the other levels.
        in.severity = scd->is_scd ? SeverityMarker::High : SeverityMarker::Unknown;
      } else {
        in.diagnosis_group = std::string("Unexposed");
        in.severity = SeverityMarker::Unknown;
      }
    }
  });
  return inputs;
}

// One message covers both source tables; the caller logs the specific cause before returning it.
RegisterLoadError derive_failure() {
  return RegisterLoadError::invalid_config(
      "cohort", "failed to derive cohort inputs from prematch outputs (cohort_base.arrow/scd_results.arrow)");
}

}  // namespace

// Ignores case but not surrounding spaces. Unknown text is not an error and gives Unspecified,
// which build_cohort_input_row treats like the other rules that are not Strict.
ScdSourceRule parse_scd_source_rule(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "primary") return ScdSourceRule::Primary;
  if (t == "strict") return ScdSourceRule::Strict;
  if (t == "inpatient_only") return ScdSourceRule::InpatientOnly;
  return ScdSourceRule::Unspecified;
}

// Text that is neither high nor low, including an empty or misspelt value, gives Moderate and
// never Unknown.
SeverityMarker parse_severity_level(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "high") return SeverityMarker::High;
  if (t == "low") return SeverityMarker::Low;
  return SeverityMarker::Moderate;
}

// Spells out the order for comparing severities, so comparisons do not depend on how the
// enumerators are numbered. Unknown ranks lowest and cannot meet a threshold of Low or higher.
int severity_rank(SeverityMarker severity) noexcept {
  switch (severity) {
    case SeverityMarker::High:
      return 3;
    case SeverityMarker::Moderate:
      return 2;
    case SeverityMarker::Low:
      return 1;
    case SeverityMarker::Unknown:
      return 0;
  }
  // Reached only for a value that is none of the enumerators.
  return 0;
}

std::string_view severity_text(SeverityMarker severity) noexcept {
  // The enumerator's number is the index into the name table, so the names must be kept in the
  // order of the enumerators.
  return cohort_builder_domain::kSeverityMarkerNames[static_cast<std::size_t>(severity)];
}

std::string_view censor_reason_text(CensorReason reason) noexcept {
  // The same rule holds here: a new censoring reason needs its name at the matching place in the
  // table.
  return cohort_builder_censoring::kCensorReasonNames[static_cast<std::size_t>(reason)];
}

CohortInputFlags build_cohort_input_row(const CohortInputRow& input, ScdSourceRule rule,
                                        SeverityMarker severity_threshold, std::uint8_t baseline_years,
                                        bool require_full_baseline, std::optional<Date> birth_date) {
  CohortInputFlags f;
  // A missing severity becomes Unknown for the comparison below, and the separate flag remembers
  // that it was missing.
  f.severity = input.severity.value_or(SeverityMarker::Unknown);
  f.severity_missing = !input.severity.has_value();
  f.exposure_date_missing = !input.exposure_date.has_value();
  // Only the strict rule looks at severity. With a Moderate threshold (rank 2) it accepts High (3)
  // and rejects Unknown (0); under any other rule an exposure date is enough.
  f.exposed = input.exposure_date.has_value() &&
              (rule != ScdSourceRule::Strict || severity_rank(f.severity) >= severity_rank(severity_threshold));
  f.unexposed = input.unexposed;
  f.diagnosis_group = input.diagnosis_group;
  f.diagnosis_group_missing = !input.diagnosis_group.has_value();
  if (input.baseline_start && input.baseline_end) {
    // A child cannot have been observed before birth, so the window starts no earlier.
    auto start = std::chrono::sys_days(*input.baseline_start);
    // An invalid birth date is ignored instead of being turned into a day count.
    if (birth_date && birth_date->ok()) start = std::max(start, std::chrono::sys_days(*birth_date));
    // Both end days count. The result is zero or negative when the person was born after the
    // baseline end or when no baseline years are configured, and the fields below then keep their
    // defaults.
    const long long days = (std::chrono::sys_days(*input.baseline_end) - start).count() + 1;
    if (days > 0) {
      // Whole years of 365 days, rounded down and capped at 255, since the field is 8 bits wide
      // and would otherwise wrap.
      f.baseline_years_observed = static_cast<std::uint8_t>(std::min<long long>(days / 365, 255));
      // Example with 5 baseline years and birth 400 days before the index date: 400 days give 1
      // whole year. That is incomplete when the full baseline is required (1 < 5) and complete
      // otherwise (400 >= 365).
      f.baseline_complete = require_full_baseline ? f.baseline_years_observed >= baseline_years : days >= 365;
    }
  }
  // Set only when the full baseline is required; otherwise a short baseline is not reported as
  // truncated.
  f.truncated_baseline = require_full_baseline && !f.baseline_complete;
  return f;
}

std::expected<std::map<std::string, bool>, std::string> parse_disease_categories_json(std::string_view text) {
  // With exceptions turned off, the parser reports bad input through a discarded value, which must
  // be tested before the value is used.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!json.is_object()) return std::unexpected(std::string("not a JSON object"));
  std::map<std::string, bool> out;
  for (const auto& [key, value] : json.items()) {
    // One value of another type rejects the whole object, so a caller never receives a partly
    // filled map.
    if (!value.is_boolean()) return std::unexpected(fmt::format("value of {} is not a boolean", key));
    out[key] = value.get<bool>();
  }
  return out;
}

// There are three outcomes to tell apart: an error for a file that cannot be used, an empty
// optional when there is no file to read, and the rows otherwise. The rows keep the file's order,
// less those without an identifier.
TableRead<std::vector<ScdResultRow>> read_scd_results_arrow(const std::filesystem::path& path) {
  auto opened = cohort_builder_ingest::open_arrow_ipc_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<std::vector<ScdResultRow>>{};
  auto& file = **opened;
  const auto person = cohort_builder_ingest::batch_column_index(file, "person_id");
  const auto is_scd = cohort_builder_ingest::batch_column_index(file, "is_scd");
  // Only the identifier and the result flag are required. The other three columns are looked up
  // below without a check, and their absence does not fail the read.
  if (!person) return std::unexpected(damaged(path, "no person_id column"));
  if (!is_scd) return std::unexpected(damaged(path, "no is_scd column"));
  const auto first_date = cohort_builder_ingest::batch_column_index(file, "first_scd_date");
  const auto chapter = cohort_builder_ingest::batch_column_index(file, "first_scd_chapter");
  const auto categories = cohort_builder_ingest::batch_column_index(file, "disease_categories_json");

  std::vector<ScdResultRow> rows;
  for (std::size_t b = 0; b < file.num_batches(); ++b) {
    auto batch = file.read_batch(b);
    if (!batch) return std::unexpected(damaged(path, batch.error().to_string()));
    const auto& ids = batch->columns[*person];
    const auto& flags = batch->columns[*is_scd];
    // Types are checked in each batch before the loop reads values, because the accessors below
    // are chosen for exactly these types.
    if (ids.type().id() != TypeId::Utf8) return std::unexpected(damaged(path, "person_id is not a text column"));
    if (flags.type().id() != TypeId::Boolean) return std::unexpected(damaged(path, "is_scd is not a boolean column"));
    rows.reserve(rows.size() + static_cast<std::size_t>(batch->num_rows));
    for (std::int64_t r = 0; r < batch->num_rows; ++r) {
      // A row that names no person cannot be joined to anything, so it is dropped.
      if (ids.is_null(r)) continue;
      ScdResultRow& row = rows.emplace_back();
      row.person_id.assign(ids.string_value(r));
      // A null flag counts as false. The null test has to come before the value is read.
      row.is_scd = !flags.is_null(r) && flags.bool_value(r);
      row.first_scd_date = cohort_builder_ingest::arrow_get_date(*batch, first_date, r);
      row.first_scd_chapter = cohort_builder_ingest::arrow_get_string(*batch, chapter, r);
      if (auto text = cohort_builder_ingest::arrow_get_string_view(*batch, categories, r)) {
        // Category text that does not parse leaves the categories at their default; the row is
        // kept and the file is still accepted.
        if (auto parsed = parse_disease_categories_json(*text)) row.disease_categories = std::move(*parsed);
      }
    }
  }
  return std::optional<std::vector<ScdResultRow>>(std::move(rows));
}

// Maps each identifier to one row, so that a person with several snapshots resolves to the latest.
// On equal reference dates the later row in the file wins, the same rule group_cohort_persons
// applies.
RowIndex cohort_base_index(std::span<const CohortBaseRow> rows) {
  RowIndex index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view id = rows[i].person_id;
    // Blank identifiers are left out, since rows of unrelated people would otherwise share one
    // entry.
    if (platform::text::trim(id).empty()) continue;
    auto [it, inserted] = index.try_emplace(id, i);
    // The row of the latest snapshot wins whatever order the file holds the snapshots in.
    if (!inserted && !(rows[i].reference_date < rows[it->second].reference_date)) it->second = i;
  }
  return index;
}

// For a repeated identifier the last row in the file wins, because insert_or_assign overwrites the
// earlier position.
RowIndex scd_results_index(std::span<const ScdResultRow> rows) {
  RowIndex index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) index.insert_or_assign(std::string_view(rows[i].person_id), i);
  return index;
}

// Builds inputs from cohort-base rows held in memory, through the same helper that
// derive_cohort_inputs uses on the columnar table, so both routes follow the same rules.
std::vector<CohortInputRow> build_cohort_inputs(std::span<const CohortBaseRow> cohort_base,
                                                std::span<const ScdResultRow> scd_results, const RowIndex& scd_index,
                                                std::uint8_t baseline_years) {
  return inputs_of_rows(
      cohort_base.size(), [&](std::size_t i) { return std::string_view(cohort_base[i].person_id); },
      [&](std::size_t i) { return cohort_base[i].reference_date; }, scd_results, scd_index, baseline_years);
}

std::uint32_t CohortPersons::find(std::string_view id) const {
  // The binary search relies on ids being sorted and free of duplicates, as group_cohort_persons
  // leaves them. lower_bound may return a larger identifier or the end, so the match is confirmed
  // before it is used.
  const auto it = std::ranges::lower_bound(ids, id);
  return it != ids.end() && *it == id ? static_cast<std::uint32_t>(it - ids.begin()) : npos;
}

// Sorts row numbers by identifier, finds where each person's run starts, then fills the person
// arrays run by run. For the identifiers B, A, B the order is 1, 0, 2 and the runs start at 0 and
// 1. That gives persons A and B, of_input 1, 0, 1 and last_input 1, 2.
CohortPersons group_cohort_persons(const CohortBaseTable& table) {
  const std::size_t n = table.size();
  CohortPersons p;
  // The rows in the order of (identifier, row): each person's rows together, in row order.
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  tbb::parallel_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = table.person_id(a);
    const std::string_view y = table.person_id(b);
    // Breaking ties by row number leaves no two elements equal, so the result is the same on every
    // run although the parallel sort is not stable. It also makes rows ascend within a person,
    // which last_input relies on.
    return x < y || (x == y && a < b);
  });
  std::vector<std::uint32_t> run_begin;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == 0 || table.person_id(order[k]) != table.person_id(order[k - 1])) {
      run_begin.push_back(static_cast<std::uint32_t>(k));
    }
  }
  const std::size_t persons = run_begin.size();
  // An extra end mark, so the last person's run can be read as run_begin[q] to run_begin[q + 1]
  // like the others. The person count is taken before it is added.
  run_begin.push_back(static_cast<std::uint32_t>(n));
  p.of_input.resize(n);
  p.last_input.resize(persons);
  p.latest_row.resize(persons);
  p.ids.resize(persons);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, persons, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t q = r.begin(); q != r.end(); ++q) {
      const std::uint32_t first = order[run_begin[q]];
      p.ids[q] = table.person_id(first);
      std::uint32_t latest = first;
      for (std::uint32_t k = run_begin[q]; k < run_begin[q + 1]; ++k) {
        const std::uint32_t row = order[k];
        // A row belongs to one run only, so tasks working on different persons never write the
        // same element.
        p.of_input[row] = static_cast<std::uint32_t>(q);
        // The latest snapshot wins, and a later row of the same date.
        if (!(table.reference_date(row) < table.reference_date(latest))) latest = row;
      }
      // Rows ascend within the run, so its final entry is the person's highest row number.
      p.last_input[q] = order[run_begin[q + 1] - 1];
      // Rows with a blank identifier still form a group, so of_input is valid for each input, but
      // the group gets no latest row and therefore no demographics or birth date.
      p.latest_row[q] = platform::text::trim(p.ids[q]).empty() ? CohortPersons::npos : latest;
    }
  });
  return p;
}

namespace {

// The code lists and re-entry rule of [cohort.vnds]: empty lists and no re-entry without it.
struct MigrationRules {
  // The code lists are views on the configuration, which must outlive this object.
  std::span<const std::string> immigration;
  std::span<const std::string> emigration;
  bool allow_reentry = false;
};

MigrationRules migration_rules(const PipelineConfig& config) {
  const auto& vnds = config.cohort.vnds;
  // Without the section the code lists are empty, and later code needs no separate case for a
  // missing configuration.
  if (!vnds) return {};
  return {vnds->immigration_codes, vnds->emigration_codes, vnds->allow_reentry};
}

}  // namespace

// Returns either nothing or exactly one row per input in input order. censoring_of_input depends
// on this, because it indexes the result by input position.
std::vector<CohortCensoringRow> assemble_exposure_inputs(const PipelineConfig& config,
                                                         std::span<const CohortInputRow> inputs,
                                                         const vital::MigrationEvents* migration_events,
                                                         const vital::DeathDates* death_dates) {
  if (migration_events == nullptr && death_dates == nullptr) return {};
  const vital::MigrationEvents no_events;
  const vital::DeathDates no_deaths;
  const vital::MigrationEvents& events = migration_events ? *migration_events : no_events;
  const vital::DeathDates& deaths = death_dates ? *death_dates : no_deaths;
  // Sources that were read but hold no events are treated like absent ones. The empty result later
  // means that no input is excluded for residence.
  if (events.empty() && deaths.empty()) return {};
  const MigrationRules rules = migration_rules(config);
  std::vector<CohortCensoringRow> rows;
  cohort_builder_common::reserve_prefaulted(rows, inputs.size());
  rows.resize(inputs.size());
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, inputs.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          const CohortInputRow& in = inputs[i];
          // Deaths and migrations are judged against this input's own index date, so two inputs of
          // one person can get different rows here.
          rows[i] = vital::censoring_row(in.person_id, in.index_date, deaths, events, rules.immigration, rules.emigration,
                                        rules.allow_reentry);
        }
      });
  return rows;
}

std::expected<CohortCensoringSummary, RegisterLoadError> write_cohort_censoring_csv(
    std::span<const CohortCensoringRow> rows, const std::filesystem::path& output_dir) {
  // The counts are taken before writing, but they reach the caller only if the file was written.
  // With no censoring rows the file is still written and the counts are 0.
  CohortCensoringSummary s;
  s.files = {std::string(kCensoringFile)};
  s.rows = rows.size();
  for (const auto& r : rows) {
    s.eligible += r.eligible_resident ? 1 : 0;
    s.deaths += r.censor_reason == CensorReason::Death ? 1 : 0;
    s.emigrations += r.censor_reason == CensorReason::Emigration ? 1 : 0;
  }
  const auto path = artifact_registry::artifact_output_path(output_dir, kCensoringFile);
  if (auto w = platform::csv_rows::write_csv_rows(rows, path); !w) {
    return std::unexpected(RegisterLoadError::io(std::move(w.error())));
  }
  return s;
}

const CohortCensoringRow* censoring_of_input(std::span<const CohortCensoringRow> censoring,
                                             const CohortPersons& persons, std::size_t input) {
  // One censoring row per input, in input order: a person's last row is its last input's.
  if (censoring.empty()) return nullptr;
  return &censoring[persons.last_input[persons.of_input[input]]];
}

// Writes the eligible inputs only, and reports both the number considered and the number written.
// Eligibility comes from the person's last input, so a person's rows are kept or dropped together.
std::expected<CohortTableSummary, RegisterLoadError> write_cohort_table_csv(
    std::span<const CohortInputRow> inputs, std::span<const CohortInputFlags> flags,
    std::span<const CohortCensoringRow> censoring, const CohortPersons& persons,
    const std::filesystem::path& output_dir) {
  const std::size_t n = std::min(inputs.size(), flags.size());
  // Positions are collected rather than rows, so the rows themselves can be made one at a time
  // during writing.
  std::vector<std::size_t> included;
  included.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CohortCensoringRow* c = censoring_of_input(censoring, persons, i);
    if (c == nullptr || c->eligible_resident) included.push_back(i);
  }
  auto table_row = [&](std::size_t i) {
    const CohortInputRow& in = inputs[i];
    const CohortInputFlags& f = flags[i];
    const CohortCensoringRow* c = censoring_of_input(censoring, persons, i);
    CohortTableRow row;
    row.person_id = in.person_id;
    row.index_date = in.index_date;
    row.exposure_date = in.exposure_date;
    row.diagnosis_group = in.diagnosis_group;
    // Taken from the flags, so a missing severity appears as Unknown; in the analysis rows it
    // stays absent.
    row.severity = f.severity;
    row.unexposed = in.unexposed;
    row.exposed = f.exposed;
    row.baseline_complete = f.baseline_complete;
    row.eligible_resident = c == nullptr || c->eligible_resident;
    row.baseline_years_observed = f.baseline_years_observed;
    if (c != nullptr) {
      row.death_date = c->death_date;
      row.emigration_date = c->emigration_date;
      row.censor_date = c->censor_date;
      row.censor_reason = c->censor_reason;
    }
    return row;
  };
  const auto path = artifact_registry::artifact_output_path(output_dir, kTableFile);
  // The transform view calls table_row as the writer goes through the rows, so what the lambda
  // captures by reference must stay alive until this call returns.
  if (auto w = platform::csv_rows::write_described_rows<CohortTableRow>(
          included | std::views::transform(table_row), path,
          platform::csv_rows::CsvRowDescriptor<CohortTableRow>::type_name);
      !w) {
    return std::unexpected(RegisterLoadError::io(std::move(w.error())));
  }
  return CohortTableSummary{{std::string(kTableFile)}, n, included.size()};
}

std::expected<CohortAnalysisSummary, RegisterLoadError> write_cohort_analysis(std::span<const AnalysisCohortRow> rows,
                                                                              const std::filesystem::path& output_dir) {
  const auto path = artifact_registry::artifact_output_path(output_dir, kAnalysisFile);
  if (auto w = study_reporting::arrow::write_cohort_analysis_arrow(rows, path); !w) {
    return std::unexpected(RegisterLoadError::io(std::move(w.error())));
  }
  return CohortAnalysisSummary{{std::string(kAnalysisFile)}, rows.size()};
}

// Gives one row per residence period, with persons in identifier order. A person without migration
// events gets no row, so a reader cannot take a missing person as someone living abroad on the
// strength of this table alone.
std::vector<cohort_builder_domain::ResidencePeriodRow> build_residence_period_rows(
    const PipelineConfig& config, const CohortPersons& persons, const vital::MigrationEvents* migration_events) {
  std::vector<cohort_builder_domain::ResidencePeriodRow> rows;
  // A missing source and an empty one both give an empty table, which the caller still writes.
  if (migration_events == nullptr || migration_events->empty()) return rows;
  const MigrationRules rules = migration_rules(config);
  for (std::size_t p = 0; p < persons.size(); ++p) {
    const auto it = migration_events->find(persons.ids[p]);
    if (it == migration_events->end()) continue;
    for (const vital::ResidencePeriod& period :
         vital::residence_periods(it->second, rules.immigration, rules.emigration, rules.allow_reentry)) {
      rows.push_back({std::string(persons.ids[p]), period.from, period.until});
    }
  }
  return rows;
}

std::expected<void, RegisterLoadError> write_residence_periods(
    std::span<const cohort_builder_domain::ResidencePeriodRow> rows, const std::filesystem::path& output_dir) {
  const auto path =
      artifact_registry::artifact_output_path(output_dir, artifact_registry::names::kResidencePeriodsArrow);
  if (auto w = study_reporting::arrow::write_residence_periods_arrow(rows, path); !w) {
    return std::unexpected(RegisterLoadError::io(std::move(w.error())));
  }
  return {};
}

// Any failure ends the step with an error, but files written before it remain in the output
// directory. Read results in this order: sources, inputs, persons, flags, censoring, then the
// output files.
std::expected<CohortStepResult, RegisterLoadError> derive_cohort_inputs(const PipelineConfig& config,
                                                                        const std::filesystem::path& output_dir,
                                                                        const PrematchStepResults& results) {
  // Both tables are read once and serve the inputs and the analysis rows alike. Of the cohort
  // base only the person and reference date of each row are needed, and each person's latest
  // row whole.
  const auto base_path = artifact_registry::artifact_output_path(output_dir, "cohort_base.arrow");
  const auto scd_path = artifact_registry::artifact_output_path(output_dir, "scd_results.arrow");
  auto base_read = read_cohort_base_table(base_path);
  // Tests for a failed read and for a missing file together. Both stop the step, and the log line
  // tells them apart.
  if (!base_read || !*base_read) {
    platform::logging::error(kTarget, "Cohort base unavailable: {}",
                             base_read ? fmt::format("{}: no such file", base_path.string()) : base_read.error());
    return std::unexpected(derive_failure());
  }
  auto scd_read = read_scd_results_arrow(scd_path);
  if (!scd_read || !*scd_read) {
    platform::logging::error(kTarget, "SCD results unavailable: {}",
                             scd_read ? fmt::format("{}: no such file", scd_path.string()) : scd_read.error());
    return std::unexpected(derive_failure());
  }
  const CohortBaseTable& base = **base_read;
  const std::vector<ScdResultRow> scd_rows = std::move(**scd_read);
  // The index holds positions in scd_rows, so it is built after the rows have reached their final
  // place, and they are not changed again.
  const RowIndex scd_index = scd_results_index(scd_rows);

  const std::uint8_t baseline_years = config.cohort.baseline_years;
  // Input i is made from cohort-base row i with none skipped, even when the identifier is blank.
  // That is why the person grouping below, computed from the base table, can also be used for
  // inputs.
  const std::vector<CohortInputRow> inputs = inputs_of_rows(
      base.size(), [&](std::size_t i) { return base.person_id(i); },
      [&](std::size_t i) { return base.reference_date(i); }, scd_rows, scd_index, baseline_years);
  const ScdSourceRule rule = parse_scd_source_rule(config.cohort.exposure_definition);
  const SeverityMarker threshold = parse_severity_level(config.cohort.severity_threshold);

  // The person's demographics: the row of the latest snapshot.
  const CohortPersons persons = group_cohort_persons(base);
  // Only the latest row of each person is read in full. The entry of a blank identifier stays
  // default-constructed and must not be used, which the latest_row tests here and later ensure.
  std::vector<CohortBaseRow> person_rows(persons.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, persons.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t p = r.begin(); p != r.end(); ++p) {
                        if (persons.latest_row[p] != CohortPersons::npos)
                          person_rows[p] = base.row(persons.latest_row[p]);
                      }
                    });

  CohortStepResult out;
  std::vector<CohortInputFlags> flags(inputs.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, inputs.size(), 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        const std::uint32_t p = persons.of_input[i];
                        // Without a latest row the birth date is absent, and the baseline is then
                        // not shortened.
                        const std::optional<Date> birth =
                            persons.latest_row[p] == CohortPersons::npos ? std::nullopt : person_rows[p].birth_date;
                        flags[i] = build_cohort_input_row(inputs[i], rule, threshold, baseline_years,
                                                          config.cohort.require_full_baseline, birth);
                      }
                    });
  // Counted in one thread after the parallel loop, so the totals need no synchronisation.
  for (const CohortInputFlags& f : flags) {
    out.missing_diagnosis_group += f.diagnosis_group_missing ? 1 : 0;
    out.missing_severity += f.severity_missing ? 1 : 0;
    out.missing_exposure_date += f.exposure_date_missing ? 1 : 0;
    out.truncated_baseline += f.truncated_baseline ? 1 : 0;
  }
  out.total = inputs.size();

  // A source without results is passed as null. If both are missing, the censoring is empty and no
  // input is excluded on its account.
  const std::vector<CohortCensoringRow> censoring =
      assemble_exposure_inputs(config, inputs, results.vnds ? &results.vnds->migration_events : nullptr,
                               results.dod ? &results.dod->death_dates : nullptr);

  auto censoring_written = write_cohort_censoring_csv(censoring, output_dir);
  if (!censoring_written) return std::unexpected(std::move(censoring_written.error()));
  out.censoring_output = std::move(*censoring_written);
  auto table_written = write_cohort_table_csv(inputs, flags, censoring, persons, output_dir);
  if (!table_written) return std::unexpected(std::move(table_written.error()));
  out.table_output = std::move(*table_written);

  out.analysis_rows = build_cohort_analysis_rows(config, inputs, flags, results.components.component_panel, censoring,
                                                 persons, person_rows, scd_rows, scd_index, &out.background_registers);
  // A configured covariate register that cannot be read would leave its covariate missing for
  // every child; the run stops as it does for any other register.
  for (const BackgroundRegisterLoad& load : out.background_registers) {
    // Checked before the analysis file is written, so a failed register load does not produce one.
    // The censoring and table files have been written by this point.
    if (load.status == "failed") {
      return std::unexpected(RegisterLoadError::io_other(
          fmt::format("failed to read {} baseline covariates: {}", platform::text::to_ascii_upper(load.name),
                      load.error.value_or("unknown error"))));
    }
  }
  auto analysis_written = write_cohort_analysis(out.analysis_rows, output_dir);
  if (!analysis_written) return std::unexpected(std::move(analysis_written.error()));
  // Must be set before the residence-period file is added to its list further down, which reaches
  // through this value.
  out.analysis_output = std::move(*analysis_written);
  // Who lives in the country on a given day, for the matching: read once by the analysis stage.
  out.residence_periods =
      build_residence_period_rows(config, persons, results.vnds ? &results.vnds->migration_events : nullptr);
  // Written even when there are no periods, so the file listed below exists whenever the step
  // succeeds.
  if (auto w = write_residence_periods(out.residence_periods, output_dir); !w)
    return std::unexpected(std::move(w.error()));
  // The residence-period file has no summary of its own and is listed with the analysis output.
  out.analysis_output->files.emplace_back(artifact_registry::names::kResidencePeriodsArrow);

  platform::logging::info(kTarget, "Cohort step: {} cohort inputs, {} exposed, {} censoring rows", out.total,
                          std::ranges::count_if(flags, &CohortInputFlags::exposed), censoring.size());
  return out;
}

}  // namespace ingest_flow::cohort
