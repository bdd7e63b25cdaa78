// The table of configuration keys that name register files: every key once, the values read
// from their sections, and the extensions and one-file reading that follow the format settings.
#include "study_config/source_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using study_config::PipelineConfig;
using study_config::RegisterSourceFormat;

TEST(SourceKeys, EveryKeyOnceTheValidatedOnesFirst) {
  std::set<std::string_view> seen;
  std::size_t validated = 0;
  bool unvalidated_seen = false;
  for (const auto& k : study_config::source_keys()) {
    EXPECT_TRUE(seen.insert(k.key).second) << k.key;
    EXPECT_TRUE(k.value && k.extensions) << k.key;
    EXPECT_EQ(study_config::find_source_key(k.key), &k);
    if (k.validated) {
      EXPECT_FALSE(unvalidated_seen) << k.key;
      ++validated;
    } else {
      unvalidated_seen = true;
    }
  }
  EXPECT_EQ(seen.size(), 28u);
  EXPECT_EQ(validated, 26u);
  // The covariate registers read each file in the form its extension names; every other register
  // reads the forms of its extensions only.
  std::set<std::string_view> every_form;
  for (const auto& k : study_config::source_keys()) {
    if (k.every_form) every_form.insert(k.key);
  }
  EXPECT_EQ(every_form, (std::set<std::string_view>{"cohort.akm.source_path", "cohort.uddf.source_path",
                                                    "cohort.mfr.source_path"}));
  EXPECT_EQ(study_config::find_source_key("cohort.bef"), nullptr);
}

TEST(SourceKeys, ValuesComeFromTheirSectionsAndNoneWithoutOne) {
  PipelineConfig c;
  for (const auto& k : study_config::source_keys()) EXPECT_FALSE(k.value(c)) << k.key;

  c.population_files.emplace();
  c.population_files->population2 = "POP2.sas7bdat";
  c.cohort.mfr.emplace();
  c.cohort.mfr->source_path = "MFR*.csv";
  c.components.lpr.emplace();
  c.components.lpr->lpr3_kontakt_path = "KONTAKT_*.parquet";
  c.components.hospital_drugs.emplace();
  c.components.hospital_drugs->source_path = "hd.csv";
  c.components.hospital_drugs->lookup_path = "lookup.csv";
  c.components.primary_sector.emplace();
  c.components.primary_sector->sysi_path = "SYSI*.sas7bdat";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"population_files.population2", "POP2.sas7bdat"},
      {"population_files.population1", std::nullopt},
      {"cohort.mfr.source_path", "MFR*.csv"},
      {"cohort.akm.source_path", std::nullopt},
      {"components.lpr.lpr3_kontakt_path", "KONTAKT_*.parquet"},
      {"components.lpr.lpr3_diagnose_path", std::nullopt},
      {"components.hospital_drugs.source_path", "hd.csv"},
      {"components.hospital_drugs.lookup_path", "lookup.csv"},
      {"components.primary_sector.sysi_path", "SYSI*.sas7bdat"},
      {"components.primary_sector.ssko_path", std::nullopt},
      {"components.prescriptions.source_path", std::nullopt},
      {"not.a.key", std::nullopt},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(study_config::source_key_value(c, key), value) << key;
}

TEST(SourceKeys, ExtensionsAndOneFileReadingFollowTheFormatSettings) {
  PipelineConfig c;
  const auto row = [](std::string_view key) { return *study_config::find_source_key(key); };
  EXPECT_EQ(row("population_files.public_stats_csv").extensions(c), "csv");
  EXPECT_EQ(row("cohort.bef.source_path").extensions(c), "sas7bdat,parquet");
  EXPECT_EQ(row("cohort.vnds.source_path").extensions(c), "sas7bdat");
  EXPECT_EQ(row("cohort.vnds.source_path").format_key, "cohort.vnds.source_format");
  // Of DODSAARS's two settings only "sas7bdat" reads files.
  EXPECT_EQ(row("cohort.dodsaars.source_path").formats.size(), 1u);
  EXPECT_EQ(row("components.primary_sector.sysi_path").extensions(c), "sas7bdat");
  EXPECT_EQ(row("cohort.mfr.source_path").extensions(c), "sas7bdat,parquet,csv");
  EXPECT_EQ(row("components.lpr.lpr2_visits_path").extensions(c), "sas7bdat,parquet");
  // AKM's pattern must name files of its setting's form; its reader takes every form.
  EXPECT_EQ(row("cohort.akm.source_path").extensions(c), "sas7bdat");
  EXPECT_EQ(study_config::reader_forms(row("cohort.akm.source_path"), c), "sas7bdat,parquet,csv");
  EXPECT_EQ(study_config::reader_forms(row("components.lpr.lpr2_visits_path"), c), "sas7bdat,parquet");
  EXPECT_EQ(row("cohort.akm.source_path").format_key, "cohort.akm.source_format");
  EXPECT_EQ(row("cohort.akm.source_path").formats.size(), 3u);

  c.cohort.vnds.emplace().source_format = RegisterSourceFormat::Csv;
  EXPECT_EQ(row("cohort.vnds.source_path").extensions(c), "csv");
  c.cohort.akm.emplace();
  c.cohort.akm->source_format = study_config::BackgroundRegisterSourceFormat::Parquet;
  EXPECT_EQ(row("cohort.akm.source_path").extensions(c), "parquet");
  EXPECT_EQ(study_config::reader_forms(row("cohort.akm.source_path"), c), "sas7bdat,parquet,csv");

  const auto source = row("components.hospital_drugs.source_path");
  const auto lookup = row("components.hospital_drugs.lookup_path");
  ASSERT_TRUE(source.one_file_as_written && lookup.one_file_as_written);
  EXPECT_FALSE(source.one_file_as_written(c));
  c.components.hospital_drugs.emplace();
  c.components.hospital_drugs->source_format = RegisterSourceFormat::Csv;
  // The lookup follows the source's format unless it has its own.
  EXPECT_EQ(source.extensions(c), "csv");
  EXPECT_EQ(lookup.extensions(c), "csv");
  EXPECT_TRUE(source.one_file_as_written(c));
  EXPECT_TRUE(lookup.one_file_as_written(c));
  c.components.hospital_drugs->lookup_format = RegisterSourceFormat::Sas7bdat;
  EXPECT_EQ(lookup.extensions(c), "sas7bdat");
  EXPECT_FALSE(lookup.one_file_as_written(c));
  EXPECT_TRUE(row("cohort.mfr.source_path").one_file_as_written == nullptr);
}

}  // namespace
