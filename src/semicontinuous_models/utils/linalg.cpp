/*
 * Computes linear predictors, weighted Gram matrices and cluster score sums over selected rows of
 * a design, solves dense systems, and builds row lists and diagonal penalties. In the row kernels
 * a task makes its own BlockReader and writes only its own slot or output range, so no locks are
 * needed; the calling thread then adds the slots in index order. Symmetric results are accumulated
 * in the lower triangle and mirrored once at the end. robust_score_meat chooses between the
 * cluster sums and a Gram matrix of squared scores. The LU solve runs on the calling thread and
 * uses matrix_is_finite to detect failure.
 */
#include "semicontinuous_models/utils/linalg.hpp"

#include "semicontinuous_models/utils/eigen_blocks.hpp"

#include <cassert>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace semicontinuous_models {

using detail::BlockReader;
using detail::kBlockRows;

void parallel_for_rows(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  // Element-wise work: any split gives the same result, so the pool may choose it.
  constexpr std::size_t kGrain = 1024;
  // Up to 1024 rows run inline on the calling thread, and an empty range never calls fn.
  if (count <= kGrain) {
    if (count > 0) fn(0, count);
    return;
  }
  // Calls to fn may overlap in time, so fn must write only to the rows of its own range.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}

double parallel_sum(std::size_t count, const std::function<double(std::size_t, std::size_t)>& range_sum) {
  // One slot per task of 16384 positions: a count of 40000 gives three, the last covering 32768 to
  // 40000. A count of 0 gives no slots and the sum 0.
  std::vector<double> partial(detail::task_count(count), 0.0);
  detail::for_each_task(
      count, [&](std::size_t t, std::size_t first, std::size_t last) { partial[t] = range_sum(first, last); });
  // Floating-point addition is not associative, so the slots are added serially by index and not
  // as tasks finish.
  double total = 0.0;
  for (double v : partial) total += v;
  return total;
}

namespace {

// Fills out[first, last); out is indexed by absolute position, so callers pass the start of the
// whole vector, not of the range.
void predictor_range(BlockReader& reader, std::span<const double> beta, std::size_t first, std::size_t last,
                     double* out) {
  const Eigen::Map<const Eigen::VectorXd> b(beta.data(), static_cast<Eigen::Index>(beta.size()));
  for (std::size_t s = first; s < last; s += kBlockRows) {
    const std::size_t e = std::min(last, s + kBlockRows);
    // noalias lets Eigen write straight into out without a temporary, which requires that out
    // overlaps neither the design nor beta. A gathered block lives in the reader's buffer and is
    // valid only until the next block call.
    Eigen::Map<Eigen::VectorXd>(out + s, static_cast<Eigen::Index>(e - s)).noalias() = reader.block(s, e) * b;
  }
}

}  // namespace

std::vector<double> linear_predictor(const Matrix& x, const RowSet& rows, std::span<const double> beta) {
  assert(beta.size() == x.cols());
  std::vector<double> eta(rows.size(), 0.0);
  if (x.cols() == 0) return eta;
  detail::for_each_task(rows.size(), [&](std::size_t, std::size_t first, std::size_t last) {
    // The reader's gather buffer is overwritten by each block, so a reader shared between tasks
    // would race.
    BlockReader reader(x, rows);
    predictor_range(reader, beta, first, last, eta.data());
  });
  return eta;
}

void linear_predictor_rows(const Matrix& x, std::span<const double> beta, std::size_t first, std::size_t last,
                           std::span<double> out) {
  assert(beta.size() == x.cols() && out.size() >= last);
  if (x.cols() == 0) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(last), 0.0);
    return;
  }
  // The reader keeps a reference to the row set, so it needs a named object that outlives it; a
  // temporary would dangle.
  const RowSet all = RowSet::all(x.rows());
  BlockReader reader(x, all);
  predictor_range(reader, beta, first, last, out.data());
}

// Each task builds a partial Gram matrix and right-hand side block by block, and the partials are
// summed afterwards. w, and z when given, need an entry for every selection position.
CrossProducts weighted_cross_products(const Matrix& x, const RowSet& rows, std::span<const double> w,
                                      std::span<const double> z) {
  const std::size_t p = x.cols();
  const auto ep = static_cast<Eigen::Index>(p);
  const bool with_rhs = !z.empty();
  const std::size_t tasks = detail::task_count(rows.size());
  std::vector<Eigen::MatrixXd> grams(tasks);
  std::vector<Eigen::VectorXd> rhss(tasks);
  detail::for_each_task(rows.size(), [&](std::size_t t, std::size_t first, std::size_t last) {
    BlockReader reader(x, rows);
    Eigen::MatrixXd g = Eigen::MatrixXd::Zero(ep, ep);
    Eigen::VectorXd r = Eigen::VectorXd::Zero(ep);
    Eigen::MatrixXd scaled;
    Eigen::VectorXd wz, root;
    for (std::size_t s = first; s < last; s += kBlockRows) {
      const std::size_t e = std::min(last, s + kBlockRows);
      const auto len = static_cast<Eigen::Index>(e - s);
      const auto xb = reader.block(s, e);
      const Eigen::Map<const Eigen::VectorXd> wb(w.data() + s, len);
      // The square root needs weights of at least 0. One negative or NaN weight fails the test and
      // sends the whole block to the general product.
      if ((wb.array() >= 0.0).all()) {
        // Symmetric rank-k update with sqrt(w)·X: half the work of a general product.
        root = wb.cwiseSqrt();
        // A weight of 4 scales its row by 2, and the product of the scaled row with itself brings
        // the 4 back.
        scaled = root.asDiagonal() * xb;
        g.selfadjointView<Eigen::Lower>().rankUpdate(scaled.transpose());
      } else {
        scaled = wb.asDiagonal() * xb;
        // This fills both triangles while the other branch fills only the lower one, so after
        // mixed blocks only the lower triangle of g is complete.
        g.noalias() += xb.transpose() * scaled;
      }
      if (with_rhs) {
        wz = wb.cwiseProduct(Eigen::Map<const Eigen::VectorXd>(z.data() + s, len));
        r.noalias() += xb.transpose() * wz;
      }
    }
    grams[t] = std::move(g);
    rhss[t] = std::move(r);
  });
  CrossProducts out{Matrix(p, p), std::vector<double>(with_rhs ? p : 0, 0.0)};
  // g maps the storage of out.gram, so adding to it writes the result directly.
  auto g = detail::map(out.gram);
  for (std::size_t t = 0; t < tasks; ++t) {
    g += grams[t];
    if (with_rhs)
      for (std::size_t k = 0; k < p; ++k) out.rhs[k] += rhss[t][static_cast<Eigen::Index>(k)];
  }
  // Copies the lower triangle over the upper one, replacing whatever partial sums the general
  // branch left there.
  for (std::size_t c = 0; c < p; ++c)
    for (std::size_t r = 0; r < c; ++r) out.gram(r, c) = out.gram(c, r);
  return out;
}

Matrix weighted_gram(const Matrix& x, const Matrix& w) {
  return weighted_cross_products(x, RowSet::all(x.rows()), w.values()).gram;
}

ClusterMeat cluster_score_meat(const Matrix& x, const RowSet& rows, std::span<const double> u,
                               std::span<const std::uint64_t> labels) {
  const std::size_t p = x.cols();
  const std::size_t count = rows.size();
  // Dense cluster numbers in order of first appearance, then the positions grouped by
  // cluster (a counting sort), so each cluster's score sum is formed in one run and the
  // result does not depend on hashing.
  std::unordered_map<std::uint64_t, std::uint32_t> ids;
  // Only a starting guess of about two rows per cluster; the map grows if there are more labels.
  ids.reserve(count / 2 + 1);
  std::vector<std::uint32_t> id_of(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The size is read before the insertion, so a new label gets the next free number and a known
    // one keeps its own: labels 7, 3, 7 become 0, 1, 0.
    const auto [it, inserted] = ids.try_emplace(labels[i], static_cast<std::uint32_t>(ids.size()));
    id_of[i] = it->second;
  }
  const std::size_t clusters = ids.size();
  // Counts are stored one place to the right so that the running sum turns them into start
  // offsets. Numbers 0, 1, 0 give 0, 2, 1 and then 0, 2, 3: cluster 0 owns places 0 and 1, cluster
  // 1 owns place 2.
  std::vector<std::size_t> start(clusters + 1, 0);
  for (auto id : id_of) ++start[id + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::size_t> order(count);
  {
    // A copy is advanced because start is still needed to bound the clusters below. Positions stay
    // ascending within a cluster.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < count; ++i) order[next[id_of[i]]++] = i;
  }
  // Fixed groups of clusters, each with its own partial meat, added in group order.
  constexpr std::size_t kBatch = 256;
  constexpr std::size_t kGroup = kBatch * 16;
  const std::size_t groups = (clusters + kGroup - 1) / kGroup;
  std::vector<Eigen::MatrixXd> partial(groups);
  const std::size_t n = x.rows();
  auto run_group = [&](std::size_t g) {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
    Eigen::MatrixXd batch(static_cast<Eigen::Index>(kBatch), static_cast<Eigen::Index>(p));
    std::size_t filled = 0;
    const std::size_t last = std::min(clusters, (g + 1) * kGroup);
    for (std::size_t c = g * kGroup; c < last; ++c) {
      for (std::size_t k = 0; k < p; ++k) {
        double s = 0.0;
        const double* col = x.data() + k * n;
        // order gives a selection position, which indexes u directly but must pass through rows to
        // reach the design row.
        for (std::size_t j = start[c]; j < start[c + 1]; ++j) s += u[order[j]] * col[rows[order[j]]];
        batch(static_cast<Eigen::Index>(filled), static_cast<Eigen::Index>(k)) = s;
      }
      // Flushes a full batch or the group's last one. With 300 clusters the flushes hold 256 and
      // 44 rows; topRows keeps out stale rows of the earlier batch.
      if (++filled == kBatch || c + 1 == last) {
        m.selfadjointView<Eigen::Lower>().rankUpdate(batch.topRows(static_cast<Eigen::Index>(filled)).transpose());
        filled = 0;
      }
    }
    partial[g] = std::move(m);
  };
  if (groups <= 1) {
    if (groups == 1) run_group(0);
  } else {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, groups, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t g = r.begin(); g != r.end(); ++g) run_group(g);
        },
        tbb::simple_partitioner());
  }
  Eigen::MatrixXd meat = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(p));
  for (const auto& m : partial) meat += m;
  ClusterMeat out{Matrix(p, p), clusters};
  // The rank updates touched only the lower triangle, so each entry is written to both places.
  for (std::size_t c = 0; c < p; ++c)
    for (std::size_t r = c; r < p; ++r) {
      const double v = meat(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
      out.meat(r, c) = v;
      out.meat(c, r) = v;
    }
  return out;
}

ClusterMeat robust_score_meat(const Matrix& x, const RowSet& rows, std::span<const double> u,
                              std::optional<std::span<const std::uint64_t>> labels) {
  if (labels) return cluster_score_meat(x, rows, u, *labels);
  // Squares serve as weights, so blocks without NaN take the cheaper symmetric path of
  // weighted_cross_products.
  std::vector<double> squares(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) squares[i] = u[i] * u[i];
  return {weighted_cross_products(x, rows, squares).gram, 0};
}

std::optional<Matrix> lu_solve(const Matrix& a, const Matrix& b) {
  const std::size_t k = a.rows();
  assert(a.cols() == k && b.rows() == k);
  const std::size_t m = b.cols();
  if (k == 0) return Matrix(0, m);
  // Factors a copy in place: the multipliers of L go below the diagonal, its unit diagonal is
  // implied, and U takes the rest.
  Matrix lu = a;
  std::vector<std::size_t> row_perm(k), col_perm(k);
  std::iota(row_perm.begin(), row_perm.end(), 0);
  std::iota(col_perm.begin(), col_perm.end(), 0);
  for (std::size_t s = 0; s < k; ++s) {
    // Full pivoting: the largest magnitude in the remaining block. No rank cut-off: a
    // zero pivot is divided by and shows as a non-finite solution.
    std::size_t pr = s, pc = s;
    // Starting below zero lets even an all-zero block yield a pivot position. NaN never compares
    // greater, so it is not picked over a number.
    double best = -1.0;
    for (std::size_t c = s; c < k; ++c)
      for (std::size_t r = s; r < k; ++r) {
        const double v = std::abs(lu(r, c));
        if (v > best) {
          best = v;
          pr = r;
          pc = c;
        }
      }
    if (pr != s) {
      // Whole rows are swapped, including the multipliers already stored, so that L stays in step
      // with row_perm.
      for (std::size_t c = 0; c < k; ++c) std::swap(lu(s, c), lu(pr, c));
      std::swap(row_perm[s], row_perm[pr]);
    }
    if (pc != s) {
      for (std::size_t r = 0; r < k; ++r) std::swap(lu(r, s), lu(r, pc));
      std::swap(col_perm[s], col_perm[pc]);
    }
    const double pivot = lu(s, s);
    for (std::size_t r = s + 1; r < k; ++r) {
      const double l = lu(r, s) / pivot;
      lu(r, s) = l;
      // A NaN multiplier is not equal to zero, so it is not skipped and carries on into the
      // solution.
      if (l == 0.0) continue;
      for (std::size_t c = s + 1; c < k; ++c) lu(r, c) -= l * lu(s, c);
    }
  }
  Matrix x(k, m);
  std::vector<double> y(k);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      // Forward substitution reads b in pivoted row order and needs no division, as L has a unit
      // diagonal.
      double v = b(row_perm[i], j);
      for (std::size_t t = 0; t < i; ++t) v -= lu(i, t) * y[t];
      y[i] = v;
    }
    // Back substitution from the last unknown; testing before the decrement stops the unsigned
    // index at 0.
    for (std::size_t i = k; i-- > 0;) {
      double v = y[i];
      for (std::size_t t = i + 1; t < k; ++t) v -= lu(i, t) * y[t];
      y[i] = v / lu(i, i);
    }
    // Column swaps reordered the unknowns, and col_perm puts them back. For A = {{0, 2}, {1, 0}}
    // and b = (4, 3) the pivot 2 swaps the columns, y is (2, 3) and x is (3, 2).
    for (std::size_t i = 0; i < k; ++i) x(col_perm[i], j) = y[i];
  }
  if (!matrix_is_finite(x)) return std::nullopt;
  return x;
}

// The indices count from row 0 of y, not from start, so they can serve directly as a RowSet list.
std::vector<std::size_t> positive_row_indices(const Matrix& y, std::size_t start, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end; ++i)
    if (y[i] > 0.0) out.push_back(i);
  return out;
}

std::vector<std::size_t> rows_outside_fold(const std::vector<bool>& fold_mask, std::size_t start, std::size_t end) {
  std::vector<std::size_t> out;
  for (std::size_t i = start; i < end; ++i)
    if (!fold_mask[i]) out.push_back(i);
  return out;
}

void add_penalty_diagonal(Matrix& h, double weight, bool exclude_intercept) noexcept {
  // Written as a negated comparison so that a NaN weight also leaves h unchanged.
  if (!(weight > 0.0)) return;
  const std::size_t p = std::min(h.rows(), h.cols());
  for (std::size_t j = exclude_intercept ? 1 : 0; j < p; ++j) h(j, j) += weight;
}

// Unlike add_penalty_diagonal, this stores the weight whatever its sign.
Matrix penalty_diagonal(std::size_t p, double weight, bool exclude_intercept) {
  Matrix d(p, p);
  for (std::size_t j = exclude_intercept ? 1 : 0; j < p; ++j) d(j, j) = weight;
  return d;
}

}  // namespace semicontinuous_models
