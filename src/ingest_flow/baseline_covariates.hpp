#pragma once
// The baseline covariates of the analysis cohort: the parents' socio-economic group (AKM) and
// education group (UDDF) in the year the child's baseline ends, the child's cohabitation and
// ethnicity groups, and the child's birth characteristics (MFR). Called once by the analysis
// cohort builder of the cohort step; it never fails: a background register that is not
// configured, cannot be resolved or cannot be read is reported as a warning and contributes
// nothing, and the covariates it would have given take their missing labels.
//
// The parents' origin, which the ethnicity group needs, is read from the BEF snapshots of
// [cohort.bef] with the parents as the person filter and no age filter (the cohort base holds
// only the children), the row of the latest snapshot winning; a parent found in no snapshot
// falls back to a cohort-base row of its own when there is one.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_domain/cohort_table.hpp"
#include "ingest_flow/baseline_covariates_rules.hpp"
#include "study_config/config.hpp"
#include "study_reporting/arrow/cohort_base.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ingest_flow {

using cohort_builder_common::PersonIdSet;
using cohort_builder_common::TextHash;
using cohort_builder_domain::CohortInputRow;
using study_reporting::arrow::CohortBaseRow;

// Person identifier (as stored) to the person's last row of "cohort_base.arrow".
using CohortBaseByPerson = std::unordered_map<std::string, CohortBaseRow, TextHash, std::equal_to<>>;

using BaselineCovariatesByPerson = std::unordered_map<std::string, BaselineCovariates, TextHash, std::equal_to<>>;

// A person's values by year, in year order.
template <class Value>
class YearTable {
 public:
  using Entry = std::pair<std::int32_t, Value>;

  // The value of the year, made from `fresh` when the year has none yet.
  Value& at(std::int32_t year, const Value& fresh = Value{}) {
    auto it = std::ranges::lower_bound(entries_, year, {}, &Entry::first);
    if (it == entries_.end() || it->first != year) it = entries_.insert(it, Entry{year, fresh});
    return it->second;
  }
  // The entry of the greatest year at or before `year`, and of the smallest at or after it.
  const Entry* at_or_before(std::int32_t year) const {
    auto it = std::ranges::upper_bound(entries_, year, {}, &Entry::first);
    return it == entries_.begin() ? nullptr : &*std::prev(it);
  }
  const Entry* at_or_after(std::int32_t year) const {
    auto it = std::ranges::lower_bound(entries_, year, {}, &Entry::first);
    return it == entries_.end() ? nullptr : &*it;
  }
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

template <class Value>
using PersonYearTables = std::unordered_map<std::string, YearTable<Value>, TextHash, std::equal_to<>>;
using SocioMap = PersonYearTables<SocioGroup>;
using EducationMap = PersonYearTables<EducationGroup>;
using BirthMap = PersonYearTables<MfrBirthSummary>;

// The group of the greatest year at or before `year` of the person (the id trimmed); none when
// the id is absent, the person has no entry or every entry is later.
std::optional<SocioGroup> latest_socio_group_at(std::optional<std::string_view> person_id, std::int32_t year,
                                                const SocioMap& socio_map);
std::optional<EducationGroup> latest_education_group_at(std::optional<std::string_view> person_id, std::int32_t year,
                                                        const EducationMap& education_map);

// The summary of the child's birth: of the year nearest the birth year (the earlier on a tie),
// or the earliest year when the birth year is unknown; none without entries.
const MfrBirthSummary* choose_birth_summary(const YearTable<MfrBirthSummary>& years,
                                            std::optional<std::int32_t> birth_year);

// Person identifier to origin country (absent when the row had none).
using OriginByPerson = std::unordered_map<std::string, std::optional<std::int32_t>, TextHash, std::equal_to<>>;

// The origin_country of every person of `persons` found in the BEF snapshots of [cohort.bef]
// within the study years, read without age filter; the row of the latest snapshot (and within
// a snapshot the last row) wins. Snapshots are read in parallel. Not configured: empty; a
// failure is logged as a warning and gives an empty map.
OriginByPerson load_bef_origins(const study_config::PipelineConfig& config, const PersonIdSet& persons);

// How one background register (AKM, UDDF, MFR) loaded: "ok", "skipped" (not configured, or its
// path matches no file, which is warned about) or "failed" with the error that was warned about.
// A loaded register's files without records, or with rows dropped for a blank person number, a
// person number that is not 10 digits or a year after the delivery's last, are each named once in
// a warning and counted in file_counts; so is a file without a column the covariates depend on
// (AKM's status, UDDF's level, a birth covariate's columns) or whose births are read through the
// mother's CPR_MODER for want of the child's column.
struct BackgroundRegisterLoad {
  std::string name;  // "akm", "uddf", "mfr"
  std::string status;
  std::optional<std::string> error;
  cohort_builder_common::InputFileCounts file_counts;
  bool operator==(const BackgroundRegisterLoad&) const = default;
};

// The cohort persons as the covariate build sees them: the inputs, and the cohort-base rows of
// an input's person and of a person named by identifier (both null when there is none; both are
// called from the pool's threads).
struct CovariatePersons {
  std::span<const CohortInputRow> inputs;
  std::function<const CohortBaseRow*(std::size_t input)> row_of_input;
  std::function<const CohortBaseRow*(std::string_view person_id)> row_of_person;
};

// The covariates of the inputs at the positions `wanted` (each with a cohort-base row), in that
// order. The scopes and year spans come from every input. The registers and the BEF snapshots
// are read side by side on the pool, each register's files too; the tables are filled in file
// order, so the result is the one of reading them one after another. With `loads`, each
// register's load is added to it in the order AKM, UDDF, MFR (nothing when there are no inputs).
std::vector<BaselineCovariates> baseline_covariates_of(const study_config::PipelineConfig& config,
                                                       const CovariatePersons& persons,
                                                       std::span<const std::uint32_t> wanted,
                                                       std::vector<BackgroundRegisterLoad>* loads = nullptr);

// The covariates of every cohort person that has a cohort-base row, keyed by its person_id;
// a person_id given twice keeps its later occurrence. With `loads`, each register's load is
// added to it (nothing when there are no persons).
BaselineCovariatesByPerson build_baseline_covariates(const study_config::PipelineConfig& config,
                                                     std::span<const CohortInputRow> persons,
                                                     const CohortBaseByPerson& cohort_base_by_person,
                                                     std::vector<BackgroundRegisterLoad>* loads = nullptr);

}  // namespace ingest_flow
