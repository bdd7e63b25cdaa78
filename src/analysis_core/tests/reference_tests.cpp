// The engine's unpenalised two-part and Tweedie coefficients and cluster-robust standard errors
// against R (glm binomial and Gamma("log"), statmod's tweedie family, sandwich's vcovCL with HC0
// and no cluster adjustment) on committed extracts of a synthetic model-ready table and of the
// demo pipeline's own, and the default elastic-net Gamma part against its optimum. The values were
// made by reference/make_reference.R and are committed, so these tests do not need R.
#include "analysis_core/modeling/io/model_outputs.hpp"
#include "analysis_core/modeling/io/mtp_outputs.hpp"
#include "model_ready_fixture.hpp"
#include "semicontinuous_models/models/glm_core.hpp"
#include "semicontinuous_models/models/prediction.hpp"
#include "semicontinuous_models/models/selection.hpp"
#include "semicontinuous_models/models/tweedie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>

using namespace analysis_core;

namespace {

const std::string kReferenceDir = std::string(VARNAK_SOURCE_DIR) + "/src/analysis_core/tests/reference";

// The extract: 100 matched groups of the synthetic model-ready table, seed 20260301.
constexpr std::size_t kExtractGroups = 100;
constexpr std::uint64_t kExtractSeed = 20260301;

}  // namespace

// Writes the committed extract again (run by hand, before make_reference.R):
//   analysis_core_tests --gtest_also_run_disabled_tests --gtest_filter='*WriteReferenceExtract'
TEST(ReferenceExtract, DISABLED_WriteReferenceExtract) {
  std::filesystem::create_directories(kReferenceDir);
  analysis_core::testing::write_extract_csv(
      analysis_core::testing::synthetic_person_years(kExtractGroups, kExtractSeed),
      analysis_core::testing::synthetic_cost_columns(), kReferenceDir + "/model_ready_extract.csv");
}

namespace {

struct ReferenceValue {
  double estimate;
  double std_error;
};

// (model, component, fit, feature) -> value; fit is "mle", "engine_rule" or "elastic_net".
using ReferenceKey = std::tuple<std::string, std::string, std::string, std::string>;
std::map<ReferenceKey, ReferenceValue> reference_values(const std::string& file = "reference.csv") {
  std::ifstream in(kReferenceDir + "/" + file, std::ios::binary);
  std::map<ReferenceKey, ReferenceValue> out;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(analysis_core::testing::split_fields(line),
            (std::vector<std::string>{"model", "component", "fit", "feature", "estimate", "std_error"}));
  while (std::getline(in, line)) {
    const auto f = analysis_core::testing::split_fields(line);
    out[{f[0], f[1], f[2], f[3]}] = {platform::text::parse_float(f[4]).value(),
                                     platform::text::parse_float(f[5]).value()};
  }
  return out;
}

// The coefficient table as the engine writes it for the configuration without a penalty (robust
// standard errors clustered by family, the defaults), optionally with another IRLS tolerance and
// step limit.
struct EngineRun {
  PreparedModelInput prepared;
  std::vector<ModelCoefficientRow> rows;
};

EngineRun engine_coefficients(const cohort_builder_domain::PersonYearCostTable& table,
                              std::optional<std::pair<double, std::uint64_t>> stopping = std::nullopt,
                              bool stop_both = false) {
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  EngineRun run;
  run.prepared = prepare_model_input(table, config, std::nullopt);
  CandidateFits fits;
  fits.settings = model_comparison_settings(config.models, RegularizationKind::None);
  if (stopping) {
    fits.settings.tweedie.tolerance = stopping->first;
    fits.settings.tweedie.max_iterations = stopping->second;
    if (stop_both) {
      fits.settings.two_part.tolerance = stopping->first;
      fits.settings.two_part.max_iterations = stopping->second;
    }
  }
  std::vector<std::string> notes;
  run.rows = build_coefficient_tables(run.prepared, fits, notes);
  EXPECT_TRUE(notes.empty()) << notes.front();
  return run;
}

// Every reference row of (model, component, fit) has its engine row: both NaN for an aliased
// column, else within rel_tol of the reference, relatively.
void expect_agreement(const EngineRun& run, const std::map<ReferenceKey, ReferenceValue>& reference,
                      const std::string& model, const std::string& component, const std::string& fit, double rel_tol,
                      std::size_t expected_aliased = 3) {
  std::size_t compared = 0, aliased = 0;
  for (const auto& [key, want] : reference) {
    if (std::get<0>(key) != model || std::get<1>(key) != component || std::get<2>(key) != fit) continue;
    const auto it = std::find_if(run.rows.begin(), run.rows.end(), [&](const ModelCoefficientRow& r) {
      return r.model == model && r.component == component && r.feature == std::get<3>(key);
    });
    ASSERT_NE(it, run.rows.end()) << model << " " << component << " " << std::get<3>(key);
    ASSERT_TRUE(it->std_error.has_value());
    const std::string what = model + " " + component + " " + fit + " " + std::get<3>(key);
    if (std::isnan(want.estimate)) {
      EXPECT_TRUE(std::isnan(it->estimate) && std::isnan(*it->std_error)) << what;
      ++aliased;
      continue;
    }
    EXPECT_NEAR(it->estimate, want.estimate, rel_tol * std::abs(want.estimate)) << what;
    EXPECT_NEAR(*it->std_error, want.std_error, rel_tol * want.std_error) << what;
    ++compared;
  }
  EXPECT_EQ(compared + aliased, run.prepared.feature_names.size()) << model << " " << component;
  EXPECT_EQ(aliased, expected_aliased) << model << " " << component;
}

}  // namespace

TEST(ReferenceExtract, DesignMatchesTheIndependentOne) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/model_ready_extract.csv");
  const auto& table = data.table;
  const auto reference = reference_values();
  const auto run = engine_coefficients(table);
  std::vector<std::string> names;
  for (const auto& [key, value] : reference)
    if (std::get<0>(key) == "two_part" && std::get<1>(key) == "logit") names.push_back(std::get<3>(key));
  std::vector<std::string> engine_names = run.prepared.feature_names;
  std::sort(names.begin(), names.end());
  std::sort(engine_names.begin(), engine_names.end());
  EXPECT_EQ(engine_names, names);
  EXPECT_EQ(run.prepared.rows_used, table.size());
}

// The two-part fit, at tolerance 1e-12 and under the engine's own settings (tolerance 1e-6: the
// logit part's IRLS and the Gamma part's Newton steps end far below 1e-6 of the maximum), is held to
// 1e-6 relative against the maximum likelihood fit.
TEST(ReferenceExtract, TwoPartAgreesWithR) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/model_ready_extract.csv");
  const auto& table = data.table;
  const auto reference = reference_values();
  for (const auto& run :
       {engine_coefficients(table, std::pair{1e-12, std::uint64_t{200}}, true), engine_coefficients(table)}) {
    // Aliased in both parts: age_missing, severity_Unknown, diagnosis_unknown.
    expect_agreement(run, reference, "two_part", "logit", "mle", 1e-6);
    expect_agreement(run, reference, "two_part", "gamma", "mle", 1e-6);
  }
}

// The Tweedie fit stops when the deviance changes by less than 1e-6 of itself, which leaves its
// estimates up to 2.4e-3 (relative; about 1e-3 of a standard error) and its standard errors
// 6e-5 from the maximum (measured against R's fit to epsilon 1e-15). So the engine is held to
// 1e-6 relative against R running the same loop with the same stopping rule (measured: within
// 1e-8); and, with the
// stopping rule tightened to 1e-16 (measured: estimates within 6e-8, standard errors within 6e-9
// of R's), to 1e-6 relative against the maximum likelihood fit.
TEST(ReferenceExtract, TweedieAgreesWithR) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/model_ready_extract.csv");
  const auto& table = data.table;
  const auto reference = reference_values();
  expect_agreement(engine_coefficients(table), reference, "tweedie p=1.2", "mean", "engine_rule", 1e-6);
  expect_agreement(engine_coefficients(table, std::pair{1e-16, std::uint64_t{1000}}), reference, "tweedie p=1.2",
                   "mean", "mle", 1e-6);
}

// The demo pipeline's own model-ready table (an extract of it, written by
// reference/pipeline_extract.cjs): exposed children cost some 740 times the others, every cost is
// positive, a birth-year column sits beside the intercept (the bread X'WX of the kept columns has
// condition number 5.6e12 for the Gamma part, 8.0e12 for the Tweedie fit: make_reference.R prints
// them), and some person-years have no family (singleton clusters). Unpenalised fits run at tolerance 1e-12 agree with
// R's glm (Gamma log link on the positive rows) and statmod's Tweedie family to 1e-6 relative, coefficients and
// cluster-robust standard errors (vcovCL, HC0, no cluster adjustment).
TEST(PipelineExtract, UnpenalisedFitsAgreeWithR) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/pipeline_extract.csv");
  const auto reference = reference_values("pipeline_reference.csv");
  const auto run = engine_coefficients(data.table, std::pair{1e-12, std::uint64_t{200}}, true);
  ASSERT_EQ(run.prepared.rows_used, data.table.size());
  std::size_t singletons = 0;
  for (const auto& row : data.table)
    if (!row.person->family_id) ++singletons;
  EXPECT_GT(singletons, 0u);
  // Aliased: sex_other, birth_year_missing, age_missing (no such rows), severity_Unknown and
  // diagnosis_Unexposed (both the unexposed children).
  expect_agreement(run, reference, "two_part", "gamma", "mle", 1e-6, 5);
  expect_agreement(run, reference, "tweedie p=1.2", "mean", "mle", 1e-6, 5);
}

// The default penalty (elastic net, lambda 0.1, alpha 0.5, intercept unpenalised) on the same
// extract leaves the aliased columns out, as the unpenalised fit does: at the engine's answer, with
// its own settings, the penalised least squares of the last Newton step meets its optimality
// conditions; the penalised Gamma objective D/2 + P is within 0.1 % of the optimum found by R on the
// kept columns (L-BFGS-B, see make_reference.R); and "exposed" carries the whole exposure effect:
// R's optimum to 1e-3, within 1 % of the unpenalised estimate.
TEST(PipelineExtract, ElasticNetGammaPartReachesItsOptimum) {
  namespace sm = semicontinuous_models;
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/pipeline_extract.csv");
  const auto reference = reference_values("pipeline_reference.csv");
  study_config::PipelineConfig config;  // the defaults: elastic net, lambda 0.1, alpha 0.5
  const auto prepared = prepare_model_input(data.table, config, std::nullopt);
  const auto settings = model_comparison_settings(config.models, RegularizationKind::ElasticNet);
  ASSERT_EQ(settings.two_part.regularization, RegularizationKind::ElasticNet);
  const auto fit = sm::fit_two_part_model(prepared.model_input, settings.two_part);
  ASSERT_TRUE(fit) << fit.error().to_string();
  const auto& x = prepared.model_input.design;
  const auto& y = prepared.model_input.outcome;
  const auto beta = fit->gamma_coefficients.values();
  // The aliased coefficients are NaN; the fit is that of the kept columns.
  const auto working = sm::coefficients_for_prediction(beta);
  const auto columns = sm::find_aliased_columns(x, sm::RowSet::all(x.rows()));
  EXPECT_EQ(columns.aliased, fit->gamma_aliased);

  // The Newton step's weights and response at the answer, and its KKT conditions over the kept
  // columns.
  const auto eta = sm::linear_predictor(x, sm::RowSet::all(x.rows()), working);
  std::vector<double> w(x.rows()), z(x.rows());
  for (std::size_t i = 0; i < x.rows(); ++i) {
    w[i] = y[i] * std::exp(-eta[i]);
    z[i] = eta[i] + 1.0 - 1.0 / w[i];
  }
  const auto cp = sm::weighted_cross_products(x, sm::RowSet::all(x.rows()), w, z);
  const auto rhs = sm::kept_entries(cp.rhs, columns);
  double scale = 1.0;
  for (double v : rhs) scale = std::fmax(scale, std::abs(v));
  EXPECT_LE(sm::elastic_net_kkt_violation(sm::kept_block(cp.gram, columns), rhs, settings.two_part,
                                          sm::kept_entries(working, columns)),
            1e-7 * scale);

  const double objective = sm::gamma_deviance(x, y, {}, working) / 2.0 + sm::penalty_value(settings.two_part, working);
  const double optimum = reference.at({"two_part", "gamma", "elastic_net", "objective"}).estimate;
  EXPECT_NEAR(objective, optimum, 1e-3 * optimum);
  EXPECT_LE(objective, optimum * (1.0 + 1e-9));  // not worse than R's to its last digits
  // The year's coefficient beside the intercept is estimated, not left near 0.
  const auto year = std::find(prepared.feature_names.begin(), prepared.feature_names.end(), "birth_year");
  ASSERT_NE(year, prepared.feature_names.end());
  const double want = reference.at({"two_part", "gamma", "elastic_net", "birth_year"}).estimate;
  EXPECT_NEAR(beta[static_cast<std::size_t>(year - prepared.feature_names.begin())], want, 1e-3 * std::abs(want));

  // The exposure effect in one coefficient; the aliased columns reported as such.
  const auto exposed = std::find(prepared.feature_names.begin(), prepared.feature_names.end(), "exposed");
  ASSERT_NE(exposed, prepared.feature_names.end());
  const double got = beta[static_cast<std::size_t>(exposed - prepared.feature_names.begin())];
  const double optimum_exposed = reference.at({"two_part", "gamma", "elastic_net", "exposed"}).estimate;
  const double unpenalised = reference.at({"two_part", "gamma", "mle", "exposed"}).estimate;
  EXPECT_NEAR(got, optimum_exposed, 1e-3 * std::abs(optimum_exposed));
  EXPECT_NEAR(got, unpenalised, 1e-2 * std::abs(unpenalised));
  std::vector<std::string> aliased;
  for (std::size_t j : fit->gamma_aliased) aliased.push_back(prepared.feature_names[j]);
  EXPECT_EQ(aliased, (std::vector<std::string>{"sex_other", "birth_year_missing", "age_missing", "severity_Unknown",
                                               "diagnosis_Unexposed"}));
  for (const auto& name : aliased) {
    EXPECT_TRUE(std::isnan(reference.at({"two_part", "gamma", "elastic_net", name}).estimate)) << name;
    const std::size_t j = static_cast<std::size_t>(
        std::find(prepared.feature_names.begin(), prepared.feature_names.end(), name) - prepared.feature_names.begin());
    EXPECT_TRUE(std::isnan(beta[j]) && std::isnan(fit->gamma_standard_errors[j])) << name;
  }
  // The coefficient table as the engine writes it under the default penalty.
  CandidateFits fits;
  fits.settings = settings;
  std::vector<std::string> notes;
  const auto rows = build_coefficient_tables(prepared, fits, notes);
  const auto row = std::find_if(rows.begin(), rows.end(), [](const ModelCoefficientRow& r) {
    return r.model == "two_part" && r.component == "gamma" && r.feature == "exposed";
  });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->estimate, got);
}

namespace {

// The comparison of the families on the synthetic extract without a penalty; with
// `tight_two_part`, the two-part fit run to tolerance 1e-12.
struct ExtractComparison {
  PreparedModelInput prepared;
  std::expected<semicontinuous_models::ModelComparison, semicontinuous_models::ModelSelectionError> comparison;
};
ExtractComparison unpenalised_extract_comparison(bool tight_two_part) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/model_ready_extract.csv");
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  PreparedModelInput prepared = prepare_model_input(data.table, config, std::nullopt);
  auto settings = model_comparison_settings(config.models, RegularizationKind::None);
  if (tight_two_part) {
    settings.two_part.tolerance = 1e-12;
    settings.two_part.max_iterations = 200;
  }
  auto comparison = semicontinuous_models::compare_model_families(prepared.model_input, settings);
  return {std::move(prepared), std::move(comparison)};
}

}  // namespace

// The Tweedie log-likelihood is the compound Poisson-Gamma density at the maximum-likelihood
// dispersion (R sums the series itself, make_reference.R), at p = 1.2, 1.5 and 1.8 on the synthetic
// extract, whose costs include zeros: at the maximum likelihood means to 1e-6 relative; and as the
// comparison's tables report it (fits at the engine's tolerance, whose log-likelihood sits within
// 1e-6 of its maximum), with one AIC for one model in every table.
TEST(ReferenceExtract, TweedieLogLikelihoodAgreesWithR) {
  namespace sm = semicontinuous_models;
  const auto reference = reference_values();
  const ExtractComparison run = unpenalised_extract_comparison(false);
  const auto& prepared = run.prepared;
  const auto& in = prepared.model_input;
  const auto& comparison = run.comparison;
  ASSERT_TRUE(comparison) << comparison.error().to_string();
  for (const double power : {1.2, 1.5, 1.8}) {
    const std::string label = sm::tweedie_label(power);
    const auto want = reference.at({label, "mean", "likelihood", "loglik"});
    sm::TweedieOptions tight;
    tight.tolerance = 1e-16;
    tight.max_iterations = 1000;
    const auto fit = sm::fit_tweedie_model(in, power, tight);
    ASSERT_TRUE(fit) << label;
    const auto ll =
        sm::tweedie_profile_log_likelihood(in.outcome, sm::predict_tweedie(fit->coefficients, in.design), power);
    EXPECT_NEAR(ll.loglik, want.estimate, 1e-6 * std::abs(want.estimate)) << label;
    EXPECT_NEAR(ll.dispersion, want.std_error, 1e-5 * want.std_error) << label;

    const auto row = std::find_if(comparison->tweedie_criteria.begin(), comparison->tweedie_criteria.end(),
                                  [&](const auto& r) { return r.model == label; });
    ASSERT_NE(row, comparison->tweedie_criteria.end()) << label;
    EXPECT_NEAR(row->loglik, want.estimate, 1e-6 * std::abs(want.estimate)) << label;
    // Coefficients left after the aliased columns, and the dispersion.
    const std::size_t aliased = 3;
    const double k = static_cast<double>(prepared.feature_names.size() - aliased + 1);
    EXPECT_NEAR(row->aic, -2.0 * row->loglik + 2.0 * k, 1e-9 * std::abs(row->aic)) << label;
    for (const auto& r : comparison->tweedie_cv_ranking) {
      if (r.power == power) {
        EXPECT_EQ(r.aic, row->aic) << label;
      }
    }
    if (power == 1.5) {
      ASSERT_EQ(comparison->information_criteria[1].model, label);
      EXPECT_EQ(comparison->information_criteria[1].aic, row->aic);
      EXPECT_EQ(comparison->information_criteria[1].bic, row->bic);
    }
  }
}

// The other families' log-likelihoods on the same rows as the Tweedie ones, zero costs included
// (make_reference.R): the two-part model's Bernoulli part plus its Gamma part at the
// maximum-likelihood shape, and the lognormal hurdle (the same Bernoulli part plus the lognormal
// density of the positive costs, Jacobian included), to 1e-6 relative. The logit part is
// estimated, so it counts its coefficients: the two-part model those of both parts and the Gamma
// dispersion, the lognormal hurdle the logit's, its own and the variance.
TEST(ReferenceExtract, EveryModelsLogLikelihoodAgreesWithROnTheSameRows) {
  const auto reference = reference_values();
  const ExtractComparison run = unpenalised_extract_comparison(true);
  const auto& prepared = run.prepared;
  std::size_t zeros = 0;
  for (double v : prepared.model_input.outcome.values()) zeros += v == 0.0;
  ASSERT_GT(zeros, 0u);
  const auto& comparison = run.comparison;
  ASSERT_TRUE(comparison) << comparison.error().to_string();
  const double kept = static_cast<double>(prepared.feature_names.size() - 3);  // three aliased columns
  for (const auto& [label, parameters] : {std::pair<std::string, double>{"two_part", 2 * kept + 1},
                                          std::pair<std::string, double>{"lognormal", 2 * kept + 1}}) {
    const auto want = reference.at({label, "all", "likelihood", "loglik"});
    const auto row = std::find_if(comparison->information_criteria.begin(), comparison->information_criteria.end(),
                                  [&](const auto& r) { return r.model == label; });
    ASSERT_NE(row, comparison->information_criteria.end()) << label;
    EXPECT_NEAR(row->loglik, want.estimate, 1e-6 * std::abs(want.estimate)) << label;
    EXPECT_NEAR(row->aic, -2.0 * row->loglik + 2.0 * parameters, 1e-9 * std::abs(row->aic)) << label;
  }
}

// The Bayesian chain's first attempt ("full_design", 160 iterations, burn-in 40) on the synthetic
// extract, whose design has a birth year in calendar years beside the intercept: the three aliased
// columns are left out, every block accepts between 0.1 and 0.6 of its moves after burn-in, and every
// mean-part coefficient's draws move (kappa aside, below). (The demo run itself, 11,900 rows and 30 kept columns, gave
// 0.13, 0.18, 0.35, 0.32, 0.13 and 0.33.)
TEST(ReferenceExtract, BayesianFirstAttemptMoves) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/model_ready_extract.csv");
  study_config::PipelineConfig config;
  const auto prepared = prepare_model_input(data.table, config, std::nullopt);
  const auto fit = fit_mtp_attempt(prepared, 0);
  ASSERT_TRUE(fit) << semicontinuous_models::display_mtp_error(fit.error());
  EXPECT_EQ(fit->mean_coefficient_count, prepared.feature_names.size() - 3);
  // kappa is left out: on 1,154 rows its likelihood is flat enough that its moves are accepted more
  // often than on the demo's 11,900.
  const char* blocks[] = {"alpha", "beta", "subject effects", "family effects", "kappa", "omega_sq"};
  for (std::size_t b : {0u, 1u, 2u, 3u, 5u}) {
    EXPECT_GE(fit->acceptance_after_burn_in[b], 0.1) << blocks[b];
    EXPECT_LE(fit->acceptance_after_burn_in[b], 0.6) << blocks[b];
  }
  ASSERT_TRUE(fit->posterior);
  for (std::size_t j = 0; j < fit->posterior->beta.size(); ++j) {
    const auto& b = fit->posterior->beta[j];
    EXPECT_GT(b.std_dev, 1e-6 * (1.0 + std::abs(b.mean))) << "beta[" << j << "]";
  }
}
