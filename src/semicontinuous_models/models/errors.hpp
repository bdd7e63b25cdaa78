#pragma once
// The error values of the frequentist cost models. to_string() is the user-visible text,
// exactly; wrapping errors put their own prefix in front.
#include <cstdint>
#include <string>
#include <variant>

namespace semicontinuous_models {

struct ModelInputError {
  enum class Kind {
    DesignWithoutColumns,
    OutcomeNotSingleColumn,
    RowCountsDiffer,  // design rows, outcome rows
    WeightsWrongShape,
    ClusterLabelsWrongLength,  // label count, outcome rows
    NonFiniteDesign,
    NonFiniteOutcome,
    NegativeOutcome,
    NonFiniteWeight,
    NonPositiveWeight,
  };
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::string to_string() const;
  friend bool operator==(const ModelInputError&, const ModelInputError&) = default;
};

// Error of the two-part model and of the shared fitting core.
struct ModelError {
  enum class Kind {
    DimensionMismatch,  // "design matrix rows ({}) must match outcome length ({})"
    NoColumns,
    WeightsShape,
    NonFinite,
    NegativeOutcome,
    NonPositiveWeights,
    NoPositiveOutcomes,
    NotConverged,
    SolveFailed,
    OutcomeNotColumn,
    PenalizedNotConverged,  // the elastic-net solve did not reach its optimum
  };
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::string to_string() const;
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

struct TweedieError {
  enum class Kind {
    DimensionMismatch,
    NoColumns,
    InvalidPower,
    OutcomeNotColumn,
    ClusterLabelsLength,
    NonFinite,
    NegativeOutcome,
    NotConverged,
    SolveFailed,
  };
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::string to_string() const;
  friend bool operator==(const TweedieError&, const TweedieError&) = default;
};

// Variants in the order of their texts.
struct LognormalError {
  enum class Kind {
    DimensionMismatch,
    NoColumns,
    OutcomeNotColumn,
    ClusterLabelsLength,
    NonFinite,
    NegativeOutcome,
    NoPositiveOutcomes,
    SolveFailed,
  };
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::string to_string() const;
  friend bool operator==(const LognormalError&, const LognormalError&) = default;
};

inline std::string display_model_error(const ModelError& e) { return e.to_string(); }
inline std::string display_tweedie_error(const TweedieError& e) { return e.to_string(); }

// Conversion of a validation failure into the failure of a Tweedie or lognormal fit.
TweedieError tweedie_error_from(const ModelInputError& e);
LognormalError lognormal_error_from(const ModelInputError& e);

}  // namespace semicontinuous_models
