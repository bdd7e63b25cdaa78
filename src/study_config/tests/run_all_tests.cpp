/*
 * Checks how a run gets its configuration: the text of the built-in preset, the order in which a
 * configuration path is looked up, the preset file written when that lookup finds nothing, and the
 * shortened form in which paths are shown. The preset is checked line by line, as glob patterns
 * against register file names, and through the TOML parser. Lookup tests build their own files in
 * scratch directories. Environment and working directory are process-wide, so the objects that set
 * them must be constructed before the call under test and stay in scope during it.
 */
#include "study_config/run_all.hpp"

#include "path_test_support.hpp"
#include "platform/files/files.hpp"
#include "platform/glob/glob.hpp"
#include "study_config/loader.hpp"
#include "study_config/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>

namespace fs = std::filesystem;
using namespace study_config;
using namespace study_config::testing_support;

namespace {

// Expects text that is empty or ends in a newline. That last newline adds no empty entry, while
// blank lines inside are kept: "a\n\nb\n" gives "a", "" and "b", so an index plus one is the line
// number in the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The preset's variables unset for the scope of a test.
struct CleanPresetEnv {
  // The preset reads these variables when it is built, so values set on the machine running the
  // tests would otherwise change the expected paths.
  EnvVar a{"VARNAK_POPC_ROOT", nullptr};
  EnvVar b{"VARNAK_EXTERNAL_ROOT", nullptr};
  EnvVar c{"VARNAK_PREMATCH_OUTPUT_DIR", nullptr};
  EnvVar d{"VARNAK_ANALYSIS_OUTPUT_DIR", nullptr};
};

// "table.key" -> the quoted value of every `key = "..."` line of the preset, unescaped.
std::map<std::string, std::string> preset_strings(const std::string& text) {
  // Keyed by table as well as key, because names such as source_path and output_dir recur in
  // several tables. A repeated "table.key" would overwrite the earlier one, so the map's size
  // counts distinct keys.
  std::map<std::string, std::string> out;
  std::string table;
  for (const auto& l : lines_of(text)) {
    if (l.starts_with("[")) {
      // Drops both brackets, so "[cohort.dod]" becomes "cohort.dod". The header must end the line,
      // without a trailing comment.
      table = l.substr(1, l.size() - 2);
      continue;
    }
    // The opening quote is part of the search, which leaves out numbers, booleans and arrays:
    // steps = ["cohort"] has a bracket where the quote would be.
    const std::size_t eq = l.find(" = \"");
    if (eq == std::string::npos) continue;
    std::string v;
    // Starts after the four characters of the separator and stops before the closing quote. For
    // name = "varnak", eq is 4 and the loop takes indexes 8 to 13 of a 15-character line.
    for (std::size_t i = eq + 4; i + 1 < l.size(); ++i) {
      if (l[i] == '\\') ++i;
      v.push_back(l[i]);
    }
    out[table + "." + l.substr(0, eq)] = v;
  }
  return out;
}

}  // namespace

TEST(RunAllPreset, DefaultText) {
  CleanPresetEnv env;
  const std::string text = build_default_preset();
  // Asserted before splitting, since lines_of relies on the final newline.
  ASSERT_TRUE(text.ends_with("\n"));
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 82u);
  // Keys are line numbers counted from 1. Lines not listed here are covered by the total count
  // alone, so adding a line to the preset means renumbering the entries after it.
  const std::map<std::size_t, std::string> expected = {
      {1, "[study]"},
      {2, "name = \"varnak\""},
      {3, ""},
      {4, "base_paths = ["},
      {5, "  \"E:/rawdata/604391/Grunddata/202505/POPC\","},
      {6, "  \"E:/rawdata/604391/Eksterne data/202505\","},
      {7, "]"},
      {10, "cohort_source = \"build\""},
      {11, "steps = [\"cohort\"]"},
      {19,
       "source_path = \"E:/rawdata/604391/Grunddata/202505/POPC/*BEF*.sas7bdat;"
       "E:/rawdata/604391/Eksterne data/202505/*BEF*.sas7bdat\""},
      {23, "immigration_codes = [\"I\"]"},
      {27, "[cohort.dod]"},
      {28,
       "source_path = \"E:/rawdata/604391/Grunddata/202505/POPC/*DOD[!S]*.sas7bdat;"
       "E:/rawdata/604391/Eksterne data/202505/*DOD[!S]*.sas7bdat;"
       "E:/rawdata/604391/Grunddata/202505/POPC/*DOD.sas7bdat;"
       "E:/rawdata/604391/Eksterne data/202505/*DOD.sas7bdat\""},
      {42, "[cohort.mfr]"},
      {45, "[components.lpr]"},
      {53, "scd_primary_source = \"contact\""},
      {58, "atc_levels = [1, 3]"},
      {67, "ssko_qc_only = true"},
      {74, "output_dir = \"E:/workdata/604391/varnak/outputs/prematch\""},
      {75, "formats = [\"csv\", \"md\"]"},
      {79, "output_dir = \"handoff/dst\""},
      {81, "[analysis]"},
      {82, "output_dir = \"E:/workdata/604391/varnak/outputs/analysis\""},
  };
  for (const auto& [n, want] : expected) EXPECT_EQ(lines[n - 1], want) << "line " << n;
  const auto strings = preset_strings(text);
  EXPECT_EQ(strings.size(), 25u);  // name, cohort_source, 19 sources, scd_primary_source, 3 output folders
  EXPECT_TRUE(strings.contains("components.lpr.lpr3_diagnose_path"));
  EXPECT_TRUE(strings.contains("components.primary_sector.sysi_path"));
}

TEST(RunAllPreset, EnvironmentRootsAndOutputs) {
  // Outer blanks are trimmed and the inner backslashes kept. The same root then appears in two
  // forms: escaped in base_paths, with forward slashes in the source patterns.
  EnvVar popc("VARNAK_POPC_ROOT", "  D:\\data\\popc\\  ");
  EnvVar ext("VARNAK_EXTERNAL_ROOT", " \t ");  // blank: the default
  EnvVar pre("VARNAK_PREMATCH_OUTPUT_DIR", "out \"quoted\"\\pre");
  EnvVar ana("VARNAK_ANALYSIS_OUTPUT_DIR", " out/analysis ");
  const auto lines = lines_of(build_default_preset());
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines[4], "  \"D:\\\\data\\\\popc\\\\\",");
  EXPECT_EQ(lines[5], "  \"E:/rawdata/604391/Eksterne data/202505\",");
  // Forward slashes in the pairs; the trailing separator of the root gives a doubled one.
  EXPECT_EQ(lines[18],
            "source_path = \"D:/data/popc//*BEF*.sas7bdat;E:/rawdata/604391/Eksterne data/202505/*BEF*.sas7bdat\"");
  // An output folder keeps its backslashes, unlike a source pattern; the quotes and the backslash
  // are escaped for TOML.
  EXPECT_EQ(lines[73], "output_dir = \"out \\\"quoted\\\"\\\\pre\"");
  EXPECT_EQ(lines[81], "output_dir = \"out/analysis\"");
  EXPECT_EQ(build_root_pattern_pair("a\\b", "c/", "x\\*.y"), "a/b/x/*.y;c//x/*.y");
}

// Tries every register's patterns on every register's file names. The delicate cases are names
// that begin alike: DOD and DODSAARS, KONTAKT and KONTAKTER, DIAGNOSE and DIAGNOSER. DOD needs two
// patterns per root: *DOD[!S]*.sas7bdat takes DOD2019 and refuses DODSAARS2019, but in
// DOD.sas7bdat the [!S] would use up the dot that the extension needs, so *DOD.sas7bdat covers
// that name.
TEST(RunAllPreset, EachRegisterPatternTakesOnlyItsOwnFiles) {
  CleanPresetEnv env;
  const auto strings = preset_strings(build_default_preset());
  // Register -> its key and typical file names on the server.
  struct Register {
    const char* key;
    std::vector<const char*> files;
  };
  const Register registers[] = {
      {"cohort.bef.source_path", {"BEF201912.sas7bdat", "BEF.sas7bdat"}},
      {"cohort.vnds.source_path", {"VNDS2019.sas7bdat"}},
      {"cohort.dod.source_path", {"DOD2019.sas7bdat", "DOD.sas7bdat", "T_DOD_2020.sas7bdat"}},
      {"cohort.dodsaars.source_path", {"DODSAARS2019.sas7bdat", "DODSAARS.sas7bdat"}},
      {"cohort.dodsaasg.source_path", {"DODSAASG2019.sas7bdat", "DODSAASG.sas7bdat"}},
      {"cohort.akm.source_path", {"AKM2019.sas7bdat"}},
      {"cohort.uddf.source_path", {"UDDF202009.sas7bdat"}},
      {"cohort.mfr.source_path", {"MFR2019.sas7bdat"}},
      {"components.lpr.lpr2_admissions_path", {"LPR_ADM2015.sas7bdat"}},
      {"components.lpr.lpr2_visits_path", {"LPR_BES2015.sas7bdat"}},
      {"components.lpr.lpr2_diagnoses_path", {"LPR_DIAG2015.sas7bdat"}},
      {"components.lpr.lpr3_kontakter_path", {"KONTAKTER.sas7bdat", "KONTAKTER2020.sas7bdat"}},
      {"components.lpr.lpr3_kontakt_path", {"KONTAKT.sas7bdat", "KONTAKT2020.sas7bdat"}},
      {"components.lpr.lpr3_diagnoser_path", {"DIAGNOSER.sas7bdat", "DIAGNOSER2020.sas7bdat"}},
      {"components.lpr.lpr3_diagnose_path", {"DIAGNOSE.sas7bdat", "DIAGNOSE_2020.sas7bdat"}},
      {"components.prescriptions.source_path", {"LMDB2019.sas7bdat"}},
      {"components.hospital_drugs.source_path", {"INDBERETNINGMEDPRIS2019.sas7bdat"}},
      {"components.primary_sector.sssy_path", {"SSSY2019.sas7bdat"}},
      {"components.primary_sector.sysi_path", {"SYSI2019.sas7bdat"}},
  };
  // Must equal the default first root, which is why the variables are unset above. The patterns
  // under the second root cannot match files placed here.
  const std::string root = "E:/rawdata/604391/Grunddata/202505/POPC/";
  for (const auto& reg : registers) {
    ASSERT_TRUE(strings.contains(reg.key)) << reg.key;
    std::vector<platform::glob::Pattern> patterns;
    for (const auto entry : split_path_spec(strings.at(reg.key))) {
      auto p = platform::glob::Pattern::compile(entry);
      ASSERT_TRUE(p.has_value()) << entry;
      patterns.push_back(*p);
    }
    for (const auto& other : registers) {
      for (const char* file : other.files) {
        const bool matched =
            std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return p.matches(root + file); });
        // Compares addresses to tell whether the file belongs to the register under test, so both
        // loops must run by reference; a copied element would never equal its original.
        EXPECT_EQ(matched, &other == &reg) << reg.key << " vs " << file;
      }
    }
  }
}

TEST(RunAllPreset, ReadsAsAConfiguration) {
  CleanPresetEnv env;
  const auto config = parse_pipeline_config_toml(build_default_preset());
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  // base_paths stands inside [study], where it is no key: the configuration has no roots.
  EXPECT_EQ(config->study.name, "varnak");
  EXPECT_TRUE(config->base_paths.empty());
  EXPECT_FALSE(config->base_path.has_value());
  ASSERT_TRUE(config->pipeline.has_value());
  EXPECT_EQ(config->pipeline->steps, std::vector<std::string>{"cohort"});
  EXPECT_TRUE(is_build_mode(*config));
  EXPECT_EQ(config->cohort.baseline_years, 5);
  EXPECT_FALSE(config->cohort.require_full_baseline);
  // Guards the dereferences of these sections below; a missing section ends the test here.
  ASSERT_TRUE(config->cohort.vnds && config->cohort.dod && config->components.lpr && config->components.primary_sector);
  EXPECT_TRUE(config->cohort.vnds->allow_reentry);
  // Two roots times two DOD patterns.
  EXPECT_EQ(split_path_spec(config->cohort.dod->source_path).size(), 4u);
  EXPECT_EQ(config->components.lpr->scd_primary_source, "contact");
  EXPECT_EQ(config->components.prescriptions->atc_levels, (std::vector<std::uint8_t>{1, 3}));
  ASSERT_TRUE(config->components.proxy.has_value());
  EXPECT_TRUE(config->components.proxy->enabled);
  EXPECT_EQ(config->report.output_dir, "E:/workdata/604391/varnak/outputs/prematch");
  EXPECT_TRUE(config->report.dst_export.enabled);
  EXPECT_EQ(config->report.dst_export.output_dir, "handoff/dst");
  ASSERT_TRUE(config->analysis.has_value());
  EXPECT_EQ(config->analysis->output_dir, "E:/workdata/604391/varnak/outputs/analysis");

  // Quotes and backslashes in the variables still give valid TOML holding them as written.
  EnvVar popc("VARNAK_POPC_ROOT", "D:\\srv\\\"odd\" root");
  EnvVar pre("VARNAK_PREMATCH_OUTPUT_DIR", "C:\\out\\\"pre\"");
  const auto odd = parse_pipeline_config_toml(build_default_preset());
  ASSERT_TRUE(odd.has_value()) << odd.error().to_string();
  EXPECT_EQ(odd->report.output_dir, "C:\\out\\\"pre\"");
  // The quotes survive the round trip, while the root's backslashes arrive as slashes; the output
  // folder above keeps its own.
  EXPECT_EQ(odd->cohort.bef->source_path,
            "D:/srv/\"odd\" root/*BEF*.sas7bdat;E:/rawdata/604391/Eksterne data/202505/*BEF*.sas7bdat");
}

TEST(RunAllLookup, CandidatesInOrder) {
  {
    // Blanks and the newline around the value are trimmed and backslashes turned into slashes,
    // while the space inside the name stays. The inner block ends this setting before the blank
    // values are tried.
    EnvVar v(kRunAllConfigEnv, "  C:\\configs\\my run.toml \n");
    const auto c = default_config_candidates(kRunAllConfigEnv, kDefaultConfigPath);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0], "C:/configs/my run.toml");
    EXPECT_EQ(c[1], "config/pipeline.default.toml");
    EXPECT_EQ(c[2], std::string(VARNAK_SOURCE_DIR) + "/src/varnak_cli/config/pipeline.default.toml");
    // Linux's link to the running binary, so the expected folder is that of the test program
    // itself, wherever it was built.
    const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(c[3], exe_dir + "/config/pipeline.default.toml");
    // The parent step stays in the text; the path is not normalised.
    EXPECT_EQ(c[4], exe_dir + "/../config/pipeline.default.toml");
  }
  // Empty, blank and unset variables add no candidate, so the list starts with the path relative
  // to the working directory.
  for (const char* blank : std::initializer_list<const char*>{"", "   ", nullptr}) {
    EnvVar v(kRunAllConfigEnv, blank);
    EXPECT_EQ(default_config_candidates(kRunAllConfigEnv, kDefaultConfigPath).front(), "config/pipeline.default.toml");
  }
}

TEST(RunAllLookup, CommandLinePathThenVariableThenDefaultFile) {
  const fs::path dir = scratch("lookup");
  write_file(dir / "config/pipeline.default.toml", "# default\n");
  write_file(dir / "my dir/mine.toml", "# mine\n");
  // Exists under the name of a configuration but is a directory, so the lookup must pass over it
  // and go on to the default.
  fs::create_directories(dir / "a_directory.toml");
  InDir in(dir);

  // A null env means the variable is unset; printed is the whole expected standard output, empty
  // when nothing is announced.
  struct Case {
    std::optional<std::string> cli;
    const char* env;
    std::string result;
    std::string printed;
  };
  const Case cases[] = {
      // A command-line path wins untested and silently, even when missing.
      {"missing.toml", " my dir\\mine.toml ", "missing.toml", ""},
      {std::nullopt, " my dir\\mine.toml ", "my dir/mine.toml",
       "No config provided. Using canonical default config: my dir/mine.toml\n"},
      {std::nullopt, "a_directory.toml", "config/pipeline.default.toml",
       "No config provided. Using canonical default config: config/pipeline.default.toml\n"},
      {std::nullopt, "nothing/here.toml", "config/pipeline.default.toml",
       "No config provided. Using canonical default config: config/pipeline.default.toml\n"},
      {std::nullopt, nullptr, "config/pipeline.default.toml",
       "No config provided. Using canonical default config: config/pipeline.default.toml\n"},
  };
  for (const auto& c : cases) {
    EnvVar v(kRunAllConfigEnv, c.env);
    testing::internal::CaptureStdout();
    const auto got = resolve_run_all_config(c.cli);
    // Ends the capture before the assertions, so that a failing one cannot leave standard output
    // redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.result) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(out, c.printed);
  }
}

// Reaching the preset takes a lookup without any hit, so this also depends on there being no
// default file in the source tree or beside the test binary.
TEST(RunAllLookup, PresetWrittenToANewPrivateFile) {
  const fs::path dir = scratch("preset");
  fs::create_directories(dir / "tmp");
  InDir in(dir);  // no config/pipeline.default.toml here
  CleanPresetEnv env;
  EnvVar v(kRunAllConfigEnv, nullptr);
  EnvVar tmp("TMPDIR", (dir / "tmp").string().c_str());

  testing::internal::CaptureStdout();
  const auto first = resolve_run_all_config(std::nullopt);
  // A second call in the same process must get a file of its own, so the process id alone cannot
  // make the name unique.
  const auto second = resolve_run_all_config(std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*first, *second);
  // The directory is escaped before it joins the pattern, since a dot in it would otherwise match
  // any character: "a.b" becomes "a\.b". The name itself is the process id followed by a second
  // number.
  const std::regex name(std::regex_replace((dir / "tmp").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "/varnak_default_preset_" + std::to_string(::getpid()) + "_[0-9]+\\.toml");
  EXPECT_TRUE(std::regex_match(*first, name)) << *first;
  EXPECT_EQ(out, "No config provided. Using default varnak preset config: " + *first +
                     "\nNo config provided. Using default varnak preset config: " + *second + "\n");
  const auto content = platform::files::read_all(*first);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, build_default_preset());
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(load_pipeline_config(*first).has_value());  // loaded like any other file
  // Known as this process's, so that the run removes it; a file or configuration of another is not.
  EXPECT_TRUE(is_preset_written_by_this_process(*first));
  const std::string other_process = (dir / "tmp" / "varnak_default_preset_1_123.toml").string();
  // In turn: a preset name with another process id, an ordinary configuration, this process's own
  // file name in a different directory, and its full path with a suffix. Recognition thus needs
  // the exact path, not just a familiar name.
  for (const std::string& not_ours :
       {other_process, (dir / "p.toml").string(), (dir / fs::path(*first).filename()).string(), *first + ".bak"}) {
    EXPECT_FALSE(is_preset_written_by_this_process(not_ours)) << not_ours;
  }

  // A temporary directory that cannot be written.
  EnvVar gone("TMPDIR", (dir / "gone").string().c_str());
  const auto failed = resolve_run_all_config(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  const std::regex message("Failed to write default varnak preset config " +
                           std::regex_replace((dir / "gone").string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                           "/varnak_default_preset_[0-9]+_[0-9]+\\.toml: No such file or directory \\(os error 2\\)");
  EXPECT_TRUE(std::regex_match(failed.error(), message)) << failed.error();
}

TEST(RunAllLookup, PrivateFileNeverThroughAnExistingName) {
  const fs::path dir = scratch("private");
  write_file(dir / "target.txt", "keep");
  fs::create_symlink(dir / "target.txt", dir / "planted.toml");
  fs::create_symlink(dir / "absent.txt", dir / "dangling.toml");
  write_file(dir / "existing.toml", "old");
  for (const char* name : {"planted.toml", "dangling.toml", "existing.toml"}) {
    const auto r = write_new_private_file((dir / name).string(), "new");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(*platform::files::read_all(dir / "target.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / "absent.txt"));
  EXPECT_EQ(*platform::files::read_all(dir / "existing.toml"), "old");
  // An unused name in the same directory succeeds, which shows that the refusals come from the
  // existing names.
  ASSERT_TRUE(write_new_private_file((dir / "fresh.toml").string(), "new").has_value());
  EXPECT_EQ(*platform::files::read_all(dir / "fresh.toml"), "new");
}

TEST(DisplayPath, CompactForms) {
  const fs::path dir = scratch("display");
  InDir in(dir);
  // Read back after the change of directory, so that the cases use the path as the system reports
  // it, even if the scratch path contains links.
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string path, shown;
  };
  // A path inside the working directory is shown from "./"; otherwise one with an "outputs" part
  // is shown from there, and a longer one by its last three parts. E:\x\outputs\y gives
  // .../outputs/y, not .../x/outputs/y, so "outputs" goes before the count of three.
  // E:/data/x.toml has just three parts and stays whole. The last case starts with the working
  // directory's text but names a sibling, so the comparison must respect part boundaries.
  const Case cases[] = {
      {"E:/data/run/outputs/prematch/core", ".../outputs/prematch/core"},
      {"E:/a/b/c/d.toml", ".../b/c/d.toml"},
      {"E:/data/x.toml", "E:/data/x.toml"},
      {"E:\\a\\b\\c\\d.toml", ".../b/c/d.toml"},
      {"E:\\x\\outputs\\y", ".../outputs/y"},
      {"outputs/prematch", ".../outputs/prematch"},  // relative: never within the working directory
      {"/x/Outputs/a/b/c", ".../a/b/c"},             // "outputs" is compared exactly
      {cwd + "/sub/run.toml", "./sub/run.toml"},
      {cwd + "//sub/", "./sub"},
      {cwd, "./"},
      {cwd + "x/y",
       ".../" + fs::path(cwd).parent_path().filename().string() + "/" + fs::path(cwd).filename().string() + "x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path_compact(c.path), c.shown) << c.path;
}
