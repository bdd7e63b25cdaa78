#pragma once
// The rules by which a table is judged before it may leave the research server, shared by the
// release screening and the disclosure check: which header names a person-level identifier,
// which names a count column, how a cell reads as a number (a decimal comma is accepted), when a
// count is a small cell, and the mask text that replaces one. Pure functions; any thread.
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
// letter/digit runs (also "eligible", unless the header names a share), or the
// "_count"/"_n"/"n_"/"antal_"... affixes; never when it holds "discount_rate".
bool is_count_like_column(std::string_view header);

// The trimmed cell with every comma read as a decimal point ("3,0" is 3, "1,234" is 1.234);
// none for anything that is not one number.
std::optional<double> parse_decimal_comma_number(std::string_view cell);

// The cell is a finite number v with 0 <= v <= min_cell.
bool is_small_cell_value(std::string_view cell, std::uint64_t min_cell);

// The small-cell finding on one count column, as the check table reports it:
// "count-like column '{column}' has small-cell values (<= {min})".
std::string small_cell_reason(std::string_view column, std::uint64_t min_cell);
// "column '{column}' compares groups with small-cell values elsewhere (<= {min_cell})": a table
// without counts whose statistics go with a small count another table hides.
std::string small_cell_statistic_reason(std::string_view column, std::uint64_t min_cell);
// The reason a table of ours with no small count gives for the cells it never releases or hides
// for their few contributors: "column '{column}' shows one person's own value or a cost of
// small-cell persons (<= {min})".
std::string own_value_reason(std::string_view column, std::uint64_t min_cell);

// "column '{column}' shows quantiles of small-cell persons' own values where fewer than {min} values
// lie below or above them: masked there": a quantile made of values within the threshold's number
// of the smallest or largest tells those persons' own values.
std::string quantile_reason(std::string_view column, std::uint64_t min_cell);
// "column '{column}' describes {group}, whose small-cell count is masked (under 100 persons): masked
// with it": a statistic over a group of few persons tells the count it is taken over.
std::string group_statistic_reason(std::string_view column, std::string_view group);

// "column '{share}' is a share of the count in column '{base}': masked where the count it stands
// for, or the rest of that count, is a small-cell count (<= {min})": a share whose numerator no
// column shows stands for that count.
std::string share_of_count_reason(std::string_view share, std::string_view base, std::uint64_t min_cell);

// The start of the reason a table of ours gets when more than half of its count cells would be
// masked: it goes to review whole, without a masked ready copy, since what is left would show a
// researcher little and give a reviewer a system of few unknowns to solve.
inline constexpr std::string_view kReasonSparsePrefix = "small-cell masking hides more than half of the count cells";
// "{prefix} ({masked} of {cells}): the table goes to review whole, without a masked ready copy"
std::string sparse_table_reason(std::uint64_t masked, std::uint64_t cells);

// Long tables name what each record holds in a statistic column ("statistic", "stat",
// "measure", "metric" or "key", after the header normalisation above).
bool is_statistic_column(std::string_view header);

// A statistic cell that names a count: count-like as a header would be, or "denominator"; never
// one that begins with mean, median, sd, std, q1, q3, min, max, ratio or rate.
bool is_count_statistic(std::string_view cell);

// A share: the normalised text holds share, pct, percent, proportion or rate. Used on headers
// (a share column) and on statistic cells (a share record of a long table).
bool is_share_text(std::string_view text);

// The count of a count text cell: "n (p%)", "n/N" or "n of N" give n; none for anything else, so
// a mean with its SD ("1.44 (1.63)") and "Matched 1:4" have none.
std::optional<std::uint64_t> count_in_text(std::string_view cell);

// The percentage of an "n (p%)" text as written ("6.2" of "2 (6.2%)"); none for any other text.
std::optional<std::string_view> percent_in_text(std::string_view cell);

// The integers written right after "=" in free text that begins with a count-like word
// ("n_non_missing exposed=3, matched_unexposed=97"), as byte ranges of the cell.
struct TextSpan {
  std::size_t offset;
  std::size_t size;
};
void counts_after_equals(std::string_view cell, std::vector<TextSpan>& out);
// Of those, the ones at or below the minimum cell count.
void small_counts_in_text(std::string_view cell, std::uint64_t min_cell, std::vector<TextSpan>& out);
// The cell with its small counts after "=" masked; `spans` is scratch space.
std::string mask_small_counts_in_text(std::string_view cell, std::uint64_t min_cell, std::vector<TextSpan>& spans);
// The cell with the given byte ranges (in order, not overlapping) masked.
std::string mask_text_spans(std::string_view cell, std::span<const TextSpan> spans);

// A Danish person number: ten digits, or six digits, "-" and four, whose third and fourth digits
// are a month (01-12); nine digits count with the leading zero a number column drops.
bool is_person_number(std::string_view cell);

// Free text holds a Danish person number: ten digits, or six digits, "-" and four digits, bounded
// by non-digits (or the text's ends), whose first four digits are a day that exists and a month
// (DDMM).
bool text_holds_person_number(std::string_view text);

}  // namespace pipeline_runner
