#pragma once
// Separation in a logit fit: the directions along which its likelihood rises without end.
//
// With s_i = 2·y_i − 1, a direction b (over the estimated columns) with s_i·x_i·b ≥ 0 on every
// row, and > 0 on some, raises every row's fit at once: the likelihood has no finite maximum
// (Konis's linear program, which R's safeBinaryRegression and detectseparation solve). These
// directions form a cone C. The rows some direction of C fits strictly are the separated rows S;
// on the others, Q, every direction of C is 0. A coefficient has a finite estimate exactly when
// its column is no linear combination of the other columns over Q (a direction of C moves it
// otherwise, and every direction that vanishes on Q is one of C plus a long enough step along a
// direction positive on all of S). So the check finds S whole and then tests each column over Q;
// one optimum of the linear program, a vertex, would name only the columns of that vertex.
//
// S is found by rounds of the linear program: maximise Σ s_i·x_i·b over the rows not yet known to
// be separated, subject to s_i·x_i·b ≥ 0 and −1 ≤ b_j ≤ 1 (columns scaled to a largest absolute
// value of 1); the rows the optimum fits strictly join S, until a round finds none. Each program
// is solved by constraint generation, so that national-size designs stay tractable: it is solved
// on a working set of rows, its direction is checked on all rows with one product of the design,
// the most violated distinct rows join the working set, and it is solved again.
#include "semicontinuous_models/utils/aliasing.hpp"
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace semicontinuous_models {

struct LogitSeparation {
  // Design columns without a finite estimate, ascending; empty when the maximum is finite.
  std::vector<std::size_t> columns;
  // By selection position: 1 for a separated row (its fitted probability tends to its outcome).
  std::vector<unsigned char> separated_rows;
  // One entry per design column (0 at the aliased ones): s_i·x_i·b > 0 on every separated row and
  // 0 (to rounding) on the others.
  std::vector<double> direction;
  bool separated() const noexcept { return !columns.empty(); }
};

// A check that could not decide: the linear solver failed, or the working set did not settle.
struct SeparationCheckError {
  std::string message;
};

// The separation of a logit of the 0/1 `indicator` (by selection position) on the kept columns of
// the selected rows; prior weights play no part.
std::expected<LogitSeparation, SeparationCheckError> find_logit_separation(const Matrix& x, const RowSet& rows,
                                                                           std::span<const double> indicator,
                                                                           const DesignColumns& columns);

}  // namespace semicontinuous_models
