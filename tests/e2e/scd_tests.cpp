// SCD classification end to end: "core/scd_results.arrow" of a prematch run on the synthetic
// delivery, opened with the independent Arrow reader and checked person by person against the
// generator's truth (who has a severe chronic disease, its category, and the day the registers
// first record it), with the candidate and unmapped-code tables beside it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/text/number_text.hpp"
#include "support/scratch.hpp"
#include "synth_registers/tests/readback.hpp"

namespace {

using e2e::cohort_persons;
using e2e::columns_of;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::string;

// Days since 1970-01-01 of a "YYYY-MM-DD" text.
std::optional<int> days_of(const string& text) {
  const auto d = platform::text::parse_date(text);
  if (!d) return std::nullopt;
  return static_cast<int>(std::chrono::sys_days{*d}.time_since_epoch().count());
}

struct TruthScd {
  string category;
  string code;  // as the register writes it ("DQ210")
  int first_recorded = 0;
  int first_recorded_end = 0;
};

// The generator's persons whose disease the patient register records within the data years.
std::map<string, TruthScd> truth_scd() {
  const auto table = synth_registers::testing::read_csv(e2e::data("truth/persons.csv"));
  std::map<string, TruthScd> out;
  for (const auto& row : table.rows) {
    const auto first = days_of(row[table.column("scd_first_recorded")]);
    if (!first) continue;
    out[row[0]] = TruthScd{row[table.column("scd_category")], row[table.column("scd_code")], *first,
                           days_of(row[table.column("scd_first_recorded_end")]).value_or(-1)};
  }
  return out;
}

// The ICD-10 chapter of the generator's codes ("D" and the code), by the code's letter (the
// D codes of SCD are all D50 or above).
string chapter_of(const string& code) {
  static const std::map<char, string> chapters = {
      {'D', "III Blood and immune disorders"},
      {'E', "IV Endocrine, nutritional and metabolic diseases"},
      {'F', "V Mental and behavioural disorders"},
      {'G', "VI Diseases of the nervous system"},
      {'I', "IX Diseases of the circulatory system"},
      {'J', "X Diseases of the respiratory system"},
      {'K', "XI Diseases of the digestive system"},
      {'M', "XIII Diseases of the musculoskeletal system"},
      {'N', "XIV Diseases of the genitourinary system"},
      {'P', "XVI Certain conditions originating in the perinatal period"},
      {'Q', "XVII Congenital malformations, deformations and chromosomal abnormalities"},
  };
  const auto it = chapters.find(code.size() < 2 ? ' ' : code[1]);
  return it == chapters.end() ? "?" : it->second;
}

// The first LPR3 year of the delivery (the generator's default).
constexpr int kLpr3From = 2019;

}  // namespace

TEST(ScdEndToEnd, ResultsMatchTheGeneratorsTruth) {
  const fs::path out = e2e::shared_prematch_output();
  const auto dumps =
      arrow_js::dump(std::vector<fs::path>{out / "core/scd_results.arrow", out / "diagnostics/scd_diagnoses.arrow"});
  EXPECT_EQ(arrow_js::fields(dumps[0]),
            (std::vector<std::tuple<string, string, bool>>{{"person_id", "Utf8", false},
                                                           {"is_scd", "Bool", false},
                                                           {"first_scd_date", "Date32<DAY>", true},
                                                           {"first_scd_chapter", "Utf8", true},
                                                           {"disease_categories_json", "Utf8", true}}));
  EXPECT_EQ(
      arrow_js::fields(dumps[1]),
      (std::vector<std::tuple<string, string, bool>>{
          {"person_id", "Utf8", false}, {"diagnosis_code", "Utf8", false}, {"diagnosis_date", "Date32<DAY>", true}}));
  auto results = columns_of(dumps[0]);
  const std::set<string> cohort = cohort_persons(out);
  std::map<string, TruthScd> expected;
  for (auto& [pnr, t] : truth_scd()) {
    if (cohort.contains(pnr)) expected.emplace(pnr, t);
  }
  ASSERT_GT(expected.size(), 20u);

  std::set<string> got;
  string previous;
  std::size_t lpr2_first = 0;
  std::size_t lpr3_first = 0;
  for (std::size_t r = 0; r < results["person_id"].size(); ++r) {
    const string person = results["person_id"][r];
    EXPECT_LT(previous, person) << "rows in person order";
    previous = person;
    got.insert(person);
    EXPECT_EQ(results["is_scd"][r], true);
    const auto it = expected.find(person);
    if (it == expected.end()) continue;
    const TruthScd& t = it->second;
    ASSERT_FALSE(results["first_scd_date"][r].is_null()) << person;
    const int date = results["first_scd_date"][r].get<int>();
    const int year = static_cast<int>(
        std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{t.first_recorded}}}.year());
    if (year >= kLpr3From) {
      // LPR3 diagnoses are dated by their contact's start.
      EXPECT_EQ(date, t.first_recorded) << person;
      ++lpr3_first;
    } else {
      // LPR2 diagnoses carry their delivery date, the last day of the contact.
      EXPECT_GE(date, t.first_recorded) << person;
      EXPECT_LE(date, t.first_recorded_end) << person;
      ++lpr2_first;
    }
    EXPECT_EQ(results["first_scd_chapter"][r], chapter_of(t.code)) << person << " " << t.code;
    const Json categories = Json::parse(results["disease_categories_json"][r].get<string>());
    EXPECT_EQ(categories.size(), 10u);
    for (const auto& [key, on] : categories.items())
      EXPECT_EQ(on.get<bool>(), key == t.category) << person << " " << key;
  }
  EXPECT_GT(lpr2_first, 0u);
  EXPECT_GT(lpr3_first, 0u);
  std::set<string> want;
  for (const auto& [pnr, t] : expected) want.insert(pnr);
  EXPECT_EQ(got, want);

  // Every classified person has candidates; every candidate has a code and a date here.
  auto diagnoses = columns_of(dumps[1]);
  std::set<string> with_candidates;
  for (std::size_t r = 0; r < diagnoses["person_id"].size(); ++r) {
    with_candidates.insert(diagnoses["person_id"][r].get<string>());
    EXPECT_FALSE(diagnoses["diagnosis_date"][r].is_null());
  }
  for (const auto& p : got) EXPECT_TRUE(with_candidates.contains(p)) << p;
  EXPECT_GT(diagnoses["person_id"].size(), 10 * got.size());

  // The unmapped codes name no SCD code of the generator.
  const auto unmapped = synth_registers::testing::read_csv(out / "diagnostics/scd_unmapped_codes.csv");
  ASSERT_EQ(unmapped.header, (std::vector<string>{"code", "count"}));
  EXPECT_FALSE(unmapped.rows.empty());
  std::set<string> scd_codes;
  for (const auto& [pnr, t] : truth_scd()) scd_codes.insert(t.code);
  for (const auto& row : unmapped.rows) EXPECT_FALSE(scd_codes.contains(row[0])) << row[0];
}

TEST(ScdEndToEnd, RunManifestListsTheTables) {
  const fs::path out = e2e::shared_prematch_output();
  const Json manifest = Json::parse(read_text(out / "run_manifest.json"));
  bool seen = false;
  for (const auto& step : manifest["steps"]) {
    if (step["name"] != "scd") continue;
    seen = true;
    EXPECT_EQ(step["status"], "completed");
    const auto outputs = step["outputs"].get<std::vector<string>>();
    for (const char* file :
         {"core/scd_results.arrow", "diagnostics/scd_diagnoses.arrow", "diagnostics/scd_unmapped_codes.csv"}) {
      EXPECT_NE(std::find(outputs.begin(), outputs.end(), file), outputs.end()) << file;
    }
  }
  EXPECT_TRUE(seen);
}
