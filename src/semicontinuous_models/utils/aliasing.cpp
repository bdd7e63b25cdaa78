/*
 * Decides which design columns a fit can estimate, and carries results between the kept columns
 * and the full design. The selected rows are reduced to a small triangular factor, on which the
 * rank test runs; the index lists it yields then drive the helpers that shrink inputs, spread
 * results and mark aliased positions as NaN. The same reduction, applied to weighted rows, gives
 * the inverse information matrix and from it the sandwich covariance. Warnings go through a
 * per-thread record that scopes open and close, so a scope has to end on the thread that opened
 * it, inner before outer.
 */
#include "semicontinuous_models/utils/aliasing.hpp"

#include "platform/logging/logging.hpp"
#include "semicontinuous_models/utils/eigen_blocks.hpp"

#include <Eigen/QR>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace semicontinuous_models {

using detail::BlockReader;
using detail::kBlockRows;

namespace {

// The triangular factor of [top; bottom] (at most p rows), by an unpivoted Householder QR.
// X'X = R'R, so every column norm and projection the pivoting test needs is read from R.
Eigen::MatrixXd stacked_r(const Eigen::MatrixXd& top, const Eigen::Ref<const Eigen::MatrixXd>& bottom) {
  const Eigen::Index p = bottom.cols();
  Eigen::MatrixXd stacked(top.rows() + bottom.rows(), p);
  stacked.topRows(top.rows()) = top;
  stacked.bottomRows(bottom.rows()) = bottom;
  // The factor has min(rows, p) rows, so folding in block after block never grows it: a 5 x 5 top
  // and 1000 new rows of 5 columns give 5 x 5 again.
  const Eigen::Index m = std::min(stacked.rows(), p);
  if (stacked.rows() == 0) return Eigen::MatrixXd(0, p);
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
  Eigen::MatrixXd r = qr.matrixQR().topRows(m).triangularView<Eigen::Upper>();
  return r;
}

}  // namespace

DesignColumns all_design_columns(std::size_t p) {
  DesignColumns out;
  out.kept.resize(p);
  for (std::size_t j = 0; j < p; ++j) out.kept[j] = j;
  return out;
}

namespace {

// The triangular factor of the selected rows of x: one factor per fixed range of rows, merged in
// range order.
Eigen::MatrixXd triangular_factor(const Matrix& x, const RowSet& rows) {
  const auto ep = static_cast<Eigen::Index>(x.cols());
  std::vector<Eigen::MatrixXd> partial(detail::task_count(rows.size()));
  detail::for_each_task(rows.size(), [&](std::size_t t, std::size_t first, std::size_t last) {
    BlockReader reader(x, rows);
    // Zero rows but ep columns, so the first block can be stacked like the later ones.
    Eigen::MatrixXd r(0, ep);
    for (std::size_t s = first; s < last; s += kBlockRows) {
      const std::size_t e = std::min(last, s + kBlockRows);
      r = stacked_r(r, reader.block(s, e));
    }
    // Stored by task number, not by order of completion, which keeps the merge below the same
    // whichever task ends first.
    partial[t] = std::move(r);
  });
  Eigen::MatrixXd a(0, ep);
  for (const auto& r : partial) a = stacked_r(a, r);
  return a;
}

// dqrdc2's test over the columns of `a` (any matrix whose cross-product is that of the design's
// columns) in their order: whether each is aliased. Householder reflections are formed from kept
// columns only.
std::vector<bool> aliased_in_order(Eigen::MatrixXd a, double tolerance) {
  // The matrix is taken by value because the reflections overwrite it.
  const Eigen::Index ep = a.cols();
  const Eigen::Index m = a.rows();
  // Both the number of columns kept so far and the row where the next kept column gets its pivot.
  Eigen::Index rank = 0;
  std::vector<bool> out(static_cast<std::size_t>(ep), false);
  // The column norms before any reflection (a zero column compares against 1, as in dqrdc2).
  std::vector<double> original(static_cast<std::size_t>(ep));
  for (Eigen::Index j = 0; j < ep; ++j) {
    const double norm = a.col(j).norm();
    // With 0 as the reference, a zero column would pass the test below as 0 >= 0 and be kept.
    original[static_cast<std::size_t>(j)] = norm == 0.0 ? 1.0 : norm;
  }
  for (Eigen::Index j = 0; j < ep; ++j) {
    // After the reflections of the kept columns, the entries from row rank down are the part of
    // column j that those columns do not explain. For columns (1, 0) and (2, 0) the second has
    // residual 0 against a norm of 2, so it is aliased.
    const double residual = rank < m ? a.col(j).segment(rank, m - rank).norm() : 0.0;
    // The negated comparison also marks a column with a NaN residual as aliased. Once rank reaches
    // m no row is left for another independent column.
    if (rank >= m || !(residual >= tolerance * original[static_cast<std::size_t>(j)])) {
      out[static_cast<std::size_t>(j)] = true;
      // An aliased column uses up no row: rank stays, and the later columns are not reflected by
      // it.
      continue;
    }
    // Reflect rows rank.. of the later columns so that column j is eliminated below rank.
    if (j + 1 < ep && rank + 1 < m) {
      Eigen::VectorXd essential(m - rank - 1);
      double tau = 0.0, beta = 0.0;
      a.col(j).segment(rank, m - rank).makeHouseholder(essential, tau, beta);
      Eigen::VectorXd workspace(ep - j - 1);
      // Column j itself is not updated, as it is not read again. With a single row left the step
      // is skipped, since there is nothing below the pivot to eliminate.
      a.block(rank, j + 1, m - rank, ep - j - 1).applyHouseholderOnTheLeft(essential, tau, workspace.data());
    }
    ++rank;
  }
  return out;
}

}  // namespace

DesignColumns find_aliased_columns(const Matrix& x, const RowSet& rows, double tolerance) {
  const std::vector<bool> aliased = aliased_in_order(triangular_factor(x, rows), tolerance);
  DesignColumns out;
  for (std::size_t j = 0; j < aliased.size(); ++j) (aliased[j] ? out.aliased : out.kept).push_back(j);
  return out;
}

std::vector<std::size_t> columns_in_span_of_others(const Matrix& x, const RowSet& rows,
                                                   std::span<const std::size_t> columns, double tolerance) {
  // The data are read once; the k reorderings below work on this small factor, whose permuted
  // columns keep the cross-products of the permuted design.
  const Eigen::MatrixXd a = triangular_factor(x, rows);
  const auto k = static_cast<Eigen::Index>(columns.size());
  std::vector<std::size_t> out;
  Eigen::MatrixXd ordered(a.rows(), k);
  for (Eigen::Index j = 0; j < k; ++j) {
    // The other columns first, then column j: j is aliased exactly when it lies in their span.
    Eigen::Index at = 0;
    for (Eigen::Index c = 0; c < k; ++c)
      if (c != j) ordered.col(at++) = a.col(static_cast<Eigen::Index>(columns[static_cast<std::size_t>(c)]));
    ordered.col(k - 1) = a.col(static_cast<Eigen::Index>(columns[static_cast<std::size_t>(j)]));
    // Just the verdict on the last column counts; aliasing among the others does not change their
    // span. If columns 1 and 2 are equal, both are returned here, whereas find_aliased_columns
    // reports 2 alone.
    if (aliased_in_order(ordered, tolerance).back()) out.push_back(columns[static_cast<std::size_t>(j)]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Matrix kept_block(const Matrix& square, const DesignColumns& columns) {
  const std::size_t k = columns.kept.size();
  Matrix out(k, k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < k; ++r) out(r, c) = square(columns.kept[r], columns.kept[c]);
  return out;
}

std::vector<double> kept_entries(std::span<const double> values, const DesignColumns& columns) {
  std::vector<double> out;
  out.reserve(columns.kept.size());
  for (std::size_t j : columns.kept) out.push_back(values[j]);
  return out;
}

std::vector<double> spread_kept(std::span<const double> kept_values, const DesignColumns& columns, double fill) {
  std::vector<double> out(columns.count(), fill);
  // With kept = {0, 2}, aliased = {1}, values {5, 7} and fill 0 the result is {5, 0, 7}. The two
  // lists together must cover the positions 0 to count() - 1.
  for (std::size_t i = 0; i < columns.kept.size(); ++i) out[columns.kept[i]] = kept_values[i];
  return out;
}

Matrix spread_kept_block(const Matrix& block, const DesignColumns& columns) {
  const std::size_t p = columns.count();
  Matrix out(p, p, std::numeric_limits<double>::quiet_NaN());
  const std::size_t k = columns.kept.size();
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < k; ++r) out(columns.kept[r], columns.kept[c]) = block(r, c);
  return out;
}

Matrix reported_coefficients(const Matrix& working, const DesignColumns& columns) {
  Matrix out = working;
  for (std::size_t j : columns.aliased) out[j] = std::numeric_limits<double>::quiet_NaN();
  return out;
}

Matrix reported_standard_errors(const Matrix& covariance, const DesignColumns& columns) {
  // The covariance must already be full size, because the aliased indices are design positions,
  // not positions in the kept block.
  Matrix out = standard_errors_from_covariance(covariance);
  for (std::size_t j : columns.aliased) out[j] = std::numeric_limits<double>::quiet_NaN();
  return out;
}

std::vector<double> coefficients_for_prediction(std::span<const double> coefficients) {
  std::vector<double> out(coefficients.begin(), coefficients.end());
  for (double& v : out)
    if (std::isnan(v)) v = 0.0;
  return out;
}

std::string aliased_column_list(std::span<const std::size_t> columns, std::span<const std::string> names) {
  std::string out;
  for (std::size_t j : columns) {
    if (!out.empty()) out += ", ";
    // Names may be fewer than columns: columns {1, 4} with names {a, b} give "b, column 4".
    if (j < names.size()) {
      out += names[j];
    } else {
      out += "column " + std::to_string(j);
    }
  }
  return out;
}

namespace {

// The warning scope of the calling thread.
struct WarningRecord {
  int depth = 0;
  bool silent = false;
  std::unordered_set<std::string> logged;
};
// Per thread, so a scope has no effect on warnings raised by other threads.
thread_local WarningRecord warning_record;

}  // namespace

AliasedWarningScope::AliasedWarningScope(bool silent) : was_silent_(warning_record.silent) {
  ++warning_record.depth;
  // An inner scope can add silence but not lift it; the previous state is restored when it ends.
  warning_record.silent = warning_record.silent || silent;
}

AliasedWarningScope::~AliasedWarningScope() {
  warning_record.silent = was_silent_;
  // Inner scopes leave the record alone; after the outermost one ends, the same text can be logged
  // again.
  if (--warning_record.depth == 0) warning_record.logged.clear();
}

namespace {

// A fit warning, logged once within an AliasedWarningScope (the callers skip a silent one).
void warn_fit(const std::string& text) {
  // The full text is the key, so the same fit with other columns still warns. Outside a scope
  // nothing is recorded and each call logs.
  if (warning_record.depth > 0 && !warning_record.logged.insert(text).second) return;
  platform::logging::warn("semicontinuous_models::fits", "{}", text);
}

}  // namespace

void warn_aliased_columns(std::string_view fit, std::string_view detail) {
  // Returning before warn_fit keeps the text out of the record, so an enclosing scope that is not
  // silent can still log it later.
  if (warning_record.silent) return;
  warn_fit(fmt::format("{} fit: aliased design columns left out ({}); their estimates and standard errors are NaN",
                       fit, detail));
}

void warn_separated_columns(std::string_view fit, std::string_view detail) {
  if (warning_record.silent) return;
  warn_fit(fmt::format(
      "{} fit: the logit part has no finite maximum (separation) in the design columns {}; their standard errors "
      "are NaN and their estimates are no maxima, but a point along the separating direction",
      fit, detail));
}

void warn_separation_undecided(std::string_view reason) {
  if (warning_record.silent) return;
  warn_fit(fmt::format(
      "logit part: the separation check could not decide ({}); the estimates are those the fit ended at and may lie "
      "along a separating direction",
      reason));
}

std::optional<Matrix> inverse_information_by_qr(const Matrix& x, const RowSet& rows, std::span<const double> w,
                                                double penalty, bool exclude_intercept, const DesignColumns& columns) {
  const auto& kept = columns.kept;
  const auto k = static_cast<Eigen::Index>(kept.size());
  // One triangular factor per fixed range of rows, merged in range order (as for the aliasing
  // test), of the kept columns scaled row by row by √w.
  std::vector<Eigen::MatrixXd> partial(detail::task_count(rows.size()));
  detail::for_each_task(rows.size(), [&](std::size_t t, std::size_t first, std::size_t last) {
    BlockReader reader(x, rows);
    Eigen::MatrixXd r(0, k);
    Eigen::MatrixXd weighted;
    Eigen::VectorXd root;
    for (std::size_t s = first; s < last; s += kBlockRows) {
      const std::size_t e = std::min(last, s + kBlockRows);
      const auto len = static_cast<Eigen::Index>(e - s);
      const auto block = reader.block(s, e);
      root.resize(len);
      // Weights are looked up by position in the selection, not by row number in x.
      for (Eigen::Index i = 0; i < len; ++i) root(i) = w.empty() ? 1.0 : std::sqrt(w[s + static_cast<std::size_t>(i)]);
      weighted.resize(len, k);
      for (Eigen::Index c = 0; c < k; ++c)
        weighted.col(c) = block.col(static_cast<Eigen::Index>(kept[static_cast<std::size_t>(c)])).cwiseProduct(root);
      r = stacked_r(r, weighted);
    }
    partial[t] = std::move(r);
  });
  Eigen::MatrixXd a(0, k);
  for (const auto& r : partial) a = stacked_r(a, r);
  if (penalty > 0.0) {
    // A diagonal entry √penalty adds penalty to that diagonal entry of R'R: a penalty of 4 gives
    // the entry 2 and adds 4. The intercept is recognised by its design index 0, not by its place
    // among the kept columns, and its zero row adds nothing.
    Eigen::MatrixXd ridge = Eigen::MatrixXd::Zero(k, k);
    for (Eigen::Index c = 0; c < k; ++c)
      if (!(exclude_intercept && kept[static_cast<std::size_t>(c)] == 0)) ridge(c, c) = std::sqrt(penalty);
    a = stacked_r(a, ridge);
  }
  // Fewer rows than columns means a singular matrix, such as 3 rows for 5 columns. A positive
  // penalty contributes k rows, so this exit is then not taken.
  if (a.rows() < k) return std::nullopt;
  const Eigen::MatrixXd r = a.topRows(k).triangularView<Eigen::Upper>();
  for (Eigen::Index j = 0; j < k; ++j)
    if (!(std::abs(r(j, j)) > 0.0) || !std::isfinite(r(j, j))) return std::nullopt;
  const Eigen::MatrixXd r_inverse = r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(k, k));
  Matrix out(kept.size(), kept.size());
  detail::map(out) = r_inverse * r_inverse.transpose();
  // A tiny but nonzero diagonal passes the check above and can still overflow in the inverse or
  // its product.
  if (!matrix_is_finite(out)) return std::nullopt;
  return out;
}

Matrix sandwich_from_inverse(const Matrix& inverse_information, const Matrix& meat) {
  Matrix out(inverse_information.rows(), inverse_information.cols());
  const auto b = detail::map(inverse_information);
  // The inverse information is symmetric, so the right factor needs no transpose. Both matrices
  // must list the kept columns in the same order.
  detail::map(out) = b * detail::map(meat) * b;
  return out;
}

}  // namespace semicontinuous_models
