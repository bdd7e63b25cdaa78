#include "ingest_flow/cohort/cohort_inputs.hpp"

#include "artifact_registry/artifact_registry.hpp"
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

std::string damaged(const std::filesystem::path& path, std::string_view cause) {
  return fmt::format("{}: {}", path.string(), cause);
}

RegisterLoadError derive_failure() {
  return RegisterLoadError::invalid_config(
      "cohort", "failed to derive cohort inputs from prematch outputs (cohort_base.arrow/scd_results.arrow)");
}

}  // namespace

ScdSourceRule parse_scd_source_rule(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "primary") return ScdSourceRule::Primary;
  if (t == "strict") return ScdSourceRule::Strict;
  if (t == "inpatient_only") return ScdSourceRule::InpatientOnly;
  return ScdSourceRule::Unspecified;
}

SeverityMarker parse_severity_level(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "high") return SeverityMarker::High;
  if (t == "low") return SeverityMarker::Low;
  return SeverityMarker::Moderate;
}

int severity_rank(SeverityMarker severity) noexcept {
  switch (severity) {
    case SeverityMarker::High: return 3;
    case SeverityMarker::Moderate: return 2;
    case SeverityMarker::Low: return 1;
    case SeverityMarker::Unknown: return 0;
  }
  return 0;
}

std::string_view severity_text(SeverityMarker severity) noexcept {
  return cohort_builder_domain::kSeverityMarkerNames[static_cast<std::size_t>(severity)];
}

std::string_view censor_reason_text(CensorReason reason) noexcept {
  return cohort_builder_censoring::kCensorReasonNames[static_cast<std::size_t>(reason)];
}

CohortInputFlags build_cohort_input_row(const CohortInputRow& input, ScdSourceRule rule,
                                        SeverityMarker severity_threshold, std::uint8_t baseline_years,
                                        bool require_full_baseline, std::optional<Date> birth_date) {
  CohortInputFlags f;
  f.severity = input.severity.value_or(SeverityMarker::Unknown);
  f.severity_missing = !input.severity.has_value();
  f.exposure_date_missing = !input.exposure_date.has_value();
  f.exposed = input.exposure_date.has_value() &&
              (rule != ScdSourceRule::Strict || severity_rank(f.severity) >= severity_rank(severity_threshold));
  f.unexposed = input.unexposed;
  f.diagnosis_group = input.diagnosis_group;
  f.diagnosis_group_missing = !input.diagnosis_group.has_value();
  if (input.baseline_start && input.baseline_end) {
    // A child cannot have been observed before birth, so the window starts no earlier.
    auto start = std::chrono::sys_days(*input.baseline_start);
    if (birth_date && birth_date->ok()) start = std::max(start, std::chrono::sys_days(*birth_date));
    const long long days = (std::chrono::sys_days(*input.baseline_end) - start).count() + 1;
    if (days > 0) {
      f.baseline_years_observed = static_cast<std::uint8_t>(std::min<long long>(days / 365, 255));
      f.baseline_complete = require_full_baseline ? f.baseline_years_observed >= baseline_years : days >= 365;
    }
  }
  f.truncated_baseline = require_full_baseline && !f.baseline_complete;
  return f;
}

std::expected<std::map<std::string, bool>, std::string> parse_disease_categories_json(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!json.is_object()) return std::unexpected(std::string("not a JSON object"));
  std::map<std::string, bool> out;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_boolean()) return std::unexpected(fmt::format("value of {} is not a boolean", key));
    out[key] = value.get<bool>();
  }
  return out;
}

TableRead<std::vector<ScdResultRow>> read_scd_results_arrow(const std::filesystem::path& path) {
  auto opened = cohort_builder_ingest::open_arrow_ipc_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<std::vector<ScdResultRow>>{};
  auto& file = **opened;
  const auto person = cohort_builder_ingest::batch_column_index(file, "person_id");
  const auto is_scd = cohort_builder_ingest::batch_column_index(file, "is_scd");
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
    if (ids.type().id() != TypeId::Utf8) return std::unexpected(damaged(path, "person_id is not a text column"));
    if (flags.type().id() != TypeId::Boolean) return std::unexpected(damaged(path, "is_scd is not a boolean column"));
    rows.reserve(rows.size() + static_cast<std::size_t>(batch->num_rows));
    for (std::int64_t r = 0; r < batch->num_rows; ++r) {
      if (ids.is_null(r)) continue;
      ScdResultRow& row = rows.emplace_back();
      row.person_id.assign(ids.string_value(r));
      row.is_scd = !flags.is_null(r) && flags.bool_value(r);
      row.first_scd_date = cohort_builder_ingest::arrow_get_date(*batch, first_date, r);
      row.first_scd_chapter = cohort_builder_ingest::arrow_get_string(*batch, chapter, r);
      if (auto text = cohort_builder_ingest::arrow_get_string_view(*batch, categories, r)) {
        if (auto parsed = parse_disease_categories_json(*text)) row.disease_categories = std::move(*parsed);
      }
    }
  }
  return std::optional<std::vector<ScdResultRow>>(std::move(rows));
}

RowIndex cohort_base_index(std::span<const CohortBaseRow> rows) {
  RowIndex index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view id = rows[i].person_id;
    if (platform::text::trim(id).empty()) continue;
    auto [it, inserted] = index.try_emplace(id, i);
    // The row of the latest snapshot wins whatever order the file holds the snapshots in.
    if (!inserted && !(rows[i].reference_date < rows[it->second].reference_date)) it->second = i;
  }
  return index;
}

RowIndex scd_results_index(std::span<const ScdResultRow> rows) {
  RowIndex index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) index.insert_or_assign(std::string_view(rows[i].person_id), i);
  return index;
}

std::vector<CohortInputRow> build_cohort_inputs(std::span<const CohortBaseRow> cohort_base,
                                                std::span<const ScdResultRow> scd_results, const RowIndex& scd_index,
                                                std::uint8_t baseline_years) {
  std::vector<CohortInputRow> inputs(cohort_base.size());
  const long long baseline_days = static_cast<long long>(baseline_years) * 365;
  for (std::size_t i = 0; i < cohort_base.size(); ++i) {
    const CohortBaseRow& base = cohort_base[i];
    CohortInputRow& in = inputs[i];
    in.person_id = base.person_id;
    const auto found = scd_index.find(std::string_view(base.person_id));
    const ScdResultRow* scd = found == scd_index.end() ? nullptr : &scd_results[found->second];
    if (scd != nullptr && scd->first_scd_date) {
      in.index_date = *scd->first_scd_date;
      in.exposure_date = scd->first_scd_date;
      in.unexposed = false;
    } else {
      in.index_date = base.reference_date;
      in.unexposed = true;
    }
    in.baseline_start = shifted(in.index_date, -baseline_days);
    in.baseline_end = shifted(in.index_date, -1);
    if (scd != nullptr) {
      in.diagnosis_group = scd->first_scd_chapter ? *scd->first_scd_chapter : std::string("SCD");
      in.severity = scd->is_scd ? SeverityMarker::High : SeverityMarker::Unknown;
    } else {
      in.diagnosis_group = std::string("Unexposed");
      in.severity = SeverityMarker::Unknown;
    }
  }
  return inputs;
}

std::vector<CohortCensoringRow> assemble_exposure_inputs(const PipelineConfig& config,
                                                         std::span<const CohortInputRow> inputs,
                                                         const vital::MigrationEvents* migration_events,
                                                         const vital::DeathDates* death_dates) {
  if (migration_events == nullptr && death_dates == nullptr) return {};
  const vital::MigrationEvents no_events;
  const vital::DeathDates no_deaths;
  const vital::MigrationEvents& events = migration_events ? *migration_events : no_events;
  const vital::DeathDates& deaths = death_dates ? *death_dates : no_deaths;
  if (events.empty() && deaths.empty()) return {};
  const std::vector<std::string> none;
  const auto& vnds = config.cohort.vnds;
  const std::span<const std::string> immigration = vnds ? std::span<const std::string>(vnds->immigration_codes) : none;
  const std::span<const std::string> emigration = vnds ? std::span<const std::string>(vnds->emigration_codes) : none;
  const bool reentry = vnds && vnds->allow_reentry;
  std::vector<CohortCensoringRow> rows;
  rows.reserve(inputs.size());
  for (const CohortInputRow& in : inputs) {
    rows.push_back(vital::censoring_row(in.person_id, in.index_date, deaths, events, immigration, emigration, reentry));
  }
  return rows;
}

std::expected<CohortCensoringSummary, RegisterLoadError> write_cohort_censoring_csv(
    std::span<const CohortCensoringRow> rows, const std::filesystem::path& output_dir) {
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

std::expected<CohortTableSummary, RegisterLoadError> write_cohort_table_csv(std::span<const CohortInputRow> inputs,
                                                                            std::span<const CohortInputFlags> flags,
                                                                            std::span<const CohortCensoringRow> censoring,
                                                                            const std::filesystem::path& output_dir) {
  RowIndex censoring_by_person;
  censoring_by_person.reserve(censoring.size());
  for (std::size_t i = 0; i < censoring.size(); ++i) {
    censoring_by_person.insert_or_assign(std::string_view(censoring[i].person_id), i);
  }
  auto censoring_of = [&](const CohortInputRow& in) -> const CohortCensoringRow* {
    const auto it = censoring_by_person.find(std::string_view(in.person_id));
    return it == censoring_by_person.end() ? nullptr : &censoring[it->second];
  };

  const std::size_t n = std::min(inputs.size(), flags.size());
  std::vector<std::size_t> included;
  included.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CohortCensoringRow* c = censoring_of(inputs[i]);
    if (c == nullptr || c->eligible_resident) included.push_back(i);
  }
  auto table_row = [&](std::size_t i) {
    const CohortInputRow& in = inputs[i];
    const CohortInputFlags& f = flags[i];
    const CohortCensoringRow* c = censoring_of(in);
    CohortTableRow row;
    row.person_id = in.person_id;
    row.index_date = in.index_date;
    row.exposure_date = in.exposure_date;
    row.diagnosis_group = in.diagnosis_group;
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

std::expected<CohortStepResult, RegisterLoadError> derive_cohort_inputs(const PipelineConfig& config,
                                                                        const std::filesystem::path& output_dir,
                                                                        const PrematchStepResults& results) {
  // Both tables are read once and serve the inputs and the analysis rows alike.
  const auto base_path = artifact_registry::artifact_output_path(output_dir, "cohort_base.arrow");
  const auto scd_path = artifact_registry::artifact_output_path(output_dir, "scd_results.arrow");
  auto base_read = read_cohort_base_arrow(base_path);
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
  std::vector<CohortBaseRow> base_rows = std::move(**base_read);
  const std::vector<ScdResultRow> scd_rows = std::move(**scd_read);
  const RowIndex scd_index = scd_results_index(scd_rows);

  const std::uint8_t baseline_years = config.cohort.baseline_years;
  const std::vector<CohortInputRow> inputs = build_cohort_inputs(base_rows, scd_rows, scd_index, baseline_years);
  const ScdSourceRule rule = parse_scd_source_rule(config.cohort.exposure_definition);
  const SeverityMarker threshold = parse_severity_level(config.cohort.severity_threshold);

  // The person's demographics: the row of the latest snapshot. Rows move into the map; the
  // index's views are not used after that.
  CohortBaseByPerson base_by_person;
  {
    const RowIndex base_index = cohort_base_index(base_rows);
    base_by_person.reserve(base_index.size());
    for (const auto& [id, pos] : base_index) {
      std::string key(id);
      base_by_person.emplace(std::move(key), std::move(base_rows[pos]));
    }
  }
  std::vector<CohortBaseRow>().swap(base_rows);

  CohortStepResult out;
  std::vector<CohortInputFlags> flags;
  flags.reserve(inputs.size());
  for (const CohortInputRow& in : inputs) {
    std::optional<Date> birth;
    if (const auto it = base_by_person.find(std::string_view(in.person_id)); it != base_by_person.end()) {
      birth = it->second.birth_date;
    }
    const CohortInputFlags& f = flags.emplace_back(
        build_cohort_input_row(in, rule, threshold, baseline_years, config.cohort.require_full_baseline, birth));
    out.missing_diagnosis_group += f.diagnosis_group_missing ? 1 : 0;
    out.missing_severity += f.severity_missing ? 1 : 0;
    out.missing_exposure_date += f.exposure_date_missing ? 1 : 0;
    out.truncated_baseline += f.truncated_baseline ? 1 : 0;
  }
  out.total = inputs.size();

  const std::vector<CohortCensoringRow> censoring =
      assemble_exposure_inputs(config, inputs, results.vnds ? &results.vnds->migration_events : nullptr,
                               results.dod ? &results.dod->death_dates : nullptr);

  auto censoring_written = write_cohort_censoring_csv(censoring, output_dir);
  if (!censoring_written) return std::unexpected(std::move(censoring_written.error()));
  out.censoring_output = std::move(*censoring_written);
  auto table_written = write_cohort_table_csv(inputs, flags, censoring, output_dir);
  if (!table_written) return std::unexpected(std::move(table_written.error()));
  out.table_output = std::move(*table_written);

  out.analysis_rows = build_cohort_analysis_rows(config, inputs, flags, results.components.component_panel, censoring,
                                                 base_by_person, scd_rows, scd_index, &out.background_registers);
  auto analysis_written = write_cohort_analysis(out.analysis_rows, output_dir);
  if (!analysis_written) return std::unexpected(std::move(analysis_written.error()));
  out.analysis_output = std::move(*analysis_written);

  platform::logging::info(kTarget, "Cohort step: {} cohort inputs, {} exposed, {} censoring rows", out.total,
                          std::ranges::count_if(flags, &CohortInputFlags::exposed), censoring.size());
  return out;
}

}  // namespace ingest_flow::cohort
