#pragma once
// Pure functions of the population step: which population tables form the universe, the
// universe itself, the relation index ("relations_index.csv") and the QC rows
// ("population_qc.csv"). Identifiers are compared and stored exactly as the readers return them
// (no trimming, no case folding); every ordering compares identifiers as byte strings.
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/population_io.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ingest_flow {

using cohort_builder_common::PersonIdSet;
using cohort_builder_ingest::PopulationKind;
using cohort_builder_ingest::PopulationQcRow;
using cohort_builder_ingest::RelationKind;
using cohort_builder_ingest::RelationRecord;
using cohort_builder_ingest::RelationsIndexRow;

// One population table as loaded: its distinct non-blank identifiers over all its files.
struct PopulationSource {
  PopulationKind kind = PopulationKind::Population1;
  PersonIdSet persons;
  std::uint64_t total_rows = 0;    // every row read, blank identifiers included (saturating)
  std::uint64_t missing_rows = 0;  // rows with a blank identifier
};

// One relation table with at least one row: its reported name and its rows in file order.
struct RelationTable {
  std::string name;  // "relationstabel_pop2" or "relationstabel_pop4"
  std::vector<RelationRecord> rows;
};

struct UniverseSelection {
  std::vector<PopulationKind> selected;     // no kind twice, in order of first mention
  std::vector<std::string> unknown_labels;  // trimmed, case kept, no text twice
  bool mode_ignored = false;                // a mode was set beside an explicit label list
  bool operator==(const UniverseSelection&) const = default;
};

// The explicit labels decide when there are any ("pop1".."pop4", "population1".."population4",
// trimmed, ASCII case ignored; blank entries skipped); otherwise the mode ("all"/"union": all
// four, "none"/"custom": none, "pop2".."pop4"/"population2".."population4": that one, anything
// else, absent included: Population1).
UniverseSelection parse_universe_populations(std::span<const std::string> universe_populations,
                                             const std::optional<std::string>& universe_mode);

// Absent when no table was loaded or none is selected. Otherwise the identifiers of the selected
// tables, and with include_relation_ids both identifiers of every relation row that are not
// blank; possibly empty.
std::optional<PersonIdSet> build_population_universe(std::span<const PopulationSource> sources,
                                                     std::span<const PopulationKind> selected,
                                                     std::span<const RelationTable> relations,
                                                     bool include_relation_ids);

// One row per person named on either side of any relation row (the tables' rows in order), sorted
// by identifier: the smallest mother and father identifier, the sibling group (the connected
// component of the sibling links, named after its smallest member) and the relation row count.
std::vector<RelationsIndexRow> build_relations_index(std::span<const RelationTable> relations);

// Per population table its row; per relation table a summary row, then one row per relation
// kind met (by kind text) and one per register code met (ascending).
std::vector<PopulationQcRow> build_population_qc_rows(std::span<const PopulationSource> sources,
                                                      std::span<const RelationTable> relations);

}  // namespace ingest_flow
