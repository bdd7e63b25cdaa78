#pragma once
// Covariance helpers of the subject random effects: exact inverse, an inverse that never
// fails, and the empirical covariance with floors.
#include "semicontinuous_models/models/mtp/types.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <expected>
#include <vector>

namespace semicontinuous_models {

// Column i solves A x = e_i; the first failed solve fails with "MTP solver failed".
std::expected<Matrix, MtpError> invert_by_column_solves(const Matrix& a);
// Tries A + x·I for x = 1e-8 .. 1e-1; the identity after eight failures.
Matrix invert_with_jitter(const Matrix& a);
// Per component, the sum over the vectors divided by count.
std::vector<double> component_means(const std::vector<std::vector<double>>& vectors, std::size_t components);
// Divisor n (not n − 1), diagonal floored at 1e-6, symmetrised; no vectors: 2 × 2 identity.
Matrix estimate_re_covariance(const std::vector<std::vector<double>>& vectors);

}  // namespace semicontinuous_models
