/*
 * Turns the lists of a model comparison into six text tables and marks the best value of each
 * numeric column. For each table the header is set first, then add_rows finds the best of every
 * column before it writes a cell, because a cell's mark depends on the whole column. Titles and
 * value getters are tied by position alone, so a new column needs an entry in both lists at the
 * same place. Rendering comes last.
 */
#include "semicontinuous_models/models/comparison_tables.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

namespace semicontinuous_models {

namespace {

using platform::table::Cell;
using platform::table::Table;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr const char* kStyle = "││──╞═╪╡┆    ┬┴┌┐└┘";

// How a column is printed and judged: the digits after the point, and whether the larger value
// wins (r2, loglik) or the smaller one (errors, aic, bic).
struct Column {
  int decimals;
  bool highest_best;
};

Table new_table(std::initializer_list<const char*> header) {
  Table t;
  t.load_preset(kStyle);
  t.set_content_arrangement(platform::table::ContentArrangement::Dynamic);
  std::vector<Cell> cells;
  for (const char* h : header) cells.emplace_back(h);
  t.set_header(std::move(cells));
  return t;
}

// Best value of a column over the rows, NaN ignored.
template <class Row>
double best_of(const std::vector<Row>& rows, const std::function<double(const Row&)>& get, bool highest) {
  // Starting from the worst possible value lets the first finite number replace it: 0.52, NaN,
  // 0.48 in a lowest-is-best column gives 0.48. A column of NaN alone, or one without rows, keeps
  // the infinity, which marks no cell.
  double best = highest ? -kInf : kInf;
  for (const auto& r : rows) {
    const double v = get(r);
    if (std::isnan(v)) continue;
    if (std::isnan(best) || (highest ? v > best : v < best)) best = v;
  }
  return best;
}

template <class Row>
void add_rows(Table& t, const std::vector<Row>& rows, const std::function<std::string(const Row&)>& first,
              const std::vector<std::pair<Column, std::function<double(const Row&)>>>& columns) {
  std::vector<double> bests;
  for (const auto& [col, get] : columns) bests.push_back(best_of<Row>(rows, get, col.highest_best));
  for (const auto& r : rows) {
    // The label is a plain text cell, so it is never marked.
    std::vector<Cell> cells{Cell(first(r))};
    for (std::size_t c = 0; c < columns.size(); ++c)
      cells.push_back(numeric_cell(columns[c].second(r), columns[c].first.decimals, bests[c]));
    t.add_row(std::move(cells));
  }
}

Table metrics_table(const std::vector<ModelMetrics>& rows) {
  Table t = new_table({"model", "rmse", "mae", "rmsle", "r2"});
  add_rows<ModelMetrics>(t, rows, [](const ModelMetrics& r) { return r.model; },
                         {{{4, false}, [](const ModelMetrics& r) { return r.metrics.rmse; }},
                          {{4, false}, [](const ModelMetrics& r) { return r.metrics.mae; }},
                          {{4, false}, [](const ModelMetrics& r) { return r.metrics.rmsle; }},
                          {{4, true}, [](const ModelMetrics& r) { return r.metrics.r2; }}});
  return t;
}

// For the Tweedie candidates the label shown under the "power" title is also read from the model
// field.
Table criteria_table(const std::vector<ModelInformationCriteria>& rows, const char* first_title) {
  Table t = new_table({first_title, "loglik", "aic", "bic"});
  add_rows<ModelInformationCriteria>(t, rows, [](const ModelInformationCriteria& r) { return r.model; },
                                     {{{2, true}, [](const ModelInformationCriteria& r) { return r.loglik; }},
                                      {{2, false}, [](const ModelInformationCriteria& r) { return r.aic; }},
                                      {{2, false}, [](const ModelInformationCriteria& r) { return r.bic; }}});
  return t;
}

}  // namespace

Cell numeric_cell(double value, int decimals, double best) {
  std::string text;
  if (std::isnan(value))
    text = "NaN";
  else if (std::isinf(value))
    text = value > 0 ? "inf" : "-inf";
  else
    text = fmt::format("{:.{}f}", value, decimals);
  Cell cell(std::move(text));
  // The test uses the unrounded value: 0.48001 and 0.48002 both print as 0.4800 with four
  // decimals, yet only the better one is marked. Exact ties are all marked. An infinite value
  // stays unmarked even when it is the best, since inf minus inf is NaN and the comparison is then
  // false.
  if (std::abs(value - best) < 1e-12)
    cell.fg(platform::table::Color::Green).add_attribute(platform::table::Attribute::Bold);
  return cell;
}

std::array<Table, 6> build_model_comparison_tables(const ModelComparison& c) {
  Table ranking = new_table({"power", "rmse", "mae", "rmsle", "r2", "dev", "aic", "bic"});
  add_rows<TweedieRanking>(ranking, c.tweedie_cv_ranking,
                           [](const TweedieRanking& r) { return shortest_plain_decimal(r.power); },
                           {{{4, false}, [](const TweedieRanking& r) { return r.rmse; }},
                            {{4, false}, [](const TweedieRanking& r) { return r.mae; }},
                            {{4, false}, [](const TweedieRanking& r) { return r.rmsle; }},
                            {{4, true}, [](const TweedieRanking& r) { return r.r2; }},
                            {{4, false}, [](const TweedieRanking& r) { return r.deviance; }},
                            {{2, false}, [](const TweedieRanking& r) { return r.aic; }},
                            {{2, false}, [](const TweedieRanking& r) { return r.bic; }}});
  // format_model_comparison_tables reads this array by index, so the order here may change only
  // together with it.
  return {metrics_table(c.in_sample),
          criteria_table(c.information_criteria, "model"),
          criteria_table(c.tweedie_criteria, "power"),
          metrics_table(c.cross_validation),
          metrics_table(c.cv_ranking),
          std::move(ranking)};
}

ModelComparisonTables format_model_comparison_tables(const ModelComparison& comparison) {
  const auto t = build_model_comparison_tables(comparison);
  // The strings fill the struct by position: t[2] becomes tweedie_candidates and t[5]
  // tweedie_cv_ranking.
  return {t[0].render(), t[1].render(), t[2].render(), t[3].render(), t[4].render(), t[5].render()};
}

}  // namespace semicontinuous_models
