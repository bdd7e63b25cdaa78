/*
 * Exercises the stage manifests from text to disk. Some tests serialise or parse strings in memory
 * to pin the exact form and the reader's errors; others write, read back and annotate manifests in
 * scratch folders. The last two check the stamps that a completed prematch manifest keeps of its
 * hand-off files. A completed manifest can be written only once the run manifest exists, so those
 * tests create the files first and write the manifest afterwards.
 */
#include "orchestrator_core/manifests.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace orchestrator_core;
namespace fs = std::filesystem;

namespace {

// Fills a context for the writer but creates no file. The run manifest it names must be written by
// the test before a completed manifest can succeed, and the required input is relative to the
// output folder.
PrematchManifestContext prematch_context(const fs::path& out, const fs::path& config) {
  PrematchManifestContext c;
  c.output_dir = out;
  c.config_path = config;
  c.config_sha256 = "abc";
  c.run_manifest_path = out / "run_manifest.json";
  c.forced_steps = {"population", "cohort_base"};
  c.required_analysis_inputs = {"core/cohort_base.arrow"};
  c.source_mode = "build";
  c.profile_id = "default";
  return c;
}

// The closing brace is left off on purpose so that minimal_with can add fields. The text has no
// "error", "execution" or "host", which lets a case add one of them without repeating a key.
const char* kMinimalPrematch = R"({
  "generated_unix_seconds": 1,
  "config_path": "/c.toml",
  "output_dir": "/out",
  "run_manifest_path": "/out/run_manifest.json",
  "forced_steps": [],
  "required_analysis_inputs": [],
  "manifest_schema_version": 1,
  "orchestrator_version": "0.1.0",
  "status": "completed"
)";

// Extra text must bring its own leading comma; an empty string just closes the object.
std::string minimal_with(const std::string& extra) { return std::string(kMinimalPrematch) + extra + "}"; }

}  // namespace

// Compares the whole text, so a change in key order, indentation or the writing of absent values
// fails here. Absent values appear as null and are not left out, while an empty list is written as
// []. The schema and program versions are expected although the test does not set them, so a
// change to either also changes this string.
TEST(StageManifestForm, EveryKeyInOrderWithoutTrailingNewline) {
  PrematchStageManifest m;
  m.generated_unix_seconds = 1700000000;
  m.config_sha256.emplace("ff");
  m.config_path = "/etc/p.toml";
  m.output_dir = "/o";
  m.run_manifest_path = "/o/run_manifest.json";
  m.forced_steps = {"population"};
  m.envelope.status = StageStatus::failed;
  m.envelope.error = StageFailure{StageFailureKind::execution, "boom"};
  m.envelope.execution.started_unix_seconds = 7;
  m.envelope.host = HostMetadata{std::nullopt, "linux", "x86_64"};
  EXPECT_EQ(serialize_manifest(m),
            "{\n"
            "  \"generated_unix_seconds\": 1700000000,\n"
            "  \"config_sha256\": \"ff\",\n"
            "  \"config_path\": \"/etc/p.toml\",\n"
            "  \"output_dir\": \"/o\",\n"
            "  \"source_mode\": null,\n"
            "  \"profile_id\": null,\n"
            "  \"run_manifest_path\": \"/o/run_manifest.json\",\n"
            "  \"forced_steps\": [\n"
            "    \"population\"\n"
            "  ],\n"
            "  \"required_analysis_inputs\": [],\n"
            "  \"handoff_tables\": null,\n"
            "  \"settings_sha256\": null,\n"
            "  \"manifest_schema_version\": 1,\n"
            "  \"orchestrator_version\": \"0.1.0\",\n"
            "  \"status\": \"failed\",\n"
            "  \"error\": {\n"
            "    \"kind\": \"execution\",\n"
            "    \"message\": \"boom\"\n"
            "  },\n"
            "  \"execution\": {\n"
            "    \"started_unix_seconds\": 7,\n"
            "    \"completed_unix_seconds\": null,\n"
            "    \"duration_ms\": null,\n"
            "    \"attempts\": null,\n"
            "    \"max_retries\": null,\n"
            "    \"retry_backoff_ms\": null,\n"
            "    \"total_allowed_attempts\": null\n"
            "  },\n"
            "  \"host\": {\n"
            "    \"hostname\": null,\n"
            "    \"os\": \"linux\",\n"
            "    \"arch\": \"x86_64\"\n"
            "  }\n"
            "}");

  AnalysisStageManifest a;
  a.command_bin = "in_process::analysis_core";
  a.command_args = {"--input-dir", "x"};
  const std::string text = serialize_manifest(a);
  // Listed in the order the keys must have in the file; the loop below depends on it.
  const char* keys[] = {"generated_unix_seconds",
                        "config_sha256",
                        "config_path",
                        "input_dir",
                        "output_dir",
                        "source_mode",
                        "profile_id",
                        "command_bin",
                        "command_args",
                        "prematch_manifest_path",
                        "analysis_inputs",
                        "manifest_schema_version",
                        "orchestrator_version",
                        "status",
                        "error",
                        "execution",
                        "host"};
  std::size_t at = 0;
  for (const char* k : keys) {
    // The line break and exactly two spaces restrict the search to top-level keys, since nested
    // ones are indented by four.
    const std::size_t pos = text.find(std::string("\n  \"") + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    // Each key must lie beyond the one before it. The first is found at offset 1, just after the
    // opening brace, so it passes against the initial 0.
    EXPECT_GT(pos, at) << k;
    at = pos;
  }
  // Parsing the text again shows that the arguments survive the round trip, in their order.
  auto back = parse_analysis_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->command_args, a.command_args);
}

// Follows one context through a refused completed write and an accepted running write, then covers
// the analysis writer with a blocked folder and a good one.
TEST(StageManifestWrite, DirectoriesPreconditionAndCanonicalPaths) {
  const fs::path dir = scratch_dir("write");
  write_text(dir / "cfg" / "p.toml", "x");
  const fs::path out = dir / "fresh" / "prematch";
  const fs::path cwd = fs::current_path();
  // The configuration path below is relative, so the working folder has to be the scratch folder
  // for it to resolve to the file just written.
  fs::current_path(dir);
  auto ctx = prematch_context(out, "cfg/p.toml");

  // Completed without a run manifest: nothing is created.
  auto completed = write_prematch_manifest(ctx, StageStatus::completed, std::nullopt, {});
  // The precondition is tested before any folder is made: the run manifest is missing, the write
  // is refused and the output folder still does not exist.
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error(), "Expected prematch run manifest not found: " + (out / "run_manifest.json").string());
  EXPECT_FALSE(fs::exists(out));

  // The run manifest is still missing here, yet the write succeeds, because only a completed
  // status requires it.
  StageExecutionMetadata running;
  running.started_unix_seconds = 42;
  auto written = write_prematch_manifest(ctx, StageStatus::running, std::nullopt, running);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  // The write has already resolved its paths by now.
  fs::current_path(cwd);
  ASSERT_TRUE(written) << written.error();
  // The returned path keeps the folder as the caller gave it, whereas the paths stored inside the
  // manifest are canonical.
  EXPECT_EQ(*written, out / "prematch_manifest.json");
  const std::string text = read_text(*written);
  EXPECT_EQ(text.back(), '}');
  auto m = parse_prematch_manifest(text);
  ASSERT_TRUE(m) << m.error();
  // The expected value starts from the canonical scratch folder, because the scratch path itself
  // may run through a symbolic link.
  EXPECT_EQ(m->config_path, (fs::canonical(dir) / "cfg" / "p.toml").string());  // absolute
  EXPECT_EQ(m->output_dir, fs::canonical(out).string());
  EXPECT_EQ(m->envelope.status, StageStatus::running);
  EXPECT_FALSE(m->envelope.error);
  EXPECT_EQ(m->envelope.execution.started_unix_seconds, 42u);
  EXPECT_TRUE(m->envelope.host.has_value());

  // A directory that cannot be created: a file stands in its place.
  write_text(dir / "blocked", "file");
  AnalysisManifestContext actx;
  actx.output_dir = dir / "blocked" / "analysis";
  actx.command_bin = "invalid_analysis_args";
  auto blocked = write_analysis_manifest(actx, StageStatus::running, std::nullopt, {});
  ASSERT_FALSE(blocked);
  // The parent of the folder is a regular file, so creation fails with ENOTDIR, which is 20 on
  // Linux. The message names the full folder asked for, not the parent that blocks it.
  EXPECT_EQ(blocked.error(), "failed to create " + actx.output_dir.string() + ": Not a directory (os error 20)");

  // The analysis writer stores the command unchanged and the prematch manifest path canonically.
  actx.output_dir = dir / "analysis";
  actx.input_dir = dir / "cfg";
  actx.prematch_manifest_path = dir / "cfg" / "p.toml";
  auto a = write_analysis_manifest(actx, StageStatus::failed, StageFailure{StageFailureKind::validation, "v"}, {});
  ASSERT_TRUE(a) << a.error();
  auto back = read_analysis_manifest(*a);
  // The outer result tells whether reading worked and the inner one whether there was a file, so
  // both are tested before the double dereference.
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->command_bin, "invalid_analysis_args");
  EXPECT_EQ((*back)->prematch_manifest_path, (fs::canonical(dir) / "cfg" / "p.toml").string());
  EXPECT_EQ((*back)->envelope.error, (StageFailure{StageFailureKind::validation, "v"}));
}

// A table of texts for the parser, followed by the difference between a missing, an empty and an
// unreadable file.
TEST(StageManifestRead, ReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Several rows depend on which check comes first. A second "forced_steps" is reported as a
  // duplicate although its element also has the wrong type, and an object with only a status names
  // "generated_unix_seconds" as the first missing field. Null is accepted for "host", "error" and
  // "config_sha256" but refused for "execution", which may only be left out or be an object.
  const Case cases[] = {
      {minimal_with(""), ""},
      {minimal_with(R"(, "unknown": {"x": [1]})"), ""},
      {minimal_with(R"(, "error": {"kind": "external", "message": "m", "extra": 1})"), ""},
      {minimal_with(R"(, "execution": {"attempts": 3})"), ""},
      {minimal_with(R"(, "host": null, "error": null, "config_sha256": null)"), ""},
      {"", "parse error"},
      {"[]", "invalid type: sequence, expected struct PrematchStageManifest"},
      {minimal_with(R"(, "status": "failed")"), "duplicate field `status`"},
      {R"({"generated_unix_seconds": 1, "config_path": "/c", "output_dir": "/o", "run_manifest_path": "/r",
          "forced_steps": [], "required_analysis_inputs": [], "manifest_schema_version": 1,
          "orchestrator_version": "0.1.0"})",
       "missing field `status`"},
      {R"({"status": "running"})", "missing field `generated_unix_seconds`"},
      {R"({"generated_unix_seconds": 1, "config_path": "/c", "output_dir": "/o", "run_manifest_path": "/r",
          "forced_steps": [], "required_analysis_inputs": [], "manifest_schema_version": 1,
          "orchestrator_version": "0.1.0", "status": "Running"})",
       "unknown variant `Running`, expected one of `running`, `completed`, `failed`"},
      {minimal_with(R"(, "execution": {"attempts": -1})"), "invalid value: integer `-1`, expected u64"},
      {minimal_with(R"(, "execution": {"attempts": 1.5})"), "invalid type: floating point `1.5`, expected u64"},
      {minimal_with(R"(, "execution": null)"), "invalid type: null, expected struct StageExecutionMetadata"},
      {minimal_with(R"(, "host": {"arch": "x"})"), "missing field `os`"},
      {minimal_with(R"(, "host": "h")"), "invalid type: string \"h\", expected struct HostMetadata"},
      {minimal_with(R"(, "error": {})"), "missing field `kind`"},
      {minimal_with(R"(, "error": {"kind": "fatal", "message": "m"})"),
       "unknown variant `fatal`, expected one of `config`, `validation`, `io`, `execution`, `external`, `internal`"},
      {minimal_with(R"(, "error": 3)"), "invalid type: integer `3`, expected struct StageFailure"},
      {minimal_with(R"(, "forced_steps": [1])"), "duplicate field `forced_steps`"},
  };
  for (const auto& c : cases) {
    auto m = parse_prematch_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << "\n" << m.error();
    } else {
      ASSERT_FALSE(m) << c.text;
      // The expected text is looked for anywhere in the message, so a position or other detail
      // around it does not matter.
      EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    }
  }
  // A partial "execution" leaves its other fields at their defaults, and leaving the object out
  // altogether gives the same as a default one.
  auto m = parse_prematch_manifest(minimal_with(R"(, "execution": {"attempts": 3})"));
  StageExecutionMetadata expected;
  expected.attempts = 3;
  EXPECT_EQ(m->envelope.execution, expected);
  EXPECT_EQ(parse_prematch_manifest(minimal_with(""))->envelope.execution, StageExecutionMetadata{});

  const fs::path dir = scratch_dir("read");
  // A missing file is a normal answer, an empty optional and not an error; callers use it to tell
  // "never ran" from "cannot be read".
  EXPECT_EQ(read_prematch_manifest(dir / "prematch_manifest.json").value(), std::nullopt);
  write_text(dir / "prematch_manifest.json", "");
  auto empty = read_prematch_manifest(dir / "prematch_manifest.json");
  ASSERT_FALSE(empty);
  // A search backwards limited to position 0 is a test for a prefix. An empty file exists, so it
  // counts as a parse error and not as a missing manifest.
  EXPECT_EQ(empty.error().rfind("Failed to parse manifest " + (dir / "prematch_manifest.json").string() + ": ", 0), 0u);
  // A folder with the manifest's name exists but cannot be read as a file, which brings out the
  // read error even when the tests run as root.
  fs::create_directories(dir / "d" / "analysis_manifest.json");
  auto unreadable = read_analysis_manifest(dir / "d" / "analysis_manifest.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("Failed to read manifest ", 0), 0u);
}

// Annotation rewrites the execution fields of a manifest already on disk. The values are chosen at
// the upper limit to show that the arithmetic stops there and does not wrap.
TEST(StageManifestAnnotate, CountsDurationsAndCompletionTime) {
  const fs::path dir = scratch_dir("annotate");
  EXPECT_EQ(annotate_prematch_manifest(dir, 1, 5, 0, 0), std::nullopt);  // no file: nothing to do
  EXPECT_FALSE(fs::exists(dir / "prematch_manifest.json"));

  struct Case {
    const char* status;
    bool completed_set_after;
  };
  // Only a status that ends the stage gets a completion time; a running manifest must stay without
  // one.
  for (const Case c : {Case{"running", false}, Case{"failed", true}, Case{"completed", true}}) {
    // The 11 characters replaced are the nine letters of the status and its two quotes. The stored
    // start time and duration differ from the new values, so the checks can tell what is kept from
    // what is overwritten.
    write_text(
        dir / "prematch_manifest.json",
        std::string(kMinimalPrematch)
                .replace(std::string(kMinimalPrematch).find("\"completed\""), 11, std::string("\"") + c.status + "\"") +
            R"(, "extra": true, "execution": {"started_unix_seconds": 9, "duration_ms": 3}})");
    // Four times the u64 limit fits in the wider duration type but not in the manifest's field, so
    // it must be stored as the limit.
    const DurationMs huge = static_cast<DurationMs>(kU64Max) * 4;
    ASSERT_EQ(annotate_prematch_manifest(dir, 3, huge, kU64Max, 500), std::nullopt);
    const std::string text = read_text(dir / "prematch_manifest.json");
    // An unknown key is accepted on reading but has no field to live in, so it is gone after the
    // rewrite.
    EXPECT_EQ(text.find("extra"), std::string::npos);
    auto m = parse_prematch_manifest(text);
    ASSERT_TRUE(m) << m.error();
    const auto& e = m->envelope.execution;
    EXPECT_EQ(e.started_unix_seconds, 9u);
    EXPECT_EQ(e.duration_ms, kU64Max);
    EXPECT_EQ(e.attempts, 3u);
    EXPECT_EQ(e.max_retries, kU64Max);
    EXPECT_EQ(e.retry_backoff_ms, 500u);
    // The total is the retries plus the first attempt. With retries at the limit, adding one would
    // wrap to 0, so the sum stays at the limit.
    EXPECT_EQ(e.total_allowed_attempts, kU64Max);
    EXPECT_EQ(e.completed_unix_seconds.has_value(), c.completed_set_after) << c.status;
    // The text on disk had no host, and annotation does not fill one in.
    EXPECT_EQ(m->envelope.host, std::nullopt);  // kept as read
  }
  // The ordinary case: one retry and the first attempt give a total of 2.
  ASSERT_EQ(annotate_prematch_manifest(dir, 2, 10, 1, 0), std::nullopt);
  EXPECT_EQ(
      parse_prematch_manifest(read_text(dir / "prematch_manifest.json"))->envelope.execution.total_allowed_attempts,
      2u);

  // A manifest that cannot be parsed is reported and left as it was, so its contents remain for
  // whoever looks into the failure.
  write_text(dir / "analysis_manifest.json", "{");
  auto err = annotate_analysis_manifest(dir, 1, 1, 0, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to parse manifest ", 0), 0u);
  EXPECT_EQ(read_text(dir / "analysis_manifest.json"), "{");
}

// Stamps are recorded by a completed write, must survive annotation, and are then compared with
// the table after each kind of change.
TEST(PrematchHandoffStamps, RecordedOnCompletionAndCheckedAgainstTheTables) {
  const fs::path out = scratch_dir("handoff_stamps");
  write_text(out / "run_manifest.json", "{}");
  write_text(out / "core/cohort_base.arrow", "0123456789");
  const PrematchManifestContext context = prematch_context(out, out / "c.toml");
  const StageExecutionMetadata execution;

  // Running and failed manifests vouch for no table.
  PrematchManifestContext with_settings = context;
  // The same settings go into both writes, so their absence from the running manifest comes from
  // the status and not from the input.
  with_settings.settings = {{"study.name", "aa"}, {"cohort.age_at_dx_max", "bb"}};
  ASSERT_TRUE(write_prematch_manifest(with_settings, StageStatus::running, std::nullopt, execution));
  auto running = read_prematch_manifest(prematch_manifest_file(out)).value().value();
  EXPECT_FALSE(running.handoff_tables);
  EXPECT_FALSE(running.settings_sha256);
  // Without stamps there is nothing to compare, so no table is reported as changed.
  EXPECT_EQ(changed_handoff_table(running, out), std::nullopt);

  ASSERT_TRUE(write_prematch_manifest(with_settings, StageStatus::completed, std::nullopt, execution));
  auto completed = read_prematch_manifest(prematch_manifest_file(out)).value().value();
  ASSERT_TRUE(completed.handoff_tables);
  ASSERT_EQ(completed.handoff_tables->size(), 1u);
  EXPECT_EQ(completed.handoff_tables->front().size_bytes, 10u);
  EXPECT_EQ(changed_handoff_table(completed, out), std::nullopt);
  // The settings in their order, as an object of key and digest.
  EXPECT_EQ(completed.settings_sha256, with_settings.settings);
  // The order is the caller's and not alphabetical, which would put "cohort.age_at_dx_max" first.
  EXPECT_NE(read_text(prematch_manifest_file(out))
                .find("\"settings_sha256\": {\n    \"study.name\": \"aa\",\n    \"cohort.age_at_dx_max\": \"bb\"\n  }"),
            std::string::npos);
  // The annotation after the retry loop keeps them.
  ASSERT_FALSE(annotate_prematch_manifest(out, 1, 5, 0, 0));
  // Read again from disk because annotation replaces the file; the earlier object would not show a
  // lost field.
  const auto annotated = read_prematch_manifest(prematch_manifest_file(out)).value().value();
  EXPECT_EQ(annotated.handoff_tables, completed.handoff_tables);
  EXPECT_EQ(annotated.settings_sha256, completed.settings_sha256);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const fs::path table = out / "core/cohort_base.arrow";
  // Taken while the table is as it was stamped, so that setting it again makes the file match its
  // stamp.
  const auto original_time = fs::last_write_time(table);
  // The changes are stored as functions and run one at a time in the loop below, after the table
  // has been restored.
  const std::vector<Case> cases = {
      // One byte flipped keeps the size; the time shows it.
      {"same size, rewritten", [&] { write_text(table, "0123456780"); }},
      {"another size", [&] { write_text(table, "012345678"); }},
      {"time only", [&] { fs::last_write_time(table, original_time - std::chrono::hours(1)); }},
      {"gone", [&] { fs::remove(table); }},
  };
  for (const Case& c : cases) {
    // Contents come first and the time second, because writing sets a new time. The write also
    // brings the table back should an earlier case have removed it.
    write_text(table, "0123456789");
    fs::last_write_time(table, original_time);
    // Shows that the restored table matches its stamp, so the mismatch found afterwards is due to
    // this case's change alone.
    ASSERT_EQ(changed_handoff_table(completed, out), std::nullopt) << c.what;
    c.change();
    EXPECT_EQ(changed_handoff_table(completed, out), "core/cohort_base.arrow") << c.what;
  }
}

// The other files the analysis reads from the prematch folder are stamped with the tables and
// checked alike; an analysis writing into the same folder passes over the ones it rewrites.
TEST(PrematchHandoffStamps, TheQcSummaryTheAnalysisReadsIsStampedToo) {
  const fs::path out = scratch_dir("handoff_stamps_qc");
  write_text(out / "run_manifest.json", "{}");
  write_text(out / "core/cohort_base.arrow", "0123456789");
  write_text(out / "diagnostics/qc_summary.csv", "source,key,value,label\nbef,records,100,\n");
  PrematchManifestContext context = prematch_context(out, out / "c.toml");
  // One file that exists, one that was never written and one already among the required inputs;
  // the stamps must include the first, pass over the second and not repeat the third.
  context.also_read_by_analysis = {"diagnostics/qc_summary.csv", "diagnostics/cohort_diagnostics.csv",
                                   "core/cohort_base.arrow"};
  ASSERT_TRUE(write_prematch_manifest(context, StageStatus::completed, std::nullopt, {}));
  const auto completed = read_prematch_manifest(prematch_manifest_file(out)).value().value();
  ASSERT_TRUE(completed.handoff_tables);
  std::vector<std::string> stamped;
  // Only the paths are compared, in the order recorded: the required table first and the
  // additional file after it.
  for (const auto& s : *completed.handoff_tables) stamped.push_back(s.path);
  // Each once, and a file the run did not write is not vouched for.
  EXPECT_EQ(stamped, (std::vector<std::string>{"core/cohort_base.arrow", "diagnostics/qc_summary.csv"}));
  // The recorded list of required tables is the hand-off's alone.
  EXPECT_EQ(completed.required_analysis_inputs, std::vector<std::string>{"core/cohort_base.arrow"});

  // Replacing 100 by 999 keeps the length, so the size still agrees and the change has to be seen
  // from the write time.
  write_text(out / "diagnostics/qc_summary.csv", "source,key,value,label\nbef,records,999,\n");
  EXPECT_EQ(changed_handoff_table(completed, out), "diagnostics/qc_summary.csv");
  // Naming the file as one the analysis rewrites itself takes it out of the comparison. The cohort
  // table is still compared and is unchanged, so nothing is reported.
  const std::string rewritten_beside[] = {"diagnostics/qc_summary.csv"};
  EXPECT_EQ(changed_handoff_table(completed, out, rewritten_beside), std::nullopt);
}
