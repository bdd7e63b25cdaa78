/*
 * Selects by linear scans over rows that are already parsed. Texts are compared byte for byte, so
 * a difference in case or spacing means no match. The table 1 helpers filter on variable, group
 * and statistic, the descriptive helpers keep rows whose cohort type is "analysis", and one helper
 * reads a count out of free-text notes. Results own their data and do not depend on the caller's
 * lists afterwards.
 */
#include "pipeline_runner/run_report/report_queries.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace pipeline_runner::run_report {

std::optional<double> find_table1_value(std::span<const Table1ValueRow> rows, std::string_view variable,
                                        std::string_view category, std::string_view group, std::string_view statistic) {
  for (const auto& r : rows) {
    if (r.variable == variable && r.category == category && r.group == group && r.statistic == statistic) {
      return r.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> table1_variable_categories(std::span<const Table1ValueRow> rows, std::string_view variable) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.variable == variable && !r.category.empty()) out.push_back(r.category);
  }
  return out;
}

std::vector<std::string> sorted_table1_categories(std::span<const Table1ValueRow> rows, std::string_view variable) {
  auto out = table1_variable_categories(rows, variable);
  // Sorting comes first because std::unique drops only equal neighbours.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// `start` is a floor, so one call's result can be passed to the next to cover several variables:
// 0.05 with values -0.12 and 0.08 gives 0.12.
double max_abs_treated_smd(std::span<const Table1ValueRow> rows, std::string_view variable, double start) {
  double best = start;
  for (const auto& r : rows) {
    if (r.variable == variable && r.group == "treated" && r.statistic == "smd_vs_reference") {
      best = std::max(best, std::abs(r.value));
    }
  }
  return best;
}

std::vector<Table1ValueRow> treated_smd_rows(std::span<const Table1ValueRow> rows) {
  std::vector<Table1ValueRow> out;
  for (const auto& r : rows) {
    if (r.group == "treated" && r.statistic == "smd_vs_reference") out.push_back(r);
  }
  return out;
}

std::vector<std::int32_t> analysis_years(std::span<const DescriptiveAnnualCsvRow> rows) {
  std::vector<std::int32_t> out;
  for (const auto& r : rows) {
    if (r.cohort_type == "analysis") out.push_back(r.year);
  }
  return out;
}

std::vector<DescriptiveGapCsvRow> analysis_mean_cost_gap_rows(std::span<const DescriptiveGapCsvRow> rows) {
  std::vector<DescriptiveGapCsvRow> out;
  for (const auto& r : rows) {
    if (r.cohort_type == "analysis" && r.metric == "mean_cost_per_person") out.push_back(r);
  }
  return out;
}

std::vector<AnalysisYearPersons> analysis_year_persons(std::span<const DescriptiveAnnualCsvRow> rows) {
  std::map<std::int32_t, AnalysisYearPersons> by_year;
  for (const auto& r : rows) {
    if (r.cohort_type != "analysis") continue;
    // The entry is made before the group is looked at, so a year that has only other groups still
    // appears, with zeros. The map's key order is what makes the result ascending.
    auto& e = by_year[r.year];
    e.year = r.year;
    if (r.group == "scd") {
      e.scd_persons = r.persons;
      e.scd_person_years = r.person_years;
    } else if (r.group == "non_scd") {
      e.non_scd_persons = r.persons;
      e.non_scd_person_years = r.person_years;
    }
  }
  std::vector<AnalysisYearPersons> out;
  out.reserve(by_year.size());
  for (auto& [year, e] : by_year) out.push_back(e);
  return out;
}

std::optional<std::uint64_t> note_first_count(std::span<const std::string> notes, std::string_view phrase) {
  for (const auto& note : notes) {
    if (note.find(phrase) == std::string::npos) continue;
    // The digits are searched from the start of the note, not from the phrase, so a number
    // standing before the phrase is the one returned. A separator ends the run: "1,204 rows" gives
    // 1.
    const auto begin = note.find_first_of("0123456789");
    if (begin == std::string::npos) return std::nullopt;
    auto end = note.find_first_not_of("0123456789", begin);
    if (end == std::string::npos) end = note.size();
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(note.data() + begin, note.data() + end, v);
    // from_chars reports a number beyond 64 bits as an error, so it yields nothing instead of a
    // wrapped value.
    if (ec != std::errc{} || ptr != note.data() + end) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::vector<std::string> u64_list_to_strings(std::span<const std::uint64_t> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto v : values) out.push_back(std::to_string(v));
  return out;
}

}  // namespace pipeline_runner::run_report
