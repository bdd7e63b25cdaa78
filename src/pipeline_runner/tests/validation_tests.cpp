#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/validation.hpp"
#include "platform/text/text.hpp"
#include "study_config/config_reader.hpp"
#include "study_config/loader.hpp"
#include "study_config/paths.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/source_keys.hpp"

#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace pipeline_runner;
namespace fs = std::filesystem;
using study_config::PipelineConfig;

TEST(SourceValidation, OneSourceAtATime) {
  const fs::path dir = scratch_dir("sources");
  write_text(dir / "lpr" / "a.csv", "x");
  write_text(dir / "lpr" / "b.csv", "x");
  write_text(dir / "bef" / "BEF2020.SAS7BDAT", "x");
  const std::string d = dir.string();
  const std::vector<std::string> no_roots;
  const std::vector<std::string> roots = {d};

  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> roots;
    const char* allowed;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {std::nullopt, no_roots, "csv", ""},
      {"   ", no_roots, "csv", ""},
      {d + "/bef", no_roots, "sas7bdat,parquet,csv", ""},  // extension case ignored
      {"bef", roots, "sas7bdat,parquet", ""},
      {"anything.sas7bdat", no_roots, "sas7bdat", ""},  // a plain name without roots is not tested for existence
      {"C:\\data\tbef.sas7bdat", no_roots, "sas7bdat",
       "invalid path for k: path contains control characters (likely from unescaped backslashes in TOML). Use single "
       "quotes or forward slashes."},
      {d + "/lpr", no_roots, "sas7bdat,parquet",
       "invalid path for k: no matching files for configured='" + d + "/lpr', resolved='" + d + "/lpr', roots="},
      {"lpr", roots, "sas7bdat,parquet",
       "invalid path for k: no matching files for configured='lpr', resolved='lpr', roots=" + d},
      {d + "/[", no_roots, "csv",
       "invalid path for k: failed to resolve files for configured='" + d + "/[', resolved='"},
  };
  for (const auto& c : cases) {
    auto r = resolve_source_files("k", c.value, c.roots, c.allowed);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.value.value_or("(absent)") << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.value.value_or("(absent)");
      EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
      EXPECT_EQ(r.error().kind(), study_config::RegisterLoadError::Kind::InvalidPath);
    }
  }
}

TEST(SourceValidation, FilesOfAnotherFormatAreCountedAndTheirSettingNamed) {
  const fs::path dir = scratch_dir("other_format");
  write_text(dir / "lmdb" / "LMDB2019.csv", "x");
  write_text(dir / "lmdb" / "LMDB2020.csv", "x");
  const std::string spec = (dir / "lmdb" / "LMDB*").string();
  const std::string head = "invalid path for components.prescriptions.source_path: no matching files for configured='" +
                           spec + "', resolved='" + spec + "', roots=";
  constexpr std::string_view formats[] = {"sas7bdat", "csv"};
  const SourceFormatChoice choice{"components.prescriptions.source_format", formats};
  auto r = resolve_source_files("components.prescriptions.source_path", spec, {}, "sas7bdat", choice);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), head +
                                       "; 2 file(s) matched, none with the extension .sas7bdat; "
                                       "components.prescriptions.source_format = \"csv\" would read them");
  // Without a format setting (LPR reads two forms by extension): the count, the extensions and
  // the form the files are of.
  r = resolve_source_files("components.prescriptions.source_path", spec, {}, "sas7bdat,parquet");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), head +
                                       "; 2 file(s) matched, none with the extension .sas7bdat, .parquet; they are "
                                       ".csv files, a form this register is not read from");
  // Through the whole check, with the configured format.
  PipelineConfig c;
  c.components.prescriptions = study_config::PrescriptionComponentConfig{};
  c.components.prescriptions->source_path = spec;
  EXPECT_EQ(validate_input_sources(c).error().to_string(),
            head +
                "; 2 file(s) matched, none with the extension .sas7bdat; "
                "components.prescriptions.source_format = \"csv\" would read them");
}

// Every register with a format setting: a pattern whose files are all of the other form would read
// as nothing (a VNDS or DOD step of no events), so it is refused before the run, naming the key and
// the form; the optional SYSI pattern too, although one that matches nothing is only skipped.
TEST(SourceValidation, FilesOnlyOfAnotherFormThanTheFormatSettingAreRefused) {
  const fs::path dir = scratch_dir("other_form_registers");
  for (const char* f : {"VNDS2021.csv", "DOD2021.csv", "DODSAARS2021.csv", "BEF20211231.csv", "SYSI2021.csv"}) {
    write_text(dir / f, "x");
  }
  write_text(dir / "VNDS2020.sas7bdat", "x");
  write_text(dir / "SSSY2021.sas7bdat", "x");
  const std::string d = dir.string();
  const auto primary_sector = [&](PipelineConfig& c, std::string sysi) {
    c.components.primary_sector.emplace();
    c.components.primary_sector->sssy_path = d + "/SSSY2021.sas7bdat";
    c.components.primary_sector->sysi_path = std::move(sysi);
  };
  using study_config::RegisterSourceFormat;
  struct Case {
    std::function<void(PipelineConfig&)> set;
    std::string key;
    std::string note;  // empty: passes
  };
  const std::string csv_files = "none with the extension .sas7bdat; ";
  const Case cases[] = {
      {[&](PipelineConfig& c) { c.cohort.vnds.emplace().source_path = d + "/VNDS*.csv"; }, "cohort.vnds.source_path",
       "; 1 file(s) matched, " + csv_files + "cohort.vnds.source_format = \"csv\" would read them"},
      {[&](PipelineConfig& c) { c.cohort.dod.emplace().source_path = d + "/DOD[0-9]*.csv"; }, "cohort.dod.source_path",
       "; 1 file(s) matched, " + csv_files + "cohort.dod.source_format = \"csv\" would read them"},
      // AKM's reader takes every form, but its pattern must name one of the form its setting names.
      {[&](PipelineConfig& c) { c.cohort.akm.emplace().source_path = d + "/VNDS*.csv"; }, "cohort.akm.source_path",
       "; 1 file(s) matched, " + csv_files + "cohort.akm.source_format = \"csv\" would read them"},
      // The other way round: SAS7BDAT files under "csv".
      {[&](PipelineConfig& c) {
         auto& vnds = c.cohort.vnds.emplace();
         vnds.source_path = d + "/VNDS2020.*";
         vnds.source_format = RegisterSourceFormat::Csv;
       },
       "cohort.vnds.source_path",
       "; 1 file(s) matched, none with the extension .csv; cohort.vnds.source_format = \"sas7bdat\" would read them"},
      // Registers without a CSV reader: the form is named, no setting is offered.
      {[&](PipelineConfig& c) { c.cohort.dodsaars.emplace().source_path = d + "/DODSAARS*"; },
       "cohort.dodsaars.source_path",
       "; 1 file(s) matched, none with the extension .sas7bdat; they are .csv files, a form this register is not "
       "read from"},
      {[&](PipelineConfig& c) { c.cohort.bef.emplace().source_path = d + "/BEF*.csv"; }, "cohort.bef.source_path",
       "; 1 file(s) matched, none with the extension .sas7bdat, .parquet; they are .csv files, a form this register "
       "is not read from"},
      {[&](PipelineConfig& c) { primary_sector(c, d + "/SYSI*.csv"); }, "components.primary_sector.sysi_path",
       "; 1 file(s) matched, none with the extension .sas7bdat; components.primary_sector.source_format = \"csv\" "
       "would read them"},
      // What the setting reads passes (a match of both forms: FilesOfAnotherFormBesideThoseReadForEveryKey).
      {[&](PipelineConfig& c) {
         auto& vnds = c.cohort.vnds.emplace();
         vnds.source_path = d + "/VNDS*.csv";
         vnds.source_format = RegisterSourceFormat::Csv;
       },
       "", ""},
      // An optional pattern that matches nothing stays a skip for its step.
      {[&](PipelineConfig& c) { primary_sector(c, d + "/none*.csv"); }, "", ""},
  };
  for (const auto& c : cases) {
    PipelineConfig pc;
    c.set(pc);
    auto r = validate_input_sources(pc);
    if (c.key.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().key(), c.key);
    const std::string text = r.error().to_string();
    EXPECT_TRUE(text.starts_with("invalid path for " + c.key + ": no matching files for configured='")) << text;
    EXPECT_TRUE(text.ends_with(c.note)) << text;
  }
}

// Every source key walked: a pattern that matches, beside the files its register reads, a file of
// another form with no namesake among them would read the register in part, and is refused naming
// the key, the file and the setting that reads it (or that the register is not read from its form);
// so is one in a folder below the root, where a bare name pattern's reader looks too. A file beside
// its namesake (ASCII case ignored) is the same file in another form, passed over with one warning
// for the key that counts them; so is the second of two forms a register reads side by side (LPR,
// BEF, the covariate registers). AKM, UDDF and MFR read every form: no refusal, their reader names
// what it skips.
TEST(SourceValidation, FilesOfAnotherFormBesideThoseReadForEveryKey) {
  const fs::path dir = scratch_dir("mixed_forms");
  const auto keys = study_config::source_keys();
  // Every key set, each to a folder of its own: `pattern` for the key `mixed` (under the root
  // `root`, when given), else a folder with one file of the key's form (written once the parsed
  // configuration says which form that is).
  const auto config_with = [&](std::string_view mixed, const std::string& pattern, const fs::path& root = {}) {
    std::string toml = "cohort.baseline_years = 0\n";
    if (!root.empty()) toml += "base_paths = ['" + root.string() + "']\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string value = keys[i].key == mixed ? pattern : (dir / "clean" / std::to_string(i) / "*").string();
      toml += std::string(keys[i].key) + " = '" + value + "'\n";
    }
    auto config = study_config::parse_pipeline_config_toml(toml);
    EXPECT_TRUE(config) << config.error().to_string();
    return config.value_or(PipelineConfig{});
  };
  const PipelineConfig plain = config_with("", "");
  const auto forms_of = [&](const study_config::SourceKey& k) {
    const std::string extensions = study_config::reader_forms(k, plain);
    std::vector<std::string> out;
    for (std::string_view f : study_config::split_trimmed(extensions, ",")) out.emplace_back(f);
    return out;
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    write_text(dir / "clean" / std::to_string(i) / ("F2020." + forms_of(keys[i]).front()), "x");
  }
  const auto warning = [](std::string_view key, int n, std::string_view form, std::string_view namesake) {
    return fmt::format(
        "{}: {} matched file(s) of another form (.{}) passed over, each beside a file of the same name "
        "that is read (.{})",
        key, n, form, namesake);
  };
  std::size_t every_form = 0;
  std::size_t side_by_side = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const study_config::SourceKey& k = keys[i];
    SCOPED_TRACE(k.key);
    // A key read as one file (the reference counts) has one file read of each name.
    const bool one_file = k.one_file && k.one_file(plain);
    const auto forms = forms_of(k);
    const std::string read = forms.front();
    const std::string other = read == "csv" ? "sas7bdat" : "txt";
    const std::string n = std::to_string(i);
    const fs::path lost = dir / "lost" / n;
    write_text(lost / ("F2020." + read), "x");
    write_text(lost / ("F2021." + other), "x");
    const fs::path copies = dir / "copies" / n;
    for (const char* name : {"F2020.", "F2021."}) {
      if (!one_file || name == std::string_view("F2020.")) write_text(copies / (name + read), "x");
    }
    write_text(copies / ("f2020." + platform::text::to_ascii_upper(other)), "x");
    if (!one_file) write_text(copies / ("F2021." + other), "x");
    fs::create_directories(copies / "F2022.folder");  // no file of any form
    const fs::path deep = dir / "deep" / n;
    write_text(deep / ("F2020." + read), "x");
    write_text(deep / "a" / "b" / ("F2021." + other), "x");

    LogCapture log;
    const auto refused = validate_input_sources(config_with(k.key, (lost / "F*").string()));
    const auto below = validate_input_sources(config_with(k.key, "F*", deep));
    const auto passed = validate_input_sources(config_with(k.key, (copies / "*").string()));
    ASSERT_TRUE(passed) << passed.error().to_string();
    const std::string copies_warning = warning(k.key, one_file ? 1 : 2, other, read);
    EXPECT_NE(log.text().find(copies_warning), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(copies_warning), log.text().rfind(copies_warning)) << log.text();
    if (forms.size() > 1) {
      // Both forms a register reads, side by side: the first is read, the second passed over.
      ++side_by_side;
      const fs::path both = dir / "both" / n;
      write_text(both / ("F2020." + read), "x");
      write_text(both / "copy" / ("f2020." + forms[1]), "x");
      write_text(both / ("F2021." + forms[1]), "x");
      LogCapture both_log;
      const auto twice = validate_input_sources(config_with(k.key, "F*", both));
      EXPECT_TRUE(twice) << twice.error().to_string();
      // A CSV reader looks only in the root's own folder, where the copy is not.
      if (forms.back() != "csv") {
        EXPECT_NE(both_log.text().find(warning(k.key, 1, forms[1], read)), std::string::npos) << both_log.text();
      } else {
        EXPECT_EQ(both_log.text(), "");
      }
    }
    if (k.every_form) {
      ++every_form;
      EXPECT_TRUE(refused) << refused.error().to_string();
      EXPECT_TRUE(below) << below.error().to_string();
      continue;
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().key(), k.key);
    const std::string text = refused.error().to_string();
    EXPECT_TRUE(text.starts_with("invalid path for " + std::string(k.key) + ": configured='" + (lost / "F*").string() +
                                 "' matched 1 file(s) of another form than the ."))
        << text;
    EXPECT_NE(text.find(" files it reads, without a file of the same name among those: " +
                        (lost / ("F2021." + other)).string() + "; "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("; read in part, the register would lose them: give each file in a form it reads"))
        << text;
    // Below the root: where a reader of data files looks, the file is named; a CSV reader does not
    // look there, nor is it lost to it.
    if (read == "csv") {
      EXPECT_TRUE(below) << below.error().to_string();
    } else {
      ASSERT_FALSE(below);
      EXPECT_NE(below.error().to_string().find("without a file of the same name among those: " +
                                               (deep / "a" / "b" / ("F2021." + other)).string() + "; "),
                std::string::npos)
          << below.error().to_string();
    }
  }
  EXPECT_EQ(every_form, 3u);
  EXPECT_EQ(side_by_side, 17u);  // the population tables, BEF, the seven of LPR, AKM, UDDF and MFR

  // What the message says of the files: the setting that reads them, or that the register is not
  // read from their form.
  const auto index = [&](std::string_view key) {
    return std::to_string(study_config::find_source_key(key) - keys.data());
  };
  const auto refusal = [&](std::string_view key, std::string_view name) {
    const fs::path folder = dir / "named" / index(key);
    write_text(folder / "F2020.sas7bdat", "x");
    write_text(folder / name, "x");
    return validate_input_sources(config_with(key, (folder / "F*").string())).error().to_string();
  };
  EXPECT_TRUE(refusal("cohort.vnds.source_path", "F2021.csv")
                  .ends_with("F2021.csv; cohort.vnds.source_format = \"csv\" would read them; read in part, the "
                             "register would lose them: give each file in a form it reads"));
  EXPECT_TRUE(refusal("components.lpr.lpr2_admissions_path", "F2021.csv")
                  .ends_with("F2021.csv; they are .csv files, a form this register is not read from; read in part, "
                             "the register would lose them: give each file in a form it reads"));
}

namespace {

// A configuration (`head`, then every source key) that sets `key` to `value` and every other source
// key to a folder of its own below `clean` holding one file of its reader's form under it.
PipelineConfig every_key_config(const fs::path& clean, std::string_view key, const std::string& value,
                                const std::string& head = "") {
  const auto keys = study_config::source_keys();
  std::string toml = "cohort.baseline_years = 0\n" + head;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string v = keys[i].key == key ? value : (clean / std::to_string(i) / "*").string();
    toml += fmt::format("{} = '{}'\n", keys[i].key, v);
  }
  auto config = study_config::parse_pipeline_config_toml(toml);
  EXPECT_TRUE(config) << config.error().to_string();
  if (!config) return PipelineConfig{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].key == key) continue;
    const std::string forms = study_config::reader_forms(keys[i], *config);
    const fs::path file =
        clean / std::to_string(i) / ("F2020." + std::string(study_config::split_trimmed(forms, ",").front()));
    if (!fs::exists(file)) write_text(file, "x");
  }
  return *config;
}

}  // namespace

// A format setting of one form reads that form, for every register with one, those whose reader
// takes every form (AKM, UDDF) among them: over a folder holding each year in the form the setting
// names and in another, that form is read and the others are passed over with their count, in one
// warning for the key. A reader of every form reads one year in the setting's form beside ten in
// another, that year's twin passed over. A key read as one file has one year.
TEST(SourceValidation, AFormatSettingReadsItsFormForEveryRegister) {
  const fs::path dir = scratch_dir("format_settings");
  std::size_t walked = 0;
  for (const study_config::SourceKey& k : study_config::source_keys()) {
    for (const std::string_view form : k.formats) {
      SCOPED_TRACE(fmt::format("{} = \"{}\"", k.format_key, form));
      const fs::path at = dir / std::to_string(walked++);
      const std::string head = fmt::format("{} = '{}'\n", k.format_key, form);
      const std::string other = form == "sas7bdat" ? "csv" : "sas7bdat";
      const PipelineConfig twins = every_key_config(dir / "clean", k.key, (at / "twins" / "F*").string(), head);
      const bool one_file = k.one_file && k.one_file(twins);
      const int first_year = one_file ? 2021 : 2012;
      for (int year = first_year; year <= 2021; ++year) {
        for (const std::string_view f : {form, std::string_view(other)}) {
          write_text(at / "twins" / fmt::format("F{}.{}", year, f), "x");
        }
      }
      const auto passed_over = [&](int n) {
        return fmt::format(
            "{}: {} matched file(s) of another form (.{}) passed over, each beside a file of the same name that is "
            "read (.{})",
            k.key, n, other, form);
      };
      {
        LogCapture log;
        const auto r = validate_input_sources(twins);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_NE(log.text().find(passed_over(2022 - first_year)), std::string::npos) << log.text();
      }
      if (!k.every_form) continue;
      for (int year = 2012; year <= 2021; ++year) write_text(at / "ten" / fmt::format("F{}.{}", year, other), "x");
      write_text(at / "ten" / fmt::format("F2021.{}", form), "x");
      LogCapture log;
      const auto r = validate_input_sources(every_key_config(dir / "clean", k.key, (at / "ten" / "F*").string(), head));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_NE(log.text().find(passed_over(1)), std::string::npos) << log.text();
    }
  }
  EXPECT_EQ(walked, 25u);
}

// The input check finds every register key's files as its reader does (study_config::
// source_key_files, which the readers call): a path relative to the roots of base_paths names the
// file below a root, never the file of that path below the working folder, which it names without
// roots; below a relative base_path, once. The reader opens the file the check saw, and a file the
// check did not see is never read.
TEST(SourceValidation, EveryRegisterKeyIsCheckedWhereItsReaderLooks) {
  const fs::path dir = fs::absolute(scratch_dir("checked_where_read"));
  const fs::path root = dir / "root";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const InDir in_work(work);
  const auto keys = study_config::source_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const study_config::SourceKey& k = keys[i];
    SCOPED_TRACE(k.key);
    const std::string n = std::to_string(i);
    const auto with = [&](const std::string& value, const std::vector<std::string>& base_paths,
                          std::optional<std::string> base_path = std::nullopt) {
      PipelineConfig c = every_key_config(dir / "clean", k.key, value);
      c.base_paths = base_paths;
      c.base_path = std::move(base_path);
      return study_config::resolve_pipeline_config(c);
    };
    const std::string form(study_config::split_trimmed(study_config::reader_forms(k, with("x", {})), ",").front());
    const std::string below_root = "r" + n + "/F2020." + form;
    const std::string below_work = "w" + n + "/F2020." + form;
    write_text(root / below_root, "x");
    write_text(work / below_work, "x");
    write_text(work / below_root, "x");  // the same path below the working folder: not the file read

    // With base_paths: the file below the root.
    const PipelineConfig rooted = with(below_root, {root.string()});
    const auto checked = validate_input_sources(rooted);
    EXPECT_TRUE(checked) << checked.error().to_string();
    auto files = study_config::source_key_files(rooted, k);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->read, std::vector<std::string>{(root / below_root).string()});

    // A file only below the working folder is refused with base_paths, and the reader finds none.
    const PipelineConfig elsewhere = with(below_work, {root.string()});
    const auto refused = validate_input_sources(elsewhere);
    if (k.validated) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().key(), k.key);
      EXPECT_NE(refused.error().to_string().find("no matching files"), std::string::npos)
          << refused.error().to_string();
    }
    files = study_config::source_key_files(elsewhere, k);
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->read.empty());

    // Without roots: the working folder's file.
    const PipelineConfig unrooted = with(below_work, {});
    const auto plain = validate_input_sources(unrooted);
    EXPECT_TRUE(plain) << plain.error().to_string();
    files = study_config::source_key_files(unrooted, k);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->read, std::vector<std::string>{below_work});

    // Below a relative base_path, placed once against the working folder.
    write_text(work / "base" / below_work, "x");
    const PipelineConfig based = with(below_work, {}, "base");
    const auto below_base = validate_input_sources(based);
    EXPECT_TRUE(below_base) << below_base.error().to_string();
    files = study_config::source_key_files(based, k);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->read, std::vector<std::string>{(fs::current_path() / "base" / below_work).string()});
  }
}

// The hospital-drug step reads a CSV register (and a CSV lookup) as one file, found as every
// register's files are: below the roots, a pattern or list naming that one file. A path list naming
// several is refused naming them; which one the step would read is no guess to make.
TEST(SourceValidation, CsvHospitalDrugFilesAreOneFileFoundBelowTheRoots) {
  const fs::path dir = scratch_dir("hospital_drugs_csv");
  write_text(dir / "drugs" / "INDBERETNINGMEDPRIS.csv", "x");
  write_text(dir / "drugs" / "INDBERETNINGMEDPRIS_2.csv", "x");
  write_text(dir / "drugs" / "LAEGEMIDDEL.csv", "x");
  const std::string d = (dir / "drugs").string();
  const auto config = [&](std::string source, std::optional<std::string> lookup,
                          std::optional<study_config::RegisterSourceFormat> lookup_format) {
    PipelineConfig c;
    c.components.hospital_drugs = study_config::HospitalDrugsComponentConfig{};
    auto& h = *c.components.hospital_drugs;
    h.source_format = study_config::RegisterSourceFormat::Csv;
    h.source_path = std::move(source);
    h.lookup_path = std::move(lookup);
    h.lookup_format = lookup_format;
    c.base_paths = std::vector<std::string>{d};
    return c;
  };

  struct Case {
    std::string source;
    std::optional<std::string> lookup;
    std::optional<study_config::RegisterSourceFormat> lookup_format;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      // Without lookup_format the lookup is read as CSV, like the register.
      {d + "/INDBERETNINGMEDPRIS.csv", d + "/LAEGEMIDDEL.csv", std::nullopt, ""},
      // Below the root, as every register's files: the file the step opens.
      {"INDBERETNINGMEDPRIS.csv", "LAEGEMIDDEL.csv", std::nullopt, ""},
      {"INDBERETNINGMEDPRIS.c*", "LAEGEMIDDEL.csv;LAEGEMIDDEL.csv", std::nullopt, ""},
      {"INDBERETNINGMEDPRIS*.csv", std::nullopt, std::nullopt,
       "invalid path for components.hospital_drugs.source_path: configured='INDBERETNINGMEDPRIS*.csv' names 2 files, "
       "roots=" +
           d + ": " + d + "/INDBERETNINGMEDPRIS.csv, " + d +
           "/INDBERETNINGMEDPRIS_2.csv; its step reads one file: name that one"},
      {"INDBERETNINGMEDPRIS.csv", "LAEGEMIDDEL.csv;INDBERETNINGMEDPRIS.csv", std::nullopt,
       "invalid path for components.hospital_drugs.lookup_path: configured='LAEGEMIDDEL.csv;INDBERETNINGMEDPRIS.csv' "
       "names 2 files"},
      // A SAS7BDAT lookup beside a CSV register reads the SAS7BDAT files of its list.
      {"INDBERETNINGMEDPRIS.csv", "LAEGEMIDDEL.csv", study_config::RegisterSourceFormat::Sas7bdat,
       "invalid path for components.hospital_drugs.lookup_path: no matching files for configured='"},
  };
  for (const auto& c : cases) {
    auto r = validate_input_sources(config(c.source, c.lookup, c.lookup_format));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.source << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
  }
}

TEST(SourceValidation, FirstBadKeyStopsTheRun) {
  PipelineConfig c;
  c.population_files = study_config::PopulationFilesConfig{};
  c.population_files->population1 = "/no/such/dir/*.sas7bdat";
  c.cohort.bef = study_config::BefConfig{};
  c.cohort.bef->source_path = "/no/such/bef/*.sas7bdat";
  auto r = validate_input_sources(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key(), "population_files.population1");
  c.population_files.reset();
  r = validate_input_sources(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key(), "cohort.bef.source_path");
  c.cohort.bef.reset();
  EXPECT_TRUE(validate_input_sources(c));
}

TEST(SourceValidation, ABlankPathOrASpecialFileIsRefusedNamingTheKey) {
  const fs::path dir = scratch_dir("sources_refused");
  write_text(dir / "BEF2020.sas7bdat", "x");
  ASSERT_EQ(::mkfifo((dir / "BEF2021.sas7bdat").c_str(), 0600), 0);
  write_text(dir / "MFR2020.csv", "x");
  ASSERT_EQ(::mkfifo((dir / "MFR2021.csv").c_str(), 0600), 0);
  write_text(dir / "LMDB2020.sas7bdat", "x");
  fs::create_directories(dir / "LMDB2099.sas7bdat");
  const std::string d = dir.string();
  struct Case {
    std::function<void(PipelineConfig&)> set;
    std::string error;
  };
  const Case cases[] = {
      // A present key that is blank, whatever section, never drops its register silently.
      {[](PipelineConfig& c) { c.components.prescriptions.emplace().source_path = "  "; },
       "invalid config for components.prescriptions.source_path: the path is blank"},
      {[](PipelineConfig& c) {
         c.components.lpr.emplace();
         c.components.lpr->lpr3_kontakter_path = "";
       },
       "invalid config for components.lpr.lpr2_admissions_path: the path is blank"},
      {[](PipelineConfig& c) { c.cohort.mfr.emplace().source_path = " "; },
       "invalid config for cohort.mfr.source_path: the path is blank"},
      // A FIFO matched by a pattern, in a key checked before the run and in one read later.
      {[&](PipelineConfig& c) { c.cohort.bef.emplace().source_path = d + "/BEF*.sas7bdat"; },
       "invalid path for cohort.bef.source_path: '" + d +
           "/BEF2021.sas7bdat' is a FIFO (named pipe); a register "
           "file must be a regular file"},
      {[&](PipelineConfig& c) {
         auto& mfr = c.cohort.mfr.emplace();
         mfr.source_path = d + "/MFR*.csv";
         mfr.source_format = study_config::BackgroundRegisterSourceFormat::Csv;
       },
       "invalid path for cohort.mfr.source_path: '" + d + "/MFR2021.csv' is a FIFO (named pipe)"},
      // A folder named like a register file is no file of the register.
      {[&](PipelineConfig& c) { c.components.prescriptions.emplace().source_path = d + "/LMDB*.sas7bdat"; },
       "invalid path for components.prescriptions.source_path: '" + d +
           "/LMDB2099.sas7bdat' is a folder; a register file must be a regular file"},
  };
  for (const auto& c : cases) {
    PipelineConfig pc;
    c.set(pc);
    auto r = validate_input_sources(pc);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
  }
}

TEST(SourceValidation, StudyYearWarnings) {
  study_config::StudyConfig study;
  study_config::CohortConfig cohort;
  study.data_start_year = 2000;
  EXPECT_EQ(warn_file_year_window(study, cohort),
            std::vector<std::string>{"baseline_years is set but baseline_start_year is not; file filtering uses "
                                     "data_start_year and may drop baseline history"});
  cohort.baseline_years = 0;
  EXPECT_TRUE(warn_file_year_window(study, cohort).empty());
  study.baseline_start_year = 1995;
  study.data_end_year = 2020;
  study.followup_end_year = 2022;
  EXPECT_EQ(warn_file_year_window(study, cohort),
            (std::vector<std::string>{"baseline_start_year (1995) is earlier than data_start_year (2000); file "
                                      "filtering will expand to include baseline history",
                                      "followup_end_year (2022) is later than data_end_year (2020); file filtering "
                                      "will expand to include follow-up years"}));
  study.baseline_start_year = 2000;
  study.followup_end_year = 2020;
  EXPECT_TRUE(warn_file_year_window(study, cohort).empty());
}

TEST(ReleaseFolder, BaseDirectoryAndRules) {
  struct BaseCase {
    const char* stage;
    const char* base;
  };
  for (const BaseCase c :
       {BaseCase{"run1/prematch", "run1"}, BaseCase{"run1/analysis_outputs", "run1"}, BaseCase{"run1/out", "run1/out"},
        BaseCase{"run1/Prematch", "run1/Prematch"}, BaseCase{"prematch", ""}, BaseCase{"/prematch", "/"}}) {
    EXPECT_EQ(export_base_dir(c.stage), fs::path(c.base)) << c.stage;
  }
  struct Case {
    const char* stage;
    const char* configured;
    std::string result;  // the folder, or the message
  };
  const std::string absolute = "must not be absolute and must not contain '..'";
  const Case cases[] = {
      {"run1/prematch", "handoff/dst", "run1/handoff/dst"},
      {"run1/out", "handoff/dst", "run1/out/handoff/dst"},
      {"run1/out", "  ", "must be a non-empty relative path inside output_dir"},
      {"run1/out", ".", "must not resolve to output_dir itself"},
      {"run1/out", "./", "must not resolve to output_dir itself"},
      {"run1/out", "./x", "run1/out/./x"},
      {"run1/out", "a/../b", absolute},
      {"run1/out", "/abs", absolute},
      {"analysis", "rel", "rel"},
      // The reset empties "ready" and "review" of the folder: never a stage or layout directory.
      {"run1/out", "core", "must not be a stage or layout directory of the outputs: run1/out/core"},
      {"run1/out", "./Diagnostics/", "must not be a stage or layout directory of the outputs: run1/out/./Diagnostics/"},
      {"run1/prematch", "analysis", "must not be a stage or layout directory of the outputs: run1/analysis"},
      {"run1/prematch", "prematch/exports",
       "must not be a stage or layout directory of the outputs: run1/prematch/exports"},
      {"run1/prematch", "prematch/handoff", "run1/prematch/handoff"},
      {"run1/out", "core/dst", "run1/out/core/dst"},
      {"run1/out", "..", absolute},
  };
  for (const auto& c : cases) {
    auto r = validate_dst_export_output_dir(c.stage, c.configured);
    if (r) {
      EXPECT_EQ(*r, fs::path(c.result)) << c.configured;
    } else {
      EXPECT_EQ(r.error().to_string(), "invalid config for dst_export.output_dir: " + c.result) << c.configured;
    }
  }
}

TEST(ReleaseFolder, ScreeningStartsOnlyAfterTheFolderCheck) {
  PipelineConfig c;
  c.report.dst_export.enabled = false;
  c.report.dst_export.output_dir = " ";
  int calls = 0;
  std::filesystem::path seen_base, seen_check;
  ScreenExportOutputs screen =
      [&](const fs::path& base, std::span<const fs::path>, const fs::path& check, const study_config::DstExportConfig&,
          const ScreeningContext&) -> std::expected<std::optional<ExportScreeningSummary>, ExportCheckError> {
    ++calls;
    seen_base = base;
    seen_check = check;
    return ExportScreeningSummary{};
  };
  auto blank = write_dst_export_check(c, "run1/prematch", screen);
  ASSERT_FALSE(blank);  // even with the export disabled
  EXPECT_EQ(calls, 0);
  // Disabled: no screening, and an earlier check table goes.
  const fs::path stage = scratch_dir("release_off") / "prematch";
  write_text(stage / "diagnostics/dst_export_check.csv", "earlier");
  c.report.dst_export.output_dir = "handoff/dst";
  ASSERT_TRUE(write_dst_export_check(c, stage, screen));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(stage / "diagnostics/dst_export_check.csv"));
  c.report.dst_export.enabled = true;
  ASSERT_TRUE(write_dst_export_check(c, "run1/prematch", screen));
  EXPECT_EQ(seen_base, fs::path("run1"));
  EXPECT_EQ(seen_check, fs::path("run1/prematch/diagnostics/dst_export_check.csv"));

  struct Mapping {
    ExportCheckError error;
    std::string text;
  };
  const Mapping mappings[] = {
      {{ExportCheckError::Kind::Io, "", "failed to write x.csv: disk full"}, "failed to write x.csv: disk full"},
      {{ExportCheckError::Kind::Json, "", "json"}, "json"},
      {{ExportCheckError::Kind::Csv, "", "csv"}, "csv"},
      {{ExportCheckError::Kind::InvalidConfig, "k", "m"}, "invalid config for k: m"},
      {{ExportCheckError::Kind::InvalidPath, "k", "m"}, "invalid path for k: m"},
  };
  for (const auto& m : mappings) {
    ScreenExportOutputs failing =
        [&](const fs::path&, std::span<const fs::path>, const fs::path&, const study_config::DstExportConfig&,
            const ScreeningContext&) -> std::expected<std::optional<ExportScreeningSummary>, ExportCheckError> {
      return std::unexpected(m.error);
    };
    auto r = write_dst_export_check(c, "run1/prematch", failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), m.text);
  }
}

TEST(OutputFolderOverlap, OutputFoldersThatHoldTheRegistersAreRefused) {
  const fs::path proj = scratch_dir("overlap") / "proj";
  write_text(proj / "registers" / "sas" / "BEF2020.sas7bdat", "x");
  write_text(proj / "registers" / "sas" / "LMDB2020.sas7bdat", "x");
  write_text(proj / "registers" / "README.txt", "x");
  fs::create_directory_symlink(proj / "registers", proj / "linked");
  PipelineConfig c;
  c.cohort.bef = study_config::BefConfig{};
  c.cohort.bef->source_path = (proj / "registers/sas/BEF*.sas7bdat").string();
  const auto refusal = [](const fs::path& folder, const fs::path& input) {
    return "Output folder " + folder.string() + " holds input files (" + input.string() +
           "); choose a folder of its own";
  };
  const fs::path bef = proj / "registers/sas/BEF2020.sas7bdat";
  struct Case {
    fs::path folder;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {proj / "registers/sas", refusal(proj / "registers/sas", bef)},  // the register folder itself
      {proj / "registers/sas/", refusal(proj / "registers/sas/", bef)},
      {proj, refusal(proj, bef)},                        // a folder above the registers
      {proj / "linked", refusal(proj / "linked", bef)},  // the same folder through a link
      {proj / "registers/sas/out", std::nullopt},        // an output folder inside the input folder
      {proj / "outputs", std::nullopt},
  };
  for (const auto& x : cases) {
    const std::vector<fs::path> folders = {proj / "elsewhere", x.folder};
    EXPECT_EQ(output_folder_input_overlap(c, folders), x.refused) << x.folder;
  }

  // A root is an input folder whatever the sources name.
  c.base_path = (proj / "registers").string();
  c.cohort.bef->source_path = "sas/LMDB*.sas7bdat";
  const std::vector<fs::path> root_itself = {proj / "registers"};
  EXPECT_EQ(output_folder_input_overlap(c, root_itself), refusal(proj / "registers", proj / "registers"));
  const std::vector<fs::path> above_root = {proj};
  EXPECT_EQ(output_folder_input_overlap(c, above_root), refusal(proj, proj / "registers"));
  const std::vector<fs::path> relative_source = {proj / "registers/sas"};
  EXPECT_EQ(output_folder_input_overlap(c, relative_source),
            refusal(proj / "registers/sas", proj / "registers/sas/LMDB2020.sas7bdat"));
}

// An output or release folder inside a folder the delivery is read from is refused by its key:
// the program would write into the delivery.
TEST(OutputFolderOverlap, OutputFoldersInsideARegisterFolderAreRefusedByTheirKey) {
  const fs::path proj = scratch_dir("inside_registers") / "proj";
  write_text(proj / "registers/sas/BEF2020.sas7bdat", "x");
  write_text(proj / "root/lmdb/LMDB2020.sas7bdat", "x");
  fs::create_directory_symlink(proj / "registers", proj / "linked");
  PipelineConfig c;
  c.base_path = (proj / "root").string();
  c.cohort.bef = study_config::BefConfig{};
  c.cohort.bef->source_path = (proj / "registers/sas/BEF*.sas7bdat").string();
  const auto refusal = [](std::string_view key, const fs::path& folder, const fs::path& registers) {
    return "invalid config for " + std::string(key) + ": output folder " + folder.string() +
           " lies inside the register folder " + registers.string() +
           "; the program writes nothing into the delivery, choose a folder outside it";
  };
  struct Case {
    fs::path folder;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {proj / "registers/sas/out/prematch",
       refusal("report.output_dir", proj / "registers/sas/out/prematch", proj / "registers/sas")},
      {proj / "linked/sas/out",  // the same place through a link
       refusal("report.output_dir", proj / "linked/sas/out", proj / "registers/sas")},
      {proj / "root/out", refusal("report.output_dir", proj / "root/out", proj / "root")},  // below a root
      {proj / "registers/out", std::nullopt},  // beside the register files' folder
      {proj / "outputs/prematch", std::nullopt},
  };
  for (const auto& x : cases) {
    const NamedOutputFolder folders[] = {{x.folder, "report.output_dir"}};
    EXPECT_EQ(output_folder_inside_inputs(c, folders), x.refused) << x.folder;
  }
  // The release folder is named by its own key.
  const NamedOutputFolder release[] = {{proj / "outputs/prematch", "report.output_dir"},
                                       {proj / "root/dst", "report.dst_export.output_dir"}};
  EXPECT_EQ(output_folder_inside_inputs(c, release),
            refusal("report.dst_export.output_dir", proj / "root/dst", proj / "root"));
}

// A pattern's match that leads to no file is refused by name, never passed over; a name that is
// not UTF-8 is matched by its bytes like any other.
TEST(SourceValidation, ALinkToNoFileIsRefusedNamingItAndNamesOfAnyBytesMatch) {
  const fs::path dir = scratch_dir("sources_links");
  const std::string d = dir.string();
  write_text(dir / "lmdb/LMDB2019.sas7bdat", "x");
  fs::create_symlink(dir / "lmdb/gone.sas7bdat", dir / "lmdb/LMDB2020.sas7bdat");
  fs::create_symlink(dir / "lmdb/LMDB2022.sas7bdat", dir / "lmdb/LMDB2021.sas7bdat");
  fs::create_symlink(dir / "lmdb/LMDB2021.sas7bdat", dir / "lmdb/LMDB2022.sas7bdat");
  struct Case {
    std::string pattern;
    std::optional<std::string> error;
  };
  const std::string dangling = "'" + d + "/lmdb/LMDB2020.sas7bdat' is a symbolic link that leads to no file";
  const std::string loop = "'" + d + "/lmdb/LMDB2021.sas7bdat' is a symbolic link that leads to no file";
  const Case cases[] = {
      {d + "/lmdb/LMDB*.sas7bdat", dangling},  // the first of the three, by name
      {d + "/lmdb/LMDB2021.sas7bdat", loop},
      {d + "/lmdb/LMDB2019.sas7bdat", std::nullopt},
  };
  for (const Case& c : cases) {
    PipelineConfig pc;
    pc.components.prescriptions.emplace().source_path = c.pattern;
    auto r = validate_input_sources(pc);
    if (!c.error) {
      EXPECT_TRUE(r) << c.pattern << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().to_string().rfind("invalid path for components.prescriptions.source_path: " + *c.error, 0), 0u)
        << r.error().to_string();
  }

  // A bare pattern searched below the roots finds a name that is not UTF-8.
  const fs::path root = dir / "root";
  write_text(root / "bef/BEF2019.sas7bdat", "x");
  write_text(root /
                 "bef/BEF\xff"
                 "2016.sas7bdat",
             "x");
  const std::string roots[] = {root.string()};
  auto found = study_config::expand_input_patterns(roots, "BEF*.sas7bdat");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
}

// A configuration that can never work is refused before any stage, naming the key: each case
// changes one setting of an otherwise working configuration.
TEST(RefusedSettings, EachNamesItsKey) {
  const fs::path dir = scratch_dir("refused_settings");
  write_text(dir / "registers" / "BEF2020.sas7bdat", "x");
  const std::string d = dir.string();
  const fs::path stage = dir / "out" / "prematch";
  const auto plots = [](PipelineConfig& c, std::string template_path) -> study_config::TypstConfig& {
    auto& t = c.report.typst.emplace();
    t.enabled = true;
    t.template_path = std::move(template_path);
    return t;
  };
  const auto plot_path = [&](std::string path) {
    return [&, path](PipelineConfig& c) { plots(c, "plots.typ").output_path = path; };
  };
  const std::string control =
      ": path contains control characters (likely from unescaped backslashes in TOML). Use single quotes or "
      "forward slashes.";
  const std::string pdf = "invalid config for report.typst.output_path: ";
  struct Case {
    const char* what;
    std::function<void(PipelineConfig&)> set;
    std::optional<std::string> refusal;
    fs::path stage_dir = {};
  };
  const std::vector<Case> cases = {
      {"as configured", [](PipelineConfig&) {}, std::nullopt},
      {"a bound", [](PipelineConfig& c) { c.models.cv_folds = 0; },
       "invalid config for models.cv_folds: must be at least 2, got 0; cross-validation fits each model on all "
       "folds but one"},
      // The list resolver would take the line break for a separator and write into "out;x".
      {"newline in the analysis folder", [](PipelineConfig& c) { c.analysis.emplace().output_dir = "out\nx"; },
       "invalid path for analysis.output_dir" + control},
      {"tab in the analysis input", [](PipelineConfig& c) { c.analysis.emplace().input_dir = "C:\\data\tin"; },
       "invalid path for analysis.input_dir" + control},
      {"newline in a root",
       [](PipelineConfig& c) {
         c.base_paths = {"/data", "/more\n"};
       },
       "invalid path for base_paths" + control},
      {"newline in a font folder", [&](PipelineConfig& c) { plots(c, "plots.typ").font_paths = {"fonts\r"}; },
       "invalid path for report.typst.font_paths" + control},
      {"plots inside the stage folder", plot_path("exports/../plots/descriptive.pdf"), std::nullopt},
      // The compiler cannot write its document over a folder.
      {"plots onto a layout folder", plot_path("exports"),
       pdf + "must name a file, not the folder exports, got 'exports'"},
      {"plots onto a folder that is there", plot_path("plots_folder"),
       pdf + "must name a file, not the folder plots_folder, got 'plots_folder'"},
      {"plots onto a register file",
       [&](PipelineConfig& c) {
         c.cohort.bef.emplace().source_path = d + "/registers/BEF*.sas7bdat";
         plots(c, "plots.typ").output_path = d + "/registers/BEF2020.sas7bdat";
       },
       pdf + "'" + d + "/registers/BEF2020.sas7bdat' lies inside the register folder " + d +
           "/registers; the program writes nothing into the delivery, name a file inside the stage folder"},
      {"plots at an absolute path", plot_path("/tmp/plots.pdf"),
       pdf + "must be a path relative to the stage folder, not an absolute path, got '/tmp/plots.pdf'"},
      {"plots above the stage folder", plot_path("exports/../../plots.pdf"),
       pdf + "must name a file inside the stage folder " + stage.string() + ", got 'exports/../../plots.pdf'"},
      {"plots as the folder itself", plot_path("exports/.."),
       pdf + "must name a file inside the stage folder " + stage.string() + ", got 'exports/..'"},
      {"plots without a name", plot_path(" "), pdf + "must name a file inside the stage folder, got ''"},
      {"plots over a hand-off table", plot_path("core/cohort_analysis.arrow"),
       pdf + "must not take the place of the stage's own file cohort_analysis.arrow, got 'core/cohort_analysis.arrow'"},
      {"plots over the stage manifest", plot_path("prematch_manifest.json"),
       pdf + "must not take the place of the stage's own file prematch_manifest.json, got 'prematch_manifest.json'"},
      {"plots into the release folder", plot_path("handoff/dst/ready/plots.pdf"),
       pdf + "must not lie inside the release folder " + (dir / "out/handoff/dst").string() +
           ", which only the release screening fills, got 'handoff/dst/ready/plots.pdf'",
       dir / "out"},
      {"plots without the tables they read",
       [&](PipelineConfig& c) {
         c.report.formats = {study_config::ReportFormat::Md};
         plots(c, "config/typst/descriptive_plots.typ");
       },
       "invalid config for report.formats: the Typst plots of report.typst read the descriptive tables, which are "
       "written only with \"csv\" among the formats; add \"csv\" to report.formats, or name the tables in "
       "report.typst.inputs (annual, components, agebands)"},
      {"plots with their tables named",
       [&](PipelineConfig& c) {
         c.report.formats = {study_config::ReportFormat::Md};
         auto& inputs = plots(c, "config/typst/descriptive_plots.typ").inputs.emplace();
         inputs.annual = inputs.components = inputs.agebands = "tables/t.csv";
       },
       std::nullopt},
      {"a love plot reads no descriptive table",
       [&](PipelineConfig& c) {
         c.report.formats = {study_config::ReportFormat::Md};
         plots(c, "matching_love_plot.typ");
       },
       std::nullopt},
      {"an unknown universe label",
       [](PipelineConfig& c) {
         c.population_files.emplace().universe_populations = {"pop1", " popX "};
       },
       "invalid config for population_files.universe_populations: unknown universe population labels: popX"},
      {"an unknown Table 1 column",
       [](PipelineConfig& c) {
         c.analysis.emplace().table1.categorical_columns = {"sex", "shoe_size"};
       },
       "invalid config for analysis.table1.categorical_columns: unknown Table 1 categorical column 'shoe_size'"},
      {"a categorical Table 1 variable as continuous",
       [](PipelineConfig& c) { c.analysis.emplace().table1.continuous_columns = {"sex"}; },
       "invalid config for analysis.table1.continuous_columns: unknown Table 1 continuous column 'sex'"},
      {"plots with a name beyond the file system's", plot_path("exports/" + std::string(300, 'p') + ".pdf"),
       pdf + (stage / ("exports/" + std::string(300, 'p') + ".pdf")).string() +
           " has a name of 304 bytes; the file system allows at most 255 bytes for a file or folder name: choose a "
           "shorter name"},
      {"contact rule without contact types",
       [](PipelineConfig& c) {
         auto& lpr = c.components.lpr.emplace();
         lpr.lpr3_kontakter_path = "K*.sas7bdat";
         lpr.lpr3_kontakt_path = "KT*.sas7bdat";
         lpr.lpr3_diagnoser_path = "D*.sas7bdat";
         lpr.lpr3_diagnose_path = "DT*.sas7bdat";
         lpr.scd_primary_source = "contact";
         lpr.scd_allow_outpatient = false;
       },
       "invalid config for components.lpr.scd_inpatient_contact_types: inpatient-only SCD classification requires "
       "non-empty scd_inpatient_contact_types (or set scd_allow_outpatient=true)"},
  };
  fs::create_directories(stage / "plots_folder");
  for (const Case& c : cases) {
    PipelineConfig config;
    config.report.dst_export.enabled = true;
    config.report.dst_export.output_dir = "handoff/dst";
    c.set(config);
    EXPECT_EQ(refused_settings(config, c.stage_dir.empty() ? stage : c.stage_dir), c.refusal) << c.what;
  }
}

// Every path key of the configuration, written with a tab in a file that writes them all, is
// refused naming it: the registers' keys as much as the folders' (a Windows path in a
// double-quoted string).
TEST(RefusedSettings, AControlCharacterInAnyPathKeyIsNamed) {
  const fs::path stage = scratch_dir("control_characters") / "out" / "prematch";
  const std::vector<study_config::ConfigPathKey> keys = study_config::config_path_keys();
  ASSERT_GT(keys.size(), 40u);
  for (const study_config::ConfigPathKey& bad : keys) {
    std::string toml = "report.typst.enabled = false\n";
    for (const study_config::ConfigPathKey& k : keys) {
      const std::string value = k.key == bad.key ? "\"C:/data\\tables/x\"" : "\"data/" + k.key + "\"";
      toml += k.key + " = " + (k.list ? "[" + value + "]" : value) + "\n";
    }
    auto config = study_config::parse_pipeline_config_toml(toml);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(refused_settings(*config, stage),
              "invalid path for " + bad.key +
                  ": path contains control characters (likely from unescaped backslashes in TOML). Use single quotes "
                  "or forward slashes.");
  }
}

// A plot PDF inside the other stage's folder, when the stage folders lie inside each other, would
// be that stage's file.
TEST(RefusedSettings, PlotsInsideTheOtherStagesFolder) {
  const fs::path dir = scratch_dir("plots_other_stage");
  const fs::path analysis = dir / "out" / "an";
  const fs::path prematch = analysis / "pm";
  PipelineConfig config;
  auto& typst = config.report.typst.emplace();
  typst.enabled = true;
  typst.template_path = "plots.typ";
  const fs::path tree[] = {prematch, analysis};
  typst.output_path = "pm/exports/descriptive_plots.pdf";
  EXPECT_EQ(refused_settings(config, analysis, tree),
            "invalid config for report.typst.output_path: must not lie inside " + prematch.string() +
                ", the folder of the other stage, whose files are its own, got 'pm/exports/descriptive_plots.pdf'");
  typst.output_path = "pm";
  EXPECT_EQ(refused_settings(config, analysis, tree),
            "invalid config for report.typst.output_path: must not lie inside " + prematch.string() +
                ", the folder of the other stage, whose files are its own, got 'pm'");
  // Its own folder, and the prematch stage's plots inside its own folder, are its own.
  typst.output_path = "exports/plots.pdf";
  EXPECT_EQ(refused_settings(config, analysis, tree), std::nullopt);
  EXPECT_EQ(refused_settings(config, prematch, tree), std::nullopt);
}

// A stage folder or the engine's log file in a release folder of the run, which the screening
// empties and hands over, is refused naming both settings; so is a release folder set below its
// base into a stage folder. The layouts of stage folders without the stage names (the release
// folder inside the stage folder that is its base, or inside the analysis folder above the
// prematch folder) stay.
TEST(ReleaseFolderOverlap, StageFoldersAndReleaseFoldersAreKeptApart) {
  const fs::path dir = scratch_dir("release_overlap");
  const std::string out = (dir / "out").string();
  const auto release = [&](std::string rel) { return (dir / "out/handoff/dst" / rel).string(); };
  const std::string tail =
      ", whose ready/ and review/ the release screening empties and hands over: choose a folder outside it";
  struct Case {
    const char* what;
    fs::path prematch;
    fs::path analysis;
    std::string release_setting = "handoff/dst";
    std::optional<fs::path> log = std::nullopt;
    std::optional<std::string> refusal = std::nullopt;
  };
  const Case cases[] = {
      {"the usual layout", dir / "out/prematch", dir / "out/analysis"},
      {"the release inside a stage folder that is its base", dir / "out/pm", dir / "out/pm/an"},
      {"the analysis above the prematch folder", dir / "out/analysis/prematch", dir / "out/analysis"},
      {"the analysis in ready/", dir / "out/prematch", dir / "out/handoff/dst/ready/analysis", "handoff/dst",
       std::nullopt,
       "invalid config for analysis.output_dir: the stage folder " + release("ready/analysis") +
           " lies inside the release folder " + out +
           "/handoff/dst (report.dst_export.output_dir of the stage folder " + out + "/prematch)" + tail},
      {"the prematch folder in review/", dir / "out/handoff/dst/review/x", dir / "out/analysis", "handoff/dst",
       std::nullopt,
       "invalid config for report.output_dir: the stage folder " + release("review/x") +
           " lies inside the release folder " + out +
           "/handoff/dst (report.dst_export.output_dir of the stage folder " + out + "/analysis)" + tail},
      {"the analysis folder is the release folder", dir / "out/prematch", dir / "out/handoff/dst", "handoff/dst",
       std::nullopt,
       "invalid config for analysis.output_dir: the stage folder " + out + "/handoff/dst is the release folder " + out +
           "/handoff/dst (report.dst_export.output_dir of the stage folder " + out + "/prematch)" + tail},
      {"the log file in ready/", dir / "out/prematch", dir / "out/analysis", "handoff/dst",
       dir / "out/handoff/dst/ready/analysis.log",
       "invalid config for analysis.log_file: the file " + release("ready/analysis.log") +
           " lies inside the release folder " + out +
           "/handoff/dst (report.dst_export.output_dir of the stage folder " + out + "/prematch)" + tail},
      {"the release folder inside the analysis folder", dir / "out/prematch", dir / "out/an", "an/exports/release",
       std::nullopt,
       "invalid config for report.dst_export.output_dir: the release folder " + out +
           "/an/exports/release of the stage folder " + out + "/prematch lies inside the stage folder " + out +
           "/an (analysis.output_dir); the release screening would empty and hand over the stage's own files: choose "
           "a release folder outside it"},
  };
  for (const Case& c : cases) {
    PipelineConfig config;
    config.report.dst_export.output_dir = c.release_setting;
    const NamedOutputFolder stages[] = {{c.prematch, "report.output_dir"}, {c.analysis, "analysis.output_dir"}};
    std::vector<NamedOutputFolder> files;
    if (c.log) files.push_back({*c.log, "analysis.log_file"});
    EXPECT_EQ(release_folder_overlap(config, stages, files), c.refusal) << c.what;
  }
}

// Paths within the file system's limits: a name of more bytes than it allows, or a folder that
// leaves no room below it for the files written there, is refused naming the key.
TEST(ReleaseFolderOverlap, PathsBeyondTheSystemsLimitsAreRefused) {
  const fs::path dir = scratch_dir("path_limits");
  EXPECT_EQ(path_beyond_limits("k", dir / "out", 200), std::nullopt);
  EXPECT_EQ(path_beyond_limits("k", dir / std::string(256, 'a') / "x", 0),
            "invalid config for k: " + (dir / std::string(256, 'a') / "x").string() +
                " has a name of 256 bytes; the file system allows at most 255 bytes for a file or folder name: choose "
                "a shorter name");
  fs::path deep = dir;
  while (deep.native().size() < 4000) deep /= std::string(200, 'b');
  EXPECT_EQ(path_beyond_limits("report.output_dir", deep, 200),
            "invalid config for report.output_dir: " + deep.string() + " is " + std::to_string(deep.native().size()) +
                " bytes long, and what is written below it takes up to 200 bytes more; the system allows at most "
                "4095 bytes for a path: choose a shorter one");
  PipelineConfig config;
  EXPECT_GT(output_folder_room(config),
            std::string("review/analysis/supplemental__table_s3_matched_vs_unmatched_exposed.csv").size());
}
