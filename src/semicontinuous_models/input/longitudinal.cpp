/*
 * Checks that the parts of a longitudinal data set fit together before they are used, and turns a
 * failed check into readable text. Validation stops at the first problem and returns its kind with
 * up to three sizes, which to_string later puts into the message. Shapes and lengths are checked
 * first and values last, with the outcome's row count as the reference for everything else. Family
 * ids are optional and are checked only when present.
 */
#include "semicontinuous_models/input/longitudinal.hpp"

#include <fmt/format.h>

#include <cmath>

namespace semicontinuous_models {

std::string LongitudinalInputError::to_string() const {
  switch (kind) {
    case Kind::BinaryDesignNoColumns:
      return "binary design matrix must have at least one column";
    case Kind::MeanDesignNoColumns:
      return "mean design matrix must have at least one column";
    case Kind::OutcomeNotColumn:
      return "outcome must be a single-column matrix";
    case Kind::RowCountsDiffer:
      // The numbers must arrive in the order binary, mean, outcome, as validate_longitudinal_input
      // passes them. Rows of 10, 9 and 10 read "binary design rows (10), mean design rows (9), and
      // outcome rows (10) must match".
      return fmt::format("binary design rows ({}), mean design rows ({}), and outcome rows ({}) must match", first,
                         second, third);
    case Kind::SubjectIdLength:
      return fmt::format("subject id length ({}) must equal number of rows ({})", first, second);
    case Kind::TimeLength:
      return fmt::format("time length ({}) must equal number of rows ({})", first, second);
    case Kind::FamilyIdLength:
      return fmt::format("family id length ({}) must equal number of rows ({})", first, second);
    case Kind::NonFiniteMatrix:
      return "input matrices contain non-finite values";
    case Kind::NonFiniteTime:
      return "time contains non-finite values";
    case Kind::NegativeOutcome:
      return "outcome contains negative values";
  }
  return {};
}

std::expected<void, LongitudinalInputError> validate_longitudinal_input(const LongitudinalInput& in) {
  using K = LongitudinalInputError::Kind;
  // Kinds whose message has no numbers leave the counts at 0.
  auto fail = [](K k, std::uint64_t a = 0, std::uint64_t b = 0, std::uint64_t c = 0) {
    return std::unexpected(LongitudinalInputError{k, a, b, c});
  };
  if (in.binary_design.cols() == 0) return fail(K::BinaryDesignNoColumns);
  if (in.mean_design.cols() == 0) return fail(K::MeanDesignNoColumns);
  if (in.outcome.cols() != 1) return fail(K::OutcomeNotColumn);
  const std::size_t n = in.outcome.rows();
  if (in.mean_design.rows() != n || in.binary_design.rows() != n)
    return fail(K::RowCountsDiffer, in.binary_design.rows(), in.mean_design.rows(), n);
  if (in.subject_ids.size() != n) return fail(K::SubjectIdLength, in.subject_ids.size(), n);
  if (in.time.size() != n) return fail(K::TimeLength, in.time.size(), n);
  if (in.family_ids && in.family_ids->size() != n) return fail(K::FamilyIdLength, in.family_ids->size(), n);
  if (!matrix_is_finite(in.outcome) || !matrix_is_finite(in.binary_design) || !matrix_is_finite(in.mean_design))
    return fail(K::NonFiniteMatrix);
  for (double t : in.time)
    if (!std::isfinite(t)) return fail(K::NonFiniteTime);
  // This relies on the finiteness check above: NaN < 0.0 is false, so a NaN outcome would pass
  // here. Zero is accepted.
  for (double y : in.outcome.values())
    if (y < 0.0) return fail(K::NegativeOutcome);
  return {};
}

// Replaces any family ids already present. Their length isn't checked here, so validate the
// returned input, not just the one passed in. Both arguments are taken by value, so a caller can
// move them in to avoid copies.
LongitudinalInput longitudinal_input_with_family_ids(LongitudinalInput input, std::vector<std::uint64_t> family_ids) {
  input.family_ids = std::move(family_ids);
  return input;
}

}  // namespace semicontinuous_models
