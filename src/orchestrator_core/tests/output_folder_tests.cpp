#include "orchestrator_core/output_folder.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace orchestrator_core;
namespace fs = std::filesystem;

namespace {

const std::string kMarker(artifact_registry::kOutputFolderMarkerFileName);

}  // namespace

TEST(OutputFolder, NewEmptyAndMarkedFoldersAreTakenOthersRefusedUntouched) {
  const fs::path root = scratch_dir("output_folder");
  // New, and empty but for the run's lock: made the program's own.
  EXPECT_EQ(claim_output_folder(root / "new" / "prematch"), std::nullopt);
  EXPECT_TRUE(fs::exists(root / "new/prematch" / kMarker));
  write_text(root / "locked" / std::string(artifact_registry::kRunLockFileName), "pid=1\n");
  EXPECT_EQ(claim_output_folder(root / "locked"), std::nullopt);
  EXPECT_TRUE(is_marked_output_folder(root / "locked"));
  // An earlier version's folder, known by its stage manifest, is marked on the way.
  write_text(root / "earlier" / "core" / "cohort_base.arrow", "x");
  write_text(root / "earlier" / "analysis_manifest.json", "{}");
  EXPECT_TRUE(is_marked_output_folder(root / "earlier"));
  EXPECT_EQ(claim_output_folder(root / "earlier"), std::nullopt);
  EXPECT_TRUE(fs::exists(root / "earlier" / kMarker));

  // A user's folder: refused by the read-only check and by the claim, nothing written.
  const fs::path user = root / "user";
  write_text(user / "thesis.docx", "mine");
  write_text(user / "handoff" / "dst" / "ready" / "previous_release.csv", "year,n\n2018,40\n");
  const auto before = tree_snapshot(user);
  const std::string refusal = "Output folder " + user.string() + " holds files this program did not write (" +
                              (user / "handoff/dst/ready/previous_release.csv").string() +
                              "); choose a new or empty folder, or one an earlier run of this program wrote";
  EXPECT_EQ(foreign_output_folder(user), refusal);
  EXPECT_EQ(claim_output_folder(user), refusal);
  expect_tree_kept(before, tree_snapshot(user));
  EXPECT_EQ(foreign_output_folder(root / "missing"), std::nullopt);
  // Folders that hold only the program's own output folders, and the hand-off tables a stage
  // reads from its folder, are no one else's.
  ASSERT_EQ(claim_output_folder(root / "tree" / "analysis"), std::nullopt);
  fs::create_directories(root / "tree" / "empty");
  EXPECT_EQ(foreign_output_folder(root / "tree"), std::nullopt);
  const std::vector<std::string> handoff = {"core/cohort_base.arrow"};
  write_text(root / "files_mode" / "core" / "cohort_base.arrow", "arrow");
  EXPECT_EQ(foreign_output_folder(root / "files_mode", handoff), std::nullopt);
  EXPECT_NE(foreign_output_folder(root / "files_mode"), std::nullopt);
  write_text(root / "files_mode" / "core" / "mine.csv", "x");
  EXPECT_NE(foreign_output_folder(root / "files_mode", handoff), std::nullopt);
  write_text(root / "plain", "x");
  EXPECT_EQ(foreign_output_folder(root / "plain"), "Output folder " + (root / "plain").string() + " is not a folder");
}

TEST(OutputFolder, LeftoverCleanupTouchesOnlyItsWritersNamesInItsFolders) {
  const fs::path stage = scratch_dir("leftover_names") / "prematch";
  ASSERT_EQ(claim_output_folder(stage), std::nullopt);
  // A process id that runs no process.
  const std::string dead = std::to_string(0x3fffffff);
  const std::vector<fs::path> ours = {
      stage / ("prematch_manifest.json.tmp." + dead + ".0"),
      stage / (".varnak_output.tmp." + dead + ".5"),  // the marker of a run killed while claiming the folder
      stage / "core" / ("cohort_base.arrow.tmp." + dead + ".1"),
      stage / "core" / (".cohort_base.arrow.part.tmp." + dead + ".2"),
      stage / "exports" / "tariff_unit" / ("table1_presentation.csv.tmp." + dead + ".3"),
  };
  const std::vector<fs::path> theirs = {
      stage / ("thesis.tmp." + dead + ".1"),                        // not a name the program writes
      stage / "exports" / "pm" / ("report.md.tmp." + dead + ".1"),  // another stage's folder lying there
      stage / "notes" / ("qc_summary.csv.tmp." + dead + ".1"),      // not a folder it writes
      stage / "core" / "deep" / "x" / ("report.md.tmp." + dead + ".1"),
  };
  for (const auto& p : ours) write_text(p, "half");
  for (const auto& p : theirs) write_text(p, "mine");
  write_text(stage / "exports" / "pm" / ".varnak_output", "");
  remove_leftover_temporary_files(stage_writer_folders(stage), false);
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : theirs) EXPECT_TRUE(fs::exists(p)) << p;

  // The release folder's copies are flattened names of the outputs.
  const fs::path release = stage.parent_path() / "handoff" / "dst";
  const fs::path copy = release / "ready" / "prematch" / ("diagnostics__qc_summary.csv.tmp." + dead + ".4");
  const fs::path marker = release / (".varnak_output.tmp." + dead + ".6");
  const fs::path owner = release / (".varnak_release_entry.prematch.tmp." + dead + ".7");
  const fs::path other = release / "ready" / ("pending.csv.tmp." + dead + ".4");
  write_text(copy, "half");
  write_text(marker, "half");
  write_text(owner, "half");
  write_text(other, "mine");
  remove_leftover_temporary_files(release_writer_folders(release), false);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(owner));
  EXPECT_TRUE(fs::exists(other));

  EXPECT_TRUE(is_output_file_target("cohort_base.arrow"));
  EXPECT_TRUE(is_output_file_target("core_tariff_unit__model_fit_coefficients.csv"));
  EXPECT_FALSE(is_output_file_target("thesis"));
  EXPECT_FALSE(is_output_file_target(".thesis.part"));
}

// A link anywhere inside an output folder is named before anything is written through it: a
// layout folder linked to a foreign folder would receive the stage's files.
TEST(OutputFolder, ALinkInsideTheFolderIsNamed) {
  const fs::path root = scratch_dir("output_folder_links");
  const fs::path stage = root / "analysis";
  write_text(stage / kMarker, "x");
  write_text(stage / "core/analysis_dataset.arrow", "x");
  write_text(root / "foreign/notes.txt", "mine");
  EXPECT_EQ(link_inside_output_folder(stage), std::nullopt);
  EXPECT_EQ(link_inside_output_folder(root / "missing"), std::nullopt);

  const auto refusal = [&](const fs::path& link) {
    return "Output folder " + stage.string() + " holds the symbolic link " + link.string() +
           "; this program does not write through links in its own folders: remove the link or choose another folder";
  };
  struct Case {
    const char* what;
    fs::path link;
    fs::path target;
  };
  const Case cases[] = {
      {"a layout folder", stage / "diagnostics", root / "foreign"},
      {"a profile folder", stage / "exports/default", root / "foreign"},
      {"a dangling link", stage / "supplemental", root / "nowhere"},
      {"a loop", stage / "diagnostics", stage / "diagnostics"},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    EXPECT_EQ(link_inside_output_folder(stage), refusal(c.link)) << c.what;
    fs::remove(c.link);
  }
  // A link to a file is replaced by the writers, never written through; a hand-off folder the
  // stage only reads may be a link.
  fs::create_symlink(root / "foreign/notes.txt", stage / "core/cohort_table.csv");
  EXPECT_EQ(link_inside_output_folder(stage), std::nullopt);
  fs::create_directory_symlink(root / "foreign", stage / "core/tables");
  const std::string handoff[] = {"core/tables"};
  EXPECT_EQ(link_inside_output_folder(stage, handoff), std::nullopt);
  EXPECT_EQ(link_inside_output_folder(stage), refusal(stage / "core/tables"));
}

// A stage folder inside another output tree's stage folder is refused naming both: the two runs
// would hold separate locks and write, screen and release inside each other. The run's own
// folders (the analysis inside or above its prematch folder, its release folder) are no other tree.
TEST(OutputFolder, AStageFolderInsideAnotherTreesIsRefusedNamingBoth) {
  const fs::path root = scratch_dir("output_folder_nested");
  const fs::path outer = root / "demo-output/prematch";
  write_text(outer / kMarker, "x");
  write_text(root / "old/analysis_manifest.json", "{}");  // an earlier version's stage folder
  write_text(root / "user/notes.txt", "mine");            // no folder of the program's
  fs::create_directory_symlink(outer, root / "shortcut");
  const auto refusal = [&](const fs::path& dir, const fs::path& other) {
    return "invalid config for report.output_dir: output folder " + dir.string() + " lies inside " + other.string() +
           ", an output folder of another output tree; trees inside each other would write into and release each "
           "other's files, choose a folder outside it";
  };
  struct Case {
    const char* what;
    fs::path dir;
    std::vector<fs::path> own;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"beside it", root / "demo-output/analysis", {root / "demo-output/analysis"}, std::nullopt},
      {"inside it",
       outer / "sub/prematch",
       {outer / "sub/prematch", outer / "sub/analysis"},
       refusal(outer / "sub/prematch", outer)},
      {"through a link",
       root / "shortcut/sub/prematch",
       {root / "shortcut/sub/prematch"},
       refusal(root / "shortcut/sub/prematch", root / "shortcut")},
      {"inside an earlier version's",
       root / "old/deeper/x",
       {root / "old/deeper/x"},
       refusal(root / "old/deeper/x", root / "old")},
      {"inside a user's folder", root / "user/prematch", {root / "user/prematch"}, std::nullopt},
      {"the analysis inside its own prematch folder", outer / "analysis", {outer, outer / "analysis"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_folder_inside_other_tree(c.dir, "report.output_dir", c.own), c.refusal) << c.what;
  }
}

// The two files written in place (the lock, a stage's log) are refused as hard links of another
// file, naming them; a file of one name, or none, is no refusal.
TEST(OutputFolder, AHardLinkedFileWrittenInPlaceIsNamed) {
  const fs::path dir = scratch_dir("hard_linked");
  write_text(dir / "POPULATION2.sas7bdat", "register");
  EXPECT_EQ(hard_linked_file(dir / "orchestrator.log"), std::nullopt);
  write_text(dir / "own.log", "x");
  EXPECT_EQ(hard_linked_file(dir / "own.log"), std::nullopt);
  fs::create_hard_link(dir / "POPULATION2.sas7bdat", dir / "orchestrator.log");
  EXPECT_EQ(hard_linked_file(dir / "orchestrator.log"),
            (dir / "orchestrator.log").string() +
                " is a hard link (2 names of one file): this program writes it in place and would change the other "
                "file too; remove it and run again");
  // A symbolic link is no second name: the writers open their files without following one.
  fs::create_symlink(dir / "POPULATION2.sas7bdat", dir / "linked.log");
  EXPECT_EQ(hard_linked_file(dir / "linked.log"), std::nullopt);
}
