// Table 1 statistics and files: the statistics on small hand-checked inputs, validation in its
// order with its exact texts, and the CSV forms.
#include "study_table1/table1.hpp"
#include "study_table1/table1_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace study_table1;
namespace fs = std::filesystem;

namespace {

ContinuousColumn cont(std::string name, std::vector<std::optional<double>> v) {
  return {std::move(name), std::move(v)};
}

CategoricalColumn cat(std::string name, std::vector<std::optional<std::string>> v) {
  return CategoricalColumn::from_texts(std::move(name), v);
}

Table1Options ref(std::optional<std::string> r) {
  Table1Options o;
  o.reference_group = std::move(r);
  return o;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path scratch(const std::string& name) {
  const char* base = std::getenv("VARNAK_TEST_TMP");
  fs::path d = fs::path(base ? base : "/tmp/study_table1_tests") / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

TEST(Table1Statistics, ContinuousMeanSdInverseEcdfQuantilesAndPooledSmd) {
  Table1Input in;
  in.groups = {"t", "t", "t", "t", "c", "c", "c", "c", "c"};
  in.continuous = {cont("x", {1, 2, 3, 4, 2, 4, 6, 8, std::nullopt})};
  auto r = build_table1(in, ref("c"));
  ASSERT_TRUE(r) << table1_error_message(r.error());
  ASSERT_EQ(r->groups, (std::vector<std::string>{"c", "t"}));
  ASSERT_EQ(r->continuous.size(), 2u);
  const auto& c = r->continuous[0];
  const auto& t = r->continuous[1];
  EXPECT_EQ(c.group, "c");
  EXPECT_EQ(c.n_non_missing, 4u);
  EXPECT_EQ(c.n_missing, 1u);
  EXPECT_EQ(c.smd_vs_reference, 0.0);
  EXPECT_DOUBLE_EQ(*t.mean, 2.5);
  EXPECT_DOUBLE_EQ(*t.std_dev, std::sqrt(5.0 / 3.0));  // divisor n - 1
  // No interpolation: the median of four values is the second smallest, q1 the smallest.
  EXPECT_EQ(t.median, 2.0);
  EXPECT_EQ(t.q1, 1.0);
  EXPECT_EQ(t.q3, 3.0);
  const double sd_c = std::sqrt(20.0 / 3.0);
  EXPECT_DOUBLE_EQ(*t.smd_vs_reference, (2.5 - 5.0) / std::sqrt((5.0 / 3.0 + sd_c * sd_c) / 2));
}

TEST(Table1Statistics, QuantilesFollowTheWeightedDistributionFunction) {
  // Sorted by total order (-0 before +0); the first value whose running weight reaches p * total.
  EXPECT_EQ(weighted_quantile({{3, 1}, {1, 1}, {2, 2}}, 0.5), 2.0);   // running 1, 3 >= 2
  EXPECT_EQ(weighted_quantile({{3, 1}, {1, 3}, {2, 0}}, 0.75), 1.0);  // 3 >= 3
  EXPECT_EQ(weighted_quantile({{5, 0}, {6, 0}}, 0.5), std::nullopt);
  EXPECT_TRUE(std::signbit(*weighted_quantile({{0.0, 1}, {-0.0, 1}}, 0.5)));
  // A NaN total reaches no threshold: the last value.
  EXPECT_EQ(weighted_quantile({{1, 1}, {2, std::nan("")}}, 0.5), 2.0);
  // Unweighted and weighted 1 agree, five values: ranks ceil(1.25) = 2, ceil(2.5) = 3, ceil(3.75) = 4.
  Table1Input in;
  in.groups = {"a", "a", "a", "a", "a"};
  in.continuous = {cont("x", {50, 10, 40, 20, 30})};
  auto plain = build_table1(in, {});
  in.weights = std::vector<double>(5, 1.0);
  auto weighted = build_table1(in, {});
  ASSERT_TRUE(plain && weighted);
  for (const auto* r : {&*plain, &*weighted}) {
    EXPECT_EQ(r->continuous[0].q1, 20.0);
    EXPECT_EQ(r->continuous[0].median, 30.0);
    EXPECT_EQ(r->continuous[0].q3, 40.0);
  }
  EXPECT_FALSE(plain->continuous[0].is_weighted);
  EXPECT_TRUE(weighted->continuous[0].is_weighted);
}

TEST(Table1Statistics, AbsentStatisticsInsteadOfErrors) {
  Table1Input in;
  in.groups = {"b", "a", "b", "c", "c", "d", "d"};
  //            b:1 value   a: none  c: constant    d: zero weights
  in.continuous = {cont("x", {7, std::nullopt, std::nullopt, 4, 4, 1, 2})};
  in.weights = std::vector<double>{1, 1, 1, 1, 1, 0, 0};
  auto r = build_table1(in, {});  // reference: the first label, a
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reference_group, "a");
  const auto& a = r->continuous[0];
  EXPECT_EQ(a.n_non_missing, 0u);
  EXPECT_EQ(a.mean, std::nullopt);
  EXPECT_EQ(a.median, std::nullopt);
  EXPECT_EQ(a.smd_vs_reference, 0.0);  // the reference's own SMD is always 0
  const auto& b = r->continuous[1];
  EXPECT_EQ(b.mean, 7.0);
  EXPECT_EQ(b.std_dev, std::nullopt);
  EXPECT_EQ(b.q1, 7.0);
  EXPECT_EQ(b.q3, 7.0);
  EXPECT_EQ(b.smd_vs_reference, std::nullopt);
  const auto& c = r->continuous[2];
  EXPECT_EQ(c.std_dev, 0.0);
  const auto& d = r->continuous[3];
  EXPECT_EQ(d.mean, 0.0);
  EXPECT_EQ(d.std_dev, std::nullopt);
  EXPECT_EQ(d.median, std::nullopt);

  // Two groups with the same constant: pooled variance 0, no SMD.
  Table1Input same;
  same.groups = {"x", "x", "y", "y"};
  same.continuous = {cont("v", {3, 3, 3, 3})};
  auto s = build_table1(same, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->continuous[1].smd_vs_reference, std::nullopt);

  // A present NaN is not missing: NaN mean, and the NaN variance is raised to 0.
  Table1Input nan;
  nan.groups = {"x", "x"};
  nan.continuous = {cont("v", {std::nan(""), 1.0})};
  auto n = build_table1(nan, {});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->continuous[0].n_non_missing, 2u);
  EXPECT_TRUE(std::isnan(*n->continuous[0].mean));
  EXPECT_EQ(n->continuous[0].std_dev, 0.0);
}

TEST(Table1Statistics, CategoricalCountsDenominatorsAndPooledProportionSmd) {
  Table1Input in;
  in.groups = {"control", "control", "control", "control", "treated", "treated", "treated"};
  in.categorical = {cat("sex", {"sex_1", "sex_2", "sex_2", std::nullopt, "sex_1", "sex_1", "sex_3"})};
  auto r = build_table1(in, ref("control"));
  ASSERT_TRUE(r);
  // Categories: "(missing)", sex_1, sex_2, sex_3; groups inner.
  ASSERT_EQ(r->categorical.size(), 8u);
  EXPECT_EQ(r->categorical[0].category, "(missing)");
  EXPECT_EQ(r->categorical[0].count, 1.0);
  EXPECT_EQ(r->categorical[0].denominator, 4.0);
  const auto& t1 = r->categorical[3];
  EXPECT_EQ(t1.category, "sex_1");
  EXPECT_EQ(t1.group, "treated");
  EXPECT_DOUBLE_EQ(*t1.proportion, 2.0 / 3.0);
  const double pg = 2.0 / 3.0, pr = 0.25;
  EXPECT_DOUBLE_EQ(*t1.smd_vs_reference, (pg - pr) / std::sqrt((pg * (1 - pg) + pr * (1 - pr)) / 2));
  // sex_3 only among the treated: control count 0, proportion 0; treated 1/3 against 0.
  const auto& c3 = r->categorical[6];
  EXPECT_EQ(c3.count, 0.0);
  EXPECT_EQ(c3.proportion, 0.0);
  // sex_2 only among controls: the treated proportion 0 against 1/2 still has a pooled variance.
  EXPECT_TRUE(r->categorical[5].smd_vs_reference.has_value());

  // Missing category off: absent values leave the denominator; a group with only absent values
  // has denominator 0, no proportions and no SMD.
  Table1Input off;
  off.groups = {"a", "a", "b"};
  off.categorical = {cat("k", {"x", std::nullopt, std::nullopt})};
  Table1Options o;
  o.include_missing_categorical = false;
  auto q = build_table1(off, o);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->categorical.size(), 2u);
  EXPECT_EQ(q->categorical[0].denominator, 1.0);
  EXPECT_EQ(q->categorical[1].denominator, 0.0);
  EXPECT_EQ(q->categorical[1].proportion, std::nullopt);
  EXPECT_EQ(q->categorical[1].smd_vs_reference, std::nullopt);

  // Proportions of 0 and 1 on both sides: pooled variance 0, no SMD. No absent value: no
  // missing category. A present value equal to the missing label merges with it.
  Table1Input edge;
  edge.groups = {"a", "b", "b"};
  edge.categorical = {cat("k", {"x", "(missing)", std::nullopt})};
  auto e = build_table1(edge, {});
  ASSERT_TRUE(e);
  ASSERT_EQ(e->categorical.size(), 4u);
  EXPECT_EQ(e->categorical[2].category, "x");
  EXPECT_EQ(e->categorical[1].count, 2.0);  // b's "(missing)": one text, one absent value
  EXPECT_EQ(e->categorical[3].smd_vs_reference, std::nullopt);
}

TEST(Table1Statistics, ValidationOrderAndTexts) {
  struct Case {
    const char* what;
    Table1Input input;
    Table1Options options;
    std::string text;
  };
  auto rows2 = [] {
    Table1Input in;
    in.groups = {"x", "x"};
    return in;
  };
  std::vector<Case> cases;
  cases.push_back({"no rows", Table1Input{}, {}, "input has no rows"});
  {
    Table1Input in;
    in.groups = {"x", "  "};
    in.weights = std::vector<double>{1.0};  // a blank label is found first
    cases.push_back({"blank label", in, {}, "group at row 1 is empty"});
  }
  {
    auto in = rows2();
    in.weights = std::vector<double>{-1.0};
    in.continuous = {cont("c", {1})};
    cases.push_back({"weights length", in, {}, "weights length 1 does not match groups length 2"});
  }
  {
    auto in = rows2();
    in.weights = std::vector<double>{1.0, -0.0};
    cases.push_back({"negative zero", in, {}, "weights contain negative value -0 at row 1"});
  }
  {
    auto in = rows2();
    in.weights = std::vector<double>{-2.5, 1.0};
    cases.push_back({"negative", in, {}, "weights contain negative value -2.5 at row 0"});
  }
  {
    auto in = rows2();
    in.continuous = {cont("age", {1})};
    in.categorical = {cat("sex", {"a"})};
    cases.push_back({"continuous length", in, {}, "continuous column 'age' length 1 does not match groups length 2"});
  }
  {
    auto in = rows2();
    in.categorical = {cat("sex", {"a", "b", "c"})};
    cases.push_back({"categorical length", in, {}, "categorical column 'sex' length 3 does not match groups length 2"});
  }
  {
    Table1Input in;
    in.groups = {"case", "Control"};
    cases.push_back(
        {"reference", in, ref("control"), "requested reference group 'control' does not exist in input groups"});
  }
  for (const auto& c : cases) {
    auto r = build_table1(c.input, c.options);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(table1_error_message(r.error()), c.text) << c.what;
  }
  // Labels are not trimmed: " control" and "control" are two groups.
  Table1Input spaced;
  spaced.groups = {" control", "control"};
  auto s = build_table1(spaced, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->groups, (std::vector<std::string>{" control", "control"}));
}

TEST(Table1Files, PresentationRowsAndCsvForms) {
  Table1Input in;
  in.groups = {"control", "treated", "treated"};
  in.continuous = {cont("age", {std::nullopt, 2.0, 4.0})};
  in.categorical = {cat("region", {"North, \"x\"", "South", "South"})};
  auto r = build_table1(in, ref("control"));
  ASSERT_TRUE(r);
  const auto pres = table1_presentation_rows(*r);
  ASSERT_EQ(pres.size(), 8u * 2 + 4u * 4);
  EXPECT_EQ(pres[0].statistic, "n_non_missing");
  EXPECT_EQ(pres[0].value, 0.0);
  EXPECT_EQ(pres[1].value, 1.0);
  EXPECT_EQ(pres[2].value, std::nullopt);   // control mean
  EXPECT_EQ(pres[7].value, 0.0);            // the reference's SMD
  EXPECT_EQ(pres[15].value, std::nullopt);  // treated SMD: control has no SD
  EXPECT_EQ(pres[16].section, "categorical");
  EXPECT_EQ(pres[16].category, "North, \"x\"");

  const fs::path dir = scratch("files");
  ASSERT_TRUE(write_continuous_summary_csv(r->continuous, dir / "c.csv"));
  ASSERT_TRUE(write_categorical_summary_csv(r->categorical, dir / "k.csv"));
  ASSERT_TRUE(write_table1_presentation_csv(pres, dir / "p.csv"));
  EXPECT_EQ(read_text(dir / "c.csv"),
            "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
            "age,control,false,0,1,,,,,,0.0\n"
            "age,treated,false,2,0,3.0,1.4142135623730951,2.0,2.0,4.0,\n");
  const std::string k = read_text(dir / "k.csv");
  EXPECT_EQ(k.substr(0, k.find('\n')),
            "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference");
  EXPECT_NE(k.find("region,\"North, \"\"x\"\"\",control,false,1.0,1.0,1.0,0.0\n"), std::string::npos);
  const std::string p = read_text(dir / "p.csv");
  EXPECT_NE(p.find("continuous,age,,control,false,n_missing,1.0\n"), std::string::npos);  // 1 in c.csv, 1.0 here

  // No rows: an empty file, no header. A missing folder: Csv, and no file.
  ASSERT_TRUE(write_table1_presentation_csv({}, dir / "empty.csv"));
  EXPECT_EQ(read_text(dir / "empty.csv"), "");
  auto missing = write_continuous_summary_csv(r->continuous, dir / "nope" / "c.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Table1Error::Kind::Csv);
  EXPECT_TRUE(table1_error_message(missing.error()).starts_with("CSV error: "));
  EXPECT_FALSE(fs::exists(dir / "nope"));
}
