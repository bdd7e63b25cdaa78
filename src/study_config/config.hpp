#pragma once
// The pipeline configuration: one record per section of the TOML file, every field with the
// value it holds when the whole section is left out of the file (the section default).
// Reading the file is config_reader.hpp / loader.hpp; this header has no TOML in it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace study_config {

// ---------------------------------------------------------------------------------------------
// Enumerations written as exact, case-sensitive texts in the file.

// "files" reuses the hand-off tables in the output directory; "build" builds them from the registers.
enum class CohortSourceMode : std::uint8_t { Files, Build };

// "population_files" or "disabled".
enum class PopulationBaseSource : std::uint8_t { PopulationFiles, Disabled };

// "sas7bdat" or "csv": the file format of a register source. One choice serves every register
// that accepts exactly these two texts.
enum class RegisterSourceFormat : std::uint8_t { Sas7bdat, Csv };
using BefSourceFormat = RegisterSourceFormat;
using VndsSourceFormat = RegisterSourceFormat;
using DodSourceFormat = RegisterSourceFormat;
using DodsaarsSourceFormat = RegisterSourceFormat;
using DodsaasgSourceFormat = RegisterSourceFormat;
using PrescriptionSourceFormat = RegisterSourceFormat;
using HospitalDrugsSourceFormat = RegisterSourceFormat;
using PrimarySectorSourceFormat = RegisterSourceFormat;

// "sas7bdat", "csv" or "parquet": the background registers (AKM, UDDF, MFR).
enum class BackgroundRegisterSourceFormat : std::uint8_t { Sas7bdat, Csv, Parquet };

// "csv" or "md".
enum class ReportFormat : std::uint8_t { Csv, Md };

// ---------------------------------------------------------------------------------------------
// Default lists (fresh copies on every call).

std::vector<std::string> default_table1_continuous_columns();   // 6 columns
std::vector<std::string> default_table1_categorical_columns();  // 18 columns
std::vector<std::string> default_calibration_age_bands();       // "0-4" ... "20-24"
std::vector<std::string> default_calibration_groups();          // "overall" ... "sex"
std::vector<std::string> default_outcome_components();          // "Healthcare" ... "ProductivityLoss"
std::string default_dst_export_output_dir();                    // "handoff/dst"

// ---------------------------------------------------------------------------------------------
// [study]

struct StudyConfig {
  std::string name = "varnak";
  std::int32_t price_year = 2015;
  double discount_rate = 0.03;
  // 1994 and 2024 only when the whole [study] section is absent; a written [study] leaves
  // every year it does not name unset.
  std::optional<std::int32_t> data_start_year = 1994;
  std::optional<std::int32_t> data_end_year = 2024;
  std::optional<std::int32_t> baseline_start_year;
  std::optional<std::int32_t> baseline_end_year;
  std::optional<std::int32_t> followup_start_year;
  std::optional<std::int32_t> followup_end_year;
  std::optional<std::int32_t> data_min_age;
  std::optional<std::int32_t> data_max_age;
  bool operator==(const StudyConfig&) const = default;
};

// [pipeline]: the record has no section default of its own; a program-made record carries
// the values of omitted keys.
struct PipelineRunConfig {
  std::vector<std::string> steps;
  bool resume_from_manifest = true;
  std::vector<std::string> force_steps;
  std::optional<bool> progress;
  std::optional<std::string> log_level;
  CohortSourceMode cohort_source = CohortSourceMode::Build;
  bool operator==(const PipelineRunConfig&) const = default;
};

// [orchestrator]: every key unset unless written; the stage drivers supply their own values.
// The largest retry count and pause between attempts a stage accepts: more is a typing error
// that would retry a failing stage without end, or never pause.
inline constexpr std::uint64_t kMaxStageRetries = 100;
inline constexpr std::uint64_t kMaxRetryBackoffMs = 3'600'000;
// The most resamples the descriptive tables' bootstrap draws: every group keeps one mean per
// resample, so more is a typing error that ends in running out of memory.
inline constexpr std::uint64_t kMaxBootstrapIterations = 100'000;
// The fewest folds cross-validation splits the rows into.
inline constexpr std::uint64_t kMinCrossValidationFolds = 2;
// The widest LPR stitching window, in hours either way: its length is counted in milliseconds in
// a signed 64-bit integer, and 2,562,047,788,015 hours is the most that count holds.
inline constexpr std::int64_t kMaxStitchWindowHours = 2'562'047'788'015;

struct OrchestratorConfig {
  std::optional<bool> resume_prematch_stage;
  std::optional<bool> resume_analysis_stage;
  std::optional<std::uint64_t> prematch_max_retries;
  std::optional<std::uint64_t> prematch_retry_backoff_ms;
  std::optional<std::uint64_t> analysis_max_retries;
  std::optional<std::uint64_t> analysis_retry_backoff_ms;
  bool operator==(const OrchestratorConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [analysis] and [analysis.table1]

struct Table1Config {
  bool enabled = true;
  std::optional<std::string> reference_group = std::string("control");
  bool include_missing_categorical = true;
  std::string missing_label = "(missing)";
  std::vector<std::string> continuous_columns = default_table1_continuous_columns();
  std::vector<std::string> categorical_columns = default_table1_categorical_columns();
  bool operator==(const Table1Config&) const = default;
};

struct AnalysisConfig {
  std::optional<std::string> input_dir;
  std::optional<std::string> output_dir;
  std::optional<std::string> safe_export_dir;
  std::optional<std::uint64_t> disclosure_min_cell;
  std::optional<bool> run_disclosure_check;
  std::optional<std::uint64_t> top_n_atc;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::optional<std::int32_t> primary_max_age_dx;
  std::optional<std::int32_t> expanded_max_age_dx;
  std::optional<std::int32_t> exposure_start_year;
  std::optional<std::int32_t> exposure_end_year;
  std::optional<std::int32_t> cumulative_entry_end_year;
  std::optional<std::int32_t> follow_up_years;
  std::optional<std::int32_t> match_caliper_days;
  std::vector<std::uint64_t> match_ratios;
  std::optional<std::uint64_t> bootstrap_iter;
  std::optional<std::uint64_t> bootstrap_seed;
  std::vector<double> discount_rates;
  std::optional<std::string> tariff_profile;
  std::optional<double> lpr_episode_weight;
  std::optional<double> lpr_contact_weight;
  std::optional<double> lmdb_dispense_weight;
  std::optional<double> lmdb_package_weight;
  std::optional<double> primary_contact_weight;
  std::optional<double> primary_service_weight;
  Table1Config table1;
  std::optional<std::string> log_file;
  std::optional<std::string> log_level;
  bool operator==(const AnalysisConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [population_files]: no section default; an absent section is no section.

struct PopulationFilesConfig {
  PopulationBaseSource base_source = PopulationBaseSource::PopulationFiles;
  std::optional<std::string> population1;
  std::optional<std::string> population2;
  std::optional<std::string> population3;
  std::optional<std::string> population4;
  std::optional<std::string> relation_pop2;
  std::optional<std::string> relation_pop4;
  std::optional<std::string> public_stats_csv;
  std::optional<std::int32_t> public_stats_year;
  std::optional<std::string> universe_mode;
  std::vector<std::string> universe_populations;
  bool include_relation_ids = false;
  bool operator==(const PopulationFilesConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [cohort] and its register tables. A written register table must hold its source_path.

struct BefConfig {
  std::string source_path;
  BefSourceFormat source_format = BefSourceFormat::Sas7bdat;
  std::optional<std::string> reference_date;  // "%Y-%m-%d" text, judged by the cohort-base build
  bool snapshot_overlap_qc = false;
  bool parallel_snapshots = true;
  bool operator==(const BefConfig&) const = default;
};

struct VndsConfig {
  std::string source_path;
  VndsSourceFormat source_format = VndsSourceFormat::Sas7bdat;
  std::vector<std::string> immigration_codes;
  std::vector<std::string> emigration_codes;
  bool allow_reentry = false;
  bool operator==(const VndsConfig&) const = default;
};

struct DodConfig {
  std::string source_path;
  DodSourceFormat source_format = DodSourceFormat::Sas7bdat;
  bool operator==(const DodConfig&) const = default;
};

struct DodsaarsConfig {
  std::string source_path;
  DodsaarsSourceFormat source_format = DodsaarsSourceFormat::Sas7bdat;
  bool operator==(const DodsaarsConfig&) const = default;
};

struct DodsaasgConfig {
  std::string source_path;
  DodsaasgSourceFormat source_format = DodsaasgSourceFormat::Sas7bdat;
  bool operator==(const DodsaasgConfig&) const = default;
};

// [cohort.akm], [cohort.uddf], [cohort.mfr].
struct BackgroundRegisterConfig {
  std::string source_path;
  BackgroundRegisterSourceFormat source_format = BackgroundRegisterSourceFormat::Sas7bdat;
  bool operator==(const BackgroundRegisterConfig&) const = default;
};

struct CohortConfig {
  std::string exposure_definition = "primary";
  std::string severity_threshold = "moderate";
  std::uint8_t age_at_dx_min = 0;
  std::uint8_t age_at_dx_max = 5;
  std::uint8_t baseline_years = 5;
  bool require_full_baseline = true;
  std::optional<BefConfig> bef;
  std::optional<VndsConfig> vnds;
  std::optional<DodConfig> dod;
  std::optional<DodsaarsConfig> dodsaars;
  std::optional<DodsaasgConfig> dodsaasg;
  std::optional<BackgroundRegisterConfig> akm;
  std::optional<BackgroundRegisterConfig> uddf;
  std::optional<BackgroundRegisterConfig> mfr;
  bool operator==(const CohortConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [missingness] and [outcomes]

struct MissingnessConfig {
  std::string parent_missing_strategy = "category";
  std::string covariate_missing_strategy = "indicator";
  bool allow_partial_history = true;
  std::string coverage_gaps = "flag_only";
  std::optional<std::int32_t> municipal_services_available_from = 2005;
  bool operator==(const MissingnessConfig&) const = default;
};

struct WinsorizeConfig {
  bool enabled = false;
  double p = 0.99;
  bool operator==(const WinsorizeConfig&) const = default;
};

struct OutcomesConfig {
  std::vector<std::string> components = default_outcome_components();
  WinsorizeConfig winsorize;
  bool operator==(const OutcomesConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [components] and its sub-tables

struct PrescriptionComponentConfig {
  std::string source_path;
  PrescriptionSourceFormat source_format = PrescriptionSourceFormat::Sas7bdat;
  std::vector<std::uint8_t> atc_levels;
  bool emit_cost_placeholder = false;
  bool operator==(const PrescriptionComponentConfig&) const = default;
};

struct HospitalDrugsComponentConfig {
  std::string source_path;
  HospitalDrugsSourceFormat source_format = HospitalDrugsSourceFormat::Sas7bdat;
  std::optional<std::string> lookup_path;
  // Unset when not written; the hospital-drugs step then reads the lookup in source_format.
  std::optional<HospitalDrugsSourceFormat> lookup_format;
  bool operator==(const HospitalDrugsComponentConfig&) const = default;
};

struct PrimarySectorComponentConfig {
  std::string sssy_path;
  std::optional<std::string> sysi_path;
  std::optional<std::string> ssko_path;
  bool ssko_qc_only = true;
  PrimarySectorSourceFormat source_format = PrimarySectorSourceFormat::Sas7bdat;
  bool operator==(const PrimarySectorComponentConfig&) const = default;
};

// [components.lpr]. Optional numbers stay unset when not written: the LPR step supplies its
// own fallbacks (stitching window, thresholds) when it reads them.
struct LprComponentConfig {
  std::string lpr2_admissions_path;
  std::string lpr2_visits_path;
  std::optional<std::string> lpr2_diagnoses_path;
  std::string lpr3_kontakter_path;
  std::string lpr3_kontakt_path;
  std::optional<std::string> lpr3_diagnoser_path;
  std::optional<std::string> lpr3_diagnose_path;
  std::vector<std::string> scd_inpatient_contact_types;
  bool scd_allow_outpatient = false;
  std::optional<std::string> scd_primary_source;
  std::vector<std::string> acute_codes;
  std::vector<std::string> elective_codes;
  std::optional<double> elective_threshold;
  std::optional<double> acute_threshold;
  std::optional<std::string> department_field;
  std::optional<std::string> patient_type_method;
  std::optional<std::int64_t> stitch_window_hours;
  std::optional<std::uint64_t> stitch_partitions;
  bool operator==(const LprComponentConfig&) const = default;
};

// The weight tables hold their defaults here; a written weight table must name every key.
struct LprProxyWeights {
  double inpatient = 3.0;
  double emergency = 1.5;
  double outpatient = 1.0;
  double acute_outpatient = 1.0;
  double elective_outpatient = 1.0;
  double unknown = 1.0;
  double bed_day = 0.5;
  double contact = 0.0;
  bool operator==(const LprProxyWeights&) const = default;
};

struct LmdbProxyWeights {
  double dispenses = 1.0;
  double atc_distinct = 0.25;
  double volume = 0.0;
  bool operator==(const LmdbProxyWeights&) const = default;
};

struct PrimarySectorProxyWeights {
  double contacts = 1.0;
  double services = 0.5;
  bool operator==(const PrimarySectorProxyWeights&) const = default;
};

struct ProxyConfig {
  bool enabled = false;
  bool include_raw_metrics = false;
  LprProxyWeights lpr_weights;
  LmdbProxyWeights lmdb_weights;
  PrimarySectorProxyWeights primary_sector_weights;
  bool operator==(const ProxyConfig&) const = default;
};

struct ComponentAvailabilityOverride {
  std::string component;
  std::string metric;
  std::int32_t start_year = 0;
  std::int32_t end_year = 0;
  bool operator==(const ComponentAvailabilityOverride&) const = default;
};

struct ComponentsConfig {
  std::optional<PrescriptionComponentConfig> prescriptions;
  std::optional<LprComponentConfig> lpr;
  std::optional<HospitalDrugsComponentConfig> hospital_drugs;
  std::optional<PrimarySectorComponentConfig> primary_sector;
  std::optional<ProxyConfig> proxy;
  // true only when the whole [components] section is absent; a written table without the key
  // gives false.
  bool follow_up_filter = true;
  std::vector<ComponentAvailabilityOverride> availability_overrides;
  bool operator==(const ComponentsConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [models]

struct RegularizationConfig {
  std::string type = "elastic_net";
  double lambda = 0.1;
  double alpha = 0.5;
  bool exclude_intercept = true;
  bool operator==(const RegularizationConfig&) const = default;
};

struct PerComponentConfig {
  bool enabled = false;
  std::uint64_t max_components = 10;  // 0 in a written [models.per_component] without the key
  bool operator==(const PerComponentConfig&) const = default;
};

// Keys written directly in [models].
struct InteractionConfig {
  bool include_exposed_age_interaction = false;
  bool include_exposed_severity_interactions = false;
  bool include_exposed_diagnosis_interactions = false;
  bool operator==(const InteractionConfig&) const = default;
};

// Keys written directly in [models]. These values hold only for an absent [models]; a written
// [models] without the keys gives false, 0.0, "" and 0.
struct AutoInteractionConfig {
  bool auto_interactions = false;
  double interaction_error_threshold = 0.1;
  std::string interaction_error_metric = "mean_rel_error";
  std::uint64_t interaction_min_group_size = 200;
  bool operator==(const AutoInteractionConfig&) const = default;
};

struct ModelsConfig {
  std::string primary = "two_part";
  std::vector<std::string> candidates = {"two_part", "tweedie", "lognormal"};
  std::vector<double> tweedie_powers = {1.2, 1.5, 1.8};
  std::uint64_t cv_folds = 5;
  RegularizationConfig regularization;
  bool robust_se = true;
  std::optional<std::string> cluster = std::string("family_id");
  // "cv" and "rmse" only for an absent [models]; a written [models] without them gives "".
  std::string model_selection_source = "cv";
  std::string model_selection_metric = "rmse";
  std::uint64_t calibration_min_group_size = 200;
  std::vector<std::string> calibration_age_bands = default_calibration_age_bands();
  std::vector<std::string> calibration_groups = default_calibration_groups();
  PerComponentConfig per_component;
  InteractionConfig interaction;
  AutoInteractionConfig auto_interaction;
  bool operator==(const ModelsConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// [report]

struct TypstInputConfig {
  std::optional<std::string> annual;
  std::optional<std::string> components;
  std::optional<std::string> agebands;
  std::optional<std::string> gaps;
  std::optional<std::string> annual_sex;
  std::optional<std::string> component_gaps;
  std::optional<std::string> love_plot;
  bool operator==(const TypstInputConfig&) const = default;
};

// No section default: a written [report.typst] must hold enabled and template_path.
struct TypstConfig {
  bool enabled = false;
  std::string template_path;
  std::optional<std::string> output_path;
  std::optional<std::string> cohort;
  std::optional<std::int32_t> snapshot_year;
  std::optional<std::string> root_dir;
  std::optional<std::vector<std::string>> font_paths;
  std::optional<TypstInputConfig> inputs;
  bool operator==(const TypstConfig&) const = default;
};

struct DescriptiveBootstrapConfig {
  std::uint64_t iterations = 0;
  std::optional<std::uint64_t> seed;
  bool operator==(const DescriptiveBootstrapConfig&) const = default;
};

struct DstExportConfig {
  bool enabled = true;  // false in a written [report.dst_export] without the key
  std::string output_dir = default_dst_export_output_dir();
  bool include_ready = true;
  bool include_review = true;
  double max_parse_mb = 10.0;
  double skip_large_arrow_mb = 1.0;
  std::uint64_t min_cell_count = 5;
  bool operator==(const DstExportConfig&) const = default;
};

struct ReportConfig {
  std::string output_dir = "outputs";
  std::vector<ReportFormat> formats = {ReportFormat::Csv, ReportFormat::Md};
  bool include_tables = true;
  bool include_recommendations = true;
  std::optional<TypstConfig> typst;
  std::optional<DescriptiveBootstrapConfig> descriptive_bootstrap;
  DstExportConfig dst_export;
  bool operator==(const ReportConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The whole file. A default-constructed PipelineConfig equals the reading of an empty file.

struct PipelineConfig {
  std::optional<std::string> base_path;
  std::vector<std::string> base_paths;
  std::optional<PipelineRunConfig> pipeline;
  std::optional<OrchestratorConfig> orchestrator;
  std::optional<AnalysisConfig> analysis;
  StudyConfig study;
  std::optional<PopulationFilesConfig> population_files;
  CohortConfig cohort;
  MissingnessConfig missingness;
  OutcomesConfig outcomes;
  ComponentsConfig components;
  ModelsConfig models;
  ReportConfig report;
  bool operator==(const PipelineConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Section defaults: the value a section holds when the file does not write it. Each call builds
// a fresh record.

StudyConfig study_config_default();
AnalysisConfig analysis_config_default();
Table1Config table1_config_default();
CohortConfig default_cohort_section();
CohortConfig cohort_config_default();
MissingnessConfig default_missingness_section();
MissingnessConfig missingness_config_default();
OutcomesConfig default_outcomes_section();
OutcomesConfig outcomes_config_default();
ComponentsConfig default_components_section();  // no sub-table, follow_up_filter true
ModelsConfig default_models_section();
ModelsConfig models_config_default();
ReportConfig default_report_section();
ReportConfig report_config_default();
DstExportConfig dst_export_config_default();

// ---------------------------------------------------------------------------------------------
// Small values several stages share.

// True when the file has no [pipeline] or its cohort_source is "build".
bool is_build_mode(const PipelineConfig& config);
// "build" when is_build_mode, else "files".
const char* cohort_source_mode_name(const PipelineConfig& config);

// The widest span of years the study's data, baseline and follow-up keys name; a bound is unset
// only when none of its three keys is set. Start and end are not compared with each other.
struct YearWindow {
  std::optional<std::int32_t> start;
  std::optional<std::int32_t> end;
  bool operator==(const YearWindow&) const = default;
};
YearWindow file_year_window(const StudyConfig& study);

// The Table 1 settings of a run: analysis.table1 when [analysis] is present, else the defaults.
Table1Config table1_settings(const PipelineConfig& config);

// The profile identifier of a run: "default", or the changed tariff profile and diagnosis-age
// limits joined by "__" (for example "tariff_unit__p4__e15"), made of ASCII letters, digits,
// '-' and '_' only.
std::string analysis_variant_label(const PipelineConfig& config);

// The first value that can never work, refused before any stage runs, naming its key: a count
// outside its bound (the retry settings, models.cv_folds, report.descriptive_bootstrap.iterations)
// as "invalid config for {key}: must be at most {bound}, got {value}" (or "at least"), a data
// start year after the data end year, and an [analysis] value its engine check refuses
// ("invalid config for analysis.{key}: {reason}, got {value}"); nothing when every value can work.
std::optional<std::string> settings_problem(const PipelineConfig& config);

// The keys whose counts settings_problem bounds, in its order ("orchestrator.prematch_max_retries").
std::vector<std::string_view> bounded_setting_keys();

}  // namespace study_config
