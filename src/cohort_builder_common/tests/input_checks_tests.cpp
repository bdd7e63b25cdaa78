#include <gtest/gtest.h>

#include <string>

#include "cohort_builder_common/input_checks.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace cbc = cohort_builder_common;
namespace fs = std::filesystem;

TEST(InputChecks, PersonNumbersAreTenDigits) {
  EXPECT_TRUE(cbc::is_person_number("0101901234"));
  EXPECT_TRUE(cbc::is_person_number(" 0101901234 "));  // trimmed, as the readers trim
  EXPECT_FALSE(cbc::is_person_number("X101901234"));
  EXPECT_FALSE(cbc::is_person_number("010190123"));
  EXPECT_FALSE(cbc::is_person_number("01019012345"));
  EXPECT_FALSE(cbc::is_person_number("010190-1234"));
  EXPECT_FALSE(cbc::is_person_number(""));
}

TEST(InputChecks, OnlyAZeroByteFileIsRefused) {
  const fs::path dir = scratch_dir("input_checks_zero");
  write_text(dir / "empty.csv", "");
  write_text(dir / "header.csv", "PNR,EKSD\n");
  const auto text = cbc::zero_byte_file_text(dir / "empty.csv");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            (dir / "empty.csv").string() + ": the file is empty (0 bytes); a register file has at least a header");
  EXPECT_FALSE(cbc::zero_byte_file_text(dir / "header.csv"));
  EXPECT_FALSE(cbc::zero_byte_file_text(dir / "absent.csv"));  // the open names that failure itself
}

TEST(InputChecks, OneRowPerNonZeroCountAndOneWarningPerFile) {
  LogCapture log;
  cbc::InputFileCounts rows;
  // A clean file says nothing.
  cbc::record_file_checks("t", "lmdb", "LMDB", "a.csv", cbc::FileChecks{10, 0, 0, 0}, rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(log.text(), "");
  // A file without records: one row, one warning, whatever else is counted.
  cbc::record_file_checks("t", "lmdb", "LMDB", "b.csv", cbc::FileChecks{}, rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (cbc::InputFileCount{"lmdb", "empty_file", 1, "b.csv"}));
  EXPECT_EQ(log.text(), "T  WARN LMDB file b.csv has no records and is read as empty (empty_file)\n");
  log.clear();
  // Several counts: a row each, in a fixed order, and still one warning.
  cbc::record_file_checks("t", "hospital_drugs", "Hospital drugs", "c.csv", cbc::FileChecks{9, 2, 0, 3}, rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (cbc::InputFileCount{"hospital_drugs", "invalid_person_id", 2, "c.csv"}));
  EXPECT_EQ(rows[2], (cbc::InputFileCount{"hospital_drugs", "negative_amount", 3, "c.csv"}));
  EXPECT_EQ(log.text(),
            "T  WARN Hospital drugs file c.csv: 2 row(s) dropped for a person number that is not 10 digits "
            "(invalid_person_id), 3 row(s) kept with a negative amount (negative_amount)\n");
  log.clear();
  // Blank person numbers: their own row, named first.
  cbc::record_file_checks("t", "lmdb", "LMDB", "d.csv", cbc::FileChecks{9, 1, 0, 0, 4}, rows);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3], (cbc::InputFileCount{"lmdb", "missing_person", 4, "d.csv"}));
  EXPECT_EQ(log.text(),
            "T  WARN LMDB file d.csv: 4 row(s) dropped for a blank person number (missing_person), 1 row(s) dropped "
            "for a person number that is not 10 digits (invalid_person_id)\n");
  log.clear();
  // Blank record keys: a row keyed by the column, worded as the blank person numbers.
  cbc::FileChecks keyed{9, 0, 0, 0, 1};
  keyed.missing_key = 2;
  keyed.key_column = "DW_EK_KONTAKT";
  cbc::record_file_checks("t", "lpr", "LPR3 DIAGNOSER", "e.sas7bdat", keyed, rows);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5], (cbc::InputFileCount{"lpr", "missing_person", 1, "e.sas7bdat"}));
  EXPECT_EQ(rows[6], (cbc::InputFileCount{"lpr", "missing_dw_ek_kontakt", 2, "e.sas7bdat"}));
  EXPECT_EQ(log.text(),
            "T  WARN LPR3 DIAGNOSER file e.sas7bdat: 1 row(s) dropped for a blank person number (missing_person), 2 "
            "row(s) dropped for a blank DW_EK_KONTAKT (missing_dw_ek_kontakt)\n");
  log.clear();
  // Keys that link to nothing read and blank values: each its own row, after the blank keys.
  cbc::FileChecks linked{9, 0, 0, 0, 0};
  linked.key_column = "RECNUM";
  linked.missing_key = 1;
  linked.unlinked_key = 3;
  linked.linked_to = "admission";
  linked.missing_value = 2;
  linked.value_column = "C_DIAG";
  EXPECT_TRUE(linked.dropped_rows());
  cbc::record_file_checks("t", "lpr", "LPR2 diagnoses", "f.parquet", linked, rows);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[7], (cbc::InputFileCount{"lpr", "missing_recnum", 1, "f.parquet"}));
  EXPECT_EQ(rows[8], (cbc::InputFileCount{"lpr", "unlinked_recnum", 3, "f.parquet"}));
  EXPECT_EQ(rows[9], (cbc::InputFileCount{"lpr", "missing_c_diag", 2, "f.parquet"}));
  EXPECT_EQ(log.text(),
            "T  WARN LPR2 diagnoses file f.parquet: 1 row(s) dropped for a blank RECNUM (missing_recnum), 3 row(s) "
            "dropped for a RECNUM that links to no admission read (unlinked_recnum), 2 row(s) dropped for a blank "
            "C_DIAG (missing_c_diag)\n");
  // Summed per register, the names kept.
  cbc::FileChecks sum;
  sum += linked;
  sum += linked;
  EXPECT_EQ(sum.unlinked_key, 6u);
  EXPECT_EQ(sum.missing_value, 4u);
  EXPECT_EQ(sum.linked_to, "admission");
  EXPECT_EQ(sum.value_column, "C_DIAG");
  EXPECT_FALSE((cbc::FileChecks{9, 0, 0, 3}.dropped_rows()));  // a negative amount is kept
}

// A file read through a fallback column, or without a column its results depend on: a QC row of 1
// per column, keyed by the column, and one warning naming the file and every column, beside the
// warning of the row counts.
TEST(InputChecks, ColumnGapsAreOneRowEachAndOneWarningNamingTheColumns) {
  LogCapture log;
  cbc::InputFileCounts rows;
  cbc::FileChecks checks{5, 0, 0, 0, 2};
  checks.column_gaps = {{"CPR_BARN", "CPR_MODER", "births are looked up by the mother's person number"},
                        {"VAEGT_BARN", "", "no birth weight"}};
  cbc::record_file_checks("t", "mfr", "MFR", "m.sas7bdat", checks, rows);
  EXPECT_EQ(rows, (cbc::InputFileCounts{{"mfr", "missing_person", 2, "m.sas7bdat"},
                                        {"mfr", "fallback_column_cpr_barn", 1, "m.sas7bdat"},
                                        {"mfr", "missing_column_vaegt_barn", 1, "m.sas7bdat"}}));
  EXPECT_EQ(log.text(),
            "T  WARN MFR file m.sas7bdat: 2 row(s) dropped for a blank person number (missing_person)\n"
            "T  WARN MFR file m.sas7bdat lacks columns its results depend on: no CPR_BARN, CPR_MODER read in its "
            "place: births are looked up by the mother's person number (fallback_column_cpr_barn); no VAEGT_BARN: no "
            "birth weight (missing_column_vaegt_barn)\n");
  // A file without records is only that: what it lacks changes nothing.
  log.clear();
  rows.clear();
  cbc::FileChecks empty;
  empty.column_gaps = {{"ATC", "", "no ATC code"}};
  cbc::record_file_checks("t", "lmdb", "LMDB", "e.csv", empty, rows);
  EXPECT_EQ(rows, (cbc::InputFileCounts{{"lmdb", "empty_file", 1, "e.csv"}}));
}

TEST(InputChecks, AnUnmatchedPathIsASkippedSourceNamedOnce) {
  LogCapture log;
  cbc::InputFileCounts rows;
  cbc::record_unmatched_source("t", "sysi", "sysi", "data/*SYSI*.csv", rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (cbc::InputFileCount{"sysi", "status", 0, "skipped"}));
  EXPECT_EQ(log.text(), "T  WARN sysi path data/*SYSI*.csv matches no file; sysi is skipped\n");
}
