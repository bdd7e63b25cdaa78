// A logit part without a finite maximum: the columns whose estimates grow without bound are
// named, their standard errors are NaN, the fit ends once the separation is certain, and a fit
// with a finite maximum is left as it was.
#include "support/log_capture.hpp"
#include "platform/logging/logging.hpp"
#include "semicontinuous_models/models/two_part.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace semicontinuous_models;

namespace {

// How often `needle` stands in the captured log.
std::size_t occurrences(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = log.text().find(needle); at != std::string::npos; at = log.text().find(needle, at + 1)) ++n;
  return n;
}

// 240 rows: intercept, a continuous x in [-0.5, 0.5), a group dummy (every fifth row) and a
// second continuous column; costs by `positive(i, x, group)`.
template <class Positive>
ModelInput fixture(Positive&& positive) {
  const std::size_t n = 240;
  ModelInput in;
  in.design = Matrix(n, 4);
  in.outcome = Matrix(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>((i * 37) % n) / static_cast<double>(n) - 0.5;
    const bool group = i % 5 == 0;
    in.design(i, 0) = 1.0;
    in.design(i, 1) = x;
    in.design(i, 2) = group ? 1.0 : 0.0;
    in.design(i, 3) = std::sin(static_cast<double>(i));
    in.outcome[i] = positive(i, x, group) ? 10.0 + static_cast<double>(i % 7) * 3.0 : 0.0;
  }
  in.column_names = {"intercept", "x", "group", "w"};
  return in;
}

bool mixed(std::size_t i) { return (i * 7) % 10 < 5; }

}  // namespace

TEST(Separation, ColumnsWithoutAFiniteEstimateAreNamedAndTheirErrorsNaN) {
  struct Case {
    const char* what;
    ModelInput input;
    std::vector<std::size_t> separated;
    std::string named;
  };
  const Case cases[] = {
      // Every row of the group has a cost: the group's estimate grows without bound.
      {"quasi-complete by a group", fixture([](std::size_t i, double, bool g) { return g || mixed(i); }), {2},
       "group"},
      // A cost exactly when x is above 0.2: no coefficient has a finite maximum (any small turn of
      // the separating direction separates too), so every column the direction moves is named.
      {"complete by a threshold", fixture([](std::size_t, double x, bool) { return x > 0.2; }), {0, 1, 3},
       "intercept, x, w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture warnings;
    const AliasedWarningScope scope;
    TwoPartOptions o;
    const auto fit = fit_two_part_model(c.input, o);
    ASSERT_TRUE(fit) << fit.error().to_string();
    EXPECT_EQ(fit->logit_separated, c.separated);
    for (std::size_t j = 0; j < 4; ++j) {
      const bool named = std::find(c.separated.begin(), c.separated.end(), j) != c.separated.end();
      EXPECT_EQ(std::isnan(fit->logit_standard_errors[j]), named) << j;
      EXPECT_TRUE(std::isfinite(fit->logit_coefficients[j])) << j;  // kept for prediction
      EXPECT_TRUE(std::isfinite(fit->gamma_standard_errors[j])) << j;
    }
    // Ended once the separation was certain, not at the iteration limit.
    EXPECT_LT(fit->logit_iterations, o.max_iterations);
    // A refit in the same scope says nothing new.
    ASSERT_TRUE(fit_two_part_model(c.input, o));
    EXPECT_EQ(occurrences(warnings, "two-part fit: the logit part has no finite maximum (separation) in the design columns " +
                             c.named + ";"),
              1u)
        << warnings.text();
  }
}

TEST(Separation, AFiniteMaximumIsLeftAlone) {
  // The group has one row without a cost, so its estimate is finite though large.
  const ModelInput in = fixture([](std::size_t i, double, bool g) { return (g && i != 5) || mixed(i); });
  LogCapture warnings;
  TwoPartOptions o;
  const auto fit = fit_two_part_model(in, o);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->logit_separated.empty());
  for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(fit->logit_standard_errors[j])) << j;
  EXPECT_EQ(occurrences(warnings, "no finite maximum"), 0u) << warnings.text();
  // The score of the logit part is zero at its maximum: Σ x (ind − p) = 0.
  for (std::size_t j = 0; j < 4; ++j) {
    double score = 0.0;
    for (std::size_t i = 0; i < in.outcome.rows(); ++i) {
      double eta = 0.0;
      for (std::size_t k = 0; k < 4; ++k) eta += in.design(i, k) * fit->logit_coefficients[k];
      score += in.design(i, j) * ((in.outcome[i] > 0.0 ? 1.0 : 0.0) - 1.0 / (1.0 + std::exp(-eta)));
    }
    EXPECT_NEAR(score, 0.0, 1e-4) << j;
  }
}

TEST(Separation, PenalisedFitsAreNotChecked) {
  const ModelInput in = fixture([](std::size_t i, double, bool g) { return g || mixed(i); });
  TwoPartOptions o;
  o.regularization = RegularizationKind::Ridge;
  o.lambda = 1.0;
  const auto fit = fit_two_part_model(in, o);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->logit_separated.empty());
  EXPECT_TRUE(std::isfinite(fit->logit_standard_errors[2]));
}
