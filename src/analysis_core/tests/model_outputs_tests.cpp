// The model output files: coefficient rows, which tables are written under which report
// settings, the comparison text, the Bayesian two-part attempts and their tables.
#include "analysis_core/modeling/io/model_outputs.hpp"
#include "analysis_core/modeling/io/mtp_outputs.hpp"
#include "model_ready_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

using namespace analysis_core;
using analysis_core::testing::synthetic_model_ready_table;
namespace fs = std::filesystem;
namespace sm = semicontinuous_models;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Fitted {
  analysis_core::testing::ModelReady data;
  PreparedModelInput prepared;
  CandidateFits fits;
};

// The function-local static builds the fit on the first call and hands the same object to each
// test that asks, so the cost of fitting 100 groups is paid once per process. It is const because
// it is shared: a test that needs other settings or an empty list copies fits first. The value()
// call throws when fitting fails, so no test goes on with half a fixture.
const Fitted& fitted() {
  static const Fitted f = [] {
    Fitted out;
    out.data = synthetic_model_ready_table(100, 13);
    study_config::PipelineConfig config;
    // Without a penalty no second elastic-net model is set up. The coefficient test relies on this
    // when it expects exactly four blocks of rows, and it switches that model on by hand in its
    // copy.
    config.models.regularization.type = "none";
    out.prepared = prepare_model_input(out.data.table, config, std::nullopt);
    std::vector<std::string> notes;
    out.fits = fit_candidate_models(out.prepared.model_input, config, notes).value();
    return out;
  }();
  return f;
}

// Lists the regular files below a folder as relative paths with forward slashes. Directory
// iteration has no fixed order, hence the sort. A folder that does not exist gives an empty list,
// so "nothing written" holds whether or not the folder was made; empty subfolders do not show up.
std::vector<std::string> written_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// A table of persons with the given numbers of rows, and the prepared input's row contexts over it.
struct PersonRows {
  // Kept beside the prepared input because the row contexts are taken from this table, which in
  // turn views the cohort rows it is held with.
  analysis_core::testing::ModelReady data;
  PreparedModelInput prepared;
};
// Numbers the rows person by person: {2, 3, 1} gives P0 rows 0 and 1, P1 rows 2 to 4 and P2 row 5.
// make_model_ready sorts by key with person_id compared as text, so this numbering holds up to ten
// persons; P10 would sort before P2.
PersonRows person_rows(const std::vector<std::size_t>& rows_per_person) {
  std::vector<cohort_builder_domain::PersonYearCostRow> rows;
  for (std::size_t p = 0; p < rows_per_person.size(); ++p)
    for (std::size_t k = 0; k < rows_per_person[p]; ++k) {
      cohort_builder_domain::PersonYearCostRow r;
      // One shared index person puts all rows in a single group. "I" has no row of its own, so
      // make_model_ready adds a cohort entry for it but no table row, and the row numbers are not
      // shifted.
      r.index_person_id = "I";
      r.exposure_group = "unexposed";
      r.person_id = fmt::format("P{}", p);
      // Counting the years up gives each row of a person its own key and keeps the order of
      // creation through the sort.
      r.year = 2010 + static_cast<int>(k);
      rows.push_back(r);
    }
  PersonRows out{analysis_core::testing::make_model_ready(rows, {}), {}};
  for (const auto v : out.data.table) out.prepared.row_contexts.push_back(v);
  // make_model_ready received a copy of rows, so the size here is still the full count.
  out.prepared.rows_used = rows.size();
  return out;
}

}  // namespace

TEST(CoefficientTables, RowsPerFeatureAndFamily) {
  std::vector<ModelCoefficientRow> rows;
  const std::vector<std::string> names = {"intercept", "a", "b", "c"};
  // The z value is estimate over standard error: 1.0 / 0.5 = 2.0 and 4.0 / -2.0 = -2.0. A standard
  // error of zero leaves it absent instead of infinite, while a NaN standard error carries through
  // as a present NaN.
  coefficient_rows_for_fit(rows, "m", names, sm::Matrix::column({1.0, 2.0, kNaN, 4.0}),
                           sm::Matrix::column({0.5, 0.0, kNaN, -2.0}), "logit");
  // With no standard errors given, both the error and the z value stay absent, and the new row is
  // appended after those already in the vector.
  coefficient_rows_for_fit(rows, "m", {"intercept"}, sm::Matrix::column({3.0}), std::nullopt, "mean");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (ModelCoefficientRow{"m", "logit", "intercept", 1.0, 0.5, 2.0}));
  EXPECT_EQ(rows[1], (ModelCoefficientRow{"m", "logit", "a", 2.0, 0.0, std::nullopt}));  // zero standard error
  // NaN is unequal to itself, so comparing whole rows would fail here; each value is tested by
  // itself. The dereferences also need both optionals to be filled.
  EXPECT_TRUE(std::isnan(rows[2].estimate) && std::isnan(*rows[2].std_error) && std::isnan(*rows[2].z_value));
  EXPECT_EQ(rows[3].z_value, -2.0);
  EXPECT_EQ(rows[4], (ModelCoefficientRow{"m", "mean", "intercept", 3.0, std::nullopt, std::nullopt}));

  const auto& f = fitted();
  std::vector<std::string> notes;
  const auto table = build_coefficient_tables(f.prepared, f.fits, notes);
  // Every part of every model has one row per feature, so the table is made of blocks of p rows
  // and the checks below index the first row of a block: 0 logit, p gamma, 2p Tweedie, 3p
  // lognormal.
  const std::size_t p = f.prepared.feature_names.size();
  ASSERT_EQ(table.size(), 4 * p);  // two-part logit and gamma, Tweedie at 1.2, lognormal
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(table[0].model, "two_part");
  EXPECT_EQ(table[p].component, "gamma");
  EXPECT_EQ(table[2 * p].model, "tweedie p=1.2");
  EXPECT_EQ(table[3 * p].model, "lognormal");
  for (std::size_t i = 0; i < p; ++i) EXPECT_EQ(table[i].feature, f.prepared.feature_names[i]);

  // Families that fail leave their note and no rows; the second elastic-net model when set.
  CandidateFits broken = f.fits;
  // Changing only the settings is enough to make rows vanish, which shows that the table follows
  // the settings and not the results already held in the copied fits. The power 2.5 makes the
  // Tweedie fit fail and zero iterations the two-part fit. The elastic-net model has options of
  // its own, so the zero iterations do not reach it.
  broken.settings.tweedie_powers = {2.5};
  broken.settings.two_part.max_iterations = 0;
  broken.settings.two_part_elastic_net = sm::TwoPartOptions{};
  notes.clear();
  const auto partial = build_coefficient_tables(f.prepared, broken, notes);
  EXPECT_EQ(notes, (std::vector<std::string>{"Two-part coefficients unavailable (fit failed).",
                                             "Tweedie coefficients unavailable (fit failed)."}));
  // Two blocks for the elastic-net model (logit and gamma) and one for the lognormal; the
  // lognormal therefore starts at 2p here and not at 3p.
  ASSERT_EQ(partial.size(), 3 * p);
  EXPECT_EQ(partial[0].model, "two_part_en");
  EXPECT_EQ(partial[2 * p].model, "lognormal");
  EXPECT_TRUE(build_coefficient_tables(PreparedModelInput{}, f.fits, notes).empty());
}

TEST(ModelFitOutputs, FormatsAndEmptyTables) {
  const auto& f = fitted();
  struct Case {
    const char* what;
    // The expected names are compared as a whole vector, so a case pins the order in which the
    // call reports its files as well as which ones it writes.
    std::vector<study_config::ReportFormat> formats;
    bool include_tables;
    std::vector<std::string> names;
  };
  using study_config::ReportFormat;
  const std::vector<std::string> mtp = {
      "diagnostics/model_mtp_posterior_params.csv", "diagnostics/model_mtp_convergence.csv",
      "diagnostics/model_mtp_calibration_bins.csv", "diagnostics/model_mtp_summary.csv"};
  // Takes the list by value and appends the Bayesian tables, which come last in every case. They
  // do not depend on the report settings: even the case without formats expects all four.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), mtp.begin(), mtp.end());
    return head;
  };
  const std::vector<std::string> csv = {"model_fit_in_sample.csv",   "model_fit_information_criteria.csv",
                                        "model_fit_cv_summary.csv",  "model_fit_cv_ranking.csv",
                                        "model_fit_tweedie_ic.csv",  "model_fit_tweedie_cv_ranking.csv",
                                        "model_fit_coefficients.csv"};
  auto csv_md = csv;
  csv_md.push_back("model_fit_tables.md");
  // Switching tables off drops only the Markdown file; the CSV files follow the formats alone.
  const std::vector<Case> cases = {
      {"csv and md", {ReportFormat::Csv, ReportFormat::Md}, true, with(csv_md)},
      {"md only", {ReportFormat::Md}, true, with({"model_fit_tables.md"})},
      {"csv, tables off", {ReportFormat::Csv, ReportFormat::Md}, false, with(csv)},
      {"none", {}, true, with({})},
  };
  // Built once outside the loop, since the coefficients depend on the fits and not on the report
  // settings that vary between the cases.
  std::vector<std::string> coefficient_notes;
  const auto coefficients = build_coefficient_tables(f.prepared, f.fits, coefficient_notes);
  for (const auto& c : cases) {
    study_config::PipelineConfig config;
    config.report.formats = c.formats;
    config.report.include_tables = c.include_tables;
    const fs::path out = scratch_dir("model_fit_outputs");
    // A calibration table of an earlier run is not left behind when this run has none.
    write_text(out / "diagnostics/model_fit_calibration.csv", "stale\n");
    std::vector<std::string> notes;
    auto names = write_model_fit_outputs(config, out, f.fits, f.prepared, {}, coefficients, {}, notes);
    ASSERT_TRUE(names) << names.error().to_string();
    EXPECT_EQ(*names, c.names) << c.what;
    // The stale file goes only when CSV output is on. The expression reads that from the number of
    // formats, which works because both two-format cases hold Csv and the single-format case is
    // Md; a case with Csv alone would need another condition here.
    EXPECT_EQ(fs::exists(out / "diagnostics/model_fit_calibration.csv"), c.formats.empty() || c.formats.size() == 1)
        << c.what;
    ASSERT_FALSE(notes.empty());
    // The real sampler runs here, and whether its chain converges on this data is not what the
    // test is about, so either closing note is accepted.
    EXPECT_TRUE(notes.back().starts_with("MTP executed successfully using ") ||
                notes.back().starts_with("MTP: no attempt converged (tried "))
        << notes.back();
  }

  // An empty in-sample list still gives its (empty) file.
  study_config::PipelineConfig config;
  CandidateFits empty = f.fits;
  empty.in_sample.clear();
  const fs::path out = scratch_dir("model_fit_outputs_empty");
  std::vector<std::string> notes;
  auto names = write_model_fit_outputs(config, out, empty, PreparedModelInput{}, {}, {}, {}, notes);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->front(), "model_fit_in_sample.csv");
  // The column names are not written either when there are no rows: the file exists with zero
  // bytes. The empty prepared input in the same call makes the Bayesian step skip itself, which
  // leaves its note as the only one.
  EXPECT_EQ(read_text(out / "diagnostics/model_fit_in_sample.csv"), "");
  EXPECT_EQ(notes, (std::vector<std::string>{"MTP skipped: no rows available for fitting."}));

  // A folder that cannot be made ends the call with the file system's error.
  const fs::path blocked = scratch_dir("model_fit_outputs_blocked");
  // A regular file at the folder's path makes creating the folder fail whatever rights the test
  // runs with.
  write_text(blocked / "diagnostics", "a file where the folder belongs");
  auto failed = write_model_fit_outputs(config, blocked, f.fits, f.prepared, {}, {}, {}, notes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), study_config::RegisterLoadError::Kind::Io);
  EXPECT_EQ(failed.error().to_string(),
            "failed to create " + (blocked / "diagnostics").string() + ": Not a directory (os error 20)");

  // A folder where a table goes: the call fails naming it, with no Bayesian table after it.
  for (const char* table : {"diagnostics/model_fit_in_sample.csv", "diagnostics/model_fit_coefficients.csv",
                            "exports/model_fit_tables.md"}) {
    SCOPED_TRACE(table);
    const fs::path planted = scratch_dir("model_fit_outputs_planted");
    // Creating the table's own path as a folder also makes its parent, so the output folder is
    // there and only the opening of this one file for writing fails.
    fs::create_directories(planted / table);
    auto unwritten = write_model_fit_outputs(config, planted, f.fits, f.prepared, {}, coefficients, {}, notes);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().kind(), study_config::RegisterLoadError::Kind::Io);
    EXPECT_EQ(unwritten.error().to_string(),
              "failed to write " + (planted / table).string() + ": Is a directory (os error 21)");
    // The summary is a good witness because it is written both when a chain is kept and when every
    // attempt fails; its absence shows the Bayesian step did not get through.
    EXPECT_FALSE(fs::exists(planted / "diagnostics/model_mtp_summary.csv"));
  }
}

TEST(ModelFitOutputs, ComparisonText) {
  // Each table has its own short text, so two tables swapped in the output would show. The
  // expected text keeps the order of the fields here: in-sample, criteria, Tweedie, then the three
  // cross-validation tables.
  const sm::ModelComparisonTables t{"IN\n", "IC\n", "TW\n", "CVS\n", "CVR\n", "TCV\n"};
  EXPECT_EQ(format_model_comparison_text(t),
            "Model comparison (lower is better; R2 higher is better)\n\nIN\n\n"
            "\nInformation criteria\n\nIC\n\n" +
                std::string(sm::kInformationCriteriaNote) +  // what the criteria compare
                "\n"
                "\nTweedie candidates\n\nTW\n\n"
            "\nCross-validation summary\n\nCVS\n\n"
            "\nCross-validation ranking\n\nCVR\n\n"
            "\nTweedie CV ranking\n\nTCV\n\n");
}

TEST(BayesianAttempts, SubjectSamplesAndReducedColumns) {
  struct Case {
    std::vector<std::size_t> rows_per_person;
    std::optional<std::size_t> limit;
    std::vector<std::size_t> rows;
  };
  // Persons are taken whole and in order until the next one would pass the limit. With {2, 3, 1}
  // and limit 4, P0 brings 2 rows and P1 would make 5, so the sample ends there, although P2 with
  // its single row would still fit. With {5, 1} and limit 3 the first person is kept with all 5
  // rows, so the sample is not empty.
  const std::vector<Case> cases = {
      {{2, 2, 2}, std::nullopt, {0, 1, 2, 3, 4, 5}},
      {{2, 2, 2}, 6, {0, 1, 2, 3, 4, 5}},  // limit not below the rows: all
      {{2, 2, 2}, 4, {0, 1, 2, 3}},
      {{2, 3, 1}, 4, {0, 1}},        // stops at the first person who does not fit
      {{5, 1}, 3, {0, 1, 2, 3, 4}},  // the first person is always taken
      {{2, 2, 2}, 5, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    const auto persons = person_rows(c.rows_per_person);
    EXPECT_EQ(mtp_subject_sample(persons.prepared, c.limit), c.rows);
  }
  EXPECT_EQ(mtp_reduced_columns({"intercept", "exposed", "sex_male", "sex_other", "birth_year", "x", "age_at_index"}),
            (std::vector<std::size_t>{0, 1, 2, 6}));
  // When no wanted name is found, the first column is used so that the design keeps at least one.
  // As the next checks show, a found name switches this off (column 0 is not added), a repeated
  // name counts once at its first place, and an empty list stays empty.
  EXPECT_EQ(mtp_reduced_columns({"a", "b"}), std::vector<std::size_t>{0});
  EXPECT_EQ(mtp_reduced_columns({"b", "sex_male", "sex_male"}), std::vector<std::size_t>{1});
  EXPECT_TRUE(mtp_reduced_columns({}).empty());
  EXPECT_EQ(mtp_real_text(0.5), "0.500000");
  EXPECT_EQ(mtp_real_text(kNaN), "NaN");
  EXPECT_EQ(mtp_real_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(BayesianAttempts, FailedAttemptsAndNoRows) {
  // All outcomes zero: every attempt fails, six notes, and the failure summary names the last error.
  auto rows = analysis_core::testing::synthetic_person_years(20, 2);
  // Replaces the whole cost map, so each person-year keeps a recorded cost of zero in one column.
  // The rows stay usable and the design can be built, but no outcome is positive.
  for (auto& row : rows) row.costs = {{"lpr_episode_cost", 0.0}};
  const auto zeros = analysis_core::testing::make_model_ready(rows, analysis_core::testing::synthetic_cost_columns());
  study_config::PipelineConfig config;
  const auto prepared = prepare_model_input(zeros.table, config, std::nullopt);
  const fs::path out = scratch_dir("mtp_failures");
  LogCapture log;
  // The call succeeds although no attempt does: failed attempts are reported in the notes and the
  // summary, and an error is kept for output that cannot be written.
  const auto failed_call = run_mtp_with_fallbacks(out, prepared);
  ASSERT_TRUE(failed_call) << failed_call.error().to_string();
  const MtpOutputs& failed = *failed_call;
  EXPECT_NE(log.text().find("Bayesian two-part attempt 'full_design' ("), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("failed: MTP fitting requires at least one positive outcome"), std::string::npos)
      << log.text();
  // The full design's aliased columns are left out and named first.
  ASSERT_EQ(failed.notes.size(), 7u);
  EXPECT_TRUE(failed.notes[0].starts_with("MTP attempt 'full_design' leaves out aliased design columns: "))
      << failed.notes[0];
  EXPECT_TRUE(failed.notes[1].starts_with("MTP attempt 'full_design' input summary: rows=")) << failed.notes[1];
  EXPECT_TRUE(failed.notes[2].starts_with("MTP attempt 'full_design' failed (rows=")) << failed.notes[2];
  EXPECT_TRUE(failed.notes[6].starts_with("MTP attempt 'reduced_design_subject_sample_4000' failed"))
      << failed.notes[6];
  EXPECT_EQ(failed.output_names, std::vector<std::string>{"diagnostics/model_mtp_summary.csv"});
  // Each attempt's reason is in the table too, not only in the notes.
  EXPECT_EQ(read_text(out / "diagnostics/model_mtp_summary.csv"),
            "metric,value\nstatus,failed\nerror,MTP fitting requires at least one positive outcome\n"
            "attempt_full_design_failure,MTP fitting requires at least one positive outcome\n"
            "attempt_reduced_design_subject_sample_10000_failure,MTP fitting requires at least one positive outcome\n"
            "attempt_reduced_design_subject_sample_4000_failure,MTP fitting requires at least one positive outcome\n");

  // No rows: one note, nothing written.
  const fs::path none = scratch_dir("mtp_none");
  const auto skipped = run_mtp_with_fallbacks(none, PreparedModelInput{});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->notes, std::vector<std::string>{"MTP skipped: no rows available for fitting."});
  EXPECT_TRUE(written_files(none).empty());
}

// The chain's description names the parameters that never moved, and their missing R-hat does not
// hide the largest one of the others.
TEST(BayesianAttempts, ConvergenceDescriptionNamesParametersThatNeverMoved) {
  sm::MtpFit fit;
  // beta[0] stays at 1.0 and kappa at 0.0 through all 30 draws; without any variance their R-hat
  // is not a number. alpha[0] climbs steadily, so its two halves have different means, while the
  // other parameters vary.
  for (int i = 0; i < 30; ++i)
    fit.draws.push_back(sm::MtpDraw{{0.1 * i, std::sin(i)}, {1.0, std::cos(i * 1.3)}, 0.0, 1.0 + 0.01 * (i % 7)});
  fit.convergence = sm::summarize_mtp_convergence(fit.draws, true);
  const auto& c = *fit.convergence;
  // beta[0] and kappa are left out on purpose: comparisons with NaN are false, so the result of
  // std::max would depend on their place in the list.
  const double largest = std::max({c.alpha[0].rhat, c.alpha[1].rhat, c.beta[1].rhat, c.omega_sq.rhat});
  const std::string text = describe_mtp_convergence(fit);
  EXPECT_TRUE(text.starts_with("largest split R-hat " + mtp_real_text(largest) + ", ")) << text;
  EXPECT_TRUE(text.ends_with(" of 30 retained draws; never moved: beta[0], kappa")) << text;
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
  EXPECT_EQ(describe_mtp_convergence(sm::MtpFit{}), "no retained draws");
}

namespace {

// A stand-in for the fit of an attempt: draws of every parameter that mix (a scrambled sweep of
// [0, 1): converged) or drift (one step a draw: not converged), whichever `converges` says for the
// attempt's seed.
MtpFitFunction stand_in_fit(std::function<bool(std::uint64_t seed)> converges) {
  // The predicate is captured by copy, so the returned function can outlive the argument it was
  // made from.
  return [converges](const sm::MtpSettings& s,
                     const sm::LongitudinalInput& in) -> std::expected<sm::MtpFit, sm::MtpError> {
    sm::MtpFit fit;
    fit.iterations = s.chain.iterations;
    // Follows the chain settings, as the number of draws kept after burn-in and thinning; the
    // sweep below uses it as its modulus.
    fit.retained_draws = (s.chain.iterations - s.chain.burn_in) / s.chain.thinning;
    const bool mixes = converges(s.chain.seed);
    for (std::uint64_t d = 0; d < fit.retained_draws; ++d) {
      // Starts again at zero for each draw and goes up with each value, so a parameter has the
      // same k in all draws and its own offset of 5k in the sweep.
      std::size_t k = 0;
      auto value = [&] {
        // With 100 retained draws the first parameter runs 0, 0.17, 0.34 and the second 0.05,
        // 0.22, 0.39. Each value in steps of 1/n comes up once as long as n is no multiple of 17,
        // so both halves of the chain look alike. The drifting form returns d itself, which sets
        // the second half wholly above the first.
        const double x =
            static_cast<double>((d * 17 + 5 * k++) % fit.retained_draws) / static_cast<double>(fit.retained_draws);
        return mixes ? x : static_cast<double>(d);
      };
      sm::MtpDraw draw;
      // One value per design column, so the draws fit the full design as well as the reduced ones,
      // whose column counts differ.
      for (std::size_t j = 0; j < in.binary_design.cols(); ++j) draw.alpha.push_back(value());
      for (std::size_t j = 0; j < in.mean_design.cols(); ++j) draw.beta.push_back(value());
      draw.kappa = value();
      // The shift by one keeps this variance above zero, also at the start of the sweep.
      draw.omega_sq = 1.0 + value();
      fit.draws.push_back(std::move(draw));
    }
    fit.posterior = sm::summarize_mtp_posterior(fit.draws);
    fit.convergence = sm::summarize_mtp_convergence(fit.draws, true);
    // Checks that the convergence rule judges the made-up draws as intended; otherwise the tests
    // built on them would exercise the wrong path. A mismatch is recorded, but the fit is still
    // returned.
    EXPECT_EQ(fit.convergence->converged, mixes) << describe_mtp_convergence(fit);
    return fit;
  };
}

std::vector<std::string> summary_lines(const fs::path& out) {
  std::vector<std::string> lines;
  std::stringstream text(read_text(out / "diagnostics/model_mtp_summary.csv"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Only a chain that converged is a success: when none does, the tables of the first chain say
// "not_converged" with every attempt's reason; a later attempt that converges is a success that
// names the attempts before it.
TEST(BayesianAttempts, OnlyAConvergedChainIsASuccess) {
  constexpr std::uint64_t kFullDesign = 20260222;
  struct Case {
    const char* what;
    std::function<bool(std::uint64_t)> converges;
    std::string status;
    // The attempt whose tables are written: the one that converged, or the first when none did.
    std::string attempt;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"the first converges", [](std::uint64_t) { return true; }, "success", "full_design", {}},
      {"none converges",
       [](std::uint64_t) { return false; },
       "not_converged",
       "full_design",
       {"full_design", "reduced_design_subject_sample_10000", "reduced_design_subject_sample_4000"}},
      {"the second converges",
       [](std::uint64_t seed) { return seed != kFullDesign; },
       "success",
       "reduced_design_subject_sample_10000",
       {"full_design"}},
  };
  const auto& f = fitted();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = scratch_dir("mtp_convergence_status");
    const auto written = run_mtp_with_fallbacks(out, f.prepared, stand_in_fit(c.converges));
    ASSERT_TRUE(written) << written.error().to_string();
    const MtpOutputs& result = *written;
    const auto lines = summary_lines(out);
    ASSERT_GT(lines.size(), 14u);
    EXPECT_EQ(lines[1], "status," + c.status);
    EXPECT_EQ(lines[2], "attempt_label," + c.attempt);
    EXPECT_EQ(lines[13], c.status == "success" ? "convergence,converged" : "convergence,not_converged");
    std::vector<std::string> failed;
    for (const auto& line : lines) {
      // The label line shares the prefix of the failure lines and must not be taken for one.
      if (!line.starts_with("attempt_") || line.starts_with("attempt_label,")) continue;
      // The 8 is the length of "attempt_". In "attempt_full_design_failure," the suffix is found
      // at 19, and 19 - 8 = 11 characters give "full_design".
      const std::string name = line.substr(8, line.find("_failure,") - 8);
      failed.push_back(name);
      // The reason is in quotes because the description of the chain holds commas, which would
      // otherwise split the CSV field.
      EXPECT_NE(line.find(",\"MTP chain did not converge: largest split R-hat "), std::string::npos) << line;
    }
    EXPECT_EQ(failed, c.failed);
    // The posterior tables are written either way; the notes say which chain they are of.
    EXPECT_TRUE(fs::exists(out / "diagnostics/model_mtp_posterior_params.csv"));
    ASSERT_FALSE(result.notes.empty());
    EXPECT_TRUE(result.notes.back().starts_with(c.status == "success" ? "MTP executed successfully using " + c.attempt
                                                                      : std::string("MTP: no attempt converged")))
        << result.notes.back();
  }
}

// A table that cannot be written (a folder where it goes) is no chain that failed: the call fails
// naming the file and writes no table after it; the same for the summary of chains that all failed.
TEST(BayesianAttempts, ATableThatCannotBeWrittenFailsTheCall) {
  const auto& f = fitted();
  const std::string is_a_directory = ": Is a directory (os error 21)";
  for (const char* table : {"model_mtp_posterior_params.csv", "model_mtp_convergence.csv",
                            "model_mtp_calibration_bins.csv", "model_mtp_summary.csv"}) {
    SCOPED_TRACE(table);
    const fs::path blocked = scratch_dir("mtp_blocked");
    fs::create_directories(blocked / "diagnostics" / table);
    // Every attempt would converge, so the error can only come from writing, and it must not be
    // taken as a reason to try a smaller design.
    const auto result = run_mtp_with_fallbacks(blocked, f.prepared, stand_in_fit([](std::uint64_t) { return true; }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "failed to write " + (blocked / "diagnostics" / table).string() + is_a_directory);
    // For the summary itself the planted folder is what exists at that path, so the check would
    // fail without saying anything about the call.
    if (std::string_view(table) != "model_mtp_summary.csv") {
      EXPECT_FALSE(fs::exists(blocked / "diagnostics/model_mtp_summary.csv"));
    }
  }

  // With all outcomes zero the built-in fit fails in each attempt, which leads to the failure
  // summary, the one table written on that path.
  auto rows = analysis_core::testing::synthetic_person_years(20, 2);
  for (auto& row : rows) row.costs = {{"lpr_episode_cost", 0.0}};
  const auto zeros = analysis_core::testing::make_model_ready(rows, analysis_core::testing::synthetic_cost_columns());
  const auto prepared = prepare_model_input(zeros.table, study_config::PipelineConfig{}, std::nullopt);
  const fs::path blocked = scratch_dir("mtp_blocked_failure_summary");
  fs::create_directories(blocked / "diagnostics/model_mtp_summary.csv");
  const auto unwritten = run_mtp_with_fallbacks(blocked, prepared);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().to_string(),
            "failed to write " + (blocked / "diagnostics/model_mtp_summary.csv").string() + is_a_directory);
}

// A failed allocation inside an attempt is no attempt that failed: it goes on to the caller (the
// stage fails as out of memory), no smaller attempt runs and no table is written. Any other
// exception stays the attempt's panic, after which the next attempt runs.
TEST(BayesianAttempts, OutOfMemoryIsNoFailedAttempt) {
  const auto& f = fitted();
  const MtpFitFunction converges = stand_in_fit([](std::uint64_t) { return true; });
  struct Case {
    const char* what;
    std::function<void()> first_attempt;
    bool thrown_on;
  };
  const Case cases[] = {
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, true},
      {"another exception", [] { throw std::runtime_error("a broken invariant"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = scratch_dir("mtp_out_of_memory");
    std::size_t calls = 0;
    const MtpFitFunction fit = [&](const sm::MtpSettings& s, const sm::LongitudinalInput& in) {
      // The counter goes up before the throw, so calls includes the attempt that failed: 1 when
      // the exception ends the run, 2 when the next attempt follows and converges. It is captured
      // by reference, so copies of the function share it.
      if (calls++ == 0) c.first_attempt();
      return converges(s, in);
    };
    if (c.thrown_on) {
      EXPECT_THROW((void)run_mtp_with_fallbacks(out, f.prepared, fit), std::bad_alloc);
      EXPECT_EQ(calls, 1u);
      // Not even the output folder may exist, which shows that nothing is prepared on disk before
      // the exception passes through.
      EXPECT_FALSE(fs::exists(out / "diagnostics"));
      continue;
    }
    const auto written = run_mtp_with_fallbacks(out, f.prepared, fit);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(calls, 2u);
    // Searched for and not indexed, because notes on aliased columns and input summaries stand
    // around it. The text of the exception must end the note, so the cause stays readable although
    // the run succeeds.
    EXPECT_TRUE(std::ranges::any_of(written->notes, [](const std::string& note) {
      return note.starts_with("MTP attempt 'full_design' panicked (rows=") && note.ends_with("): a broken invariant");
    }));
    EXPECT_TRUE(
        written->notes.back().starts_with("MTP executed successfully using reduced_design_subject_sample_10000"))
        << written->notes.back();
  }
}
