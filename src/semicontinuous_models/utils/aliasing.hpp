#pragma once
// Exact collinearity among the columns of a design. An unpenalised fit cannot estimate a column
// that is a linear combination of earlier columns: such a column is aliased, left out of that
// fit, and reported with a NaN coefficient and standard error, as R's lm and glm report NA.
//
// The test is that of the limited column pivoting of LINPACK's dqrdc2 (behind R's qr()): in
// column order, a column whose part not explained by the kept earlier columns has a norm below
// `tolerance` times the column's own norm is aliased (a column of zeros always is). The norms
// come from the triangular factor of a Householder QR of the selected rows, formed over fixed
// row blocks that are merged in block order, so the answer does not depend on the thread count.
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstddef>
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
void warn_aliased_columns(std::string_view fit, std::string_view detail);

}  // namespace semicontinuous_models
