// Exact collinearity: which columns are aliased, and how unpenalised fits leave them out (NaN
// estimate and standard error, one warning per fit) while penalised fits stay as they were.
#include "platform/logging/logging.hpp"
#include "semicontinuous_models/models/prediction.hpp"
#include "semicontinuous_models/models/selection.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <functional>

using namespace semicontinuous_models;
using namespace semicontinuous_models::testing;

namespace {

// Collects everything the logger writes in one string, so that tests can search it.
class Capture final : public platform::logging::Output {
 public:
  std::string text;
  void write(std::string_view b) override { text += b; }
};

// Redirects the default logger into a string for as long as the object lives. Create it before the
// fits whose warnings are to be counted.
struct CapturedWarnings {
  // Must be declared before scope: members are initialised in declaration order, and make(),
  // called to initialise scope, already uses capture.
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  platform::logging::ScopedDefault scope{make()};
  std::shared_ptr<platform::logging::Dispatcher> make() {
    platform::logging::DispatcherOptions o;
    // Plain text and a fixed timestamp keep the captured output the same from run to run, with no
    // colour codes to break up a searched phrase.
    o.ansi = false;
    o.lines = capture;
    o.fixed_timestamp = "T";
    return std::make_shared<platform::logging::Dispatcher>(platform::logging::Filter::parse("warn").value(), o);
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    // The search resumes one character after each hit. The tests compare exact counts, so a
    // repeated warning fails just as a missing one does.
    for (std::size_t at = capture->text.find(needle); at != std::string::npos; at = capture->text.find(needle, at + 1))
      ++n;
    return n;
  }
};

// A design with extra columns made from the columns of `base`: each entry of `extra` gives the
// new column from row i of the base design.
Matrix with_columns(const Matrix& base, const std::vector<std::function<double(const Matrix&, std::size_t)>>& extra) {
  // The base columns keep their numbers, and the new ones follow from base.cols() on. Each
  // function sees only the base design, so an extra column that depends on another extra has to
  // recompute it.
  Matrix out(base.rows(), base.cols() + extra.size());
  for (std::size_t c = 0; c < base.cols(); ++c)
    for (std::size_t i = 0; i < base.rows(); ++i) out(i, c) = base(i, c);
  for (std::size_t e = 0; e < extra.size(); ++e)
    for (std::size_t i = 0; i < base.rows(); ++i) out(i, base.cols() + e) = extra[e](base, i);
  return out;
}

std::vector<std::size_t> aliased_of(const Matrix& x) { return find_aliased_columns(x, RowSet::all(x.rows())).aliased; }

}  // namespace

// Checks which columns are reported as aliased when each dependence is known in advance. The base
// has columns 0 to 2, so the first extra column is number 3.
TEST(Aliasing, ColumnsThatAreCombinationsOfEarlierColumns) {
  const Matrix base = synthetic_input(500, 3, 11).design;  // intercept and two normal columns
  struct Case {
    const char* what;
    std::vector<std::function<double(const Matrix&, std::size_t)>> extra;
    std::vector<std::size_t> aliased;
  };
  // A column is expected to be aliased when earlier ones already span it. In "year offsets" column
  // 4 is 2015 times the intercept minus column 3, so 4 goes and 3 stays. In "two dependent"
  // columns 3 and 4 copy 2 and 1, while the square in column 5 is new. The last case limits how
  // coarse the tolerance may be: a part scaled by 1e-4 must still count as independent.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"copy of a column", {[](const Matrix& b, std::size_t i) { return b(i, 1); }}, {3}},
      {"column of zeros", {[](const Matrix&, std::size_t) { return 0.0; }}, {3}},
      {"combination", {[](const Matrix& b, std::size_t i) { return 2.0 * b(i, 1) - 0.5 * b(i, 2) + 3.0; }}, {3}},
      // An age that is a fixed year minus a birth year near 2000: the large offset must not hide
      // the dependence.
      {"year offsets",
       {[](const Matrix& b, std::size_t i) { return 2000.0 + std::round(5.0 * b(i, 1)); },
        [](const Matrix& b, std::size_t i) { return 2015.0 - (2000.0 + std::round(5.0 * b(i, 1))); }},
       {4}},
      {"two dependent, the earlier kept",
       {[](const Matrix& b, std::size_t i) { return b(i, 2); }, [](const Matrix& b, std::size_t i) { return b(i, 1); },
        [](const Matrix& b, std::size_t i) { return b(i, 1) * b(i, 1); }},
       {3, 4}},
      // Nearly but not exactly collinear: kept.
      {"small but genuine part",
       {[](const Matrix& b, std::size_t i) { return b(i, 1) + 1e-4 * b(i, 2) * b(i, 2); }},
       {}},
  };
  for (const auto& c : cases) {
    const Matrix x = with_columns(base, c.extra);
    const auto cols = find_aliased_columns(x, RowSet::all(x.rows()));
    EXPECT_EQ(cols.aliased, c.aliased) << c.what;
    // Kept and aliased columns together must account for the whole design.
    EXPECT_EQ(cols.kept.size() + cols.aliased.size(), x.cols()) << c.what;
  }
  // Fewer rows than columns: the columns beyond the rank are aliased.
  EXPECT_EQ(aliased_of(Matrix::from_rows({{1, 2, 3, 4}, {1, 5, 7, 1}})), (std::vector<std::size_t>{2, 3}));
  // Without rows nothing shows a column to be independent, so both are aliased.
  EXPECT_EQ(aliased_of(Matrix(0, 2)), (std::vector<std::size_t>{0, 1}));
}

TEST(Aliasing, SameAnswerOverRowListsBlocksAndThreads) {
  // Enough rows for several row blocks and tasks, a row list in scrambled order, and one core.
  const Matrix base = synthetic_input(60000, 4, 5).design;
  // With four base columns the dependent ones are numbers 4 and 5: a difference of two columns and
  // a scaled copy.
  const Matrix x = with_columns(base, {[](const Matrix& b, std::size_t i) { return b(i, 3) - b(i, 2); },
                                       [](const Matrix& b, std::size_t i) { return b(i, 1) * 0.5; }});
  const auto all = find_aliased_columns(x, RowSet::all(x.rows()));
  EXPECT_EQ(all.aliased, (std::vector<std::size_t>{4, 5}));
  std::vector<std::size_t> rows;
  // The step of 3 and the multiplier 7919, which shares no factor with 60000, give 20000 distinct
  // rows out of order: 0, 23757, 47514, then 71271 − 60000 = 11271.
  for (std::size_t i = 0; i < x.rows(); i += 3) rows.push_back((i * 7919) % x.rows());
  EXPECT_EQ(find_aliased_columns(x, RowSet::list(rows)).aliased, all.aliased);
  // Limits TBB to one thread until the end of the test, so the call below repeats the first one
  // without parallelism.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  EXPECT_EQ(find_aliased_columns(x, RowSet::all(x.rows())).aliased, all.aliased);
}

// Fits each model with and without a copied column and expects the same estimates, standard
// errors, predictions and AIC, plus one warning that names the copy.
TEST(Aliasing, UnpenalisedFitsLeaveAliasedColumnsOutAndSayWhich) {
  ModelInput reduced = synthetic_input(400, 3, 21);
  ModelInput in = reduced;
  // Column 3 repeats column 1, so the copy is the one to be dropped, being the later of the two.
  in.design = with_columns(reduced.design, {[](const Matrix& b, std::size_t i) { return b(i, 1); }});
  in.column_names = {"intercept", "a", "b", "a_copy"};
  in = model_input_with_cluster_labels(in, cluster_ids(400, 30));
  reduced = model_input_with_cluster_labels(reduced, cluster_ids(400, 30));

  // Compares the first three entries with the reduced fit, with a tolerance that grows with the
  // value, and expects NaN in the fourth. A failed ASSERT_EQ leaves only this lambda, not the
  // test, but that is enough to protect the indexing after it.
  auto expect_reduced = [](const Matrix& full, const Matrix& part, const char* what) {
    ASSERT_EQ(full.rows(), 4u) << what;
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(full[j], part[j], 1e-9 * (1 + std::abs(part[j]))) << what << j;
    EXPECT_TRUE(std::isnan(full[3])) << what;
  };

  // From here on all warnings of this test gather in one string, so the counts below add up over
  // the fits. The reference fits have no copied column and should add nothing.
  CapturedWarnings warnings;
  TwoPartOptions tp;
  tp.robust_se = true;
  const auto two_part = fit_two_part_model(in, tp);
  ASSERT_TRUE(two_part) << two_part.error().to_string();
  const auto two_part_ref = fit_two_part_model(reduced, tp);
  ASSERT_TRUE(two_part_ref);
  expect_reduced(two_part->logit_coefficients, two_part_ref->logit_coefficients, "logit");
  expect_reduced(two_part->gamma_coefficients, two_part_ref->gamma_coefficients, "gamma");
  expect_reduced(two_part->logit_standard_errors, two_part_ref->logit_standard_errors, "logit se");
  expect_reduced(two_part->gamma_standard_errors, two_part_ref->gamma_standard_errors, "gamma se");
  EXPECT_EQ(two_part->logit_aliased, std::vector<std::size_t>{3});
  EXPECT_EQ(two_part->gamma_aliased, std::vector<std::size_t>{3});
  // Both parts drop the same column, yet they must share one message rather than give one each.
  EXPECT_EQ(warnings.count("two-part fit: aliased design columns left out (logit: a_copy; gamma: a_copy); their "
                           "estimates and standard errors are NaN"),
            1u)
      << warnings.capture->text;

  TweedieOptions tw;
  tw.robust_se = true;
  const auto tweedie = fit_tweedie_model(in, 1.5, tw);
  ASSERT_TRUE(tweedie) << tweedie.error().to_string();
  const auto tweedie_ref = fit_tweedie_model(reduced, 1.5, tw);
  expect_reduced(tweedie->coefficients, tweedie_ref->coefficients, "tweedie");
  expect_reduced(*tweedie->standard_errors, *tweedie_ref->standard_errors, "tweedie se");
  // The power is part of the message, which lets Tweedie fits with different powers be counted
  // apart.
  EXPECT_EQ(warnings.count("tweedie p=1.5 fit: aliased design columns left out (a_copy)"), 1u);

  LognormalOptions ln;
  ln.robust = true;
  const auto lognormal = fit_lognormal_model(in, ln);
  ASSERT_TRUE(lognormal);
  expect_reduced(lognormal->coefficients, fit_lognormal_model(reduced, ln)->coefficients, "lognormal");
  EXPECT_EQ(warnings.count("lognormal fit: aliased design columns left out (a_copy)"), 1u);

  // Predictions take the aliased coefficient as 0: the same as the fit without the column.
  const auto p_full = predict_two_part(two_part->logit_coefficients, two_part->gamma_coefficients, in.design);
  const auto p_ref =
      predict_two_part(two_part_ref->logit_coefficients, two_part_ref->gamma_coefficients, reduced.design);
  // The tolerance is relative to the reference prediction. A NaN coefficient leaking into a
  // prediction would fail here too, as EXPECT_NEAR does not accept NaN.
  for (std::size_t i = 0; i < 400; ++i)
    EXPECT_NEAR(p_full.prediction[i], p_ref.prediction[i], 1e-9 * p_ref.prediction[i]);

  // The comparison (with its cross-validation folds) runs where it used to fail to solve.
  ModelComparisonOptions co;
  // The folds refit the models on subsets of the rows, so the copied column has to be dropped in
  // each of them as well.
  co.cross_validation.folds = 3;
  const auto comparison = compare_model_families(in, co);
  ASSERT_TRUE(comparison) << comparison.error().to_string();
  EXPECT_EQ(comparison->tweedie_criteria.size(), 3u);
  // AIC counts estimated coefficients only: the same as without the copied column.
  const auto comparison_ref = compare_model_families(reduced, co);
  ASSERT_TRUE(comparison_ref);
  // Counting the NaN coefficient as a parameter would raise the AIC by 2, far beyond this
  // tolerance.
  for (std::size_t k = 0; k < comparison->information_criteria.size(); ++k)
    EXPECT_NEAR(comparison->information_criteria[k].aic, comparison_ref->information_criteria[k].aic, 1e-6);
  // One warning per fit: the direct two-part fit above, then once for the comparison, whose
  // folds are silent.
  EXPECT_EQ(warnings.count("two-part fit: aliased"), 1u + 1u);
  // The second warning comes from the comparison, whose Tweedie candidates include the power 1.5.
  EXPECT_EQ(warnings.count("tweedie p=1.5 fit: aliased"), 1u + 1u);
}

// A penalty does not keep an aliased column: it would split one effect over the copies.
TEST(Aliasing, PenalisedFitsLeaveAliasedColumnsOutToo) {
  // Here the copy is column 3, made from column 2, and the reference is again the same penalised
  // fit without it.
  const ModelInput reduced = synthetic_input(300, 3, 8);
  ModelInput in = reduced;
  in.design = with_columns(in.design, {[](const Matrix& b, std::size_t i) { return b(i, 2); }});
  in.column_names = {"intercept", "a", "b", "b_copy"};
  CapturedWarnings warnings;
  TwoPartOptions ridge;
  ridge.regularization = RegularizationKind::Ridge;
  ridge.lambda = 0.5;
  ridge.robust_se = true;
  // Starts as a copy of the ridge options, so lambda = 0.5 and robust_se carry over; the elastic
  // net adds its mixing value and leaves the intercept out of the penalty.
  TwoPartOptions en = ridge;
  en.regularization = RegularizationKind::ElasticNet;
  en.alpha = 0.5;
  en.exclude_intercept = true;
  // Two passes over the design with the copy, which is why two two-part warnings are expected at
  // the end.
  for (const auto& o : {ridge, en}) {
    const auto fit = fit_two_part_model(in, o);
    ASSERT_TRUE(fit) << fit.error().to_string();
    const auto ref = fit_two_part_model(reduced, o);
    ASSERT_TRUE(ref);
    EXPECT_EQ(fit->logit_aliased, std::vector<std::size_t>{3});
    EXPECT_EQ(fit->gamma_aliased, std::vector<std::size_t>{3});
    // Agreement with the reduced fit shows that the column is really left out: had the penalty
    // shared the effect between columns 2 and 3, coefficient 2 would differ.
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(fit->gamma_coefficients[j], ref->gamma_coefficients[j], 1e-9) << j;
      EXPECT_NEAR(fit->logit_coefficients[j], ref->logit_coefficients[j], 1e-9) << j;
      EXPECT_NEAR(fit->gamma_standard_errors[j], ref->gamma_standard_errors[j], 1e-9) << j;
    }
    EXPECT_TRUE(std::isnan(fit->gamma_coefficients[3]) && std::isnan(fit->gamma_standard_errors[3]));
  }
  TweedieOptions tw;
  // The Tweedie and lognormal fits take their penalty from lambda alone, without a regularisation
  // kind.
  tw.lambda = 0.5;
  tw.robust_se = true;
  const auto tweedie = fit_tweedie_model(in, 1.5, tw);
  ASSERT_TRUE(tweedie);
  EXPECT_EQ(tweedie->aliased, std::vector<std::size_t>{3});
  const auto tweedie_ref = fit_tweedie_model(reduced, 1.5, tw);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(tweedie->coefficients[j], tweedie_ref->coefficients[j], 1e-9) << j;
  LognormalOptions ln;
  ln.lambda = 0.5;
  EXPECT_EQ(fit_lognormal_model(in, ln)->aliased, std::vector<std::size_t>{3});
  // One warning per fit.
  EXPECT_EQ(warnings.count("two-part fit: aliased design columns left out (logit: b_copy; gamma: b_copy)"), 2u);
  // One each, since the Tweedie and lognormal models are fitted only once to the design with the
  // copy.
  EXPECT_EQ(warnings.count("tweedie p=1.5 fit: aliased design columns left out (b_copy)"), 1u);
  EXPECT_EQ(warnings.count("lognormal fit: aliased design columns left out (b_copy)"), 1u);
}
