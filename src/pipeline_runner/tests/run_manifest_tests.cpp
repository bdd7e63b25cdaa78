/*
 * Writes a run manifest into a scratch output folder, parses the JSON back and checks its two
 * halves: the step table, built from the configuration and the report request, and the file
 * inventory, built by scanning the folder. Files are therefore planted before the manifest is
 * written, and assertions by index rely on the step order and the sorted paths. Other tests call
 * the status rules and the scanner directly, or feed the manifest to the resume code to see which
 * report sections come back. The lookup helpers record a failure and carry on, so one missing key
 * does not end a test.
 */
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/step_sections.hpp"

#include "platform/json/json.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace pipeline_runner;
namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// Requests eight of the thirteen steps, so five are left to show how unrequested ones are
// reported. Tests call it again to recompute digests, which works because each call builds the
// same configuration.
PipelineConfig prematch_config() {
  PipelineConfig c;
  c.study.name = "demo";
  c.pipeline = study_config::PipelineRunConfig{};
  c.pipeline->steps = {"population", "cohort_base", "lpr", "scd", "vnds", "dod", "cohort", "components"};
  return c;
}

// Returns a reference into v, so v must outlive the result; callers keep the parsed manifest in a
// named local. The first match wins if a key occurs twice.
const json::Value& member(const json::Value& v, std::string_view key) {
  for (const auto& m : v.members) {
    if (m.key == key) return m.value;
  }
  // Static because the function returns a reference, which must stay valid after a failed lookup.
  // Nested lookups then continue on this value instead of crashing.
  static json::Value none;
  ADD_FAILURE() << "no member " << key;
  return none;
}

// Reads the file from disk rather than anything the writer holds in memory, so the checks see what
// was really written.
json::Value read_manifest(const fs::path& dir) { return json::parse(read_text(dir / "run_manifest.json")).value(); }

// Finds a step by its name instead of its position; a miss is recorded as a failure and yields an
// empty value, as in member().
const json::Value& step(const json::Value& manifest, std::string_view name) {
  for (const auto& s : member(manifest, "steps").items) {
    if (member(s, "name").text == name) return s;
  }
  static json::Value none;
  ADD_FAILURE() << "no step " << name;
  return none;
}

// Order and duplicates are kept, so comparing the result also checks the sorting and the removal
// of repeats.
std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& i : v.items) out.push_back(i.text);
  return out;
}

}  // namespace

TEST(RunManifest, InventoryAndStepTable) {
  const fs::path dir = scratch_dir("inventory");
  // Five bytes, which is the size_bytes expected of files[1] below.
  write_text(dir / "core" / "cohort_base.arrow", "12345");
  // The two halves of the manifest differ for this file: the inventory reports the real path
  // "cohort_analysis.arrow", while the cohort step lists the layout path
  // "core/cohort_analysis.arrow".
  write_text(dir / "cohort_analysis.arrow", "x");  // registered, but lying at the root
  write_text(dir / "orchestrator.log", "log");
  write_text(dir / "prematch_manifest.json", "{}");
  write_text(dir / "run_manifest.json", "{}");  // left by an earlier run
  write_text(dir / "exports" / "tariff_unit" / "table1_presentation.csv", "t");
  // The pair shows byte-wise ordering: 'Z' (0x5A) sorts before 'a' (0x61), where an ordering that
  // ignores case would reverse them.
  write_text(dir / "handoff" / "dst" / "Z.csv", "z");
  write_text(dir / "handoff" / "dst" / "a.csv", "a");
  // An empty directory, which must add no entry to the inventory.
  fs::create_directories(dir / "supplemental");
  // A run's housekeeping is no output: the lock file and writers' temporary files.
  write_text(dir / ".varnak.lock", "pid=1 host=h\n");
  // One plain and one dot-prefixed temporary name, since both forms have to be left out although
  // they sit beside a real output.
  write_text(dir / "core" / "cohort_base.arrow.tmp.4242.0", "partial");
  write_text(dir / "core" / ".cohort_base.arrow.part.tmp.4242.3", "part");

  PipelineReportRequest request = new_pipeline_report_request("demo", {});
  // The same bare name is given twice, yet the step must list the single path
  // "core/cohort_base.arrow": names are placed in their layout folder and repeats dropped.
  request.cohort_base = CohortBaseSection{{"cohort_base.arrow", "cohort_base.arrow"}, std::nullopt, 0};
  request.lmdb = LmdbSection{};
  // A section with files does not make a step count as requested; prescriptions must still come
  // out as not_requested with no outputs.
  request.lmdb->files = {"lmdb_usage.arrow"};  // prescriptions is not requested
  ASSERT_TRUE(write_run_manifest(prematch_config(), dir, request));
  const json::Value m = read_manifest(dir);

  EXPECT_EQ(member(m, "study_name").text, "demo");
  EXPECT_EQ(member(m, "source_mode").text, "build");
  EXPECT_EQ(member(m, "profile_id").text, "default");
  EXPECT_EQ(member(m, "output_dir").text, dir.string());
  EXPECT_EQ(member(m, "output_layout_version").unsigned_, 4u);
  // An assertion that stops the test, because the next lines index into the list and would read
  // past the end of a shorter one.
  ASSERT_EQ(member(m, "output_directories").items.size(), 4u);
  EXPECT_EQ(member(member(m, "output_directories").items[2], "role").text, "diagnostic");
  EXPECT_EQ(member(member(m, "output_directories").items[2], "path").text, "diagnostics");

  // Thirteen steps in order; the prematch stage's forced steps requested, the rest not.
  const auto& steps = member(m, "steps").items;
  ASSERT_EQ(steps.size(), 13u);
  EXPECT_EQ(member(steps[0], "name").text, "population");
  EXPECT_EQ(member(steps[12], "name").text, "models");
  // These five are the thirteen steps less the eight in prematch_config().
  for (const char* off : {"prescriptions", "hospital_drugs", "primary_sector", "analysis", "models"}) {
    EXPECT_FALSE(member(step(m, off), "requested").boolean) << off;
    EXPECT_EQ(member(step(m, off), "status").text, "not_requested");
    EXPECT_TRUE(member(step(m, off), "outputs").items.empty());
  }
  EXPECT_EQ(texts(member(step(m, "cohort_base"), "outputs")), std::vector<std::string>{"core/cohort_base.arrow"});
  EXPECT_EQ(member(step(m, "cohort_base"), "status").text, "completed");
  // A completed step records the digests of the configuration and the input files it read right
  // after its outputs, then its counts; other steps hold null for the digests.
  std::vector<std::string> keys;
  // Collected in file order, so the comparison fixes the position of each key as well as its
  // presence.
  for (const auto& k : step(m, "cohort_base").members) keys.push_back(k.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "requested", "status", "outputs", "config_sha256", "inputs_sha256",
                                            "counters"}));
  EXPECT_EQ(member(step(m, "cohort_base"), "config_sha256").text,
            ingest_flow::step_config_digest(prematch_config(), "cohort_base"));
  EXPECT_EQ(member(step(m, "cohort_base"), "inputs_sha256").text,
            ingest_flow::step_inputs_digest(prematch_config(), "cohort_base"));
  // Covers both ways of not completing: lpr is requested but has no outputs, models is not
  // requested. The keys must be present with a null value, because member() records a failure for
  // an absent one.
  for (const char* key : {"config_sha256", "inputs_sha256"}) {
    EXPECT_EQ(member(step(m, "lpr"), key).kind, json::Kind::Null) << key;
    EXPECT_EQ(member(step(m, "models"), key).kind, json::Kind::Null) << key;
  }
  // Declared nothing: the scanned files the registry attributes to the step, at their layout place.
  EXPECT_EQ(texts(member(step(m, "cohort"), "outputs")), std::vector<std::string>{"core/cohort_analysis.arrow"});
  EXPECT_EQ(member(step(m, "lpr"), "status").text, "requested_no_outputs");

  // Eleven files were planted; the lock file and the two temporary files drop out, leaving eight.
  // The indices used on files below follow this order.
  std::vector<std::string> paths;
  for (const auto& f : member(m, "files").items) paths.push_back(member(f, "path").text);
  EXPECT_EQ(paths, (std::vector<std::string>{"cohort_analysis.arrow", "core/cohort_base.arrow",
                                             "exports/tariff_unit/table1_presentation.csv", "handoff/dst/Z.csv",
                                             "handoff/dst/a.csv", "orchestrator.log", "prematch_manifest.json",
                                             "run_manifest.json"}));
  const auto& files = member(m, "files").items;
  EXPECT_EQ(member(files[1], "size_bytes").unsigned_, 5u);
  EXPECT_EQ(member(files[1], "producer_step").text, "cohort_base");
  EXPECT_EQ(member(files[1], "artifact_role").text, "core");
  EXPECT_EQ(member(files[1], "schema_version").unsigned_, 1u);
  EXPECT_EQ(texts(member(files[1], "downstream_consumers")), (std::vector<std::string>{"analysis", "matching"}));
  EXPECT_EQ(member(files[2], "producer_step").text, "analysis");  // profile subfolder, registry entry by name
  // orchestrator.log has no producing step, so its registry fields are null while the list of
  // consumers is simply empty.
  EXPECT_EQ(member(files[5], "producer_step").kind, json::Kind::Null);
  EXPECT_EQ(member(files[5], "schema_version").kind, json::Kind::Null);
  EXPECT_EQ(member(files[5], "artifact_role").kind, json::Kind::Null);
  EXPECT_TRUE(member(files[5], "downstream_consumers").items.empty());
  // The manifest left from before is inventoried like other files, since the scan finds it on
  // disk.
  EXPECT_EQ(member(files[7], "artifact_role").text, "diagnostic");
  EXPECT_EQ(texts(member(files[7], "downstream_consumers")), std::vector<std::string>{"orchestrator"});
  // Only the kind is checked, as the value depends on when the test runs.
  EXPECT_EQ(member(files[0], "modified_unix_seconds").kind, json::Kind::Unsigned);

  // No newline after the closing brace, and a fresh manifest never lists itself.
  const fs::path fresh = scratch_dir("fresh");
  // The folder has to exist for the scan to succeed, but it holds no files. The request still
  // names outputs, which shows that the inventory comes from the disk alone.
  fs::create_directories(fresh / "core");
  ASSERT_TRUE(write_run_manifest(prematch_config(), fresh, request));
  // Checked as raw text, because parsing would hide a trailing newline and the exact spacing.
  const std::string text = read_text(fresh / "run_manifest.json");
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"files\": []"), std::string::npos);
}

// Works on output_request_status() and step_requested() without touching the disk; the scanned
// files are passed in as a map from step name to paths.
TEST(RunManifest, StepStatusRules) {
  PipelineReportRequest r = new_pipeline_report_request("s", {});
  // This section and the analysis dataset both feed the analysis step. Their four names give three
  // outputs: qc_summary.csv appears twice and is placed under diagnostics, while names that
  // already have a folder stay unchanged.
  r.qc_summary = WrittenOutputs{{"qc_summary.csv", "b/x.csv", "B/y.csv"}, 0};
  r.analysis_dataset = AnalysisDatasetSection{};
  r.analysis_dataset->files = {"qc_summary.csv"};
  r.model_fit = ModelFitSection{};
  r.model_fit->model_outputs = {"model_fit_tables.md"};
  PipelineConfig all;  // no [pipeline]: every step requested
  auto steps = output_request_status(all, r, {{"population", {"diagnostics/population_qc.csv"}}});
  ASSERT_EQ(steps.size(), 13u);
  EXPECT_EQ(steps[11].name, "analysis");
  // Sorted byte-wise (upper case first), duplicates removed, bare names placed.
  EXPECT_EQ(steps[11].outputs, (std::vector<std::string>{"B/y.csv", "b/x.csv", "diagnostics/qc_summary.csv"}));
  EXPECT_EQ(steps[12].outputs, std::vector<std::string>{"exports/model_fit_tables.md"});
  // The request has no population section, so the scanned path alone supplies the output and makes
  // the step completed.
  EXPECT_EQ(steps[0].outputs, std::vector<std::string>{"diagnostics/population_qc.csv"});
  EXPECT_EQ(steps[0].status, "completed");
  EXPECT_EQ(steps[1].status, "requested_no_outputs");

  PipelineConfig some;
  some.pipeline = study_config::PipelineRunConfig{};
  // Both the word for all steps and the step names match without regard to case: "ALL" covers
  // models, and "Cohort" covers cohort.
  some.pipeline->steps = {"ALL"};
  EXPECT_TRUE(step_requested(some, "models"));
  some.pipeline->steps = {"Cohort"};
  EXPECT_TRUE(step_requested(some, "cohort"));
  EXPECT_FALSE(step_requested(some, "analysis"));
  // The request still carries analysis files, but the configuration now asks for cohort only, so
  // they must not appear.
  steps = output_request_status(some, r, {});
  EXPECT_FALSE(steps[11].requested);
  EXPECT_TRUE(steps[11].outputs.empty());
}

TEST(RunManifest, CompletedStepsKeepTheirCountsForAResumingRun) {
  const fs::path dir = scratch_dir("counters");
  PipelineReportRequest r = new_pipeline_report_request("s", {});
  r.population = PopulationSection{{8, 4}, {"population_qc.csv"}};
  // The five counts all differ, so a field written or restored under the wrong name would show up
  // as a wrong number.
  r.lpr = LprSection{{"lpr_unified_contacts.arrow"}, 9, 4, 1, 2, 3};
  r.lpr_placeholders = WrittenOutputs{{"lpr_cost_placeholder.arrow"}, 4};
  r.scd_summary = ScdSummarySection{{"scd_results.arrow"}, 7, 3, 0, 1, 2};
  r.scd_qc = ScdQcCounts{7, 5, 6, 1};
  r.cohort_table = CohortTableSection{{"cohort_table.csv"}, 12, 10};
  r.cohort_diagnostics = CohortDiagnosticCounts{12, 1, 2, 3, 4};
  // The background registers' statuses and per-file counts, a path holding '|' of its own.
  r.background_registers = {
      {"akm", "ok", std::nullopt, {{"akm", "empty_file", 1, "/d/AKM2019.csv"}}},
      {"uddf",
       "ok",
       std::nullopt,
       {{"uddf", "invalid_person_id", 3, "/d/UDDF|2019.csv"}, {"uddf", "invalid_date", 2, "U.csv"}}},
      {"mfr", "skipped", std::nullopt, {}}};
  r.lmdb = LmdbSection{};  // prescriptions is not requested: no counts kept
  r.lmdb->files = {"lmdb_usage.arrow"};
  ASSERT_TRUE(write_run_manifest(prematch_config(), dir, r));

  // "counters" follows "outputs" and the digests in completed steps only, one object per
  // present section.
  const json::Value m = read_manifest(dir);
  const auto& lpr = step(m, "lpr");
  std::vector<std::string> keys;
  for (const auto& k : lpr.members) keys.push_back(k.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "requested", "status", "outputs", "config_sha256", "inputs_sha256",
                                            "counters"}));
  const auto& lpr_counts = member(member(lpr, "counters"), "lpr");
  EXPECT_EQ(member(lpr_counts, "contacts").unsigned_, 9u);
  EXPECT_EQ(member(lpr_counts, "unknown_patient_type").unsigned_, 3u);
  EXPECT_EQ(member(member(member(step(m, "scd"), "counters"), "scd_qc"), "disagree_contact_vs_episode").unsigned_, 1u);
  // Walks the keys by hand because member() would record a failure for the absence that is
  // expected here.
  for (const char* no_counts : {"prescriptions", "vnds", "analysis"}) {  // not requested, or no outputs
    for (const auto& k : step(m, no_counts).members) EXPECT_NE(k.key, "counters") << no_counts;
  }

  // Read back as step resume reads it, the counts restore the sections a resumed run lacks;
  // a section this run has stays as it is.
  auto resume = ingest_flow::read_resume_manifest(read_text(dir / "run_manifest.json"));
  ASSERT_TRUE(resume) << resume.error();
  PipelineReportRequest resumed = new_pipeline_report_request("s", {});
  // Set before restoring, with values unlike those in the manifest. Restoring goes by section, not
  // by step: this one must survive while scd_qc from the same step is still filled in.
  resumed.scd_summary = ScdSummarySection{{"fresh.arrow"}, 1, 1, 1, 1, 1};
  restore_resumed_sections(resumed, resume->steps);
  // Stops the test if a section is absent, since the lines below dereference these optionals.
  ASSERT_TRUE(resumed.lpr && resumed.lpr_placeholders && resumed.scd_qc && resumed.cohort_table &&
              resumed.cohort_diagnostics);
  EXPECT_EQ(resumed.lpr->contacts, 9u);
  EXPECT_EQ(resumed.lpr->unknown_patient_type, 3u);
  // The restored list is the whole output list of the step, with layout paths, so it also holds
  // the placeholder file that came from a different section.
  EXPECT_EQ(resumed.lpr->files,
            (std::vector<std::string>{"core/lpr_unified_contacts.arrow", "supplemental/lpr_cost_placeholder.arrow"}));
  EXPECT_EQ(resumed.lpr_placeholders->rows, 4u);
  EXPECT_EQ(resumed.scd_qc, r.scd_qc);
  EXPECT_EQ(resumed.scd_summary->files, std::vector<std::string>{"fresh.arrow"});
  EXPECT_EQ(resumed.cohort_table->eligible_rows, 10u);
  EXPECT_EQ(resumed.cohort_diagnostics, r.cohort_diagnostics);
  EXPECT_EQ(resumed.background_registers, r.background_registers);
  ASSERT_TRUE(resumed.population);
  EXPECT_EQ(resumed.population->unique_persons, (std::vector<std::uint64_t>{8, 4}));  // a count per table
  // Neither step kept counts: prescriptions was not requested and vnds had no outputs.
  EXPECT_FALSE(resumed.lmdb);
  EXPECT_FALSE(resumed.vnds);
  // A step whose manifest kept no counts (an older manifest) restores nothing.
  PipelineReportRequest old = new_pipeline_report_request("s", {});
  std::vector<ingest_flow::ResumeManifestStep> without = resume->steps;
  // Only the counts are cleared; the recorded outputs remain, which shows that outputs alone do
  // not bring a section back.
  for (auto& e : without) e.counters.clear();
  restore_resumed_sections(old, without);
  EXPECT_FALSE(old.lpr || old.scd_qc || old.cohort_diagnostics);
  EXPECT_TRUE(old.background_registers.empty());
}

TEST(RunManifest, ScanFailuresLinksAndOldTimes) {
  const fs::path dir = scratch_dir("scan");
  // A missing output folder must be reported as an error and not created, as the check after the
  // message confirms.
  auto missing = write_run_manifest(PipelineConfig{}, dir / "absent", new_pipeline_report_request("s", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to read " + (dir / "absent").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "absent"));

  write_text(dir / "t" / "sub" / "old.csv", "o");
  // The link target is relative to the folder holding the link, so ".." leads back to "t".
  // Following it would list old.csv again under sub/loop/sub and so on, breaking the expected
  // count of one.
  fs::create_directory_symlink("..", dir / "t" / "sub" / "loop");  // a cycle
  fs::create_symlink("nowhere", dir / "t" / "broken");             // skipped
  // The second entry is the modification time, 100 seconds before 1970. Such a time is left empty
  // in the scan result, yet the file itself is still listed.
  const timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "t" / "sub" / "old.csv").c_str(), times, 0), 0);
  auto scanned = scan_output_files(dir / "t");
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0].path, "sub/old.csv");
  EXPECT_FALSE((*scanned)[0].modified_unix_seconds.has_value());
}

// Where the stage folders lie inside each other, a stage's inventory holds its own files only: the
// other stage's folder and a release folder lying inside are other writers' (their marker says so).
TEST(RunManifest, TheInventoryLeavesOutStageAndReleaseFoldersInside) {
  const fs::path an = scratch_dir("scan_nested") / "an";
  // A marker in the scanned folder itself does not exclude it; only marked folders further down
  // are skipped.
  write_text(an / ".varnak_output", "");
  write_text(an / "diagnostics/qc_summary.csv", "a");
  write_text(an / "pm/.varnak_output", "");
  write_text(an / "pm/diagnostics/qc_summary.csv", "p");
  write_text(an / "pm/run_manifest.json", "{}");
  // The exclusion covers dst and everything below it but not its parent, so handoff/notes.txt is
  // still listed. In the first test handoff/dst has no marker and its files are inventoried.
  write_text(an / "handoff/dst/.varnak_output", "");
  write_text(an / "handoff/dst/ready/exports__report.md", "r");
  write_text(an / "handoff/notes.txt", "n");
  // This folder has no marker; the stage manifest inside is enough to leave it out, including its
  // exports.
  write_text(an / "old/prematch_manifest.json", "{}");  // an earlier version's stage folder
  write_text(an / "old/exports/report.md", "o");
  auto scanned = scan_output_files(an);
  ASSERT_TRUE(scanned) << scanned.error().to_string();
  std::vector<std::string> paths;
  for (const auto& f : *scanned) paths.push_back(f.path);
  // Two of the ten files written remain, and the markers themselves are not listed either.
  EXPECT_EQ(paths, (std::vector<std::string>{"diagnostics/qc_summary.csv", "handoff/notes.txt"}));
}
