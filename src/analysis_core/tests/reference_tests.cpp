// The engine's unpenalised two-part and Tweedie coefficients and cluster-robust standard errors
// against R (glm binomial and Gamma("log"), statmod's tweedie family, sandwich's vcovCL with HC0
// and no cluster adjustment) on a committed extract of a synthetic model-ready table. The values
// were made by reference/make_reference.R and are committed, so this test does not need R.
#include "analysis_core/modeling/io/model_outputs.hpp"
#include "model_ready_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
  analysis_core::testing::write_extract_csv(analysis_core::testing::synthetic_person_years(kExtractGroups, kExtractSeed),
                                            analysis_core::testing::synthetic_cost_columns(),
                                            kReferenceDir + "/model_ready_extract.csv");
}

namespace {

struct ReferenceValue {
  double estimate;
  double std_error;
};

// (model, component, fit, feature) -> value; fit is "mle" or "engine_rule".
using ReferenceKey = std::tuple<std::string, std::string, std::string, std::string>;
std::map<ReferenceKey, ReferenceValue> reference_values() {
  std::ifstream in(kReferenceDir + "/reference.csv", std::ios::binary);
  std::map<ReferenceKey, ReferenceValue> out;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "model,component,fit,feature,estimate,std_error");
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
                              std::optional<std::pair<double, std::uint64_t>> stopping = std::nullopt) {
  study_config::PipelineConfig config;
  config.models.regularization.type = "none";
  EngineRun run;
  run.prepared = prepare_model_input(table, config, std::nullopt);
  CandidateFits fits;
  fits.settings = model_comparison_settings(config.models, RegularizationKind::None);
  if (stopping) {
    fits.settings.tweedie.tolerance = stopping->first;
    fits.settings.tweedie.max_iterations = stopping->second;
  }
  std::vector<std::string> notes;
  run.rows = build_coefficient_tables(run.prepared, fits, notes);
  EXPECT_TRUE(notes.empty());
  return run;
}

// Every reference row of (model, component, fit) has its engine row: both NaN for an aliased
// column, else within rel_tol of the reference, relatively.
void expect_agreement(const EngineRun& run, const std::map<ReferenceKey, ReferenceValue>& reference,
                      const std::string& model, const std::string& component, const std::string& fit,
                      double rel_tol) {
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
  EXPECT_EQ(aliased, 3u) << model << " " << component;  // age_missing, severity_Unknown, diagnosis_unknown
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

// The two-part fit converges far below 1e-6 under the engine's own stopping rule (measured:
// largest relative differences 5e-10 for the logit part, 1e-7 for the Gamma part), so it is held
// to 1e-6 relative against the maximum likelihood fit.
TEST(ReferenceExtract, TwoPartAgreesWithR) {
  const auto data = analysis_core::testing::read_extract_csv(kReferenceDir + "/model_ready_extract.csv");
  const auto& table = data.table;
  const auto reference = reference_values();
  const auto run = engine_coefficients(table);
  expect_agreement(run, reference, "two_part", "logit", "mle", 1e-6);
  expect_agreement(run, reference, "two_part", "gamma", "mle", 1e-6);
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
