// Fits compared with R on the same data (glm binomial, Gamma("log"), statmod tweedie, lm on
// ln y; sandwich vcovHC HC0 and vcovCL HC0 without cluster adjustment). The values were made
// by reference/make_reference.R and are committed, so these tests do not need R.
#include "semicontinuous_models/models/lognormal.hpp"
#include "semicontinuous_models/models/tweedie.hpp"
#include "semicontinuous_models/models/two_part.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace semicontinuous_models;
using namespace semicontinuous_models::testing;

namespace {

// The allowed error scales with each expected value: with tol 1e-6, a reference of 200 allows
// 2e-4, and a reference of exactly 0 would demand an exact match. A length mismatch ends only this
// helper, so the calling test goes on to its next check.
void expect_relative(const Matrix& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.rows(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::abs(want[i])) << what << " term " << i;
}

// The tolerance lies far below the 1e-6 used in the comparisons, so that what an early stop leaves
// unconverged does not show up as a difference from R.
TwoPartOptions tight_two_part(bool robust) {
  TwoPartOptions o;
  o.max_iterations = 200;
  o.tolerance = 1e-13;
  o.robust_se = robust;
  return o;
}

TweedieOptions tight_tweedie(bool robust) {
  TweedieOptions o;
  o.max_iterations = 200;
  o.tolerance = 1e-15;
  o.robust_se = robust;
  return o;
}

// GoogleTest builds a new fixture for each test, so a change to the data in one test cannot reach
// another. The tests read ref with operator[], which adds an empty vector for an unknown key; the
// length check in expect_relative then reports it.
class ReferenceFits : public ::testing::Test {
 protected:
  ReferenceData data = reference_data();
  std::map<std::string, std::map<std::string, std::vector<double>>> ref = reference_values();
  // Returns a labelled input and leaves data.input without labels, so one test can fit both and
  // compare HC0 errors with clustered ones.
  ModelInput clustered() const { return model_input_with_cluster_labels(data.input, data.clusters); }
};

}  // namespace

TEST_F(ReferenceFits, TwoPartMatchesBinomialAndGammaGlm) {
  const auto hc = fit_two_part_model(data.input, tight_two_part(true));
  ASSERT_TRUE(hc) << hc.error().to_string();
  expect_relative(hc->logit_coefficients, ref["logit"]["coef"], 1e-6, "logit coef");
  expect_relative(hc->gamma_coefficients, ref["gamma"]["coef"], 1e-6, "gamma coef");
  expect_relative(hc->logit_standard_errors, ref["logit"]["se_hc0"], 1e-6, "logit HC0");
  expect_relative(hc->gamma_standard_errors, ref["gamma"]["se_hc0"], 1e-6, "gamma HC0");
  EXPECT_FALSE(hc->clustered);

  const auto cl = fit_two_part_model(clustered(), tight_two_part(true));
  ASSERT_TRUE(cl) << cl.error().to_string();
  expect_relative(cl->logit_standard_errors, ref["logit"]["se_cluster"], 1e-6, "logit cluster");
  expect_relative(cl->gamma_standard_errors, ref["gamma"]["se_cluster"], 1e-6, "gamma cluster");
  EXPECT_TRUE(cl->clustered);
  // The covariance kind also carries the number of clusters, 40 in the reference data.
  EXPECT_EQ(cl->covariance_kind, CovarianceKind::with_clusters(40));
}

TEST_F(ReferenceFits, TweedieMatchesStatmodGlm) {
  // The name is both the key into ref and the start of the failure text; it is a plain C string,
  // hence the std::string around it before the + below.
  for (const auto& [power, name] : {std::pair{1.2, "tweedie_1.2"}, std::pair{1.5, "tweedie_1.5"}}) {
    const auto hc = fit_tweedie_model(data.input, power, tight_tweedie(true));
    ASSERT_TRUE(hc) << hc.error().to_string();
    expect_relative(hc->coefficients, ref[name]["coef"], 1e-6, std::string(name) + " coef");
    expect_relative(*hc->standard_errors, ref[name]["se_hc0"], 1e-6, std::string(name) + " HC0");
    const auto cl = fit_tweedie_model(clustered(), power, tight_tweedie(true));
    ASSERT_TRUE(cl) << cl.error().to_string();
    expect_relative(*cl->standard_errors, ref[name]["se_cluster"], 1e-6, std::string(name) + " cluster");
    EXPECT_EQ(cl->covariance_kind, CovarianceKind::with_clusters(40));
  }
}

TEST_F(ReferenceFits, LognormalMatchesLmOnLogOutcome) {
  LognormalOptions o;
  o.robust = true;
  const auto hc = fit_lognormal_model(data.input, o);
  ASSERT_TRUE(hc) << hc.error().to_string();
  // No iteration limit or tolerance is set for this fit, and the comparison is a thousand times
  // tighter than for the two models above.
  expect_relative(hc->coefficients, ref["lognormal"]["coef"], 1e-9, "lognormal coef");
  expect_relative(*hc->standard_errors, ref["lognormal"]["se_hc0"], 1e-9, "lognormal HC0");
  EXPECT_NEAR(hc->smearing_factor, ref["lognormal"]["smearing"][0], 1e-12);
  EXPECT_EQ(hc->covariance_kind, LognormalCovarianceKind::HeteroskedasticityRobust);
  const auto cl = fit_lognormal_model(clustered(), o);
  ASSERT_TRUE(cl);
  expect_relative(*cl->standard_errors, ref["lognormal"]["se_cluster"], 1e-9, "lognormal cluster");
  EXPECT_TRUE(cl->clustered);
}

TEST_F(ReferenceFits, LognormalRidgeMatchesClosedForm) {
  LognormalOptions o;
  // The penalty has to stay equal to the one behind the lognormal_ridge_2 reference values.
  o.lambda = 2.0;
  o.exclude_intercept = true;
  const auto fit = fit_lognormal_model(data.input, o);
  ASSERT_TRUE(fit);
  expect_relative(fit->coefficients, ref["lognormal_ridge_2"]["coef"], 1e-9, "ridge coef");
}
