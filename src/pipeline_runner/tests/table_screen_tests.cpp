/*
 * Feeds small CSV texts through the screening of a single table and checks which cells come back
 * masked, which columns are given as the reason, which columns are taken for person numbers and
 * how many cells changed. Each table is judged alone, so no other table can cause or prevent a
 * mask here. The expected values are whole results, so a cell hidden needlessly fails a test just
 * as a small count left showing does.
 */
#include "pipeline_runner/release/table_screen.hpp"
#include "screen_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pipeline_runner;

namespace {

using screen_test::Screened;
using screen_test::reason;

// The default threshold of 5 applies wherever a test passes none.
Screened screen_table(const std::string& text, std::uint64_t min_cell = 5) { return screen_test::screen_csv(text, min_cell); }

}  // namespace

// Zero counts as small here: the denominator 0 and the text "0 (0%)" are both masked, while a
// min_value of 0 stays because it is no count.
TEST(TableScreen, WhatEachKindOfTableHides) {
  struct Case {
    const char* name;
    std::string table;
    std::string masked;  // records only, fields joined by '|'
    // One entry per column whose own small count started the masking, however many cells it hid. A
    // share hidden only because it stands beside such a count adds no entry.
    std::vector<std::string> reasons;
  };
  // A share is hidden because it gives the count back: with a total of 100, a zero_share of 0.97
  // leaves 3 nonzero. The two lpr records differ only in their metric, so the same 3 is hidden for
  // contacts and kept for cost. In the first table the percent stands before its count, so a
  // record cannot be settled until the later ones are read.
  const Case cases[] = {
      {"long table: a small count hides its value and the share records of the same variable, category and group, "
       "wherever they stand; a mean and large counts stay",
       "variable,category,group,statistic,value\n"
       "sex,female,treated,percent,6.25\n"
       "sex,female,treated,count,2.0\n"
       "sex,female,control,count,32.0\n"
       "sex,female,control,percent,50.0\n"
       "sex,male,treated,count,30.0\n"
       "sex,male,treated,proportion,0.9375\n"
       "age,,treated,mean,3.0\n"
       "age,,treated,n_non_missing,4.0\n"
       "age,,treated,denominator,0\n",
       "sex|female|treated|percent|***\n"
       "sex|female|treated|count|***\n"
       "sex|female|control|count|32.0\n"
       "sex|female|control|percent|50.0\n"
       "sex|male|treated|count|30.0\n"
       "sex|male|treated|proportion|0.9375\n"
       "age||treated|mean|3.0\n"
       "age||treated|n_non_missing|***\n"
       "age||treated|denominator|***\n",
       {reason("value")}},
      {"a statistic column beside count and share columns: \"Mean achieved controls\" stays",
       "metric,count,percentage,value,note\n"
       "matched_exposed,3,0.1,,\n"
       "Mean achieved controls,,,3.9,\n"
       "matched_controls,120,0.9,120,\n"
       "unmatched_exposed,,,2,\n",
       "matched_exposed|***|***||\n"
       "Mean achieved controls|||3.9|\n"
       "matched_controls|120|0.9|120|\n"
       "unmatched_exposed|||***|\n",
       {reason("count"), reason("value")}},
      {"a long table without a value column: its count cells, not its means, minima, maxima or years; the share "
       "beside a hidden count",
       "component,metric,year,total,nonzero,mean_value,min_value,max_value,zero_share\n"
       "lpr,contacts,2019,100,3,1.2,0,4,0.97\n"
       "lpr,cost,2019,100,3,1.2,0,4,0.97\n",
       "lpr|contacts|2019|100|***|1.2|0|4|***\n"
       "lpr|cost|2019|100|3|1.2|0|4|0.97\n",
       {reason("nonzero")}},
      {"count texts are hidden whole; a mean with its SD, \"Matched 1:4\" and large counts stay",
       "variable,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
       "sex,2 (6.2%),40 (41.2%),0.1,n (%),Matched 1:4\n"
       "age,1.44 (1.63),1.50 (1.70),0.03,mean (SD),\n"
       "flow,2/32,12 of 40,,,\n"
       "flow,3 of 40,0 (0%),,,\n",
       "sex|***|40 (41.2%)|0.1|n (%)|Matched 1:4\n"
       "age|1.44 (1.63)|1.50 (1.70)|0.03|mean (SD)|\n"
       "flow|***|12 of 40|||\n"
       "flow|***|***|||\n",
       {reason("exposed"), reason("matched_unexposed")}},
      {"free text: only the small integer right after '=' in a cell that begins with a count word",
       "variable,notes\n"
       "age,\"n_non_missing exposed=3, matched_unexposed=97\"\n"
       "bmi,\"mean exposed=3, unexposed=4\"\n"
       "sex,\"n_missing exposed=3.5\"\n",
       "age|n_non_missing exposed=***, matched_unexposed=97\n"
       "bmi|mean exposed=3, unexposed=4\n"
       "sex|n_missing exposed=3.5\n",
       {reason("notes")}},
      {"a wide record hides every share beside a hidden count",
       "stage,group,index_year,count,share_within_stage_group,match_rate\n"
       "matched,exposed,2019,2,0.0625,0.5\n"
       "matched,exposed,2020,30,0.9375,0.5\n",
       "matched|exposed|2019|***|***|***\n"
       "matched|exposed|2020|30|0.9375|0.5\n",
       {reason("count")}},
      {"years, ids and costs in a long table stay",
       "statistic,year,value\n"
       "total_cost,2019,3.5\n"
       "person_years,2020,4\n"
       "count,2021,1000\n",
       "total_cost|2019|3.5\n"
       "person_years|2020|4\n"
       "count|2021|1000\n",
       {}},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so a failure is told apart only by this name.
    SCOPED_TRACE(c.name);
    const Screened s = screen_table(c.table);
    EXPECT_EQ(s.masked, c.masked);
    EXPECT_EQ(s.reasons, c.reasons);
    EXPECT_TRUE(s.person_number_columns.empty());
  }
}

// Cells decide, not the header. The first table has three matching cells and one empty; were the
// empty one counted, 3 of 4 would fall below the 8 of 10 that the third table shows to be too few.
TEST(TableScreen, PersonNumbersUnderAnyHeader) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> columns;
  };
  // Digits three and four must form a month: 1765432100 has 65 there and 2000000000 has 00, so
  // neither matches.
  const Case cases[] = {
      {"ten digits, with a dash, and nine digits that lost their leading zero",
       "personnummer,year,ref\n0101801234,2019,a\n310590-1234,2019,b\n101801234,2019,c\n,2019,d\n",
       {"personnummer"}},
      {"nine in ten is enough",
       "x\n0101801234\n0102801234\n0103801234\n0104801234\n0105801234\n0106801234\n0107801234\n0108801234\n"
       "0109801234\nunknown\n",
       {"x"}},
      {"eight in ten is not",
       "x\n0101801234\n0102801234\n0103801234\n0104801234\n0105801234\n0106801234\n0107801234\n0108801234\n"
       "unknown\nunknown\n",
       {}},
      {"ten digits whose third and fourth are no month (unix times, large costs), decimals and short numbers",
       "generated_at,cost,code\n1765432100,1234567890.5,12345\n1799000000,2000000000,0101\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screen_table(c.table).person_number_columns, c.columns);
  }
}

// The threshold itself is still small. At 5 the counts 0 and 2 each take their pct along, making 4
// cells; at 1 only the 0 does, making 2; at 0 the 0 is hidden all the same, so a threshold of 0
// does not switch masking off.
TEST(TableScreen, ThresholdAndCountsOfChangedCells) {
  const std::string table = "year,n,pct\n2019,0,0.0\n2020,2,0.1\n2021,6,0.9\n";
  EXPECT_EQ(screen_table(table, 5).masked_cells, 4u);
  EXPECT_EQ(screen_table(table, 1).masked_cells, 2u);
  EXPECT_EQ(screen_table(table, 0).masked, "2019|***|***\n2020|2|0.1\n2021|6|0.9\n");
  // A table none of this touches.
  const Screened plain = screen_table("year,mean_cost\n2019,2\n");
  // The 2 is below the threshold but is a mean, not a count.
  EXPECT_EQ(plain.masked_cells, 0u);
  EXPECT_EQ(plain.masked, "2019|2\n");
}
