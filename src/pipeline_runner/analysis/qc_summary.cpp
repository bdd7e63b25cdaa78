/*
 * Gathers the counters of a run into one flat list of rows (source, key, value, label) and writes
 * it as the QC summary table. A fixed table of sources and their counter keys drives both the
 * status rows and the counter rows, and counts are paired with keys purely by position. One step
 * turns a report request into plain lists of counts, leaving a source absent when its section is
 * absent. The other step turns those lists into rows and reads the population snapshot checks from
 * disk only when the inputs say that file belongs to this run.
 */
#include "pipeline_runner/analysis/qc_summary.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "pipeline_runner/analysis/report_files.hpp"
#include "platform/csv/csv.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "study_reporting/csv/register_rows.hpp"

#include <algorithm>
#include <iterator>

namespace pipeline_runner::analysis {

namespace artifact_names = artifact_registry::names;

namespace {

using study_reporting::QcSummaryRow;

// One source of the summary: the name in its rows, and its counter keys in the order in which its
// counts must be supplied.
struct SourceSpec {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// The entries must stand in the order of QcSource, because callers index this array with the
// enum's numeric value. Adding a source means changing the enum, kQcSourceCount and this table
// together. Adding or moving a key means changing each place that fills the counts for that
// source, since nothing but position ties a count to its key.
const std::array<SourceSpec, kQcSourceCount>& source_specs() {
  static const std::array<SourceSpec, kQcSourceCount> specs = {
      SourceSpec{"vnds",
                 {"events", "people", "unmapped_codes", "missing_event_date", "missing_event_code",
                  "multiple_emigrations", "reentries", "invalid_date"}},
      SourceSpec{"dod", {"total_deaths", "total_cause_rows", "invalid_date"}},
      SourceSpec{"lmdb", {"records", "missing_person", "missing_atc", "invalid_date"}},
      SourceSpec{"hospital_drugs",
                 {"records", "missing_person", "missing_dates", "missing_atc", "missing_product_code", "person_years"}},
      SourceSpec{"hospital_drug_lookup", {"total_rows", "missing_atc", "missing_name", "duplicate_product_code"}},
      SourceSpec{"hospital_drug_products", {"total_rows"}},
      SourceSpec{"hospital_drug_atc", {"total_rows"}},
      SourceSpec{"lpr", {"contacts", "episodes", "missing_dates", "overlap_pairs", "unknown_patient_type"}},
      SourceSpec{"scd", {"total_diagnoses", "inpatient_contact", "inpatient_episode", "disagree_contact_vs_episode"}},
      SourceSpec{"scd_summary",
                 {"total_diagnoses", "scd_people", "missing_diagnoses", "missing_dates", "unmapped_codes"}},
      SourceSpec{"analysis",
                 {"total_rows", "total_component_rows", "matched_component_rows", "missing_context_rows",
                  "missing_cohort_rows", "skipped_follow_up_rows"}},
  };
  return specs;
}

// Appends the checks of each snapshot in file order. A file that is absent or cannot be read adds
// no rows and does not fail the summary.
void add_bef_rows(const std::filesystem::path& output_dir, std::vector<QcSummaryRow>& rows) {
  const auto path = artifact_registry::artifact_output_path(output_dir, artifact_names::kBefSnapshotQcCsv);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return;
  auto snapshots = platform::csv_rows::read_report_rows_lenient<study_reporting::BefSnapshotQc>(path);
  if (!snapshots) return;
  for (const auto& s : *snapshots) {
    // Each count is labelled with the snapshot's file name, which is what tells the rows of
    // several snapshots apart, as they share source and key.
    auto count = [&](std::string_view key, std::uint64_t v) {
      rows.push_back({"bef_snapshot", std::string(key), saturated_count(v), s.filename});
    };
    count("records", s.records);
    count("duplicate_pnr", s.duplicate_pnr);
    count("pnr_has_whitespace", s.pnr_has_whitespace);
    count("missing_birth_date", s.missing_birth_date);
    count("missing_age", s.missing_age);
    if (s.duplicate_person_rows) count("duplicate_person_rows", *s.duplicate_person_rows);
    if (s.implausible_birth_date) count("implausible_birth_date", *s.implausible_birth_date);
    // The date is text, so it travels in the label and the value is a placeholder 0. Unlike its
    // neighbours, this row does not carry the file name; it follows the counts of its own
    // snapshot.
    rows.push_back({"bef_snapshot", "reference_date", 0.0, s.reference_date});
    count("sex_code_1", s.sex_code_1);
    count("sex_code_2", s.sex_code_2);
    count("sex_other", s.sex_other);
    if (s.overlap_prev_n) count("overlap_prev_n", *s.overlap_prev_n);
    // Percentages go in as they are: saturated_count takes whole numbers and would cut off the
    // fraction.
    if (s.overlap_prev_pct_of_prev) {
      rows.push_back({"bef_snapshot", "overlap_prev_pct_of_prev", *s.overlap_prev_pct_of_prev, s.filename});
    }
    if (s.overlap_prev_pct_of_current) {
      rows.push_back({"bef_snapshot", "overlap_prev_pct_of_current", *s.overlap_prev_pct_of_current, s.filename});
    }
  }
}

}  // namespace

std::string_view qc_source_name(QcSource source) noexcept {
  return source_specs()[static_cast<std::size_t>(source)].name;
}

std::vector<std::string_view> qc_source_keys(QcSource source) {
  return source_specs()[static_cast<std::size_t>(source)].keys;
}

// Clamps before converting to double: 4294967295 stays as it is, and 4294967296 also becomes
// 4294967295.
double saturated_count(std::uint64_t count) noexcept {
  constexpr std::uint64_t cap = 4294967295ull;
  return static_cast<double>(count < cap ? count : cap);
}

// Copies the request's sections into positional lists. Each list below must follow the key order
// of its source in source_specs; swapping two fields would still compile but would put the counts
// under the wrong keys.
QcSummaryInputs qc_summary_inputs(const PipelineReportRequest& r) {
  using Counts = std::vector<std::uint64_t>;
  QcSummaryInputs qc;
  qc.background_registers = r.background_registers;
  qc.input_file_counts = r.input_file_counts;
  // In the order a run that reads every source gives them, whichever steps a resumed run restored.
  static constexpr std::string_view kOrder[] = {"bef",  "vnds", "dod",  "dodsaars", "dodsaasg", "lpr", "scd",
                                                "hospital_drug_lookup", "hospital_drugs", "lmdb", "sssy", "sysi", "ssko"};
  // The sort key is the position in kOrder. A source not listed there gets the end position, 13,
  // and so comes after the listed ones. Stability matters: rows of one source keep the order in
  // which its reader gave them.
  std::ranges::stable_sort(qc.input_file_counts, {}, [](const cohort_builder_common::InputFileCount& c) {
    return std::ranges::find(kOrder, std::string_view(c.source)) - std::begin(kOrder);
  });
  // Only the file name is compared, so the entry may carry a directory in front of it.
  qc.bef_snapshot_qc = std::ranges::any_of(r.cohort_base_files, [](const std::string& file) {
    return std::filesystem::path(file).filename().native() == artifact_names::kBefSnapshotQcCsv;
  });
  if (const auto& v = r.vnds) {
    qc[QcSource::vnds] = Counts{v->events,
                                v->people,
                                v->unmapped_codes,
                                v->missing_event_date,
                                v->missing_event_code,
                                v->multiple_emigrations,
                                v->reentries,
                                v->invalid_date};
  }
  if (const auto& d = r.dod) qc[QcSource::dod] = Counts{d->total_deaths, d->total_cause_rows, d->invalid_date};
  if (const auto& l = r.lmdb)
    qc[QcSource::lmdb] = Counts{l->records, l->missing_person, l->missing_atc, l->invalid_date};
  if (const auto& h = r.hospital_drugs) {
    qc[QcSource::hospital_drugs] = Counts{h->records,     h->missing_person,       h->missing_dates,
                                          h->missing_atc, h->missing_product_code, h->person_years};
  }
  if (const auto& l = r.hospital_drug_lookup) {
    qc[QcSource::hospital_drug_lookup] =
        Counts{l->total_rows, l->missing_atc, l->missing_name, l->duplicate_product_code};
  }
  if (const auto& t = r.hospital_drug_products) qc[QcSource::hospital_drug_products] = Counts{t->total_rows};
  if (const auto& t = r.hospital_drug_atc) qc[QcSource::hospital_drug_atc] = Counts{t->total_rows};
  if (const auto& l = r.lpr) {
    qc[QcSource::lpr] = Counts{l->contacts, l->episodes, l->missing_dates, l->overlap_pairs, l->unknown_patient_type};
  }
  if (const auto& q = r.scd_qc) {
    qc[QcSource::scd] =
        Counts{q->total_diagnoses, q->inpatient_contact, q->inpatient_episode, q->disagree_contact_vs_episode};
  }
  if (const auto& s = r.scd_summary) {
    qc[QcSource::scd_summary] =
        Counts{s->total_diagnoses, s->scd_people, s->missing_diagnoses, s->missing_dates, s->unmapped_codes};
  }
  if (const auto& a = r.analysis_dataset) {
    // The same six counts in the same order as analysis_counts in the report driver, which fills
    // this entry from a freshly written dataset.
    qc[QcSource::analysis] = Counts{a->rows,
                                    a->total_component_rows,
                                    a->matched_component_rows,
                                    a->missing_context_rows,
                                    a->missing_cohort_rows,
                                    a->skipped_follow_up_rows};
  }
  return qc;
}

// Builds the rows in a fixed order of blocks and writes them once at the end, so a failed write is
// the one error returned here. The result names the file and gives the number of rows.
std::expected<WrittenOutputs, study_config::RegisterLoadError> build_qc_summary(const std::filesystem::path& output_dir,
                                                                                const QcSummaryInputs& inputs) {
  const auto& specs = source_specs();
  std::vector<QcSummaryRow> rows;
  for (std::size_t i = 0; i < kQcSourceCount; ++i) {
    // Presence alone decides the status: a list of zeros still counts as "ok". The value column is
    // 0 because the answer is in the label.
    rows.push_back({std::string(specs[i].name), "status", 0.0, std::string(inputs.sources[i] ? "ok" : "skipped")});
  }
  for (const auto& r : inputs.background_registers) {
    rows.push_back({r.name, "status", 0.0, r.status});
    if (r.error) rows.push_back({r.name, "error", 0.0, *r.error});
  }
  for (std::size_t i = 0; i < kQcSourceCount; ++i) {
    if (!inputs.sources[i]) continue;
    const auto& counts = *inputs.sources[i];
    for (std::size_t k = 0; k < specs[i].keys.size(); ++k) {
      // A list shorter than its keys is filled up with 0, so a processed source has a row for each
      // key. Counts beyond the last key are not written. For example, the counts {5, 2} for dod
      // give total_deaths 5, total_cause_rows 2 and invalid_date 0.
      rows.push_back({std::string(specs[i].name), std::string(specs[i].keys[k]),
                      saturated_count(k < counts.size() ? counts[k] : 0), std::nullopt});
    }
  }
  const auto add_file_counts = [&rows](const std::vector<cohort_builder_common::InputFileCount>& counts) {
    for (const auto& c : counts) rows.push_back({c.source, c.key, saturated_count(c.count), c.file});
  };
  // The registers' own file counts come first and are not sorted here; the sorted ones from the
  // request follow.
  for (const auto& r : inputs.background_registers) add_file_counts(r.file_counts);
  add_file_counts(inputs.input_file_counts);
  // The flag, not the file's existence, decides whether to look, because the output directory may
  // still hold a copy from an earlier run.
  if (inputs.bef_snapshot_qc) add_bef_rows(output_dir, rows);
  const auto path = artifact_registry::artifact_output_path(output_dir, artifact_names::kQcSummaryCsv);
  if (auto r = write_rows(rows, path); !r) return std::unexpected(r.error());
  return WrittenOutputs{{std::string(artifact_names::kQcSummaryCsv)}, rows.size()};
}

}  // namespace pipeline_runner::analysis
