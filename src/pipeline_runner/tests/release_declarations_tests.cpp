// Every numeric column of every table of ours that can reach the release is judged by what its
// declaration says it holds: a rate, share or proportion is a count over its base, and a mean is
// taken over the rows or persons of a count, so both are declared with that count; a model's own
// quantity is declared as one. A new table or column that does not say so fails here before it
// can reach "ready/" unjudged.
#include "pipeline_runner/release/declared_screen.hpp"
#include "pipeline_runner/release/person_year_cells.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "screen_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

// The records a made-up table gives each unit: one, or in a long table one per statistic it
// declares (the statistic's name).
std::vector<std::string_view> statistics_of(const platform::csv_rows::ReleaseTable& t) {
  if (t.statistic_column.empty()) return {""};
  std::vector<std::string_view> out;
  for (const ReleaseColumn& s : t.statistics) out.push_back(s.name);
  return out;
}

// The header of a declared table, as its first line.
std::string header_line(const platform::csv_rows::ReleaseTable& t) {
  std::string text;
  for (const ReleaseColumn& c : t.columns) text += (text.empty() ? "" : ",") + std::string(c.name);
  return text + '\n';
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

// An empty statistic beside a masked count would say what the mask hides (a standard deviation is
// empty over one value, a mean over none): in every table of ours, a unit whose counts are masked
// has every statistic and share written as the mask, empty or not, wherever another unit of the
// table with a count has a value in that column. A column empty in every record stays empty.
TEST(ReleaseDeclarations, AMaskedUnitLeavesNoStatisticEmpty) {
  std::size_t checked = 0;
  for (const KnownReleaseTable& known : known_release_tables()) {
    const platform::csv_rows::ReleaseTable& t = known.table;
    SCOPED_TRACE(std::string(known.file));
    const auto kind_of = [&](const ReleaseColumn& c, std::string_view statistic) -> const ReleaseColumn* {
      if (c.kind != ReleaseKind::value) return &c;
      for (const ReleaseColumn& s : t.statistics) {
        if (s.name == statistic) return &s;
      }
      return nullptr;
    };
    // One unit of few persons whose statistics are all empty ("a"), one of many with every
    // statistic computed ("b").
    const std::vector<std::string_view> statistics = statistics_of(t);
    std::string text = header_line(t);
    for (const char* unit : {"a", "b"}) {
      const bool few = unit == std::string_view("a");
      for (std::string_view statistic : statistics) {
        std::string line;
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
          const ReleaseColumn& c = t.columns[i];
          std::string cell;
          if (c.name == t.statistic_column) {
            cell = statistic;
          } else if (c.kind == ReleaseKind::label) {
            cell = unit;
          } else if (const ReleaseColumn* k = kind_of(c, statistic); k != nullptr) {
            if (k->kind == ReleaseKind::count) {
              cell = few ? "1" : "500";
            } else if (!few && (k->kind == ReleaseKind::statistic || k->kind == ReleaseKind::share)) {
              cell = "0.5";
            }
          }
          line += (i ? "," : "") + cell;
        }
        text += line + '\n';
      }
    }
    const std::string file =
        std::string(known.file).ends_with(".csv") ? std::string(known.file) : std::string(known.file) + ".csv";
    const screen_test::Screened s = screen_test::screen_csv(text, 5, file);
    ASSERT_EQ(s.rows.size(), 2 * statistics.size());
    for (std::size_t r = 0; r < statistics.size(); ++r) {
      const std::vector<std::string>& few_row = s.rows[r];
      const bool masked = std::ranges::find(few_row, "***") != few_row.end();
      if (!masked) continue;
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const ReleaseColumn* k = kind_of(t.columns[i], statistics[r]);
        if (k == nullptr || (k->kind != ReleaseKind::statistic && k->kind != ReleaseKind::share) || k->contributors ||
            k->never_released) {
          continue;
        }
        ++checked;
        EXPECT_NE(few_row[i], "") << t.columns[i].name << " " << statistics[r] << ": empty beside a masked count\n"
                                  << s.masked;
      }
    }
  }
  EXPECT_GE(checked, 30u);
}

// Every figure of costs a table of ours shows is one the audit of the released costs relates to the
// others: the reader of the costs reads each column declared a cost figure, on a record whose labels
// it knows, and the person-years' cross takes the table. A column that speaks of costs says what it
// is (a figure, or a statistic that goes with them), so a new one cannot reach "ready/" unaudited.
TEST(ReleaseDeclarations, EveryCostFigureIsOneTheAuditRelates) {
  const std::map<std::string_view, std::string_view> labels = {
      {"cohort_type", "analysis"},  {"year", "2015"},           {"group", "scd"},         {"sex", "female"},
      {"age_band", "0-4"},          {"component", "proxy_lpr"}, {"metric", "total_cost"}, {"model", "m"},
      {"subgroup_type", "overall"}, {"subgroup", "all"}};
  std::size_t figures = 0;
  for (const KnownReleaseTable& known : known_release_tables()) {
    const platform::csv_rows::ReleaseTable& t = known.table;
    const std::string file =
        std::string(known.file).ends_with(".csv") ? std::string(known.file) : std::string(known.file) + ".csv";
    SCOPED_TRACE(file);
    std::vector<const ReleaseColumn*> columns;
    for (const ReleaseColumn& c : t.columns) columns.push_back(&c);
    for (const ReleaseColumn& c : t.statistics) columns.push_back(&c);
    for (const ReleaseColumn* c : columns) {
      if (c->kind == ReleaseKind::label || c->kind == ReleaseKind::count || c->contributors) continue;
      const auto w = words_of(c->name);
      if (std::ranges::find(w, "cost") != w.end() || std::ranges::find(w, "costs") != w.end()) {
        EXPECT_NE(c->money, platform::csv_rows::Money::none) << c->name << ": a column of costs says what it is";
      }
    }
    const std::vector<std::string_view> statistics = statistics_of(t);
    std::string text = header_line(t);
    for (std::string_view statistic : statistics) {
      std::string line;
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const ReleaseColumn& c = t.columns[i];
        std::string cell = "0.5";
        if (c.name == t.statistic_column) {
          cell = statistic;
        } else if (c.kind == ReleaseKind::label) {
          const auto known_label = labels.find(c.name);
          cell = known_label != labels.end() ? known_label->second : "x";
        } else if (c.kind == ReleaseKind::count) {
          cell = "50";
        }
        line += (i ? "," : "") + cell;
      }
      text += line + '\n';
    }
    DeclaredScreen screen(t, screen_test::for_records(text, [](const platform::csv::Record&) {}), 5);
    screen_test::for_records(text, [&](const platform::csv::Record& r) { screen.add(r); });
    const std::vector<std::size_t> cells = screen.cost_figure_cells();
    if (cells.empty()) continue;
    EXPECT_TRUE(shows_person_year_costs(file)) << "the person-years' cross does not take a table of costs";
    std::set<std::size_t> read;
    for (const auto& f : person_year_cells::read_costs(file, screen, 5).figures) read.insert(f.cell);
    for (std::size_t cell : cells) {
      ++figures;
      EXPECT_TRUE(read.contains(cell)) << screen.header()[screen.position(cell).column]
                                       << ": a cost figure the audit of the costs does not read";
    }
  }
  // The descriptive, gap, calibration, cost validation and Bayesian tables' figures.
  EXPECT_GE(figures, 20u);
}
