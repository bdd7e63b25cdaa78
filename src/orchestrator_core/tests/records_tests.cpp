/*
 * Checks the small helpers that turn a run into text and records: shell quoting, stage error and
 * log lines, clock and host values, the config digest, path text and the check for required files.
 * The tests compare whole strings in most places, so a change of wording or field order shows up
 * here. Two of them touch state of the whole process: the host test sets environment variables and
 * leaves them unset, and the path test changes the working directory and puts it back.
 */
#include "orchestrator_core/records.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace orchestrator_core;
namespace fs = std::filesystem;

TEST(ShellQuoting, WordsAndJoin) {
  struct Case {
    std::string in, out;
  };
  // A space, comma, backslash, quote or byte outside ASCII brings single quotes around the whole
  // word. A single quote inside closes the quoting, stands in double quotes and opens it again:
  // it's becomes 'it', "'" and 's' joined. The literal with \xB8 is split before the d, which
  // would otherwise be read as another hex digit.
  const Case cases[] = {
      {"--input-dir", "--input-dir"},
      {"core/cohort_base.arrow", "core/cohort_base.arrow"},
      {"a+b=c:d_e.f", "a+b=c:d_e.f"},
      {"", ""},
      {"two words", "'two words'"},
      {"1,2,4", "'1,2,4'"},
      {"C:\\data\\out", "'C:\\data\\out'"},
      {"r\xC3\xB8"
       "d",
       "'r\xC3\xB8"
       "d'"},
      {"it's", "'it'\"'\"'s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_shell_arg(c.in), c.out) << c.in;
  const std::vector<std::string> args = {"--input-dir", "C:\\runs\\prematch", "", "x"};
  // The empty argument adds no characters of its own, so two spaces stand before the x.
  EXPECT_EQ(shell_join("analysis_core", args), "analysis_core --input-dir 'C:\\runs\\prematch'  x");
}

TEST(StageTexts, ErrorDisplayAndLogLines) {
  StageRunError e;
  e.failure = {StageFailureKind::validation, "M"};
  e.duration_ms = 1234;
  e.stage = "analysis";
  e.attempts = 3;
  e.max_retries = 2;
  e.retry_backoff_ms = 500;
  e.total_allowed_attempts = 3;
  EXPECT_EQ(e.to_string(),
            "[stage:analysis attempts=3 total_allowed_attempts=3 max_retries=2 retry_backoff_ms=500 duration_ms=1234] "
            "[validation] M");
  // The log line carries the same numbers as the display text in another order: the duration comes
  // third here and last there.
  EXPECT_EQ(format_stage_error_log("analysis", e),
            "analysis:stage-error attempts=3 total_allowed_attempts=3 duration_ms=1234 max_retries=2 "
            "retry_backoff_ms=500 kind=validation error=M");
  EXPECT_EQ(format_stage_report_log("prematch", StageRunReport{"prematch", 2, 77}, 4, 10),
            "prematch:stage-report attempts=2 duration_ms=77 max_retries=4 retry_backoff_ms=10");

  // Durations beyond 64 bits print in full and are stored saturated.
  const DurationMs big = static_cast<DurationMs>(kU64Max) + 1;
  e.duration_ms = big;
  EXPECT_NE(e.to_string().find("duration_ms=18446744073709551616]"), std::string::npos);
  const auto meta = stage_execution_metadata(5, big);
  EXPECT_EQ(meta.duration_ms, kU64Max);
  EXPECT_EQ(meta.started_unix_seconds, 5u);
  EXPECT_TRUE(meta.completed_unix_seconds.has_value());
  // Metadata built from a start time and a duration alone leaves the retry fields unset rather
  // than zero.
  EXPECT_FALSE(meta.attempts || meta.max_retries || meta.retry_backoff_ms || meta.total_allowed_attempts);
  EXPECT_EQ(StageFailure({StageFailureKind::io, "x"}).to_string(), "[io] x");
}

TEST(StageClock, BeforeTheEpochIsZero) {
  using namespace std::chrono;
  // A negative count cast to an unsigned type would become a huge number, so times before 1970
  // give 0. Part seconds are cut off, not rounded: 1999 ms is 1.
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(seconds(-10))), 0u);
  EXPECT_EQ(unix_seconds_of(system_clock::time_point(milliseconds(1999))), 1u);
}

TEST(HostRecord, EnvironmentRules) {
  struct Case {
    const char* hostname;      // nullptr: unset
    const char* computername;  // nullptr: unset
    std::optional<std::string> expected;
  };
  // A HOSTNAME that is set and valid text decides the result even when it is empty or blank;
  // COMPUTERNAME is read only when HOSTNAME is unset or not valid text.
  const Case cases[] = {
      {"node1", "other", "node1"},      {"   ", "name", std::nullopt},     // a blank HOSTNAME is taken and gives none
      {"", "name", std::nullopt},       {nullptr, " srv ", " srv "},       // surrounding blanks are kept
      {nullptr, nullptr, std::nullopt}, {"\xFF", "fallback", "fallback"},  // not valid text: COMPUTERNAME is read
  };
  for (const auto& c : cases) {
    // Both variables are set or removed for each case, or a value from the case before would leak
    // into this one.
    c.hostname ? ::setenv("HOSTNAME", c.hostname, 1) : ::unsetenv("HOSTNAME");
    c.computername ? ::setenv("COMPUTERNAME", c.computername, 1) : ::unsetenv("COMPUTERNAME");
    const HostMetadata h = host_metadata();
    // Streaming a null char pointer is undefined, so an unset name is replaced by a text.
    EXPECT_EQ(h.hostname, c.expected) << (c.hostname ? c.hostname : "(unset)");
    EXPECT_FALSE(h.os.empty());
    EXPECT_FALSE(h.arch.empty());
  }
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
}

TEST(ConfigDigest, BytesAndErrors) {
  const fs::path dir = scratch_dir("digest");
  write_text(dir / "empty.toml", "");
  write_text(dir / "lf.toml", "a = 1\n");
  write_text(dir / "crlf.toml", "a = 1\r\n");
  // An empty config file is no error and has a digest like any other.
  EXPECT_EQ(digest_config_file(dir / "empty.toml").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The digest covers the raw bytes, so the same setting with other line ends counts as another
  // file.
  EXPECT_NE(digest_config_file(dir / "lf.toml").value(), digest_config_file(dir / "crlf.toml").value());
  EXPECT_EQ(digest_config_file(dir / "missing.toml").error(), "Failed to read config for digest " +
                                                                  (dir / "missing.toml").string() +
                                                                  ": No such file or directory (os error 2)");
}

TEST(PathsAndArtifacts, CanonicalTextAndRequiredFiles) {
  const fs::path dir = scratch_dir("paths");
  write_text(dir / "core" / "a.arrow", "x");
  fs::create_directories(dir / "core" / "c.arrow");  // a directory counts as present
  write_text(dir / "core" / "c.arrow" / "inner", "x");

  const fs::path cwd = fs::current_path();
  // A relative path is resolved against the working directory. It is restored right after the
  // check, or later tests would run from this scratch folder.
  fs::current_path(dir);
  // The expected path is canonical too, as the scratch folder may itself be reached through a
  // link.
  EXPECT_EQ(canonical_path_text("core/a.arrow"), (fs::canonical(dir) / "core" / "a.arrow").string());
  fs::current_path(cwd);
  // A path that does not exist comes back as given, without an error. In the next check the
  // invalid byte FF becomes the replacement character U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(canonical_path_text("no/such/file"), "no/such/file");
  EXPECT_EQ(canonical_path_text("bad\xFFname"), "bad\xEF\xBF\xBDname");

  EXPECT_EQ(resolve_against_dir("/out", "/abs/run_manifest.json"), fs::path("/abs/run_manifest.json"));
  EXPECT_EQ(resolve_against_dir("/out", "rel/x"), fs::path("/out/rel/x"));

  const std::vector<std::string> all = {"core/a.arrow", "core/c.arrow"};
  EXPECT_EQ(check_required_artifacts(dir, all, "analysis inputs"), std::nullopt);
  // Two of the four are absent. The message lists both in the order asked for, instead of stopping
  // at the first.
  const std::vector<std::string> names = {"core/a.arrow", "core/b.arrow", "core/c.arrow", "core/d.arrow"};
  EXPECT_EQ(check_required_artifacts(dir, names, "analysis inputs"),
            "Missing required analysis inputs in " + dir.string() + ": core/b.arrow (" +
                (dir / "core/b.arrow").string() + "), core/d.arrow (" + (dir / "core/d.arrow").string() + ")");
}
