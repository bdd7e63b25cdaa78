/*
 * Builds the coefficient rows and writes the model tables of a run. build_coefficient_tables
 * refits each model family with the settings held in the candidate fits, and its rows then go to
 * write_model_fit_outputs with the metrics, calibration and component rows. That function writes
 * the CSV tables, then the Markdown text, then runs the Bayesian two-part model, which writes its
 * own files. A family that cannot be fitted costs only its rows and leaves a note, whereas a
 * failed write or a stop signal ends the call with an error.
 */
#include "analysis_core/modeling/io/model_outputs.hpp"

#include "analysis_core/modeling/io/mtp_outputs.hpp"
#include "artifact_registry/artifact_registry.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/files/files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace analysis_core {

namespace sm = semicontinuous_models;
namespace fs = std::filesystem;
namespace artifact_names = artifact_registry::names;
using study_config::RegisterLoadError;

// Rows are appended, so several fits can share one list. The coefficients are read by feature
// position, so they, and the standard errors if given, need at least one entry per feature name,
// in the same order.
void coefficient_rows_for_fit(std::vector<ModelCoefficientRow>& rows, std::string_view model,
                              const std::vector<std::string>& feature_names, const sm::Matrix& coefficients,
                              const std::optional<sm::Matrix>& standard_errors, std::string_view component) {
  for (std::size_t i = 0; i < feature_names.size(); ++i) {
    ModelCoefficientRow row{std::string(model), std::string(component), feature_names[i],
                            coefficients[i],    std::nullopt,           std::nullopt};
    if (standard_errors) {
      const double se = (*standard_errors)[i];
      row.std_error = se;
      // An estimate of 0.5 with a standard error of 0.25 gives z = 2. A standard error of 0 leaves
      // z empty and so avoids a division by zero, while NaN passes this test and makes z NaN.
      if (se != 0.0) row.z_value = row.estimate / se;
    }
    rows.push_back(std::move(row));
  }
}

std::vector<ModelCoefficientRow> build_coefficient_tables(const PreparedModelInput& prepared, const CandidateFits& fits,
                                                          std::vector<std::string>& notes) {
  std::vector<ModelCoefficientRow> rows;
  // Without rows no family is tried, so the list comes back empty and no failure notes are added.
  if (prepared.rows_used == 0) return rows;
  const auto& input = prepared.model_input;
  const auto& names = prepared.feature_names;
  const auto& s = fits.settings;

  // Shared by the plain and the elastic-net two-part model, which differ here in options, label
  // and failure note. The two parts of a fit use the same feature names and are told apart by the
  // component "logit" or "gamma".
  auto two_part = [&](const sm::TwoPartOptions& options, std::string_view model, const char* failure) {
    const auto fit = sm::fit_two_part_model(input, options);
    if (!fit) {
      notes.emplace_back(failure);
      return;
    }
    // Separation does not make the fit fail: the rows are still added below, and the note tells
    // the reader which estimates not to take at face value. An index beyond the names, such as 7,
    // is shown as "column 7".
    if (!fit->logit_separated.empty()) {
      std::vector<std::string> columns;
      for (std::size_t j : fit->logit_separated) columns.push_back(j < names.size() ? names[j] : fmt::format("column {}", j));
      notes.push_back(fmt::format(
          "Separation in the logit part of {}: no finite maximum for {}; these estimates are no maxima but a point "
          "along the separating direction, and their standard errors are NaN.",
          model, fmt::join(columns, ", ")));
    }
    coefficient_rows_for_fit(rows, model, names, fit->logit_coefficients, fit->logit_standard_errors, "logit");
    coefficient_rows_for_fit(rows, model, names, fit->gamma_coefficients, fit->gamma_standard_errors, "gamma");
  };
  two_part(s.two_part, "two_part", "Two-part coefficients unavailable (fit failed).");
  if (s.two_part_elastic_net)
    two_part(*s.two_part_elastic_net, "two_part_en", "Two-part EN coefficients unavailable (fit failed).");

  // Only the first power is refitted, whatever the ranking of the candidates says. The label holds
  // one decimal, so a power of 1.5 becomes "tweedie p=1.5".
  if (!s.tweedie_powers.empty()) {
    const double power = s.tweedie_powers.front();
    if (const auto fit = sm::fit_tweedie_model(input, power, s.tweedie)) {
      coefficient_rows_for_fit(rows, fmt::format("tweedie p={:.1f}", power), names, fit->coefficients,
                               fit->standard_errors, "mean");
    } else {
      notes.emplace_back("Tweedie coefficients unavailable (fit failed).");
    }
  }
  if (s.include_lognormal) {
    if (const auto fit = sm::fit_lognormal_model(input, s.lognormal)) {
      coefficient_rows_for_fit(rows, "lognormal", names, fit->coefficients, fit->standard_errors, "mean");
    } else {
      notes.emplace_back("Lognormal coefficients unavailable (fit failed).");
    }
  }
  return rows;
}

std::string format_model_comparison_text(const sm::ModelComparisonTables& t) {
  std::string out = "Model comparison (lower is better; R2 higher is better)\n\n" + t.in_sample + "\n";
  // The array holds pointers, so the rendered tables are not copied. It also fixes the order of
  // the sections after the in-sample table.
  const std::pair<const char*, const std::string*> sections[] = {
      {"Information criteria", &t.information_criteria},
      {"Tweedie candidates", &t.tweedie_candidates},
      {"Cross-validation summary", &t.cross_validation_summary},
      {"Cross-validation ranking", &t.cross_validation_ranking},
      {"Tweedie CV ranking", &t.tweedie_cv_ranking},
  };
  for (const auto& [title, table] : sections) {
    out += fmt::format("\n{}\n\n{}\n", title, *table);
    // The address, not the title, picks out the section that gets the note, so a title can be
    // reworded without losing it.
    if (table == &t.information_criteria) out += fmt::format("{}\n", sm::kInformationCriteriaNote);
  }
  return out;
}

std::expected<std::vector<std::string>, RegisterLoadError> write_model_fit_outputs(
    const study_config::PipelineConfig& config, const fs::path& output_dir, const CandidateFits& fits,
    const PreparedModelInput& prepared, const std::vector<ModelCalibrationRow>& calibration_rows,
    const std::vector<ModelCoefficientRow>& coefficient_rows, const std::vector<ModelComponentFitRow>& component_rows,
    std::vector<std::string>& notes) {
  const auto& formats = config.report.formats;
  auto has = [&](study_config::ReportFormat f) {
    return std::find(formats.begin(), formats.end(), f) != formats.end();
  };
  std::vector<std::string> written;
  // No model table is written once a stop signal has arrived.
  if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));

  if (has(study_config::ReportFormat::Csv)) {
    // The in-sample table is written even without rows; the others only with rows (a table
    // left by an earlier run is then removed, so it is never taken for this run's).
    std::optional<RegisterLoadError> failed;
    // The first failure is kept and turns the calls after it into no-ops, so the list of tables
    // below needs just one check at its end. A table without rows is not added to the written
    // names unless it is marked as always written.
    auto table = [&](std::string_view name, const auto& rows, bool always) {
      if (failed) return;
      const fs::path path = artifact_registry::artifact_output_path(output_dir, name);
      if (always || !rows.empty()) {
        written.emplace_back(name);
        if (auto ok = platform::csv_rows::write_csv_rows(rows, path); !ok)
          failed = RegisterLoadError::io(std::move(ok.error()));
      } else if (auto ok = platform::csv_rows::write_csv_rows_if_any(rows, path); !ok) {
        failed = RegisterLoadError::io(std::move(ok.error()));
      }
    };
    table(artifact_names::kModelFitInSampleCsv, fits.in_sample, true);
    table(artifact_names::kModelFitInformationCriteriaCsv, fits.information_criteria, false);
    table(artifact_names::kModelFitCvSummaryCsv, fits.cv_summary, false);
    table(artifact_names::kModelFitCvRankingCsv, fits.cv_ranking, false);
    table(artifact_names::kModelFitTweedieIcCsv, fits.tweedie_information_criteria, false);
    table(artifact_names::kModelFitTweedieCvRankingCsv, fits.tweedie_cv_ranking, false);
    table(artifact_names::kModelFitCoefficientsCsv, coefficient_rows, false);
    table(artifact_names::kModelFitCalibrationCsv, calibration_rows, false);
    table(artifact_names::kModelFitComponentsCsv, component_rows, false);
    if (failed) return std::unexpected(std::move(*failed));
  }

  // The Markdown text needs both the switch and the format. The CSV tables above depend on the
  // format alone.
  if (config.report.include_tables && has(study_config::ReportFormat::Md)) {
    const std::string text = format_model_comparison_text(sm::format_model_comparison_tables(fits.comparison));
    const fs::path path = artifact_registry::artifact_output_path(output_dir, artifact_names::kModelFitTablesMd);
    using platform::files::FileOperation;
    written.emplace_back(artifact_names::kModelFitTablesMd);
    // The folder is made before the file, and a failure here names the folder and not the table.
    if (auto made = platform::files::create_parent_dirs(path); !made)
      return std::unexpected(RegisterLoadError::on_file(FileOperation::create, path.parent_path(), made.error()));
    if (auto ok = platform::files::write_atomic(path, text); !ok)
      return std::unexpected(RegisterLoadError::on_file(FileOperation::write, path, ok.error()));
  }

  auto mtp = run_mtp_with_fallbacks(output_dir, prepared);
  // This check has to come before the use of the result: on a stop signal run_mtp_with_fallbacks
  // returns normally with what it has so far, and without the check a stopped run would look like
  // a finished one.
  if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  if (!mtp) return std::unexpected(RegisterLoadError::io(std::move(mtp.error())));
  written.insert(written.end(), mtp->output_names.begin(), mtp->output_names.end());
  notes.insert(notes.end(), mtp->notes.begin(), mtp->notes.end());
  return written;
}

}  // namespace analysis_core
