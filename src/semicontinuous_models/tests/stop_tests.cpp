// A stop signal ends each fit at its next iteration, fold or draw (a fit without iterations before
// its passes over the rows), as a failure that the caller turns into the interruption; the model
// comparison ends after the fit that saw it. Without the signal the same fits succeed.
#include "mtp_support.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "semicontinuous_models/models/cross_validation.hpp"
#include "semicontinuous_models/models/lognormal.hpp"
#include "semicontinuous_models/models/mtp/sampler.hpp"
#include "semicontinuous_models/models/selection.hpp"
#include "semicontinuous_models/models/tweedie.hpp"
#include "semicontinuous_models/models/two_part.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace semicontinuous_models;

namespace {

MtpSettings short_chain() {
  MtpSettings s;
  s.chain.iterations = 60;
  s.chain.burn_in = 20;
  s.chain.thinning = 2;
  return s;
}

// Clears the stop signal however the test ends.
struct SignalScope {
  ~SignalScope() { platform::interrupt::set_interrupt_signal(0); }
};

}  // namespace

TEST(StopSignal, EveryIterativeFitGivesUpOnceASignalHasArrived) {
  const auto data = semicontinuous_models::testing::reference_data();
  const auto longitudinal = semicontinuous_models::testing::simulate_mtp(40, 3, 11);
  const std::vector<double> powers = {1.5};
  const CrossValidationSettings folds;

  ASSERT_TRUE(fit_two_part_model(data.input, TwoPartOptions{}));
  ASSERT_TRUE(fit_tweedie_model(data.input, 1.5, TweedieOptions{}));
  ASSERT_EQ(cross_validate_model(data.input, powers, folds)->folds_evaluated, 5u);
  ASSERT_TRUE(fit_mtp_model(short_chain(), longitudinal));
  ASSERT_TRUE(fit_lognormal(data.input.design, data.input.outcome, std::nullopt, LognormalOptions{}, {}));
  ModelComparisonOptions comparison;
  comparison.include_lognormal = true;
  comparison.tweedie_powers = powers;
  ASSERT_TRUE(compare_model_families(data.input, comparison));

  const SignalScope scope;
  platform::interrupt::set_interrupt_signal(SIGTERM);
  EXPECT_FALSE(fit_two_part_model(data.input, TwoPartOptions{}));
  EXPECT_FALSE(fit_tweedie_model(data.input, 1.5, TweedieOptions{}));
  const auto cv = cross_validate_model(data.input, powers, folds);
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->folds_evaluated, 0u);
  EXPECT_FALSE(fit_mtp_model(short_chain(), longitudinal));
  EXPECT_FALSE(fit_lognormal(data.input.design, data.input.outcome, std::nullopt, LognormalOptions{}, {}));
  // Before, the families after the interrupted one were still fitted, and a comparison of the
  // one that ignored the signal came back.
  EXPECT_FALSE(compare_model_families(data.input, comparison));
}
