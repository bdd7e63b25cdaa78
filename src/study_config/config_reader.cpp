// The description of every configuration record: its keys in declaration order (also the order
// of the array form and of key lists in errors), the codec of each value and the value an absent
// key takes. Where a written table and an absent section give different values, the absent
// rules here are the written table's; the section defaults live in config.hpp.
#include "study_config/config_reader.hpp"

#include "study_config/engine_settings.hpp"

#include "platform/digest/digest.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace study_config {
namespace {

using namespace reader;

// Variant texts, in the order of the enumerators.
constexpr std::array<std::string_view, 2> kCohortSourceModes{"files", "build"};
// Position links text to enumerator: "population_files" must stay at index 0 and "disabled" at
// index 1, matching PopulationBaseSource. Swapping two texts would still compile and would read
// each word as the other choice.
constexpr std::array<std::string_view, 2> kPopulationBaseSources{"population_files", "disabled"};
constexpr std::array<std::string_view, 2> kRegisterSourceFormats{"sas7bdat", "csv"};
// Only the background registers have "parquet" among their texts; under [cohort.bef] the same word
// matches no entry of kRegisterSourceFormats.
constexpr std::array<std::string_view, 3> kBackgroundRegisterSourceFormats{"sas7bdat", "csv", "parquet"};
constexpr std::array<std::string_view, 2> kReportFormats{"csv", "md"};

using CohortSourceModeCodec = Enum<CohortSourceMode, kCohortSourceModes>;
using PopulationBaseSourceCodec = Enum<PopulationBaseSource, kPopulationBaseSources>;
using RegisterSourceFormatCodec = Enum<RegisterSourceFormat, kRegisterSourceFormats>;
using BackgroundFormatCodec = Enum<BackgroundRegisterSourceFormat, kBackgroundRegisterSourceFormats>;
using ReportFormatCodec = Enum<ReportFormat, kReportFormats>;
using TextList = List<Text>;
// Keys that name files or folders: listed by config_path_keys.
using PathList = List<PathText>;

// ---- [pipeline] ---------------------------------------------------------------------------

using P = PipelineRunConfig;
// The record has no .defaults function, so omitted keys keep the initialisers of
// PipelineRunConfig. A [pipeline] that writes only steps therefore still has resume_from_manifest
// true and cohort_source Build, the same mode as a file with no [pipeline].
constexpr Field kPipelineRunFields[] = {
    record_default<&P::steps, TextList>("steps"),
    record_default<&P::resume_from_manifest, Bool>("resume_from_manifest"),
    record_default<&P::force_steps, TextList>("force_steps"),
    record_default<&P::progress, Bool>("progress"),
    record_default<&P::log_level, Text>("log_level"),
    record_default<&P::cohort_source, CohortSourceModeCodec>("cohort_source"),
};
constexpr Record<P> kPipelineRun{.name = "PipelineRunConfig", .fields = kPipelineRunFields};

// ---- [orchestrator] -----------------------------------------------------------------------

using O = OrchestratorConfig;
// The codecs check only that the number fits its type. The upper limits are applied later by
// settings_problem, so prematch_max_retries = 101 is read here and refused there against the bound
// of 100.
constexpr Field kOrchestratorFields[] = {
    zero_default<&O::resume_prematch_stage, Bool>("resume_prematch_stage"),
    zero_default<&O::resume_analysis_stage, Bool>("resume_analysis_stage"),
    zero_default<&O::prematch_max_retries, Usize>("prematch_max_retries"),
    zero_default<&O::prematch_retry_backoff_ms, U64>("prematch_retry_backoff_ms"),
    zero_default<&O::analysis_max_retries, Usize>("analysis_max_retries"),
    zero_default<&O::analysis_retry_backoff_ms, U64>("analysis_retry_backoff_ms"),
};
constexpr Record<O> kOrchestrator{.name = "OrchestratorConfig", .fields = kOrchestratorFields};

// ---- [study]: a written table leaves the eight optional years unset ------------------------

using S = StudyConfig;
// The first three keys fall back to the section default, the rest to unset. A [study] that writes
// only price_year has neither 1994 nor 2024, so file_year_window finds no start and no end; with
// record_default on the data years the two would silently come back.
constexpr Field kStudyFields[] = {
    record_default<&S::name, Text>("name"),
    record_default<&S::price_year, I32>("price_year"),
    record_default<&S::discount_rate, F64>("discount_rate"),
    zero_default<&S::data_start_year, I32>("data_start_year"),
    zero_default<&S::data_end_year, I32>("data_end_year"),
    zero_default<&S::baseline_start_year, I32>("baseline_start_year"),
    zero_default<&S::baseline_end_year, I32>("baseline_end_year"),
    zero_default<&S::followup_start_year, I32>("followup_start_year"),
    zero_default<&S::followup_end_year, I32>("followup_end_year"),
    zero_default<&S::data_min_age, I32>("data_min_age"),
    zero_default<&S::data_max_age, I32>("data_max_age"),
};
constexpr Record<S> kStudy{.name = "StudyConfig", .fields = kStudyFields, .defaults = &study_config_default};

// ---- [analysis] and [analysis.table1] -------------------------------------------------------

using T1 = Table1Config;
// Leaving out reference_group gives "control", not an unset group, because the absent value is
// taken from the record default even though the member is optional.
constexpr Field kTable1Fields[] = {
    record_default<&T1::enabled, Bool>("enabled"),
    record_default<&T1::reference_group, Text>("reference_group"),
    record_default<&T1::include_missing_categorical, Bool>("include_missing_categorical"),
    record_default<&T1::missing_label, Text>("missing_label"),
    record_default<&T1::continuous_columns, TextList>("continuous_columns"),
    record_default<&T1::categorical_columns, TextList>("categorical_columns"),
};
// Must be declared before the EngineValue::Table codec below, which takes this object as a
// template argument.
constexpr Record<T1> kTable1{.name = "Table1Config", .fields = kTable1Fields, .defaults = &table1_config_default};

// The keys of [analysis] are the engine settings' keys (engine_settings.hpp), in their order;
// every absent key is unset.
template <EngineValue V>
struct EngineValueCodec;
// The primary template has no definition, so an [analysis] key of a value kind without a
// specialisation stops the build. Directory and Path use PathText, not Text, because that is what
// makes config_path_keys list the key.
template <>
struct EngineValueCodec<EngineValue::Directory> {
  using type = PathText;
};
template <>
struct EngineValueCodec<EngineValue::Path> {
  using type = PathText;
};
template <>
struct EngineValueCodec<EngineValue::Text> {
  using type = Text;
};
// A choice is read as free text here. A word its engine check does not accept is refused later, by
// settings_problem, with the key named in the message.
template <>
struct EngineValueCodec<EngineValue::Choice> {
  using type = Text;
};
template <>
struct EngineValueCodec<EngineValue::Size> {
  using type = Usize;
};
template <>
struct EngineValueCodec<EngineValue::U64> {
  using type = U64;
};
template <>
struct EngineValueCodec<EngineValue::I32> {
  using type = I32;
};
template <>
struct EngineValueCodec<EngineValue::F64> {
  using type = F64;
};
template <>
struct EngineValueCodec<EngineValue::Switch> {
  using type = Bool;
};
// The nested table has its own key list, so its keys are reached one level deeper, as in
// analysis.table1.enabled.
template <>
struct EngineValueCodec<EngineValue::Table> {
  using type = Section<kTable1>;
};

// The value kind and the target member are part of the row's type, so the codec is picked at
// compile time; only the key text is read from the row object. A kind that does not fit its member
// is a compile error, not a read error.
template <class S>
constexpr Field analysis_field(const S& row) {
  using Value = typename EngineValueCodec<S::value>::type;
  using Member = std::remove_cvref_t<decltype(std::declval<AnalysisConfig&>().*S::key_member)>;
  // A row states the kind of one element, and the member's type decides whether the key is a list.
  // discount_rates is a std::vector<double> with element kind F64, so it gets List<F64>; min_year
  // is an optional and takes the branch below.
  if constexpr (std::is_same_v<Member, std::vector<typename Value::value_type>>) {
    return record_default<S::key_member, List<Value>>(row.key);
  } else {
    // The absent value comes from analysis_config_default. For the optional members that is unset;
    // table1 is not optional, so an [analysis] without it still holds a complete Table1Config.
    return record_default<S::key_member, Value>(row.key);
  }
}

// The array below needs its length before it can be filled, so the settings are walked twice: once
// to count and once to store. Both walks must test has_key alike, or the array would end in blank
// fields or be overrun, which the compiler rejects in a constant expression.
constexpr std::size_t analysis_key_count() {
  std::size_t n = 0;
  for_each_engine_setting([&](const auto& row) { n += std::remove_cvref_t<decltype(row)>::has_key ? 1 : 0; });
  return n;
}

using A = AnalysisConfig;
// Built once at compile time by a lambda called on the spot. Fields land in the order
// for_each_engine_setting visits the rows, so reordering the engine settings also reorders the
// array form and the key lists of [analysis].
constexpr std::array<Field, analysis_key_count()> kAnalysisFields = [] {
  std::array<Field, analysis_key_count()> fields{};
  std::size_t i = 0;
  for_each_engine_setting([&](const auto& row) {
    // The test is if constexpr so that analysis_field is never instantiated for a setting without
    // a configuration key; i advances only for stored fields and so ends at analysis_key_count().
    if constexpr (std::remove_cvref_t<decltype(row)>::has_key) fields[i++] = analysis_field(row);
  });
  return fields;
}();
// With Refuse, a misspelt key in [analysis] ends the read with an error instead of leaving the
// intended setting unset.
constexpr Record<A> kAnalysis{.name = "AnalysisConfig",
                              .fields = kAnalysisFields,
                              .defaults = &analysis_config_default,
                              .unknown_keys = UnknownKeys::Refuse};

// ---- [population_files]: refuses unknown keys; absent values are the record's own ----------

using PF = PopulationFilesConfig;
// A written but empty [population_files] gives a record with base_source PopulationFiles and every
// path unset. That differs from leaving the section out, where the root holds no record at all.
constexpr Field kPopulationFilesFields[] = {
    record_default<&PF::base_source, PopulationBaseSourceCodec>("base_source"),
    record_default<&PF::population1, PathText>("population1"),
    record_default<&PF::population2, PathText>("population2"),
    record_default<&PF::population3, PathText>("population3"),
    record_default<&PF::population4, PathText>("population4"),
    record_default<&PF::relation_pop2, PathText>("relation_pop2"),
    record_default<&PF::relation_pop4, PathText>("relation_pop4"),
    record_default<&PF::public_stats_csv, PathText>("public_stats_csv"),
    record_default<&PF::public_stats_year, I32>("public_stats_year"),
    record_default<&PF::universe_mode, Text>("universe_mode"),
    record_default<&PF::universe_populations, TextList>("universe_populations"),
    record_default<&PF::include_relation_ids, Bool>("include_relation_ids"),
};
constexpr Record<PF> kPopulationFiles{
    .name = "PopulationFilesConfig", .fields = kPopulationFilesFields, .unknown_keys = UnknownKeys::Refuse};

// ---- [cohort] and its register tables ---------------------------------------------------------

constexpr Field kBefFields[] = {
    required<&BefConfig::source_path, PathText>("source_path"),
    record_default<&BefConfig::source_format, RegisterSourceFormatCodec>("source_format"),
    zero_default<&BefConfig::reference_date, Text>("reference_date"),
    zero_default<&BefConfig::snapshot_overlap_qc, Bool>("snapshot_overlap_qc"),
    record_default<&BefConfig::parallel_snapshots, Bool>("parallel_snapshots"),
};
// parallel_snapshots is the one switch of this table that is on when omitted, hence its
// record_default; zero_default would turn it off in every file that does not name it.
constexpr Record<BefConfig> kBef{.name = "BefConfig", .fields = kBefFields};

// Omitted code lists are read as empty lists; no immigration or emigration codes are filled in at
// this point.
constexpr Field kVndsFields[] = {
    required<&VndsConfig::source_path, PathText>("source_path"),
    record_default<&VndsConfig::source_format, RegisterSourceFormatCodec>("source_format"),
    zero_default<&VndsConfig::immigration_codes, TextList>("immigration_codes"),
    zero_default<&VndsConfig::emigration_codes, TextList>("emigration_codes"),
    zero_default<&VndsConfig::allow_reentry, Bool>("allow_reentry"),
};
constexpr Record<VndsConfig> kVnds{.name = "VndsConfig", .fields = kVndsFields};

// The two-key register tables share their keys; only the record name differs.
template <class R, class FormatCodec>
constexpr Field kSourcePathFormatFields[] = {
    required<&R::source_path, PathText>("source_path"),
    record_default<&R::source_format, FormatCodec>("source_format"),
};
constexpr Record<DodConfig> kDod{.name = "DodConfig",
                                 .fields = kSourcePathFormatFields<DodConfig, RegisterSourceFormatCodec>};
constexpr Record<DodsaarsConfig> kDodsaars{
    .name = "DodsaarsConfig", .fields = kSourcePathFormatFields<DodsaarsConfig, RegisterSourceFormatCodec>};
constexpr Record<DodsaasgConfig> kDodsaasg{
    .name = "DodsaasgConfig", .fields = kSourcePathFormatFields<DodsaasgConfig, RegisterSourceFormatCodec>};
// One description serves the akm, uddf and mfr keys of [cohort]. The second template argument is
// what admits "parquet" for them, while the dod, dodsaars and dodsaasg tables share the same two
// keys with the two-format codec.
constexpr Record<BackgroundRegisterConfig> kBackgroundRegister{
    .name = "BackgroundRegisterConfig",
    .fields = kSourcePathFormatFields<BackgroundRegisterConfig, BackgroundFormatCodec>};

using C = CohortConfig;
// Plain settings fall back one by one: a [cohort] that writes only age_at_dx_max = 3 keeps
// baseline_years at 5. Register tables fall back to no record, and one that is written must hold
// its source_path. The U8 keys can hold 0 to 255.
constexpr Field kCohortFields[] = {
    record_default<&C::exposure_definition, Text>("exposure_definition"),
    record_default<&C::severity_threshold, Text>("severity_threshold"),
    record_default<&C::age_at_dx_min, U8>("age_at_dx_min"),
    record_default<&C::age_at_dx_max, U8>("age_at_dx_max"),
    record_default<&C::baseline_years, U8>("baseline_years"),
    record_default<&C::require_full_baseline, Bool>("require_full_baseline"),
    zero_default<&C::bef, Section<kBef>>("bef"),
    zero_default<&C::vnds, Section<kVnds>>("vnds"),
    zero_default<&C::dod, Section<kDod>>("dod"),
    zero_default<&C::dodsaars, Section<kDodsaars>>("dodsaars"),
    zero_default<&C::dodsaasg, Section<kDodsaasg>>("dodsaasg"),
    zero_default<&C::akm, Section<kBackgroundRegister>>("akm"),
    zero_default<&C::uddf, Section<kBackgroundRegister>>("uddf"),
    zero_default<&C::mfr, Section<kBackgroundRegister>>("mfr"),
};
constexpr Record<C> kCohort{.name = "CohortConfig", .fields = kCohortFields, .defaults = &default_cohort_section};

// ---- [missingness] and [outcomes] -------------------------------------------------------------

using M = MissingnessConfig;
// A written [missingness] without municipal_services_available_from still gives 2005. The member
// is optional, but leaving the key out does not unset it.
constexpr Field kMissingnessFields[] = {
    record_default<&M::parent_missing_strategy, Text>("parent_missing_strategy"),
    record_default<&M::covariate_missing_strategy, Text>("covariate_missing_strategy"),
    record_default<&M::allow_partial_history, Bool>("allow_partial_history"),
    record_default<&M::coverage_gaps, Text>("coverage_gaps"),
    record_default<&M::municipal_services_available_from, I32>("municipal_services_available_from"),
};
constexpr Record<M> kMissingness{
    .name = "MissingnessConfig", .fields = kMissingnessFields, .defaults = &default_missingness_section};

// Both keys are required, so a table holding only enabled = true is an error. The 0.99 in
// WinsorizeConfig is used only when the whole table is left out.
constexpr Field kWinsorizeFields[] = {
    required<&WinsorizeConfig::enabled, Bool>("enabled"),
    required<&WinsorizeConfig::p, F64>("p"),
};
constexpr Record<WinsorizeConfig> kWinsorize{.name = "WinsorizeConfig", .fields = kWinsorizeFields};

// An omitted [outcomes.winsorize] takes the record's own value, which is switched off with p at
// 0.99.
constexpr Field kOutcomesFields[] = {
    record_default<&OutcomesConfig::components, TextList>("components"),
    record_default<&OutcomesConfig::winsorize, Section<kWinsorize>>("winsorize"),
};
constexpr Record<OutcomesConfig> kOutcomes{
    .name = "OutcomesConfig", .fields = kOutcomesFields, .defaults = &default_outcomes_section};

// ---- [components] and its sub-tables ------------------------------------------------------------

using PC = PrescriptionComponentConfig;
// An omitted atc_levels is an empty list, and this table does not replace it with any level; each
// written level must fit 0 to 255.
constexpr Field kPrescriptionFields[] = {
    required<&PC::source_path, PathText>("source_path"),
    record_default<&PC::source_format, RegisterSourceFormatCodec>("source_format"),
    zero_default<&PC::atc_levels, List<U8>>("atc_levels"),
    zero_default<&PC::emit_cost_placeholder, Bool>("emit_cost_placeholder"),
};
constexpr Record<PC> kPrescription{.name = "PrescriptionComponentConfig", .fields = kPrescriptionFields};

using HD = HospitalDrugsComponentConfig;
// lookup_format stays unset when omitted so that the step can tell it from a written value. With
// source_format = "csv" and only lookup_path added, the lookup is then read as csv, not as
// sas7bdat.
constexpr Field kHospitalDrugsFields[] = {
    required<&HD::source_path, PathText>("source_path"),
    record_default<&HD::source_format, RegisterSourceFormatCodec>("source_format"),
    zero_default<&HD::lookup_path, PathText>("lookup_path"),
    zero_default<&HD::lookup_format, RegisterSourceFormatCodec>("lookup_format"),
};
constexpr Record<HD> kHospitalDrugs{.name = "HospitalDrugsComponentConfig", .fields = kHospitalDrugsFields};

using PS = PrimarySectorComponentConfig;
// ssko_qc_only uses record_default because its omitted value is true. The other two sources are
// optional paths, and the one source_format covers all three.
constexpr Field kPrimarySectorFields[] = {
    required<&PS::sssy_path, PathText>("sssy_path"),
    zero_default<&PS::sysi_path, PathText>("sysi_path"),
    zero_default<&PS::ssko_path, PathText>("ssko_path"),
    record_default<&PS::ssko_qc_only, Bool>("ssko_qc_only"),
    record_default<&PS::source_format, RegisterSourceFormatCodec>("source_format"),
};
constexpr Record<PS> kPrimarySector{.name = "PrimarySectorComponentConfig", .fields = kPrimarySectorFields};

using L = LprComponentConfig;
// Four paths are required, two for LPR2 and two for LPR3, so a table naming only one generation is
// refused. The thresholds and the stitching settings stay unset when omitted, which keeps a
// written 0 distinct from no value when the LPR step chooses its fallback.
constexpr Field kLprFields[] = {
    required<&L::lpr2_admissions_path, PathText>("lpr2_admissions_path"),
    required<&L::lpr2_visits_path, PathText>("lpr2_visits_path"),
    zero_default<&L::lpr2_diagnoses_path, PathText>("lpr2_diagnoses_path"),
    required<&L::lpr3_kontakter_path, PathText>("lpr3_kontakter_path"),
    required<&L::lpr3_kontakt_path, PathText>("lpr3_kontakt_path"),
    zero_default<&L::lpr3_diagnoser_path, PathText>("lpr3_diagnoser_path"),
    zero_default<&L::lpr3_diagnose_path, PathText>("lpr3_diagnose_path"),
    zero_default<&L::scd_inpatient_contact_types, TextList>("scd_inpatient_contact_types"),
    zero_default<&L::scd_allow_outpatient, Bool>("scd_allow_outpatient"),
    zero_default<&L::scd_primary_source, Text>("scd_primary_source"),
    zero_default<&L::acute_codes, TextList>("acute_codes"),
    zero_default<&L::elective_codes, TextList>("elective_codes"),
    zero_default<&L::elective_threshold, F64>("elective_threshold"),
    zero_default<&L::acute_threshold, F64>("acute_threshold"),
    zero_default<&L::department_field, Text>("department_field"),
    zero_default<&L::patient_type_method, Text>("patient_type_method"),
    zero_default<&L::stitch_window_hours, I64>("stitch_window_hours"),
    zero_default<&L::stitch_partitions, Usize>("stitch_partitions"),
};
constexpr Record<L> kLpr{.name = "LprComponentConfig", .fields = kLprFields};

// A written weight table names every weight; the defaults apply only to an absent table.
using LW = LprProxyWeights;
// A table holding only inpatient = 4.0 is an error; it is not completed with 1.5 for emergency and
// the other defaults, so a weight set is either wholly the file's or wholly the default.
constexpr Field kLprWeightsFields[] = {
    required<&LW::inpatient, F64>("inpatient"),
    required<&LW::emergency, F64>("emergency"),
    required<&LW::outpatient, F64>("outpatient"),
    required<&LW::acute_outpatient, F64>("acute_outpatient"),
    required<&LW::elective_outpatient, F64>("elective_outpatient"),
    required<&LW::unknown, F64>("unknown"),
    required<&LW::bed_day, F64>("bed_day"),
    required<&LW::contact, F64>("contact"),
};
constexpr Record<LW> kLprWeights{.name = "LprProxyWeights", .fields = kLprWeightsFields};

constexpr Field kLmdbWeightsFields[] = {
    required<&LmdbProxyWeights::dispenses, F64>("dispenses"),
    required<&LmdbProxyWeights::atc_distinct, F64>("atc_distinct"),
    required<&LmdbProxyWeights::volume, F64>("volume"),
};
constexpr Record<LmdbProxyWeights> kLmdbWeights{.name = "LmdbProxyWeights", .fields = kLmdbWeightsFields};

constexpr Field kPrimarySectorWeightsFields[] = {
    required<&PrimarySectorProxyWeights::contacts, F64>("contacts"),
    required<&PrimarySectorProxyWeights::services, F64>("services"),
};
constexpr Record<PrimarySectorProxyWeights> kPrimarySectorWeights{.name = "PrimarySectorProxyWeights",
                                                                  .fields = kPrimarySectorWeightsFields};

// Writing [components.proxy] does not switch the proxies on, since an omitted enabled is false.
// Each weight table falls back separately: giving only lmdb_weights leaves lpr_weights at its
// defaults, such as 3.0 for inpatient.
constexpr Field kProxyFields[] = {
    zero_default<&ProxyConfig::enabled, Bool>("enabled"),
    zero_default<&ProxyConfig::include_raw_metrics, Bool>("include_raw_metrics"),
    record_default<&ProxyConfig::lpr_weights, Section<kLprWeights>>("lpr_weights"),
    record_default<&ProxyConfig::lmdb_weights, Section<kLmdbWeights>>("lmdb_weights"),
    record_default<&ProxyConfig::primary_sector_weights, Section<kPrimarySectorWeights>>("primary_sector_weights"),
};
constexpr Record<ProxyConfig> kProxy{.name = "ProxyConfig", .fields = kProxyFields};

using AO = ComponentAvailabilityOverride;
// All four keys are required, so the 0 years in the struct stand only in records made by the
// program and never come from an omitted key.
constexpr Field kOverrideFields[] = {
    required<&AO::component, Text>("component"),
    required<&AO::metric, Text>("metric"),
    required<&AO::start_year, I32>("start_year"),
    required<&AO::end_year, I32>("end_year"),
};
constexpr Record<AO> kOverride{.name = "ComponentAvailabilityOverride", .fields = kOverrideFields};

// A written [components] without follow_up_filter turns the filter off.
using CC = ComponentsConfig;
constexpr Field kComponentsFields[] = {
    zero_default<&CC::prescriptions, Section<kPrescription>>("prescriptions"),
    zero_default<&CC::lpr, Section<kLpr>>("lpr"),
    zero_default<&CC::hospital_drugs, Section<kHospitalDrugs>>("hospital_drugs"),
    zero_default<&CC::primary_sector, Section<kPrimarySector>>("primary_sector"),
    zero_default<&CC::proxy, Section<kProxy>>("proxy"),
    zero_default<&CC::follow_up_filter, Bool>("follow_up_filter"),
    zero_default<&CC::availability_overrides, List<Section<kOverride>>>("availability_overrides"),
};
// No .defaults is needed, as no field above falls back to a section default. The true of
// follow_up_filter for an absent [components] comes from the root field, which then keeps the
// whole default ComponentsConfig.
constexpr Record<CC> kComponents{.name = "ComponentsConfig", .fields = kComponentsFields};

// ---- [models] ------------------------------------------------------------------------------------

using RC = RegularizationConfig;
// All four are required: a written [models.regularization] that changes only lambda is an error.
// The values 0.1 and 0.5 apply when the table is absent.
constexpr Field kRegularizationFields[] = {
    required<&RC::type, Text>("type"),
    required<&RC::lambda, F64>("lambda"),
    required<&RC::alpha, F64>("alpha"),
    required<&RC::exclude_intercept, Bool>("exclude_intercept"),
};
constexpr Record<RC> kRegularization{.name = "RegularizationConfig", .fields = kRegularizationFields};

// A written table with only enabled = true has max_components 0, while an absent table has 10 from
// per_component_when_absent. The two cases take different routes, so changing one value does not
// change the other.
constexpr Field kPerComponentFields[] = {
    zero_default<&PerComponentConfig::enabled, Bool>("enabled"),
    zero_default<&PerComponentConfig::max_components, Usize>("max_components"),
};
constexpr Record<PerComponentConfig> kPerComponent{.name = "PerComponentConfig", .fields = kPerComponentFields};

// The interaction settings are written flattened among the keys of [models].
using IC = InteractionConfig;
constexpr Field kInteractionFields[] = {
    zero_default<&IC::include_exposed_age_interaction, Bool>("include_exposed_age_interaction"),
    zero_default<&IC::include_exposed_severity_interactions, Bool>("include_exposed_severity_interactions"),
    zero_default<&IC::include_exposed_diagnosis_interactions, Bool>("include_exposed_diagnosis_interactions"),
};
constexpr Record<IC> kInteraction{.name = "InteractionConfig", .fields = kInteractionFields};

using AI = AutoInteractionConfig;
// Zero defaults matter here because these keys are read whenever [models] is written. A file that
// sets only auto_interactions = true gets threshold 0.0 and group size 0, not the 0.1 and 200 of
// the struct.
constexpr Field kAutoInteractionFields[] = {
    zero_default<&AI::auto_interactions, Bool>("auto_interactions"),
    zero_default<&AI::interaction_error_threshold, F64>("interaction_error_threshold"),
    zero_default<&AI::interaction_error_metric, Text>("interaction_error_metric"),
    zero_default<&AI::interaction_min_group_size, Usize>("interaction_min_group_size"),
};
constexpr Record<AI> kAutoInteraction{.name = "AutoInteractionConfig", .fields = kAutoInteractionFields};

// An integer beyond the 64-bit ranges anywhere in a value: such a number is no value at all for a
// key that is kept to be read later.
const TomlNode* find_wide_integer(const TomlNode& n) {
  // An integer is a leaf, so the answer is the node itself or nothing. 18446744073709551615 still
  // fits an unsigned 64-bit value and passes; one more needs 128 bits and is returned.
  if (n.kind == TomlKind::Integer) {
    return n.integer_range == IntegerRange::I128 || n.integer_range == IntegerRange::U128 ? &n : nullptr;
  }
  // Items and entries are searched depth first, so a wide number inside an array inside a table is
  // found too. The pointer returned refers into the caller's tree and lives only as long as that
  // tree.
  for (const TomlNode& item : n.items) {
    if (const TomlNode* w = find_wide_integer(item)) return w;
  }
  for (const TomlEntry& e : n.entries) {
    if (const TomlNode* w = find_wide_integer(e.value)) return w;
  }
  return nullptr;
}

// A function rather than a constant, because made_default takes the address of one. The 200
// repeats the initialiser in ModelsConfig; change both together, or an absent [models] and a
// written one without the key will differ.
std::uint64_t calibration_min_group_size_when_absent() { return 200; }
PerComponentConfig per_component_when_absent() { return {false, 10}; }

// Five keys of a written [models] do not come from the section default: the two selection texts
// are empty, and the calibration settings and per_component carry values of their own.
using MC = ModelsConfig;
// A change to default_models_section reaches only the fields marked record_default. The fold count
// is not bounded here: cv_folds = 1 is read and then refused by settings_problem, whose minimum is
// 2.
constexpr Field kModelsFields[] = {
    record_default<&MC::primary, Text>("primary"),
    record_default<&MC::candidates, TextList>("candidates"),
    record_default<&MC::tweedie_powers, List<F64>>("tweedie_powers"),
    record_default<&MC::cv_folds, Usize>("cv_folds"),
    record_default<&MC::regularization, Section<kRegularization>>("regularization"),
    record_default<&MC::robust_se, Bool>("robust_se"),
    record_default<&MC::cluster, Text>("cluster"),
    zero_default<&MC::model_selection_source, Text>("model_selection_source"),
    zero_default<&MC::model_selection_metric, Text>("model_selection_metric"),
    made_default<&MC::calibration_min_group_size, Usize, &calibration_min_group_size_when_absent>(
        "calibration_min_group_size"),
    made_default<&MC::calibration_age_bands, TextList, &default_calibration_age_bands>("calibration_age_bands"),
    made_default<&MC::calibration_groups, TextList, &default_calibration_groups>("calibration_groups"),
    made_default<&MC::per_component, Section<kPerComponent>, &per_component_when_absent>("per_component"),
};

// After the thirteen own keys: the interaction records take their keys out of the entries
// [models] held, InteractionConfig first; whatever neither takes is dropped.
ReadResult<void> read_models_held(void* record, std::span<const TomlEntry* const> held) {
  // Runs over every held entry before any is read, including those neither interaction record
  // takes. A misspelt key with a 128-bit number in a nested array is therefore an error, not a
  // skipped key, and the error points at the number rather than at the key.
  for (const TomlEntry* e : held) {
    if (const TomlNode* wide = find_wide_integer(e->value)) {
      return std::unexpected(at_span(invalid_type(*wide, "any value"), wide->span));
    }
  }
  // The hook receives an untyped pointer, and the cast is valid only because kModels, a
  // Record<ModelsConfig>, is where this function is installed. Do not attach it to another record.
  ModelsConfig& models = *static_cast<ModelsConfig*>(record);
  // Runs parallel to held, with taken[h] telling whether held[h] has been used. Both flattened
  // reads share it, so what is still false after them belongs to neither record.
  std::vector<bool> taken(held.size(), false);
  auto interaction = read_flattened(kInteraction, held, taken);
  if (!interaction) return std::unexpected(std::move(interaction.error()));
  auto auto_interaction = read_flattened(kAutoInteraction, held, taken);
  if (!auto_interaction) return std::unexpected(std::move(auto_interaction.error()));
  // Both members are assigned only after both reads have succeeded, so an error in either leaves
  // the interaction settings of the record as they were.
  models.interaction = *interaction;
  models.auto_interaction = std::move(*auto_interaction);
  // Gathers the keys of all three records, 13 + 3 + 4 = 20, because the file shows them as one
  // table. The views refer to the static field tables and stay valid.
  std::vector<std::string_view> known;
  for (std::span<const Field> fields :
       {std::span<const Field>(kModelsFields), std::span<const Field>(kInteractionFields),
        std::span<const Field>(kAutoInteractionFields)}) {
    for (const Field& f : fields) known.push_back(f.key);
  }
  // A leftover key is noted with the list of known keys and the read goes on; unlike in
  // [analysis], it is not an error.
  for (std::size_t h = 0; h < held.size(); ++h) {
    if (!taken[h]) note_skipped_key(*held[h], known);
  }
  return {};
}

// Hold keeps the keys that kModelsFields does not know and hands them to read_models_held, the
// only route by which the interaction settings are read. The array form is off: values given by
// position have no key names to sort the flattened settings by.
constexpr Record<MC> kModels{.name = "ModelsConfig",
                             .fields = kModelsFields,
                             .defaults = &default_models_section,
                             .unknown_keys = UnknownKeys::Hold,
                             .array_form = false,
                             .read_held = &read_models_held};

// ---- [report] ------------------------------------------------------------------------------------

using TI = TypstInputConfig;
constexpr Field kTypstInputFields[] = {
    optional_key<&TI::annual, PathText>("annual"),
    optional_key<&TI::components, PathText>("components"),
    optional_key<&TI::agebands, PathText>("agebands"),
    optional_key<&TI::gaps, PathText>("gaps"),
    optional_key<&TI::annual_sex, PathText>("annual_sex"),
    optional_key<&TI::component_gaps, PathText>("component_gaps"),
    optional_key<&TI::love_plot, PathText>("love_plot"),
};
constexpr Record<TI> kTypstInput{.name = "TypstInputConfig", .fields = kTypstInputFields};

using TC = TypstConfig;
// font_paths is an optional list, so an omitted key stays distinct from an empty list. PathList
// also marks it for config_path_keys as a key holding several paths.
constexpr Field kTypstFields[] = {
    required<&TC::enabled, Bool>("enabled"),
    required<&TC::template_path, PathText>("template_path"),
    optional_key<&TC::output_path, PathText>("output_path"),
    optional_key<&TC::cohort, Text>("cohort"),
    optional_key<&TC::snapshot_year, I32>("snapshot_year"),
    optional_key<&TC::root_dir, PathText>("root_dir"),
    optional_key<&TC::font_paths, PathList>("font_paths"),
    optional_key<&TC::inputs, Section<kTypstInput>>("inputs"),
};
constexpr Record<TC> kTypst{.name = "TypstConfig", .fields = kTypstFields};

// iterations must be written whenever the table is, so the 0 in the struct never results from an
// omission. Its upper limit of 100,000 is checked by settings_problem, not here.
constexpr Field kDescriptiveBootstrapFields[] = {
    required<&DescriptiveBootstrapConfig::iterations, Usize>("iterations"),
    optional_key<&DescriptiveBootstrapConfig::seed, U64>("seed"),
};
constexpr Record<DescriptiveBootstrapConfig> kDescriptiveBootstrap{.name = "DescriptiveBootstrapConfig",
                                                                   .fields = kDescriptiveBootstrapFields};

// A written [report.dst_export] without `enabled` turns the screening off.
using DE = DstExportConfig;
// A table that writes only min_cell_count = 10 keeps "handoff/dst" and both size limits but has
// enabled false. To change one setting and keep the export on, the file must also write enabled =
// true.
constexpr Field kDstExportFields[] = {
    zero_default<&DE::enabled, Bool>("enabled"),
    made_default<&DE::output_dir, PathText, &default_dst_export_output_dir>("output_dir"),
    record_default<&DE::include_ready, Bool>("include_ready"),
    record_default<&DE::include_review, Bool>("include_review"),
    record_default<&DE::max_parse_mb, F64>("max_parse_mb"),
    record_default<&DE::skip_large_arrow_mb, F64>("skip_large_arrow_mb"),
    record_default<&DE::min_cell_count, Usize>("min_cell_count"),
};
constexpr Record<DE> kDstExport{
    .name = "DstExportConfig", .fields = kDstExportFields, .defaults = &dst_export_config_default};

using RP = ReportConfig;
// An omitted formats gives both csv and md, and a written list replaces the default instead of
// adding to it. An omitted dst_export keeps the section default with enabled true, in contrast to
// a written table without that key.
constexpr Field kReportFields[] = {
    record_default<&RP::output_dir, PathText>("output_dir"),
    record_default<&RP::formats, List<ReportFormatCodec>>("formats"),
    record_default<&RP::include_tables, Bool>("include_tables"),
    record_default<&RP::include_recommendations, Bool>("include_recommendations"),
    zero_default<&RP::typst, Section<kTypst>>("typst"),
    zero_default<&RP::descriptive_bootstrap, Section<kDescriptiveBootstrap>>("descriptive_bootstrap"),
    record_default<&RP::dst_export, Section<kDstExport>>("dst_export"),
};
constexpr Record<RP> kReport{.name = "ReportConfig", .fields = kReportFields, .defaults = &default_report_section};

// ---- the root -----------------------------------------------------------------------------------

// Absent optional sections leave no record; the others take their section defaults.
using PC2 = PipelineConfig;
// The choice of default decides what later code sees for a missing section: nullopt for
// zero_default, a filled record for record_default. This table is also the starting point of the
// digest and key-path walks below, so its order sets theirs.
constexpr Field kPipelineConfigFields[] = {
    zero_default<&PC2::base_path, PathText>("base_path"),
    zero_default<&PC2::base_paths, PathList>("base_paths"),
    zero_default<&PC2::pipeline, Section<kPipelineRun>>("pipeline"),
    zero_default<&PC2::orchestrator, Section<kOrchestrator>>("orchestrator"),
    zero_default<&PC2::analysis, Section<kAnalysis>>("analysis"),
    record_default<&PC2::study, Section<kStudy>>("study"),
    zero_default<&PC2::population_files, Section<kPopulationFiles>>("population_files"),
    record_default<&PC2::cohort, Section<kCohort>>("cohort"),
    record_default<&PC2::missingness, Section<kMissingness>>("missingness"),
    record_default<&PC2::outcomes, Section<kOutcomes>>("outcomes"),
    record_default<&PC2::components, Section<kComponents>>("components"),
    record_default<&PC2::models, Section<kModels>>("models"),
    record_default<&PC2::report, Section<kReport>>("report"),
};
constexpr Record<PC2> kPipelineConfig{.name = "PipelineConfig", .fields = kPipelineConfigFields};

}  // namespace

// Checks keys, types and required values only. Bounds and values that contradict each other, such
// as a data start year after the end year, are left to settings_problem on the finished record.
ReadResult<PipelineConfig> deserialize_pipeline_config_value(const TomlNode& root) {
  return read_record(kPipelineConfig, root);
}

// Writes one "path:value" line for each requested key and hashes the whole text once. Values come
// from the record, not from the file, so a key written with its default and the same key omitted
// give the same digest. The order of key_paths counts: the same paths in another order give
// another digest.
std::string config_values_digest(const PipelineConfig& config, std::span<const std::string_view> key_paths) {
  std::string text;
  std::vector<std::string_view> keys;
  for (std::string_view path : key_paths) {
    keys.clear();
    std::size_t start = 0;
    // Splits the path at its dots: "study.price_year" gives "study" with start moving to 6, then
    // "price_year", where no dot is left and the loop ends. Because of <=, an empty path or one
    // ending in a dot yields an empty last key instead of dropping it.
    while (start <= path.size()) {
      const std::size_t dot = path.find('.', start);
      keys.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // The path goes into the hashed text so that equal values under different keys do not give the
    // same digest. Changing this layout changes every digest, and none computed before would
    // match.
    text += path;
    text += ':';
    reader::detail::digest_fields(kPipelineConfigFields, &config, keys, text);
    text += '\n';
  }
  return platform::digest::sha256_hex(text);
}

namespace {

// Walks the field tables depth first and lists only leaves: "report" is not listed itself, but
// leads to report.output_dir and, deeper, report.typst.inputs.annual. The prefix is empty only at
// the root, where adding a dot would give ".base_path".
void add_key_paths(std::span<const reader::Field> fields, const std::string& prefix, std::vector<std::string>& out) {
  for (const reader::Field& f : fields) {
    std::string path = prefix.empty() ? std::string(f.key) : prefix + "." + std::string(f.key);
    if (f.keys_within) {
      add_key_paths(f.keys_within(), path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

// Uses the descriptions alone and no configuration, so keys of optional sections are listed
// whether or not a file has them. The order is that of declaration, starting with base_path,
// base_paths and pipeline.steps.
std::vector<std::string> config_key_paths() {
  std::vector<std::string> out;
  add_key_paths(kPipelineConfigFields, {}, out);
  return out;
}

// True when key is one of the paths or lies below one, compared by whole segments: "study" covers
// "study.name", but "base_path" does not cover "base_paths", whose next character is not a dot.
// The size test comes first so that key[path.size()] stays in range. An empty list covers nothing.
bool key_under(std::string_view key, std::span<const std::string_view> key_paths) {
  return std::ranges::any_of(key_paths, [&](std::string_view path) {
    return key == path || (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '.');
  });
}

// Gives each leaf key under the requested paths its own digest, so comparing two results shows
// which key differs. The result follows declaration order, not that of key_paths, and a key
// covered by two of the paths appears once.
std::vector<std::pair<std::string, std::string>> config_key_digests(const PipelineConfig& config,
                                                                    std::span<const std::string_view> key_paths) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string& key : config_key_paths()) {
    if (!key_under(key, key_paths)) continue;
    // This view points into key, so the digest must be computed before key is moved into the
    // result below; in the other order it would be taken over a moved-from string.
    const std::string_view one[] = {key};
    std::string digest = config_values_digest(config, one);
    out.emplace_back(std::move(key), std::move(digest));
  }
  return out;
}

namespace {

// The same walk as add_key_paths, but it keeps only leaves whose codec marks them as a path. A
// section is always descended into and never tested for the mark itself.
void add_path_keys(std::span<const reader::Field> fields, const std::string& prefix, std::vector<ConfigPathKey>& out) {
  for (const reader::Field& f : fields) {
    std::string path = prefix.empty() ? std::string(f.key) : prefix + "." + std::string(f.key);
    if (f.keys_within) {
      add_path_keys(f.keys_within(), path, out);
    } else if (f.path != reader::FieldPath::none) {
      // The flag tells one path from a list of them: false for base_path, true for base_paths and
      // report.typst.font_paths.
      out.push_back({std::move(path), f.path == reader::FieldPath::list});
    }
  }
}

}  // namespace

// Lists the keys that can hold paths, not the paths a given configuration sets. A new file or
// folder key appears here only if its field uses PathText or PathList; declared as Text it would
// be left out without any error.
std::vector<ConfigPathKey> config_path_keys() {
  std::vector<ConfigPathKey> out;
  add_path_keys(kPipelineConfigFields, {}, out);
  return out;
}

}  // namespace study_config
