// Input validation, fit metrics, cross-validation, the model comparison and its tables.
#include "semicontinuous_models/models/comparison_tables.hpp"
#include "semicontinuous_models/models/prediction.hpp"
#include "semicontinuous_models/models/selection.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

using namespace semicontinuous_models;
using namespace semicontinuous_models::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A valid input of ten rows, so that each case below breaks only what its spoil function changes.
// Its two design columns are identical, which validation accepts.
ModelInput tiny_input() { return ModelInput{Matrix(10, 2, 1.0), Matrix(10, 1, 1.0), std::nullopt, std::nullopt, {}}; }

// Only the fold count changes; the seed keeps its default, which the test with hand-made folds
// relies on.
CrossValidationSettings cv_settings(std::uint64_t folds) {
  CrossValidationSettings s;
  s.folds = folds;
  return s;
}

}  // namespace

TEST(ModelInputValidation, RulesApplyInOrder) {
  // Each case damages a valid input and gives the message expected from the full validation and
  // from the one that looks at design and outcome only. An empty string means the input is
  // accepted, and "same" means both give the full message.
  struct Case {
    std::function<void(ModelInput&)> spoil;
    std::string full;
    std::string design_only;
  };
  // Some cases break two rules at once to fix which one is reported. The nine-row design is also
  // all NaN, yet the row count is what gets named, so shapes are checked before values.
  const std::vector<Case> cases = {
      {[](ModelInput& in) { in.design = Matrix(10, 0); }, "design matrix must have at least one column", "same"},
      {[](ModelInput& in) { in.outcome = Matrix(10, 2); }, "outcome must be a single column matrix", "same"},
      {[](ModelInput& in) { in.design = Matrix(9, 2, kNaN); }, "design matrix rows (9) must match outcome rows (10)",
       "same"},
      {[](ModelInput& in) { in.design(0, 0) = kInf; }, "design matrix contains non-finite values", "same"},
      {[](ModelInput& in) {
         // Infinity and a negative value together: the non-finite rule has to win.
         in.outcome[0] = kInf;
         in.outcome[1] = -1;
       },
       "outcome contains non-finite values", "same"},
      {[](ModelInput& in) { in.outcome[0] = -1e-300; }, "outcome contains negative values", "same"},
      {[](ModelInput& in) { in.outcome[0] = -0.0; }, "", ""},
      {[](ModelInput& in) { in.weights = Matrix(10, 2, kNaN); },
       "weights must be a single column matrix with the same number of rows as outcome", ""},
      {[](ModelInput& in) {
         // Weights are looked at by the full validation only, so the design and outcome check
         // still accepts this input.
         in.weights = Matrix(10, 1, 1.0);
         (*in.weights)[3] = kNaN;
       },
       "weights contain non-finite values", ""},
      {[](ModelInput& in) {
         // Zero is refused like a negative weight, although it is finite.
         in.weights = Matrix(10, 1, 1.0);
         (*in.weights)[3] = 0.0;
       },
       "weights must be strictly positive", ""},
      {[](ModelInput& in) { in.weights = Matrix(10, 1, -1.0); }, "weights must be strictly positive", ""},
      {[](ModelInput& in) { in.cluster_labels = std::vector<std::uint64_t>(11, 0); },
       "cluster labels length (11) must match outcome rows (10)", ""},
  };
  for (const auto& c : cases) {
    // A fresh input for every case, so that damage does not add up.
    ModelInput in = tiny_input();
    c.spoil(in);
    const auto full = validate_model_input(in);
    const auto part = validate_design_and_outcome(in);
    EXPECT_EQ(full ? std::string() : full.error().to_string(), c.full);
    EXPECT_EQ(part ? std::string() : part.error().to_string(), c.design_only == "same" ? c.full : c.design_only);
  }
  // No rows at all is valid as long as the shapes agree; a design without columns is not.
  ModelInput empty{Matrix(0, 1), Matrix(0, 1), std::nullopt, std::nullopt, {}};
  EXPECT_TRUE(validate_model_input(empty));
  // Conversion into fit errors: the row-count text says "outcome length" there.
  const ModelInputError rows{ModelInputError::Kind::RowCountsDiffer, 4, 3};
  EXPECT_EQ(tweedie_error_from(rows).to_string(), "design matrix rows (4) must match outcome length (3)");
  // The log-normal error has no text of its own for a non-positive weight and reports it with the
  // non-finite message.
  EXPECT_EQ(lognormal_error_from(ModelInputError{ModelInputError::Kind::NonPositiveWeight}).to_string(),
            "inputs contain non-finite values");
  EXPECT_EQ(lognormal_error_from(ModelInputError{ModelInputError::Kind::ClusterLabelsWrongLength, 11, 10}).to_string(),
            "cluster labels length (11) must match outcome rows (10)");
  // Replacing labels drops the old list; subsets keep only what the input has.
  auto labelled = model_input_with_cluster_labels(tiny_input(), {1, 2});
  // One label for ten rows is taken as it is: this function does not compare lengths, which is
  // left to validate_model_input.
  labelled = model_input_with_cluster_labels(labelled, {7});
  EXPECT_EQ(*labelled.cluster_labels, std::vector<std::uint64_t>{7});
  ModelInput rich = tiny_input();
  rich.design(2, 1) = 5;
  rich.cluster_labels = std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The indices are out of order on purpose. Row 0 of the subset is row 2 of the input, so the 5
  // moves to (0, 1) and the labels become 2, 0.
  const std::vector<std::size_t> idx{2, 0};
  const auto sub = subset_model_input(rich, idx);
  EXPECT_EQ(sub.design(0, 1), 5.0);
  EXPECT_FALSE(sub.weights);
  EXPECT_EQ(*sub.cluster_labels, (std::vector<std::uint64_t>{2, 0}));
  EXPECT_FALSE(subset_model_input(tiny_input(), idx).cluster_labels);
}

TEST(FitMetrics, EdgesOfTheScoringRules) {
  // A single outcome has no spread, so the total sum of squares is 0 and r2 is set to 0 instead of
  // dividing by it. The error is 3 − 1 = 2.
  const auto one = compute_fit_metrics(Matrix::column({3}), Matrix::column({1}));
  EXPECT_EQ(one.rmse, 2.0);
  EXPECT_EQ(one.r2, 0.0);
  // The arguments are log-likelihood, parameter count and row count. With one row the plain
  // formula would give 20 + 2 ln 1 = 20, but the result is NaN.
  EXPECT_TRUE(std::isnan(information_criteria(-10, 2, 1).bic));
  // Even a perfect prediction gets r2 = 0 when the outcome is constant.
  const auto constant = compute_fit_metrics(Matrix::column({2, 2}), Matrix::column({2, 2}));
  EXPECT_EQ(constant.r2, 0.0);
  // A NaN prediction spoils rmse, mae and r2 but not rmsle, which counts both NaN and the negative
  // −5 as a prediction of 0. The log errors are then ln(1 + 1) − ln 1 = ln 2 and ln(1 + 3) − ln 1
  // = ln 4.
  const auto with_nan = compute_fit_metrics(Matrix::column({1, 3}), Matrix::column({kNaN, -5}));
  EXPECT_TRUE(std::isnan(with_nan.rmse));
  EXPECT_TRUE(std::isnan(with_nan.mae));
  EXPECT_TRUE(std::isnan(with_nan.r2));
  EXPECT_NEAR(with_nan.rmsle, std::sqrt((std::pow(std::log(2.0), 2) + std::pow(std::log(4.0), 2)) / 2), 1e-15);
  EXPECT_EQ(compute_fit_metrics(Matrix::column({1, kNaN}), Matrix::column({1, 1})).r2, 0.0);  // SST NaN
  // Predictions of the wrong shape, one with too many columns and one with too few rows, give NaN
  // in every metric instead of an error.
  for (const Matrix& bad : {Matrix(2, 2), Matrix(1, 1)}) {
    const auto m = compute_fit_metrics(Matrix::column({1, 2}), bad);
    EXPECT_TRUE(std::isnan(m.rmse) && std::isnan(m.mae) && std::isnan(m.rmsle) && std::isnan(m.r2) &&
                std::isnan(m.deviance));
  }
  EXPECT_TRUE(std::isnan(compute_fit_metrics(Matrix(0, 1), Matrix(0, 1)).rmse));
  // The errors are −1 and 2, so the mean square is (1 + 4) / 2 = 2.5. Without a Tweedie power the
  // deviance is that mean square, taken as rmse times rmse, which makes exact equality possible.
  const auto plain = compute_fit_metrics(Matrix::column({1, 4}), Matrix::column({2, 2}));
  EXPECT_EQ(plain.deviance, plain.rmse * plain.rmse);
  // The third argument is the Tweedie power and switches the deviance to the Tweedie one. A
  // tolerance of 0 asks for the very same value.
  EXPECT_NEAR(compute_fit_metrics(Matrix::column({1, 4}), Matrix::column({2, 2}), 1.0).deviance,
              tweedie_deviance(Matrix::column({1, 4}), Matrix::column({2, 2}), 1.0), 0.0);

  const auto ic = information_criteria(-100, 3, 100);
  // 2 · 100 + 2 · 3 = 206.
  EXPECT_EQ(ic.aic, 206.0);
  EXPECT_NEAR(ic.bic, 200 + 3 * std::log(100.0), 1e-12);
  // The expected factor is ln(2^32 − 1), not ln(5e9), which is about 22.33: the row count is
  // capped at the largest unsigned 32-bit value before the logarithm is taken. Wrapping round
  // instead would leave 705,032,704 rows and a factor near 20.37.
  EXPECT_NEAR(information_criteria(-100, 3, 5'000'000'000ull).bic, 200 + 3 * 22.18070977768542, 1e-9);
  // ℓ = −∞ scores worst: aic = +∞. NaN stays NaN.
  EXPECT_EQ(information_criteria(-kInf, 3, 10).aic, kInf);
  EXPECT_TRUE(std::isnan(information_criteria(kNaN, 3, 10).aic));
}

TEST(CrossValidation, FoldCountsAndErrors) {
  const ModelInput in = synthetic_input(10, 2, 31);
  EXPECT_EQ(cross_validate_model(in, {}, cv_settings(1)).error().to_string(),
            "k-fold must be at least 2 and no more than the number of rows");
  EXPECT_EQ(cross_validate_model(in, {}, cv_settings(11)).error().to_string(),
            "k-fold must be at least 2 and no more than the number of rows");
  // Both the input and the fold count of 1 are wrong here; the input error has to come first.
  ModelInput bad = in;
  bad.outcome[0] = -1;
  EXPECT_EQ(cross_validate_model(bad, {}, cv_settings(1)).error().to_string(),
            "invalid model input: outcome contains negative values");

  // Enough positive rows in every training set for the small folds below.
  ModelInput dense = in;
  // Rows 0, 3, 6 and 9 are zero and the other six are positive.
  for (std::size_t i = 0; i < 10; ++i) dense.outcome[i] = i % 3 == 0 ? 0.0 : 1.0 + static_cast<double>(i);
  // The fold size is the row count divided by k, rounded up, so fewer folds than asked for can
  // result. For k = 4 it is 3 and the folds hold 3, 3, 3 and 1 rows; for k = 6 and k = 7 it is 2,
  // which uses up the ten rows in 5 folds.
  for (auto [k, evaluated] : {std::pair{4, 4}, std::pair{6, 5}, std::pair{7, 5}, std::pair{10, 10}}) {
    const auto r = cross_validate_model(dense, {}, cv_settings(static_cast<std::uint64_t>(k)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->folds_evaluated, static_cast<std::uint64_t>(evaluated)) << k;
    EXPECT_TRUE(r->tweedie.empty());
    EXPECT_TRUE(std::isfinite(r->lognormal.rmse));
  }
  // A model that fails in a fold is kept as a failure; the others go on.
  const std::vector<double> powers{2.5, 1.5};
  // The results keep the order of the powers, so the invalid 2.5 fails at index 0 while 1.5 at
  // index 1 is still scored.
  const auto bad_power = cross_validate_model(dense, powers, cv_settings(2));
  ASSERT_TRUE(bad_power);
  ASSERT_TRUE(bad_power->tweedie[0].failure);
  EXPECT_EQ(bad_power->tweedie[0].failure->to_string(), "tweedie fit failed: tweedie power must be between 1 and 2");
  EXPECT_FALSE(bad_power->tweedie[1].failure);
  EXPECT_TRUE(std::isfinite(bad_power->tweedie[1].metrics.rmse));
  ModelInput few = dense;
  few.design = Matrix(10, 1, 1.0);  // one positive row is enough for an intercept
  // Row 4 is the only positive one. With ten folds of one row, the fold that tests row 4 trains on
  // zeros alone, and that one failure is enough to mark the whole model as failed.
  for (std::size_t i = 0; i < 10; ++i) few.outcome[i] = i == 4 ? 5.0 : 0.0;
  const auto no_positive = cross_validate_model(few, {}, cv_settings(10));
  ASSERT_TRUE(no_positive);
  ASSERT_TRUE(no_positive->two_part_failure && no_positive->lognormal_failure);
  EXPECT_EQ(no_positive->two_part_failure->to_string(),
            "two-part fit failed: positive outcome values required for gamma model");
  EXPECT_EQ(no_positive->lognormal_failure->to_string(), "log-normal fit failed: no positive outcomes");
  // A model the caller skips is not fitted at all.
  CrossValidationSkip skip{true, true, {true}};
  // With these rows all three models would fail, as shown above for the first two and for a power
  // of 2.5, so the absence of any failure shows that none was fitted.
  const auto skipped = cross_validate_model(few, std::vector<double>{2.5}, cv_settings(10), skip);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->two_part_failure || skipped->lognormal_failure || skipped->tweedie[0].failure);
}

TEST(CrossValidation, SeededFoldsAndRowListsMatchCopiedSubsets) {
  const ModelInput in = model_input_with_cluster_labels(synthetic_input(300, 3, 41), cluster_ids(300, 25));
  const std::vector<double> powers{1.3, 1.7};
  // Two runs with the same seed must agree to the last bit, hence the exact comparisons below.
  const auto a = cross_validate_model(in, powers, cv_settings(5));
  const auto b = cross_validate_model(in, powers, cv_settings(5));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->two_part.rmse, b->two_part.rmse);
  EXPECT_EQ(a->tweedie[1].metrics.deviance, b->tweedie[1].metrics.deviance);
  EXPECT_EQ(a->tweedie[0].power, 1.3);
  auto other_seed = cv_settings(5);
  other_seed.seed = 43;
  // Another seed shuffles the rows into other folds, so the score must change. Equal values would
  // mean that the seed is ignored.
  EXPECT_NE(cross_validate_model(in, powers, other_seed)->two_part.rmse, a->two_part.rmse);

  // The same folds computed by hand on copied subsets give the same means.
  std::vector<std::size_t> order(300);
  std::iota(order.begin(), order.end(), 0);
  // 42 has to match the default seed in the settings, and the generator and the shuffle have to be
  // those of cross_validate_model. Otherwise the folds made by hand differ from the ones being
  // checked.
  auto rng = platform::chacha::chacha12_from_seed(42);
  rng.shuffle(std::span<std::size_t>(order));
  FitMetrics two_part{}, lognormal{};
  for (std::size_t f = 0; f < 5; ++f) {
    std::vector<bool> mask(300, false);
    // Each fold is a run of 60 positions in the shuffled order; fold 2, for example, takes
    // positions 120 to 179.
    std::vector<std::size_t> test(order.begin() + static_cast<std::ptrdiff_t>(f * 60),
                                  order.begin() + static_cast<std::ptrdiff_t>(f * 60 + 60));
    // The mask is indexed by row number, while test keeps the shuffled order.
    for (auto r : test) mask[r] = true;
    // Training data are all rows the mask leaves unmarked in the range 0 to 300. The subset
    // carries the cluster labels along with the rows.
    const auto train = subset_model_input(in, rows_outside_fold(mask, 0, 300));
    const auto held = subset_model_input(in, test);
    const auto tp = fit_two_part_model(train, {});
    const auto pred = predict_two_part(tp->logit_coefficients, tp->gamma_coefficients, held.design);
    const auto m = compute_fit_metrics(held.outcome, pred.prediction);
    // Cross-validation reports the mean of the five fold scores. That is not the rmse over all
    // held-out rows pooled, because the square root is taken within each fold.
    two_part.rmse += m.rmse / 5;
    const auto ln = fit_lognormal_model(train, {});
    lognormal.mae += compute_fit_metrics(held.outcome, predict_lognormal(*ln, held.design)).mae / 5;
  }
  // The small tolerance leaves room for rounding between the two ways of computing the same means.
  EXPECT_NEAR(a->two_part.rmse, two_part.rmse, 1e-12);
  EXPECT_NEAR(a->lognormal.mae, lognormal.mae, 1e-12);
}

TEST(CrossValidation, PowerTwoWithZerosGivesInfiniteMeanDeviance) {
  // At power 2 the deviance contains the logarithm of the outcome over the mean, which has no
  // finite value for an outcome of 0. One fold with a zero row is enough to make the mean
  // infinite.
  const ModelInput in = synthetic_input(60, 2, 5);
  const std::vector<double> powers{2.0};
  const auto r = cross_validate_model(in, powers, cv_settings(3));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->tweedie[0].metrics.deviance, kInf);
}

TEST(FamilyComparison, ListsLabelsAndRankings) {
  const ModelInput in = synthetic_input(400, 3, 51);
  ModelComparisonOptions o;
  // 1.2 is listed twice to show that a repeated power keeps a row of its own in each Tweedie list.
  o.tweedie_powers = {1.2, 1.5, 1.8, 1.2};
  const auto c = compare_model_families(in, o);
  ASSERT_TRUE(c) << c.error().to_string();
  // In sample there is one row per family. The Tweedie row belongs to the main fit, here at power
  // 1.5, and not to each candidate power.
  ASSERT_EQ(c->in_sample.size(), 3u);
  EXPECT_EQ(c->in_sample[0].model, "two_part");
  EXPECT_EQ(c->in_sample[1].model, "tweedie p=1.5");
  EXPECT_EQ(c->in_sample[2].model, "lognormal");
  EXPECT_EQ(c->in_sample[0].metrics.deviance, c->in_sample[0].metrics.rmse * c->in_sample[0].metrics.rmse);
  ASSERT_EQ(c->information_criteria.size(), 3u);
  ASSERT_EQ(c->tweedie_criteria.size(), 4u);
  EXPECT_EQ(c->tweedie_criteria[0].model, "tweedie p=1.2");
  EXPECT_EQ(c->tweedie_criteria[2].model, "tweedie p=1.8");
  // Six rows: two-part, the four Tweedie powers with the repeat, and log-normal, in that order.
  ASSERT_EQ(c->cross_validation.size(), 6u);
  EXPECT_EQ(c->cross_validation.back().model, "lognormal");
  // Ranked by rising rmse. Ties are allowed, and the two entries for power 1.2 can produce one.
  for (std::size_t i = 1; i < c->cv_ranking.size(); ++i)
    EXPECT_LE(c->cv_ranking[i - 1].metrics.rmse, c->cv_ranking[i].metrics.rmse);
  ASSERT_EQ(c->tweedie_cv_ranking.size(), 4u);
  // A repeated power takes the first candidate's criteria.
  for (const auto& r : c->tweedie_cv_ranking)
    if (r.power == 1.2) {
      // The ranking is matched to the criteria by power, so both 1.2 entries find index 0 and not
      // index 3.
      EXPECT_EQ(r.aic, c->tweedie_criteria[0].aic);
    }
  // Parameters: the two-part model's two coefficient sets and the Gamma dispersion; the Tweedie
  // model's coefficients and dispersion; with zero outcomes the lognormal hurdle's logit
  // coefficients, lognormal coefficients and variance.
  const auto& tp = c->information_criteria[0];
  // With three design columns the two-part model counts 3 + 3 + 1 = 7 parameters, the Tweedie
  // model 3 + 1 = 4 and the hurdle 3 + 3 + 1 = 7.
  EXPECT_NEAR(tp.aic, -2 * tp.loglik + 2 * 7, 1e-9);
  EXPECT_NEAR(c->information_criteria[1].aic, -2 * c->information_criteria[1].loglik + 2 * 4, 1e-9);
  EXPECT_NEAR(c->information_criteria[2].aic, -2 * c->information_criteria[2].loglik + 2 * 7, 1e-9);
  // Every log-likelihood covers all rows: the lognormal row adds the two-part model's logit part
  // for zero or positive to the lognormal density of the positive costs.
  ASSERT_TRUE(std::any_of(in.outcome.values().begin(), in.outcome.values().end(), [](double v) { return v == 0; }));
  // The models are fitted again with the same options, so the expected log-likelihoods are built
  // from public functions and not read back from the comparison.
  const auto two_part = fit_two_part_model(in, o.two_part);
  const auto lognormal = fit_lognormal(in.design, in.outcome, std::nullopt, o.lognormal);
  ASSERT_TRUE(two_part && lognormal);
  const auto tp_prediction = predict_two_part(two_part->logit_coefficients, two_part->gamma_coefficients, in.design);
  // The two parts add because the likelihood is a product: the chance of a zero or positive
  // outcome, times the density of the outcome where it is positive.
  const double hurdle = lognormal_log_likelihood(in.design, in.outcome, lognormal->coefficients) +
                        zero_or_positive_log_likelihood(in.outcome, tp_prediction.probability);
  EXPECT_NEAR(c->information_criteria[2].loglik, hurdle, 1e-9 * std::abs(hurdle));
  EXPECT_EQ(c->information_criteria[0].loglik,
            two_part_log_likelihood(in.outcome, tp_prediction.probability, tp_prediction.conditional_mean));
  // All outcomes positive: the lognormal density alone; the two-part model's closed-form logit
  // part counts one parameter.
  ModelInput positive = in;
  // Outcomes are never negative in a valid input, so adding 1 makes every one positive.
  for (double& v : positive.outcome.values()) v += 1.0;
  const auto all_pos = compare_model_families(positive, o);
  ASSERT_TRUE(all_pos);
  const auto lognormal_pos = fit_lognormal(positive.design, positive.outcome, std::nullopt, o.lognormal);
  EXPECT_NEAR(all_pos->information_criteria[2].loglik,
              lognormal_log_likelihood(positive.design, positive.outcome, lognormal_pos->coefficients), 1e-9);
  // Without zeros the hurdle's three logit coefficients drop out, leaving 3 coefficients and the
  // variance, 4 in all.
  EXPECT_NEAR(all_pos->information_criteria[2].aic, -2 * all_pos->information_criteria[2].loglik + 2 * 4, 1e-9);
  // 1 for the logit part, 3 Gamma coefficients and the dispersion make 5.
  EXPECT_NEAR(all_pos->information_criteria[0].aic, -2 * all_pos->information_criteria[0].loglik + 2 * 5, 1e-9);
  for (const auto& t : c->tweedie_criteria) EXPECT_NEAR(t.aic, -2 * t.loglik + 2 * 4, 1e-9) << t.model;
  // The same model has the same AIC in both tables (the main fit uses no penalty here).
  EXPECT_EQ(c->information_criteria[1].model, c->tweedie_criteria[1].model);
  // Index 1 is power 1.5 in both lists, but the values come from separate fits, so they are
  // compared with a relative tolerance.
  EXPECT_NEAR(c->information_criteria[1].aic, c->tweedie_criteria[1].aic, 1e-9 * std::abs(c->tweedie_criteria[1].aic));

  o.include_lognormal = false;
  o.tweedie_powers = {};
  const auto lean = compare_model_families(in, o);
  ASSERT_TRUE(lean);
  // The main Tweedie fit does not depend on the candidate list, so two-part and Tweedie both
  // remain in sample. Cross-validation takes its Tweedie powers from that list and is left with
  // the two-part row alone.
  EXPECT_EQ(lean->in_sample.size(), 2u);
  EXPECT_EQ(lean->information_criteria.size(), 2u);
  EXPECT_TRUE(lean->tweedie_criteria.empty());
  EXPECT_TRUE(lean->tweedie_cv_ranking.empty());
  EXPECT_EQ(lean->cross_validation.size(), 1u);
}

namespace {

// Every row label of a comparison, for the tests below.
std::vector<std::string> labels_of(const ModelComparison& c) {
  std::vector<std::string> out;
  for (const auto& r : c.in_sample) out.push_back(r.model);
  for (const auto& r : c.information_criteria) out.push_back(r.model);
  for (const auto& r : c.cross_validation) out.push_back(r.model);
  for (const auto& r : c.cv_ranking) out.push_back(r.model);
  for (const auto& r : c.tweedie_criteria) out.push_back(r.model);
  // The Tweedie ranking stores only the power. Its label is rebuilt here so that it can be
  // compared with the model names in the failures.
  for (const auto& r : c.tweedie_cv_ranking) out.push_back(tweedie_label(r.power));
  return out;
}

}  // namespace

TEST(FamilyComparison, AModelThatFailsIsLeftOutAndTheOthersStand) {
  const ModelInput in = synthetic_input(100, 2, 61);
  // One positive outcome: in sample every family fits, but the fold that tests that row trains
  // the two-part and lognormal models without a positive outcome.
  ModelInput one_positive{Matrix(10, 1, 1.0), Matrix(10, 1), std::nullopt, std::nullopt, {}};
  one_positive.outcome[4] = 5.0;
  ModelInput zeros = in;
  for (double& v : zeros.outcome.values()) v = 0;

  // If error is empty, the comparison must succeed with exactly the listed failures, in that
  // order. Otherwise it must fail as a whole with that message, and failures is not looked at.
  struct Case {
    std::string name;
    ModelInput input;
    std::function<void(ModelComparisonOptions&)> change;
    std::vector<std::pair<std::string, std::string>> failures;  // model, error
    std::string error;                                          // of a comparison in which nothing fits
  };
  const std::vector<Case> cases = {
      {"power outside [1, 2]",
       in,
       [](ModelComparisonOptions& o) {
         o.tweedie_powers = {1.2, 2.5};
       },
       {{"tweedie p=2.5", "tweedie fit failed: tweedie power must be between 1 and 2"}},
       ""},
      {"two models fail in one fold",
       one_positive,
       [](ModelComparisonOptions& o) {
         // Ten folds over ten rows test one row at a time, so one training set is certain to lack
         // the only positive row.
         o.tweedie_powers = {1.5};
         o.cross_validation.folds = 10;
       },
       {{"two_part", "cross-validation failed: two-part fit failed: positive outcome values required for gamma model"},
        {"lognormal", "cross-validation failed: log-normal fit failed: no positive outcomes"}},
       ""},
      {"the main Tweedie fit fails in sample",
       in,
       [](ModelComparisonOptions& o) {
         o.tweedie_powers = {1.5};  // its candidate fit (fixed options) fits
         // Without a single iteration the main fit cannot converge.
         o.tweedie.max_iterations = 0;
       },
       {{"tweedie p=1.5", "tweedie fit failed: model failed to converge"}},
       ""},
      {"nothing fits",
       zeros,
       [](ModelComparisonOptions& o) {
         // The invalid power stops the candidate and the zero iterations stop the main Tweedie
         // fit, while the zero outcomes stop the other two families. The two-part error is the one
         // passed on.
         o.tweedie_powers = {2.5};
         o.tweedie.max_iterations = 0;
       },
       {},
       "two-part fit failed: positive outcome values required for gamma model"},
  };
  for (const auto& c : cases) {
    ModelComparisonOptions o;
    c.change(o);
    const auto got = compare_model_families(c.input, o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    ASSERT_EQ(got->failures.size(), c.failures.size()) << c.name;
    const auto labels = labels_of(*got);
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_EQ(got->failures[i].model, c.failures[i].first) << c.name;
      EXPECT_EQ(got->failures[i].error.to_string(), c.failures[i].second) << c.name;
      // A failed model must disappear from every list, even from the in-sample rows when it failed
      // only in a cross-validation fold.
      EXPECT_EQ(std::count(labels.begin(), labels.end(), c.failures[i].first), 0) << c.name;
    }
    EXPECT_FALSE(got->in_sample.empty() || got->cross_validation.empty()) << c.name;
    // The ranking is a sorted copy of the cross-validation rows, so neither may keep a model that
    // the other has dropped.
    EXPECT_EQ(got->cv_ranking.size(), got->cross_validation.size()) << c.name;
  }
  // What fitted keeps its rows in the usual order.
  ModelComparisonOptions o;
  // The invalid power stands between two valid ones, so leaving it out has to close the gap
  // without disturbing the order or the pairing of powers and criteria.
  o.tweedie_powers = {1.2, 2.5, 1.8};
  const auto kept = compare_model_families(in, o);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->cross_validation.size(), 4u);
  EXPECT_EQ(kept->cross_validation[0].model, "two_part");
  EXPECT_EQ(kept->cross_validation[1].model, "tweedie p=1.2");
  EXPECT_EQ(kept->cross_validation[2].model, "tweedie p=1.8");
  EXPECT_EQ(kept->cross_validation[3].model, "lognormal");
  ASSERT_EQ(kept->tweedie_criteria.size(), 2u);
  EXPECT_EQ(kept->tweedie_cv_ranking.size(), 2u);
  // A finite AIC shows that each remaining power still finds its candidate fit; a power without
  // one would have NaN.
  for (const auto& r : kept->tweedie_cv_ranking) EXPECT_TRUE(std::isfinite(r.aic));
}

TEST(FamilyComparison, WholeFailures) {
  const ModelInput in = synthetic_input(100, 2, 61);
  ModelComparisonOptions o;
  o.tweedie_powers = {};
  // A wrong fold count concerns every model, so it ends the comparison and is not listed as the
  // failure of one of them.
  o.cross_validation.folds = 1;
  EXPECT_EQ(compare_model_families(in, o).error().to_string(),
            "cross-validation failed: k-fold must be at least 2 and no more than the number of rows");
  // One row cannot be split into two folds. The kind is compared here and not the text, so the
  // test does not depend on the wording.
  ModelInput one_row{Matrix(1, 1, 1.0), Matrix(1, 1, 2.0), std::nullopt, std::nullopt, {}};
  o.cross_validation.folds = 2;
  EXPECT_EQ(compare_model_families(one_row, o).error().kind, ModelSelectionError::Kind::CrossValidation);
  ModelInput neg = in;
  neg.outcome[0] = -2;
  EXPECT_EQ(compare_model_families(neg, o).error().to_string(),
            "invalid model input: outcome contains negative values");

  // The ranking of a power without a candidate fit has NaN criteria.
  const std::vector<TweedieCandidate> none;
  const std::vector<TweedieFoldMetrics> entries{{1.3, {}, std::nullopt}};
  const auto ranking = build_tweedie_ranking(entries, none);
  EXPECT_TRUE(std::isnan(ranking[0].aic) && std::isnan(ranking[0].bic));
  // Labels use the shortest decimal form, so 1.0 loses its fraction and 1.25 keeps both digits.
  // Large values are written out without an exponent.
  EXPECT_EQ(tweedie_label(1.0), "tweedie p=1");
  EXPECT_EQ(tweedie_label(1.25), "tweedie p=1.25");
  EXPECT_EQ(shortest_plain_decimal(1e20), "100000000000000000000");
}

TEST(ComparisonTables, CellsMarksAndLayout) {
  ModelComparison c;
  // The metrics are rmse, mae, rmsle, r2 and deviance; the table shows the first four. The second
  // r2 differs from the first by 5e-13, which is inside the 1e-12 allowed for a tie.
  c.in_sample = {{"two_part", {0.5, 1, 1, 0.25, 0}}, {"lognormal", {kNaN, 2, 1, 0.25 + 5e-13, 0}}};
  // After the label come the log-likelihood, AIC and BIC. The infinities test how such cells are
  // written and marked.
  c.information_criteria = {{"tweedie p=1.5", kInf, -kInf, -kInf}, {"two_part", -10, 1234.56789, 30}};
  c.tweedie_criteria = {};
  c.tweedie_cv_ranking = {{1.2, 1, 2, 3, 0.5, 4, 5, 6}};
  const auto tables = build_model_comparison_tables(c);
  const auto& in_sample = tables[0].rows();
  // Column 0 holds the label, so the metrics start at index 1.
  EXPECT_TRUE(in_sample[0][1].bold());  // 0.5 is the best rmse
  EXPECT_EQ(in_sample[1][1].text(), "NaN");
  // NaN is never marked as best and does not keep 0.5 in the row above from being marked.
  EXPECT_FALSE(in_sample[1][1].bold());
  EXPECT_TRUE(in_sample[0][4].bold() && in_sample[1][4].bold());  // r2 ties within 1e-12
  const auto& ic = tables[1].rows();
  EXPECT_EQ(ic[0][2].text(), "-inf");
  EXPECT_FALSE(ic[0][2].bold());  // |−∞ − (−∞)| is NaN: nothing marked
  // This table writes two decimals, where the fit metrics below are written with four.
  EXPECT_EQ(ic[1][2].text(), "1234.57");
  // The second argument is the number of decimals.
  EXPECT_EQ(numeric_cell(1234.56789, 4, 0).text(), "1234.5679");
  // A small negative value rounds to zero but keeps its sign.
  EXPECT_EQ(numeric_cell(-0.00001, 4, 0).text(), "-0.0000");
  // The power is written like a label, without padding to a fixed number of decimals.
  EXPECT_EQ(tables[5].rows()[0][0].text(), "1.2");

  const auto text = format_model_comparison_tables(c);
  // A table without rows still prints its frame and header, with column widths taken from the
  // header texts alone.
  EXPECT_EQ(text.tweedie_candidates,
            "┌───────┬────────┬─────┬─────┐\n"
            "│ power ┆ loglik ┆ aic ┆ bic │\n"
            "╞═══════╪════════╪═════╪═════╡\n"
            "└───────┴────────┴─────┴─────┘");
  // The plain text carries no bold marks, and the tiny difference between the two r2 values
  // disappears at four decimals.
  EXPECT_EQ(text.in_sample,
            "┌───────────┬────────┬────────┬────────┬────────┐\n"
            "│ model     ┆ rmse   ┆ mae    ┆ rmsle  ┆ r2     │\n"
            "╞═══════════╪════════╪════════╪════════╪════════╡\n"
            "│ two_part  ┆ 0.5000 ┆ 1.0000 ┆ 1.0000 ┆ 0.2500 │\n"
            "│ lognormal ┆ NaN    ┆ 2.0000 ┆ 1.0000 ┆ 0.2500 │\n"
            "└───────────┴────────┴────────┴────────┴────────┘");
}

TEST(FamilyComparison, ResultsDoNotDependOnThreadCount) {
  // Enough rows for several row tasks, with clusters and robust errors everywhere.
  const ModelInput in = model_input_with_cluster_labels(synthetic_input(40'000, 6, 71), cluster_ids(40'000, 5'000));
  // Penalties and robust errors are switched on so that more of the fitting code runs under both
  // thread settings.
  ModelComparisonOptions o;
  o.two_part.regularization = RegularizationKind::ElasticNet;
  o.two_part.lambda = 0.5;
  o.two_part.alpha = 0.5;
  o.two_part.robust_se = true;
  o.tweedie.robust_se = true;
  o.lognormal.robust = true;
  std::optional<ModelComparison> single;
  {
    // The limit lasts as long as this object lives, so the inner block confines the single thread
    // to the first run.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    single = *compare_model_families(in, o);
  }
  const auto many = compare_model_families(in, o);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->cv_ranking.size(), single->cv_ranking.size());
  // Equality is exact on purpose. Floating-point addition depends on order, so the work has to be
  // split and summed in the same way for any number of threads; adding partial sums as tasks
  // finish would change the last bits.
  for (std::size_t i = 0; i < many->cv_ranking.size(); ++i) {
    EXPECT_EQ(many->cv_ranking[i].model, single->cv_ranking[i].model);
    EXPECT_EQ(many->cv_ranking[i].metrics.rmse, single->cv_ranking[i].metrics.rmse);
    EXPECT_EQ(many->cv_ranking[i].metrics.deviance, single->cv_ranking[i].metrics.deviance);
  }
  for (std::size_t i = 0; i < many->information_criteria.size(); ++i)
    EXPECT_EQ(many->information_criteria[i].loglik, single->information_criteria[i].loglik);
  // The values compared above contain no standard errors, so the robust covariance is checked
  // through a direct fit, this time with the default penalty settings.
  TwoPartOptions robust;
  robust.robust_se = true;
  Matrix se_single;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    // The result is copied out before the limit ends, and the second fit then runs with the usual
    // number of threads.
    se_single = fit_two_part_model(in, robust)->gamma_standard_errors;
  }
  EXPECT_EQ(fit_two_part_model(in, robust)->gamma_standard_errors, se_single);
}
