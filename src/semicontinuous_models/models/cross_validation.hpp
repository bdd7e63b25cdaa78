#pragma once
// k-fold cross-validation of the two-part, Tweedie and lognormal models over seeded folds.
#include "semicontinuous_models/input/model_input.hpp"
#include "semicontinuous_models/models/lognormal.hpp"
#include "semicontinuous_models/models/metrics.hpp"
#include "semicontinuous_models/models/tweedie.hpp"
#include "semicontinuous_models/models/two_part.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace semicontinuous_models {

struct CrossValidationSettings {
  std::uint64_t folds = 5;
  std::uint64_t seed = 42;
  TwoPartOptions two_part;
  TweedieOptions tweedie;
  LognormalOptions lognormal;
};

struct CrossValidationError {
  enum class Kind { InvalidInput, FoldCount, TwoPart, Tweedie, Lognormal };
  Kind kind;
  std::variant<std::monostate, ModelInputError, ModelError, TweedieError, LognormalError> cause;
  std::string to_string() const;
};

// A model whose fit failed in some fold is not fitted in the later folds; its failure keeps the
// first error and its metrics mean nothing.
struct TweedieFoldMetrics {
  double power = 0.0;
  FitMetrics metrics;
  std::optional<CrossValidationError> failure;
};

struct CrossValidationResult {
  std::uint64_t folds_evaluated = 0;
  FitMetrics two_part;
  FitMetrics lognormal;
  std::vector<TweedieFoldMetrics> tweedie;  // one per requested power, in request order
  std::optional<CrossValidationError> two_part_failure;
  std::optional<CrossValidationError> lognormal_failure;
};

// Models the caller already knows to have failed: not fitted in any fold (no metrics, no failure).
struct CrossValidationSkip {
  bool two_part = false;
  bool lognormal = false;
  std::vector<bool> tweedie;  // by position in the power list; missing entries: fitted
};

// Fails only on an invalid input or fold count; a model's failing fit is kept in the result and
// the other models go on.
std::expected<CrossValidationResult, CrossValidationError> cross_validate_model(const ModelInput& input,
                                                                                std::span<const double> tweedie_powers,
                                                                                const CrossValidationSettings& settings,
                                                                                const CrossValidationSkip& skip = {});

}  // namespace semicontinuous_models
