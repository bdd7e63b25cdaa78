/*
 * Runs the SCD classification from register rows to output files. The step gathers candidate
 * diagnoses from LPR2 and then LPR3, taking rows from a shared cache where it has them and reading
 * the files otherwise, then classifies people and writes two Arrow tables and a CSV of unmapped
 * codes. Candidates are views, so either the cache or the step's own row storage has to stay alive
 * until the last write. A separate QC pass works only from the cache and compares the two LPR3
 * attribution rules; its result enters the summary rows through the outcome's optional qc. Errors
 * stop the work at the first failure.
 */
#include "ingest_flow/scd/scd_step.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_domain_scd/scd/scd_classification.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_attribution.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "ingest_flow/lpr/lpr3_contacts_step.hpp"
#include "ingest_flow/lpr/lpr_diagnosis_files.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "study_reporting/csv/register_rows.hpp"

#include <algorithm>

namespace ingest_flow::scd {

namespace {

using study_config::RegisterLoadError;

// These names both build the output paths and fill the summary's list of outputs, so a rename here
// reaches both.
constexpr std::string_view kResultsFile = "scd_results.arrow";
constexpr std::string_view kDiagnosesFile = "scd_diagnoses.arrow";
constexpr std::string_view kUnmappedFile = "scd_unmapped_codes.csv";

// An unset path counts the same as a blank one; the overload below serves settings that are plain
// strings.
bool configured(const std::optional<std::string>& spec) { return spec && !lpr::blank_spec(*spec); }
bool blank(std::string_view text) { return platform::text::trim(text).empty(); }
bool configured(const std::string& spec) { return !lpr::blank_spec(spec); }

RegisterLoadError write_error(platform::files::IoError error) { return RegisterLoadError::io(std::move(error)); }

// The contact rule only for exactly "contact" or "contacts"; anything else is the episode rule.
bool contact_rule(const study_config::LprComponentConfig& lpr) {
  // The comparison is exact and case-sensitive: "contact" gives true, while "Contact", " contact"
  // or an unset value gives false.
  return lpr.scd_primary_source && (*lpr.scd_primary_source == "contact" || *lpr.scd_primary_source == "contacts");
}

// All four paths are needed because a diagnosis row carries no usable date or person of its own
// choosing here: both rules place it through its contact. With one path blank, LPR3 adds no
// candidates and raises no error.
bool lpr3_diagnoses_configured(const study_config::LprComponentConfig& lpr) {
  return configured(lpr.lpr3_diagnoser_path) && configured(lpr.lpr3_diagnose_path) &&
         configured(lpr.lpr3_kontakter_path) && configured(lpr.lpr3_kontakt_path);
}

// Turns the optional problem into a step result, so both contact-rule branches can stop on it
// before they build records.
StepResult<void> check_inpatient_types(const study_config::LprComponentConfig& lpr) {
  if (auto problem = scd_contact_types_problem(lpr)) return std::unexpected(std::move(*problem));
  return {};
}

// Everything the candidate records point into when the step reads the registers itself, and
// what the files it read lost.
struct OwnRows {
  // The vectors are filled before any record is made from them and must not be changed afterwards:
  // growing or reassigning one would leave the candidate views dangling.
  std::vector<Lpr2DiagnosisRow> lpr2_diagnoses;
  std::vector<Lpr2AdmissionRow> lpr2_admissions;
  std::vector<Lpr3DiagnosisRow> lpr3_diagnoses;
  std::vector<Lpr3ContactRow> lpr3_contacts;
  std::vector<LprContact> contacts;
  std::vector<LprEpisode> episodes;
  // Filled only by reads the step does itself; rows taken from the cache add nothing here.
  cohort_builder_common::InputFileCounts file_counts;
};

// Joins the rows of all matching files in the order the files resolve. That order matters, because
// join_lpr2_scd_records lets a later row replace an earlier one with the same record number.
StepResult<std::vector<Lpr2AdmissionRow>> read_admission_rows(std::span<const std::string> roots, std::string_view spec,
                                                              cohort_builder_common::InputFileCounts& file_counts) {
  auto files = study_config::resolve_input_files("LPR2 admissions (SCD)", roots, spec, study_config::kDataForms);
  if (!files) return std::unexpected(lpr::lpr_io_error(files.error().text));
  std::vector<Lpr2AdmissionRow> rows;
  for (const std::string& file : *files) {
    // A fresh tally for each file, since it is moved into that file's checks below.
    cohort_builder_ingest::Lpr2AdmissionsRead tally;
    auto read = cohort_builder_ingest::read_lpr2_admission_rows(file, nullptr, &tally);
    if (!read) return std::unexpected(lpr::lpr_reader_error_text(read.error(), file));
    lpr::record_lpr_file_checks("LPR2 admissions", file, lpr::lpr2_admission_checks(std::move(tally)), file_counts,
                                kScdQcSource);
    std::move(read->begin(), read->end(), std::back_inserter(rows));
  }
  return rows;
}

// The keys rows of the linked files may link to.
template <class Rows, class KeyOf>
lpr::LprTextSet keys_of(const Rows& rows, KeyOf key_of) {
  // Blank keys are left out, so a diagnosis with an empty link cannot match on emptiness. Repeated
  // keys collapse: rows keyed "7", "7" and "" give a set holding just "7". The reserve is
  // therefore an upper bound.
  lpr::LprTextSet keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) {
    if (const std::string_view key = key_of(row); !blank(key)) keys.insert(key);
  }
  return keys;
}

// Returns LPR2 candidates as views into the cache or into `own`, depending on where the diagnoses
// came from. The admission side comes from the cache's index when there is a cache, and from
// freshly read rows when there is none.
StepResult<std::vector<ScdDiagnosisView>> lpr2_records(const study_config::LprComponentConfig& lpr,
                                                       std::span<const std::string> roots,
                                                       const lpr::UnifiedLprCache* cache, OwnRows& own) {
  // The empty braces are a success with no records, so a study without LPR2 still runs on LPR3
  // alone.
  if (!configured(lpr.lpr2_diagnoses_path) || !configured(lpr.lpr2_admissions_path)) return {};
  // The contact rule with inpatient types counts inpatient contacts only: an LPR2 outpatient course
  // or emergency-room row is none.
  const bool admissions_only = contact_rule(lpr) && !lpr.scd_inpatient_contact_types.empty();
  // Stores the rows in `own` before returning, because the records made afterwards point into
  // them. No year limits from the configuration are passed.
  const auto read_diagnoses = [&](const cohort_builder_ingest::LprKeyScope& recnums) -> StepResult<void> {
    auto read = lpr::resolve_lpr2_diagnoses_files(roots, lpr.lpr2_diagnoses_path, study_config::YearWindow{}, recnums,
                                                  &own.file_counts, kScdQcSource);
    if (!read) return std::unexpected(std::move(read.error()));
    own.lpr2_diagnoses = std::move(*read);
    return {};
  };
  if (cache) {
    if (cache->lpr2_diagnoses) {
      return lpr2_scd_records_from_cache(*cache->lpr2_diagnoses, cache->admission_index, admissions_only);
    }
    // Read with an empty key scope: the cache holds an admission index, and the join against it
    // drops diagnoses that have no admission.
    if (auto read = read_diagnoses({}); !read) return std::unexpected(std::move(read.error()));
    return lpr2_scd_records_from_cache(own.lpr2_diagnoses, cache->admission_index, admissions_only);
  }
  // The admissions first, every row of them (no scope): the diagnoses are then read for their
  // record numbers, so a diagnosis of no admission is counted where it is dropped.
  auto admissions = read_admission_rows(roots, lpr.lpr2_admissions_path, own.file_counts);
  if (!admissions) return std::unexpected(std::move(admissions.error()));
  // Moved to its final place before the keys and the join use it, so both work on the rows that
  // stay alive.
  own.lpr2_admissions = std::move(*admissions);
  const lpr::LprTextSet recnums =
      keys_of(own.lpr2_admissions, [](const Lpr2AdmissionRow& r) -> std::string_view { return r.recnum; });
  if (auto read = read_diagnoses(&recnums); !read) return std::unexpected(std::move(read.error()));
  return join_lpr2_scd_records(own.lpr2_diagnoses, own.lpr2_admissions, admissions_only);
}

// Follows the same cache-or-read split as lpr2_records, then applies one of the two attribution
// rules. The contact rule works on the raw contact rows, the episode rule on the joined contacts
// and the stitched episodes.
StepResult<std::vector<ScdDiagnosisView>> lpr3_records(const study_config::LprComponentConfig& lpr,
                                                       std::span<const std::string> roots,
                                                       const lpr::UnifiedLprCache* cache, OwnRows& own) {
  if (!lpr3_diagnoses_configured(lpr)) return {};
  const auto read_diagnoses = [&](const cohort_builder_ingest::LprKeyScope& ids) -> StepResult<void> {
    auto read = lpr::resolve_lpr3_diagnoses_files(roots, lpr.lpr3_diagnoser_path, lpr.lpr3_diagnose_path, ids,
                                                  &own.file_counts, kScdQcSource);
    if (!read) return std::unexpected(std::move(read.error()));
    own.lpr3_diagnoses = std::move(*read);
    return {};
  };
  const bool by_contact = contact_rule(lpr);
  // An empty type list with outpatient contacts allowed makes every contact count; the rule is
  // only used in the by_contact branches.
  const ScdContactTypeRule rule = scd_contact_type_rule(lpr.scd_inpatient_contact_types, lpr.scd_allow_outpatient);
  if (cache) {
    // The cache's diagnoses were read for its LPR3 contact ids already, so they need no second
    // filter; read here, they are limited to those ids as they are read (the contacts the scope
    // left out are not known here, so none is counted as lost).
    const std::vector<Lpr3DiagnosisRow>* diagnoses = cache->lpr3_diagnoses ? &*cache->lpr3_diagnoses : nullptr;
    // The pointer is redirected to `own` only after the read has succeeded, so the code below need
    // not know which source it has.
    if (!diagnoses) {
      const lpr::LprTextSet* ids = cache->lpr3_contact_ids ? &*cache->lpr3_contact_ids : nullptr;
      if (auto read = read_diagnoses({ids, nullptr, false}); !read) return std::unexpected(std::move(read.error()));
      diagnoses = &own.lpr3_diagnoses;
    }
    if (by_contact) {
      // Checked before the rule is applied: an empty type list with outpatient contacts disallowed
      // would admit no contact and quietly lose the LPR3 candidates.
      if (auto checked = check_inpatient_types(lpr); !checked) return std::unexpected(std::move(checked.error()));
      return scd_records_by_contact_type(*diagnoses, cache->lpr3_contact_rows, rule);
    }
    return scd_records_by_inpatient_episode(*diagnoses, cache->contacts, cache->episodes);
  }
  // The contacts first, every row of them (no scope): the diagnoses are then read for their keys,
  // so a diagnosis of no contact is counted where it is dropped.
  auto rows = load_scd_lpr3_contacts(roots, lpr.lpr3_kontakter_path, lpr.lpr3_kontakt_path, &own.file_counts);
  if (!rows) return std::unexpected(std::move(rows.error()));
  own.lpr3_contacts = std::move(*rows);
  const lpr::LprTextSet ids =
      keys_of(own.lpr3_contacts, [](const Lpr3ContactRow& r) -> std::string_view { return r.contact_id; });
  if (auto read = read_diagnoses(&ids); !read) return std::unexpected(std::move(read.error()));
  const auto settings = lpr::build_contact_attribution_settings(lpr);
  // The next steps depend on each other in this order: patient types are assigned to the raw rows,
  // the join combines rows and types into contacts, and stitching groups those contacts into
  // episodes.
  const auto types = cohort_builder_ingest::assign_lpr3_patient_types(own.lpr3_contacts, settings);
  own.contacts = cohort_builder_ingest::scd_lpr3_contact_join(own.lpr3_contacts, types);
  cohort_builder_ingest::StitchSettings stitch;
  // An unset window means 4 hours. A value below 0 is raised to 0 and one above
  // kMaxStitchWindowHours is lowered to it, so stitching receives a window within that range.
  stitch.window_hours =
      std::clamp<std::int64_t>(lpr.stitch_window_hours.value_or(4), 0, cohort_builder_ingest::kMaxStitchWindowHours);
  stitch.partitions = lpr.stitch_partitions;
  own.episodes = cohort_builder_ingest::stitch_contacts_into_episodes(own.contacts, stitch).episodes;
  if (by_contact) {
    if (auto checked = check_inpatient_types(lpr); !checked) return std::unexpected(std::move(checked.error()));
    return scd_records_by_contact_type(own.lpr3_diagnoses, own.lpr3_contacts, rule);
  }
  return scd_records_by_inpatient_episode(own.lpr3_diagnoses, own.contacts, own.episodes);
}

}  // namespace

// Gives a problem only when the contact rule is chosen, all LPR3 paths are set, the type list is
// empty and outpatient contacts are disallowed. It looks at configuration alone and reads no file,
// so it can be called before any data is loaded.
std::optional<RegisterLoadError> scd_contact_types_problem(const study_config::LprComponentConfig& lpr) {
  if (!contact_rule(lpr) || !lpr3_diagnoses_configured(lpr)) return std::nullopt;
  if (!lpr.scd_inpatient_contact_types.empty() || lpr.scd_allow_outpatient) return std::nullopt;
  return RegisterLoadError::invalid_config(
      "components.lpr.scd_inpatient_contact_types",
      "inpatient-only SCD classification requires non-empty scd_inpatient_contact_types (or set "
      "scd_allow_outpatient=true)");
}

// Reads the two file sets in pairs by position: the first kontakter file goes with the first
// kontakt file, and so on. Both specs must therefore resolve to matching orders. A null
// `file_counts` skips the tallies but returns the same rows.
StepResult<std::vector<Lpr3ContactRow>> load_scd_lpr3_contacts(std::span<const std::string> roots,
                                                               std::string_view kontakter_spec,
                                                               std::string_view kontakt_spec,
                                                               cohort_builder_common::InputFileCounts* file_counts) {
  auto kontakter =
      study_config::resolve_input_files("LPR3 kontakter (SCD)", roots, kontakter_spec, study_config::kDataForms);
  if (!kontakter) return std::unexpected(lpr::lpr_io_error(kontakter.error().text));
  auto kontakt = study_config::resolve_input_files("LPR3 kontakt (SCD)", roots, kontakt_spec, study_config::kDataForms);
  if (!kontakt) return std::unexpected(lpr::lpr_io_error(kontakt.error().text));
  // Stops before any file is read, since three files against two would leave one without a
  // partner.
  if (kontakter->size() != kontakt->size()) {
    return std::unexpected(lpr::lpr_io_error("LPR3 KONTAKTER/KONTAKT file counts do not match"));
  }
  std::vector<Lpr3ContactRow> rows;
  for (std::size_t i = 0; i < kontakter->size(); ++i) {
    auto read = cohort_builder_ingest::read_lpr3_contacts((*kontakter)[i], (*kontakt)[i], nullptr);
    if (!read) return std::unexpected(lpr::lpr_reader_error_text(read.error(), (*kontakter)[i], (*kontakt)[i]));
    // The tally has to come before the rows are moved out below, as it looks at each row's person
    // number.
    if (file_counts != nullptr) {
      // Read without a filter, a row without a person number is delivered, and gives no contact.
      for (const Lpr3ContactRow& row : read->rows) {
        if (blank(row.person_id)) ++read->kontakter_checks.missing_person;
      }
      lpr::record_lpr_file_checks("LPR3 KONTAKTER", (*kontakter)[i], std::move(read->kontakter_checks), *file_counts,
                                  kScdQcSource);
      lpr::record_lpr_file_checks("LPR3 KONTAKT", (*kontakt)[i], std::move(read->kontakt_checks), *file_counts,
                                  kScdQcSource);
    }
    std::move(read->rows.begin(), read->rows.end(), std::back_inserter(rows));
  }
  return rows;
}

// An empty optional is a success meaning that there is nothing to compare: no LPR section, a blank
// diagnosis path, no cache, or a cache without contacts. The kontakter and kontakt paths are not
// required, because contacts come from the cache.
StepResult<std::optional<ScdQcSummary>> run_scd_contact_qc(const study_config::PipelineConfig& config,
                                                           const lpr::UnifiedLprCache* cache) {
  const auto& section = config.components.lpr;
  if (!section || !configured(section->lpr3_diagnoser_path) || !configured(section->lpr3_diagnose_path) || !cache) {
    return std::optional<ScdQcSummary>{};
  }
  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  // Declared out here because `diagnoses` may point to it until the comparison is done.
  std::vector<Lpr3DiagnosisRow> read;
  const std::vector<Lpr3DiagnosisRow>* diagnoses = cache->lpr3_diagnoses ? &*cache->lpr3_diagnoses : nullptr;
  if (!diagnoses) {
    // Limited to the cache's contact ids when it has them. No counter is passed, so this read adds
    // nothing to the step's file counts.
    auto loaded = lpr::resolve_lpr3_diagnoses_files(roots, section->lpr3_diagnoser_path, section->lpr3_diagnose_path,
                                                    cache->lpr3_contact_ids ? &*cache->lpr3_contact_ids : nullptr);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    read = std::move(*loaded);
    diagnoses = &read;
  }
  const ScdContactTypeRule rule =
      scd_contact_type_rule(section->scd_inpatient_contact_types, section->scd_allow_outpatient);
  ScdQcSummary summary =
      compare_scd_attribution_rules(*diagnoses, cache->contacts, cache->episodes, rule, cache->lpr3_contact_rows);
  if (cache->contacts.empty()) return std::optional<ScdQcSummary>{};
  return std::optional<ScdQcSummary>(summary);
}

// Without an LPR section the candidate list stays empty, yet classification runs and the three
// files are still written. The writes go in sequence, and a failure returns at once, leaving files
// already written in place.
StepResult<ScdStepOutcome> run_scd_step(const study_config::PipelineConfig& config,
                                        const std::filesystem::path& output_dir, const lpr::UnifiedLprCache* cache) {
  // Declared before `candidates`, so it is destroyed after the views that point into it.
  OwnRows own;
  std::vector<ScdDiagnosisView> candidates;
  if (const auto& section = config.components.lpr) {
    const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
    auto from_lpr2 = lpr2_records(*section, roots, cache, own);
    if (!from_lpr2) return std::unexpected(std::move(from_lpr2.error()));
    auto from_lpr3 = lpr3_records(*section, roots, cache, own);
    if (!from_lpr3) return std::unexpected(std::move(from_lpr3.error()));
    // LPR2 first, so on equal dates an LPR2 diagnosis decides the chapter. The larger list is
    // kept and the other copied to its side, so the national list is copied at most in part.
    if (from_lpr2->empty()) {
      candidates = std::move(*from_lpr3);
    } else {
      candidates = std::move(*from_lpr2);
      candidates.insert(candidates.end(), from_lpr3->begin(), from_lpr3->end());
    }
    // Asks for the LPR3 list's memory back before classification, when its records have already
    // been moved or copied into `candidates`. The register rows behind the views are untouched.
    from_lpr3->clear();
    from_lpr3->shrink_to_fit();
  }

  cohort_builder_domain_scd::ScdClassification classified = cohort_builder_domain_scd::classify_scd_persons(candidates);
  const std::vector<study_reporting::ScdUnmappedCodeRow> unmapped =
      cohort_builder_domain_scd::build_scd_unmapped_code_rows(candidates);

  if (auto w = study_reporting::arrow::write_scd_results_arrow(
          classified.rows, artifact_registry::artifact_output_path(output_dir, kResultsFile));
      !w) {
    return std::unexpected(write_error(std::move(w.error())));
  }
  // Writes through the views, so the register rows must still be alive at this point.
  if (auto w = study_reporting::arrow::write_scd_diagnoses_arrow(
          std::span<const ScdDiagnosisView>(candidates),
          artifact_registry::artifact_output_path(output_dir, kDiagnosesFile));
      !w) {
    return std::unexpected(write_error(std::move(w.error())));
  }
  if (auto w = platform::csv_rows::write_csv_rows(unmapped,
                                                  artifact_registry::artifact_output_path(output_dir, kUnmappedFile));
      !w) {
    return std::unexpected(write_error(std::move(w.error())));
  }

  ScdStepOutcome outcome;
  outcome.summary.outputs = {std::string(kResultsFile), std::string(kDiagnosesFile), std::string(kUnmappedFile)};
  // Counts the candidates kept after placement, not the register rows read.
  outcome.summary.total_diagnoses = candidates.size();
  // Not every classified row is a case, so only those flagged is_scd count. This must run before
  // the rows are moved into the outcome below.
  outcome.summary.scd_people = static_cast<std::uint64_t>(
      std::count_if(classified.rows.begin(), classified.rows.end(), [](const ScdResultRow& r) { return r.is_scd; }));
  outcome.summary.missing_diagnoses = classified.missing_diagnoses;
  outcome.summary.missing_dates = classified.missing_dates;
  outcome.summary.unmapped_codes = classified.unmapped_codes;
  outcome.rows = std::move(classified.rows);
  outcome.file_counts = std::move(own.file_counts);
  return outcome;
}

// Gives five rows under "scd_summary", and four more under "scd" when the QC result is present.
// run_scd_step does not set qc itself, so its caller has to add it before asking for these rows.
std::vector<study_reporting::QcSummaryRow> scd_qc_summary_rows(const ScdStepOutcome& outcome) {
  std::vector<study_reporting::QcSummaryRow> rows;
  auto add = [&](std::string_view source, std::string_view key, std::uint64_t value) {
    // Counts are stored as doubles, which hold whole numbers exactly up to 2^53.
    rows.push_back({std::string(source), std::string(key), static_cast<double>(value), std::nullopt});
  };
  const ScdStepSummary& s = outcome.summary;
  add("scd_summary", "total_diagnoses", s.total_diagnoses);
  add("scd_summary", "scd_people", s.scd_people);
  add("scd_summary", "missing_diagnoses", s.missing_diagnoses);
  add("scd_summary", "missing_dates", s.missing_dates);
  add("scd_summary", "unmapped_codes", s.unmapped_codes);
  if (outcome.qc) {
    // Shares its key with the first row but means something else: LPR3 diagnosis rows given to the
    // comparison, where the "scd_summary" value counts candidates from both registers. The source
    // column keeps them apart.
    add("scd", "total_diagnoses", outcome.qc->total_diagnoses);
    add("scd", "inpatient_contact", outcome.qc->inpatient_contact);
    add("scd", "inpatient_episode", outcome.qc->inpatient_episode);
    add("scd", "disagree_contact_vs_episode", outcome.qc->disagree_contact_vs_episode);
  }
  return rows;
}

}  // namespace ingest_flow::scd
