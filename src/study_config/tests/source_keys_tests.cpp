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
  EXPECT_EQ(row("components.lpr.lpr2_visits_path").extensions(c), "sas7bdat,parquet");
  // AKM's pattern must name files of its setting's form; its reader takes every form, that one
  // first of a name in several. MFR's setting orders the forms the same way.
  EXPECT_EQ(row("cohort.akm.source_path").extensions(c), "sas7bdat");
  EXPECT_EQ(study_config::reader_forms(row("cohort.akm.source_path"), c), "sas7bdat,parquet,csv");
  EXPECT_EQ(study_config::reader_forms(row("cohort.mfr.source_path"), c), "sas7bdat,parquet,csv");
  EXPECT_EQ(study_config::reader_forms(row("components.lpr.lpr2_visits_path"), c), "sas7bdat,parquet");
  EXPECT_EQ(row("cohort.akm.source_path").format_key, "cohort.akm.source_format");
  EXPECT_EQ(row("cohort.akm.source_path").formats.size(), 3u);

  c.cohort.vnds.emplace().source_format = RegisterSourceFormat::Csv;
  EXPECT_EQ(row("cohort.vnds.source_path").extensions(c), "csv");
  using study_config::BackgroundRegisterSourceFormat;
  c.cohort.akm.emplace().source_format = BackgroundRegisterSourceFormat::Parquet;
  EXPECT_EQ(row("cohort.akm.source_path").extensions(c), "parquet");
  EXPECT_EQ(study_config::reader_forms(row("cohort.akm.source_path"), c), "parquet,sas7bdat,csv");
  c.cohort.uddf.emplace().source_format = BackgroundRegisterSourceFormat::Csv;
  EXPECT_EQ(study_config::reader_forms(row("cohort.uddf.source_path"), c), "csv,sas7bdat,parquet");
  c.cohort.mfr.emplace().source_format = BackgroundRegisterSourceFormat::Csv;
  EXPECT_EQ(study_config::reader_forms(row("cohort.mfr.source_path"), c), "csv,sas7bdat,parquet");

  // One file: the reference counts always, the hospital-drug files when read as CSV.
  const auto counts = row("population_files.public_stats_csv");
  ASSERT_TRUE(counts.one_file);
  EXPECT_TRUE(counts.one_file(c));
  const auto source = row("components.hospital_drugs.source_path");
  const auto lookup = row("components.hospital_drugs.lookup_path");
  ASSERT_TRUE(source.one_file && lookup.one_file);
  EXPECT_FALSE(source.one_file(c));
  c.components.hospital_drugs.emplace();
  c.components.hospital_drugs->source_format = RegisterSourceFormat::Csv;
  // The lookup follows the source's format unless it has its own.
  EXPECT_EQ(source.extensions(c), "csv");
  EXPECT_EQ(lookup.extensions(c), "csv");
  EXPECT_TRUE(source.one_file(c));
  EXPECT_TRUE(lookup.one_file(c));
  c.components.hospital_drugs->lookup_format = RegisterSourceFormat::Sas7bdat;
  EXPECT_EQ(lookup.extensions(c), "sas7bdat");
  EXPECT_FALSE(lookup.one_file(c));
  EXPECT_TRUE(row("cohort.mfr.source_path").one_file == nullptr);
}

// The value the checks read and the place the resolution writes are one accessor per key: each key
// has a place of its own, and what is written there is the key's value.
TEST(SourceKeys, EachValueIsReadAndWrittenInOnePlace) {
  PipelineConfig c;
  for (const auto& k : study_config::source_keys()) EXPECT_EQ(k.text(c), nullptr) << k.key;
  auto& pf = c.population_files.emplace();
  for (auto* cohort : {&c.cohort.akm, &c.cohort.uddf, &c.cohort.mfr}) cohort->emplace();
  c.cohort.bef.emplace();
  c.cohort.vnds.emplace();
  c.cohort.dod.emplace();
  c.cohort.dodsaars.emplace();
  c.cohort.dodsaasg.emplace();
  c.components.prescriptions.emplace();
  auto& lpr = c.components.lpr.emplace();
  auto& ps = c.components.primary_sector.emplace();
  auto& hd = c.components.hospital_drugs.emplace();
  for (auto* optional : {&pf.population1, &pf.population2, &pf.population3, &pf.population4, &pf.relation_pop2,
                         &pf.relation_pop4, &pf.public_stats_csv, &lpr.lpr2_diagnoses_path, &lpr.lpr3_diagnoser_path,
                         &lpr.lpr3_diagnose_path, &ps.sysi_path, &ps.ssko_path, &hd.lookup_path}) {
    optional->emplace();
  }
  std::set<const std::string*> places;
  for (const auto& k : study_config::source_keys()) {
    std::string* place = k.text(c);
    ASSERT_NE(place, nullptr) << k.key;
    EXPECT_TRUE(places.insert(place).second) << k.key << " shares its place";
    *place = "v/" + std::string(k.key);
  }
  for (const auto& k : study_config::source_keys()) EXPECT_EQ(k.value(c), "v/" + std::string(k.key)) << k.key;
}

}  // namespace
