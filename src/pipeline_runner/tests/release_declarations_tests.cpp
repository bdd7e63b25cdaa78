// Every numeric column of every table of ours that can reach the release is judged by what its
// declaration says it holds: a rate, share or proportion is a count over its base, and a mean is
// taken over the rows or persons of a count, so both are declared with that count; a model's own
// quantity is declared as one. A new table or column that does not say so fails here before it
// can reach "ready/" unjudged.
#include "pipeline_runner/release/declared_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace pipeline_runner;
using platform::csv_rows::ReleaseColumn;
using platform::csv_rows::ReleaseKind;
using platform::csv_rows::ShareOf;

namespace {

// The words of a header: its runs of letters and digits.
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

bool names_any(std::string_view name, std::initializer_list<std::string_view> words) {
  const auto w = words_of(name);
  return std::ranges::any_of(w, [&](const std::string& x) { return std::ranges::find(words, x) != words.end(); });
}

}  // namespace

TEST(ReleaseDeclarations, EveryShareAndMeanNamesTheCountItIsOver) {
  std::size_t shares = 0;
  std::size_t means = 0;
  for (const KnownReleaseTable& known : known_release_tables()) {
    const platform::csv_rows::ReleaseTable& t = known.table;
    // What a declaration may name as a base: the table's columns and its statistics; in a long
    // table whose other statistics are counts, any statistic.
    std::set<std::string_view> named;
    for (const ReleaseColumn& c : t.columns) named.insert(c.name);
    for (const ReleaseColumn& c : t.statistics) named.insert(c.name);
    const bool any_statistic_counts = !t.statistic_column.empty() && t.undeclared_statistic == ReleaseKind::count;
    const auto names_a_count = [&](std::string_view count) {
      return count == platform::csv_rows::kGroupSizeBase || count == platform::csv_rows::kCountElsewhere ||
             named.contains(count) || any_statistic_counts;
    };
    std::vector<const ReleaseColumn*> columns;
    for (const ReleaseColumn& c : t.columns) columns.push_back(&c);
    for (const ReleaseColumn& c : t.statistics) columns.push_back(&c);
    for (const ReleaseColumn* c : columns) {
      SCOPED_TRACE(std::string(known.file) + ": " + std::string(c->name));
      if (c->kind == ReleaseKind::label || c->kind == ReleaseKind::value || c->model || c->across_groups) continue;
      // "n (p%)": a count with its share of the group's size, which Table 1 shows beside it.
      if (c->kind == ReleaseKind::count && c->share_of == ShareOf::group_total) continue;
      if (names_any(c->name, {"share", "rate", "pct", "percent", "percentage", "proportion"})) {
        ++shares;
        EXPECT_EQ(c->kind, ReleaseKind::share) << "a rate, share or proportion is a count over its base";
        EXPECT_FALSE(c->base.empty()) << "a share names the count it is a share of";
        EXPECT_TRUE(names_a_count(c->base)) << c->base;
        continue;
      }
      if (names_any(c->name, {"mean", "average", "avg", "per"})) {
        ++means;
        const std::string_view per = !c->per.empty() ? c->per : !c->over.empty() ? c->over : c->base;
        EXPECT_FALSE(per.empty()) << "a mean names the count it is taken over, or is a model's own quantity";
        EXPECT_TRUE(per.empty() || names_a_count(per)) << per;
      }
    }
  }
  // The walk saw the tables it judges: shares and means in the descriptive, matching, model and
  // Table 1 tables.
  EXPECT_GE(shares, 15u);
  EXPECT_GE(means, 15u);
}

// A share whose numerator no column shows is read by the audit as the count it stands for; a share
// of its own unit's counts is hidden with them. Each kind is declared where it is.
TEST(ReleaseDeclarations, SharesOfCountsNoColumnShowsAreDeclaredSo) {
  std::set<std::string> not_shown;
  for (const KnownReleaseTable& known : known_release_tables()) {
    std::vector<const ReleaseColumn*> columns;
    for (const ReleaseColumn& c : known.table.columns) columns.push_back(&c);
    for (const ReleaseColumn& c : known.table.statistics) columns.push_back(&c);
    for (const ReleaseColumn* c : columns) {
      if (c->kind == ReleaseKind::share && c->share_of == ShareOf::count_not_shown) {
        not_shown.insert(std::string(known.file) + ":" + std::string(c->name));
      }
    }
  }
  const std::set<std::string> expected = {"model_mtp_calibration_bins.csv:observed_positive_rate",
                                          "model_mtp_summary.csv:zero_share_for_mtp",
                                          "model_mtp_summary.csv:ppc_observed_zero_rate"};
  EXPECT_EQ(not_shown, expected);
}
