// The stand-ins a file lacks: which are counted, and how the rows that needed one become a gap.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cohort_builder_common/optional_columns.hpp"

namespace cbc = cohort_builder_common;

namespace {

// A date fed by its own column, else by two stand-ins in turn; a code with a stand-in of its own;
// and a stand-in for a column of another file.
constexpr std::string_view kDateStandIns[] = {"CONTACT_DATE", "END_DATE"};
constexpr std::string_view kDate[] = {"ORDER_DATE"};
constexpr std::string_view kCode[] = {"CODE"};
constexpr std::string_view kOtherFile[] = {"OTHER_FILE_TIME"};
constexpr std::string_view kCodeStandIn[] = {"CODE_TOO"};
constexpr cbc::OptionalColumn kTable[] = {
    cbc::stands_in("CONTACT_DATE", kDate, "they are dated by END_DATE"),
    cbc::feeds_or("ORDER_DATE", kDateStandIns, "dated otherwise", "no dates"),
    cbc::stands_in("END_DATE", kDate, "they have no date"),
    cbc::feeds("CODE", "no codes", kCodeStandIn),
    cbc::stands_in("CODE_TOO", kCode, "they have no code"),
    cbc::stands_in("TIME", kOtherFile, "they start at midnight"),
};

auto has_all_but(std::set<std::string> lacking) {
  return [lacking = std::move(lacking)](std::string_view c) { return !lacking.contains(std::string(c)); };
}

std::vector<std::string> lacking(const cbc::StandInNeeds& needs) {
  std::vector<std::string> out;
  for (const auto& n : needs.lacking) out.emplace_back(n.column);
  return out;
}

}  // namespace

// A stand-in is counted only where the file has a column it stands in for: without them all, their
// own entries speak for the file. One for another file's column is always counted.
TEST(StandIns, OnlyThoseStandingInForAColumnTheFileHasAreCounted) {
  const auto none = cbc::lacking_stand_ins(kTable, has_all_but({}));
  EXPECT_TRUE(none.empty());
  const auto some = cbc::lacking_stand_ins(kTable, has_all_but({"CONTACT_DATE", "CODE_TOO", "TIME"}));
  EXPECT_EQ(lacking(some), (std::vector<std::string>{"CONTACT_DATE", "CODE_TOO", "TIME"}));
  EXPECT_TRUE(some.lacking[0].stands_for(0));
  const auto targets_gone = cbc::lacking_stand_ins(kTable, has_all_but({"ORDER_DATE", "END_DATE", "CODE", "CODE_TOO"}));
  EXPECT_TRUE(targets_gone.empty());
}

// The gaps of the stand-ins rows needed join the file's other gaps in table order, each with its rows;
// one no row needed is no gap.
TEST(StandIns, ARowThatNeededAStandInMakesAGapInTableOrder) {
  cbc::StandInNeeds needs = cbc::lacking_stand_ins(kTable, has_all_but({"CONTACT_DATE", "END_DATE", "CODE_TOO"}));
  ASSERT_EQ(lacking(needs), (std::vector<std::string>{"CONTACT_DATE", "END_DATE", "CODE_TOO"}));
  needs.lacking[0].rows = 84;
  needs.lacking[2].rows = 1;
  std::vector<cbc::ColumnGap> gaps = {{"ORDER_DATE", "", "no dates"}, {"TIME", "", "earlier gap"}};
  cbc::add_stand_in_gaps(kTable, needs, gaps);
  ASSERT_EQ(gaps.size(), 4u);
  EXPECT_EQ(gaps[0],
            (cbc::ColumnGap{"CONTACT_DATE", "", "84 row(s) with a blank ORDER_DATE, so they are dated by END_DATE"}));
  EXPECT_EQ(gaps[0].key(), "missing_column_contact_date");
  EXPECT_EQ(gaps[1].column, "ORDER_DATE");
  EXPECT_EQ(gaps[2], (cbc::ColumnGap{"CODE_TOO", "", "1 row(s) with a blank CODE, so they have no code"}));
  EXPECT_EQ(gaps[3].column, "TIME");
  EXPECT_EQ(needs.rows("CONTACT_DATE"), 84u);
  EXPECT_EQ(needs.rows("TIME"), 0u);
}
