/*
 * Checks the verdict that classify_export_file gives on a file in an output folder: a status of
 * ready, review or block, the reasons in order, the extension, and whether the content was parsed.
 * Each test puts its fixtures into its own scratch folder and mostly hands the resulting record to
 * expect_record for comparison. The tests go from names and table content to size limits, then to
 * files too large to parse in full and entries that are not regular files. Limits come from a
 * DstExportConfig, left at its defaults except where the size test changes them.
 */
#include "pipeline_runner/release/export_classify.hpp"

#include "hostile_fixtures.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;
using Reasons = std::vector<std::string>;

namespace {

// Reasons holds std::string, so the two constants used most in the size tests are converted once
// here.
const std::string kDdv(kReasonDdv);
const std::string kLarge(kReasonLargeText);

// Filled by position in brace lists, so the order of the fields matters. The reasons are compared
// as a whole vector: a missing, extra or reordered reason fails the test.
struct Expect {
  const char* status;
  const char* extension;
  Reasons reasons;
  bool parsed;
};

// Uses EXPECT rather than ASSERT so that one wrong field does not hide the others. The `what`
// label tells the cases apart, since failures are reported at these same lines for each caller.
void expect_record(const ExportCheckRecord& r, const Expect& e, const std::string& what) {
  EXPECT_EQ(export_status_text(r.status), e.status) << what;
  EXPECT_EQ(r.extension, e.extension) << what;
  EXPECT_EQ(r.reasons, e.reasons) << what;
  EXPECT_EQ(r.parsed, e.parsed) << what;
}

// A table "year,n" of exactly `bytes` bytes (empty lines after the header are skipped by readers).
void write_sized_table(const fs::path& p, std::size_t bytes, const std::string& header = "year,n\n") {
  // `bytes` must not be smaller than the header, or the unsigned subtraction wraps round. For
  // 10,485,760 bytes and the 7-byte default header this appends 10,485,753 line feeds.
  write_text(p, header + std::string(bytes - header.size(), '\n'));
}

}  // namespace

TEST(ExportClassification, ExtensionsAndTableContent) {
  const fs::path out = scratch_dir("classify_content");
  const study_config::DstExportConfig config;
  struct Case {
    const char* name;
    std::string content;
    Expect expect;
  };
  // Shared by three rows. In short_first.csv the first record has no antal field at all, and the 1
  // in the next record must still be found.
  const std::string small_antal = "count-like column 'antal' has small-cell values (<= 5)";
  // Ten digits count as a person number when they begin with a possible day and month: 3101991234
  // starts with 31 01 and blocks, while 3202991234 has day 32 and the log stamp 1765432100 would
  // have month 65. In person_numbers_beside_an_id.csv the value 101801234 has nine digits, as
  // 0101801234 has after losing its leading zero, and still marks ref as an identifier. A repeated
  // header such as Person_ID is listed once. With a semicolon delimiter, 3,0 is read as the count
  // 3.
  const Case cases[] = {
      {"results.CSV", "year,n\n2019,10\n", {"ready", ".csv", {}, true}},
      {"model.JSON", "{}", {"block", ".json", {std::string(kReasonExtension)}, false}},
      {"notes", "x", {"block", "", {std::string(kReasonExtension)}, false}},
      {".profile", "x", {"block", "", {std::string(kReasonExtension)}, false}},
      {"table.", "x", {"block", ".", {std::string(kReasonExtension)}, false}},
      {"archive.tar.gz", "x", {"block", ".gz", {std::string(kReasonExtension)}, false}},
      // Register data forms, which the program never writes.
      {"data.sas7bdat", "x", {"block", ".sas7bdat", {std::string(kReasonRegisterFormat)}, false}},
      {"BEF2020.SAV", "x", {"block", ".sav", {std::string(kReasonRegisterFormat)}, false}},
      {"lmdb.dta", "x", {"block", ".dta", {std::string(kReasonRegisterFormat)}, false}},
      // Free text with a person number anywhere, first line included, is blocked.
      {"patient_notes.txt",
       "Notes\nMeeting with 010180-1234 (Anne Hansen) about her visits\n",
       {"block", ".txt", {"Person number in line 2; blocked from release."}, true}},
      {"header_number.txt",
       "0101801234\n",
       {"block", ".txt", {"Person number in line 1; blocked from release."}, true}},
      {"run.log",
       "[1765432100] started\nread 3101991234 rows\n",
       {"block", ".log", {"Person number in line 2; blocked from release."}, false}},
      {"clean.log", "[1765432100] started duration_ms=12\n3202991234 is no date\n", {"ready", ".log", {}, false}},
      {"small.arrow", "x", {"block", ".arrow", {std::string(kReasonArrow)}, false}},
      {"semicolon.csv",
       "pnr;year;n\n1;2019;3\n",
       {"block",
        ".csv",
        {"Possible identifier columns: pnr", "count-like column 'n' has small-cell values (<= 5)"},
        true}},
      {"two_ids.csv",
       "year,Person_ID,cpr_nr,Person_ID\n",
       {"block", ".csv", {"Possible identifier columns: Person_ID, cpr_nr"}, true}},
      {"antal.csv", "year,antal\n2019,3\n", {"review", ".csv", {small_antal}, true}},
      {"extra_field.csv", "year,antal\n2019,3,5\n", {"review", ".csv", {small_antal}, true}},
      {"header_only.tab", "year\tn\n", {"ready", ".tab", {}, true}},
      {"empty.csv", "", {"ready", ".csv", {}, true}},
      {"late.csv",
       hostile::small_cell_after(6000),
       {"review", ".csv", {"count-like column 'n' has small-cell values (<= 5)"}, true}},
      {"decimal_comma.csv",
       "year;n;rate\n2019;3,0;0,5\n",
       {"review", ".csv", {"count-like column 'n' has small-cell values (<= 5)"}, true}},
      {"short_first.csv", "year,n,antal\n2019\n2020,7,1\n", {"review", ".csv", {small_antal}, true}},
      {"run.txt",
       "Run for the pnr list\nsecond line\n",
       {"block", ".txt", {"Possible identifier columns: Run for the pnr list"}, true}},
      {"ids_then_bad.csv",
       "pnr,year\n1,2019\n\xff,2020\n",
       {"block",
        ".csv",
        {"Parse failed (CSV error: invalid UTF-8 in field 1 of the record on line 3); manual review required.",
         "Possible identifier columns: pnr"},
        false}},
      {"bad_header.csv",
       "year,\xff"
       "cpr\n1,2\n",
       {"block",
        ".csv",
        {"Parse failed (CSV error: invalid UTF-8 in field 2 of the record on line 1); manual review required.",
         "Possible identifier columns: \xef\xbf\xbd"
         "cpr"},
        false}},
      {"long.csv",
       "variable,group,statistic,value\nsex,treated,percent,6.2\nsex,treated,count,2\nage,treated,mean,3\n",
       {"review", ".csv", {"count-like column 'value' has small-cell values (<= 5)"}, true}},
      {"count_text.csv",
       "variable,exposed,statistic\nsex,2 (6.2%),n_pct\nage,1.44 (1.63),mean_sd\n",
       {"review", ".csv", {"count-like column 'exposed' has small-cell values (<= 5)"}, true}},
      {"personnummer.csv",
       "personnummer,year\n0101801234,2019\n310590-1234,2020\n",
       {"block", ".csv", {"Possible identifier columns: personnummer"}, true}},
      {"person_numbers_beside_an_id.csv",
       "year,pnr,ref\n2019,1,101801234\n",
       {"block", ".csv", {"Possible identifier columns: pnr, ref"}, true}},
      {"bad_cell.csv",
       "year,n\n2019,3\n2020,\xff\n",
       {"review",
        ".csv",
        {"Parse failed (CSV error: invalid UTF-8 in field 2 of the record on line 3); manual review required."},
        false}},
  };
  for (const auto& c : cases) {
    // Written one folder below `out`, so that the checks on path and native_path show the prefix
    // being removed and the subfolder kept.
    write_text(out / "core" / c.name, c.content);
    const ExportCheckRecord r = classify_export_file(out / "core" / c.name, out, config);
    expect_record(r, c.expect, c.name);
    EXPECT_EQ(r.path, std::string("core/") + c.name);
    EXPECT_EQ(r.native_path, fs::path("core") / c.name);
    // The size is in bytes, so an invalid byte such as \xff counts as one, even though reasons
    // show it as the three-byte U+FFFD.
    EXPECT_EQ(r.size_bytes, c.content.size()) << c.name;
  }
}

// Pins each limit from both sides, because a limit is inclusive: a file of exactly that size
// passes and one byte more does not.
TEST(ExportClassification, SizeLimits) {
  const fs::path out = scratch_dir("classify_sizes");
  study_config::DstExportConfig config;
  // The file has to exist before resize_file can set its length, hence the empty write first. The
  // content does not matter to the callers, which test formats that are not parsed.
  const auto sized = [&](const char* name, std::size_t bytes) {
    write_text(out / name, "");
    fs::resize_file(out / name, bytes);
    return classify_export_file(out / name, out, config);
  };
  // This limit is a decimal million, unlike the binary megabytes below. Crossing it adds a reason
  // but leaves the status ready.
  expect_record(sized("a.pdf", 1'000'000), {"ready", ".pdf", {}, false}, "pdf at 1,000,000");
  expect_record(sized("b.pdf", 1'000'001), {"ready", ".pdf", {kDdv}, false}, "pdf above 1,000,000");
  // Arrow files are blocked at either size; the size only decides whether the second reason is
  // added. The decimal-million reason is not expected here, although 2,000,000 is above it.
  expect_record(sized("big.arrow", 2'000'000),
                {"block", ".arrow", {std::string(kReasonArrow), std::string(kReasonLargeArrow)}, false}, "arrow 2 MB");
  expect_record(sized("edge.arrow", 1'048'576), {"block", ".arrow", {std::string(kReasonArrow)}, false}, "arrow 1 MiB");

  // The default parse limit is 10 * 1,048,576 = 10,485,760 bytes. The table holds nothing but a
  // header and empty lines, so the change to review one byte later can come only from the size.
  write_sized_table(out / "limit.csv", 10'485'760);
  expect_record(classify_export_file(out / "limit.csv", out, config), {"ready", ".csv", {kDdv}, true}, "at the limit");
  write_sized_table(out / "above.csv", 10'485'761);
  expect_record(classify_export_file(out / "above.csv", out, config), {"review", ".csv", {kDdv, kLarge}, false},
                "above the limit");

  // Megabytes are multiplied by 1,048,576, so 0.5 gives 524,288. A product too large for 64 bits
  // is held at the maximum instead of overflowing.
  EXPECT_EQ(megabyte_limit(1.0), 1'048'576u);
  EXPECT_EQ(megabyte_limit(0.5), 524'288u);
  EXPECT_EQ(megabyte_limit(1e300), std::numeric_limits<std::uint64_t>::max());
  // Zero, negative, NaN and infinite settings all become a limit of 0 bytes. Infinity therefore
  // means the strictest limit, not an absent one, in contrast to the finite 1e300 above.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(megabyte_limit(bad), 0u) << bad;
    config.max_parse_mb = bad;
    config.skip_large_arrow_mb = bad;
    // The same file was ready and parsed under the default limit, so the new status comes from the
    // setting alone.
    expect_record(classify_export_file(out / "limit.csv", out, config), {"review", ".csv", {kDdv, kLarge}, false},
                  "0 limit");
    // Zero bytes are not above a limit of zero, so an empty table is still parsed and ready, while
    // the single byte of tiny.arrow is already too large.
    write_text(out / "empty.csv", "");
    expect_record(classify_export_file(out / "empty.csv", out, config), {"ready", ".csv", {}, true}, "empty, 0 limit");
    write_text(out / "tiny.arrow", "x");
    expect_record(classify_export_file(out / "tiny.arrow", out, config),
                  {"block", ".arrow", {std::string(kReasonArrow), std::string(kReasonLargeArrow)}, false},
                  "0 arrow limit");
  }
}

// Skipping the full parse must not lose an identifier that the start of the file reveals: the
// status has to rise from review to block.
TEST(ExportClassification, TooLargeToParseIsStillJudgedOnItsHeader) {
  const fs::path out = scratch_dir("classify_large");
  const study_config::DstExportConfig config;
  // 20u << 20 is 20,971,520 bytes, about twice the default parse limit.
  hostile::write_person_table(out / "persons.csv", 20u << 20);
  expect_record(classify_export_file(out / "persons.csv", out, config),
                {"block", ".csv", {kDdv, kLarge, "Possible identifier columns: pnr"}, false}, "person-level 20 MB");

  // Person numbers under another header are found in the records read within the header's window.
  hostile::write_person_table(out / "refs.csv", 20u << 20, "ref");
  expect_record(classify_export_file(out / "refs.csv", out, config),
                {"block", ".csv", {kDdv, kLarge, "Possible identifier columns: ref"}, false}, "person numbers 20 MB");

  // A header that does not end within the bytes read for it cannot be judged: held for review.
  write_text(out / "endless.csv", std::string(11u << 20, 'x'));
  // One line of 11,534,336 bytes without a line feed is over the parse limit and also outlasts the
  // 1,048,576 bytes read in search of the header's end.
  const ExportCheckRecord endless = classify_export_file(out / "endless.csv", out, config);
  EXPECT_EQ(endless.status, ExportStatus::review);
  // Must stop the test on a mismatch, because the next check indexes the third reason.
  ASSERT_EQ(endless.reasons.size(), 3u);
  EXPECT_EQ(endless.reasons[2],
            "Parse failed (CSV error: record does not end within the first 1048576 bytes); manual review required.");
}

// Opening a FIFO for reading normally waits for a writer, so the entry's type has to be settled
// before its content is touched; otherwise this test would hang.
TEST(ExportClassification, EntriesThatAreNoRegularFiles) {
  const fs::path out = scratch_dir("classify_special");
  const study_config::DstExportConfig config;
  hostile::make_fifo(out / "x.csv");
  expect_record(classify_export_file(out / "x.csv", out, config),
                {"block", ".csv", {std::string(kReasonNotRegular)}, false}, "fifo");
  fs::create_symlink("/etc/hostname", out / "link.csv");
  const ExportCheckRecord link = classify_export_file(out / "link.csv", out, config);
  expect_record(link, {"block", ".csv", {std::string(kReasonSymlink)}, false}, "link");
  // The size is that of the link itself, the 13 characters of its target path, which shows that
  // the link is not followed.
  EXPECT_EQ(link.size_bytes, std::string("/etc/hostname").size());
  fs::create_directory_symlink("/etc", out / "etc.csv");
  expect_record(classify_export_file(out / "etc.csv", out, config),
                {"block", ".csv", {std::string(kReasonSymlink)}, false}, "directory link");

  // A path not below `out` cannot be made relative, so the record keeps it in full and leaves the
  // extension empty.
  const ExportCheckRecord outside = classify_export_file("/etc/hostname", out, config);
  expect_record(outside, {"block", "", {std::string(kReasonOutside)}, false}, "outside");
  EXPECT_EQ(outside.path, "/etc/hostname");

  // Unreadable metadata leads to review, not block. The path stays absolute here too, and the
  // extension is empty despite the .csv name.
  const ExportCheckRecord missing = classify_export_file(out / "gone.csv", out, config);
  expect_record(missing,
                {"review",
                 "",
                 {"Failed to read file metadata (No such file or directory (os error 2)); manual review required."},
                 false},
                "missing");
  EXPECT_EQ(missing.path, (out / "gone.csv").string());
}
