// The model-fitting driver end to end on a synthetic model-ready table: the files it writes,
// their headers and row orders, its notes and counts, and byte-identical repeat runs.
#include "analysis_core/modeling/fit_models.hpp"
#include "model_ready_fixture.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <csignal>
#include <filesystem>
#include <map>

using namespace analysis_core;
using analysis_core::testing::synthetic_model_ready_table;
namespace fs = std::filesystem;

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Splits at newlines without an extra entry for a final one: "a\nb\n" and "a\nb" both give two
// lines. An empty line in the middle is kept, so indexes match line positions in the file.
std::vector<std::string> lines_of(const std::string& text) {
  if (text.empty()) return {};
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // On an unterminated last line, end is npos and the length is huge; substr clamps it to what
    // remains.
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Every file under dir, relative path to bytes.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  // The map sorts by path, so two trees compare equal whatever order the directory walk returns.
  // generic_string uses forward slashes on each platform, which the literal keys in the tests rely
  // on.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_text(e.path());
  return out;
}

study_config::PipelineConfig full_config() {
  study_config::PipelineConfig c;
  // With no penalty, columns that duplicate others cannot be estimated. The NaN rows checked in
  // the coefficient table depend on this.
  c.models.regularization.type = "none";
  c.models.per_component.enabled = true;
  c.models.per_component.max_components = 4;
  // The check for exposed_x_age in the final design depends on this switch.
  c.models.auto_interaction.auto_interactions = true;
  c.models.calibration_min_group_size = 50;
  c.models.auto_interaction.interaction_min_group_size = 50;
  return c;
}

}  // namespace

TEST(FitModels, WritesEveryModelTableWithItsHeader) {
  // The first argument is not the number of rows: 10 yields 127 rows further down. Row counts are
  // therefore compared with table.size().
  const auto data = synthetic_model_ready_table(120, 7);
  const auto& table = data.table;
  const fs::path out = scratch_dir("fit_models_full");
  auto result = fit_models(table, full_config(), out);
  ASSERT_TRUE(result) << result.error().to_string();
  // The result has two layers: the outer one holds an error or a value, and the inner one may be
  // empty when there was nothing to fit. Both must be checked before the double dereference.
  ASSERT_TRUE(*result);
  const ModelFitSummary& s = **result;
  EXPECT_EQ(s.input_rows, table.size());
  EXPECT_EQ(s.rows_used, table.size());
  EXPECT_EQ(s.rows_skipped, 0u);

  // These are the names the summary reports, in this exact order, and not always paths below the
  // output directory. The model_fit tables are reported bare but lie in diagnostics/, or in
  // exports/ for the Markdown file, while the model_mtp names already carry their folder.
  const std::vector<std::string> expected_files = {"model_fit_in_sample.csv",
                                                   "model_fit_information_criteria.csv",
                                                   "model_fit_cv_summary.csv",
                                                   "model_fit_cv_ranking.csv",
                                                   "model_fit_tweedie_ic.csv",
                                                   "model_fit_tweedie_cv_ranking.csv",
                                                   "model_fit_coefficients.csv",
                                                   "model_fit_calibration.csv",
                                                   "model_fit_components.csv",
                                                   "model_fit_tables.md",
                                                   "diagnostics/model_mtp_posterior_params.csv",
                                                   "diagnostics/model_mtp_convergence.csv",
                                                   "diagnostics/model_mtp_calibration_bins.csv",
                                                   "diagnostics/model_mtp_summary.csv"};
  EXPECT_EQ(s.output_files, expected_files);

  // Keyed by the real location on disk. The Markdown file is checked separately, since it opens
  // with a title and not with a column header.
  const std::map<std::string, std::string> headers = {
      {"diagnostics/model_fit_in_sample.csv", "model,rmse,mae,rmsle,r2,deviance"},
      {"diagnostics/model_fit_information_criteria.csv", "model,loglik,aic,bic"},
      {"diagnostics/model_fit_cv_summary.csv", "model,rmse,mae,rmsle,r2,deviance"},
      {"diagnostics/model_fit_cv_ranking.csv", "model,rmse,mae,rmsle,r2,deviance"},
      {"diagnostics/model_fit_tweedie_ic.csv", "model,loglik,aic,bic"},
      {"diagnostics/model_fit_tweedie_cv_ranking.csv", "power,rmse,mae,rmsle,r2,deviance,aic,bic"},
      {"diagnostics/model_fit_coefficients.csv", "model,component,feature,estimate,std_error,z_value"},
      {"diagnostics/model_fit_calibration.csv",
       "model,subgroup_type,subgroup,n,mean_observed,mean_predicted,mean_abs_error,mean_rel_error"},
      {"diagnostics/model_fit_components.csv",
       "component,source,model,total_rows,rows_used,rmse,mae,rmsle,r2,deviance"},
      {"diagnostics/model_mtp_summary.csv", "metric,value"},
      {"diagnostics/model_mtp_posterior_params.csv", "parameter,mean,std_dev,q025,q50,q975"},
      {"diagnostics/model_mtp_convergence.csv", "parameter,rhat,ess_bulk"},
      {"diagnostics/model_mtp_calibration_bins.csv",
       "bin_index,lower,upper,count,mean_predicted_probability,observed_positive_rate"},
  };
  const auto files = files_under(out);
  for (const auto& [file, header] : headers) {
    // Stops the test before at() would throw on a missing file.
    ASSERT_TRUE(files.contains(file)) << file;
    EXPECT_EQ(first_line(files.at(file)), header) << file;
  }
  ASSERT_TRUE(files.contains("exports/model_fit_tables.md"));
  EXPECT_TRUE(files.at("exports/model_fit_tables.md")
                  .starts_with("Model comparison (lower is better; R2 higher is better)\n\n"));

  // Row orders: candidate order in the in-sample table; coefficients by family, part and feature.
  const auto in_sample = lines_of(files.at("diagnostics/model_fit_in_sample.csv"));
  // One header and three candidates.
  ASSERT_EQ(in_sample.size(), 4u);
  EXPECT_TRUE(in_sample[1].starts_with("two_part,"));
  EXPECT_TRUE(in_sample[2].starts_with("tweedie p=1.5,"));
  EXPECT_TRUE(in_sample[3].starts_with("lognormal,"));
  const auto coefficients = lines_of(files.at("diagnostics/model_fit_coefficients.csv"));
  const std::size_t p = s.feature_names.size();
  ASSERT_EQ(coefficients.size(), 1 + 4 * p);
  // Position 20 falls inside "intercept", which spans 15 to 23, so the search finds the comma at
  // 24 and the substring keeps exactly the first three fields.
  EXPECT_EQ(coefficients[1].substr(0, coefficients[1].find(',', 20)), "two_part,logit,intercept");
  EXPECT_TRUE(coefficients[1 + p].starts_with("two_part,gamma,intercept,"));
  // The tweedie label carries its power, which is 1.2 here but 1.5 in the in-sample table, so the
  // two files cannot be joined on this text.
  EXPECT_TRUE(coefficients[1 + 2 * p].starts_with("tweedie p=1.2,mean,intercept,"));
  EXPECT_TRUE(coefficients[1 + 3 * p].starts_with("lognormal,mean,intercept,"));
  // The interactions switched on by the calibration are in the final design.
  EXPECT_NE(std::find(s.feature_names.begin(), s.feature_names.end(), "exposed_x_age"), s.feature_names.end());
  // Unpenalised fits on the pipeline's design: the aliased columns keep their rows, with NaN.
  for (const auto& line : coefficients) {
    // The commas on both sides make this match a whole feature field and not part of a longer
    // name.
    if (line.find(",age_missing,") != std::string::npos || line.find(",severity_Unknown,") != std::string::npos) {
      EXPECT_TRUE(line.ends_with(",NaN,NaN,NaN")) << line;
    }
  }
  // Calibration rows sorted by subgroup type, then subgroup.
  const auto calibration = lines_of(files.at("diagnostics/model_fit_calibration.csv"));
  // At least two data rows are needed, or the loop below would compare nothing.
  ASSERT_GT(calibration.size(), 2u);
  for (std::size_t i = 2; i < calibration.size(); ++i) {
    // Cuts out the second and third fields: "m,sex,F,10" gives the pair (sex, F). This relies on
    // neither field containing a comma.
    auto key = [](const std::string& l) {
      const auto a = l.find(','), b = l.find(',', a + 1), c = l.find(',', b + 1);
      return std::pair(l.substr(a + 1, b - a - 1), l.substr(b + 1, c - b - 1));
    };
    // Strictly less, so a repeated pair of type and subgroup fails as well as a wrong order.
    EXPECT_LT(key(calibration[i - 1]), key(calibration[i]));
  }
  // Components: per component its in-sample rows, then its cross-validation rows.
  const auto components = lines_of(files.at("diagnostics/model_fit_components.csv"));
  ASSERT_GT(components.size(), 1u);
  EXPECT_NE(components[1].find(",in_sample,two_part,"), std::string::npos) << components[1];
  // The Bayesian summary in its fixed metric order.
  const auto mtp = lines_of(files.at("diagnostics/model_mtp_summary.csv"));
  // After the fixed metrics, one row per attempt that failed before the one reported, with why.
  std::size_t failed_attempts = 0;
  for (std::size_t i = 27; i < mtp.size(); ++i) {
    EXPECT_TRUE(mtp[i].starts_with("attempt_") && mtp[i].find("_failure,") != std::string::npos) << mtp[i];
    ++failed_attempts;
  }
  // The loop has counted each line from 27 on, so this fails only when the fixed block is short.
  // It guards the indexed reads below, up to mtp[26].
  ASSERT_EQ(mtp.size(), 27u + failed_attempts);
  // Only a converged chain's summary is a success.
  EXPECT_EQ(mtp[1], mtp[13] == "convergence,converged" ? "status,success" : "status,not_converged");
  EXPECT_TRUE(mtp[2].starts_with("attempt_label,"));
  EXPECT_EQ(mtp[5], "family_random_effects,intercepts_only");
  EXPECT_TRUE(mtp[12].starts_with("posterior_draws,"));
  EXPECT_TRUE(mtp[13] == "convergence,converged" || mtp[13] == "convergence,not_converged") << mtp[13];
  EXPECT_TRUE(mtp[26].starts_with("ppc_brier_mean,"));
  // One convergence row per posterior parameter, in the same order.
  const auto posterior = lines_of(files.at("diagnostics/model_mtp_posterior_params.csv"));
  const auto convergence = lines_of(files.at("diagnostics/model_mtp_convergence.csv"));
  // Equal lengths make it valid to read both tables with one index.
  ASSERT_EQ(convergence.size(), posterior.size());
  for (std::size_t i = 1; i < convergence.size(); ++i)
    EXPECT_EQ(convergence[i].substr(0, convergence[i].find(',')), posterior[i].substr(0, posterior[i].find(',')));
  // One header and ten bins.
  EXPECT_EQ(lines_of(files.at("diagnostics/model_mtp_calibration_bins.csv")).size(), 11u);

  // Notes: the prepared input's first, the recommendation after the candidates', the Bayesian
  // attempts' last.
  ASSERT_FALSE(s.notes.empty());
  // Counts rows, not persons: someone without a family who has five person-years adds five.
  std::size_t without_family = 0;
  for (const auto row : table) without_family += row.person->family_id ? 0 : 1;
  EXPECT_EQ(s.notes.front(),
            fmt::format("{} rows missing cluster values; assigned singleton cluster ids.", without_family));
  // The recommendation has to be present, but which model wins is left open.
  const auto recommended = std::find_if(s.notes.begin(), s.notes.end(), [](const std::string& n) {
    return n.starts_with("Recommended model (cv/rmse): ");
  });
  ASSERT_NE(recommended, s.notes.end());
  EXPECT_TRUE(s.notes.back().starts_with("MTP executed successfully using ") ||
              s.notes.back().starts_with("MTP: no attempt converged (tried "))
      << s.notes.back();
}

TEST(FitModels, RepeatRunsAndOneCoreGiveIdenticalFiles) {
  const auto data = synthetic_model_ready_table(100, 11);
  const auto& table = data.table;
  const auto config = full_config();
  const fs::path a = scratch_dir("fit_models_repeat_a"), b = scratch_dir("fit_models_repeat_b"),
                 c = scratch_dir("fit_models_repeat_one_core");
  ASSERT_TRUE(fit_models(table, config, a));
  ASSERT_TRUE(fit_models(table, config, b));
  {
    // Limits TBB to one thread while this object lives; the enclosing block ends the limit
    // straight after the run. Comparing with the unrestricted runs exposes results that depend on
    // scheduling, such as floating-point sums added up in a different order.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    ASSERT_TRUE(fit_models(table, config, c));
  }
  const auto first = files_under(a);
  // Without a minimum, empty trees would compare equal and the test would prove nothing.
  EXPECT_GE(first.size(), 12u);
  EXPECT_EQ(files_under(b), first);
  EXPECT_EQ(files_under(c), first);
}

TEST(FitModels, NothingToFitAndFailures) {
  const study_config::PipelineConfig config;
  // One directory serves the first three cases, so each emptiness check also relies on the earlier
  // cases having written nothing.
  const fs::path out = scratch_dir("fit_models_edges");
  // An empty table: no result, no file.
  auto empty = fit_models(cohort_builder_domain::PersonYearCostTable{}, config, out);
  ASSERT_TRUE(empty);
  // An empty table is no error: the call succeeds and the inner value is absent.
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(fs::is_empty(out));

  // Every total cost non-finite: a summary, nothing fitted or written.
  auto rows = analysis_core::testing::synthetic_person_years(3, 1);
  // NaN carries through addition, so one bad cost column is enough to make a row's total
  // non-finite.
  for (auto& row : rows) row.costs["lpr_episode_cost"] = std::numeric_limits<double>::quiet_NaN();
  const auto data = analysis_core::testing::make_model_ready(rows, analysis_core::testing::synthetic_cost_columns());
  const auto& table = data.table;
  auto none = fit_models(table, config, out);
  // Unlike the empty table, rows that were all skipped still produce a summary, which explains why
  // nothing was fitted.
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->rows_used, 0u);
  EXPECT_EQ((*none)->rows_skipped, table.size());
  EXPECT_EQ((*none)->input_rows, table.size());
  EXPECT_EQ((*none)->notes,
            (std::vector<std::string>{fmt::format("Skipped {} rows with non-finite total costs.", table.size()),
                                      "No rows available for model fitting after filtering."}));
  EXPECT_TRUE((*none)->output_files.empty());
  EXPECT_TRUE(fs::is_empty(out));

  // A failing comparison ends the driver with its error; nothing is written.
  study_config::PipelineConfig one_fold;
  one_fold.models.cv_folds = 1;
  // The temporary table lives until the end of this statement, which covers the whole call.
  auto failed = fit_models(synthetic_model_ready_table(10, 2).table, one_fold, out);
  ASSERT_FALSE(failed);
  // The message reads from the outer stage to the inner cause, then gives the setting and the row
  // count that broke the rule.
  EXPECT_EQ(
      failed.error().to_string(),
      "model comparison failed: cross-validation failed: k-fold must be at least 2 and no more than the number of "
      "rows (models.cv_folds = 1, 127 rows)");
  EXPECT_TRUE(fs::is_empty(out));

  // The report's model section.
  const auto report = model_summary_for_report(config, std::nullopt);
  EXPECT_EQ(report.primary, "two_part");
  EXPECT_EQ(report.candidates, (std::vector<std::string>{"two_part", "tweedie", "lognormal"}));
  EXPECT_TRUE(report.notes.empty());
  EXPECT_EQ(model_summary_for_report(config, **none).notes, (*none)->notes);
}

TEST(FitModels, AStopSignalEndsTheFittingWithNoModelTable) {
  const auto data = synthetic_model_ready_table(60, 3);
  const fs::path out = scratch_dir("fit_models_stopped");
  // Sets the recorded signal directly and raises nothing, so the fitting starts with the stop
  // already requested.
  platform::interrupt::set_interrupt_signal(SIGINT);
  auto result = fit_models(data.table, full_config(), out);
  // Cleared before the first ASSERT, because a failing ASSERT leaves the function and a signal
  // still set could stop later tests.
  platform::interrupt::set_interrupt_signal(0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), study_config::RegisterLoadError::Kind::Interrupted);
  // SIGINT is signal number 2.
  EXPECT_EQ(result.error().to_string(), "interrupted by signal 2");
  // Looks at regular files only, so an empty subfolder left behind would not fail this.
  EXPECT_TRUE(files_under(out).empty());
}
