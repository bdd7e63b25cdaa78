#pragma once
// The input record of every frequentist cost model, and its validation.
#include "semicontinuous_models/models/errors.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace semicontinuous_models {

struct ModelInput {
  Matrix design;   // n × p, column 0 the intercept
  Matrix outcome;  // n × 1 in a valid input
  std::optional<Matrix> weights;
  std::optional<std::vector<std::uint64_t>> cluster_labels;
  // Names of the design columns, for messages (a fit's aliased columns); may be empty.
  std::vector<std::string> column_names;
};

// Replaces the cluster labels (any earlier list is dropped); the length is checked later.
ModelInput model_input_with_cluster_labels(ModelInput input, std::vector<std::uint64_t> labels);

// All eight rules, in order; the first failure decides.
std::expected<void, ModelInputError> validate_model_input(const ModelInput& input);
// Rules 1 to 6 only (design and outcome).
std::expected<void, ModelInputError> validate_design_and_outcome(const ModelInput& input);

// A new input with the listed rows, in list order (weights and labels when present).
ModelInput subset_model_input(const ModelInput& input, std::span<const std::size_t> rows);

}  // namespace semicontinuous_models
