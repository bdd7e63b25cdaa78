#pragma once
// Exact collinearity among the columns of a design. A fit cannot estimate a column that is a
// linear combination of earlier columns: such a column is aliased, left out of that fit (penalised
// or not: a penalty would otherwise split one effect over the aliased columns), and reported with a
// NaN coefficient and standard error, as R's lm and glm report NA.
//
// The test is that of the limited column pivoting of LINPACK's dqrdc2 (behind R's qr()): in
// column order, a column whose part not explained by the kept earlier columns has a norm below
// `tolerance` times the column's own norm is aliased (a column of zeros always is). The norms
// come from the triangular factor of a Householder QR of the selected rows, formed over fixed
// row blocks that are merged in block order, so the answer does not depend on the thread count.
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace semicontinuous_models {

inline constexpr double kAliasTolerance = 1e-7;

// The columns one fit estimates and those it leaves out; both ascending.
struct DesignColumns {
  std::vector<std::size_t> kept;
  std::vector<std::size_t> aliased;
  bool has_aliased() const noexcept { return !aliased.empty(); }
  std::size_t count() const noexcept { return kept.size() + aliased.size(); }
};

// Every one of p columns kept.
DesignColumns all_design_columns(std::size_t p);

DesignColumns find_aliased_columns(const Matrix& x, const RowSet& rows, double tolerance = kAliasTolerance);

// Of the listed columns, those whose values over the selected rows are a linear combination of the
// other listed columns' (the same test, with the column placed after all the others), ascending.
// Over no rows every column is (a column of zeros).
std::vector<std::size_t> columns_in_span_of_others(const Matrix& x, const RowSet& rows,
                                                   std::span<const std::size_t> columns,
                                                   double tolerance = kAliasTolerance);

// The kept rows and columns of a square matrix.
Matrix kept_block(const Matrix& square, const DesignColumns& columns);
// The kept entries of a vector.
std::vector<double> kept_entries(std::span<const double> values, const DesignColumns& columns);
// Kept-column values back in all positions, `fill` at the aliased ones.
std::vector<double> spread_kept(std::span<const double> kept_values, const DesignColumns& columns, double fill);
// A kept-block covariance back to full size, NaN in the aliased rows and columns.
Matrix spread_kept_block(const Matrix& block, const DesignColumns& columns);

// The coefficients a fit reports: its working coefficients with NaN at the aliased columns.
Matrix reported_coefficients(const Matrix& working, const DesignColumns& columns);
// Standard errors from a covariance (as standard_errors_from_covariance), NaN at the aliased
// columns.
Matrix reported_standard_errors(const Matrix& covariance, const DesignColumns& columns);

// Coefficients as a prediction uses them: an aliased (NaN) coefficient counts as 0, so the
// column takes no part, as R's predict does with an NA coefficient.
std::vector<double> coefficients_for_prediction(std::span<const double> coefficients);

// "age_missing, severity_Unknown": the names of the listed columns, or "column {i}" where no
// name is given.
std::string aliased_column_list(std::span<const std::size_t> columns, std::span<const std::string> names);

// The one warning of a fit that left columns out:
// "{fit} fit: aliased design columns left out ({detail}); their estimates and standard errors
// are NaN".
// Within an AliasedWarningScope a warning is logged once: the same fit leaving out the same
// columns again (a refit, a candidate of the same power) adds nothing; in a silent scope (the
// folds of cross-validation) nothing is logged.
void warn_aliased_columns(std::string_view fit, std::string_view detail);

// The one warning of a fit whose logit part has no finite maximum:
// "{fit} fit: the logit part has no finite maximum (separation) in the design columns {detail};
// their standard errors are NaN and their estimates are no maxima, but a point along the separating
// direction".
// Logged once within an AliasedWarningScope, as above.
void warn_separated_columns(std::string_view fit, std::string_view detail);

// The one warning of a logit fit whose separation check could not decide (the linear solver
// failed): "logit part: the separation check could not decide ({reason}); the estimates are those
// the fit ended at and may lie along a separating direction". Logged once within an
// AliasedWarningScope, as above.
void warn_separation_undecided(std::string_view reason);

// A scope on the calling thread for the warnings above; scopes nest (an inner scope shares the
// outer one's record, and stays silent inside a silent one).
class AliasedWarningScope {
 public:
  explicit AliasedWarningScope(bool silent = false);
  ~AliasedWarningScope();
  AliasedWarningScope(const AliasedWarningScope&) = delete;
  AliasedWarningScope& operator=(const AliasedWarningScope&) = delete;

 private:
  bool was_silent_;
};

// (R'R)⁻¹ = R⁻¹R⁻ᵀ over the kept columns, R the triangular factor of the QR decomposition of the
// weighted design √w·X of the selected rows (w by selection position, empty: unit weights),
// stacked with the rows √penalty·e_j of a ridge penalty on every kept column (but the intercept,
// column 0, when exclude_intercept). R'R = X'WX + penalty·D, so this is the inverse of the
// information matrix, formed as R's glm forms its unscaled covariance: it loses accuracy with the
// condition number of √w·X, not with its square (that of X'WX), so it stays accurate for nearly
// collinear columns (a birth year beside the intercept). Nothing when R has a zero diagonal entry or
// the result is not finite.
std::optional<Matrix> inverse_information_by_qr(const Matrix& x, const RowSet& rows, std::span<const double> w,
                                                double penalty, bool exclude_intercept, const DesignColumns& columns);
// B⁻¹·M·B⁻¹ of a kept-block inverse information and a kept-block meat.
Matrix sandwich_from_inverse(const Matrix& inverse_information, const Matrix& meat);

}  // namespace semicontinuous_models
