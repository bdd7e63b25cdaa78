/*
 * Turns the cost table into the dense design, outcome vector and cluster ids that the model fits
 * take. prepare_model_input first walks the rows in key order and drops those whose outcome is not
 * finite, then makes a second pass over the kept row views to number the clusters and fill the
 * design. Outcomes, views, design rows and cluster ids share one index, so row i means the same
 * person-year in each of them. The row contexts are views into the table, which has to outlive the
 * result.
 */
#include "analysis_core/modeling/inputs.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>

namespace analysis_core {

namespace sm = semicontinuous_models;

namespace {

// The total of the row's cost cells (those it has a value under), or its value under the
// outcome column (0 without one).
double outcome_of(const PersonYearCostRowView& row, std::optional<std::size_t> column, bool column_given) {
  // A column name that was asked for but not found gives 0 for the row and not the total, so an
  // unknown name leads to an all-zero outcome and not to an error.
  if (column_given) return column && row.has_cost(*column) ? row.costs[*column] : 0.0;
  double total = 0.0;
  for (std::size_t c = 0; c < row.costs.size(); ++c)
    if (row.has_cost(c)) total += row.costs[c];
  return total;
}

auto key_of(const PersonYearCostRowView& r) {
  return std::tuple(r.group_id(), r.exposure_group, r.index_person_id(), r.person_id(), r.year);
}

}  // namespace

std::vector<std::size_t> rows_in_key_order(const ModelReadyCostTable& rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](std::size_t a, std::size_t b) { return key_of(rows[a]) < key_of(rows[b]); };
  // The check spares a sort when the table is already in order. The stable sort leaves rows with
  // equal keys in table order, so ties also come out the same way on each run.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::stable_sort(order.begin(), order.end(), before);
  return order;
}

PreparedModelInput prepare_model_input(const ModelReadyCostTable& rows, const study_config::PipelineConfig& config,
                                       std::optional<std::string_view> outcome_column) {
  PreparedModelInput out;
  const DesignLevels levels = collect_design_levels(rows, config);
  out.feature_names = build_feature_names(levels);
  const std::size_t p = out.feature_names.size();

  std::optional<std::string> cluster_column;
  if (config.models.cluster) cluster_column = platform::text::to_ascii_lower(*config.models.cluster);

  std::optional<std::size_t> column;
  if (outcome_column) {
    const auto& names = rows.cost_columns();
    const auto it = std::find(names.begin(), names.end(), *outcome_column);
    if (it != names.end()) column = static_cast<std::size_t>(it - names.begin());
  }
  // Outcomes first, so the design is allocated once at its final size.
  std::vector<double> outcomes;
  std::vector<PersonYearCostRowView> used;
  outcomes.reserve(rows.size());
  used.reserve(rows.size());
  std::uint64_t skipped = 0;
  for (const std::size_t i : rows_in_key_order(rows)) {
    const PersonYearCostRowView row = rows[i];
    const double y = outcome_of(row, column, outcome_column.has_value());
    // One NaN or infinite cell makes the whole total non-finite, and so does a sum that overflows.
    // The row is dropped before the design is sized, so no gap is left in it.
    if (!std::isfinite(y)) {
      ++skipped;
      continue;
    }
    outcomes.push_back(y);
    used.push_back(row);
  }
  const std::size_t n = used.size();

  sm::Matrix x(n, p);
  std::vector<double> design_row(p);
  std::vector<std::uint64_t> cluster_ids;
  std::unordered_map<std::string_view, std::uint64_t> cluster_of;
  std::uint64_t next_cluster_id = 1;
  std::uint64_t missing_clusters = 0;
  // Ids start at 1 and stay at the largest value instead of wrapping round to 0.
  auto take_id = [&] {
    const std::uint64_t id = next_cluster_id;
    if (next_cluster_id != std::numeric_limits<std::uint64_t>::max()) ++next_cluster_id;
    return id;
  };
  if (cluster_column) cluster_ids.reserve(n);
  out.row_contexts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PersonYearCostRowView& row = used[i];
    if (cluster_column) {
      const auto value = cluster_value_for_record(row, *cluster_column);
      // A row without a cluster value gets an id of its own, so such rows are not lumped into one
      // large cluster. Values A, none, A, B give the ids 1, 2, 1, 3.
      if (!value) {
        ++missing_clusters;
        cluster_ids.push_back(take_id());
      } else if (const auto it = cluster_of.find(*value); it != cluster_of.end()) {
        cluster_ids.push_back(it->second);
      } else {
        const std::uint64_t id = take_id();
        cluster_of.emplace(*value, id);
        cluster_ids.push_back(id);
      }
    }
    // One buffer serves all rows, so an entry that write_design_row left unset would carry the
    // value of the row before.
    write_design_row(levels, row, design_row);
    for (std::size_t j = 0; j < p; ++j) x(i, j) = design_row[j];
    out.row_contexts.emplace_back(row);
  }

  if (skipped > 0) out.notes.push_back(fmt::format("Skipped {} rows with non-finite total costs.", skipped));
  if (missing_clusters > 0)
    out.notes.push_back(
        fmt::format("{} rows missing cluster values; assigned singleton cluster ids.", missing_clusters));
  if (!cluster_column) out.notes.emplace_back("No clustering applied to the model fit.");
  if (n > 0) {
    std::uint64_t zeros = 0, nonpositive = 0;
    double lo = outcomes[0], hi = outcomes[0];
    for (double y : outcomes) {
      if (y == 0.0) ++zeros;
      if (y <= 0.0) ++nonpositive;
      lo = std::fmin(lo, y);
      hi = std::fmax(hi, y);
    }
    if (zeros == 0) {
      out.notes.emplace_back("All outcomes are positive; two-part may be unnecessary.");
    } else if (zeros == n) {
      out.notes.emplace_back("All outcomes are zero; model fits are not meaningful.");
    }
    if (nonpositive > 0)
      out.notes.push_back(
          fmt::format("Found {} non-positive outcomes; lognormal is invalid for these rows.", nonpositive));
    out.notes.push_back(fmt::format("Outcome range: min={:.4f}, max={:.4f}, zero_count={}", lo, hi, zeros));
  }

  out.rows_used = n;
  out.rows_skipped = rows.size() > n ? rows.size() - n : 0;
  out.model_input.design = std::move(x);
  out.model_input.outcome = sm::Matrix::column(std::move(outcomes));
  out.model_input.column_names = out.feature_names;
  // The ids are empty when no cluster column is configured or no row was kept; the input then goes
  // out without labels.
  if (!cluster_ids.empty()) {
    out.model_input = sm::model_input_with_cluster_labels(std::move(out.model_input), std::move(cluster_ids));
  }
  return out;
}

}  // namespace analysis_core
