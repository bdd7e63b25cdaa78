#pragma once
// The row-level input of the Bayesian two-part model: one row per person and period.
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace semicontinuous_models {

struct LongitudinalInput {
  Matrix binary_design;  // n × p_b: probability of a cost above zero
  Matrix mean_design;    // n × p_m: log of the overall mean cost
  Matrix outcome;        // n × 1
  std::vector<std::uint64_t> subject_ids;
  std::vector<double> time;
  std::optional<std::vector<std::uint64_t>> family_ids;
};

struct LongitudinalInputError {
  enum class Kind {
    BinaryDesignNoColumns,
    MeanDesignNoColumns,
    OutcomeNotColumn,
    RowCountsDiffer,  // binary rows, mean rows, outcome rows
    SubjectIdLength,  // length, rows
    TimeLength,       // length, rows
    FamilyIdLength,   // length, rows
    NonFiniteMatrix,
    NonFiniteTime,
    NegativeOutcome,
  };
  Kind kind;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::string to_string() const;
  friend bool operator==(const LongitudinalInputError&, const LongitudinalInputError&) = default;
};

inline std::string display_longitudinal_input_error(const LongitudinalInputError& e) { return e.to_string(); }

std::expected<void, LongitudinalInputError> validate_longitudinal_input(const LongitudinalInput& input);

// Replaces the family ids (making them present); the length is checked by the next validation.
LongitudinalInput longitudinal_input_with_family_ids(LongitudinalInput input, std::vector<std::uint64_t> family_ids);

}  // namespace semicontinuous_models
