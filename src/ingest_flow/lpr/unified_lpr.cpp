/*
 * Builds the hospital-contact cache from the configured register files: it reads the contacts,
 * reads the diagnoses on request, checks the diagnosis linkage and stitches contacts into
 * episodes. The order matters, since visits need the admissions' index, the diagnosis reads need
 * the keys gathered with the contacts, and stitching needs the merged list. Parallel reads write
 * to separate variables and are joined before their results are looked at. The reader results
 * outlive the move of their contents into the cache, because the diagnosis scopes still point at
 * their left-out keys.
 */
#include "ingest_flow/lpr/unified_lpr.hpp"

#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "ingest_flow/lpr/lpr2_ingestion.hpp"
#include "ingest_flow/lpr/lpr3_contacts_step.hpp"
#include "ingest_flow/lpr/lpr_diagnosis_files.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <iterator>

namespace ingest_flow::lpr {

// The row limits come from the study's data years and ages; the year window that picks files by
// name is worked out separately.
LprRowFilter lpr_row_filter(const study_config::StudyConfig& study, const PersonIdSet* persons,
                            const LprBirthDates* birth_dates) {
  LprRowFilter filter;
  filter.from_year = study.data_start_year;
  filter.to_year = study.data_end_year;
  filter.min_age = study.data_min_age;
  filter.max_age = study.data_max_age;
  filter.persons = persons;
  filter.birth_dates = birth_dates;
  return filter;
}

// An unset source gives false, and the match is case-sensitive, so "Contacts" does not qualify.
bool keeps_lpr3_contact_rows(const study_config::LprComponentConfig& config, bool scd_requested) noexcept {
  return scd_requested && config.scd_primary_source &&
         (*config.scd_primary_source == "contacts" || *config.scd_primary_source == "contact");
}

StepResult<std::optional<UnifiedLprCache>> build_unified_lpr(const study_config::PipelineConfig& config,
                                                             const PersonIdSet* persons,
                                                             const LprBirthDates* birth_dates, bool scd_requested) {
  if (!config.components.lpr) return std::optional<UnifiedLprCache>{};
  const study_config::LprComponentConfig& lpr = *config.components.lpr;
  // The visits path is not looked at here, so visits alone do not lead to a cache.
  if (blank_spec(lpr.lpr2_admissions_path) && blank_spec(lpr.lpr3_kontakter_path)) {
    return std::optional<UnifiedLprCache>{};
  }
  // Unset gives 4 and -3 gives 0. The upper limit is tested on this clamped value before the
  // register files are read.
  const std::int64_t window_hours = std::max<std::int64_t>(lpr.stitch_window_hours.value_or(4), 0);
  if (window_hours > cohort_builder_ingest::kMaxStitchWindowHours) {
    return std::unexpected(RegisterLoadError::invalid_config(
        "components.lpr.stitch_window_hours",
        fmt::format("a stitching window of {} hours is beyond the largest supported window of {} hours", window_hours,
                    cohort_builder_ingest::kMaxStitchWindowHours)));
  }
  const YearWindow window = study_config::file_year_window(config.study);
  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  const LprRowFilter filter = lpr_row_filter(config.study, persons, birth_dates);

  // The LPR2 branch (admissions, then visits with the admissions' index) and the LPR3 contacts
  // step share no input, so they read at the same time; so do the two diagnosis file sets. When
  // several parts fail, the error reported is that of the first in the order admissions, visits,
  // LPR3 contacts, LPR2 diagnoses, LPR3 diagnoses.
  std::optional<StepResult<Lpr2AdmissionsResult>> admissions;
  // Stays empty when the admissions fail, as the visits read is then skipped.
  std::optional<StepResult<ContactParts>> visits;
  std::optional<StepResult<Lpr3ContactsOutcome>> lpr3;
  cohort_builder_common::InputFileCounts visit_counts;
  {
    tbb::task_group branches;
    branches.run([&] {
      lpr3 = run_lpr3_contacts_step(roots, lpr, filter, window, keeps_lpr3_contact_rows(lpr, scd_requested));
    });
    admissions = read_lpr2_admissions_files(roots, lpr.lpr2_admissions_path, filter, window);
    if (*admissions) {
      visits = read_lpr2_visits_files(roots, lpr.lpr2_visits_path, filter, window, (*admissions)->index, &visit_counts,
                                      &(*admissions)->left_out);
    }
    // Must come before `lpr3` is read, since the task fills it by reference, and before the group
    // goes out of scope, since a task_group has to be waited on before it is destroyed.
    branches.wait();
  }
  // Admissions are tested first because `visits` is filled just when they succeeded; with the
  // first two tests swapped, a failed admissions read would dereference an empty optional.
  if (!*admissions) return std::unexpected(std::move(admissions->error()));
  if (!*visits) return std::unexpected(std::move(visits->error()));
  if (!*lpr3) return std::unexpected(std::move(lpr3->error()));

  UnifiedLprCache cache;
  {
    // A course's visits are its contacts; a course without any stands for itself on its start day.
    std::vector<LprContact> courses =
        cohort_builder_ingest::lpr2_courses_without_visits(std::move((*admissions)->courses), **visits);
    // Holds addresses, not copies, so `courses` and the reader results must stay alive until the
    // append below. The order of pushing is the order handed to that append.
    std::vector<std::vector<LprContact>*> parts;
    for (auto& part : (*admissions)->contacts) parts.push_back(&part);
    parts.push_back(&courses);
    for (ContactParts* group : {&**visits, &(*lpr3)->contacts}) {
      for (auto& part : *group) parts.push_back(&part);
    }
    cohort_builder_common::append_parts(cache.contacts, std::span<std::vector<LprContact>* const>(parts));
  }
  cache.lpr3_contact_rows = std::move((*lpr3)->rows);
  if ((*lpr3)->attribution) {
    cache.attribution_method = std::move((*lpr3)->attribution->method);
    cache.attribution_department = std::move((*lpr3)->attribution->department);
  }
  cache.lpr3_contact_ids = std::move((*lpr3)->contact_ids);
  // Moved out after the visits read, which is given this index.
  cache.admission_index = std::move((*admissions)->index);
  cache.lpr2_files_without_patient_type = std::move((*admissions)->files_without_patient_type);
  cache.file_counts = std::move((*admissions)->file_counts);
  std::ranges::move(visit_counts, std::back_inserter(cache.file_counts));
  std::ranges::move((*lpr3)->file_counts, std::back_inserter(cache.file_counts));
  cache.admission_recnums.reserve(cache.admission_index.size());
  for (const auto& [recnum, entry] : cache.admission_index) cache.admission_recnums.insert(recnum);

  if (scd_requested) {
    std::optional<StepResult<std::vector<Lpr2DiagnosisRow>>> lpr2_diagnoses;
    std::optional<StepResult<std::vector<Lpr3DiagnosisRow>>> lpr3_diagnoses;
    cohort_builder_common::InputFileCounts lpr2_counts;
    cohort_builder_common::InputFileCounts lpr3_counts;
    // A diagnosis whose stay or contact the scope left out is filtered with it; one whose key
    // links to nothing read is lost, and counted (an LPR3 contact cannot be told lost when a
    // KONTAKTER file outside the study years went unread).
    const cohort_builder_ingest::LprKeyScope contact_scope(cache.lpr3_contact_ids ? &*cache.lpr3_contact_ids : nullptr,
                                                           &(*lpr3)->left_out, (*lpr3)->every_kontakter_file);
    // Both scopes hold addresses within the cache or the reader results, so those must not be
    // moved or cleared until the two reads have joined.
    const cohort_builder_ingest::LprKeyScope admission_scope(&cache.admission_recnums, &(*admissions)->left_out);
    tbb::task_group sets;
    sets.run([&] {
      lpr3_diagnoses = resolve_lpr3_diagnoses_files(roots, lpr.lpr3_diagnoser_path, lpr.lpr3_diagnose_path,
                                                    contact_scope, &lpr3_counts);
    });
    lpr2_diagnoses =
        resolve_lpr2_diagnoses_files(roots, lpr.lpr2_diagnoses_path, window, admission_scope, &lpr2_counts);
    sets.wait();
    if (!*lpr2_diagnoses) return std::unexpected(std::move(lpr2_diagnoses->error()));
    if (!*lpr3_diagnoses) return std::unexpected(std::move(lpr3_diagnoses->error()));
    std::ranges::move(lpr2_counts, std::back_inserter(cache.file_counts));
    std::ranges::move(lpr3_counts, std::back_inserter(cache.file_counts));
    // Assigning marks the list as present even when it holds no rows, which tells a requested SCD
    // step without diagnoses from one that was not requested.
    cache.lpr2_diagnoses = std::move(**lpr2_diagnoses);
    cache.lpr3_diagnoses = std::move(**lpr3_diagnoses);
  }
  (*admissions)->left_out = {};
  (*lpr3)->left_out = {};
  // Runs without the SCD step too, then with null in place of the diagnosis rows. It takes the
  // admissions' record numbers, so it belongs after that set is filled.
  if (auto checked = check_lpr2_diagnosis_linkage(roots, lpr, window, cache.admission_recnums,
                                                  cache.lpr2_diagnoses ? &*cache.lpr2_diagnoses : nullptr);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  cohort_builder_ingest::StitchSettings settings;
  settings.partitions = lpr.stitch_partitions;
  settings.window_hours = window_hours;
  // The contacts lie in reading order, one source after another, so they are not declared sorted.
  settings.presorted = false;
  cohort_builder_ingest::StitchOutcome stitched =
      cohort_builder_ingest::stitch_contacts_into_episodes(cache.contacts, settings);
  cache.episodes = std::move(stitched.episodes);
  cache.contacts_seen = stitched.contacts_seen;
  cache.episodes_built = stitched.episodes_built;
  cache.contacts_without_dates = stitched.contacts_without_dates;
  // Stores the clamped value, so a configured -3 shows up as 0.
  cache.window_hours = window_hours;
  return std::optional<UnifiedLprCache>(std::move(cache));
}

}  // namespace ingest_flow::lpr
