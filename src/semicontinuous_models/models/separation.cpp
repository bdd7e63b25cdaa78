#include "semicontinuous_models/models/separation.hpp"

#include "platform/lp/lp.hpp"
#include "semicontinuous_models/utils/eigen_blocks.hpp"
#include "semicontinuous_models/utils/stop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace semicontinuous_models {

namespace {

// A row's value s_i·x_i·b above kStrict fits it strictly; below −kStrict it violates the cone.
// The columns are scaled to a largest absolute value of 1 and b lies in [−1, 1], so a separating
// direction moves its rows by amounts of order 1, while the solver keeps its constraints to 1e-7.
constexpr double kStrict = 1e-6;
// Rows added to the working set per solve: a vertex has at most k active constraints.
constexpr std::size_t kMinAdded = 64;
// Bounds that keep a pathological design from running on: each solve adds a violated row, each
// round a separated one.
constexpr int kMaxSolves = 200;
constexpr int kMaxRounds = 200;

struct Scaled {
  std::vector<std::size_t> kept;  // design columns
  std::vector<double> scale;      // per kept column, its largest absolute value (1 for a zero column)
};

Scaled scaled_columns(const Matrix& x, const RowSet& rows, const DesignColumns& columns) {
  Scaled out{columns.kept, std::vector<double>(columns.kept.size(), 0.0)};
  for (std::size_t c = 0; c < out.kept.size(); ++c) {
    const auto column = x.col(out.kept[c]);
    double m = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) m = std::fmax(m, std::abs(column[rows[i]]));
    out.scale[c] = m > 0.0 ? m : 1.0;
  }
  return out;
}

// s_i·x_i·b for every selected row, b in scaled coordinates over the kept columns.
std::vector<double> signed_values(const Matrix& x, const RowSet& rows, std::span<const double> sign, const Scaled& s,
                                  std::span<const double> b) {
  std::vector<double> beta(x.cols(), 0.0);
  for (std::size_t c = 0; c < s.kept.size(); ++c) beta[s.kept[c]] = b[c] / s.scale[c];
  std::vector<double> m = linear_predictor(x, rows, beta);
  parallel_for_rows(m.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) m[i] *= sign[i];
  });
  return m;
}

// Σ s_i·x_i over the rows whose weight is 1 (0 leaves a row out), in scaled coordinates; added in
// fixed row ranges in order, so the sum does not depend on the thread count.
std::vector<double> signed_column_sums(const Matrix& x, const RowSet& rows, std::span<const double> sign,
                                       std::span<const unsigned char> left_out, const Scaled& s) {
  const auto p = static_cast<Eigen::Index>(x.cols());
  std::vector<Eigen::VectorXd> partial(detail::task_count(rows.size()), Eigen::VectorXd::Zero(p));
  detail::for_each_task(rows.size(), [&](std::size_t t, std::size_t first, std::size_t last) {
    detail::BlockReader reader(x, rows);
    Eigen::VectorXd v;
    for (std::size_t b = first; b < last; b += detail::kBlockRows) {
      const std::size_t e = std::min(last, b + detail::kBlockRows);
      v.resize(static_cast<Eigen::Index>(e - b));
      for (std::size_t i = b; i < e; ++i) v[static_cast<Eigen::Index>(i - b)] = left_out[i] ? 0.0 : sign[i];
      partial[t] += reader.block(b, e).transpose() * v;
    }
  });
  Eigen::VectorXd total = Eigen::VectorXd::Zero(p);
  for (const auto& v : partial) total += v;
  std::vector<double> out(s.kept.size());
  for (std::size_t c = 0; c < s.kept.size(); ++c) out[c] = total[static_cast<Eigen::Index>(s.kept[c])] / s.scale[c];
  return out;
}

// The row's signed, scaled values over the kept columns: its constraint, and the key that tells
// equal rows apart.
std::vector<double> signed_row(const Matrix& x, std::size_t row, double sign, const Scaled& s) {
  std::vector<double> out(s.kept.size());
  for (std::size_t c = 0; c < s.kept.size(); ++c) out[c] = sign * x(row, s.kept[c]) / s.scale[c];
  return out;
}

}  // namespace

std::expected<LogitSeparation, SeparationCheckError> find_logit_separation(const Matrix& x, const RowSet& rows,
                                                                           std::span<const double> indicator,
                                                                           const DesignColumns& columns) {
  const std::size_t n = rows.size();
  LogitSeparation out;
  out.separated_rows.assign(n, 0);
  out.direction.assign(x.cols(), 0.0);
  const Scaled s = scaled_columns(x, rows, columns);
  const std::size_t k = s.kept.size();
  if (n == 0 || k == 0) return out;
  std::vector<double> sign(n);
  for (std::size_t i = 0; i < n; ++i) sign[i] = indicator[i] > 0.0 ? 1.0 : -1.0;

  platform::lp::Problem problem;
  problem.integer = false;
  problem.lower.assign(k, -1.0);
  problem.upper.assign(k, 1.0);
  std::set<std::vector<double>> working;  // the rows' constraints in the working set
  std::vector<double> total(k, 0.0);      // the sum of the rounds' directions
  bool any = false;

  for (int round = 0;; ++round) {
    if (round == kMaxRounds)
      return std::unexpected(SeparationCheckError{fmt::format("no end after {} rounds", kMaxRounds)});
    const std::vector<double> c = signed_column_sums(x, rows, sign, out.separated_rows, s);
    std::vector<platform::lp::Term> objective;
    for (std::size_t j = 0; j < k; ++j)
      if (c[j] != 0.0) objective.push_back({j, c[j]});
    std::vector<double> b;
    std::vector<double> m;
    for (int solve = 0;; ++solve) {
      if (stop_requested()) return std::unexpected(SeparationCheckError{"stopped"});
      if (solve == kMaxSolves) {
        return std::unexpected(
            SeparationCheckError{fmt::format("the working set did not settle in {} solves", kMaxSolves)});
      }
      auto best = platform::lp::maximum(problem, objective);
      if (!best) return std::unexpected(SeparationCheckError{best.error().to_string()});
      b = std::move(best->point);
      m = signed_values(x, rows, sign, s, b);
      // The most violated rows first (ties by position), each pattern of values once.
      std::vector<std::pair<double, std::size_t>> violated;
      for (std::size_t i = 0; i < n; ++i)
        if (m[i] < -kStrict) violated.emplace_back(m[i], i);
      if (violated.empty()) break;
      const std::size_t wanted = std::max(kMinAdded, 4 * k);
      const std::size_t looked = std::min(violated.size(), 16 * wanted);
      std::partial_sort(violated.begin(), violated.begin() + static_cast<std::ptrdiff_t>(looked), violated.end());
      std::size_t added = 0;
      for (std::size_t v = 0; v < looked && added < wanted; ++v) {
        const std::size_t i = violated[v].second;
        auto row = signed_row(x, rows[i], sign[i], s);
        if (!working.insert(row).second) continue;
        platform::lp::Constraint constraint{{}, 0.0, platform::lp::kInfinity};
        for (std::size_t j = 0; j < k; ++j)
          if (row[j] != 0.0) constraint.terms.push_back({j, row[j]});
        problem.constraints.push_back(std::move(constraint));
        ++added;
      }
    }
    // The rows this direction fits strictly and no earlier one did.
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (out.separated_rows[i] || !(m[i] > kStrict)) continue;
      out.separated_rows[i] = 1;
      found = true;
    }
    if (!found) break;
    any = true;
    for (std::size_t j = 0; j < k; ++j) total[j] += b[j];
  }
  if (!any) return out;

  // Over the rows no direction fits strictly, a column that is a combination of the others has no
  // finite estimate; so has any column the directions found move (the same ones, up to rounding).
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < n; ++i)
    if (!out.separated_rows[i]) rest.push_back(rows[i]);
  std::vector<std::size_t> named = columns_in_span_of_others(x, RowSet::list(rest), s.kept);
  for (std::size_t c = 0; c < k; ++c)
    if (std::abs(total[c]) > kStrict) named.push_back(s.kept[c]);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  // A finite column's share of the direction is 0 but for the solver's rounding.
  for (std::size_t c = 0; c < k; ++c)
    if (std::binary_search(named.begin(), named.end(), s.kept[c])) out.direction[s.kept[c]] = total[c] / s.scale[c];
  out.columns = std::move(named);
  return out;
}

}  // namespace semicontinuous_models
