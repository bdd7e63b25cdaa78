/*
 * Fits the Bayesian two-part cost model, falling back to smaller designs when an attempt fails,
 * and writes its tables. run_mtp_with_fallbacks takes the attempts in the order of kAttempts; for
 * each it selects rows and columns, builds a longitudinal input with subject and family ids, and
 * runs the sampler. The first converged chain has its tables written and ends the search.
 * Otherwise the first chain that ran at all is written and marked as not converged, or, if none
 * ran, a summary that holds only the failures. Failed fits become notes, log lines and summary
 * rows, while a failed write ends the call with an error.
 */
#include "analysis_core/modeling/io/mtp_outputs.hpp"

#include "artifact_registry/artifact_names.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "semicontinuous_models/models/mtp/sampler.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"
#include "semicontinuous_models/utils/numeric.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <unordered_map>

namespace analysis_core {

namespace sm = semicontinuous_models;
namespace fs = std::filesystem;

namespace {

// One step of the fallback order. A row_limit of none means all prepared rows, and reduced selects
// the short column list of mtp_reduced_columns. The seed is fixed per attempt, so a repeated run
// starts the chain from the same random state.
struct MtpAttempt {
  std::string_view name;
  bool reduced;
  std::optional<std::size_t> row_limit;
  std::uint64_t iterations;
  std::uint64_t burn_in;
  std::uint64_t thinning;
  std::uint64_t seed;
};

// The order is the order of trying: the full design first, then fewer columns and rows with more
// iterations (160, 220, 260). The names appear in the summary table as attempt_label and inside
// the failure metrics, so renaming an attempt changes the output.
constexpr MtpAttempt kAttempts[] = {
    {"full_design", false, std::nullopt, 160, 40, 4, 20260222},
    {"reduced_design_subject_sample_10000", true, 10000, 220, 60, 4, 20260223},
    {"reduced_design_subject_sample_4000", true, 4000, 260, 80, 4, 20260224},
};

constexpr std::string_view kSummaryFile = artifact_registry::names::kModelMtpSummaryCsv;
constexpr std::string_view kPosteriorFile = artifact_registry::names::kModelMtpPosteriorParamsCsv;
constexpr std::string_view kBinsFile = artifact_registry::names::kModelMtpCalibrationBinsCsv;
constexpr std::string_view kConvergenceFile = artifact_registry::names::kModelMtpConvergenceCsv;
constexpr std::string_view kTarget = "analysis_core::modeling";

// The three blocks are filled by position, so a value moved or inserted here lands in another
// field without a compile error if the types fit. Only iterations, burn-in, thinning and seed
// differ between attempts; the priors and the proposal tuning are shared.
sm::MtpSettings attempt_settings(const MtpAttempt& a) {
  sm::MtpSettings s;
  s.priors = sm::MtpPriorConfig{1000.0, 1000.0, -10.0, 10.0, 0.001, 0.001, 4.0, 1.0, 1.0, 1.0};
  s.proposal = sm::MtpProposalTuning{0.001, 0.05, 0.03, 50, 0.2, 0.35, 0.9, 1.1, 0.05};
  s.chain = sm::MtpChainConfig{a.iterations, a.burn_in, a.thinning, a.seed, false, true};
  s.lognormal_positive_part = false;
  s.family_effects = true;
  return s;
}

// The selected rows and columns of the prepared design.
sm::Matrix sub_design(const sm::Matrix& x, const std::vector<std::size_t>& rows, const std::vector<std::size_t>& cols) {
  // The output follows the order of the two lists. With rows {0, 2} and cols {3, 1}, out(1, 0) is
  // x(2, 3).
  sm::Matrix out(rows.size(), cols.size());
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const auto column = x.col(cols[c]);
    for (std::size_t r = 0; r < rows.size(); ++r) out(r, c) = column[rows[r]];
  }
  return out;
}

// The sampler input of one attempt with the counts reported about it. The two row counts add up to
// the attempt's rows, since each row has either a usable family id or the person fallback.
struct AttemptInput {
  sm::LongitudinalInput input;
  std::uint64_t family_groups = 0;
  std::uint64_t rows_with_family_id = 0;
  std::uint64_t rows_with_person_fallback = 0;
  double zero_share = 0.0;
};

// The rows are positions in the prepared design, which are also positions in the outcome and in
// the row contexts. The columns must already be free of aliased ones, as attempt_selection leaves
// them.
AttemptInput attempt_input(const PreparedModelInput& prepared, const std::vector<std::size_t>& rows,
                           const std::vector<std::size_t>& cols) {
  AttemptInput out;
  const auto& y = prepared.model_input.outcome;
  std::vector<double> outcome;
  outcome.reserve(rows.size());
  for (std::size_t r : rows) outcome.push_back(y[r]);
  // With no zero at all, the smallest values (up to the 5th percentile position) count as zero,
  // so the binary part has both outcomes to learn from.
  const bool all_positive = std::none_of(outcome.begin(), outcome.end(), [](double v) { return v <= 0.0; });
  if (all_positive && !outcome.empty()) {
    std::vector<double> sorted = outcome;
    std::sort(sorted.begin(), sorted.end(), sm::total_order_less);
    const std::size_t n = sorted.size();
    // With 200 positive outcomes the position is 200 / 20 = 10, so the eleven smallest values
    // become zero, along with any that tie with the eleventh. With fewer than 20 outcomes the
    // position is 0, and only the smallest value and its ties are changed.
    const double threshold = sorted[std::min(n - 1, n / 20)];
    for (double& v : outcome)
      if (v <= threshold) v = 0.0;
  }

  // The earliest year is taken over all prepared rows and not just the selected ones, so time has
  // the same origin in each attempt. If it is 2010, a row of 2013 gets time 3.
  std::int32_t first_year = 0;
  for (std::size_t i = 0; i < prepared.row_contexts.size(); ++i) {
    const std::int32_t year = prepared.row_contexts[i].year;
    if (i == 0 || year < first_year) first_year = year;
  }
  std::unordered_map<std::string_view, std::uint64_t> subjects;
  std::unordered_map<std::string, std::uint64_t> families;
  std::vector<std::uint64_t> subject_ids, family_ids;
  std::vector<double> time;
  subject_ids.reserve(rows.size());
  family_ids.reserve(rows.size());
  time.reserve(rows.size());
  std::string key;
  for (std::size_t r : rows) {
    const PersonYearCostRowView& row = prepared.row_contexts[r];
    // Ids count from 1 in order of first appearance, and a known person keeps the id already
    // stored: persons A, B, A give 1, 2, 1. The new id is worked out before the insertion, hence
    // the + 1.
    subject_ids.push_back(subjects.try_emplace(row.person_id(), subjects.size() + 1).first->second);
    time.push_back(static_cast<double>(row.year) - static_cast<double>(first_year));
    const auto& family_id = row.person->family_id;
    // A family id made up only of blanks counts as missing.
    const std::string_view family = family_id ? platform::text::trim(*family_id) : std::string_view();
    if (!family.empty()) {
      key.assign("family:").append(family);
      ++out.rows_with_family_id;
    } else {
      // The prefixes keep the two kinds of key apart: family "17" and person "17" become
      // "family:17" and "person:17" and do not merge. Rows without a family id form one group per
      // person.
      key.assign("person:").append(row.person_id());
      ++out.rows_with_person_fallback;
    }
    family_ids.push_back(families.try_emplace(key, families.size() + 1).first->second);
  }
  out.family_groups = families.size();
  std::uint64_t zeros = 0;
  for (double v : outcome)
    if (v <= 0.0) ++zeros;
  // The share is taken after small values may have been set to zero above, so it describes what
  // the sampler sees and not the raw costs. It must be computed before the outcome vector is moved
  // into the input below.
  out.zero_share = outcome.empty() ? 0.0 : static_cast<double>(zeros) / static_cast<double>(outcome.size());

  // The same design is passed for both parts of the model, so alpha[k] and beta[k] belong to the
  // same column.
  const sm::Matrix design = sub_design(prepared.model_input.design, rows, cols);
  sm::LongitudinalInput input{
      design, design, sm::Matrix::column(std::move(outcome)), std::move(subject_ids), std::move(time), std::nullopt};
  out.input = sm::longitudinal_input_with_family_ids(std::move(input), std::move(family_ids));
  return out;
}

std::string count_text(std::uint64_t v) { return fmt::format("{}", v); }

}  // namespace

// Gives the non-finite values one fixed spelling in the tables and notes, and other values six
// decimals: 0.12345678 becomes 0.123457.
std::string mtp_real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.6f}", value);
}

std::expected<void, IoError> write_mtp_summary_rows(const std::vector<MtpSummaryRow>& rows, const fs::path& path) {
  return platform::csv_rows::write_csv_rows(rows, path);
}
std::expected<void, IoError> write_mtp_posterior_param_rows(const std::vector<MtpPosteriorParamRow>& rows,
                                                            const fs::path& path) {
  return platform::csv_rows::write_csv_rows(rows, path);
}
std::expected<void, IoError> write_mtp_calibration_bin_rows(const std::vector<MtpCalibrationBinRow>& rows,
                                                            const fs::path& path) {
  return platform::csv_rows::write_csv_rows(rows, path);
}
std::expected<void, IoError> write_mtp_convergence_rows(const std::vector<MtpConvergenceRow>& rows,
                                                        const fs::path& path) {
  return platform::csv_rows::write_csv_rows(rows, path);
}

// Limits the rows by taking whole persons, so nobody's series of years is cut short. There is no
// random draw: the prepared rows are in key order, so the same table gives the same sample.
// Without a limit, or with one that all rows fit into, each row is taken.
std::vector<std::size_t> mtp_subject_sample(const PreparedModelInput& prepared, std::optional<std::size_t> row_limit) {
  const std::size_t n = prepared.row_contexts.size();
  std::vector<std::size_t> out;
  if (!row_limit || *row_limit >= n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  // Persons in order of first appearance, each with its rows in row order.
  std::unordered_map<std::string_view, std::size_t> person_of;
  std::vector<std::vector<std::size_t>> persons;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [it, added] = person_of.try_emplace(prepared.row_contexts[i].person_id(), persons.size());
    if (added) persons.emplace_back();
    persons[it->second].push_back(i);
  }
  for (std::size_t p = 0; p < persons.size(); ++p) {
    // The first person is taken even when their rows alone exceed the limit, so the sample is not
    // empty. After that, the first person who does not fit ends the sample. With a limit of 10 and
    // persons of 4, 5, 3 and 1 rows, 4 + 5 = 9 rows are taken; the person with 3 would make 12,
    // and the one with 1 row is no longer considered.
    if (p > 0 && (out.size() >= *row_limit || out.size() + persons[p].size() > *row_limit)) break;
    out.insert(out.end(), persons[p].begin(), persons[p].end());
  }
  // A person's rows need not be adjacent, because the key order puts group, exposure group and
  // index person before the person. Sorting brings the sample back to design-row order.
  std::sort(out.begin(), out.end());
  return out;
}

// The names must match the design's feature names exactly, and one that is not in the design is
// left out without a note.
std::vector<std::size_t> mtp_reduced_columns(const std::vector<std::string>& names) {
  std::vector<std::size_t> out;
  for (std::string_view wanted : {"intercept", "exposed", "age_at_index", "sex_male"}) {
    const auto it = std::find(names.begin(), names.end(), wanted);
    if (it != names.end()) out.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  // With none of the names found, the first column stands in, so that the reduced design still has
  // a column.
  if (out.empty() && !names.empty()) out.push_back(0);
  // The result is in design order, whatever the order of the names in the list above.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The rows and columns of an attempt, with the names of the columns left out as aliased over those
// rows (as the frequentist fits leave them out): alpha[k] and beta[k] count the kept columns.
struct AttemptSelection {
  std::vector<std::size_t> rows;
  // Positions in the full prepared design, also for a reduced attempt.
  std::vector<std::size_t> cols;
  std::vector<std::string> aliased;
};

// Aliasing is judged on the rows and columns of this attempt and not on the whole design: a column
// that varies over the full table can be constant in a sample and would then duplicate the
// intercept.
AttemptSelection attempt_selection(const PreparedModelInput& prepared, const MtpAttempt& attempt) {
  AttemptSelection out;
  if (attempt.reduced) {
    out.cols = mtp_reduced_columns(prepared.feature_names);
  } else {
    out.cols.resize(prepared.model_input.design.cols());
    for (std::size_t j = 0; j < out.cols.size(); ++j) out.cols[j] = j;
  }
  out.rows = mtp_subject_sample(prepared, attempt.row_limit);
  const sm::DesignColumns aliasing = sm::find_aliased_columns(
      sub_design(prepared.model_input.design, out.rows, out.cols), sm::RowSet::all(out.rows.size()));
  if (!aliasing.has_aliased()) return out;
  for (std::size_t j : aliasing.aliased)
    out.aliased.push_back(out.cols[j] < prepared.feature_names.size() ? prepared.feature_names[out.cols[j]]
                                                                      : fmt::format("column {}", out.cols[j]));
  // The aliasing result counts columns within the attempt's own design, so its positions are
  // mapped back through cols: with cols {0, 3, 5} and kept {0, 2}, the new cols are {0, 5}. The
  // aliased names are collected before this step because they need the old cols.
  std::vector<std::size_t> kept;
  for (std::size_t j : aliasing.kept) kept.push_back(out.cols[j]);
  out.cols = std::move(kept);
  return out;
}

// One attempt whose fit returned, with what its tables are made of.
struct FittedAttempt {
  // Points into kAttempts, which lives for the whole program, so the pointer stays valid when this
  // struct is moved.
  const MtpAttempt* attempt = nullptr;
  std::size_t rows = 0;
  std::vector<std::size_t> cols;
  // Kept with the fit because the posterior predictive check compares the draws with the very
  // input they came from.
  AttemptInput in;
  sm::MtpFit fit;
};

// A fit without convergence diagnostics counts as not converged.
bool chain_converged(const sm::MtpFit& fit) { return fit.convergence && fit.convergence->converged; }

// The stored parameters whose draws never changed ("alpha[3]", "beta[0]", ...), in table order.
std::vector<std::string> never_moved(const sm::MtpFit& fit) {
  std::vector<std::string> out;
  // A single draw would look constant for each parameter, so nothing is reported below two.
  if (fit.draws.size() < 2) return out;
  const auto& first = fit.draws.front();
  // Exact comparison is intended: a chain that rejects a proposal repeats the old value bit for
  // bit, so a parameter whose proposals were all rejected has identical draws throughout.
  auto constant = [&](auto value_of) {
    return std::all_of(fit.draws.begin(), fit.draws.end(),
                       [&](const sm::MtpDraw& d) { return value_of(d) == value_of(first); });
  };
  for (std::size_t j = 0; j < first.alpha.size(); ++j)
    if (constant([&](const sm::MtpDraw& d) { return d.alpha[j]; })) out.push_back(fmt::format("alpha[{}]", j));
  for (std::size_t j = 0; j < first.beta.size(); ++j)
    if (constant([&](const sm::MtpDraw& d) { return d.beta[j]; })) out.push_back(fmt::format("beta[{}]", j));
  // kappa is looked at only when the diagnostics hold an entry for it, so a fit without one does
  // not list it as stuck.
  if (fit.convergence && fit.convergence->kappa && constant([](const sm::MtpDraw& d) { return d.kappa; }))
    out.emplace_back("kappa");
  if (constant([](const sm::MtpDraw& d) { return d.omega_sq; })) out.emplace_back("omega_sq");
  return out;
}

}  // namespace

// Sums up the diagnostics in one line for the notes, the log and the failure rows: the worst value
// of each measure over all parameters, then the parameters that never moved.
std::string describe_mtp_convergence(const sm::MtpFit& fit) {
  if (!fit.convergence) return "no retained draws";
  const auto& c = *fit.convergence;
  double worst_rhat = std::numeric_limits<double>::quiet_NaN();
  double least_ess = std::numeric_limits<double>::quiet_NaN();
  auto visit = [&](const sm::ParameterConvergence& p) {
    // The negated comparison makes the NaN start value work: no comparison with NaN is true, so
    // the first finite value replaces it. R-hats of 1.02, 1.30 and 1.10 give 1.30. Non-finite
    // values are passed over, and if there is no finite one, the text shows NaN.
    if (std::isfinite(p.rhat) && !(p.rhat <= worst_rhat)) worst_rhat = p.rhat;
    if (std::isfinite(p.ess_bulk) && !(p.ess_bulk >= least_ess)) least_ess = p.ess_bulk;
  };
  for (const auto& p : c.alpha) visit(p);
  for (const auto& p : c.beta) visit(p);
  if (c.kappa) visit(*c.kappa);
  visit(c.omega_sq);
  std::string out = fmt::format("largest split R-hat {}, smallest bulk effective sample size {} of {} retained draws",
                                mtp_real_text(worst_rhat), mtp_real_text(least_ess), c.draw_count);
  const auto stuck = never_moved(fit);
  if (!stuck.empty()) out += fmt::format("; never moved: {}", fmt::join(stuck, ", "));
  return out;
}

// Runs a single attempt by its position in kAttempts, with no fallback, notes or tables. A
// position past the end means the last attempt.
std::expected<sm::MtpFit, sm::MtpError> fit_mtp_attempt(const PreparedModelInput& prepared, std::size_t attempt) {
  const MtpAttempt& a = kAttempts[std::min(attempt, std::size(kAttempts) - 1)];
  const auto selection = attempt_selection(prepared, a);
  return sm::fit_mtp_model(attempt_settings(a), attempt_input(prepared, selection.rows, selection.cols).input);
}

// The returned names and notes cover the whole search, including the attempts that failed. The
// error side is used for a table that could not be written; a model that could not be fitted still
// gives a normal result whose summary table says "failed".
std::expected<MtpOutputs, IoError> run_mtp_with_fallbacks(const fs::path& output_dir,
                                                          const PreparedModelInput& prepared,
                                                          const MtpFitFunction& fit_input) {
  MtpOutputs out;
  // Without rows there is no summary table either; the note is the one trace of the skipped model.
  if (prepared.rows_used == 0) {
    out.notes.emplace_back("MTP skipped: no rows available for fitting.");
    return out;
  }
  const fs::path folder = output_dir / "diagnostics";
  // A table that cannot be written is no model that failed: the first such failure ends the call,
  // and no table is written after it.
  std::optional<IoError> write_failure;
  auto write_table = [&](std::string_view file, auto&& write) {
    if (write_failure) return;
    out.output_names.push_back("diagnostics/" + std::string(file));
    if (auto ok = write(folder / file); !ok) write_failure = std::move(ok.error());
  };
  // Moves the outputs away, so it may be called only as the last step, after the closing note has
  // been added.
  auto finished = [&]() -> std::expected<MtpOutputs, IoError> {
    if (write_failure) return std::unexpected(std::move(*write_failure));
    return std::move(out);
  };

  // Why each attempt before the one whose tables are written failed: in the log as it happens and
  // in the summary table, so a fallback to a smaller design is never silent.
  std::vector<MtpSummaryRow> failures;
  // The tables of an attempt whose fit returned.
  auto write_tables = [&](const FittedAttempt& a) {
    const sm::MtpFit& fit = a.fit;
    const AttemptInput& in = a.in;
    // Only a chain that converged is a success; the tables of one that did not say so first.
    std::vector<MtpSummaryRow> summary = {
        {"status", chain_converged(fit) ? "success" : "not_converged"},
        {"attempt_label", std::string(a.attempt->name)},
        {"rows_used_for_mtp", count_text(a.rows)},
        {"feature_count_for_mtp", count_text(a.cols.size())},
        {"family_random_effects", "intercepts_only"},
        {"family_groups", count_text(in.family_groups)},
        {"rows_with_bef_family_id", count_text(in.rows_with_family_id)},
        {"rows_with_person_fallback_family_id", count_text(in.rows_with_person_fallback)},
        {"zero_share_for_mtp", mtp_real_text(in.zero_share)},
        {"iterations_completed", count_text(fit.iterations)},
        {"retained_draws", count_text(fit.retained_draws)},
        {"posterior_draws", count_text(fit.draws.size())},
    };
    if (fit.convergence) summary.push_back({"convergence", fit.convergence->converged ? "converged" : "not_converged"});
    summary.insert(summary.end(), {
                                      {"acceptance_alpha", mtp_real_text(fit.acceptance_alpha)},
                                      {"acceptance_beta", mtp_real_text(fit.acceptance_beta)},
                                      {"acceptance_random_effects", mtp_real_text(fit.acceptance_random_effects)},
                                      {"acceptance_kappa", mtp_real_text(fit.acceptance_kappa)},
                                      {"acceptance_omega_sq", mtp_real_text(fit.acceptance_omega_sq)},
                                  });
    // Posterior rows exist only when the fit has a summary of its draws; without one the parameter
    // table is neither written nor listed. The names alpha[j] and beta[j] match those of the
    // convergence table, so the two can be joined.
    if (fit.posterior) {
      const auto& post = *fit.posterior;
      summary.push_back({"posterior_draw_count", count_text(post.draw_count)});
      if (post.kappa) summary.push_back({"kappa_mean", mtp_real_text(post.kappa->mean)});
      if (post.omega_sq) summary.push_back({"omega_sq_mean", mtp_real_text(post.omega_sq->mean)});
      std::vector<MtpPosteriorParamRow> params;
      auto add = [&](std::string name, const sm::PosteriorParamSummary& s) {
        params.push_back({std::move(name), s.mean, s.std_dev, s.q025, s.q50, s.q975});
      };
      for (std::size_t j = 0; j < post.alpha.size(); ++j) add(fmt::format("alpha[{}]", j), post.alpha[j]);
      for (std::size_t j = 0; j < post.beta.size(); ++j) add(fmt::format("beta[{}]", j), post.beta[j]);
      if (post.kappa) add("kappa", *post.kappa);
      if (post.omega_sq) add("omega_sq", *post.omega_sq);
      write_table(kPosteriorFile, [&](const fs::path& p) { return write_mtp_posterior_param_rows(params, p); });
    }
    if (fit.convergence) {
      const auto& c = *fit.convergence;
      std::vector<MtpConvergenceRow> rows;
      auto add = [&](std::string name, const sm::ParameterConvergence& p) {
        rows.push_back({std::move(name), p.rhat, p.ess_bulk});
      };
      for (std::size_t j = 0; j < c.alpha.size(); ++j) add(fmt::format("alpha[{}]", j), c.alpha[j]);
      for (std::size_t j = 0; j < c.beta.size(); ++j) add(fmt::format("beta[{}]", j), c.beta[j]);
      if (c.kappa) add("kappa", *c.kappa);
      add("omega_sq", c.omega_sq);
      write_table(kConvergenceFile, [&](const fs::path& p) { return write_mtp_convergence_rows(rows, p); });
      // The tables are still written, so the warning and the status in the summary are what tells
      // a reader not to rely on them.
      if (!c.converged) {
        platform::logging::warn(kTarget,
                                "Bayesian two-part chain '{}' did not converge ({}); its posterior summaries are not "
                                "reliable",
                                a.attempt->name, describe_mtp_convergence(fit));
      }
    }
    // The observed rates come from the attempt's own input, so they describe its sampled rows and
    // any small outcomes that were set to zero. A failed check costs its summary rows and the bins
    // table, while the tables above stand.
    const auto check = sm::summarize_mtp_posterior_predictive(fit.draws, in.input, 10);
    if (!check) {
      out.notes.push_back("MTP posterior predictive summary unavailable: " + sm::display_mtp_error(check.error()));
    } else {
      summary.push_back({"ppc_observed_zero_rate", mtp_real_text(check->observed_zero_rate)});
      summary.push_back({"ppc_predicted_zero_rate_mean", mtp_real_text(check->predicted_zero_rate.mean)});
      summary.push_back({"ppc_observed_mean", mtp_real_text(check->observed_mean)});
      summary.push_back({"ppc_predicted_mean", mtp_real_text(check->predicted_mean.mean)});
      summary.push_back({"ppc_brier_mean", mtp_real_text(check->brier.mean)});
      std::vector<MtpCalibrationBinRow> bins;
      for (const auto& b : check->calibration_bins)
        bins.push_back(
            {b.bin_index, b.lower, b.upper, b.count, b.mean_predicted_probability, b.observed_positive_rate});
      write_table(kBinsFile, [&](const fs::path& p) { return write_mtp_calibration_bin_rows(bins, p); });
    }
    // The summary goes last because the steps above keep adding rows to it. The failure rows
    // follow at its end; when no attempt converged, they include the row of the attempt whose
    // tables these are.
    write_table(kSummaryFile, [&](const fs::path& p) {
      summary.insert(summary.end(), failures.begin(), failures.end());
      return write_mtp_summary_rows(summary, p);
    });
  };

  std::string last_error;
  std::vector<std::string> tried;
  // The metric name is built from the attempt, for example "attempt_full_design_failure", so each
  // failed attempt has a row of its own in the summary.
  auto record_failure = [&](const MtpAttempt& attempt, std::size_t rows, std::size_t features,
                            const std::string& reason) {
    platform::logging::warn(kTarget, "Bayesian two-part attempt '{}' ({} rows, {} columns) failed: {}", attempt.name,
                            rows, features, reason);
    failures.push_back({fmt::format("attempt_{}_failure", attempt.name), reason});
  };
  // The first attempt whose chain ran but did not converge: its tables are written when no later
  // attempt converges.
  std::optional<FittedAttempt> unconverged;
  // Each round ends in one of four ways: a return on a stop signal, a return with tables on
  // convergence, the next attempt after an error, or the next attempt with this fit set aside
  // because it did not converge.
  for (const MtpAttempt& attempt : kAttempts) {
    tried.push_back(fmt::format("'{}'", attempt.name));
    auto [rows, cols, aliased] = attempt_selection(prepared, attempt);
    if (!aliased.empty())
      out.notes.push_back(fmt::format("MTP attempt '{}' leaves out aliased design columns: {}", attempt.name,
                                      fmt::join(aliased, ", ")));
    AttemptInput in = attempt_input(prepared, rows, cols);
    out.notes.push_back(
        fmt::format("MTP attempt '{}' input summary: rows={} features={} zero_share={:.4f} family_groups={} "
                    "rows_with_bef_family_id={} rows_with_person_fallback={}",
                    attempt.name, rows.size(), cols.size(), in.zero_share, in.family_groups, in.rows_with_family_id,
                    in.rows_with_person_fallback));

    // Stays empty when the fit throws, so it may be read only after the test of abnormal below.
    std::optional<std::expected<sm::MtpFit, sm::MtpError>> result;
    std::optional<std::string> abnormal;
    try {
      const sm::MtpSettings settings = attempt_settings(attempt);
      // A function passed in by the caller takes the place of the sampler and gets the same
      // settings and input; an empty one means the real sampler.
      result = fit_input ? fit_input(settings, in.input) : sm::fit_mtp_model(settings, in.input);
    } catch (const std::bad_alloc&) {
      // Out of memory is no attempt that failed: a smaller attempt's tables would stand as the
      // run's. It goes on to the stage, which fails as out of memory.
      throw;
    } catch (const std::exception& e) {
      abnormal = e.what();
    } catch (...) {
      abnormal = "unknown panic payload";
    }
    // A stop signal ended the chain: no further attempt and no table; the caller reports it.
    if (platform::interrupt::interrupt_signal() != 0) return out;
    // An exception is handled like a returned error, with "panic: " in front of the reason, so
    // that the next, smaller attempt still gets its turn.
    if (abnormal) {
      last_error = "panic: " + *abnormal;
      out.notes.push_back(fmt::format("MTP attempt '{}' panicked (rows={} features={}): {}", attempt.name, rows.size(),
                                      cols.size(), *abnormal));
      record_failure(attempt, rows.size(), cols.size(), last_error);
      continue;
    }
    if (!*result) {
      last_error = sm::display_mtp_error(result->error());
      out.notes.push_back(fmt::format("MTP attempt '{}' failed (rows={} features={}): {}", attempt.name, rows.size(),
                                      cols.size(), last_error));
      record_failure(attempt, rows.size(), cols.size(), last_error);
      continue;
    }

    // Columns, input and fit are moved out here, so the code after this line has to read them
    // through fitted.
    FittedAttempt fitted{&attempt, rows.size(), std::move(cols), std::move(in), std::move(**result)};
    const auto& after = fitted.fit.acceptance_after_burn_in;
    const std::string acceptance = fmt::format(
        "acceptance after burn-in: alpha={:.4f} beta={:.4f} random_effects={:.4f} family_effects={:.4f} "
        "kappa={:.4f} omega_sq={:.4f}",
        after[0], after[1], after[2], after[3], after[4], after[5]);
    out.notes.push_back(fmt::format("MTP attempt '{}' {}", attempt.name, acceptance));
    platform::logging::info(kTarget, "Bayesian two-part attempt '{}' ({} rows, {} columns): {}; {}", attempt.name,
                            fitted.rows, fitted.cols.size(), acceptance,
                            chain_converged(fitted.fit) ? "converged" : "not converged");
    // Convergence ends the search at once, so the largest design that converges is the one
    // reported, and the later attempts are not run.
    if (chain_converged(fitted.fit)) {
      write_tables(fitted);
      out.notes.push_back(fmt::format("MTP executed successfully using {} (rows={} features={} retained_draws={}).",
                                      attempt.name, fitted.rows, fitted.cols.size(), fitted.fit.retained_draws));
      return finished();
    }
    // A chain that did not converge counts as a failed attempt for the order of attempts.
    last_error = "MTP chain did not converge";
    out.notes.push_back(fmt::format("MTP attempt '{}' did not converge (rows={} features={}): {}", attempt.name,
                                    fitted.rows, fitted.cols.size(), describe_mtp_convergence(fitted.fit)));
    // The reason carries the diagnostics too, so the summary shows how far the chain was from
    // converging. The text has to be built before fitted is moved away below.
    record_failure(attempt, fitted.rows, fitted.cols.size(),
                   fmt::format("{}: {}", last_error, describe_mtp_convergence(fitted.fit)));
    // Only the first such fit is kept, because earlier attempts use the larger design. If the full
    // design and the sample of 10000 both fail to converge, the tables are those of the full
    // design.
    if (!unconverged) unconverged = std::move(fitted);
  }

  if (unconverged) {
    write_tables(*unconverged);
    out.notes.push_back(fmt::format(
        "MTP: no attempt converged (tried {}); the tables are those of '{}' (rows={} features={} retained_draws={}).",
        fmt::join(tried, ", "), unconverged->attempt->name, unconverged->rows, unconverged->cols.size(),
        unconverged->fit.retained_draws));
    return finished();
  }
  // Reached when no attempt returned a fit. The error row holds the reason of the last attempt,
  // and the rows after it give the reason of each one.
  std::vector<MtpSummaryRow> failed = {{"status", "failed"}, {"error", last_error}};
  failed.insert(failed.end(), failures.begin(), failures.end());
  write_table(kSummaryFile, [&](const fs::path& p) { return write_mtp_summary_rows(failed, p); });
  return finished();
}

}  // namespace analysis_core
