#pragma once
// The rules by which a table is judged before it may leave the research server, shared by the
// release screening and the disclosure check: which header names a person-level identifier,
// which names a count column, how a cell reads as a number (a decimal comma is accepted), when a
// count is a small cell, and the mask text that replaces one. Pure functions; any thread.
#include "platform/csv/csv.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

inline constexpr std::string_view kMaskText = "***";

// The header (trimmed of Unicode white space, ASCII letters lower-cased) is one of the known
// identifier names, begins with "husstand" or "adresse", ends with "_id", or holds "cpr" or "pnr".
bool is_identifier_column(std::string_view header);

// The header names counts: one of the known count names, a count word among its ASCII
// letter/digit runs, or the "_count"/"_n"/"n_"/"antal_"... affixes; never when it holds
// "discount_rate".
bool is_count_like_column(std::string_view header);

// The trimmed cell with every comma read as a decimal point ("3,0" is 3, "1,234" is 1.234);
// none for anything that is not one number.
std::optional<double> parse_decimal_comma_number(std::string_view cell);

// The cell is a finite number v with 0 <= v <= min_cell.
bool is_small_cell_value(std::string_view cell, std::uint64_t min_cell);

// The small-cell finding on one count column, as the check table reports it:
// "count-like column '{column}' has small-cell values (<= {min})".
std::string small_cell_reason(std::string_view column, std::uint64_t min_cell);

// Small cells of one table, record by record: every record and every count-like column of the
// header row are examined, and nothing is kept per record. A record shorter than the header
// lacks the columns past its end; fields past the header's end belong to no column.
class SmallCellScan {
 public:
  SmallCellScan(std::span<const std::string> header, std::uint64_t min_cell);

  void add(const platform::csv::Record& record);

  // Small cells found so far, stopping at the largest 64-bit count.
  std::uint64_t small_cells() const noexcept { return small_cells_; }
  // One reason per count-like header text that held a small cell, in header order.
  std::vector<std::string> reasons() const;

 private:
  struct Column {
    std::size_t position;
    std::string header;
    bool small = false;
  };
  std::vector<Column> columns_;
  std::uint64_t min_cell_;
  std::uint64_t small_cells_ = 0;
};

}  // namespace pipeline_runner
