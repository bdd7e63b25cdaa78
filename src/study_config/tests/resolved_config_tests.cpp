/*
 * Checks how resolve_pipeline_config turns the input paths of a loaded configuration into full
 * ones, returning a changed copy. A table of setters and getters lets one test fill, resolve and
 * compare every input key in the same way, and then prove that nothing else moved. The other tests
 * cover absent sections, the rule for when base_path applies, and bare names that are found
 * through a file listing. The listing reaches the resolver through an environment variable, so
 * that variable has to be set before the call.
 */
#include "study_config/resolved_config.hpp"

#include "path_test_support.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

using namespace study_config;
using namespace study_config::testing_support;

namespace {

// Every input path key, in rewrite order: a setter and a getter (nothing when absent).
struct PathKey {
  // Printed when a comparison fails, since the loop index alone would not say which key is wrong.
  const char* name;
  // Creates the section that holds the key when it is missing, so it works on an empty
  // configuration.
  std::function<void(PipelineConfig&, std::string)> set;
  std::function<std::optional<std::string>(const PipelineConfig&)> get;
};

// For keys that are optional inside an optional section: the result is empty if either the section
// or the key is absent.
template <class T>
std::optional<std::string> opt(const std::optional<T>& section, std::optional<std::string> T::*member) {
  return section ? (*section).*member : std::nullopt;
}
// For keys that are plain strings inside an optional section: only a missing section gives an
// empty result, and a blank string comes back as a present "". The explicit wrapping is needed
// because a string and nullopt have no common type in the conditional.
template <class T>
std::optional<std::string> req(const std::optional<T>& section, std::string T::*member) {
  return section ? std::optional<std::string>((*section).*member) : std::nullopt;
}

std::vector<PathKey> path_keys() {
  using C = PipelineConfig;
  // Several keys share this section, so it is created only when missing. An unconditional
  // emplace() would build a new section and lose the keys written before it; the three helpers
  // below follow the same rule.
  auto pf = [](C& c) -> PopulationFilesConfig& {
    if (!c.population_files) c.population_files.emplace();
    return *c.population_files;
  };
  auto lpr = [](C& c) -> LprComponentConfig& {
    if (!c.components.lpr) c.components.lpr.emplace();
    return *c.components.lpr;
  };
  auto hd = [](C& c) -> HospitalDrugsComponentConfig& {
    if (!c.components.hospital_drugs) c.components.hospital_drugs.emplace();
    return *c.components.hospital_drugs;
  };
  auto ps = [](C& c) -> PrimarySectorComponentConfig& {
    if (!c.components.primary_sector) c.components.primary_sector.emplace();
    return *c.components.primary_sector;
  };
  // The setters capture the helpers by copy because the table outlives this function; a reference
  // capture would dangle. Sections with a single key in this table call emplace() directly, which
  // starts again from default values before the path is written. A new input path key needs an
  // entry here and a higher count in the test that uses the table.
  return {
      {"population1", [=](C& c, std::string v) { pf(c).population1 = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::population1); }},
      {"population2", [=](C& c, std::string v) { pf(c).population2 = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::population2); }},
      {"population3", [=](C& c, std::string v) { pf(c).population3 = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::population3); }},
      {"population4", [=](C& c, std::string v) { pf(c).population4 = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::population4); }},
      {"relation_pop2", [=](C& c, std::string v) { pf(c).relation_pop2 = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::relation_pop2); }},
      {"relation_pop4", [=](C& c, std::string v) { pf(c).relation_pop4 = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::relation_pop4); }},
      {"public_stats_csv", [=](C& c, std::string v) { pf(c).public_stats_csv = v; },
       [](const C& c) { return opt(c.population_files, &PopulationFilesConfig::public_stats_csv); }},
      {"bef", [](C& c, std::string v) { c.cohort.bef.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.bef, &BefConfig::source_path); }},
      {"vnds", [](C& c, std::string v) { c.cohort.vnds.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.vnds, &VndsConfig::source_path); }},
      {"dod", [](C& c, std::string v) { c.cohort.dod.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.dod, &DodConfig::source_path); }},
      {"dodsaars", [](C& c, std::string v) { c.cohort.dodsaars.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.dodsaars, &DodsaarsConfig::source_path); }},
      {"dodsaasg", [](C& c, std::string v) { c.cohort.dodsaasg.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.dodsaasg, &DodsaasgConfig::source_path); }},
      {"akm", [](C& c, std::string v) { c.cohort.akm.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.akm, &BackgroundRegisterConfig::source_path); }},
      {"uddf", [](C& c, std::string v) { c.cohort.uddf.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.uddf, &BackgroundRegisterConfig::source_path); }},
      {"mfr", [](C& c, std::string v) { c.cohort.mfr.emplace().source_path = v; },
       [](const C& c) { return req(c.cohort.mfr, &BackgroundRegisterConfig::source_path); }},
      {"prescriptions", [](C& c, std::string v) { c.components.prescriptions.emplace().source_path = v; },
       [](const C& c) { return req(c.components.prescriptions, &PrescriptionComponentConfig::source_path); }},
      {"lpr2_admissions_path", [=](C& c, std::string v) { lpr(c).lpr2_admissions_path = v; },
       [](const C& c) { return req(c.components.lpr, &LprComponentConfig::lpr2_admissions_path); }},
      {"lpr2_visits_path", [=](C& c, std::string v) { lpr(c).lpr2_visits_path = v; },
       [](const C& c) { return req(c.components.lpr, &LprComponentConfig::lpr2_visits_path); }},
      {"lpr2_diagnoses_path", [=](C& c, std::string v) { lpr(c).lpr2_diagnoses_path = v; },
       [](const C& c) { return opt(c.components.lpr, &LprComponentConfig::lpr2_diagnoses_path); }},
      {"lpr3_kontakter_path", [=](C& c, std::string v) { lpr(c).lpr3_kontakter_path = v; },
       [](const C& c) { return req(c.components.lpr, &LprComponentConfig::lpr3_kontakter_path); }},
      {"lpr3_kontakt_path", [=](C& c, std::string v) { lpr(c).lpr3_kontakt_path = v; },
       [](const C& c) { return req(c.components.lpr, &LprComponentConfig::lpr3_kontakt_path); }},
      {"lpr3_diagnoser_path", [=](C& c, std::string v) { lpr(c).lpr3_diagnoser_path = v; },
       [](const C& c) { return opt(c.components.lpr, &LprComponentConfig::lpr3_diagnoser_path); }},
      {"lpr3_diagnose_path", [=](C& c, std::string v) { lpr(c).lpr3_diagnose_path = v; },
       [](const C& c) { return opt(c.components.lpr, &LprComponentConfig::lpr3_diagnose_path); }},
      {"hospital_drugs", [=](C& c, std::string v) { hd(c).source_path = v; },
       [](const C& c) { return req(c.components.hospital_drugs, &HospitalDrugsComponentConfig::source_path); }},
      {"lookup_path", [=](C& c, std::string v) { hd(c).lookup_path = v; },
       [](const C& c) { return opt(c.components.hospital_drugs, &HospitalDrugsComponentConfig::lookup_path); }},
      {"sssy_path", [=](C& c, std::string v) { ps(c).sssy_path = v; },
       [](const C& c) { return req(c.components.primary_sector, &PrimarySectorComponentConfig::sssy_path); }},
      {"sysi_path", [=](C& c, std::string v) { ps(c).sysi_path = v; },
       [](const C& c) { return opt(c.components.primary_sector, &PrimarySectorComponentConfig::sysi_path); }},
      {"ssko_path", [=](C& c, std::string v) { ps(c).ssko_path = v; },
       [](const C& c) { return opt(c.components.primary_sector, &PrimarySectorComponentConfig::ssko_path); }},
  };
}

// Output locations and other texts that must never be rewritten.
void set_outputs(PipelineConfig& c) {
  // Relative values on purpose: if one were wrongly joined to the base, "handoff/dst" would become
  // "E:/base/handoff/dst" and the comparison would fail.
  c.report.output_dir = "outputs/prematch";
  c.report.dst_export.output_dir = "handoff/dst";
  // The analysis section is optional, so it has to be created for its paths to take part in the
  // comparisons.
  auto& a = c.analysis.emplace();
  a.input_dir = "in";
  a.output_dir = "out";
  a.safe_export_dir = "safe";
  a.log_file = "analysis.log";
}

}  // namespace

// Fills every key with its own value, resolves, compares each result, then undoes the expected
// changes to show that no other field differs.
TEST(ResolvedConfig, EveryInputPathKeyIsRewrittenAndNothingElse) {
  const auto keys = path_keys();
  // Fatal, unlike the checks below: with an entry missing from the table, the later loops would
  // pass without covering that key.
  ASSERT_EQ(keys.size(), 28u);
  PipelineConfig in;
  in.base_path = "E:/base";
  set_outputs(in);
  // Each value holds two paths parted by a newline with blanks around it, which tests splitting
  // and trimming too. The index makes values unique, so a result stored under the wrong key is
  // noticed. For i = 3 the value is "/in3.sas7bdat \n x3.csv".
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i].set(in, fmt::format("/in{}.sas7bdat \n x{}.csv", i, i));
  // A full copy taken before the call, to compare the input with afterwards.
  const PipelineConfig before = in;

  const PipelineConfig out = resolve_pipeline_config(in);
  EXPECT_EQ(in, before);  // the loaded configuration is left alone
  // A path with a leading slash but no drive is not complete under Windows rules, so it goes below
  // the base; under the other rules it is already absolute and stays as it is.
  const char* first = host_path_rules() == HostPathRules::windows ? "E:/base/in{}.sas7bdat" : "/in{}.sas7bdat";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // For i = 3 on Windows rules this expects "E:/base/in3.sas7bdat;E:/base/x3.csv": the newline
    // has become a semicolon and the blanks are gone. The format string is put together at run
    // time, so it needs fmt::runtime to get past the compile-time check.
    EXPECT_EQ(keys[i].get(out), fmt::format(fmt::runtime(std::string(first) + ";E:/base/x{}.csv"), i, i))
        << keys[i].name;
  }
  // Put the rewritten keys back: what remains must equal the input.
  PipelineConfig back = out;
  // The dereference relies on the earlier loop having set every key in the input.
  for (const auto& k : keys) k.set(back, *k.get(in));
  EXPECT_EQ(back, in);
  EXPECT_EQ(resolve_pipeline_config(in), out);  // resolving twice gives equal copies
}

TEST(ResolvedConfig, AbsentTablesAndKeysStayAbsent) {
  PipelineConfig in;
  in.base_path = "E:/base";
  set_outputs(in);
  // With a base but no input paths there is nothing to rewrite, so the copy must equal the input,
  // output locations included.
  EXPECT_EQ(resolve_pipeline_config(in), in);

  // A present [components.lpr] has its four required paths rewritten, optional ones only when given.
  auto& lpr = in.components.lpr.emplace();
  lpr.lpr2_admissions_path = "a";
  lpr.lpr2_visits_path = "b";
  lpr.lpr3_kontakter_path = "c";
  lpr.lpr3_kontakt_path = "";  // a present blank value is handed over and comes back as written
  // Only the required key of this section is given; its two optional ones are checked for absence
  // below.
  in.components.primary_sector.emplace().sssy_path = "s";
  const PipelineConfig out = resolve_pipeline_config(in);
  EXPECT_EQ(out.components.lpr->lpr2_admissions_path, "E:/base/a");
  EXPECT_EQ(out.components.lpr->lpr2_visits_path, "E:/base/b");
  EXPECT_EQ(out.components.lpr->lpr3_kontakter_path, "E:/base/c");
  EXPECT_EQ(out.components.lpr->lpr3_kontakt_path, "");
  // The expression is true as soon as one of the three holds a value, so a key that was filled in,
  // even with a blank, fails the check.
  EXPECT_FALSE(out.components.lpr->lpr2_diagnoses_path || out.components.lpr->lpr3_diagnoser_path ||
               out.components.lpr->lpr3_diagnose_path);
  EXPECT_EQ(out.components.primary_sector->sssy_path, "E:/base/s");
  EXPECT_FALSE(out.components.primary_sector->sysi_path || out.components.primary_sector->ssko_path);
  // Whole sections must not appear either, as their mere presence could read as a request to load
  // them.
  EXPECT_FALSE(out.components.hospital_drugs || out.population_files || out.cohort.bef);
}

// Uses a single relative path to show when base_path is put in front of it: it must not be blank,
// and base_paths must have no entries at all.
TEST(ResolvedConfig, BasePathOnlyWithoutBasePaths) {
  struct Case {
    std::optional<std::string> base_path;
    std::vector<std::string> base_paths;
    std::string want;
  };
  // A row whose expected text is still "x.sas7bdat" means that no base was applied. One blank
  // entry in base_paths is enough for that, since the list is then no longer empty.
  const Case cases[] = {
      {"E:/base", {}, "E:/base/x.sas7bdat"},
      {" E:/base ", {}, " E:/base /x.sas7bdat"},  // handed over with its spaces
      {"  ", {}, "x.sas7bdat"},
      {"E:/base", {" "}, "x.sas7bdat"},  // roots fall back to base_path, but no base
      {"E:/base", {"E:/root"}, "x.sas7bdat"},
      {std::nullopt, {}, "x.sas7bdat"},
  };
  for (const auto& c : cases) {
    PipelineConfig in;
    in.base_path = c.base_path;
    in.base_paths = c.base_paths;
    // Ties the two functions together: a base is reported exactly in those rows where the path is
    // expected to change.
    EXPECT_EQ(catalog_base_path(in).has_value(), c.want != "x.sas7bdat");
    in.cohort.dod.emplace().source_path = "x.sas7bdat";
    EXPECT_EQ(resolve_pipeline_config(in).cohort.dod->source_path, c.want) << c.base_path.value_or("(unset)");
  }
}

// The listing names files on another host, while the configured roots are on a drive. The results
// must combine the two: the root as configured, with the folders and file names below it taken
// from the listing.
TEST(ResolvedConfig, BareNamesArePlacedThroughTheCatalog) {
  const auto dir = scratch("resolved_catalog");
  // After C++ escaping, each line is a plain network path such as \\oldhost\rawdata\..., with one
  // file per line.
  write_file(dir / "listing.txt",
             "\\\\oldhost\\rawdata\\604391\\Grunddata\\202505\\POPC\\BEF2019.sas7bdat\n"
             "\\\\oldhost\\rawdata\\604391\\Grunddata\\202505\\POPC\\BEF2020.sas7bdat\n"
             "\\\\oldhost\\rawdata\\604391\\Eksterne data\\202505\\LMDB\\LMDB2020.sas7bdat\n");
  // Nothing in the configuration mentions the listing; this variable is the only link to it, so it
  // is set before resolving.
  EnvVar files("VARNAK_CATALOG_FILES", (dir / "listing.txt").string().c_str());
  PipelineConfig in;
  // The first root ends at the folder that holds the files, the second one level above, so the
  // LMDB folder has to come from the listing.
  in.base_paths = {"E:/rawdata/604391/Grunddata/202505/POPC", "E:/rawdata/604391/Eksterne data/202505"};
  in.cohort.bef.emplace().source_path = "BEF";
  // Mixes a bare name in the wrong letter case with a full path, parted by both a semicolon and a
  // newline.
  in.components.prescriptions.emplace().source_path = "lmdb2020.sas7bdat;\nE:/elsewhere/x.sas7bdat";
  const PipelineConfig out = resolve_pipeline_config(in);
  // "BEF" fits two listed files, 2019 and 2020, so the result is a pattern in their folder and not
  // a single file.
  EXPECT_EQ(out.cohort.bef->source_path, "E:/rawdata/604391/Grunddata/202505/POPC/BEF*");
  // The bare name matches one file regardless of case and takes the listing's spelling, LMDB2020.
  // The full path passes through unchanged, and the separator shrinks to one semicolon.
  EXPECT_EQ(out.components.prescriptions->source_path,
            "E:/rawdata/604391/Eksterne data/202505/LMDB/LMDB2020.sas7bdat;E:/elsewhere/x.sas7bdat");
}
