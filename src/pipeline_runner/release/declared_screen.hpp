#pragma once
// The release screening of a table this program writes, by what its declaration says each
// column holds (platform/csv_rows/release_kinds.hpp), so nothing hidden comes back from what
// stays beside it:
//   1. a count from 0 to the threshold is hidden (a share of a group size counts as the count
//      it stands for), and with it every share and statistic of its unit, and every statistic
//      comparing its groups (the SMD of its variable and category);
//   2. further counts are hidden, the smallest first, until none of these gives a hidden count
//      back: the other counts of a unit that add up to its total, the other categories of a
//      variable that add up to its group size, rows declared to add up to another row with
//      shown weights, a missing count and the count beside it (they add up to the group size
//      shown elsewhere), a text's count of a group's persons and the group's size;
//   3. labels and other values are never hidden; a share or statistic only by 1.
// The same counts get the same cells hidden in every table holding them: the choices depend on
// the counts, categories and groups only, never on the row order.
#include "pipeline_runner/release/export_rules.hpp"
#include "platform/csv/csv.hpp"
#include "platform/csv_rows/release_kinds.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner {

// A cell of a table by its record index (as the reader numbers records) and column.
struct StagePosition {
  std::uint64_t record = 0;
  std::size_t column = 0;
};

// What the screening of a whole stage adds to one table's, in the order it did: counts hidden
// because another table would give them back, and hidden counts other tables give back anyway
// (pinned).
struct StageHide {
  StagePosition at;
  bool pin = false;
  bool keeps_statistics = false;  // the same count hidden elsewhere only for a missing count
  // Not a cell but a text cell's count of this group's persons ("group=N"), hidden because
  // another table hides the count it repeats.
  std::string_view text_group = {};
};
struct StageHides {
  std::vector<StageHide> steps;
  // Group sizes another table shows, by the header of the shares of that group size.
  std::vector<std::pair<std::string, double>> group_sizes;
  // Counts the audit of the released tables still finds given back, and by which route: the
  // table goes to review whole.
  std::vector<std::string> at_risk;
  // The range the audit found for each masked count of 1 to the threshold that it leaves
  // protected (and each count no table shows), with the route: what a reviewer looks at first.
  std::vector<std::string> audited;
  // Statistics masked because they describe a group whose count another table masks, as reasons.
  std::vector<std::string> group_statistics;
  // Cost figures the audit of the released costs masked, and the ranges it found for the masked
  // costs over few persons here, as reasons.
  std::vector<std::string> costs;
};

// A statistic over a hidden count gives it back when few counts near it fit the statistic as
// printed (a mean of whole years at 2 decimals over 18 persons fits no total over 13 to 17); over
// 100 or more persons every nearby count fits one. Fewer: it goes with the count.
inline constexpr double kCountsAnyStatisticFits = 100.0;

// Every table of ours with a declaration: its file name (a descriptive stem without ".csv") and
// what its columns hold.
struct KnownReleaseTable {
  std::string_view file;
  platform::csv_rows::ReleaseTable table;
};
std::span<const KnownReleaseTable> known_release_tables();

// The declaration of the table of this file name, when the header is the declared one.
std::optional<platform::csv_rows::ReleaseTable> known_release_table(std::string_view file_name,
                                                                    std::span<const std::string> header);

class DeclaredScreen {
 public:
  // `stage`: what the screening of the whole stage hid in this table (stage_screen.hpp).
  DeclaredScreen(const platform::csv_rows::ReleaseTable& table, std::span<const std::string> header,
                 std::uint64_t min_cell, const StageHides* stage = nullptr);

  // Every data record, in file order. The table is judged as a whole after the last one.
  void add(const platform::csv::Record& record);

  // The cells hidden, stopping at the largest 64-bit count.
  std::uint64_t masked_cells();
  // One "count-like column '{header}' has small-cell values (<= {min})" per column holding a
  // hidden count, in header order.
  std::vector<std::string> small_cell_reasons();
  // The table's count cells (every cell its declaration makes a count, zeros included, and a share
  // of a group's size read as the count it stands for) and how many of them are masked.
  struct CountCells {
    std::uint64_t masked = 0;
    std::uint64_t all = 0;
    bool mostly_masked() const { return 2 * masked > all; }
  };
  CountCells masked_count_cells();
  // More than half of the count cells masked: the table goes to review whole.
  bool sparse();
  // Every cell of the table that is no label is masked: a masked copy would show nothing.
  bool nothing_shown();
  // The record as the masked copy writes it (a record of the first pass, found by its index;
  // any other is written unchanged), its shown shares, SMDs and KS distances to 3 decimals and
  // its other statistics to 2. Returns the number of cells masked.
  std::size_t mask(const platform::csv::Record& record, std::vector<std::string>& out);

  // What the screening of a whole stage needs of one table (stage_screen.hpp): its counts, by
  // column and label, and two ways to take what other tables give away into account.
  // The count cells of a column, in file order (after the table is judged: a share of a group
  // size is then the count it stands for).
  std::vector<std::size_t> counts_in(std::string_view column);
  // The cell of the named label column in the count cell's record; empty when there is none.
  std::string_view label_of(std::size_t cell, std::string_view column) const;
  // The records by row (file order), a row's cell of a named column, and the count or statistic
  // cell there, if any (after the table is judged).
  std::size_t rows() const { return rows_.size(); }
  const std::vector<std::string>& header() const { return header_; }
  std::string_view label_in(std::size_t row, std::string_view column) const;
  std::optional<std::size_t> cell_in(std::size_t row, std::string_view column);
  // Hides the counts of `group`'s persons inside the row's text cell of `column` ("group=N"):
  // another table hides the count they repeat.
  void hide_group_in_text(std::size_t row, std::string_view column, std::string_view group);
  // The linear relations among the table's counts that hold on its numbers, for the audit of the
  // released tables taken together (release/audit.hpp): the counts of a unit and its total, the
  // categories of a variable and the group's size, the declared sums of rows (each a list of
  // (cell, coefficient) adding up to 0), and a listed record's counts adding up to at least 1.
  struct CountRelation {
    std::vector<std::pair<std::size_t, double>> terms;
    double constant = 0.0;  // sum + constant = 0, or with `at_least` >= 0
    bool at_least = false;
    std::string_view route;
  };
  std::vector<CountRelation> relations();
  // A shown share read as the interval its printed digits allow: numerator / denominator lies in
  // [low, high]. `share` is the cell printing it (a share, or a count's text "n (p%)"); numerator
  // and denominator are sums of count cells. Shares that only a count of their own unit makes are
  // left out: they are hidden with any of those counts, so they tell nothing more.
  struct ShareReading {
    std::size_t share = 0;
    std::vector<std::size_t> numerator;
    std::vector<std::size_t> denominator;
    double low = 0.0;
    double high = 0.0;
  };
  std::vector<ShareReading> share_readings();
  // The interval a shown share cell allows as the released copy prints it (at 3 decimals); none
  // for a hidden cell or one that is no number.
  std::optional<std::pair<double, double>> printed_share(std::size_t cell);
  // A statistic or share cell's number as the table holds it, and the interval its printed digits
  // allow in a released copy (a share, SMD or KS distance at 3 decimals, any other statistic at 2),
  // whether it shows or not; none for text that is no number.
  std::optional<double> held_value(std::size_t cell) const;
  std::optional<std::pair<double, double>> printed_interval(std::size_t cell) const;
  // The row (file order) holding a cell.
  std::size_t row_of(std::size_t cell) const { return cells_[cell].row; }
  // Every count cell (a share of a group size once counted included), in file order.
  std::vector<std::size_t> count_cells();
  // The record index and column of a cell: where it stands in the table.
  StagePosition position(std::size_t cell) const { return position_of(cell); }
  // The statistic cells (SMDs, means, ...), in file order, after the table is judged.
  std::vector<std::size_t> statistics();
  // The cells of figures of costs (a column declared a cost figure) that hold a number, in file
  // order: each is one the audit of the released costs must relate to the others.
  std::vector<std::size_t> cost_figure_cells();
  double value_of(std::size_t cell) const { return *cells_[cell].number; }
  // A statistic cell's value as the table holds it; none for a count or text that is no number.
  std::optional<double> magnitude_of(std::size_t cell) const { return cells_[cell].magnitude; }
  bool hidden(std::size_t cell) const { return cells_[cell].hidden; }
  // Shown, or pinned: a reader of the release has it.
  bool known(std::size_t cell) const { return !cells_[cell].hidden || cells_[cell].pinned; }
  // Hides a count another table of the stage would give back (and what then gives it back
  // here); pins a hidden count the stage gives back whatever is hidden, so it no longer hides
  // the counts it sums with.
  // `keeps_statistics`: the count is hidden only because the same count elsewhere protects a
  // missing count; the statistics over its persons stay.
  void hide(std::size_t cell, bool keeps_statistics = false);
  bool keeps_statistics(std::size_t cell) const { return cells_[cell].keeps_statistics; }
  void pin(std::size_t cell);
  // Hides every statistic and share of the record holding `cell`: figures over persons a
  // difference with other records would tell.
  void hide_statistics_of_record(std::size_t cell);
  // The cells as a copy another stage released shows them, its records in the table's order: a
  // cell masked there is hidden, every other shown. Nothing this run does changes that copy.
  void show_as_released(std::span<const std::vector<std::string>> copy);
  // The group size the shares of `column` are fractions of, as another table shows it; taken
  // when every share of the column is a whole count of it. Before the table is judged.
  void set_group_size(std::string_view column, double size);
  // What the stage hid and pinned here, to be given to this table read again (the constructor's
  // `stage`): it then hides what it hid in the stage.
  const StageHides& stage_steps() const { return steps_; }

 private:
  struct Cell {
    std::size_t row = 0;
    std::size_t column = 0;
    platform::csv_rows::ReleaseKind kind = platform::csv_rows::ReleaseKind::other;
    bool total = false;
    bool across = false;
    bool group_share = false;  // screened as the count it stands for
    bool outside_statistics = false;
    // Hidden only so that a missing count beside it is not given back by the group size: the
    // unit's statistics, computed over the persons it counts, stay.
    bool keeps_statistics = false;
    bool pinned = false;  // hidden, but given back by what the stage shows elsewhere
    bool never_released = false;
    // An empty statistic whose emptiness may depend on its unit's count: masked with it.
    bool blank = false;
    // A quantile, and whether it is masked for lying within the threshold's number of values of
    // the smallest or largest: it would tell a person's own value.
    platform::csv_rows::QuantileRule quantile = platform::csv_rows::QuantileRule::none;
    double probability = 0.0;
    bool near_extremes = false;
    bool contributors = false;
    std::string_view comparison;
    std::string_view measure;  // the declared name: the header, or a long table's statistic
    std::string_view over;     // a statistic: the count of its unit it is computed over
    const platform::csv_rows::ReleaseColumn* spec = nullptr;  // what its declaration says
    std::size_t unit = 0;
    std::optional<double> number;      // a count's value (a group share's, once counted)
    std::optional<double> group_size;  // a group share's group size
    std::optional<double> magnitude;   // a statistic's value
    bool hidden = false;
  };
  struct Unit {
    std::string variable;  // the label cells other than category and group
    std::string category;
    std::string group;
    std::string label;  // the text a declared sum names the unit by
    std::vector<std::size_t> cells;
  };

  void solve();
  // The empty statistics of a column (or a long table's statistic) that no record with a count
  // holds a value in: it is not computed in this run, or not over a count, so their emptiness
  // tells nothing.
  void drop_blanks_of_empty_columns();
  void close();
  // At least the threshold's number of the unit's values lie below the lowest value the quantile
  // is made of, and as many above the highest.
  bool quantile_clear_of_extremes(const Cell& c) const;
  // The number of values a quantile is taken over: its unit's count of them.
  std::optional<double> quantile_values(const Cell& c) const;
  // The record index and column of a count cell, and back.
  StagePosition position_of(std::size_t cell) const;
  std::optional<std::size_t> cell_at(StagePosition at) const;
  std::optional<std::size_t> row_at(std::uint64_t record) const;
  void hide_group_in_text(std::size_t row, std::size_t column, std::string_view group);
  void count_group_shares();
  bool hide_complements();
  // The count cell of the unit with this label, if there is one.
  std::optional<std::size_t> count_cell_of(std::string_view label) const;
  bool hide_sums();
  void hide_statistics();
  void hide_group_complements_in_text();
  // Rows whose magnitudes few persons stand behind, and the rows hidden with them so that the
  // others of their family do not give them back.
  std::vector<bool> rows_of_few_contributors() const;
  bool hide_magnitude_complements();
  // The interval a cell's held number allows as printed to 3 (`third`) or 2 decimals.
  std::optional<std::pair<double, double>> printed_digits(std::size_t cell, bool third) const;
  // Hides the statistics of `group` (and those across groups) on the row.
  void hide_group_statistics_on_row(std::size_t row, std::string_view group);
  // Masks the "group=N" counts of a text cell that pick(group, N) chooses; true when it masked one.
  template <class Pick>
  bool mask_group_counts_in_text(std::size_t row, std::size_t column, Pick&& pick);
  // Each group's size, from the units whose only counts are totals (the index-episode row).
  std::map<std::string_view, double> group_totals() const;
  // The cell showing it, by group.
  std::map<std::string_view, std::size_t> group_total_cells() const;
  std::optional<std::size_t> smallest_shown(std::span<const std::size_t> cells) const;

  platform::csv_rows::ReleaseTable table_;
  std::vector<std::string> header_;
  std::vector<const platform::csv_rows::ReleaseColumn*> declared_;  // by column; null when undeclared
  std::uint64_t min_cell_;
  std::vector<std::uint64_t> indices_;           // record index by row
  std::vector<std::vector<std::string>> rows_;   // the fields of every record
  std::vector<std::vector<std::uint8_t>> plan_;  // by row and column: keep, hide, hide the counts in text
  std::vector<std::size_t> text_count_rows_;
  std::vector<std::size_t> text_count_columns_;
  // By row and column: the counts masked inside a text cell, in order.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<TextSpan>> text_spans_;
  std::vector<std::pair<std::size_t, std::size_t>> group_texts_;           // cells counting groups' persons
  std::vector<std::pair<std::size_t, std::string>> small_groups_in_text_;  // row, group with few persons
  std::vector<Cell> cells_;
  std::vector<Unit> units_;
  std::map<std::string, std::size_t> unit_index_;
  std::vector<TextSpan> spans_;
  std::optional<StageHides> stage_;
  StageHides steps_;
  bool solved_ = false;
};

}  // namespace pipeline_runner
