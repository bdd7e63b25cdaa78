// Candidate fitting and recommendation, calibration by subgroup, interaction flags, automatic
// interactions and per-component fits.
#include "analysis_core/modeling/interactions.hpp"
#include "ingest_flow/tests/test_log.hpp"
#include "model_ready_fixture.hpp"
#include "semicontinuous_models/models/prediction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace analysis_core;
using analysis_core::testing::synthetic_model_ready_table;
using study_reporting::ModelFitRow;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets just the two lists that recommend_model is tested on, so hand-written rows can stand in for
// real fits; the other fields keep their defaults.
CandidateFits fits_with(std::vector<ModelFitRow> in_sample, std::vector<ModelFitRow> cv_ranking) {
  CandidateFits f;
  f.in_sample = std::move(in_sample);
  f.cv_ranking = std::move(cv_ranking);
  return f;
}

}  // namespace

TEST(CandidateFitting, RegularizationKindsAndComparisonSettings) {
  struct Case {
    const char* text;
    std::optional<RegularizationKind> kind;
  };
  // Names match in whatever case they are written, but spelling and blanks count: a hyphen in
  // place of the underscore or a leading space gives no kind at all.
  for (const Case& c :
       {Case{"none", RegularizationKind::None}, Case{"Ridge", RegularizationKind::Ridge},
        Case{"Elastic_Net", RegularizationKind::ElasticNet}, Case{"elasticnet", RegularizationKind::ElasticNet},
        Case{"BAYESIAN_RIDGE", RegularizationKind::BayesianRidge},
        Case{"bayesianridge", RegularizationKind::BayesianRidge}, Case{"elastic-net", std::nullopt},
        Case{" ridge", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(parse_regularization_kind(c.text), c.kind) << c.text;

  study_config::ModelsConfig m;
  // Lambda and alpha get different non-zero values so that a swap of the two, or a penalty left on
  // under None, would show in the table below.
  m.regularization.lambda = 0.7;
  m.regularization.alpha = 0.25;
  m.regularization.exclude_intercept = false;
  m.cv_folds = 4;
  m.robust_se = false;
  m.candidates = {"two_part", "LogNormal"};
  struct Penalty {
    RegularizationKind kind;
    double lambda, alpha;
  };
  // None must zero both numbers even though the config still holds 0.7 and 0.25, and alpha reaches
  // the two-part model only for the elastic net.
  for (const Penalty& p :
       {Penalty{RegularizationKind::None, 0.0, 0.0}, Penalty{RegularizationKind::Ridge, 0.7, 0.0},
        Penalty{RegularizationKind::ElasticNet, 0.7, 0.25}, Penalty{RegularizationKind::BayesianRidge, 0.7, 0.0}}) {
    const auto s = model_comparison_settings(m, p.kind);
    EXPECT_EQ(s.two_part.regularization, p.kind);
    EXPECT_EQ(s.two_part.lambda, p.lambda);
    EXPECT_EQ(s.two_part.alpha, p.alpha);
    EXPECT_EQ(s.tweedie.lambda, p.lambda);  // a plain ridge for Tweedie and lognormal
    EXPECT_EQ(s.lognormal.lambda, p.lambda);
  }
  // The candidate written "LogNormal" switches the lognormal model on, so candidate names are
  // matched without regard to case.
  const auto s = model_comparison_settings(m, RegularizationKind::None);
  EXPECT_TRUE(s.include_lognormal);
  EXPECT_EQ(s.cross_validation.folds, 4u);
  EXPECT_EQ(s.cross_validation.seed, 42u);
  EXPECT_FALSE(s.two_part_elastic_net);
  EXPECT_EQ(s.two_part.max_iterations, 50u);
  EXPECT_EQ(s.tweedie.max_iterations, 50u);
  // One iteration and a tight tolerance are the pinned lognormal settings, in contrast to the 50
  // iterations of the other two families.
  EXPECT_EQ(s.lognormal.max_iter, 1u);
  EXPECT_EQ(s.lognormal.tolerance, 1e-12);
  EXPECT_EQ(s.tweedie_powers, (std::vector<double>{1.2, 1.5, 1.8}));
  m.candidates = {"two_part", "tweedie"};
  EXPECT_FALSE(model_comparison_settings(m, RegularizationKind::None).include_lognormal);
}

TEST(CandidateFitting, NotesAndFailure) {
  const auto data = synthetic_model_ready_table(100, 3);
  const auto& table = data.table;
  study_config::PipelineConfig config;
  config.models.regularization.type = "Elastic-Net";
  const auto prepared = prepare_model_input(table, config, std::nullopt);
  // A note made before the call shows that fitting appends to the caller's list and does not
  // replace it; the result then carries a copy of the whole list, the earlier note included.
  std::vector<std::string> notes = {"earlier"};
  const auto fits = fit_candidate_models(prepared.model_input, config, notes);
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(notes,
            (std::vector<std::string>{"earlier", "Unknown regularization type 'Elastic-Net'; defaulting to none."}));
  EXPECT_EQ(fits->notes, notes);
  // The unreadable type falls back to no regularization, so the configured lambda is not applied.
  EXPECT_EQ(fits->settings.two_part.lambda, 0.0);
  EXPECT_EQ(fits->in_sample.size(), 3u);
  EXPECT_EQ(fits->cv_summary.size(), 5u);  // two-part, three Tweedie powers, lognormal
  EXPECT_EQ(fits->tweedie_information_criteria.size(), 3u);
  // The second in-sample row is the Tweedie model at power 1.5; the cross-validated summary holds
  // a row for each of the three powers.
  EXPECT_EQ(fits->in_sample[1].model, "tweedie p=1.5");

  config.models.regularization.type = "elastic_net";
  notes.clear();
  ASSERT_TRUE(fit_candidate_models(prepared.model_input, config, notes));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Elastic-net regularization applies to the two-part model; Tweedie/lognormal use L2 only."}));

  // The config still asks for elastic net, so its note about the two-part model is the one
  // expected here.
  config.models.tweedie_powers = {};
  notes.clear();
  ASSERT_TRUE(fit_candidate_models(prepared.model_input, config, notes));
  EXPECT_EQ(notes.size(), 1u);  // no Tweedie note without powers

  // Zero folds is not caught while the input is prepared; it comes back as a ModelFit error from
  // the fit. The text names the setting and the row count, and the 1253 belongs to this synthetic
  // table, so a change to the fixture changes the message.
  config.models.cv_folds = 0;
  notes.clear();
  const auto failed = fit_candidate_models(prepared.model_input, config, notes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), study_config::RegisterLoadError::Kind::ModelFit);
  EXPECT_EQ(
      failed.error().to_string(),
      "model comparison failed: cross-validation failed: k-fold must be at least 2 and no more than the number of "
      "rows (models.cv_folds = 0, 1253 rows)");
  EXPECT_EQ(notes.size(), 1u);  // the notes made before the failure stay
}

TEST(CandidateFitting, AModelLeftOutIsNotedWarnedAndNeverRecommended) {
  const auto data = synthetic_model_ready_table(100, 3);
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  // The power 2.5 lies outside the range of 1 to 2 that the Tweedie fit accepts, so one of the two
  // candidates fails for certain while 1.2 can still be fitted. The comparison as a whole must
  // then succeed.
  config.models.tweedie_powers = {1.2, 2.5};
  const auto prepared = prepare_model_input(data.table, config, std::nullopt);
  std::vector<std::string> notes;
  // The capture has to exist before the fit starts, or the warning would be gone by the time the
  // lines are read.
  const ingest_flow_testing::CapturedLog log("warn");
  const auto fits = fit_candidate_models(prepared.model_input, config, notes);
  ASSERT_TRUE(fits) << fits.error().to_string();
  const std::string left_out =
      "Model 'tweedie p=2.5' left out: tweedie fit failed: tweedie power must be between 1 and 2";
  EXPECT_EQ(notes, (std::vector<std::string>{
                       left_out, "Tweedie selection used 1/2 candidate powers (some failed to converge)."}));
  std::vector<std::string> warnings;
  // Only warnings about a model are collected, so an unrelated log line does not upset the
  // comparison.
  for (const auto& line : log.lines())
    if (line.starts_with(" WARN Model '")) warnings.push_back(line);
  EXPECT_EQ(warnings, std::vector<std::string>{" WARN " + left_out});
  // The failed power must be absent from the three lists, since a row left in any of them could be
  // reported or recommended.
  for (const auto* table : {&fits->in_sample, &fits->cv_summary, &fits->cv_ranking})
    for (const auto& row : *table) EXPECT_NE(row.model, "tweedie p=2.5");
  EXPECT_EQ(fits->cv_ranking.size(), 3u);  // two-part, Tweedie 1.2, lognormal
  // Even a metric that would favour it cannot pick a model without rows.
  config.models.model_selection_metric = "r2";
  const auto chosen = recommend_model(*fits, config);
  ASSERT_TRUE(chosen);
  EXPECT_NE(*chosen, "tweedie p=2.5");
}

TEST(Recommendation, SourceMetricTiesAndNaN) {
  // After the name the numbers are rmse, mae, rmsle, r2 and deviance. Rows b and c tie on rmse (2)
  // and on r2 (0.3), which tests the order rule, and b has no usable rmsle.
  const std::vector<ModelFitRow> in_sample = {
      {"a", 3, 1, 2, 0.1, 5}, {"b", 2, 1, kNaN, 0.3, 5}, {"c", 2, 0.5, 1, 0.3, 4}};
  const std::vector<ModelFitRow> ranking = {{"x", kNaN, 9, 9, 0.9, 9}, {"y", 1, 1, 1, 0.1, 1}};
  const CandidateFits fits = fits_with(in_sample, ranking);
  struct Case {
    const char* source;
    const char* metric;
    std::optional<std::string> model;
  };
  // The lowest value wins, except for r2, where the highest does. The results are those of one
  // pass that starts with the first row and replaces it only on a strictly better value. A NaN in
  // a later row never wins, while a NaN in the first row is never beaten: for cv/rmse the choice
  // stays x although y has an rmse of 1. A source other than "cv" in any case, such as " cv" with
  // its blank, means the in-sample rows, and an empty metric means rmse.
  const std::vector<Case> cases = {
      {"cv", "rmse", "x"},  // a NaN first row stays the choice
      {"CV", "R2", "x"},
      {"cv", "mae", "y"},
      {"in_sample", "rmse", "b"},  // tie: the earlier row
      {"whatever", "", "b"},
      {"in_sample", "r2", "b"},
      {"in_sample", "rmsle", "c"},  // NaN never chosen
      {"in_sample", "deviance", "c"},
      {"in_sample", "MAE", "c"},
      {" cv", "rmse", "b"},
  };
  study_config::PipelineConfig config;
  for (const auto& c : cases) {
    config.models.model_selection_source = c.source;
    config.models.model_selection_metric = c.metric;
    EXPECT_EQ(recommend_model(fits, config), c.model) << c.source << "/" << c.metric;
  }
  config.models.model_selection_source = "cv";
  // An empty ranking gives no recommendation; the in-sample rows are not used in its place.
  EXPECT_EQ(recommend_model(fits_with(in_sample, {}), config), std::nullopt);
}

TEST(Recommendation, LabelOfTheNoteAndTheRefusedMetric) {
  struct Case {
    const char* source;
    const char* metric;
    const char* label;
    bool refused;
  };
  // Only the name deviance, in any case, is refused. An unknown metric is not an error: "rsme" and
  // " deviance" both rank by rmse, and the label has to say rmse so that the reader of the note is
  // not misled about what was compared.
  const Case cases[] = {
      // The label names what the ranking used, whatever was written.
      {"cv", "rmse", "cv/rmse", false},
      {"", "", "in-sample/rmse", false},  // a written [models] without either key
      {"cv", "", "cv/rmse", false},
      {"", "mae", "in-sample/mae", false},
      {"CV", "R2", "cv/r2", false},
      {"cv", "deviance", "cv/deviance", true},
      {"in_sample", "Deviance", "in-sample/deviance", true},
      {"cv", "deviances", "cv/rmse", false},
      {"cv", "rsme", "cv/rmse", false},          // a typo ranks by the rmse, and says so
      {"cv", " deviance", "cv/rmse", false},     // so does a blank before a known name
      {" cv", "mae", "in-sample/mae", false},
  };
  study_config::ModelsConfig models;
  for (const Case& c : cases) {
    models.model_selection_source = c.source;
    models.model_selection_metric = c.metric;
    EXPECT_EQ(model_selection_label(models), c.label);
    const auto refused = refused_model_selection_metric(models);
    EXPECT_EQ(refused.has_value(), c.refused) << c.metric;
    if (refused) {
      // The message quotes the metric as the user wrote it, so "Deviance" keeps its capital here
      // although the label shows it in lower case.
      EXPECT_EQ(*refused, fmt::format("invalid config for models.model_selection_metric: \"{}\" does not compare "
                                      "across models (each Tweedie power has its own deviance, the two-part and "
                                      "lognormal rows hold the mean squared error); use \"rmse\", \"mae\", "
                                      "\"rmsle\" or \"r2\"",
                                      c.metric));
    }
  }
}

TEST(Calibration, AgeBandsGroupSetAndRows) {
  struct Band {
    const char* text;
    std::optional<CalibrationAgeBand> band;
  };
  // A band is either a lower limit with a trailing plus or two whole numbers around one hyphen.
  // "-3+" is accepted as an open band, but "-1-4" has one hyphen too many for a closed one. Limits
  // are 32-bit signed, so 3000000000 does not fit and the band is rejected. The label is the text
  // without its outer blanks; the inner ones stay, as in "5 - 9".
  const std::vector<Band> bands = {
      {"0-4", CalibrationAgeBand{"0-4", 0, 4}},
      {" 5 - 9 ", CalibrationAgeBand{"5 - 9", 5, 9}},
      {"20+", CalibrationAgeBand{"20+", 20, std::nullopt}},
      {"-3+", CalibrationAgeBand{"-3+", -3, std::nullopt}},
      {"+1-+2", CalibrationAgeBand{"+1-+2", 1, 2}},
      {"9-5", CalibrationAgeBand{"9-5", 9, 5}},  // kept; never matches
      {"1-2-3", std::nullopt},
      {"-1-4", std::nullopt},
      {"a-4", std::nullopt},
      {"5", std::nullopt},
      {"0-3000000000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& b : bands) {
    const auto got = parse_calibration_age_band(b.text);
    // A mismatch has to stop the test here, because the lines below read b.band whenever a band
    // was parsed.
    ASSERT_EQ(got.has_value(), b.band.has_value()) << b.text;
    if (got) {
      EXPECT_EQ(got->label, b.band->label);
      EXPECT_EQ(got->lower, b.band->lower);
      EXPECT_EQ(got->upper, b.band->upper);
    }
  }
  // Group names are trimmed and put in lower case, and blank ones are dropped.
  EXPECT_EQ(calibration_group_set({" Sex ", "", "  ", "AGE_BAND"}), (std::set<std::string>{"age_band", "sex"}));

  // The totals are the count followed by the sums of observed, predicted, absolute error and
  // relative error. With n = 4 the means are 8/4 = 2, 12/4 = 3, 2/4 = 0.5 and 1/4 = 0.25.
  const auto row = build_calibration_row("m", "t", "s", CalibrationTotals{4, 8, 12, 2, 1});
  EXPECT_EQ(row, (ModelCalibrationRow{"m", "t", "s", 4, 2, 3, 0.5, 0.25}));
  // An empty group divides by 1 instead of 0, so a sum of 3 stays 3 and no NaN or infinity arises.
  EXPECT_EQ(build_calibration_row("m", "t", "s", CalibrationTotals{0, 3, 0, 0, 0}).mean_observed, 3.0);
}

TEST(Calibration, SubgroupTotalsFromTheRefittedModel) {
  const auto data = synthetic_model_ready_table(100, 5);
  const auto& table = data.table;
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  const auto prepared = prepare_model_input(table, config, std::nullopt);
  std::vector<std::string> notes;
  const auto fits = fit_candidate_models(prepared.model_input, config, notes);
  ASSERT_TRUE(fits);
  // A copy is changed from here on, so that config stays as it was when the candidates were
  // fitted.
  auto models = config.models;
  models.calibration_min_group_size = 1;

  // Independent totals from the Tweedie fit at power 1.2.
  const auto fit = semicontinuous_models::fit_tweedie_model(prepared.model_input, 1.2, fits->settings.tweedie);
  ASSERT_TRUE(fit);
  const auto mu = semicontinuous_models::predict_tweedie(fit->coefficients, prepared.model_input.design);
  std::map<std::string, CalibrationTotals> by_sex;
  CalibrationTotals all;
  // Row contexts, outcomes and predictions share one row index, so the person at position i
  // belongs to the outcome and the prediction at i.
  for (std::size_t i = 0; i < prepared.row_contexts.size(); ++i) {
    const auto& sex = prepared.row_contexts[i].person->sex;
    // The relative error is set to 0 where the outcome is not positive, which avoids a division by
    // zero, but the row still counts in n. An outcome of 200 predicted as 150 gives e = 50 and rel
    // = 0.25; an outcome of 0 predicted as 150 gives e = 150 and rel = 0.
    const double y = prepared.model_input.outcome[i], e = std::abs(mu[i] - y), rel = y > 0 ? e / y : 0.0;
    const std::string label = sex == 1 ? "male" : sex == 2 ? "female" : "other";
    // The row is added to the totals of its sex and to the overall ones, which are checked
    // separately further down.
    for (CalibrationTotals* t : {&by_sex[label], &all}) {
      ++t->n;
      t->sum_observed += y;
      t->sum_predicted += mu[i];
      t->sum_abs_error += e;
      t->sum_rel_error += rel;
    }
  }
  // The tolerance is relative to the wanted mean, so it works for costs of any size. The model
  // name is not compared, which is why the wanted rows below are built with an empty one.
  auto near = [](const ModelCalibrationRow& got, const ModelCalibrationRow& want) {
    EXPECT_EQ(got.subgroup_type, want.subgroup_type);
    EXPECT_EQ(got.subgroup, want.subgroup);
    EXPECT_EQ(got.n, want.n);
    EXPECT_NEAR(got.mean_predicted, want.mean_predicted, 1e-9 * want.mean_predicted);
    EXPECT_NEAR(got.mean_abs_error, want.mean_abs_error, 1e-9 * want.mean_abs_error);
    EXPECT_NEAR(got.mean_rel_error, want.mean_rel_error, 1e-9 * want.mean_rel_error);
  };
  // A Tweedie name in capitals is recognised and keeps its letters; only "sex": no overall row.
  models.calibration_groups = {" SEX "};
  const auto sex = calibrate_models("TWEEDIE P=1.2", prepared, *fits, models);
  ASSERT_EQ(sex.size(), by_sex.size());
  std::size_t k = 0;
  // The map runs through its labels in sorted order, the order calibrate_models returns them in,
  // so k can step through both together.
  for (const auto& [label, totals] : by_sex) {
    EXPECT_EQ(sex[k].model, "TWEEDIE P=1.2");
    near(sex[k++], build_calibration_row("", "sex", label, totals));
  }
  // No groups: the overall row alone, whatever the minimum size.
  models.calibration_groups = {};
  models.calibration_min_group_size = 1000000;
  const auto overall = calibrate_models("tweedie p=1.2", prepared, *fits, models);
  ASSERT_EQ(overall.size(), 1u);
  near(overall[0], build_calibration_row("", "overall", "all", all));

  // All groups: sorted by type, then label; a group one below the minimum is dropped.
  models.calibration_groups = study_config::default_calibration_groups();
  models.calibration_min_group_size = 1;
  const auto every = calibrate_models("two_part", prepared, *fits, models);
  std::vector<std::string> types;
  // Only a change of type is recorded, so a type whose rows did not stand together would appear
  // twice and fail the comparison.
  for (const auto& r : every)
    if (types.empty() || types.back() != r.subgroup_type) types.push_back(r.subgroup_type);
  EXPECT_EQ(types, (std::vector<std::string>{"age_band", "age_band_sex", "diagnosis", "exposure", "overall", "severity",
                                             "sex"}));
  const auto female = std::find_if(every.begin(), every.end(),
                                   [](const auto& r) { return r.subgroup_type == "sex" && r.subgroup == "female"; });
  ASSERT_NE(female, every.end());
  // The group's own size is used to test the limit from both sides: a minimum of n + 1 removes the
  // row and a minimum of exactly n keeps it, so the limit is inclusive.
  models.calibration_min_group_size = female->n + 1;
  const auto fewer = calibrate_models("two_part", prepared, *fits, models);
  EXPECT_EQ(std::count_if(fewer.begin(), fewer.end(), [](const auto& r) { return r.subgroup == "female"; }), 0);
  models.calibration_min_group_size = female->n;
  const auto same = calibrate_models("two_part", prepared, *fits, models);
  EXPECT_EQ(std::count_if(same.begin(), same.end(), [](const auto& r) { return r.subgroup == "female"; }), 1);
  // Age bands that do not parse: no age rows; missing birth dates label "missing".
  const bool has_missing =
      std::any_of(every.begin(), every.end(), [](const auto& r) { return r.subgroup == "missing"; });
  EXPECT_TRUE(has_missing);
  // With no usable band left, both the plain age rows and the age-by-sex rows have to disappear,
  // hence the prefix test.
  models.calibration_age_bands = {"x", "1-2-3"};
  models.calibration_min_group_size = 1;
  for (const auto& r : calibrate_models("lognormal", prepared, *fits, models))
    EXPECT_FALSE(r.subgroup_type.starts_with("age_band")) << r.subgroup_type;

  // Names that fit no family, or a failing refit, give nothing.
  for (const char* name : {"", "gamma", "tweedie p=2.5", "xtwo_part"})
    EXPECT_TRUE(calibrate_models(name, prepared, *fits, models).empty()) << name;
  // Both spellings of the elastic-net two-part model can be calibrated although the candidates
  // were fitted without regularization.
  EXPECT_FALSE(calibrate_models("two_part_elastic_net", prepared, *fits, models).empty());
  EXPECT_FALSE(calibrate_models("two_part_en", prepared, *fits, models).empty());
}

TEST(Calibration, InteractionFlags) {
  study_config::ModelsConfig m;
  m.auto_interaction.interaction_min_group_size = 10;
  m.auto_interaction.interaction_error_threshold = 0.5;
  // The means are set to 0 because the flags depend on the type, the group size and one of the two
  // errors.
  auto row = [](std::string type, std::uint64_t n, double abs_error, double rel_error) {
    return ModelCalibrationRow{"m", std::move(type), "g", n, 0, 0, abs_error, rel_error};
  };
  struct Case {
    const char* metric;
    std::vector<ModelCalibrationRow> rows;
    bool age, severity, diagnosis;
  };
  // The limits are 10 rows and an error of 0.5. In the first case age has 0.6 and is flagged,
  // while severity has exactly 0.5 and is not: the error must exceed the threshold, but a size
  // equal to the minimum is enough. The second case has the same rows under the absolute error,
  // where age has 0 and severity 9, so the flags swap. Combined, overall and sex rows raise no
  // flag however large their error.
  const std::vector<Case> cases = {
      {"mean_rel_error", {row("age_band", 10, 0, 0.6), row("severity", 10, 9, 0.5)}, true, false, false},
      {"MAE", {row("age_band", 10, 0, 0.6), row("severity", 10, 9, 0.5)}, false, true, false},
      {" mae", {row("diagnosis", 10, 9, 0.51)}, false, false, true},
      {"abs_error", {row("diagnosis", 9, 9, 9)}, false, false, false},  // too small
      {"", {row("age_band_sex", 100, 9, 9), row("overall", 100, 9, 9), row("sex", 100, 9, 9)}, false, false, false},
      {"", {row("severity", 10, 0, kNaN)}, false, true, false},  // NaN counts
  };
  for (const auto& c : cases) {
    m.auto_interaction.interaction_error_metric = c.metric;
    const auto f = interaction_flags_from_calibration(c.rows, m);
    EXPECT_EQ(f.age, c.age) << c.metric;
    EXPECT_EQ(f.severity, c.severity) << c.metric;
    EXPECT_EQ(f.diagnosis, c.diagnosis) << c.metric;
  }
  // A NaN threshold flags even an error of 0. As with a NaN error, the comparison cannot show that
  // the group is within the limit, and that counts as exceeding it.
  m.auto_interaction.interaction_error_threshold = kNaN;
  EXPECT_TRUE(interaction_flags_from_calibration({row("age_band", 10, 0, 0)}, m).age);
}

TEST(AutoInteractions, OffOnAndAlreadyOn) {
  const auto data = synthetic_model_ready_table(100, 9);
  const auto& table = data.table;
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  // A minimum of one row in both places lets small groups through; otherwise the flags would
  // depend on how many rows the synthetic table has for each.
  config.models.calibration_min_group_size = 1;
  config.models.auto_interaction.interaction_min_group_size = 1;
  config.models.auto_interaction.interaction_error_threshold = 0.0;  // every subgroup is "badly" calibrated
  const auto prepared = prepare_model_input(table, config, std::nullopt);
  // The notes of the first fit go to a separate list, so the list below holds only what
  // apply_auto_interactions adds.
  std::vector<std::string> scratch;
  const auto fits = fit_candidate_models(prepared.model_input, config, scratch);
  ASSERT_TRUE(fits);

  // Off: one calibration, no notes, the inputs come back as they were.
  std::vector<std::string> notes;
  auto off = apply_auto_interactions("two_part", table, prepared, *fits, config, notes);
  ASSERT_TRUE(off);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(off->prepared.feature_names, prepared.feature_names);
  // The rows are compared exactly, so two calibrations of the same model have to give identical
  // numbers.
  EXPECT_EQ(off->calibration, calibrate_models("two_part", prepared, *fits, config.models));

  // On: three notes in order, the switches on in the working copy, a refit with the new columns.
  config.models.auto_interaction.auto_interactions = true;
  auto on = apply_auto_interactions("two_part", table, prepared, *fits, config, notes);
  ASSERT_TRUE(on) << on.error().to_string();
  // Three switch notes and the closing recommendation are certain; the refit may add its own in
  // between, so the last one is looked up from the end.
  ASSERT_GE(notes.size(), 4u);
  EXPECT_EQ(notes[0], "Auto-selection: enabling exposed\u00d7age interaction due to calibration errors.");
  EXPECT_EQ(notes[1], "Auto-selection: enabling exposed\u00d7severity interactions due to calibration errors.");
  EXPECT_EQ(notes[2], "Auto-selection: enabling exposed\u00d7diagnosis interactions due to calibration errors.");
  EXPECT_TRUE(notes.back().starts_with("Recommended model after auto-interactions (cv/rmse): ")) << notes.back();
  // The call changes the config it is given. The next step depends on that, because it finds the
  // switches already on.
  EXPECT_TRUE(config.models.interaction.include_exposed_age_interaction);
  EXPECT_GT(on->prepared.feature_names.size(), prepared.feature_names.size());
  EXPECT_EQ(on->prepared.model_input.design.cols(), on->prepared.feature_names.size());

  // Already on: no switch notes, yet the input is prepared again and refitted.
  notes.clear();
  // The input passed in is still the first one, without interaction columns. Getting the same
  // feature names as in the previous step therefore shows that the input was prepared again from
  // the table and the config.
  auto again = apply_auto_interactions("two_part", table, prepared, *fits, config, notes);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const auto& n) { return n.starts_with("Auto-selection"); }),
            0);
  EXPECT_EQ(again->prepared.feature_names, on->prepared.feature_names);
  EXPECT_TRUE(notes.back().starts_with("Recommended model after auto-interactions"));

  // A refit that fails is an error of the whole step.
  config.models.cv_folds = 1;
  notes.clear();
  auto failed = apply_auto_interactions("two_part", table, prepared, *fits, config, notes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "model comparison failed after auto-interactions: model comparison failed: cross-validation failed: k-fold "
            "must be at least 2 and no more than the number of rows (models.cv_folds = 1, 1224 rows)");
}

TEST(ComponentFits, LargestColumnsFirstAndNotes) {
  auto rows = analysis_core::testing::synthetic_person_years(100, 4);
  int i = 0;
  for (auto& row : rows) {
    // The total is taken before the costs are replaced in the next line, and b_cost is twice
    // a_cost so that it is clearly the largest column.
    const double total = row.costs.empty() ? 0.0 : row.costs.begin()->second;
    row.costs = {{"a_cost", total}, {"b_cost", 2 * total}};
    if (i++ % 3 == 0) row.costs.erase("a_cost");  // a row without the column counts as 0
  }
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  config.models.per_component.max_components = 0;  // keeps one column: the largest
  // c_cost is declared as a column although no row has it, so its total is 0 and it ranks last.
  const auto three = analysis_core::testing::make_model_ready(rows, {"a_cost", "b_cost", "c_cost"});
  auto one = fit_component_models(three.table, config);
  std::set<std::string> components;
  for (const auto& r : one.rows) components.insert(r.component);
  EXPECT_EQ(components, std::set<std::string>{"b_cost"});
  ASSERT_FALSE(one.rows.empty());
  // In-sample rows come before the cross-validated ones, so the two ends of the list show both
  // sources.
  EXPECT_EQ(one.rows[0].source, "in_sample");
  EXPECT_EQ(one.rows.back().source, "cv");
  // Every row was given a finite b_cost, so none is filtered out and both counts equal the table
  // size.
  EXPECT_EQ(one.rows[0].total_rows, rows.size());
  EXPECT_EQ(one.rows[0].rows_used, rows.size());

  // Every column: "d_cost" (infinite everywhere) uses no row; "c_cost" (in no row) is all zeros
  // and its fit fails. Infinite totals sort first; equal totals keep the list order.
  for (auto& row : rows) row.costs["d_cost"] = std::numeric_limits<double>::infinity();
  const auto four = analysis_core::testing::make_model_ready(rows, {"a_cost", "b_cost", "c_cost", "d_cost"});
  // The limit is above the four columns, so none is cut off. The order is d_cost with its infinite
  // total, then b_cost, a_cost and c_cost, which puts the note on d_cost first.
  config.models.per_component.max_components = 10;
  auto all = fit_component_models(four.table, config);
  ASSERT_GE(all.notes.size(), 3u);
  EXPECT_EQ(all.notes[0], "Component d_cost: no rows available after filtering.");
  // All zeros: the two-part and lognormal models have nothing to fit and are left out; the
  // Tweedie models stand.
  const auto noted = [&](const std::string& note) {
    // The notes are searched by their full text, because their position after the first depends on
    // what the fits of the other columns report.
    return std::find(all.notes.begin(), all.notes.end(), note) != all.notes.end();
  };
  EXPECT_TRUE(
      noted("Model 'two_part' left out: two-part fit failed: positive outcome values required for gamma model"));
  EXPECT_TRUE(noted("Model 'lognormal' left out: log-normal fit failed: no positive outcomes"));
  // Rows for c_cost may only come from Tweedie models, which accept zeros as outcomes; the two
  // other families need positive ones.
  for (const auto& r : all.rows) {
    if (r.component == "c_cost") {
      EXPECT_TRUE(r.model.starts_with("tweedie p=")) << r.model;
    }
  }
  // An empty table gives an empty result and not an error.
  EXPECT_TRUE(fit_component_models(cohort_builder_domain::PersonYearCostTable{}, config).rows.empty());
}
