/*
 * Renders the error values of the cost models as text, and maps a validation failure onto the
 * kinds of a Tweedie or lognormal fit. The two stored numbers are read only for length mismatches,
 * where first is the design's row count or the label count and second is the outcome's length.
 * Both mappings go through one template and so follow the same table. A converted error prints the
 * wording of its new type, not that of the validation.
 */
#include "semicontinuous_models/models/errors.hpp"

#include <fmt/format.h>

namespace semicontinuous_models {

std::string ModelInputError::to_string() const {
  // Without a default label, a compiler that warns about unhandled enumerators can point out a new
  // kind that has no text yet.
  switch (kind) {
    case Kind::DesignWithoutColumns:
      return "design matrix must have at least one column";
    case Kind::OutcomeNotSingleColumn:
      return "outcome must be a single column matrix";
    case Kind::RowCountsDiffer:
      return fmt::format("design matrix rows ({}) must match outcome rows ({})", first, second);
    case Kind::WeightsWrongShape:
      return "weights must be a single column matrix with the same number of rows as outcome";
    case Kind::ClusterLabelsWrongLength:
      return fmt::format("cluster labels length ({}) must match outcome rows ({})", first, second);
    case Kind::NonFiniteDesign:
      return "design matrix contains non-finite values";
    case Kind::NonFiniteOutcome:
      return "outcome contains non-finite values";
    case Kind::NegativeOutcome:
      return "outcome contains negative values";
    case Kind::NonFiniteWeight:
      return "weights contain non-finite values";
    case Kind::NonPositiveWeight:
      return "weights must be strictly positive";
  }
  // Reached only when kind holds a value outside the enumeration.
  return {};
}

// The texts for missing columns, weights and negative outcomes match those of ModelInputError word
// for word, so a user reads the same message whichever check refuses. Change them together.
std::string ModelError::to_string() const {
  switch (kind) {
    case Kind::DimensionMismatch:
      return fmt::format("design matrix rows ({}) must match outcome length ({})", first, second);
    case Kind::NoColumns:
      return "design matrix must have at least one column";
    case Kind::WeightsShape:
      return "weights must be a single column matrix with the same number of rows as outcome";
    case Kind::NonFinite:
      return "inputs contain non-finite values";
    case Kind::NegativeOutcome:
      return "outcome contains negative values";
    case Kind::NonPositiveWeights:
      return "weights must be strictly positive";
    case Kind::NoPositiveOutcomes:
      return "positive outcome values required for gamma model";
    case Kind::NotConverged:
      return "model failed to converge";
    case Kind::SolveFailed:
      return "linear solve failed";
    case Kind::OutcomeNotColumn:
      return "outcome must be a single column matrix";
    case Kind::PenalizedNotConverged:
      return "penalized solver did not converge";
  }
  return {};
}

std::string TweedieError::to_string() const {
  switch (kind) {
    case Kind::DimensionMismatch:
      return fmt::format("design matrix rows ({}) must match outcome length ({})", first, second);
    case Kind::NoColumns:
      return "design matrix must have at least one column";
    case Kind::InvalidPower:
      // Both ends count as valid: cross_validate_model reports this kind only for a power outside
      // 1 to 2 or for NaN.
      return "tweedie power must be between 1 and 2";
    case Kind::OutcomeNotColumn:
      return "outcome must be a single column matrix";
    case Kind::ClusterLabelsLength:
      return fmt::format("cluster labels length ({}) must match outcome rows ({})", first, second);
    case Kind::NonFinite:
      return "inputs contain non-finite values";
    case Kind::NegativeOutcome:
      return "outcome contains negative values";
    case Kind::NotConverged:
      return "model failed to converge";
    case Kind::SolveFailed:
      return "linear solve failed";
  }
  return {};
}

// There is no kind for a fit that does not converge, unlike in the two error types above.
std::string LognormalError::to_string() const {
  switch (kind) {
    case Kind::DimensionMismatch:
      return fmt::format("design matrix rows ({}) must match outcome length ({})", first, second);
    case Kind::NoColumns:
      return "design matrix must have at least one column";
    case Kind::OutcomeNotColumn:
      return "outcome must be a single column matrix";
    case Kind::ClusterLabelsLength:
      return fmt::format("cluster labels length ({}) must match outcome rows ({})", first, second);
    case Kind::NonFinite:
      return "inputs contain non-finite values";
    case Kind::NegativeOutcome:
      return "outcome contains negative values";
    case Kind::NoPositiveOutcomes:
      return "no positive outcomes";
    case Kind::SolveFailed:
      return "linear solve failed";
  }
  return {};
}

namespace {

// The shared mapping: returns the fit error kind for a validation kind.
template <class E>
E converted(const ModelInputError& e) {
  using K = ModelInputError::Kind;
  // E must be an aggregate that starts with kind, first and second, because the braces fill them
  // by position. It must also have every kind named here; ModelError has no ClusterLabelsLength,
  // so it cannot be used as E.
  switch (e.kind) {
    case K::DesignWithoutColumns:
      return E{E::Kind::NoColumns};
    case K::OutcomeNotSingleColumn:
      return E{E::Kind::OutcomeNotColumn};
    case K::RowCountsDiffer:
      // The counts are carried over: 100 design rows against 98 outcome rows then read "design
      // matrix rows (100) must match outcome length (98)".
      return E{E::Kind::DimensionMismatch, e.first, e.second};
    case K::ClusterLabelsWrongLength:
      return E{E::Kind::ClusterLabelsLength, e.first, e.second};
    case K::NegativeOutcome:
      return E{E::Kind::NegativeOutcome};
    case K::NonFiniteDesign:
    case K::NonFiniteOutcome:
    // Neither target type has a kind for weights, so the weight failures share one kind with the
    // non-finite values. A caller that must tell them apart has to look at the ModelInputError
    // itself.
    case K::WeightsWrongShape:
    case K::NonFiniteWeight:
    case K::NonPositiveWeight:
      return E{E::Kind::NonFinite};
  }
  return E{E::Kind::NonFinite};
}

}  // namespace

// The template is local to this source file, so a further fit error type needs its own wrapper
// here and a declaration in the header.
TweedieError tweedie_error_from(const ModelInputError& e) { return converted<TweedieError>(e); }
LognormalError lognormal_error_from(const ModelInputError& e) { return converted<LognormalError>(e); }

}  // namespace semicontinuous_models
