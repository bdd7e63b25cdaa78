#pragma once
// Selections over the run summary's lists that the STROBE section of the run report prints.
// Pure functions: they read the caller's lists and never fail.
#include "pipeline_runner/run_report/run_summary.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner::run_report {

// The value of the first row, in file order, whose four texts equal the arguments exactly.
std::optional<double> find_table1_value(std::span<const Table1ValueRow> rows, std::string_view variable,
                                        std::string_view category, std::string_view group, std::string_view statistic);

// The non-empty categories of the variable's rows, in file order, repeats included.
std::vector<std::string> table1_variable_categories(std::span<const Table1ValueRow> rows, std::string_view variable);

// The categories sorted byte-wise without repeats.
std::vector<std::string> sorted_table1_categories(std::span<const Table1ValueRow> rows, std::string_view variable);

// The largest of `start` and |value| over the variable's "treated" / "smd_vs_reference" rows.
double max_abs_treated_smd(std::span<const Table1ValueRow> rows, std::string_view variable, double start);

// The "treated" / "smd_vs_reference" rows in file order.
std::vector<Table1ValueRow> treated_smd_rows(std::span<const Table1ValueRow> rows);

// The years of the "analysis" rows, in file order.
std::vector<std::int32_t> analysis_years(std::span<const DescriptiveAnnualCsvRow> rows);

// The "analysis" rows of the metric "mean_cost_per_person", in file order.
std::vector<DescriptiveGapCsvRow> analysis_mean_cost_gap_rows(std::span<const DescriptiveGapCsvRow> rows);

struct AnalysisYearPersons {
  std::int32_t year = 0;
  double scd_persons = 0.0;
  double non_scd_persons = 0.0;
  double scd_person_years = 0.0;
  double non_scd_person_years = 0.0;
  bool operator==(const AnalysisYearPersons&) const = default;
};

// One entry per year of the "analysis" rows, ascending; "scd" and "non_scd" rows set their
// group's persons and person-years (a later row replaces an earlier one).
std::vector<AnalysisYearPersons> analysis_year_persons(std::span<const DescriptiveAnnualCsvRow> rows);

// The first run of decimal digits in the first note that contains the phrase; nothing when no
// note contains it, that note has no digit, or the number exceeds 64 bits.
std::optional<std::uint64_t> note_first_count(std::span<const std::string> notes, std::string_view phrase);

std::vector<std::string> u64_list_to_strings(std::span<const std::uint64_t> values);

}  // namespace pipeline_runner::run_report
