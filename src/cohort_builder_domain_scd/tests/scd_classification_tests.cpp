// SCD code sets (normalisation, membership, categories, chapters) and the classification per
// person with the list of unmapped codes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cohort_builder_domain_scd/scd/diagnosis_code_sets.hpp"
#include "cohort_builder_domain_scd/scd/scd_classification.hpp"

namespace scd = cohort_builder_domain_scd;
namespace dm = cohort_builder_domain;
using std::chrono::year_month_day;

namespace {

year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

std::uint64_t bit_of(const scd::ScdCodeSets& sets, const std::string& key) {
  return std::uint64_t{1} << sets.key_bits.at(key);
}

TEST(ScdCodeSets, TableShape) {
  const scd::ScdCodeSets sets = scd::scd_code_sets();
  EXPECT_EQ(sets.prefixes.size(), 190u);
  std::size_t patterns = 0;
  for (const auto& [key, entries] : sets.categories) {
    for (const auto& e : entries) patterns += e.pattern ? 1 : 0;
  }
  EXPECT_EQ(patterns, 22u);
  const std::vector<std::string> keys = {
      "blood_disorders", "cardiovascular",  "congenital",   "endocrine", "gastrointestinal",
      "immune_system",   "musculoskeletal", "neurological", "renal",     "respiratory"};
  EXPECT_EQ(sets.category_keys, keys);
  for (std::uint32_t i = 0; i < keys.size(); ++i) EXPECT_EQ(sets.key_bits.at(keys[i]), i);
  // Prefix entries come before the pattern entries of their category.
  const auto& blood = sets.categories.at("blood_disorders");
  EXPECT_EQ(blood.front().prefix, "D55");
  EXPECT_EQ(blood.front().label, "Blood disorders");
  EXPECT_EQ(blood.back().label, "Haemophagocytic syndrome");
  EXPECT_FALSE(blood.back().prefix.has_value());
}

TEST(ScdCodeSets, Normalisation) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  de10.9  ", "E109"}, {"DQ21", "Q21"},         {"d61.9", "D619"},    {"12A3", "A3"},        {".", std::nullopt},
      {"", std::nullopt},     {"   ", std::nullopt},   {"-", std::nullopt},  {"D61 9", "D619"},     {"dd61.9", "D619"},
      {"D E10", "E10"},       {"\tDJ45\u00a0", "J45"}, {"D\u00c910", "D10"}, {"\u0131J45", "IJ45"}, {"D", "D"},
      {"9", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(scd::normalize_diagnosis_code(raw), expected) << raw;
}

TEST(ScdCodeSets, MembershipCategoriesAndChapters) {
  scd::ScdCodeSets sets = scd::scd_code_sets();
  struct Case {
    std::string raw;
    bool is_scd;
    std::vector<std::string> categories;
    std::optional<std::string> chapter;
  };
  const std::vector<Case> cases = {
      {"DD619", true, {"blood_disorders"}, "III Blood and immune disorders"},
      {"dd61.9", true, {"blood_disorders"}, "III Blood and immune disorders"},
      {" D61 9 ", true, {"blood_disorders"}, "III Blood and immune disorders"},
      {"DE109", false, {}, "IV Endocrine, nutritional and metabolic diseases"},
      {"DQ210", true, {"congenital"}, "XVII Congenital malformations, deformations and chromosomal abnormalities"},
      {"J45", true, {"respiratory"}, "X Diseases of the respiratory system"},
      {"XJ47", true, {"respiratory"}, "XX External causes of morbidity and mortality"},
      {"DG409", true, {"neurological"}, "VI Diseases of the nervous system"},
      {"D489", false, {}, "II Neoplasms"},
      {"D50", false, {}, "III Blood and immune disorders"},
      {"H591", false, {}, "VII Diseases of the eye and adnexa"},
      {"H60", false, {}, "VIII Diseases of the ear and mastoid process"},
      {"H96", false, {}, std::nullopt},
      {"D", false, {}, std::nullopt},
      {"", false, {}, std::nullopt},
      {"  ", false, {}, std::nullopt},
      {"-", false, {}, std::nullopt},
      // A pattern of another category inside a code sets that category's bit as well.
      {"DN18J47", true, {"renal", "respiratory"}, "XIV Diseases of the genitourinary system"},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the caches
    for (const Case& c : cases) {
      EXPECT_EQ(scd::lookup_scd_code(sets, c.raw), c.is_scd) << c.raw;
      std::uint64_t mask = 0;
      for (const auto& key : c.categories) mask |= bit_of(sets, key);
      EXPECT_EQ(scd::scd_category_mask(sets, c.raw), mask) << c.raw;
      const auto label = scd::icd10_chapter_label(c.raw);
      EXPECT_EQ(label ? std::optional<std::string>(*label) : std::nullopt, c.chapter) << c.raw;
    }
  }
}

TEST(ScdCodeSets, CachesStopGrowingAndStayCorrect) {
  scd::ScdCodeSets sets = scd::scd_code_sets();
  for (int i = 0; i < 100'000; ++i) scd::lookup_scd_code(sets, fmt::format("Z{}", i));
  EXPECT_EQ(sets.scd_code_cache.size(), scd::kScdCodeCacheLimit);
  EXPECT_TRUE(scd::lookup_scd_code(sets, "DG40"));
  EXPECT_FALSE(scd::lookup_scd_code(sets, "DE10"));
  EXPECT_EQ(sets.scd_code_cache.size(), scd::kScdCodeCacheLimit);
  EXPECT_FALSE(sets.scd_code_cache.contains("DG40"));
}

dm::ScdDiagnosisRecord rec(std::string person, std::string code, std::optional<year_month_day> date) {
  return {std::move(person), std::move(code), date};
}

std::map<std::string, bool> flags_with(std::initializer_list<std::string> on) {
  const scd::ScdCodeSets sets = scd::scd_code_sets();
  std::map<std::string, bool> flags;
  for (const auto& key : sets.category_keys) flags[key] = false;
  for (const auto& key : on) flags[key] = true;
  return flags;
}

TEST(ScdClassification, EmptyList) {
  EXPECT_EQ(scd::classify_scd_persons(std::span<const dm::ScdDiagnosisRecord>{}), scd::ScdClassification{});
  EXPECT_TRUE(scd::build_scd_unmapped_code_rows(std::span<const dm::ScdDiagnosisRecord>{}).empty());
}

TEST(ScdClassification, FirstDateChapterAndCategories) {
  const std::vector<dm::ScdDiagnosisRecord> records = {
      // Earliest date wins, with its chapter; categories of both codes.
      rec("p1", "DD619", ymd(2010, 5, 1)),
      rec("p1", "DG409", ymd(2009, 2, 1)),
      // Same date: the first record (LPR2 first in the list) decides the chapter.
      rec("p2", "DD619", ymd(2012, 1, 1)),
      rec("p2", "DQ210", ymd(2012, 1, 1)),
      // Only undated: no date, the chapter of that code, counted as missing a date.
      rec("p3", "DQ210", std::nullopt),
      // Only non-SCD codes: no row.
      rec("p4", "DE109", ymd(2011, 1, 1)),
      rec("p4", "   ", ymd(2011, 1, 1)),
      // A dated record replaces the chapter of earlier undated ones.
      rec("p5", "DG409", std::nullopt),
      rec("p5", "DQ210", ymd(2015, 3, 3)),
      // A later undated record does not change date or chapter.
      rec("p6", "DJ45", ymd(2014, 1, 1)),
      rec("p6", "DQ210", std::nullopt),
  };
  const auto c = scd::classify_scd_persons(records);
  EXPECT_EQ(c.missing_diagnoses, 1u);
  EXPECT_EQ(c.missing_dates, 3u);
  EXPECT_EQ(c.unmapped_codes, 1u);
  const std::string congenital_ch = "XVII Congenital malformations, deformations and chromosomal abnormalities";
  const std::vector<dm::ScdResultRow> expected = {
      {"p1", true, ymd(2009, 2, 1), "VI Diseases of the nervous system",
       flags_with({"blood_disorders", "neurological"})},
      {"p2", true, ymd(2012, 1, 1), "III Blood and immune disorders", flags_with({"blood_disorders", "congenital"})},
      {"p3", true, std::nullopt, congenital_ch, flags_with({"congenital"})},
      {"p5", true, ymd(2015, 3, 3), congenital_ch, flags_with({"neurological", "congenital"})},
      {"p6", true, ymd(2014, 1, 1), "X Diseases of the respiratory system", flags_with({"respiratory", "congenital"})},
  };
  EXPECT_EQ(c.rows, expected);
}

TEST(ScdClassification, ChapterlessFirstRecordFilledBySameDayOrUndated) {
  // H96J47 is an SCD code by the pattern "J47" but has no chapter (H96 has none).
  const std::vector<dm::ScdDiagnosisRecord> records = {
      rec("p", "H96J47", ymd(2010, 1, 1)),  // SCD by pattern, no chapter
      rec("p", "DQ210", ymd(2011, 1, 1)),   // later: ignored for the chapter
      rec("p", "DG409", std::nullopt),      // undated with a chapter: fills it
  };
  const auto c = scd::classify_scd_persons(records);
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0].first_scd_date, ymd(2010, 1, 1));
  EXPECT_EQ(c.rows[0].first_scd_chapter, "VI Diseases of the nervous system");
}

TEST(ScdClassification, UnmappedCodes) {
  std::vector<dm::ScdDiagnosisRecord> records;
  for (int i = 0; i < 3; ++i) records.push_back(rec("a", "DJ069", std::nullopt));
  records.push_back(rec("a", "DZ001", std::nullopt));
  for (int i = 0; i < 2; ++i) records.push_back(rec("b", "DE109", std::nullopt));
  records.push_back(rec("b", " DE109 ", std::nullopt));  // surrounding spaces: the same code
  records.push_back(rec("b", "de109", std::nullopt));    // case: another code
  records.push_back(rec("b", "DE1 09", std::nullopt));   // inner space: another code
  records.push_back(rec("b", "DG40", std::nullopt));     // SCD: not listed
  records.push_back(rec("b", "  ", std::nullopt));       // blank: not listed
  const std::vector<scd::ScdUnmappedCodeRow> expected = {
      {"DE109", 3}, {"DJ069", 3}, {"DE1 09", 1}, {"DZ001", 1}, {"de109", 1}};
  EXPECT_EQ(scd::build_scd_unmapped_code_rows(records), expected);
}

// The parallel run (many records, persons spread over buckets) equals a plain single pass.
TEST(ScdClassification, LargeListMatchesSinglePass) {
  std::mt19937_64 rng(5);
  const std::vector<std::string> codes = {"DD619", "DG409", "DQ210", "DE109", "DJ45", "DZ001", "", "DH96J47"};
  std::vector<dm::ScdDiagnosisRecord> records;
  for (int i = 0; i < 200'000; ++i) {
    std::optional<year_month_day> date;
    if (rng() % 5 != 0) date = ymd(2000 + static_cast<int>(rng() % 20), 1 + rng() % 12, 1 + rng() % 28);
    records.push_back(rec(fmt::format("{:06}", rng() % 500), codes[rng() % codes.size()], date));
  }
  const auto parallel = scd::classify_scd_persons(records);
  // The single pass: the same routine over each person's records alone, in list order.
  std::map<std::string, std::vector<dm::ScdDiagnosisRecord>> by_person;
  for (const auto& r : records) by_person[r.person_id].push_back(r);
  std::vector<dm::ScdResultRow> rows;
  for (const auto& [person, list] : by_person) {
    auto one = scd::classify_scd_persons(list);
    for (auto& row : one.rows) rows.push_back(std::move(row));
  }
  EXPECT_EQ(parallel.rows, rows);
  EXPECT_TRUE(std::is_sorted(parallel.rows.begin(), parallel.rows.end(),
                             [](const auto& a, const auto& b) { return a.person_id < b.person_id; }));
  const auto views = scd::scd_diagnosis_views(records);
  EXPECT_EQ(scd::classify_scd_persons(std::span<const dm::ScdDiagnosisView>(views)), parallel);
}

}  // namespace
