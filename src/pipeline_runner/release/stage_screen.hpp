#pragma once
// The release screening of a stage's own tables taken together: a count hidden in one table is
// not to come back from another table of the stage that holds the same count, or counts adding
// up to it (the flow diagram and the implementation table, the ratio distribution, the tiers,
// the index years by region and by year).
//
// Each table is first judged alone (declared_screen.hpp). Then, until nothing changes, every
// declared link between tables that holds on the stage's numbers is checked: a total and the
// counts adding up to it (a link with one count is the same count twice). When a hidden count
// follows from it (the only hidden one, or all hidden ones left at zero, or a hidden total
// whose parts all show), the smallest shown count of the link is hidden too, and the table
// holding it judged again. With nothing left to hide (a ratio without a row is a ratio with no
// children), the hidden count is pinned: its table then takes it as known and hides more of
// what adds up with it.
#include "pipeline_runner/release/declared_screen.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// One count column of one of our tables, on the records whose labels match: "column=value"
// pairs separated by ";", where "column=*" binds the value that pairs a total with its parts,
// "column=prefix*" matches the values starting with prefix, and in a value of several parts '%'
// binds one part and '?' passes over one ("strata_key=sex=?|municipality=%").
struct StageCounts {
  std::string_view file;
  std::string_view column;
  std::string_view labels;
};

// The counts of `parts` with the same bound values add up to the count of `total`.
struct StageSum {
  StageCounts total;
  StageCounts parts;
};

// The shares of a group's size in one table (`shares`: file and column) whose size other tables
// show (`size`: the sum of the first count matching each, or with `every` of all counts matching).
// With `interval` the audit reads each share as a reader of the release does, the interval its
// printed digits allow over the counts that make the size, not as the count it stands for.
struct StageGroupSize {
  StageCounts shares;
  std::span<const StageCounts> size;
  bool every = false;
  bool interval = false;
};

// The statistics of `file` in the records whose `label` cell is a value that one of `counts`
// (each with one "column=*" label) binds to a hidden count: the SMDs of a variable one of whose
// categories or counts another table hides.
struct StageStatistics {
  std::string_view file;
  std::string_view label;
  std::span<const StageCounts> counts;
};

// The statistics `columns` of `file` (on every record, or on those whose `label` cell is `value`)
// describe the persons a count counts, which `group` names for the reasons: masked with that count
// where no place shows it and it is under 100 (a few persons' statistic fits few counts as
// printed). The count's places: the first names it, the others show it again where they hold the
// same number.
struct StageGroupStatistics {
  std::string_view file;
  std::string_view label;
  std::string_view value;
  std::span<const std::string_view> columns;
  std::span<const StageCounts> count;
  std::string_view group;
  // A table whose presence in the output folder means `file` draws something else.
  std::string_view unless = {};
};

// A count or statistic of `source` shown again in `target` (the same labels bound): hidden there
// when hidden here. With `text_group`, the target is a text cell and only that group's count in it
// ("group=N") is hidden.
struct StageRepeat {
  StageCounts source;
  StageCounts target;
  std::string_view text_group = {};
};

// A term of a declared relation: the counts of `counts` times `coefficient`.
struct StageTerm {
  StageCounts counts;
  double coefficient = 1.0;
};

// Counts of our tables that add up, with the same "*" labels bound (a term without "*" joins
// every binding): to 0 (with `at_least`, to 0 or more), where that holds on the stage's numbers,
// or (`derived`) to a count of persons no table shows, such as the unmatched exposed of a category
// (pre-match less matched). `route` names it for the reasons of the audit.
struct StageRelation {
  std::span<const StageTerm> terms;
  std::string_view route;
  bool derived = false;
  bool at_least = false;
};

// The controls of a group of matched exposed children lie between the smallest and the largest
// ratio in use times the group's matched children, for every binding of the "*" labels; a ratio is
// in use unless its count of matched children (`by_ratio`: ratio 1, 2, ...) shows 0.
struct StageRatioBound {
  StageCounts controls;
  StageCounts matched;
  std::span<const StageCounts> by_ratio;
  std::string_view route;
};

// One count shown in several places (a group's size beside each of its categories, in the flow
// and on the manuscript's first row): every count cell matching one of `places` with the same
// bound "*" labels is that count, where the stage's numbers agree. A reader takes them as one
// count; they are masked in every place or in none.
struct StageTwins {
  std::span<const StageCounts> places;
};

// The links between the tables of a stage (declared beside the tables, release_tables.cpp).
std::span<const StageSum> stage_sums();
std::span<const StageGroupSize> stage_group_sizes();
std::span<const StageStatistics> stage_statistics();
std::span<const StageGroupStatistics> stage_group_statistics();
std::span<const StageRepeat> stage_repeats();
std::span<const StageRelation> stage_relations();
std::span<const StageRatioBound> stage_ratio_bounds();
std::span<const StageTwins> stage_twins();

// A masked count of 1 to the threshold, or a count no table shows, and the range the audit of
// the released tables found for it.
struct AuditedCount {
  std::filesystem::path file;
  std::uint64_t record = 0;  // the record index; for a count no table shows, the first term's
  std::string column;
  std::string_view route;  // empty for a masked cell
  double low = 0.0;
  double high = 0.0;
  bool at_risk = false;  // still given back: its tables go to review whole
  // The tables whose released values give it back, when at risk.
  std::vector<std::filesystem::path> family;
  // Protected by holding `family` back whole (no masking protected it): its own table stays.
  bool withheld = false;
};

// A masked cost over 1 to the threshold of persons, and the range the audit of the released costs
// leaves it.
struct AuditedCost {
  std::filesystem::path file;
  std::uint64_t record = 0;
  std::string column;
  std::string_view route;
  double persons = 0.0;
  double value = 0.0;
  double low = 0.0;
  double high = 0.0;
  bool at_risk = false;  // no masking keeps it unknown: the tables holding it go to review whole
  std::vector<std::filesystem::path> family;
  // A sum of masked costs of one line: the records of the others, in the same file and column.
  std::vector<std::uint64_t> with_records = {};
};

// "record 12", or for a sum of cells "records 12, 14".
std::string records_text(std::uint64_t record, std::span<const std::uint64_t> with);

// A table of the other stage and its copy in the release folder's "ready" area: what every
// reader of the release already has, whatever this stage's screening does.
struct ReleasedTable {
  std::filesystem::path table;  // the other stage's own table
  std::filesystem::path copy;   // its copy in "ready"
};

// What the screening of a stage takes besides its own folder.
struct ScreeningContext {
  // Files drawn from the stage's unmasked tables (the plots, under whatever name the settings
  // give them): never released as they are.
  std::vector<std::filesystem::path> drawn_from_tables;
  // The other stage's released copies, which the audit takes as shown.
  std::vector<ReleasedTable> released;
};

struct StageTable;

class StageScreen {
 public:
  // Reads every one of our tables among `files`; a table that cannot be read is left to its
  // own screening, which says why. Tables link only within one output folder and variant; the
  // other stage's released copies (`released`) link with the tables of `stage_dir`, as shown.
  // The tables are taken in the order of their paths, whatever order they come in.
  StageScreen(std::span<const std::filesystem::path> files, std::uint64_t min_cell,
              std::span<const ReleasedTable> released = {}, const std::filesystem::path& stage_dir = {});

  // What the stage adds to the table at `file`; null when it adds nothing.
  const StageHides* hides_of(const std::filesystem::path& file) const;
  // What the audit of the released counts found, by file and record.
  const std::vector<AuditedCount>& audited() const { return audited_; }
  // What the audit of the released costs found: every masked cost over 1 to the threshold of
  // persons, with its range.
  const std::vector<AuditedCost>& audited_costs() const { return costs_; }
  // What it found in the table at `file`, as the disclosure report lists it; empty for none.
  std::string audited_ranges_of(const std::filesystem::path& file) const;
  // A stop signal arrived while the tables were judged: what is here is unfinished, for no use.
  bool stopped() const { return stopped_; }

 private:
  void screen_tables(std::span<const std::filesystem::path> files, std::uint64_t min_cell,
                     std::span<const ReleasedTable> released, const std::filesystem::path& stage_dir);
  // What the screening hid in each table, with the reasons the audits give.
  void collect_hides(std::vector<StageTable>& tables,
                     const std::map<std::size_t, std::vector<std::string>>& group_reasons,
                     const std::map<std::size_t, std::vector<std::string>>& cost_reasons,
                     const std::map<std::size_t, std::vector<std::string>>& unrelated);

  std::map<std::filesystem::path, StageHides> hides_;
  std::vector<AuditedCount> audited_;
  std::vector<AuditedCost> costs_;
  bool stopped_ = false;
};

}  // namespace pipeline_runner
