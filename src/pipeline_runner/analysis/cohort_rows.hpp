#pragma once
// Cohort rows as the analysis reports see them: a reference to one analysis-cohort row with the
// four fields that matching relabels (index date, exposure date and the two flags) held beside
// it. A matched exposed child or control is such a reference with its matched set's anchor
// date, so the matched cohort is built without copying any of a row's texts.
//
// Matched cohort rows: the exposed keys (distinct exposed child and anchor date, ascending by
// person id bytes, then date), then the control keys in pair order; each key resolves to the
// cohort row with the same person, date and flag, else the same person and date (relabelled),
// else the person's best row (relabelled: same flag first, then the nearest index date, the
// earlier index date, no exposure date or the earlier one); a key that resolves to nothing
// gives no row; repeated (person, index date, exposed) keys keep their first row. When no pair
// was formed or no key resolved, the matched cohort is empty: nothing was matched.
#include "cohort_builder_domain/analysis_rows.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner::analysis {

using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::Date;

struct CohortRowRef {
  const AnalysisCohortRow* row = nullptr;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;

  const std::string& person_id() const noexcept { return row->person_id; }
};

// One reference per row, unchanged.
std::vector<CohortRowRef> cohort_row_refs(std::span<const AnalysisCohortRow> rows);

// Without every row whose (person_id, index_date, exposed) was already seen; order kept.
std::vector<CohortRowRef> dedupe_cohort_rows(std::span<const CohortRowRef> rows);

// A matched pair as the reports read it.
struct MatchedPair {
  std::string_view exposed_person_id;
  std::string_view control_person_id;
  Date anchor_date{};
};

std::vector<CohortRowRef> build_matched_cohort_rows(std::span<const AnalysisCohortRow> rows,
                                                    std::span<const MatchedPair> pairs);

// The pre-match sample: the cohort rows without repeated keys.
std::vector<CohortRowRef> pre_match_rows(std::span<const CohortRowRef> rows);

// One exposed row per child, ascending person id bytes: a row whose exposure date equals its
// index date is preferred, then the earlier index date, then the earlier exposure date (absent
// first); on a full tie the first row stays.
std::vector<CohortRowRef> primary_exposed_rows(std::span<const CohortRowRef> rows);

// "matched_exposed" when the row's person is among `matched_exposed_ids` (ascending bytes),
// else "unmatched_exposed".
std::string_view matched_status_label(const CohortRowRef& row, std::span<const std::string> matched_exposed_ids);

// An owned copy of the row with its relabelled fields (tests and small callers).
AnalysisCohortRow materialize(const CohortRowRef& ref);

}  // namespace pipeline_runner::analysis
