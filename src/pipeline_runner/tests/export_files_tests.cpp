/*
 * Checks the steps that put a classified file into the release folder: guessing a table's
 * delimiter, turning an output path into a flat release name, copying the file, and writing a copy
 * with small counts masked. The copying tests build an output folder and a release folder side by
 * side in a scratch directory, then look at both the returned result and what is on disk. A
 * refused or failed copy must leave nothing at the target.
 */
#include "pipeline_runner/release/export_files.hpp"

#include "hostile_fixtures.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace pipeline_runner;
namespace fs = std::filesystem;

// Counts the candidates on the first line alone: in the fifth case two commas beat one semicolon,
// although the second line has four semicolons. A pipe is the answer when no candidate occurs.
TEST(ExportFiles, DelimiterFromTheFirstLine) {
  struct Case {
    std::string text;
    char delimiter;
  };
  const Case cases[] = {
      {"a,b;c;d,e\n1", ';'},     // two commas, two semicolons: the later candidate wins a tie
      {"a,b\tc\n", '\t'},        // one comma, one tab
      {"single\nx,y,z\n", '|'},  // no candidate on the first line
      {"", '|'},                 // empty text
      {"a,b,c;d\r\nx;y;z;w;v\n", ','},
      {"a|b|c,d", '|'},  // no line feed: the whole text is the first line
      {"year;n\n2019;3,0\n", ';'},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_csv_delimiter(c.text), c.delimiter) << c.text;
}

// The status becomes the top folder and most remaining separators become a double underscore.
// Below analysis, a profiles folder is dropped and its name joined to the one before:
// core/profiles/tariff unit gives core_tariff_unit. The same folder directly under core is kept.
// Matching is case-sensitive, so Prematch gets no folder of its own, and a non-ASCII letter
// becomes one underscore, not one for each of its bytes.
TEST(ExportFiles, PlacesBelowTheReleaseFolder) {
  struct Case {
    const char* path;
    const char* status;
    const char* target;
  };
  const Case cases[] = {
      {"diagnostics/qc_summary.csv", "ready", "ready/diagnostics__qc_summary.csv"},
      {"prematch_outputs/diagnostics/qc_summary.csv", "review", "review/prematch/diagnostics__qc_summary.csv"},
      {"analysis/core/profiles/tariff unit/model_fit.csv", "ready", "ready/analysis/core_tariff_unit__model_fit.csv"},
      {"supplemental/default/table.csv", "ready", "ready/supplemental_default__table.csv"},
      {"core/profiles/x.csv", "ready", "ready/core__profiles__x.csv"},
      {"report.md", "review", "review/report.md"},
      {"prematch", "ready", "ready/prematch"},
      {"", "ready", "ready"},
      {"Prematch/core/a/b/c.csv", "ready", "ready/Prematch__core__a__b__c.csv"},
      {"analysis/exports/s\u00e6t 1/t.csv", "ready", "ready/analysis/exports_s_t_1__t.csv"},
      {"other/x/y.csv", "ready", "ready/other__x__y.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_output_path(c.status, c.path), fs::path(c.target)) << c.path;

  EXPECT_TRUE(build_export_relative_path("a/b.csv"));
  // Absolute paths and paths with a parent step are refused, and the message repeats the path as
  // given.
  for (const char* bad : {"/etc/passwd", "a/../../b.csv", ".."}) {
    auto r = build_export_relative_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(),
              std::string("invalid path for dst_export.relative_path: invalid relative path: ") + bad);
  }
}

// The source must be opened by its native bytes, not by its displayed name.
TEST(ExportFiles, CopiesTheFileFoundByItsOwnBytes) {
  const fs::path out = scratch_dir("copy_native") / "out";
  const fs::path release = out.parent_path() / "release";
  // Two names that read the same once the invalid byte is shown as U+FFFD.
  const fs::path raw = out / "core" / "a\xff.csv";
  // Looking up the displayed name would find this file instead, and the content check below would
  // then read "another file".
  const fs::path lookalike = out / "core" / "a\xef\xbf\xbd.csv";
  write_text(raw, "the classified file\n");
  write_text(lookalike, "another file\n");
  ASSERT_TRUE(copy_export_file(out, release, "ready", fs::path("core") / "a\xff.csv"));
  EXPECT_EQ(read_text(release / "ready" / "core__a\xef\xbf\xbd.csv"), "the classified file\n");

  // A link is passed over; a FIFO is refused at once instead of blocking.
  fs::create_symlink("/etc/hostname", out / "link.csv");
  // Passing over a link counts as success, so the result alone does not tell whether a file was
  // written; the target has to be checked as well.
  ASSERT_TRUE(copy_export_file(out, release, "ready", "link.csv"));
  EXPECT_FALSE(fs::exists(release / "ready" / "link.csv"));
  hostile::make_fifo(out / "x.csv");
  auto fifo = copy_export_file(out, release, "review", "x.csv");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().to_string(), "I/O error: not a regular file");
  EXPECT_FALSE(fs::exists(release / "review" / "x.csv"));
  auto sample = read_text_sample(out / "x.csv");
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().kind, ExportCheckError::Kind::Io);

  // Unlike a link, a path that leaves the folder or a source that does not exist is an error.
  EXPECT_FALSE(copy_export_file(out, release, "ready", "../escape.csv"));
  EXPECT_FALSE(copy_export_file(out, release, "ready", "missing.csv"));
}

TEST(ExportFiles, MaskedCopyIsKeptOnlyWhenWholeAndMasked) {
  const fs::path dir = scratch_dir("masked_copy");
  const fs::path out = dir / "out";
  const fs::path release = dir / "release";
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t min;
    std::optional<bool> masked;       // none: fails
    std::optional<std::string> copy;  // none: no file at the target
  };
  // Count cells up to and including `min` are masked, zero too: with a minimum of 5 a 3 becomes
  // *** and a 6 stays, while a 5 stays under a minimum of 4. Other columns such as mean_cost keep
  // their small values. The plain case comes first and creates release/ready, which the directory
  // walk below needs.
  const Case cases[] = {
      {"plain.csv", "year,n\n2019,3\n2020,6\n", 5, true, "year,n\n2019,***\n2020,6\n"},
      {"quoted.csv", "year,n\n2019,\"3,0\"\n", 5, true, "year,n\n2019,***\n"},
      {"semicolon.csv", "year;n;mean_cost\n2019;3,0;2,5\n2020;12;1\n", 5, true,
       "year;n;mean_cost\n2019;***;2,5\n2020;12;1\n"},
      {"crlf.txt", "Antal\tcpr_count\r\n0\t9\r\n", 5, true, "Antal\tcpr_count\n***\t9\n"},
      {"nothing.csv", "year,n\n2019,6\n", 5, false, std::nullopt},
      {"no_counts.csv", "year,mean_cost\n2019,3\n", 5, false, std::nullopt},
      {"threshold.csv", "n\n5\n", 4, false, std::nullopt},
      {"ragged.csv", "year,n\n2019,3\n2020,3,1\n", 5, std::nullopt, std::nullopt},
      {"short.csv", "n,year\n3\n", 5, std::nullopt, std::nullopt},
      {"bad_text.csv", "year,n\n2019,3\n\xff,1\n", 5, std::nullopt, std::nullopt},
      {"empty.csv", "", 5, false, std::nullopt},
      {"late.csv", hostile::small_cell_after(20000), 5, true, std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(out / "tables" / c.name, c.text);
    auto r = write_masked_ready_copy(out, release, fs::path("tables") / c.name, c.min);
    const fs::path target = release / "ready" / ("tables__" + c.name);
    ASSERT_EQ(r.has_value(), c.masked.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(*r, *c.masked) << c.name;
    } else {
      EXPECT_EQ(r.error().kind, ExportCheckError::Kind::Csv) << c.name << ": " << r.error().to_string();
    }
    if (c.copy) {
      EXPECT_EQ(read_text(target), *c.copy) << c.name;
    }
    // Covers both a failure and a result of false. late.csv is neither: its `copy` is empty
    // because its text is too long to list, and it is checked after the loop.
    if (!c.masked.value_or(false)) {
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
    // No temporary file is left beside the target either.
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      EXPECT_EQ(e.path().filename().native().find(".tmp."), std::string::npos) << e.path();
    }
  }
  // The small count sits in the last record, so this shows that masking reaches the end of a long
  // table and leaves the 100 before it alone.
  const std::string late = read_text(release / "ready" / "tables__late.csv");
  EXPECT_TRUE(late.ends_with("2019,100\n2020,***\n"));
}
