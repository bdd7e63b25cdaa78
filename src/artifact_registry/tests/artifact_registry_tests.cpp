/*
 * Pins down the registry's contract: the folder and role words, the lookup, the paths and the
 * helper names. Most tests run a table of cases through one function and print the input on
 * failure, so a new rule usually means a new row. Expected names are written out as literals and
 * not taken from the constants, so a changed constant fails here when one of the cases covers it.
 * The tests share no state and compare paths as text or path objects, without creating files.
 */
#include "artifact_registry/artifact_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace artifact_registry;

namespace {
// Copies the readers into owned strings, because std::span has no equality operator while vectors
// compare element by element.
std::vector<std::string> consumers(const ArtifactSpec& s) {
  return {s.downstream_consumers.begin(), s.downstream_consumers.end()};
}
}  // namespace

// Covers all four layouts, because the two functions agree for core and supplemental and differ
// for the other two.
TEST(ArtifactLayoutNames, DirectoriesArePluralRolesSingular) {
  struct Case {
    ArtifactLayout layout;
    std::string_view dir, role;
  };
  const Case cases[] = {
      {ArtifactLayout::core, "core", "core"},
      {ArtifactLayout::supplemental, "supplemental", "supplemental"},
      {ArtifactLayout::diagnostics, "diagnostics", "diagnostic"},
      {ArtifactLayout::exports, "exports", "export"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_directory(c.layout), c.dir);
    EXPECT_EQ(layout_role(c.layout), c.role);
  }
}

// Takes samples from the fixed names, then from both families. The family rows also show which
// spellings of a level are accepted: leading zeros and one plus sign.
TEST(LookupArtifactSpec, NamedEntriesCarryStepConsumersAndLayout) {
  struct Case {
    std::string_view name, producer;
    // Order counts in the comparison: relations_index.csv lists "matching" before "analysis", the
    // reverse of cohort_analysis.arrow.
    std::vector<std::string> consumers;
    ArtifactLayout layout;
  };
  const Case cases[] = {
      {"analysis_dataset.arrow", "analysis", {"semicontinuous_models"}, ArtifactLayout::core},
      {"cohort_analysis.arrow", "cohort", {"analysis", "matching"}, ArtifactLayout::core},
      {"table1_presentation.csv", "analysis", {"reporting", "dst"}, ArtifactLayout::exports},
      {"matching_outcome_qc.csv", "analysis", {"reporting", "study_qa"}, ArtifactLayout::diagnostics},
      {"relations_index.csv", "population", {"matching", "analysis"}, ArtifactLayout::core},
      {"run_manifest.json", "analysis", {"orchestrator"}, ArtifactLayout::diagnostics},
      {"vnds_unmapped_codes.csv", "vnds", {"study_qa"}, ArtifactLayout::diagnostics},
      {"primary_sector_ssko_usage.arrow", "primary_sector", {"analysis"}, ArtifactLayout::supplemental},
      // Only the part after the last '/' is the key.
      {"exports/report.md", "analysis", {"reporting"}, ArtifactLayout::exports},
      {"a/b/cohort_base.arrow", "cohort_base", {"analysis", "matching"}, ArtifactLayout::core},
      // Families.
      {"lmdb_atc_level3.arrow", "prescriptions", {"analysis"}, ArtifactLayout::core},
      {"lmdb_atc_level03.arrow", "prescriptions", {"analysis"}, ArtifactLayout::core},
      {"lmdb_atc_level+3.arrow", "prescriptions", {"analysis"}, ArtifactLayout::core},
      {"lmdb_atc_level7.arrow", "prescriptions", {"analysis"}, ArtifactLayout::core},
      {"lmdb_atc_level0001.arrow", "prescriptions", {"analysis"}, ArtifactLayout::core},
      {"descriptive_gap_by_scd.png", "analysis", {"reporting"}, ArtifactLayout::exports},
      {"descriptive_component_gap_by_scd.csv", "analysis", {"reporting"}, ArtifactLayout::exports},
      {"descriptive_annual_sex_by_scd.svg", "analysis", {"reporting"}, ArtifactLayout::exports},
  };
  for (const auto& c : cases) {
    const auto spec = lookup_artifact_spec(c.name);
    // An assertion and not an expectation, since the lines below dereference the optional and must
    // not run when it is empty.
    ASSERT_TRUE(spec.has_value()) << c.name;
    EXPECT_EQ(spec->producer_step, c.producer) << c.name;
    EXPECT_EQ(consumers(*spec), c.consumers) << c.name;
    EXPECT_EQ(spec->layout, c.layout) << c.name;
    // Every entry carries version 1, as spec_of sets the same number for fixed names and families.
    EXPECT_EQ(spec->schema_version, 1) << c.name;
  }
}

// Near misses, each breaking one rule: letter case, a level outside 1 to 7, a level that is no
// plain number, an unlisted extension, or extra text around a stem. Level 8 fits in eight bits and
// fails the range check, while 256 fails already as a number.
TEST(LookupArtifactSpec, UnknownNames) {
  const std::string_view unknown[] = {
      "exports\\report.md",  // '\' is part of the key here
      "Report.md",
      "orchestrator.log",
      "",
      "lmdb_atc_level0.arrow",
      "lmdb_atc_level8.arrow",
      "lmdb_atc_level.arrow",
      "lmdb_atc_level-3.arrow",
      "lmdb_atc_level256.arrow",
      "lmdb_atc_level+.arrow",
      "lmdb_atc_level-.arrow",
      "lmdb_atc_level++3.arrow",
      "lmdb_atc_level 3.arrow",
      "lmdb_atc_level3.ARROW",
      "descriptive_gap_by_scd.CSV",
      "descriptive_gap_by_scd.txt",
      "descriptive_plots.jpg",
      "descriptive_gap_by_scd",
      "descriptive_gap_by_scd.csv.bak",
      "x.descriptive_gap_by_scd.csv",
  };
  for (auto name : unknown) EXPECT_FALSE(lookup_artifact_spec(name).has_value()) << name;
}

// One known name for each folder, one from each family, and then the three ways to stay in place:
// the manifest, an unknown name and a name that already has a separator.
TEST(LayoutRelativePath, PlacesKnownNamesAndLeavesTheRest) {
  struct Case {
    std::string_view name, expected;
  };
  const Case cases[] = {
      {"cohort_base.arrow", "core/cohort_base.arrow"},
      {"report.md", "exports/report.md"},
      {"qc_summary.csv", "diagnostics/qc_summary.csv"},
      {"table1_continuous.csv", "supplemental/table1_continuous.csv"},
      {"lmdb_atc_level5.arrow", "core/lmdb_atc_level5.arrow"},
      {"descriptive_annual_by_scd.pdf", "exports/descriptive_annual_by_scd.pdf"},
      {"run_manifest.json", "run_manifest.json"},
      {"orchestrator.log", "orchestrator.log"},
      {"core/cohort_base.arrow", "core/cohort_base.arrow"},
      {"sub\\x.csv", "sub/x.csv"},
      {"elsewhere/report.md", "elsewhere/report.md"},  // placed names are not looked up
  };
  for (const auto& c : cases) EXPECT_EQ(layout_relative_path(c.name), c.expected) << c.name;
}

// Shows the join for a name that gets a folder and for the manifest, which lies directly in the
// output directory.
TEST(ArtifactOutputPath, JoinsUnderTheDirectory) {
  EXPECT_EQ(artifact_output_path("out", "cohort_base.arrow"), std::filesystem::path("out/core/cohort_base.arrow"));
  EXPECT_EQ(artifact_output_path("/tmp/o", "run_manifest.json"), std::filesystem::path("/tmp/o/run_manifest.json"));
  // An absolute name replaces the directory, as a path join does.
  EXPECT_EQ(artifact_output_path("out", "/abs/x.csv"), std::filesystem::path("/abs/x.csv"));
}

// The scope and the file are handled differently: in the scope a separator turns into '_' and adds
// no folder, while in the file everything up to the last separator is dropped.
TEST(ScopedArtifactPath, ScopeSanitisingAndFilePart) {
  struct Case {
    ArtifactLayout layout;
    std::string_view scope, file, expected;
  };
  const Case cases[] = {
      {ArtifactLayout::exports, "default", "table1_presentation.csv", "exports/table1_presentation.csv"},
      {ArtifactLayout::exports, "tariff_unit", "table1_presentation.csv",
       "exports/tariff_unit/table1_presentation.csv"},
      {ArtifactLayout::exports, "Default", "x.csv", "exports/Default/x.csv"},
      {ArtifactLayout::exports, "a b/c", "x.csv", "exports/a_b_c/x.csv"},
      {ArtifactLayout::supplemental, "default", "  dir\\x.csv  ", "supplemental/x.csv"},
      {ArtifactLayout::exports, "", "x.csv", "exports//x.csv"},
      {ArtifactLayout::core, "d\xC3\xB8m-1", "a/b/y.arrow", "core/d_m-1/y.arrow"},  // one '_' per non-ASCII character
      {ArtifactLayout::diagnostics, " default", "x.csv", "diagnostics/_default/x.csv"},  // the scope is not trimmed
      {ArtifactLayout::diagnostics, "..", "x.csv", "diagnostics/__/x.csv"},
      {ArtifactLayout::core, "p", "\xC2\xA0x.csv\xE2\x80\x83", "core/p/x.csv"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(scoped_artifact_path(c.layout, c.scope, c.file), c.expected) << c.scope;
  // The variant with a directory only adds the join, so a single case is enough beside the table
  // above.
  EXPECT_EQ(scoped_artifact_output_path("out", ArtifactLayout::exports, "unit", "t.csv"),
            std::filesystem::path("out/exports/unit/t.csv"));
}

TEST(FileNameHelpers, AtcLevelAndStemExtension) {
  EXPECT_EQ(lmdb_atc_level_file_name(7), "lmdb_atc_level7.arrow");
  // The helper does no range check, so the largest eight-bit value still gives a name, one the
  // lookup refuses. longest_layout_relative_path uses this same value as its bound.
  EXPECT_EQ(lmdb_atc_level_file_name(255), "lmdb_atc_level255.arrow");
  EXPECT_EQ(format_file_name("descriptive_gap_by_scd", "csv"), "descriptive_gap_by_scd.csv");
  // Feeds each name the helper builds back into the lookup, so the two cannot come to disagree on
  // prefix, suffix or accepted levels.
  for (std::uint8_t level = 1; level <= 7; ++level) {
    EXPECT_TRUE(lookup_artifact_spec(lmdb_atc_level_file_name(level)).has_value());
  }
}
