// A logit part without a finite maximum: every column without a finite estimate is named, its
// standard errors are NaN, the fit ends once the separation is found, the other columns take the
// values of the fit over the rows no separating direction fits (compared with R's glm on those
// rows), and a fit with a finite maximum is left as it was (compared with R's glm).
#include "platform/logging/logging.hpp"
#include "semicontinuous_models/models/separation.hpp"
#include "semicontinuous_models/models/two_part.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"
#include "support/log_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace semicontinuous_models;

namespace {

// How often `needle` stands in the captured log.
std::size_t occurrences(const LogCapture& log, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = log.text().find(needle); at != std::string::npos; at = log.text().find(needle, at + 1)) ++n;
  return n;
}

// 240 rows: intercept, a continuous x in [-0.5, 0.5), a group dummy (every fifth row) and a
// second continuous column; costs by `positive(i, x, group)`.
template <class Positive>
ModelInput fixture(Positive&& positive) {
  const std::size_t n = 240;
  ModelInput in;
  in.design = Matrix(n, 4);
  in.outcome = Matrix(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>((i * 37) % n) / static_cast<double>(n) - 0.5;
    const bool group = i % 5 == 0;
    in.design(i, 0) = 1.0;
    in.design(i, 1) = x;
    in.design(i, 2) = group ? 1.0 : 0.0;
    in.design(i, 3) = std::sin(static_cast<double>(i));
    in.outcome[i] = positive(i, x, group) ? 10.0 + static_cast<double>(i % 7) * 3.0 : 0.0;
  }
  in.column_names = {"intercept", "x", "group", "w"};
  return in;
}

bool mixed(std::size_t i) { return (i * 7) % 10 < 5; }

}  // namespace

TEST(Separation, ColumnsWithoutAFiniteEstimateAreNamedAndTheirErrorsNaN) {
  struct Case {
    const char* what;
    ModelInput input;
    std::vector<std::size_t> separated;
    std::string named;
  };
  const Case cases[] = {
      // Every row of the group has a cost: the group's estimate grows without bound.
      {"quasi-complete by a group", fixture([](std::size_t i, double, bool g) { return g || mixed(i); }), {2}, "group"},
      // A cost exactly when x is above 0.2: no coefficient has a finite maximum (any small turn of
      // the separating direction, in any column, separates too), so every column is named.
      {"complete by a threshold",
       fixture([](std::size_t, double x, bool) { return x > 0.2; }),
       {0, 1, 2, 3},
       "intercept, x, group, w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture warnings;
    const AliasedWarningScope scope;
    TwoPartOptions o;
    const auto fit = fit_two_part_model(c.input, o);
    ASSERT_TRUE(fit) << fit.error().to_string();
    EXPECT_EQ(fit->logit_separated, c.separated);
    for (std::size_t j = 0; j < 4; ++j) {
      const bool named = std::find(c.separated.begin(), c.separated.end(), j) != c.separated.end();
      EXPECT_EQ(std::isnan(fit->logit_standard_errors[j]), named) << j;
      for (std::size_t k = 0; k < 4; ++k) {
        const bool other = std::find(c.separated.begin(), c.separated.end(), k) != c.separated.end();
        EXPECT_EQ(std::isnan(fit->logit_covariance(j, k)), named || other) << j << "," << k;
      }
      EXPECT_TRUE(std::isfinite(fit->logit_coefficients[j])) << j;  // kept for prediction
      EXPECT_TRUE(std::isfinite(fit->gamma_standard_errors[j])) << j;
    }
    // Ended once the separation was certain, not at the iteration limit.
    EXPECT_LT(fit->logit_iterations, o.max_iterations);
    // A refit in the same scope says nothing new.
    ASSERT_TRUE(fit_two_part_model(c.input, o));
    EXPECT_EQ(occurrences(warnings, "two-part fit: the logit part has no finite maximum (separation) in the design columns " +
                             c.named + ";"),
              1u)
        << warnings.text();
  }
}

TEST(Separation, AFiniteMaximumIsLeftAlone) {
  // The group has one row without a cost, so its estimate is finite though large.
  const ModelInput in = fixture([](std::size_t i, double, bool g) { return (g && i != 5) || mixed(i); });
  LogCapture warnings;
  TwoPartOptions o;
  const auto fit = fit_two_part_model(in, o);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->logit_separated.empty());
  for (std::size_t j = 0; j < 4; ++j) EXPECT_TRUE(std::isfinite(fit->logit_standard_errors[j])) << j;
  EXPECT_EQ(occurrences(warnings, "no finite maximum"), 0u) << warnings.text();
  // The score of the logit part is zero at its maximum: Σ x (ind − p) = 0.
  for (std::size_t j = 0; j < 4; ++j) {
    double score = 0.0;
    for (std::size_t i = 0; i < in.outcome.rows(); ++i) {
      double eta = 0.0;
      for (std::size_t k = 0; k < 4; ++k) eta += in.design(i, k) * fit->logit_coefficients[k];
      score += in.design(i, j) * ((in.outcome[i] > 0.0 ? 1.0 : 0.0) - 1.0 / (1.0 + std::exp(-eta)));
    }
    EXPECT_NEAR(score, 0.0, 1e-4) << j;
  }
}

TEST(Separation, PenalisedFitsAreNotChecked) {
  const ModelInput in = fixture([](std::size_t i, double, bool g) { return g || mixed(i); });
  TwoPartOptions o;
  o.regularization = RegularizationKind::Ridge;
  o.lambda = 1.0;
  const auto fit = fit_two_part_model(in, o);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->logit_separated.empty());
  EXPECT_TRUE(std::isfinite(fit->logit_standard_errors[2]));
}

namespace {

using semicontinuous_models::testing::read_csv;
using semicontinuous_models::testing::reference_dir;

// reference/separation_data.csv (made by make_separation_reference.R): the design intercept,
// age, sex, exposed, diag_a .. diag_d, rare with the outcome of the named column, or intercept and
// x with y_steep.
ModelInput separation_fixture(const std::string& outcome) {
  const auto rows = read_csv(reference_dir() + "/separation_data.csv");
  const std::size_t y_at = outcome == "y_exposed" ? 9 : outcome == "y_groups" ? 10 : 11;
  const bool steep = outcome == "y_steep";
  ModelInput in;
  in.column_names = steep ? std::vector<std::string>{"intercept", "x"}
                          : std::vector<std::string>{"intercept", "age",    "sex",    "exposed", "diag_a",
                                                     "diag_b",    "diag_c", "diag_d", "rare"};
  in.design = Matrix(rows.size(), in.column_names.size());
  in.outcome = Matrix(rows.size(), 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    in.design(i, 0) = 1.0;
    if (steep) {
      in.design(i, 1) = std::stod(rows[i][8]);
    } else {
      for (std::size_t c = 0; c < 8; ++c) in.design(i, c + 1) = std::stod(rows[i][c]);
    }
    in.outcome[i] = std::stod(rows[i][y_at]);
  }
  return in;
}

// separation_reference.csv: outcome -> quantity -> term -> value.
std::map<std::string, std::map<std::string, std::map<std::string, double>>> separation_reference() {
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> out;
  for (const auto& r : read_csv(reference_dir() + "/separation_reference.csv"))
    out[r[0]][r[1]][r[2] == "(Intercept)" ? "intercept" : r[2]] = std::stod(r[3]);
  return out;
}

TwoPartOptions tight() {
  TwoPartOptions o;
  o.max_iterations = 200;
  o.tolerance = 1e-13;
  return o;
}

}  // namespace

// Several diagnosis indicators beside a separated exposure (quasi-complete separation: every row
// of each has a cost), and a rare indicator of three such rows: each is named, with NaN standard
// errors and covariance; the aliased fourth group is left out as aliased; the columns with a
// finite estimate equal R's glm over the rows no separating direction fits; every separated row
// is predicted within the probability floor of its outcome.
TEST(Separation, EverySeparatedIndicatorIsNamed) {
  struct Case {
    const char* outcome;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"y_exposed", {"exposed", "diag_a", "diag_b", "diag_c", "rare"}},
      {"y_groups", {"diag_b", "diag_c", "rare"}},
  };
  const auto ref = separation_reference();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    const ModelInput in = separation_fixture(c.outcome);
    LogCapture warnings;
    const AliasedWarningScope scope;
    const TwoPartOptions o = tight();
    const auto fit = fit_two_part_model(in, o);
    ASSERT_TRUE(fit) << fit.error().to_string();
    std::vector<std::string> named;
    for (std::size_t j : fit->logit_separated) named.push_back(in.column_names[j]);
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(fit->logit_aliased, (std::vector<std::size_t>{7}));
    EXPECT_LT(fit->logit_iterations, o.max_iterations);
    std::string list;
    for (const auto& name : c.named) list += (list.empty() ? "" : ", ") + name;
    EXPECT_EQ(
        occurrences(warnings, "the logit part has no finite maximum (separation) in the design columns " + list + ";"),
        1u)
        << warnings.text();

    const auto& coef = ref.at(c.outcome).at("coef");
    const auto& se = ref.at(c.outcome).at("se");
    for (std::size_t j = 0; j < in.column_names.size(); ++j) {
      const std::string& term = in.column_names[j];
      const bool is_named = std::find(c.named.begin(), c.named.end(), term) != c.named.end();
      EXPECT_EQ(std::isnan(fit->logit_standard_errors[j]), is_named || j == 7) << term;
      if (is_named) {
        for (std::size_t k = 0; k < in.column_names.size(); ++k) EXPECT_TRUE(std::isnan(fit->logit_covariance(j, k)));
        continue;
      }
      if (j == 7) continue;
      ASSERT_TRUE(coef.contains(term)) << term;
      EXPECT_NEAR(fit->logit_coefficients[j], coef.at(term), 1e-7 * std::abs(coef.at(term))) << term;
      // The separated rows stay in the information at the probability floor's weight.
      EXPECT_NEAR(fit->logit_standard_errors[j], se.at(term), 1e-5 * se.at(term)) << term;
    }
    for (std::size_t i = 0; i < in.outcome.rows(); ++i) {
      double eta = 0.0;
      for (std::size_t j = 0; j < in.column_names.size(); ++j)
        if (j != 7) eta += in.design(i, j) * fit->logit_coefficients[j];
      const double p = 1.0 / (1.0 + std::exp(-eta));
      // The rows of the named indicators (rare, and exposed or the groups b and c), all with a cost.
      const bool in_named =
          in.design(i, 8) == 1.0 ||
          (c.outcome == std::string("y_exposed") ? in.design(i, 3) == 1.0 : in.design(i, 5) + in.design(i, 6) == 1.0);
      if (in_named) {
        EXPECT_GT(in.outcome[i], 0.0);
        EXPECT_GE(p, 1.0 - 1.01 * o.probability_floor) << "row " << i;
      }
    }
  }
}

// Fitted probabilities within 1e-4 of 0 and 1 start the check, but the maximum is finite: the fit
// goes on to it and equals R's glm.
TEST(Separation, AFiniteMaximumWithExtremeFitsEqualsGlm) {
  const ModelInput in = separation_fixture("y_steep");
  const auto fit = fit_two_part_model(in, tight());
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->logit_separated.empty());
  const auto ref = separation_reference().at("y_steep");
  for (std::size_t j = 0; j < 2; ++j) {
    const std::string& term = in.column_names[j];
    EXPECT_NEAR(fit->logit_coefficients[j], ref.at("coef").at(term), 1e-7 * std::abs(ref.at("coef").at(term)));
    // The information weighs a row at p(1 − p) no lower than the probability floor, where R weighs
    // the extreme rows less.
    EXPECT_NEAR(fit->logit_standard_errors[j], ref.at("se").at(term), 1e-4 * ref.at("se").at(term));
  }
}

// The check over many rows, where the rows that decide are a few among many: indicators of 1 to 40
// rows with every outcome 1 (or every outcome 0) are named, their neighbours with one row of the
// other outcome are not; the separated rows are exactly theirs, and the direction moves only them.
TEST(Separation, FoundWholeAmongManyRows) {
  const std::size_t n = 60000;
  const std::size_t p = 12;
  Matrix x(n, p);
  std::vector<double> y(n);
  // Columns: intercept, two continuous, then nine indicators of rare groups on disjoint rows.
  const std::size_t sizes[] = {1, 2, 3, 5, 8, 13, 21, 34, 40};
  const bool separated[] = {true, false, true, true, false, true, false, true, true};
  const bool all_zero[] = {false, false, true, false, false, false, false, true, false};
  std::vector<unsigned char> want_rows(n, 0);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x(i, 0) = 1.0;
    x(i, 1) = std::sin(0.37 * static_cast<double>(i));
    x(i, 2) = static_cast<double>((i * 7919) % 1000) / 100.0;
    y[i] = std::cos(1.3 * static_cast<double>(i)) + 0.3 * x(i, 1) > 0.1 ? 1.0 : 0.0;
  }
  for (std::size_t g = 0; g < 9; ++g) {
    for (std::size_t r = 0; r < sizes[g]; ++r, at += 997) {
      const std::size_t i = (at * 13) % n;
      x(i, 3 + g) = 1.0;
      const double outcome = all_zero[g] ? 0.0 : 1.0;
      // A group that is not separated has one row of the other outcome.
      y[i] = !separated[g] && r == 0 ? 1.0 - outcome : outcome;
      if (separated[g]) want_rows[i] = 1;
    }
  }
  const RowSet rows = RowSet::all(n);
  const auto columns = find_aliased_columns(x, rows);
  ASSERT_FALSE(columns.has_aliased());
  const auto found = find_logit_separation(x, rows, y, columns);
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::size_t> want;
  for (std::size_t g = 0; g < 9; ++g)
    if (separated[g]) want.push_back(3 + g);
  EXPECT_EQ(found->columns, want);
  EXPECT_EQ(found->separated_rows, want_rows);
  for (std::size_t j = 0; j < p; ++j) {
    const bool moved = std::find(want.begin(), want.end(), j) != want.end();
    EXPECT_EQ(found->direction[j] != 0.0, moved) << j << ": " << found->direction[j];
  }
}
