// The baseline covariates: the category rules, and the build over small AKM, UDDF, MFR and BEF
// files in CSV form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cohort_builder_ingest/tests/fixtures.hpp"
#include "ingest_flow/baseline_covariates.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ingest_flow {
// Readable failures.
inline void PrintTo(const BaselineCovariates& c, std::ostream* os) {
  // An absent category prints as a dash, so a failed comparison tells it apart from a label. The
  // fields follow in the order of the brace initialisers used for the expected values below, which
  // lets the two be read side by side.
  auto text = [](const std::optional<std::string_view>& v) { return v ? std::string(*v) : std::string("-"); };
  *os << c.cohabitation_group << "/" << c.ethnicity_group << "/" << c.parent_education_group << "/"
      << c.parent_socio_group << "/" << text(c.gest_age_cat) << "/" << text(c.birth_weight_cat) << "/"
      << text(c.parity_cat) << "/" << text(c.multiple_birth) << "/"
      << (c.maternal_age_birth ? std::to_string(*c.maternal_age_birth) : "-") << "/" << text(c.maternal_age_birth_group)
      << "/" << text(c.apgar_cat);
}
}  // namespace ingest_flow

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ifl = ingest_flow;
using ifl::EducationGroup;
using ifl::SocioGroup;
using std::nullopt;
using std::string;
using Date = std::chrono::year_month_day;

Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// Calls the code-to-group rules and the rules that merge two parents directly, with no register
// files, so a failure here points at a rule and not at the reading.
TEST(CovariateRules, SocioAndEducationGroups) {
  struct Socio {
    std::string_view status;
    SocioGroup want;
  };
  // Blanks around a code, a leading zero and a plus sign do not matter: " 0120 " counts as 120 and
  // "+210" as 210. A decimal form, letters, an empty text, a lone sign, a negative number and one
  // too long for 32 bits all end as MissingOther instead of an error. The groups do not follow the
  // first digit: 310, 323 and 330 fall into three different ones.
  for (const Socio& c : std::vector<Socio>{{" 0120 ", SocioGroup::WorkingStudying},
                                           {"310", SocioGroup::WorkingStudying},
                                           {"+210", SocioGroup::TemporarilyOut},
                                           {"410", SocioGroup::TemporarilyOut},
                                           {"330", SocioGroup::OutsideWorkforce},
                                           {"323", SocioGroup::Retired},
                                           {"120.0", SocioGroup::MissingOther},
                                           {"abc", SocioGroup::MissingOther},
                                           {"", SocioGroup::MissingOther},
                                           {"+", SocioGroup::MissingOther},
                                           {"99999999999120", SocioGroup::MissingOther},
                                           {"-120", SocioGroup::MissingOther}}) {
    EXPECT_EQ(ifl::socio_group_from_code(c.status), c.want) << c.status;
  }
  // A known group beats MissingOther or an absent parent, on whichever side it stands. Of two
  // known groups a fixed rank decides and not the argument order: working_studying wins over
  // retired although it is given second.
  EXPECT_EQ(ifl::parent_socio_group(SocioGroup::Retired, SocioGroup::MissingOther), "retired");
  EXPECT_EQ(ifl::parent_socio_group(nullopt, SocioGroup::TemporarilyOut), "temporarily_out");
  EXPECT_EQ(ifl::parent_socio_group(SocioGroup::Retired, SocioGroup::WorkingStudying), "working_studying");
  EXPECT_EQ(ifl::parent_socio_group(nullopt, nullopt), "missing_other");

  struct Education {
    std::optional<std::string_view> level;
    std::optional<std::string_view> source;
    EducationGroup want;
  };
  // The rows sit on the edges of the code ranges: 1423 is still Short while its neighbour 1424 is
  // not a completed education. Codes of two digits are taken (20 is Medium), a single digit is
  // not. Both 7020 rows carry a source, 18 within blanks and 9, and expect no completed education.
  // A source without a level gives nothing either.
  for (const Education& c : std::vector<Education>{{"1522", nullopt, EducationGroup::Short},
                                                   {"1423", nullopt, EducationGroup::Short},
                                                   {"1424", nullopt, EducationGroup::NoCompletedOrMissing},
                                                   {" 3510 ", "1", EducationGroup::Medium},
                                                   {"20", nullopt, EducationGroup::Medium},
                                                   {"1010", nullopt, EducationGroup::Short},
                                                   {"6510", nullopt, EducationGroup::NoCompletedOrMissing},
                                                   {"6020", nullopt, EducationGroup::Long},
                                                   {"7020", " 18 ", EducationGroup::NoCompletedOrMissing},
                                                   {"7020", "9", EducationGroup::NoCompletedOrMissing},
                                                   {"7", nullopt, EducationGroup::NoCompletedOrMissing},
                                                   {"9050", nullopt, EducationGroup::NoCompletedOrMissing},
                                                   {"9999", nullopt, EducationGroup::NoCompletedOrMissing},
                                                   {nullopt, "1", EducationGroup::NoCompletedOrMissing}}) {
    // The streamed text names the failing row, with a marker for the row that has no level.
    EXPECT_EQ(ifl::education_group_from_uddf(c.level, c.source), c.want) << c.level.value_or("(absent)");
  }
  // The higher education of the two parents counts, so Long with Medium is "long", and a parent
  // without a completed education or without a record never lowers the other's group.
  EXPECT_EQ(ifl::parent_education_group(EducationGroup::Short, nullopt), "short");
  EXPECT_EQ(ifl::parent_education_group(EducationGroup::Long, EducationGroup::Medium), "long");
  EXPECT_EQ(ifl::parent_education_group(EducationGroup::NoCompletedOrMissing, EducationGroup::Short), "short");
  EXPECT_EQ(ifl::parent_education_group(nullopt, nullopt), "no_completed_or_missing");
}

TEST(CovariateRules, CohabitationAndEthnicity) {
  struct Cohabitation {
    std::optional<std::int32_t> family_type;
    std::optional<std::string_view> civil_status;
    std::string_view want;
  };
  // The family type is asked first and the civil status after it. Type 10 gives "single" even with
  // status G, while type 6 settles nothing: with "g" it is cohabiting and without a status
  // unknown. The status is trimmed and its case ignored, but it must match as a whole, so "GU" is
  // not read as G.
  for (const Cohabitation& c : std::vector<Cohabitation>{{1, nullopt, "cohabiting"},
                                                         {8, "U", "cohabiting"},
                                                         {10, "G", "single"},
                                                         {6, "g", "cohabiting"},
                                                         {0, " p ", "cohabiting"},
                                                         {12, "U", "single"},
                                                         {-1, "e", "single"},
                                                         {nullopt, "GU", "unknown"},
                                                         {nullopt, "X", "unknown"},
                                                         {nullopt, "", "unknown"},
                                                         {6, nullopt, "unknown"}}) {
    EXPECT_EQ(ifl::cohabitation_group(c.family_type, c.civil_status), c.want) << c.family_type.value_or(-99);
  }

  struct Ethnicity {
    std::optional<std::int32_t> child;
    std::optional<std::int32_t> ie_type;
    std::optional<std::int32_t> mother;
    std::optional<std::int32_t> father;
    std::string_view want;
  };
  // A child of Danish origin is "danish" when both parents are known to be as well; 5101 with no
  // father recorded gives "mixed_background". For another origin the parents do not matter and
  // ie_type decides: 5170 with type 2 is an immigrant although both parents have 5100. Without the
  // child's own origin the answer is unknown, whatever else is given.
  for (const Ethnicity& c : std::vector<Ethnicity>{{5100, nullopt, 5100, 5170, "mixed_background"},
                                                   {5901, 1, 5115, 5115, "danish"},
                                                   {5100, 3, 5101, nullopt, "mixed_background"},
                                                   {5902, nullopt, 5100, 5902, "danish"},
                                                   {5170, 3, nullopt, nullopt, "western_descendant"},
                                                   {5170, 2, 5100, 5100, "western_immigrant"},
                                                   {5170, 1, nullopt, nullopt, "unknown"},
                                                   {5300, 2, nullopt, nullopt, "non_western_immigrant"},
                                                   {4000, 3, nullopt, nullopt, "non_western_descendant"},
                                                   {5300, nullopt, nullopt, nullopt, "unknown"},
                                                   {nullopt, 2, 5100, 5100, "unknown"}}) {
    EXPECT_EQ(ifl::ethnicity_group(c.child, c.ie_type, c.mother, c.father), c.want) << c.child.value_or(-1);
  }
}

using Summary = ifl::MfrBirthSummary;
// Returns a setter for one field of a summary. It captures the member pointer and the value by
// copy, so it stays valid after this call and can be handed to births_of together with others.
auto with(std::optional<std::int32_t> Summary::*field, std::optional<std::int32_t> value) {
  return [=](Summary& s) { s.*field = value; };
}

// The categories of a summary with only the named values.
template <class... Set>
ifl::BaselineCovariates births_of(Set... set) {
  // The setters run from left to right on a summary in which nothing is set, so a test states just
  // the values its rule depends on and every other field stays absent.
  Summary s;
  (set(s), ...);
  // set_birth_covariates fills in an existing object, so the four group fields keep their defaults
  // here and do not disturb a comparison of whole objects.
  ifl::BaselineCovariates c;
  ifl::set_birth_covariates(s, c);
  return c;
}

// The cut points of the birth categories, tested on both sides of a limit, and what each category
// does with a value that cannot be right.
TEST(CovariateRules, BirthCategories) {
  auto gest = [](std::int32_t d) { return births_of(with(&Summary::gestational_age_days, d)).gest_age_cat; };
  // The limits are whole weeks in days: 32 weeks are 224 days and 42 weeks are 294. So 223 is
  // still below 32 weeks and 293, which is 41 weeks and 6 days, still belongs to "37_41w".
  EXPECT_EQ(gest(223), "lt32w");
  EXPECT_EQ(gest(224), "32_36w");
  EXPECT_EQ(gest(293), "37_41w");
  EXPECT_EQ(gest(294), "42w_plus");
  // Zero and 9999 days are implausible and leave the category absent; they are not put into the
  // lowest or the highest one.
  EXPECT_EQ(gest(0), nullopt);
  EXPECT_EQ(gest(9999), nullopt);
  auto weight = [](std::int32_t g) { return births_of(with(&Summary::birth_weight_grams, g)).birth_weight_cat; };
  // A limit belongs to the category above it: 1500 g starts "1500_2499g" and 4000 g starts
  // "4000_plus_g".
  EXPECT_EQ(weight(1499), "lt1500g");
  EXPECT_EQ(weight(1500), "1500_2499g");
  EXPECT_EQ(weight(3999), "2500_3999g");
  EXPECT_EQ(weight(4000), "4000_plus_g");
  EXPECT_EQ(weight(-5), nullopt);

  struct Parity {
    std::optional<std::int32_t> parity;
    std::optional<std::int32_t> births;
    std::optional<std::string_view> want;
  };
  // A recorded parity wins over the count of births: 1 with a count of 5 stays "1". Without it the
  // count plus one is taken, so a count of 1 gives "2", but a count of 0 gives nothing. The
  // largest 32-bit count is there because adding one to it must not overflow; it has to end in
  // "3_plus".
  for (const Parity& c : std::vector<Parity>{{nullopt, 1, "2"},
                                             {nullopt, 0, nullopt},
                                             {9999, 2, "3_plus"},
                                             {1, 5, "1"},
                                             {nullopt, 2147483647, "3_plus"},
                                             {nullopt, nullopt, nullopt}}) {
    EXPECT_EQ(births_of(with(&Summary::parity, c.parity), with(&Summary::births_count, c.births)).parity_cat, c.want);
  }

  // The flag is asked first: number 2 with flag 0 is "no". Without a flag, a number of 2 or a
  // births_count of 2 gives "yes" and a count of 1 gives "no". With none of the three the value is
  // absent, which is not the same as "no".
  EXPECT_EQ(births_of(with(&Summary::multiple_birth_number, 2), with(&Summary::multiple_birth_flag, 0)).multiple_birth,
            "no");
  EXPECT_EQ(births_of(with(&Summary::multiple_birth_number, 2)).multiple_birth, "yes");
  EXPECT_EQ(births_of(with(&Summary::births_count, 2)).multiple_birth, "yes");
  EXPECT_EQ(births_of(with(&Summary::births_count, 1)).multiple_birth, "no");
  EXPECT_EQ(births_of().multiple_birth, nullopt);

  // The mother's age has no upper limit, unlike the gestational age: 9999 is kept as the number
  // and falls into the open group "40_plus".
  const auto old = births_of(with(&Summary::maternal_age, 9999));
  EXPECT_EQ(old.maternal_age_birth, 9999);
  EXPECT_EQ(old.maternal_age_birth_group, "40_plus");
  // Age 0 is taken as a value and lands in the lowest group. The groups include both their ends:
  // 24 closes "20_24" and 35 opens "35_39".
  EXPECT_EQ(births_of(with(&Summary::maternal_age, 0)).maternal_age_birth_group, "lt20");
  EXPECT_EQ(births_of(with(&Summary::maternal_age, 24)).maternal_age_birth_group, "20_24");
  EXPECT_EQ(births_of(with(&Summary::maternal_age, 35)).maternal_age_birth_group, "35_39");

  auto apgar = [](std::int32_t a) { return births_of(with(&Summary::apgar_score_5min, a)).apgar_cat; };
  // A score outside 0 to 10 is labelled "unknown", whereas an implausible weight or gestational
  // age is left absent. The score is absent only when the register gave none, as the last check of
  // this test shows.
  EXPECT_EQ(apgar(3), "0_3");
  EXPECT_EQ(apgar(4), "4_6");
  EXPECT_EQ(apgar(10), "7_10");
  EXPECT_EQ(apgar(11), "unknown");
  EXPECT_EQ(apgar(99), "unknown");
  EXPECT_EQ(apgar(-1), "unknown");
  // With nothing recorded the result must equal a fresh object, so no category may invent a
  // default label.
  EXPECT_EQ(births_of(), ifl::BaselineCovariates{});
}

// The two ways a record is picked by year: for a parent the latest year not after the reference
// year, for a birth the year nearest to the birth year.
TEST(CovariateLookups, YearsAtOrBeforeAndNearestBirthYear) {
  ifl::SocioMap socio;
  // Here at() creates the entry of a year that is missing, unlike at() of the standard maps. The
  // years are entered out of order on purpose, since the lookups must not depend on the order of
  // insertion.
  socio["m"].at(2018) = SocioGroup::Retired;
  socio["m"].at(2015) = SocioGroup::WorkingStudying;
  // The number is trimmed before the lookup, and the reference year itself counts. For 2017 the
  // record of 2015 is used; for 2014 there is none, because a later record is never carried back.
  // An unknown person and an absent number give nothing as well.
  EXPECT_EQ(ifl::latest_socio_group_at(" m ", 2018, socio), SocioGroup::Retired);
  EXPECT_EQ(ifl::latest_socio_group_at("m", 2017, socio), SocioGroup::WorkingStudying);
  EXPECT_EQ(ifl::latest_socio_group_at("m", 2014, socio), nullopt);
  EXPECT_EQ(ifl::latest_socio_group_at("x", 2018, socio), nullopt);
  EXPECT_EQ(ifl::latest_socio_group_at(nullopt, 2018, socio), nullopt);

  ifl::YearTable<ifl::MfrBirthSummary> births;
  births.at(2016).parity = 2;
  births.at(2014).parity = 1;
  births.at(2019).parity = 3;
  // The result is dereferenced unchecked, which holds because the table has entries; the empty
  // table, for which the function returns a null pointer, is tested apart at the end.
  auto parity = [&](std::optional<std::int32_t> year) { return ifl::choose_birth_summary(births, year)->parity; };
  EXPECT_EQ(parity(2015), 1);  // equally near: the earlier
  EXPECT_EQ(parity(2016), 2);
  // 2019 is one year away and 2016 two, so a record after the asked year can win. Beyond either
  // end of the table the outermost year is taken.
  EXPECT_EQ(parity(2018), 3);
  EXPECT_EQ(parity(2030), 3);
  EXPECT_EQ(parity(2000), 1);
  // Without a birth year the earliest record is taken.
  EXPECT_EQ(parity(nullopt), 1);
  // The distance from the smallest 32-bit year to 2014 does not fit into 32 bits. Computed that
  // narrowly it would wrap and could pick a wrong record.
  EXPECT_EQ(parity(INT32_MIN), 1);
  EXPECT_EQ(ifl::choose_birth_summary(ifl::YearTable<ifl::MfrBirthSummary>{}, 2015), nullptr);
}

// Persons below carry ten-digit numbers, as register rows must: 01... children ("c1" in the
// comments is 0100000001), 02... mothers, 03... fathers.
ifl::CohortBaseRow base_row(const string& id, std::optional<string> mother, std::optional<string> father,
                            std::optional<Date> birth) {
  // Origin 5100 puts a child on the path where the parents' origins decide the ethnicity. Family
  // type, civil status and ie_type are left unset for the test to fill in.
  ifl::CohortBaseRow r;
  r.person_id = id;
  r.reference_date = ymd(2020, 12, 31);
  r.mother_id = std::move(mother);
  r.father_id = std::move(father);
  r.birth_date = birth;
  r.origin_country = 5100;
  return r;
}

// The cohort base of c1 alone: born 2015-01-01 to mother 0200000001, no father recorded.
ifl::CohortBaseByPerson one_child_base() {
  ifl::CohortBaseByPerson base;
  base.emplace("0100000001", base_row("0100000001", "0200000001", std::nullopt, ymd(2015, 1, 1)));
  return base;
}

// The baseline end sets the reference year when it is given; otherwise it is the year before that
// of the index date. An index date of 2021-03-01 without a baseline end thus gives 2020.
ifl::CohortInputRow input(const string& id, Date index, std::optional<Date> baseline_end) {
  ifl::CohortInputRow p;
  p.person_id = id;
  p.index_date = index;
  p.baseline_end = baseline_end;
  return p;
}

// No format is chosen, so the form of a file follows from its extension.
study_config::BackgroundRegisterConfig source(const string& spec) { return {spec, {}}; }

study_config::BefConfig bef_source(const string& spec) {
  study_config::BefConfig bef;
  bef.source_path = spec;
  return bef;
}

// Covariates without birth values.
ifl::BaselineCovariates groups(std::string_view cohabitation, std::string_view ethnicity, std::string_view education,
                               std::string_view socio) {
  // The birth fields stay absent, so comparing with this value also checks that a person without a
  // birth record was given none.
  ifl::BaselineCovariates c;
  c.cohabitation_group = cohabitation;
  c.ethnicity_group = ethnicity;
  c.parent_education_group = education;
  c.parent_socio_group = socio;
  return c;
}

// One build over all four registers at once. Each person meets other rules: c1 takes the ordinary
// path, c2 has several records a year, c3 has no parents, c4 is not in the cohort base, and c5 has
// records that lie outside the years looked at.
TEST(BaselineCovariates, BuildFromRegisterFiles) {
  const fs::path dir = scratch_dir("covariates_build");
  // AKM: one file without a year in its name, upper-case extension, read as CSV; a text file is skipped.
  write_text(dir / "akm" / "AKM.CSV",
             "PNR,YEAR,SOCIO_STATUS\n"
             "0200000001,2019,323\n0300000001,2019,999\n"
             "0300000002,2019,110\n0300000002,2019, 220\n0300000002,2020,+210\n0200000002,2020,\n0200000002,2021,110\n"
             "0300000005,2020,110\n0100000001,2019,110\n");
  write_text(dir / "akm" / "notes.txt", "not a register\n");
  // For c1 the mother's 1522 gives "short", as the father has no row. For c2 the best of the
  // mother's three rows, 3510, is medium, and the father's 8010 of 2019 lifts the pair to "long".
  write_text(dir / "uddf" / "uddf.csv",
             "PNR,YEAR,UDD_LEVEL,UDD_SOURCE\n"
             "0200000001,2019,1522,1\n"
             "0200000002,2020,7020,18\n0200000002,2020,3510,1\n0200000002,2020,1021,1\n0300000002,2019,8010,"
             "1\n0300000002,2018,2010,1\n");
  // MFR: the birth years of the cohort span 2014 to 2016.
  write_text(
      dir / "mfr" / "mfr_a.csv",
      "PNR,YEAR,PARITY,MULTIPLE_BIRTH_FLAG,GESTATIONAL_AGE_DAYS,BIRTH_WEIGHT_GRAMS,APGAR_SCORE_5MIN,MATERNAL_AGE\n"
      "0100000001,2014,1,0,280,3500,10,30\n"
      "0100000001,2016,2,1,250,2000,5,32\n"
      "0100000002,2016,,0,270,9999,,\n"
      "0100000002,2016,3,1,200,1200,2,19\n"
      "0100000005,2017,1,0,280,3500,10,30\n");
  // BEF: the latest snapshot (by the date in the name, not the name's order) wins; no age filter.
  const std::vector<ingest_test::SasCol> bef_cols = {{"PNR", true, 10}, {"ALDER"}, {"OPR_LAND"}};
  fs::create_directories(dir / "bef");
  // By name this older snapshot sorts last, so reading in name order would let it win. The fathers
  // of c1 and c2 are found here alone, which means an older snapshot must still fill in the
  // persons a newer one lacks.
  ASSERT_TRUE(ingest_test::write_sas(dir / "bef" / "zz_2019.sas7bdat", bef_cols,
                                     {{string("0200000001"), 35.0, 5100.0},
                                      {string("0300000001"), 40.0, 5100.0},
                                      {string("0200000002"), 30.0, 5100.0},
                                      {string("0300000002"), 33.0, 5100.0},
                                      {string("x"), 3.0, 5100.0}}));
  // The second row of c2's mother has another origin than the first. The older snapshot has 5100
  // for her, and with the father's 5100 that would make c2 "danish"; the expected
  // "mixed_background" therefore shows that this snapshot was used.
  ASSERT_TRUE(ingest_test::write_sas(dir / "bef" / "snap_2020.sas7bdat", bef_cols,
                                     {{string("0200000002"), 31.0, 5100.0},
                                      {string("0200000002"), 31.0, 5170.0},
                                      {string("0200000005"), 30.0, 5100.0},
                                      {string("0200000001"), 36.0, 5101.0}}));

  // The paths take three shapes: a folder for AKM and MFR, a single file for UDDF and a pattern
  // for BEF.
  study_config::PipelineConfig config;
  config.cohort.akm = source((dir / "akm").string());
  config.cohort.uddf = source((dir / "uddf" / "uddf.csv").string());
  config.cohort.mfr = source((dir / "mfr").string());
  config.cohort.bef = bef_source((dir / "bef" / "*.sas7bdat").string());

  ifl::CohortBaseByPerson base;
  auto add = [&](ifl::CohortBaseRow r) { base.emplace(r.person_id, std::move(r)); };
  {
    // The blanks around the father's number must be trimmed, or his origin would not be found and
    // c1 would be "mixed_background" instead of "danish".
    auto c1 = base_row("0100000001", "0200000001", " 0300000001 ", ymd(2015, 6, 1));
    c1.family_type = 6;
    c1.civil_status = "g";
    add(c1);
    auto c2 = base_row("0100000002", "0200000002", "0300000002", ymd(2016, 2, 1));
    c2.family_type = 12;
    c2.civil_status = "U";
    add(c2);
    // A father's number of blanks counts as no father, so c3 adds nobody to the number of parents
    // looked up in BEF.
    auto c3 = base_row("0100000003", nullopt, "  ", ymd(2014, 3, 1));
    c3.origin_country = 5170;
    c3.ie_type = 3;
    c3.civil_status = "GU";
    add(c3);
    // c5 has no birth date and so adds no year to the span of birth years that filters the MFR
    // rows.
    auto c5 = base_row("0100000005", "0200000005", "0300000005", nullopt);
    c5.family_type = 1;
    add(c5);
    auto f5 = base_row("0300000005", nullopt, nullopt, nullopt);  // a parent known only from the cohort base
    add(f5);
  }
  const std::vector<ifl::CohortInputRow> persons = {
      input("0100000001", ymd(2021, 1, 1), ymd(2019, 12, 31)),  // reference year 2019
      input("0100000002", ymd(2021, 3, 1), nullopt),            // reference year 2020
      input("0100000003", ymd(2020, 6, 1), nullopt),
      input("0100000004", ymd(2020, 6, 1), nullopt),  // not in the cohort base
      input("0100000005", ymd(2020, 6, 1), nullopt),  // reference year 2019: f5's only record is later
  };

  // The log must be captured before the build starts, as the checks below read the lines written
  // during it.
  ingest_flow_testing::CapturedLog log;
  const auto got = ifl::build_baseline_covariates(config, persons, base);
  EXPECT_THAT(log.text(), HasSubstr("WARN Skipping unsupported AKM file extension for "));
  EXPECT_THAT(log.text(), HasSubstr("notes.txt"));
  EXPECT_THAT(log.text(), Not(HasSubstr("WARN failed")));
  // The six parents are the mothers and fathers of c1, c2 and c5. Three are in the newer snapshot
  // and two more in the older one; the father of c5 is in neither.
  EXPECT_THAT(log.text(), HasSubstr("Parents' origin read from 2 BEF snapshot(s): 5 of 6 parents found"));

  // The result has a row for c1, c2, c3 and c5. The father of c5 is in the cohort base but was not
  // asked for, so he gets none.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got.contains("0100000004"));
  // Born in 2015, c1 is equally far from the MFR records of 2014 and 2016, and the earlier one
  // counts: 280 days, 3500 g, parity 1, mother aged 30. The father's status 999 maps to no known
  // group, so the mother's 323 makes the pair "retired".
  const ifl::BaselineCovariates c1{"cohabiting", "danish", "short", "retired", "37_41w", "2500_3999g",
                                   "1",          "no",     30,      "30_34",   "7_10"};
  EXPECT_EQ(got.at("0100000001"), c1);
  // c2's two records of one year: each field from the first record that has it.
  const ifl::BaselineCovariates c2{
      "single", "mixed_background", "long", "temporarily_out", "37_41w", nullopt, "3_plus", "no", 19, "lt20", "0_3"};
  // The first record gives 270 days, flag 0 and 9999 g; parity, Apgar score and the mother's age
  // are blank there and come from the second. The weight of 9999 counts as present, so the 1200 g
  // of the second record is not used, and it then yields no category. The socio group is the
  // father's 210 of 2020, since the mother's row of that year is blank and her next one is too
  // late.
  EXPECT_EQ(got.at("0100000002"), c2);
  const auto c3 = groups("unknown", "western_descendant", "no_completed_or_missing", "missing_other");
  EXPECT_EQ(got.at("0100000003"), c3);
  // c5's MFR row lies outside the cohort's birth years; its father's origin comes from his own row.
  const auto c5 = groups("cohabiting", "danish", "no_completed_or_missing", "missing_other");
  EXPECT_EQ(got.at("0100000005"), c5);

  // A person given twice keeps the later occurrence.
  std::vector<ifl::CohortInputRow> twice = {input("0100000002", ymd(2021, 3, 1), nullopt),
                                            input("0100000002", ymd(2020, 3, 1), nullopt)};
  // The later entry has an index date in 2020 and so the reference year 2019. The father has two
  // rows for that year, 110 and then 220, and the last one counts. With the first entry the answer
  // would be "temporarily_out", from his row of 2020.
  EXPECT_EQ(ifl::build_baseline_covariates(config, twice, base).at("0100000002").parent_socio_group,
            "outside_workforce");
}

// What is left of the result when registers are absent or cannot be read: a failed register costs
// its own covariates and a warning, and the person keeps a row with the rest.
TEST(BaselineCovariates, MissingRegistersAndFailures) {
  const fs::path dir = scratch_dir("covariates_failures");
  write_text(dir / "mfr_ok.csv", "PNR,YEAR,PARITY\n0100000001,2015,1\n");
  write_text(dir / "mfr_bad.csv", "CHILD,YEAR,PARITY\n0100000001,2015,1\n");
  write_text(dir / "akm2010.csv", "PNR,YEAR,SOCIO_STATUS\n0200000001,2010,110\n");
  // The identifier column is called ID here, so the required PNR is missing and the parents'
  // origins cannot be read.
  ASSERT_TRUE(ingest_test::write_sas(dir / "bef2020.sas7bdat", {{"ID", true, 10}}, {{string("0200000001")}}));

  const ifl::CohortBaseByPerson base = one_child_base();
  const std::vector<ifl::CohortInputRow> persons = {input("0100000001", ymd(2020, 1, 1), nullopt)};

  {  // No person: nothing is read or logged.
    study_config::PipelineConfig config;
    // This path cannot be resolved as a pattern. The empty log shows that without persons it is
    // not even tried.
    config.cohort.akm = source((dir / "[").string());
    ingest_flow_testing::CapturedLog log;
    EXPECT_TRUE(ifl::build_baseline_covariates(config, {}, base).empty());
    EXPECT_EQ(log.text(), "");
  }
  {  // No register configured: the cohort-base groups and the missing labels.
    ingest_flow_testing::CapturedLog log;
    const auto got = ifl::build_baseline_covariates(study_config::PipelineConfig{}, persons, base);
    // The child has origin 5100 and the mother's is unknown, which gives "mixed_background". A
    // register that is not configured is no failure and leaves no warning.
    EXPECT_EQ(got.at("0100000001"), groups("unknown", "mixed_background", "no_completed_or_missing", "missing_other"));
    EXPECT_EQ(log.text(), "");
    // A person who is not in the cohort base gets no row at all, not one filled with the missing
    // labels.
    EXPECT_TRUE(ifl::build_baseline_covariates(study_config::PipelineConfig{}, persons, {}).empty());
  }
  {  // An unreadable MFR file among several; an unresolvable UDDF path; AKM files outside the years;
     // a BEF snapshot without identifiers.
    study_config::PipelineConfig config;
    // The readable file stands first in the list and has parity 1 for this child. The register
    // fails as a whole all the same, so that value must not reach the result.
    config.cohort.mfr = source((dir / "mfr_ok.csv").string() + ";" + (dir / "mfr_bad.csv").string());
    config.cohort.uddf = source((dir / "[").string());
    config.cohort.akm = source((dir / "akm2010.csv").string());
    config.cohort.bef = bef_source((dir / "bef2020.sas7bdat").string());
    ingest_flow_testing::CapturedLog log;
    std::vector<ifl::BackgroundRegisterLoad> loads;
    const auto got = ifl::build_baseline_covariates(config, persons, base, &loads);
    EXPECT_EQ(got.at("0100000001").parity_cat, nullopt);
    // How each register loaded, for the QC summary: the errors are the warnings' texts.
    ASSERT_EQ(loads.size(), 3u);
    // The entries come in the order AKM, UDDF, MFR. A register whose files were all skipped for
    // their year still counts as "ok". BEF has no entry here, so its failure shows in the log
    // alone.
    EXPECT_EQ(loads[0], (ifl::BackgroundRegisterLoad{"akm", "ok", nullopt, {}}));
    EXPECT_EQ(loads[1].name, "uddf");
    EXPECT_EQ(loads[1].status, "failed");
    EXPECT_THAT(loads[1].error.value_or(""), HasSubstr("cohort.uddf.source_path="));
    EXPECT_EQ(loads[2].name, "mfr");
    EXPECT_EQ(loads[2].status, "failed");
    EXPECT_THAT(loads[2].error.value_or(""), HasSubstr((dir / "mfr_bad.csv").string() + ": csv read error"));
    EXPECT_THAT(log.text(), HasSubstr("WARN failed to load MFR baseline covariates: " + (dir / "mfr_bad.csv").string() +
                                      ": csv read error: CSV deserialize error: record 1 (line: 2, byte: "));
    EXPECT_THAT(log.text(), HasSubstr("WARN failed to load UDDF baseline covariates: cohort.uddf.source_path=" +
                                      (dir / "[").string() + " could not be resolved: "));
    // The year is taken from the file name. The file's status 110 would have made the mother
    // "working_studying", so the "missing_other" checked next shows that it was left out.
    EXPECT_THAT(log.text(), HasSubstr("INFO AKM baseline loader skipped 1 file(s) outside baseline year span"));
    EXPECT_EQ(got.at("0100000001").parent_socio_group, "missing_other");
    EXPECT_THAT(log.text(), HasSubstr("WARN failed to read parents' origin from BEF: " +
                                      (dir / "bef2020.sas7bdat").string() + ": missing required BEF column: PNR"));
  }
  {  // Without birth dates the MFR files are not filtered and the earliest year is taken.
    write_text(dir / "births" / "mfr2001.csv", "PNR,YEAR,PARITY\n0100000009,2001,2\n");
    write_text(dir / "births" / "mfr2030.csv", "PNR,YEAR,PARITY\n0100000009,2030,1\n");
    study_config::PipelineConfig config;
    config.cohort.mfr = source((dir / "births").string());
    ifl::CohortBaseByPerson undated;
    // With no birth date in the whole cohort there is no span of years to filter by. Both files
    // are read, and parity 2 of 2001 is expected, not 1 of 2030.
    undated.emplace("0100000009", base_row("0100000009", nullopt, nullopt, nullopt));
    const std::vector<ifl::CohortInputRow> one = {input("0100000009", ymd(2020, 1, 1), nullopt)};
    EXPECT_EQ(ifl::build_baseline_covariates(config, one, undated).at("0100000009").parity_cat, "2");
  }
}

TEST(BaselineCovariates, FilesReadSideBySideCountInTheirListOrder) {
  // The files of a register are read at once on the pool; the outcome must still be the one of
  // reading them in list order.
  const fs::path dir = scratch_dir("covariates_file_order");
  // The same parent and year in three AKM files: the file read last decides.
  write_text(dir / "akm" / "akm_a.csv", "PNR,YEAR,SOCIO_STATUS\n0200000001,2019,110\n");
  // The three statuses map to different groups, working_studying, temporarily_out and retired, so
  // the result tells which file was applied last.
  write_text(dir / "akm" / "akm_b.csv", "PNR,YEAR,SOCIO_STATUS\n0200000001,2019,210\n");
  write_text(dir / "akm" / "akm_c.csv", "PNR,YEAR,SOCIO_STATUS\n0200000001,2019,322\n");
  // UDDF: an unsupported file before the first failing file is warned about; nothing after it
  // is, and a readable file after it counts for nothing.
  write_text(dir / "uddf" / "a_notes.txt", "x\n");
  write_text(dir / "uddf" / "b_bad.csv", "NOT,THE,COLUMNS\n1,2,3\n");
  write_text(dir / "uddf" / "c_notes.txt", "x\n");
  write_text(dir / "uddf" / "d_bad.csv", "NOT,THE,COLUMNS\n1,2,3\n");
  write_text(dir / "uddf" / "e_ok.csv", "PNR,YEAR,UDD_LEVEL,UDD_SOURCE\n0200000001,2019,7020,18\n");

  study_config::PipelineConfig config;
  config.cohort.akm = source((dir / "akm").string());
  config.cohort.uddf = source((dir / "uddf").string());
  const ifl::CohortBaseByPerson base = one_child_base();
  const std::vector<ifl::CohortInputRow> persons = {input("0100000001", ymd(2020, 6, 1), nullopt)};

  ingest_flow_testing::CapturedLog log;
  std::vector<ifl::BackgroundRegisterLoad> loads;
  const auto got = ifl::build_baseline_covariates(config, persons, base, &loads);
  // Only akm_c gives "retired". Merging the files as their reads finish, and not in list order,
  // would make this result change from run to run.
  EXPECT_EQ(got.at("0100000001").parent_socio_group, "retired");
  EXPECT_EQ(got.at("0100000001").parent_education_group, "no_completed_or_missing");
  ASSERT_EQ(loads.size(), 3u);
  // The failure of UDDF leaves AKM untouched, as each register has its own outcome.
  EXPECT_EQ(loads[0], (ifl::BackgroundRegisterLoad{"akm", "ok", nullopt, {}}));
  EXPECT_EQ(loads[1].status, "failed");
  EXPECT_THAT(loads[1].error.value_or(""), HasSubstr("b_bad.csv"));
  // A register that is not configured still gets an entry, with the status "skipped", so the list
  // has three entries whatever the configuration.
  EXPECT_EQ(loads[2], (ifl::BackgroundRegisterLoad{"mfr", "skipped", nullopt, {}}));
  const std::vector<string> lines = log.lines();
  // Exactly two lines: neither the notes file nor the bad file after the first failure may be
  // mentioned, even if the pool had already read them.
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_THAT(lines[0], HasSubstr("WARN Skipping unsupported UDDF file extension for "));
  EXPECT_THAT(lines[0], HasSubstr("a_notes.txt"));
  EXPECT_THAT(lines[1], HasSubstr("WARN failed to load UDDF baseline covariates: "));
  EXPECT_THAT(lines[1], HasSubstr("b_bad.csv"));
}

// A year delivered in two forms is read once, in SAS7BDAT (the CSV copy beside it would fail the
// register here if it were read); a file of no form the reader takes is named and counted.
TEST(BaselineCovariates, AYearInTwoFormsIsReadOnceAndAFileOfNoFormIsCounted) {
  const fs::path dir = scratch_dir("covariates_two_forms");
  fs::create_directories(dir / "akm");
  // Status 322 gives "retired". The two names differ in case as well as in form, and they must
  // still be seen as the same year.
  ASSERT_TRUE(ingest_test::write_sas(dir / "akm" / "AKM2019.sas7bdat", {{"PNR", true, 10}, {"YEAR"}, {"SOCIO_STATUS"}},
                                     {{string("0200000001"), 2019.0, 322.0}}));
  write_text(dir / "akm" / "akm2019.CSV", "NOT,THE,COLUMNS\n1,2,3\n");
  const fs::path notes = dir / "akm" / "AKM_notes.txt";
  write_text(notes, "not a register\n");

  study_config::PipelineConfig config;
  config.cohort.akm = source((dir / "akm").string());
  const std::vector<ifl::CohortInputRow> persons = {input("0100000001", ymd(2020, 6, 1), nullopt)};
  ingest_flow_testing::CapturedLog log;
  std::vector<ifl::BackgroundRegisterLoad> loads;
  const auto got = ifl::build_baseline_covariates(config, persons, one_child_base(), &loads);
  EXPECT_EQ(got.at("0100000001").parent_socio_group, "retired");
  ASSERT_FALSE(loads.empty());
  // An unsupported file does not make the register fail: the status stays "ok" and the file is
  // listed with the register's name, the reason, the count and its path.
  EXPECT_EQ(loads[0],
            (ifl::BackgroundRegisterLoad{"akm", "ok", nullopt, {{"akm", "unsupported_file", 1, notes.string()}}}));
  const std::vector<string> lines = log.lines();
  // The warning about the notes file is the only line, so passing over the CSV copy is not logged
  // here.
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_THAT(lines[0], HasSubstr("WARN Skipping unsupported AKM file extension for " + notes.string()));
}

// A format setting of one form reads that form: of a year delivered as SAS7BDAT, CSV and Parquet,
// each with another value, AKM, UDDF and MFR read the one their source_format names (as the input
// check, which warned of the others).
TEST(BaselineCovariates, AFormatSettingReadsItsFormOfAYearInSeveral) {
  const fs::path dir = scratch_dir("covariates_setting_form");
  for (const char* r : {"akm", "uddf", "mfr"}) fs::create_directories(dir / r);
  // Makes a text column of width 10. The columns given by name alone are numeric, which is why
  // their values are written as doubles.
  const auto text = [](const char* name) { return ingest_test::SasCol{name, true, 10}; };
  ASSERT_TRUE(ingest_test::write_sas(dir / "akm" / "AKM2019.sas7bdat", {text("PNR"), {"YEAR"}, {"SOCIO_STATUS"}},
                                     {{string("0200000001"), 2019.0, 322.0}}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "uddf" / "UDDF2019.sas7bdat",
                                     {text("PNR"), {"YEAR"}, text("UDD_LEVEL"), text("UDD_SOURCE")},
                                     {{string("0200000001"), 2019.0, string("1522"), string("1")}}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "mfr" / "MFR2015.sas7bdat", {text("PNR"), {"YEAR"}, {"PARITY"}},
                                     {{string("0100000001"), 2015.0, 1.0}}));
  write_text(dir / "akm" / "AKM2019.csv", "PNR,YEAR,SOCIO_STATUS\n0200000001,2019,210\n");
  write_text(dir / "uddf" / "UDDF2019.csv", "PNR,YEAR,UDD_LEVEL,UDD_SOURCE\n0200000001,2019,3510,1\n");
  write_text(dir / "mfr" / "MFR2015.csv", "PNR,YEAR,PARITY\n0100000001,2015,2\n");
  // Each file is written from a one-row query, with values that lead to other groups than those in
  // the SAS7BDAT and CSV files.
  ingest_test::write_parquet(
      {{dir / "akm" / "AKM2019.parquet", "SELECT '0200000001' AS PNR, 2019 AS YEAR, 110 AS SOCIO_STATUS"},
       {dir / "uddf" / "UDDF2019.parquet",
        "SELECT '0200000001' AS PNR, 2019 AS YEAR, '6020' AS UDD_LEVEL, '1' AS UDD_SOURCE"},
       {dir / "mfr" / "MFR2015.parquet", "SELECT '0100000001' AS PNR, 2015 AS YEAR, 3 AS PARITY"}});

  using Format = study_config::BackgroundRegisterSourceFormat;
  struct Case {
    Format format;
    std::string_view socio;
    std::string_view education;
    std::string_view parity;
  };
  // The expected groups follow from the values written above: status 322, 210 or 110, level 1522,
  // 3510 or 6020, and parity 1, 2 or 3. Since no two forms agree in any of them, a register read
  // in the wrong form is noticed.
  const Case cases[] = {
      {Format::Sas7bdat, "retired", "short", "1"},
      {Format::Csv, "temporarily_out", "medium", "2"},
      {Format::Parquet, "working_studying", "long", "3_plus"},
  };
  const std::vector<ifl::CohortInputRow> persons = {input("0100000001", ymd(2020, 6, 1), nullopt)};
  for (const Case& c : cases) {
    study_config::PipelineConfig config;
    config.cohort.akm = study_config::BackgroundRegisterConfig{(dir / "akm").string(), c.format};
    config.cohort.uddf = study_config::BackgroundRegisterConfig{(dir / "uddf").string(), c.format};
    config.cohort.mfr = study_config::BackgroundRegisterConfig{(dir / "mfr").string(), c.format};
    ingest_flow_testing::CapturedLog log;
    const auto got = ifl::build_baseline_covariates(config, persons, one_child_base());
    // Checked first because at() below would throw for a missing person, and the log would not be
    // shown.
    ASSERT_TRUE(got.contains("0100000001")) << log.text();
    const ifl::BaselineCovariates& child = got.at("0100000001");
    EXPECT_EQ(child.parent_socio_group, c.socio) << log.text();
    EXPECT_EQ(child.parent_education_group, c.education) << log.text();
    EXPECT_EQ(child.parity_cat, c.parity) << log.text();
  }
}

TEST(BaselineCovariates, InvalidRowsAndEmptyFilesAreCountedPerFile) {
  // Rows dropped for a blank or invalid value are counted per file before the study's own filters,
  // each file with a count warned about once; a file without records is named; a file without the
  // columns a covariate is made of is named with them; a clean file says nothing.
  const fs::path dir = scratch_dir("covariates_invalid_rows");
  const fs::path akm_a = dir / "akm" / "akm_a.csv";
  const fs::path akm_b = dir / "akm" / "akm_b.csv";
  const fs::path mfr = dir / "mfr" / "mfr_a.csv";
  // The row of 0999999999 belongs to nobody in the cohort and is counted all the same, as the
  // checks run before the rows are narrowed to the persons wanted. That is why two rows are
  // expected as invalid_date.
  write_text(akm_a,
             "PNR,YEAR,SOCIO_STATUS\n"
             "0200000001,2019,110\n"
             "02000O0001,2019,110\n"             // a letter in the number
             "0200000001,2031,110\n"             // after the delivery's last year
             "0999999999,2031,110\n"             // after it too, and no cohort person
             ",2019,110\n");                     // a blank number: missing, not invalid
  write_text(akm_b, "PNR,YEAR,SOCIO_STATUS\n");  // header only
  write_text(dir / "uddf" / "uddf_a.csv", "PNR,YEAR,UDD_LEVEL,UDD_SOURCE\n0200000001,2019,7020,18\n");
  // The second number has eleven digits and is invalid. The file gives the gestational age in
  // weeks and has no column in days; that is accepted, since no missing column is reported for it.
  // The flag for multiple births and the mother's age are missing altogether.
  write_text(mfr,
             "PNR,YEAR,PARITY,GESTATIONAL_AGE_WEEKS,BIRTH_WEIGHT_GRAMS,APGAR_SCORE_5MIN\n"
             "0100000001,2015,1,39,3400,10\n01000000011,2015,1,39,3400,10\n");

  study_config::PipelineConfig config;
  // Sets the last year of the delivery, against which the two rows of 2031 are out of range.
  config.study.data_end_year = 2030;
  config.cohort.akm = source((dir / "akm").string());
  config.cohort.uddf = source((dir / "uddf").string());
  config.cohort.mfr = source((dir / "mfr").string());
  const ifl::CohortBaseByPerson base = one_child_base();
  const std::vector<ifl::CohortInputRow> persons = {input("0100000001", ymd(2020, 6, 1), nullopt)};

  ingest_flow_testing::CapturedLog log;
  std::vector<ifl::BackgroundRegisterLoad> loads;
  const auto got = ifl::build_baseline_covariates(config, persons, base, &loads);
  EXPECT_EQ(got.at("0100000001").parity_cat, "1");
  ASSERT_EQ(loads.size(), 3u);
  // The counts are grouped by file in list order, and within the first file run from
  // missing_person over invalid_person_id to invalid_date. None of them changes the status, which
  // stays "ok".
  EXPECT_EQ(loads[0], (ifl::BackgroundRegisterLoad{"akm",
                                                   "ok",
                                                   nullopt,
                                                   {{"akm", "missing_person", 1, akm_a.string()},
                                                    {"akm", "invalid_person_id", 1, akm_a.string()},
                                                    {"akm", "invalid_date", 2, akm_a.string()},
                                                    {"akm", "empty_file", 1, akm_b.string()}}}));
  EXPECT_EQ(loads[1], (ifl::BackgroundRegisterLoad{"uddf", "ok", nullopt, {}}));
  // A missing column counts as 1 for the file, not once per row.
  EXPECT_EQ(loads[2], (ifl::BackgroundRegisterLoad{"mfr",
                                                   "ok",
                                                   nullopt,
                                                   {{"mfr", "invalid_person_id", 1, mfr.string()},
                                                    {"mfr", "missing_column_multiple_birth_flag", 1, mfr.string()},
                                                    {"mfr", "missing_column_maternal_age", 1, mfr.string()}}}));
  // Four lines in all: one for each AKM file and two for the MFR file, whose dropped rows and
  // missing columns are reported apart. The UDDF file has nothing to report and adds no line.
  const std::vector<string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_THAT(lines[0], HasSubstr("WARN AKM file " + akm_a.string() +
                                  ": 1 row(s) dropped for a blank person number (missing_person), 1 row(s) dropped"));
  EXPECT_THAT(lines[0], HasSubstr("(invalid_person_id), 2 row(s)"));
  EXPECT_THAT(lines[0], HasSubstr("(invalid_date)"));
  EXPECT_THAT(lines[1], HasSubstr("WARN AKM file " + akm_b.string() + " has no records and is read as empty"));
  EXPECT_THAT(lines[2], HasSubstr("WARN MFR file " + mfr.string() + ": 1 row(s) dropped"));
  EXPECT_THAT(lines[3], HasSubstr("WARN MFR file " + mfr.string() +
                                  " lacks columns its results depend on: no MULTIPLE_BIRTH_FLAG: "));
  EXPECT_THAT(lines[3], HasSubstr("(missing_column_multiple_birth_flag); no MATERNAL_AGE: "));
}

}  // namespace
