// The written tables open in R: read.csv sees the same columns, texts and numbers. Skipped where
// R is not installed.
#include "platform/csv_rows/write_csv_rows.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "support/run_program.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

using namespace study_reporting;
using namespace study_reporting::testing;

namespace {

// The shell's exit status is the answer: 0 when Rscript is found on the path. The redirection
// keeps the probe out of the test output.
bool have_rscript() { return std::system("command -v Rscript >/dev/null 2>&1") == 0; }

std::string run(const std::string& command) { return run_shell(command).out; }

}  // namespace

TEST(OpensInR, TextsNumbersAndEmptyCells) {
  if (!have_rscript()) GTEST_SKIP() << "Rscript not installed";
  const auto dir = scratch("r");
  // The first row holds texts that need quoting in CSV (comma, double quotes, line break) and
  // outer spaces that must survive. The second has non-ASCII letters written as UTF-8 bytes, an
  // empty category and an absent note.
  const std::vector<Table1ManuscriptRow> table1 = {
      {"Demographics", "age", "  spaced  ", "12 (3,4%)", "say \"hi\"", std::nullopt, "n (%)", "two\nlines"},
      {"Demographics", "\xC3\xA6\xC3\xB8\xC3\xA5", "", "1", "2", 0.5, "mean", std::nullopt}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // R guesses a column's type from its texts, so a single cell it can't read as a number would
  // turn the column into text and fail is.numeric.
  const std::vector<ModelCoefficientRow> coefficients = {{"m", "c", "a", 1e16, 0.00001, nan},
                                                         {"m", "c", "b", -0.0, std::nullopt, -inf},
                                                         {"m", "c", "d", 1.5e-7, 250.0, inf}};
  ASSERT_TRUE(platform::csv_rows::write_csv_rows(table1, dir / "table1.csv"));
  ASSERT_TRUE(platform::csv_rows::write_csv_rows(coefficients, dir / "coef.csv"));
  // In the raw string the backslash escapes reach R unchanged, and R decodes them. A failed
  // stopifnot ends the script before the last line, so "ok" means that all checks held.
  const std::string script = R"R(
    t <- read.csv(file.path(dir, "table1.csv"), fileEncoding = "UTF-8", stringsAsFactors = FALSE, strip.white = FALSE)
    stopifnot(identical(names(t), c("domain", "variable", "category", "exposed", "matched_unexposed",
                                    "absolute_smd", "statistic", "notes")))
    stopifnot(nrow(t) == 2, t$category[1] == "  spaced  ", t$exposed[1] == "12 (3,4%)",
              t$matched_unexposed[1] == "say \"hi\"", t$notes[1] == "two\nlines",
              t$variable[2] == "\u00e6\u00f8\u00e5", is.na(t$absolute_smd[1]), t$absolute_smd[2] == 0.5)
    k <- read.csv(file.path(dir, "coef.csv"), stringsAsFactors = FALSE)
    stopifnot(is.numeric(k$estimate), is.numeric(k$std_error), is.numeric(k$z_value))
    stopifnot(k$estimate[1] == 1e16, k$std_error[1] == 1e-5, is.nan(k$z_value[1]),
              k$estimate[2] == 0, is.na(k$std_error[2]), k$z_value[2] == -Inf,
              k$estimate[3] == 1.5e-7, k$std_error[3] == 250, k$z_value[3] == Inf)
    cat("ok")
  )R";
  put(dir / "check.R", "dir <- commandArgs(TRUE)[1]\n" + script);
  // Standard error joins the captured output, so R's own message shows up in the mismatch when a
  // check fails.
  EXPECT_EQ(run("Rscript --vanilla " + (dir / "check.R").string() + " " + dir.string() + " 2>&1"), "ok");
}
