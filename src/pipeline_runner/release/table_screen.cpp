/*
 * Screens one release table record by record for small counts, in two passes: `add` must see every
 * record before `mask` writes them or `masked_cells` is read, since a later record can decide
 * whether an earlier one is hidden. A table known by its file name and header is handed to a
 * DeclaredScreen. Any other is judged from its headers and cell texts: a plan per record marks
 * what to hide, and keys shared between records carry a hidden count over to the shares of the
 * same group.
 */
#include "pipeline_runner/release/table_screen.hpp"

#include "pipeline_runner/release/export_rules.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace pipeline_runner {

namespace {

// Columns that summarise counts without being counts themselves: means, spreads, extremes,
// ratios and standardised mean differences.
constexpr std::array<std::string_view, 10> kSummaryPrefixes = {"mean", "median", "sd",  "std",   "q1",
                                                               "q3",   "min",    "max", "ratio", "rate"};

// "smd" counts anywhere in the header, the other words only at its start: "mean_age" is a summary,
// "age_mean" is not.
bool is_summary_header(std::string_view header) {
  const std::string h = platform::text::to_ascii_lower(platform::text::trim(header));
  return h.find("smd") != std::string::npos ||
         std::ranges::any_of(kSummaryPrefixes, [&](std::string_view p) { return h.starts_with(p); });
}

bool is_number(std::string_view cell) { return parse_decimal_comma_number(cell).has_value(); }

// Stops at the largest value instead of wrapping round to a small total.
void add_saturating(std::uint64_t& total, std::uint64_t n) {
  total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
}

// The spans of a free-text cell whose integer is small.
}  // namespace

TableScreen::TableScreen(std::span<const std::string> header, std::uint64_t min_cell, std::string_view file_name,
                         const StageHides* stage)
    : min_cell_(min_cell) {
  if (auto table = known_release_table(file_name, header)) {
    declared_ = std::make_unique<DeclaredScreen>(*table, header, min_cell, stage);
  }
  // Filled for a declared table too, because `add` counts person numbers per column either way.
  columns_.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    Column c;
    c.header = header[i];
    c.count = is_count_like_column(c.header);
    c.share = is_share_text(c.header);
    // Only the first statistic column names the record's statistic; a later one is treated like
    // any other column.
    if (!statistic_ && is_statistic_column(c.header)) {
      statistic_ = i;
    } else {
      c.measure = !c.share && !is_summary_header(c.header);
    }
    if (!value_ && platform::text::to_ascii_lower(platform::text::trim(c.header)) == "value") value_ = i;
    columns_.push_back(std::move(c));
  }
}

bool TableScreen::numeric_measure(const platform::csv::Record& record, std::size_t i) const {
  return columns_[i].measure && is_number(record[i]);
}

void TableScreen::plan_record(const platform::csv::Record& record, Plan& plan) const {
  // Cells beyond the header have no column to judge them by and stay as they are.
  const std::size_t n = std::min(record.size(), columns_.size());
  plan.cells.assign(record.size(), Cell::keep);
  plan.small_columns.clear();
  plan.hides_count = false;
  plan.share_record = false;
  plan.key.clear();
  const auto hide_small = [&](std::size_t i, Cell how) {
    plan.cells[i] = how;
    plan.small_columns.push_back(i);
  };
  std::vector<TextSpan>& spans = spans_;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view cell = record[i];
    if (columns_[i].count && is_small_cell_value(cell, min_cell_)) {
      hide_small(i, Cell::hide);
    } else if (const auto c = count_in_text(cell); c && *c <= min_cell_) {
      // The whole cell goes when it reads as one small count; otherwise only the small counts
      // inside its text are rewritten.
      hide_small(i, Cell::hide);
    } else if (small_counts_in_text(cell, min_cell_, spans); !spans.empty()) {
      hide_small(i, Cell::hide_counts_in_text);
    }
  }
  if (statistic_ && *statistic_ < n) {
    const std::string_view statistic = record[*statistic_];
    if (is_count_statistic(statistic)) {
      for (std::size_t j = 0; j < n; ++j) {
        // In a table with one statistic per record, the count stands in the "value" column, or
        // without one in any numeric measure column.
        const bool holds_count = value_ ? j == *value_ : numeric_measure(record, j);
        // Cells already planned are passed over, so that a column is not listed twice and its plan
        // not overwritten.
        if (holds_count && plan.cells[j] == Cell::keep && is_small_cell_value(record[j], min_cell_)) {
          hide_small(j, Cell::hide);
        }
      }
    } else if (is_share_text(statistic)) {
      plan.share_record = true;
    }
  }
  plan.hides_count = !plan.small_columns.empty();
  // A share beside a hidden count could give the count back through its denominator, so the
  // record's filled shares go with it.
  if (plan.hides_count) {
    for (std::size_t i = 0; i < n; ++i) {
      if (columns_[i].share && plan.cells[i] == Cell::keep && !platform::text::trim(record[i]).empty()) {
        plan.cells[i] = Cell::hide;
      }
    }
  }
  // The key leaves out the statistic, so that the count and the share of one group meet: records
  // "sex, female, n, 3" and "sex, female, pct, 12" under a "value" column both give "sex",
  // "female". Without a "value" column, numeric and empty cells are left out as well, since any of
  // them may be the number that differs between the two records.
  if (statistic_ && (plan.hides_count || plan.share_record)) {
    // The variable, category and group: the record's cells other than its statistic, its values,
    // counts and shares.
    for (std::size_t j = 0; j < n; ++j) {
      if (j == statistic_ || j == value_ || columns_[j].share || columns_[j].count ||
          (!value_ && (is_number(record[j]) || record[j].empty()))) {
        continue;
      }
      plan.key.append(record[j]);
      plan.key.push_back('\x1f');
    }
  }
}

// Plans the numbers of a share record for hiding, on top of an existing plan; cells already
// planned keep their treatment.
void TableScreen::hide_values(const platform::csv::Record& record, Plan& plan) const {
  const std::size_t n = std::min(record.size(), columns_.size());
  for (std::size_t j = 0; j < n; ++j) {
    const bool holds_value = value_ ? j == *value_ && is_number(record[j]) : numeric_measure(record, j);
    if (holds_value && plan.cells[j] == Cell::keep) plan.cells[j] = Cell::hide;
  }
}

// Counts the cells whose text the plan changes, and writes the resulting record when `out` is
// given. A cell that already holds the mask text is not counted as a change.
std::size_t TableScreen::planned_changes(const platform::csv::Record& record, const Plan& plan,
                                         std::vector<std::string>* out) const {
  if (out) out->resize(record.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string_view cell = record[i];
    std::string_view result = cell;
    // Lives outside the switch because `result` may still view it when it is copied to `out`.
    std::string rewritten;
    switch (plan.cells[i]) {
      case Cell::keep:
        break;
      case Cell::hide:
        result = kMaskText;
        break;
      case Cell::hide_counts_in_text:
        rewritten = mask_small_counts_in_text(cell, min_cell_, spans_);
        result = rewritten;
        break;
    }
    if (result != cell) ++changed;
    if (out) (*out)[i].assign(result);
  }
  return changed;
}

// Gathers what the table's totals and `mask` depend on, without changing the record.
void TableScreen::add(const platform::csv::Record& record) {
  const std::size_t n = std::min(record.size(), columns_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (platform::text::trim(record[i]).empty()) continue;
    ++columns_[i].filled;
    if (is_person_number(record[i])) ++columns_[i].person_numbers;
  }
  if (declared_) {
    declared_->add(record);
    return;
  }
  plan_record(record, plan_);
  add_saturating(masked_cells_, planned_changes(record, plan_, nullptr));
  for (std::size_t c : plan_.small_columns) columns_[c].small = true;
  if (!statistic_) return;
  if (plan_.hides_count) hidden_keys_.insert(plan_.key);
  if (plan_.share_record) {
    // The count record of this group may still be to come, so the cells its hiding would add are
    // set aside under the key. Only the difference is stored, as the cells planned before are in
    // `masked_cells_` already: with 1 change before and 2 after, 1 is kept.
    const std::size_t before = planned_changes(record, plan_, nullptr);
    hide_values(record, plan_);
    add_saturating(share_cells_by_key_[plan_.key], planned_changes(record, plan_, nullptr) - before);
  }
}

std::uint64_t TableScreen::masked_cells() const {
  if (declared_) return declared_->masked_cells();
  std::uint64_t total = masked_cells_;
  // Share cells count only where some record of the same key hid a count, which is settled once
  // all records are added.
  for (const auto& [key, cells] : share_cells_by_key_) {
    if (hidden_keys_.contains(key)) add_saturating(total, cells);
  }
  return total;
}

std::vector<std::string> TableScreen::small_cell_reasons() const {
  if (declared_) return declared_->small_cell_reasons();
  std::vector<std::string> out;
  std::vector<std::string_view> named;
  for (const Column& c : columns_) {
    // Columns with the same header give one reason. Columns that lost only shares are not named,
    // as `small` is set by small counts alone.
    if (!c.small || std::ranges::find(named, std::string_view(c.header)) != named.end()) continue;
    named.push_back(c.header);
    out.push_back(small_cell_reason(c.header, min_cell_));
  }
  return out;
}

std::vector<std::string> TableScreen::person_number_columns() const {
  std::vector<std::string> out;
  for (const Column& c : columns_) {
    // At least nine in ten filled cells must look like person numbers: 18 of 20 is enough (180 >=
    // 180), 17 is not. Without the check on `filled`, an empty column would pass as 0 >= 0.
    if (c.filled > 0 && c.person_numbers * 10 >= c.filled * 9) out.push_back(c.header);
  }
  return out;
}

// Returns the number of cells changed and leaves the masked record in `out`. The plan is made
// afresh, then widened by the keys `add` collected. It works in the same `plan_` as `add`, so
// calls on one object must not overlap.
std::size_t TableScreen::mask(const platform::csv::Record& record, std::vector<std::string>& out) const {
  if (declared_) return declared_->mask(record, out);
  plan_record(record, plan_);
  if (statistic_ && plan_.share_record && hidden_keys_.contains(plan_.key)) hide_values(record, plan_);
  return planned_changes(record, plan_, &out);
}

}  // namespace pipeline_runner
