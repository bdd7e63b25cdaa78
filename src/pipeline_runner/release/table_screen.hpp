#pragma once
// What a release must hide in one delimited table, shared by the release screening (its
// classification and its masked copies) and the disclosure check, so both judge a table alike.
//
// A table is read twice: a first pass over every record finds the small counts, the long-table
// measures whose counts are hidden, and the columns that hold person numbers; a second pass
// writes each record as the masked copy has it. A small count (0 <= v <= the threshold) is
//   - a cell of a count-like column;
//   - in a long table (a statistic column names each record's measure), the value of a record
//     whose statistic names a count: its "value" column, or without one every numeric cell
//     outside share, mean, median, sd, min, max, ratio, rate and SMD columns;
//   - a count text: "2 (6.2%)", "2/32" and "2 of 32" are hidden whole; in free text beginning
//     with a count word ("n_non_missing exposed=2, ...") the integer after "=".
// A share would give a hidden count back, so in a record with a hidden count every share column
// is hidden too, and in a long table so are the share records of the same variable, category and
// group (the record's other text cells).
// A table this program writes is judged by its declaration instead (declared_screen.hpp).
#include "pipeline_runner/release/declared_screen.hpp"
#include "pipeline_runner/release/export_rules.hpp"
#include "platform/csv/csv.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pipeline_runner {

class TableScreen {
 public:
  // `file_name` (the table's file name without folders) finds the declaration of one of our
  // tables; any other table is judged by the rules above.
  // `stage`: what the screening of the table's whole stage hid in it (stage_screen.hpp).
  TableScreen(std::span<const std::string> header, std::uint64_t min_cell, std::string_view file_name = {},
              const StageHides* stage = nullptr);

  // The table is one of ours, judged by its declaration.
  bool declared() const { return declared_ != nullptr; }

  // The first pass: every data record, in file order. Fields past the header's end belong to no
  // column and are never judged.
  void add(const platform::csv::Record& record);

  // The cells the masked copy changes, stopping at the largest 64-bit count.
  std::uint64_t masked_cells() const;
  // One "count-like column '{header}' has small-cell values (<= {min})" per header text whose
  // column held a small count, in header order.
  std::vector<std::string> small_cell_reasons() const;
  // The headers, in header order, of the columns in which at least 90 % of the non-empty cells
  // read are person numbers.
  std::vector<std::string> person_number_columns() const;

  // The second pass, after the first: `out` becomes the record's fields as the masked copy
  // writes them. Returns the number of cells masked.
  std::size_t mask(const platform::csv::Record& record, std::vector<std::string>& out) const;

 private:
  struct Column {
    std::string header;
    bool count = false;    // count-like header
    bool share = false;    // share header
    bool measure = false;  // may hold a long table's count when there is no value column
    bool small = false;    // held a small count
    std::uint64_t filled = 0;
    std::uint64_t person_numbers = 0;
  };
  enum class Cell : std::uint8_t { keep, hide, hide_counts_in_text };
  struct Plan {
    std::vector<Cell> cells;
    std::vector<std::size_t> small_columns;  // columns whose small count hid a cell
    bool hides_count = false;
    bool share_record = false;
    std::string key;  // the long-table record's variable, category and group
  };

  bool numeric_measure(const platform::csv::Record& record, std::size_t i) const;
  void plan_record(const platform::csv::Record& record, Plan& plan) const;
  void hide_values(const platform::csv::Record& record, Plan& plan) const;
  std::size_t planned_changes(const platform::csv::Record& record, const Plan& plan,
                              std::vector<std::string>* out) const;

  std::vector<Column> columns_;
  std::uint64_t min_cell_;
  std::unique_ptr<DeclaredScreen> declared_;
  std::optional<std::size_t> statistic_;
  std::optional<std::size_t> value_;
  std::uint64_t masked_cells_ = 0;
  // Long tables: keys of records whose count is hidden, and the cells of share records by key.
  std::unordered_set<std::string> hidden_keys_;
  std::unordered_map<std::string, std::uint64_t> share_cells_by_key_;
  mutable Plan plan_;  // scratch, reused record after record
  mutable std::vector<TextSpan> spans_;
};

}  // namespace pipeline_runner
