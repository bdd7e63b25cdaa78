#pragma once
// k-fold cross-validation of the two-part, Tweedie and lognormal models over seeded folds.
#include "semicontinuous_models/input/model_input.hpp"
#include "semicontinuous_models/models/lognormal.hpp"
#include "semicontinuous_models/models/metrics.hpp"
#include "semicontinuous_models/models/tweedie.hpp"
#include "semicontinuous_models/models/two_part.hpp"

#include <cstdint>
#include <expected>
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

struct TweedieFoldMetrics {
    double power = 0.0;
    FitMetrics metrics;
};

struct CrossValidationResult {
    std::uint64_t folds_evaluated = 0;
    FitMetrics two_part;
    FitMetrics lognormal;
    std::vector<TweedieFoldMetrics> tweedie;  // one per requested power, in request order
};

struct CrossValidationError {
    enum class Kind { InvalidInput, FoldCount, TwoPart, Tweedie, Lognormal };
    Kind kind;
    std::variant<std::monostate, ModelInputError, ModelError, TweedieError, LognormalError> cause;
    std::string to_string() const;
};

std::expected<CrossValidationResult, CrossValidationError> cross_validate_model(const ModelInput& input,
                                                                                std::span<const double> tweedie_powers,
                                                                                const CrossValidationSettings& settings);

}  // namespace semicontinuous_models
