#include "study_config/source_keys.hpp"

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
std::string every_form_of(const PipelineConfig&) { return std::string(kEveryForm); }
std::string csv_only(const PipelineConfig&) { return std::string(kCsvForm); }

template <class Section>
Value path_of(const std::optional<Section>& section) {
  if (!section) return std::nullopt;
  return section->source_path;
}

// Without a lookup_format the hospital-drug step reads the lookup in the source_format.
RegisterSourceFormat lookup_format(const HospitalDrugsComponentConfig& h) {
  return h.lookup_format.value_or(h.source_format);
}

// The value of a key of [population_files], of a [cohort.*] table's source_path, of a key of
// [components.lpr].
template <auto Member>
Value population_value(const PipelineConfig& c) {
  return c.population_files ? Value((*c.population_files).*Member) : Value();
}
template <auto Member>
Value cohort_path(const PipelineConfig& c) {
  return path_of(c.cohort.*Member);
}
template <auto Member>
Value lpr_value(const PipelineConfig& c) {
  return c.components.lpr ? Value((*c.components.lpr).*Member) : Value();
}
template <auto Member>
Value primary_sector_value(const PipelineConfig& c) {
  return c.components.primary_sector ? Value((*c.components.primary_sector).*Member) : Value();
}
// The source_path of a [components.*] table.
template <auto Member>
Value component_path(const PipelineConfig& c) {
  return path_of(c.components.*Member);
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

using ValueOf = Value (*)(const PipelineConfig&);
using ExtensionsOf = std::string (*)(const PipelineConfig&);

// A key whose reader takes the same extensions whatever the configuration.
SourceKey plain(std::string_view key, ValueOf value, ExtensionsOf extensions, bool validated = true) {
  SourceKey row;
  row.key = key;
  row.value = value;
  row.extensions = extensions;
  row.validated = validated;
  return row;
}

// A key with a format setting beside it.
SourceKey formatted(std::string_view key, ValueOf value, ExtensionsOf extensions, std::string_view format_key,
                    std::span<const std::string_view> formats,
                    bool (*one_file_as_written)(const PipelineConfig&) = nullptr, bool validated = true) {
  SourceKey row = plain(key, value, extensions, validated);
  row.format_key = format_key;
  row.formats = formats;
  row.one_file_as_written = one_file_as_written;
  return row;
}

// A key whose reader takes each file in the form its extension names.
SourceKey every_form(SourceKey row) {
  row.every_form = true;
  return row;
}

const SourceKey kSourceKeys[] = {
    plain("population_files.population1", population_value<&PopulationFilesConfig::population1>, sas_or_parquet),
    plain("population_files.population2", population_value<&PopulationFilesConfig::population2>, sas_or_parquet),
    plain("population_files.population3", population_value<&PopulationFilesConfig::population3>, sas_or_parquet),
    plain("population_files.population4", population_value<&PopulationFilesConfig::population4>, sas_or_parquet),
    plain("population_files.relation_pop2", population_value<&PopulationFilesConfig::relation_pop2>, sas_or_parquet),
    plain("population_files.relation_pop4", population_value<&PopulationFilesConfig::relation_pop4>, sas_or_parquet),
    plain("population_files.public_stats_csv", population_value<&PopulationFilesConfig::public_stats_csv>, csv_only),
    formatted("cohort.bef.source_path", cohort_path<&CohortConfig::bef>,
              cohort_register_extensions<&CohortConfig::bef, true>, "cohort.bef.source_format", kSasFormatOnly),
    formatted("cohort.vnds.source_path", cohort_path<&CohortConfig::vnds>,
              cohort_register_extensions<&CohortConfig::vnds>, "cohort.vnds.source_format", kRegisterFormats),
    formatted("cohort.dod.source_path", cohort_path<&CohortConfig::dod>, cohort_register_extensions<&CohortConfig::dod>,
              "cohort.dod.source_format", kRegisterFormats),
    formatted("cohort.dodsaars.source_path", cohort_path<&CohortConfig::dodsaars>,
              cohort_register_extensions<&CohortConfig::dodsaars>, "cohort.dodsaars.source_format", kSasFormatOnly),
    formatted("cohort.dodsaasg.source_path", cohort_path<&CohortConfig::dodsaasg>,
              cohort_register_extensions<&CohortConfig::dodsaasg>, "cohort.dodsaasg.source_format", kSasFormatOnly),
    every_form(formatted("cohort.akm.source_path", cohort_path<&CohortConfig::akm>,
                         background_extensions<&CohortConfig::akm>, "cohort.akm.source_format", kBackgroundFormats)),
    every_form(formatted("cohort.uddf.source_path", cohort_path<&CohortConfig::uddf>,
                         background_extensions<&CohortConfig::uddf>, "cohort.uddf.source_format", kBackgroundFormats)),
    formatted("components.prescriptions.source_path", component_path<&ComponentsConfig::prescriptions>,
              component_extensions<&ComponentsConfig::prescriptions>, "components.prescriptions.source_format",
              kRegisterFormats),
    plain("components.lpr.lpr2_admissions_path", lpr_value<&LprComponentConfig::lpr2_admissions_path>, sas_or_parquet),
    plain("components.lpr.lpr2_visits_path", lpr_value<&LprComponentConfig::lpr2_visits_path>, sas_or_parquet),
    plain("components.lpr.lpr2_diagnoses_path", lpr_value<&LprComponentConfig::lpr2_diagnoses_path>, sas_or_parquet),
    plain("components.lpr.lpr3_kontakter_path", lpr_value<&LprComponentConfig::lpr3_kontakter_path>, sas_or_parquet),
    plain("components.lpr.lpr3_kontakt_path", lpr_value<&LprComponentConfig::lpr3_kontakt_path>, sas_or_parquet),
    plain("components.lpr.lpr3_diagnoser_path", lpr_value<&LprComponentConfig::lpr3_diagnoser_path>, sas_or_parquet),
    plain("components.lpr.lpr3_diagnose_path", lpr_value<&LprComponentConfig::lpr3_diagnose_path>, sas_or_parquet),
    // A CSV file of the hospital-drug step is opened at its path as written.
    formatted("components.hospital_drugs.source_path", component_path<&ComponentsConfig::hospital_drugs>,
              component_extensions<&ComponentsConfig::hospital_drugs>, "components.hospital_drugs.source_format",
              kRegisterFormats,
              [](const PipelineConfig& c) {
                const auto& h = c.components.hospital_drugs;
                return h && h->source_format == RegisterSourceFormat::Csv;
              }),
    formatted(
        "components.hospital_drugs.lookup_path",
        [](const PipelineConfig& c) {
          return c.components.hospital_drugs ? c.components.hospital_drugs->lookup_path : Value();
        },
        [](const PipelineConfig& c) {
          const auto& h = c.components.hospital_drugs;
          return register_format_name(h ? lookup_format(*h) : RegisterSourceFormat::Sas7bdat);
        },
        "components.hospital_drugs.lookup_format", kRegisterFormats,
        [](const PipelineConfig& c) {
          const auto& h = c.components.hospital_drugs;
          return h && lookup_format(*h) == RegisterSourceFormat::Csv;
        }),
    formatted("components.primary_sector.sssy_path", primary_sector_value<&PrimarySectorComponentConfig::sssy_path>,
              component_extensions<&ComponentsConfig::primary_sector>, "components.primary_sector.source_format",
              kRegisterFormats),
    formatted("components.primary_sector.ssko_path", primary_sector_value<&PrimarySectorComponentConfig::ssko_path>,
              component_extensions<&ComponentsConfig::primary_sector>, "components.primary_sector.source_format",
              kRegisterFormats),
    every_form(plain("cohort.mfr.source_path", cohort_path<&CohortConfig::mfr>, every_form_of, false)),
    // Optional: a pattern that names no file is skipped with a warning; one naming only files of
    // the other form is refused all the same.
    formatted("components.primary_sector.sysi_path", primary_sector_value<&PrimarySectorComponentConfig::sysi_path>,
              component_extensions<&ComponentsConfig::primary_sector>, "components.primary_sector.source_format",
              kRegisterFormats, nullptr, false),
};

}  // namespace

std::span<const SourceKey> source_keys() noexcept { return kSourceKeys; }

const SourceKey* find_source_key(std::string_view key) noexcept {
  const auto it = std::ranges::find(kSourceKeys, key, &SourceKey::key);
  return it == std::end(kSourceKeys) ? nullptr : &*it;
}

std::string reader_forms(const SourceKey& key, const PipelineConfig& config) {
  return key.every_form ? std::string(kEveryForm) : key.extensions(config);
}

std::optional<std::string> source_key_value(const PipelineConfig& config, std::string_view key) {
  const SourceKey* row = find_source_key(key);
  if (!row) return std::nullopt;
  return row->value(config);
}

}  // namespace study_config
