/*
 * Gives each fixed output file name, and each stem of the descriptive family, a single
 * compile-time string view over a literal. The full names become rows of kNamed in
 * artifact_registry.cpp, where each gets a producer, readers and a layout; the stems are only half
 * a name and are joined there with a list of extensions. The text is at once the lookup key,
 * compared byte for byte, and the last part of the path on disk, so editing a literal renames the
 * file. A new constant is not registered by being declared here: it also needs a row in kNamed and
 * a higher count in the assertion below that table.
 */
#pragma once
// The file names of the artifact registry, one constant per artifact. The registry's table is
// built from these constants, so a name taken from here is registered and finds its layout
// directory; a mistyped constant does not compile. Callers never retype a registered name.
#include <string_view>

namespace artifact_registry::names {

// The named artifacts.
inline constexpr std::string_view kAnalysisDatasetArrow = "analysis_dataset.arrow";
// The wide variant is placed under "supplemental" while kAnalysisDatasetArrow goes to "core", so
// the two datasets do not end up in the same folder.
inline constexpr std::string_view kAnalysisDatasetWideArrow = "analysis_dataset_wide.arrow";
inline constexpr std::string_view kBefSnapshotsCsv = "bef_snapshots.csv";
inline constexpr std::string_view kBefSnapshotQcCsv = "bef_snapshot_qc.csv";
inline constexpr std::string_view kCohortAnalysisArrow = "cohort_analysis.arrow";
inline constexpr std::string_view kCohortBaseArrow = "cohort_base.arrow";
// The prefix of a name is no guide to its producer: this file is registered to the step "dod",
// while kCohortDiagnosticsCsv and kCohortTableCsv belong to "cohort".
inline constexpr std::string_view kCohortCensoringCsv = "cohort_censoring.csv";
inline constexpr std::string_view kCohortDiagnosticsCsv = "cohort_diagnostics.csv";
inline constexpr std::string_view kCohortTableCsv = "cohort_table.csv";
inline constexpr std::string_view kComponentCoverageCsv = "component_coverage.csv";
inline constexpr std::string_view kComponentPanelArrow = "component_panel.arrow";
inline constexpr std::string_view kCostValidationCsv = "cost_validation.csv";
// The three plot files are registered one by one and not through the stems at the end of this
// header. "descriptive_plots" is no stem, so "descriptive_plots.jpg" stays unknown until it has a
// constant and a row of its own.
inline constexpr std::string_view kDescriptivePlotsPdf = "descriptive_plots.pdf";
inline constexpr std::string_view kDescriptivePlotsPng = "descriptive_plots.png";
inline constexpr std::string_view kDescriptivePlotsSvg = "descriptive_plots.svg";
inline constexpr std::string_view kDodDeathsCsv = "dod_deaths.csv";
inline constexpr std::string_view kDodsaarsCausesCsv = "dodsaars_causes.csv";
inline constexpr std::string_view kDodsaasgCausesCsv = "dodsaasg_causes.csv";
inline constexpr std::string_view kDisclosureReportCsv = "disclosure_report.csv";
inline constexpr std::string_view kDstExportCheckCsv = "dst_export_check.csv";
// The four table1 files are split over two folders: continuous and categorical go to
// "supplemental", presentation and manuscript to "exports".
inline constexpr std::string_view kTable1ContinuousCsv = "table1_continuous.csv";
inline constexpr std::string_view kTable1CategoricalCsv = "table1_categorical.csv";
inline constexpr std::string_view kTable1PresentationCsv = "table1_presentation.csv";
inline constexpr std::string_view kTable1ManuscriptCsv = "table1_manuscript.csv";
inline constexpr std::string_view kTableS1BalancePrePostCsv = "table_s1_balance_pre_post.csv";
// This name sets the result of longest_layout_relative_path: 42 bytes, plus 13 for
// "supplemental/", make 55. A registered path longer than that raises the room a stage folder must
// leave.
inline constexpr std::string_view kTableS2MatchingByIndexYearRegionCsv = "table_s2_matching_by_index_year_region.csv";
inline constexpr std::string_view kTableS3MatchedVsUnmatchedExposedCsv = "table_s3_matched_vs_unmatched_exposed.csv";
inline constexpr std::string_view kTableS4Table1VariableCrosswalkCsv = "table_s4_table1_variable_crosswalk.csv";
inline constexpr std::string_view kMatchingImplementationCsv = "matching_implementation.csv";
inline constexpr std::string_view kMatchingRatioDistributionCsv = "matching_ratio_distribution.csv";
inline constexpr std::string_view kMatchingBalanceCsv = "matching_balance.csv";
inline constexpr std::string_view kMatchingLovePlotCsv = "matching_love_plot.csv";
inline constexpr std::string_view kMatchingOutcomeQcCsv = "matching_outcome_qc.csv";
inline constexpr std::string_view kMatchingTierBalanceCsv = "matching_tier_balance.csv";
inline constexpr std::string_view kMatchingTierBirthDateDistanceCsv = "matching_tier_birth_date_distance.csv";
inline constexpr std::string_view kMatchingFlowDiagramCountsCsv = "matching_flow_diagram_counts.csv";
inline constexpr std::string_view kMatchingOverlapQuantilesCsv = "matching_overlap_quantiles.csv";
inline constexpr std::string_view kMatchingIndexYearDistributionCsv = "matching_index_year_distribution.csv";
inline constexpr std::string_view kHospitalDrugAtcArrow = "hospital_drug_atc.arrow";
inline constexpr std::string_view kHospitalDrugLookupCsv = "hospital_drug_lookup.csv";
inline constexpr std::string_view kHospitalDrugProductsArrow = "hospital_drug_products.arrow";
inline constexpr std::string_view kHospitalDrugsUsageArrow = "hospital_drugs_usage.arrow";
inline constexpr std::string_view kLmdbCostPlaceholderArrow = "lmdb_cost_placeholder.arrow";
// The files "lmdb_atc_level1.arrow" to "lmdb_atc_level7.arrow" share this prefix but have no
// constants. lmdb_atc_level_file_name builds them and the lookup recognises them by pattern.
inline constexpr std::string_view kLmdbUsageArrow = "lmdb_usage.arrow";
inline constexpr std::string_view kLprCostPlaceholderArrow = "lpr_cost_placeholder.arrow";
inline constexpr std::string_view kLprProxyUsageArrow = "lpr_proxy_usage.arrow";
inline constexpr std::string_view kLprUnifiedContactsArrow = "lpr_unified_contacts.arrow";
inline constexpr std::string_view kLprUnifiedEpisodesArrow = "lpr_unified_episodes.arrow";
inline constexpr std::string_view kModelFitCalibrationCsv = "model_fit_calibration.csv";
inline constexpr std::string_view kModelFitCoefficientsCsv = "model_fit_coefficients.csv";
inline constexpr std::string_view kModelFitComponentsCsv = "model_fit_components.csv";
inline constexpr std::string_view kModelFitCvRankingCsv = "model_fit_cv_ranking.csv";
inline constexpr std::string_view kModelFitCvSummaryCsv = "model_fit_cv_summary.csv";
inline constexpr std::string_view kModelFitInSampleCsv = "model_fit_in_sample.csv";
inline constexpr std::string_view kModelFitInformationCriteriaCsv = "model_fit_information_criteria.csv";
// Unlike the other model_fit files, which are diagnostics for "study_qa", this one is an export
// read by "reporting".
inline constexpr std::string_view kModelFitTablesMd = "model_fit_tables.md";
inline constexpr std::string_view kModelFitTweedieCvRankingCsv = "model_fit_tweedie_cv_ranking.csv";
inline constexpr std::string_view kModelFitTweedieIcCsv = "model_fit_tweedie_ic.csv";
inline constexpr std::string_view kModelMtpCalibrationBinsCsv = "model_mtp_calibration_bins.csv";
inline constexpr std::string_view kModelMtpConvergenceCsv = "model_mtp_convergence.csv";
inline constexpr std::string_view kModelMtpPosteriorParamsCsv = "model_mtp_posterior_params.csv";
inline constexpr std::string_view kModelMtpSummaryCsv = "model_mtp_summary.csv";
inline constexpr std::string_view kModelReadyCostsArrow = "model_ready_costs.arrow";
inline constexpr std::string_view kPopulationQcCsv = "population_qc.csv";
inline constexpr std::string_view kRelationsIndexCsv = "relations_index.csv";
inline constexpr std::string_view kPrimarySectorSskoUsageArrow = "primary_sector_ssko_usage.arrow";
inline constexpr std::string_view kPrimarySectorUsageArrow = "primary_sector_usage.arrow";
inline constexpr std::string_view kQcSummaryCsv = "qc_summary.csv";
inline constexpr std::string_view kReportMd = "report.md";
inline constexpr std::string_view kResidencePeriodsArrow = "residence_periods.arrow";
// The table files the manifest under diagnostics, yet layout_relative_path compares against this
// constant first and keeps the file at the root of the output directory.
inline constexpr std::string_view kRunManifestJson = "run_manifest.json";
inline constexpr std::string_view kScdDiagnosesArrow = "scd_diagnoses.arrow";
inline constexpr std::string_view kScdResultsArrow = "scd_results.arrow";
inline constexpr std::string_view kScdUnmappedCodesCsv = "scd_unmapped_codes.csv";
inline constexpr std::string_view kVndsPersonSummaryCsv = "vnds_person_summary.csv";
inline constexpr std::string_view kVndsUnmappedCodesCsv = "vnds_unmapped_codes.csv";

// The stems of the descriptive family: "{stem}.csv" and its plots "{stem}.png", ".pdf", ".svg".
inline constexpr std::string_view kDescriptiveGapByScd = "descriptive_gap_by_scd";
// A stem alone is not a registered name; it needs one of the four extensions. The six stems
// therefore stand for 24 files without a row for each.
inline constexpr std::string_view kDescriptiveAnnualByScd = "descriptive_annual_by_scd";
inline constexpr std::string_view kDescriptiveAgebandByScd = "descriptive_ageband_by_scd";
inline constexpr std::string_view kDescriptiveComponentByScd = "descriptive_component_by_scd";
inline constexpr std::string_view kDescriptiveAnnualSexByScd = "descriptive_annual_sex_by_scd";
inline constexpr std::string_view kDescriptiveComponentGapByScd = "descriptive_component_gap_by_scd";

}  // namespace artifact_registry::names
