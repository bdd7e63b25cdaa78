/*
 * Refuses a malformed model input before any numeric work, and makes changed copies of an input.
 * The full validation starts with the design and outcome checks, so the weight and label checks
 * can rely on the outcome's row count as the reference. Shapes are tested before values. The two
 * copying functions validate nothing, so a changed input has to go through validation again.
 */
#include "semicontinuous_models/input/model_input.hpp"

#include "semicontinuous_models/utils/linalg.hpp"

#include <cmath>

namespace semicontinuous_models {

ModelInput model_input_with_cluster_labels(ModelInput input, std::vector<std::uint64_t> labels) {
  input.cluster_labels = std::move(labels);
  return input;
}

std::expected<void, ModelInputError> validate_design_and_outcome(const ModelInput& input) {
  using K = ModelInputError::Kind;
  if (input.design.cols() == 0) return std::unexpected(ModelInputError{K::DesignWithoutColumns});
  if (input.outcome.cols() != 1) return std::unexpected(ModelInputError{K::OutcomeNotSingleColumn});
  if (input.design.rows() != input.outcome.rows())
    return std::unexpected(ModelInputError{K::RowCountsDiffer, input.design.rows(), input.outcome.rows()});
  if (!matrix_is_finite(input.design)) return std::unexpected(ModelInputError{K::NonFiniteDesign});
  if (!matrix_is_finite(input.outcome)) return std::unexpected(ModelInputError{K::NonFiniteOutcome});
  // A NaN would slip through this comparison, so it must stay after the finite checks. Zero is a
  // valid outcome.
  for (double y : input.outcome.values())
    if (y < 0.0) return std::unexpected(ModelInputError{K::NegativeOutcome});
  return {};
}

std::expected<void, ModelInputError> validate_model_input(const ModelInput& input) {
  using K = ModelInputError::Kind;
  if (auto ok = validate_design_and_outcome(input); !ok) return ok;
  const std::size_t n = input.outcome.rows();
  if (input.weights) {
    const Matrix& w = *input.weights;
    if (w.cols() != 1 || w.rows() != n) return std::unexpected(ModelInputError{K::WeightsWrongShape});
    if (!matrix_is_finite(w)) return std::unexpected(ModelInputError{K::NonFiniteWeight});
    // Zero is refused too, so a row cannot be switched off through its weight.
    for (double v : w.values())
      if (!(v > 0.0)) return std::unexpected(ModelInputError{K::NonPositiveWeight});
  }
  // Only the number of labels is checked; their values are free, and an absent list passes.
  if (input.cluster_labels && input.cluster_labels->size() != n)
    return std::unexpected(ModelInputError{K::ClusterLabelsWrongLength, input.cluster_labels->size(), n});
  return {};
}

ModelInput subset_model_input(const ModelInput& input, std::span<const std::size_t> rows) {
  // The names belong to columns, so a subset of rows keeps them whole.
  ModelInput out{select_rows(input.design, rows), select_rows(input.outcome, rows), std::nullopt, std::nullopt,
                 input.column_names};
  if (input.weights) out.weights = select_rows(*input.weights, rows);
  if (input.cluster_labels) {
    out.cluster_labels = gather_by_index(std::span<const std::uint64_t>(*input.cluster_labels), rows);
  }
  return out;
}

}  // namespace semicontinuous_models
