#include "study_config/source_keys.hpp"

#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <algorithm>
#include <iterator>

namespace study_config {

namespace {

using Value = std::optional<std::string>;

constexpr std::string_view kRegisterFormats[] = {"sas7bdat", "csv"};
constexpr std::string_view kBackgroundFormats[] = {"sas7bdat", "csv", "parquet"};
// The registers whose "csv" setting has no reader (the step refuses it): only "sas7bdat" reads.
constexpr std::string_view kSasFormatOnly[] = {"sas7bdat"};

std::string register_format_name(RegisterSourceFormat f) {
  return std::string(f == RegisterSourceFormat::Csv ? kCsvForm : kSasForm);
}

std::string background_format_name(BackgroundRegisterSourceFormat f) {
  switch (f) {
    case BackgroundRegisterSourceFormat::Csv:
      return std::string(kCsvForm);
    case BackgroundRegisterSourceFormat::Parquet:
      return "parquet";
    case BackgroundRegisterSourceFormat::Sas7bdat:
      return std::string(kSasForm);
  }
  return std::string(kSasForm);
}

std::string sas_or_parquet(const PipelineConfig&) { return std::string(kDataForms); }
std::string csv_only(const PipelineConfig&) { return std::string(kCsvForm); }
bool always(const PipelineConfig&) { return true; }

// Where a key's value is stored: one accessor per key serves both the value the checks read and
// the resolution that rewrites it.
using TextOf = std::string* (*)(PipelineConfig&);

std::string* text_of(std::string& s) { return &s; }
std::string* text_of(std::optional<std::string>& s) { return s ? &*s : nullptr; }

// A key of [population_files], a [cohort.*] table's source_path, a key of [components.lpr] or
// [components.primary_sector], a [components.*] table's source_path.
template <auto Member>
std::string* population_text(PipelineConfig& c) {
  return c.population_files ? text_of((*c.population_files).*Member) : nullptr;
}
template <auto Member>
std::string* cohort_text(PipelineConfig& c) {
  auto& section = c.cohort.*Member;
  return section ? &section->source_path : nullptr;
}
template <auto Member>
std::string* lpr_text(PipelineConfig& c) {
  return c.components.lpr ? text_of((*c.components.lpr).*Member) : nullptr;
}
template <auto Member>
std::string* primary_sector_text(PipelineConfig& c) {
  return c.components.primary_sector ? text_of((*c.components.primary_sector).*Member) : nullptr;
}
template <auto Member>
std::string* component_text(PipelineConfig& c) {
  auto& section = c.components.*Member;
  return section ? &section->source_path : nullptr;
}
std::string* lookup_text(PipelineConfig& c) {
  return c.components.hospital_drugs ? text_of(c.components.hospital_drugs->lookup_path) : nullptr;
}

template <TextOf Text>
Value value_of(const PipelineConfig& c) {
  // Only read through: the accessor is the one the resolution writes through.
  const std::string* text = Text(const_cast<PipelineConfig&>(c));
  return text ? Value(*text) : Value();
}

// Without a lookup_format the hospital-drug step reads the lookup in the source_format.
RegisterSourceFormat lookup_format(const HospitalDrugsComponentConfig& h) {
  return h.lookup_format.value_or(h.source_format);
}

// The extension of the format a table's source_format names (its default when the table is absent).
template <auto Member>
std::string background_extensions(const PipelineConfig& c) {
  const auto& section = c.cohort.*Member;
  return background_format_name(section ? section->source_format : BackgroundRegisterSourceFormat::Sas7bdat);
}
// A [cohort.*] register with a "sas7bdat"/"csv" setting: its CSV files, or its SAS7BDAT files (and
// Parquet snapshots, which the BEF reader takes beside them).
template <auto Member, bool WithParquet = false>
std::string cohort_register_extensions(const PipelineConfig& c) {
  const auto& section = c.cohort.*Member;
  const std::string name = register_format_name(section ? section->source_format : RegisterSourceFormat::Sas7bdat);
  return WithParquet && name == kSasForm ? std::string(kDataForms) : name;
}
template <auto Member>
std::string component_extensions(const PipelineConfig& c) {
  const auto& section = c.components.*Member;
  return register_format_name(section ? section->source_format : RegisterSourceFormat::Sas7bdat);
}
std::string lookup_extensions(const PipelineConfig& c) {
  const auto& h = c.components.hospital_drugs;
  return register_format_name(h ? lookup_format(*h) : RegisterSourceFormat::Sas7bdat);
}

// The hospital-drug step reads a CSV register, and a CSV lookup, as one file.
bool hospital_drugs_csv(const PipelineConfig& c) {
  const auto& h = c.components.hospital_drugs;
  return h && h->source_format == RegisterSourceFormat::Csv;
}
bool lookup_csv(const PipelineConfig& c) {
  const auto& h = c.components.hospital_drugs;
  return h && lookup_format(*h) == RegisterSourceFormat::Csv;
}

using ExtensionsOf = std::string (*)(const PipelineConfig&);

// A key whose reader takes the same extensions whatever the configuration.
template <TextOf Text>
SourceKey plain(std::string_view key, ExtensionsOf extensions, bool validated = true) {
  SourceKey row;
  row.key = key;
  row.value = &value_of<Text>;
  row.text = Text;
  row.extensions = extensions;
  row.validated = validated;
  return row;
}

// A key with a format setting beside it.
template <TextOf Text>
SourceKey formatted(std::string_view key, ExtensionsOf extensions, std::string_view format_key,
                    std::span<const std::string_view> formats, bool validated = true) {
  SourceKey row = plain<Text>(key, extensions, validated);
  row.format_key = format_key;
  row.formats = formats;
  return row;
}

// A key read as one file where `when` holds.
SourceKey one_file(SourceKey row, bool (*when)(const PipelineConfig&)) {
  row.one_file = when;
  return row;
}

// A key whose reader takes each file in the form its extension names.
SourceKey every_form(SourceKey row) {
  row.every_form = true;
  return row;
}

using PF = PopulationFilesConfig;
using CC = CohortConfig;
using LC = LprComponentConfig;
using PS = PrimarySectorComponentConfig;
using CS = ComponentsConfig;

const SourceKey kSourceKeys[] = {
    plain<population_text<&PF::population1>>("population_files.population1", sas_or_parquet),
    plain<population_text<&PF::population2>>("population_files.population2", sas_or_parquet),
    plain<population_text<&PF::population3>>("population_files.population3", sas_or_parquet),
    plain<population_text<&PF::population4>>("population_files.population4", sas_or_parquet),
    plain<population_text<&PF::relation_pop2>>("population_files.relation_pop2", sas_or_parquet),
    plain<population_text<&PF::relation_pop4>>("population_files.relation_pop4", sas_or_parquet),
    one_file(plain<population_text<&PF::public_stats_csv>>("population_files.public_stats_csv", csv_only), always),
    formatted<cohort_text<&CC::bef>>("cohort.bef.source_path", cohort_register_extensions<&CC::bef, true>,
                                     "cohort.bef.source_format", kSasFormatOnly),
    formatted<cohort_text<&CC::vnds>>("cohort.vnds.source_path", cohort_register_extensions<&CC::vnds>,
                                      "cohort.vnds.source_format", kRegisterFormats),
    formatted<cohort_text<&CC::dod>>("cohort.dod.source_path", cohort_register_extensions<&CC::dod>,
                                     "cohort.dod.source_format", kRegisterFormats),
    formatted<cohort_text<&CC::dodsaars>>("cohort.dodsaars.source_path", cohort_register_extensions<&CC::dodsaars>,
                                          "cohort.dodsaars.source_format", kSasFormatOnly),
    formatted<cohort_text<&CC::dodsaasg>>("cohort.dodsaasg.source_path", cohort_register_extensions<&CC::dodsaasg>,
                                          "cohort.dodsaasg.source_format", kSasFormatOnly),
    every_form(formatted<cohort_text<&CC::akm>>("cohort.akm.source_path", background_extensions<&CC::akm>,
                                                "cohort.akm.source_format", kBackgroundFormats)),
    every_form(formatted<cohort_text<&CC::uddf>>("cohort.uddf.source_path", background_extensions<&CC::uddf>,
                                                 "cohort.uddf.source_format", kBackgroundFormats)),
    formatted<component_text<&CS::prescriptions>>("components.prescriptions.source_path",
                                                  component_extensions<&CS::prescriptions>,
                                                  "components.prescriptions.source_format", kRegisterFormats),
    plain<lpr_text<&LC::lpr2_admissions_path>>("components.lpr.lpr2_admissions_path", sas_or_parquet),
    plain<lpr_text<&LC::lpr2_visits_path>>("components.lpr.lpr2_visits_path", sas_or_parquet),
    plain<lpr_text<&LC::lpr2_diagnoses_path>>("components.lpr.lpr2_diagnoses_path", sas_or_parquet),
    plain<lpr_text<&LC::lpr3_kontakter_path>>("components.lpr.lpr3_kontakter_path", sas_or_parquet),
    plain<lpr_text<&LC::lpr3_kontakt_path>>("components.lpr.lpr3_kontakt_path", sas_or_parquet),
    plain<lpr_text<&LC::lpr3_diagnoser_path>>("components.lpr.lpr3_diagnoser_path", sas_or_parquet),
    plain<lpr_text<&LC::lpr3_diagnose_path>>("components.lpr.lpr3_diagnose_path", sas_or_parquet),
    one_file(formatted<component_text<&CS::hospital_drugs>>(
                 "components.hospital_drugs.source_path", component_extensions<&CS::hospital_drugs>,
                 "components.hospital_drugs.source_format", kRegisterFormats),
             hospital_drugs_csv),
    one_file(formatted<lookup_text>("components.hospital_drugs.lookup_path", lookup_extensions,
                                    "components.hospital_drugs.lookup_format", kRegisterFormats),
             lookup_csv),
    formatted<primary_sector_text<&PS::sssy_path>>("components.primary_sector.sssy_path",
                                                   component_extensions<&CS::primary_sector>,
                                                   "components.primary_sector.source_format", kRegisterFormats),
    formatted<primary_sector_text<&PS::ssko_path>>("components.primary_sector.ssko_path",
                                                   component_extensions<&CS::primary_sector>,
                                                   "components.primary_sector.source_format", kRegisterFormats),
    // Its setting orders the forms of a name in several, but names no form a pattern must hold:
    // births are optional, and a file of no form is skipped by its reader with a warning.
    every_form(plain<cohort_text<&CC::mfr>>("cohort.mfr.source_path", background_extensions<&CC::mfr>, false)),
    // Optional: a pattern that names no file is skipped with a warning; one naming only files of
    // the other form is refused all the same.
    formatted<primary_sector_text<&PS::sysi_path>>("components.primary_sector.sysi_path",
                                                   component_extensions<&CS::primary_sector>,
                                                   "components.primary_sector.source_format", kRegisterFormats, false),
};

}  // namespace

std::span<const SourceKey> source_keys() noexcept { return kSourceKeys; }

const SourceKey* find_source_key(std::string_view key) noexcept {
  const auto it = std::ranges::find(kSourceKeys, key, &SourceKey::key);
  return it == std::end(kSourceKeys) ? nullptr : &*it;
}

std::string reader_forms(const SourceKey& key, const PipelineConfig& config) {
  return key.every_form ? every_form_preferring(key.extensions(config)) : key.extensions(config);
}

namespace {
// A key's value as its files are looked for: trimmed, empty when unset.
std::string_view spec_of(const Value& value) { return value ? platform::text::trim(*value) : std::string_view(); }
}  // namespace

std::expected<RegisterFiles, ExpansionError> source_key_files(const PipelineConfig& config, const SourceKey& key) {
  const Value value = key.value(config);
  const std::string_view spec = spec_of(value);
  if (spec.empty()) return RegisterFiles{};
  return register_files(collect_base_roots(config.base_path, config.base_paths), spec, reader_forms(key, config));
}

std::expected<RegisterFiles, ExpansionError> source_key_files(const PipelineConfig& config, std::string_view key) {
  const SourceKey* row = find_source_key(key);
  if (!row) return RegisterFiles{};
  return source_key_files(config, *row);
}

ExpansionResult resolve_source_key_files(std::string_view label, const PipelineConfig& config, std::string_view key) {
  const SourceKey* row = find_source_key(key);
  const Value value = row ? row->value(config) : Value();
  const std::string_view spec = spec_of(value);
  if (spec.empty()) return FileList{};
  return resolve_input_files(label, collect_base_roots(config.base_path, config.base_paths), spec,
                             reader_forms(*row, config));
}

std::optional<std::string> source_key_value(const PipelineConfig& config, std::string_view key) {
  const SourceKey* row = find_source_key(key);
  if (!row) return std::nullopt;
  return row->value(config);
}

}  // namespace study_config
