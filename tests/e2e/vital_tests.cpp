// Deaths, migrations, censoring and baseline covariates on the shared synthetic delivery, checked
// person by person against the generator's truth (truth/persons.csv and truth/background.csv).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "ingest_flow/baseline_covariates.hpp"
#include "ingest_flow/population/cohort_base_readers.hpp"
#include "ingest_flow/vital/censoring.hpp"
#include "ingest_flow/vital/dod/dod_step.hpp"
#include "ingest_flow/vital/vnds/vnds_step.hpp"
#include "platform/text/number_text.hpp"
#include "study_config/loader.hpp"
#include "study_config/resolved_config.hpp"
#include "synth_registers/tests/readback.hpp"

namespace {

namespace fs = std::filesystem;
namespace iv = ingest_flow::vital;
using cohort_builder_censoring::CensorReason;
using Date = std::chrono::year_month_day;
using std::nullopt;
using std::string;

// An empty cell becomes nullopt before the parser sees it; the tests rely on this to tell a person
// with no death or move from one who has them.
std::optional<Date> date_of(const string& text) {
  if (text.empty()) return nullopt;
  return platform::text::parse_date(text);
}

// Reverse of date_of: an absent date becomes an empty string, which leaves its CSV column blank in
// the expected text.
string text_of(std::optional<Date> d) { return d ? platform::text::date_text(*d) : string(); }

// The difference in years counts one too many until the birthday is reached, so (month, day) is
// compared. Born 2010-07-15, a person is 6 on 2017-07-14 (7 minus 1) and 7 on 2017-07-15.
int age_at(Date birth, Date at) {
  int age = static_cast<int>(at.year()) - static_cast<int>(birth.year());
  if (std::chrono::month_day{at.month(), at.day()} < std::chrono::month_day{birth.month(), birth.day()}) --age;
  return age;
}

// One person of the truth: persons.csv and background.csv joined on pnr, by column name.
struct Person {
  std::map<string, string> cells;
  // Uses at(), so a misspelt column name throws instead of comparing against an invented empty
  // cell.
  const string& operator[](const string& column) const { return cells.at(column); }
  std::optional<Date> date(const string& column) const { return date_of(cells.at(column)); }
};

struct Truth {
  // Kept beside the map because the map sorts by pnr, while the expected deaths file is written in
  // this order.
  std::vector<string> order;  // pnr in file order
  std::map<string, Person> persons;
};

const Truth& truth() {
  // A function-local static, so both files are read once, on first use, and the tests share the
  // result.
  static const Truth t = [] {
    Truth out;
    for (const char* file : {"truth/persons.csv", "truth/background.csv"}) {
      const auto table = synth_registers::testing::read_csv(e2e::data(file));
      for (const auto& row : table.rows) {
        // The second file finds the entry the first one made and adds its columns to it; only a
        // pnr not seen before is appended to the order. A column name present in both files ends
        // up with the later file's value.
        auto [it, fresh] = out.persons.try_emplace(row[0]);
        if (fresh) out.order.push_back(row[0]);
        for (std::size_t c = 0; c < table.header.size(); ++c) it->second.cells[table.header[c]] = row[c];
      }
    }
    return out;
  }();
  return t;
}

// The demo configuration resolved against the delivery's folder.
study_config::PipelineConfig demo_config() {
  auto loaded = study_config::load_pipeline_config(E2E_DEMO_CONFIG);
  EXPECT_TRUE(loaded.has_value());
  // Set before resolving, because the paths are resolved against this folder.
  loaded->base_path = e2e::run_dir().string();
  return study_config::resolve_pipeline_config(*loaded);
}

// The VNDS events the generator wrote for a person: (date, code), in date order.
std::vector<std::pair<Date, string>> migration_events(const Person& p) {
  std::vector<std::pair<Date, string>> out;
  const auto death = p.date("death_date");
  // Events are not sorted here: the result is in date order because immigration, emigration and
  // return are added in that sequence.
  if (const auto in = p.date("immigration_date")) out.emplace_back(*in, "I");
  // A move out counts only when death comes strictly later, and a return is considered only after
  // a move out that counted. Emigration 2015-03-01, return 2016-05-01 and death 2015-10-10 give a
  // single "U".
  if (const auto emigrated = p.date("emigration_date"); emigrated && (!death || *death > *emigrated)) {
    out.emplace_back(*emigrated, "U");
    if (const auto back = p.date("return_date"); back && (!death || *death > *back)) out.emplace_back(*back, "I");
  }
  return out;
}

TEST(VitalEndToEnd, DeathAndMigrationTablesMatchTheTruth) {
  const fs::path out = e2e::shared_prematch_output();
  // The steps read the cohort base's persons when there is one, else every person.
  const auto cohort = ingest_flow::load_cohort_base_person_ids(out);
  ASSERT_TRUE(cohort) << cohort.error();
  auto in_scope = [&](const string& pnr) { return !*cohort || (*cohort)->contains(pnr); };

  // The expected files are built as whole texts and compared in one go below, so header, row order
  // and number format all count.
  string deaths = "person_id,death_date,age_at_death,cpr_check,cpr_type\n";
  std::map<string, Date> died;
  string summary =
      "person_id,last_event_date,last_event_type,last_immigration,last_emigration,ever_immigrated,ever_emigrated\n";
  std::vector<string> migrated;
  for (const string& pnr : truth().order) {
    if (!in_scope(pnr)) continue;
    const Person& p = truth().persons.at(pnr);
    if (const auto death = p.date("death_date")) {
      deaths += fmt::format("{},{},{},1,1\n", pnr, text_of(death), age_at(*p.date("birth_date"), *death));
      died.emplace(pnr, *death);
    }
    if (!migration_events(p).empty()) migrated.push_back(pnr);
  }
  // The summary is expected in person_id order, unlike the deaths, which follow the truth's file
  // order.
  std::ranges::sort(migrated);
  for (const string& pnr : migrated) {
    const auto events = migration_events(truth().persons.at(pnr));
    std::optional<Date> in, emigrated;
    // Later events overwrite earlier ones, leaving the latest date in each direction. I 2005, U
    // 2010, I 2012 gives an immigration of 2012, an emigration of 2010 and "Immigration" as the
    // last event.
    for (const auto& [d, code] : events) (code == "I" ? in : emigrated) = d;
    const bool last_in = events.back().second == "I";
    summary +=
        fmt::format("{},{},{},{},{},{},{}\n", pnr, text_of(events.back().first), last_in ? "Immigration" : "Emigration",
                    text_of(in), text_of(emigrated), in ? "true" : "false", emigrated ? "true" : "false");
  }
  // Guards against two empty tables agreeing with each other and proving nothing.
  ASSERT_FALSE(died.empty());
  ASSERT_GT(migrated.size(), 20u);
  EXPECT_EQ(read_text(out / "diagnostics/dod_deaths.csv"), deaths);
  EXPECT_EQ(read_text(out / "diagnostics/vnds_person_summary.csv"), summary);
  EXPECT_EQ(read_text(out / "diagnostics/vnds_unmapped_codes.csv"), "");  // every code is I or U

  // Each death has its cause in exactly one of the two cause-of-death registers.
  std::map<string, Date> causes;
  for (const char* file : {"diagnostics/dodsaars_causes.csv", "diagnostics/dodsaasg_causes.csv"}) {
    const auto table = synth_registers::testing::read_csv(out / file);
    if (table.rows.empty()) continue;  // written without a header
    ASSERT_EQ(table.column("death_date"), 1u) << file;
    for (const auto& row : table.rows) {
      // emplace reports false when the person already has a cause, whether from this register or
      // the other, so a duplicate fails here.
      EXPECT_TRUE(causes.emplace(row[0], *date_of(row[1])).second) << row[0];
    }
  }
  // Equality works both ways: no death without a cause, no cause without a death, and the same
  // date in both.
  EXPECT_EQ(causes, died);
}

// The cohort base of the shared prematch run by person, the last row of a person winning.
ingest_flow::CohortBaseByPerson cohort_base_by_person() {
  auto rows = ingest_flow::read_cohort_base_arrow(e2e::shared_prematch_output() / "core/cohort_base.arrow");
  // A failure is recorded but does not stop the test; the empty map returned next makes the
  // caller's size assertion stop it.
  EXPECT_TRUE(rows && *rows) << (rows ? "no cohort base" : rows.error());
  ingest_flow::CohortBaseByPerson out;
  if (!rows || !*rows) return out;
  for (auto& row : **rows) {
    // The id is copied first because the row it sits in is moved in the same call.
    string id = row.person_id;
    out.insert_or_assign(std::move(id), std::move(row));
  }
  return out;
}

// The group a person's truth gives for reference year r, among the entries "{year}:{group}"
// (socio) or "{file year}/{year}:{group}" (education) whose years lie in [first, last]: the
// latest year at or before r, and of that year the highest-ranked group.
std::optional<size_t> group_at(const string& entries, int r, int first, int last, const std::vector<string>& ranks) {
  std::optional<std::pair<int, size_t>> best;
  std::size_t start = 0;
  while (start < entries.size()) {
    std::size_t end = entries.find('|', start);
    if (end == string::npos) end = entries.size();
    const string entry = entries.substr(start, end - start);
    // Advanced before any continue, so a skipped entry cannot hold the loop in place.
    start = end + 1;
    const auto colon = entry.find(':');
    const auto slash = entry.find('/');
    const int file_year = std::stoi(entry.substr(0, 4));
    const int year = slash == string::npos ? file_year : std::stoi(entry.substr(slash + 1, 4));
    // The file year must lie in the range but is not compared with r. With r = 2018,
    // "2019/2018:short" counts for 2018, while "2019/2019:long" is dropped.
    if (file_year < first || file_year > last || year < first || year > last || year > r) continue;
    const auto rank = static_cast<size_t>(std::ranges::find(ranks, entry.substr(colon + 1)) - ranks.begin());
    // A later year replaces the best whatever its rank; within the same year the higher index in
    // ranks wins.
    if (!best || year > best->first || (year == best->first && rank > best->second)) best = std::pair{year, rank};
  }
  if (!best) return nullopt;
  return best->second;
}

TEST(VitalEndToEnd, CensoringAndCovariatesMatchTheTruthPersonByPerson) {
  const study_config::PipelineConfig config = demo_config();
  // The steps run afresh into their own folder, because their returned death dates and events are
  // needed here, not just their files.
  const fs::path out = scratch_dir("vital_truth");
  auto vnds = iv::run_vnds_step(config, out, nullptr);
  auto dod = iv::run_dod_step(config, out, nullptr);
  ASSERT_TRUE(vnds && *vnds) << (vnds ? "not configured" : vnds.error().to_string());
  ASSERT_TRUE(dod && *dod) << (dod ? "not configured" : dod.error().to_string());

  // Censoring at one index date for every child, with the demo's codes and re-entry allowed.
  const Date index{std::chrono::year{2017}, std::chrono::July, std::chrono::day{1}};
  std::vector<iv::CensoringPerson> children;
  for (const string& pnr : truth().order) {
    if (truth().persons.at(pnr)["role"] == "child") children.push_back({pnr, index});
  }
  const auto& codes = *config.cohort.vnds;
  // The expected residence below holds only with re-entry allowed, so another setting must stop
  // the test.
  ASSERT_TRUE(codes.allow_reentry);
  const auto rows = iv::build_censoring_rows(children, (*dod)->death_dates, (*vnds)->migration_events,
                                             codes.immigration_codes, codes.emigration_codes, codes.allow_reentry);
  // Rows are matched to children by position, which needs equal lengths.
  ASSERT_EQ(rows.size(), children.size());
  std::map<CensorReason, int> reasons;
  int abroad = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Person& p = truth().persons.at(children[i].person_id);
    const auto events = migration_events(p);
    std::optional<Date> emigrated;
    for (const auto& [d, code] : events) {
      // Moves before the index date do not censor, and of those on or after it the last one stays.
      // A later return does not cancel it: U 2018-02-01 then I 2018-09-01 leaves the child
      // resident yet censored on 2018-02-01.
      if (code == "U" && d >= index) emigrated = d;
    }
    // Re-entry allowed: resident unless the last move was out of the country.
    const bool resident = events.empty() || events.back().second == "I";
    const auto death = p.date("death_date");
    // The earlier event censors. Since migration_events drops a move on or after the day of death,
    // an emigration found here precedes any death.
    const bool by_emigration = emigrated && (!death || *emigrated < *death);
    const cohort_builder_censoring::CohortCensoringRow want{p["pnr"],
                                                            index,
                                                            resident,
                                                            death,
                                                            emigrated,
                                                            by_emigration ? emigrated : death,
                                                            by_emigration ? CensorReason::Emigration
                                                            : death       ? CensorReason::Death
                                                                          : CensorReason::None};
    EXPECT_EQ(rows[i], want) << p["pnr"];
    ++reasons[rows[i].censor_reason];
    abroad += resident ? 0 : 1;
  }
  // These minimums make sure each kind of outcome really occurred in the comparison above.
  EXPECT_GT(reasons[CensorReason::Death], 3);
  EXPECT_GT(reasons[CensorReason::Emigration], 3);
  EXPECT_GT(abroad, 3);

  // Covariates of the children of the cohort base, at reference years 2018 and 2019.
  const ingest_flow::CohortBaseByPerson base = cohort_base_by_person();
  ASSERT_GT(base.size(), 100u);
  std::vector<ingest_flow::CohortInputRow> persons;
  for (const string& pnr : truth().order) {
    if (!base.contains(pnr)) continue;
    ingest_flow::CohortInputRow p;
    p.person_id = pnr;
    p.index_date = Date{std::chrono::year{2020}, std::chrono::March, std::chrono::day{1}};  // reference year 2019
    // Every second person gets a baseline end in 2018, so one call covers both reference years:
    // the first person uses 2019, the second 2018, and so on.
    if (persons.size() % 2 == 1)
      p.baseline_end = Date{std::chrono::year{2018}, std::chrono::December, std::chrono::day{31}};
    persons.push_back(std::move(p));
  }
  const auto covariates = ingest_flow::build_baseline_covariates(config, persons, base);
  ASSERT_EQ(covariates.size(), persons.size());

  // Order matters: positions serve as ranks in group_at and in combining the parents, and position
  // 4 is the fallback when neither parent has a group.
  const std::vector<string> socio_ranks = {"working_studying", "temporarily_out", "outside_workforce", "retired",
                                           "missing_other"};
  const std::vector<string> education_ranks = {"no_completed_or_missing", "short", "medium", "long"};
  std::map<string, int> ethnicity;
  std::set<string> socio_seen, education_seen;
  for (const auto& input : persons) {
    const Person& child = truth().persons.at(input.person_id);
    const auto& got = covariates.at(input.person_id);
    SCOPED_TRACE(input.person_id);
    const int r = input.baseline_end ? 2018 : 2019;
    std::optional<size_t> socio, education;
    // An empty parent pnr is skipped, so a child with one known parent takes that parent's groups.
    for (const string& parent : {child["mother_pnr"], child["father_pnr"]}) {
      if (parent.empty()) continue;
      const Person& p = truth().persons.at(parent);
      // Between parents the lowest socio rank wins, although within one parent's year the highest
      // does. A retired mother (3) and a working_studying father (0) give working_studying.
      // Education takes the higher of the two instead.
      if (const auto g = group_at(p["socio_groups"], r, 2018, 2019, socio_ranks))
        socio = std::min(socio.value_or(*g), *g);
      if (const auto g = group_at(p["education_groups"], r, 2018, 2019, education_ranks)) {
        education = std::max(education.value_or(*g), *g);
      }
    }
    EXPECT_EQ(got.ethnicity_group, child["ethnicity_group"]);
    EXPECT_EQ(got.parent_socio_group, socio_ranks[socio.value_or(4)]);
    EXPECT_EQ(got.parent_education_group, education_ranks[education.value_or(0)]);
    // A missing category is nullopt in the result and an empty cell in the truth, so both are
    // compared as text.
    auto optional_text = [](const std::optional<std::string_view>& v) { return v ? string(*v) : string(); };
    EXPECT_EQ(optional_text(got.gest_age_cat), child["gest_age_cat"]);
    EXPECT_EQ(optional_text(got.birth_weight_cat), child["birth_weight_cat"]);
    EXPECT_EQ(optional_text(got.parity_cat), child["parity_cat"]);
    EXPECT_EQ(optional_text(got.multiple_birth), child["multiple_birth"]);
    EXPECT_EQ(got.maternal_age_birth ? std::to_string(*got.maternal_age_birth) : string(), child["maternal_age_birth"]);
    EXPECT_EQ(optional_text(got.maternal_age_birth_group), child["maternal_age_birth_group"]);
    EXPECT_EQ(optional_text(got.apgar_cat), child["apgar_cat"]);
    ++ethnicity[string(got.ethnicity_group)];
    socio_seen.insert(string(got.parent_socio_group));
    education_seen.insert(string(got.parent_education_group));
  }
  // Checks that the data was varied enough for the comparisons to have exercised several groups.
  EXPECT_GT(ethnicity["danish"], 100);
  EXPECT_GT(ethnicity["mixed_background"], 5);
  EXPECT_GE(socio_seen.size(), 3u);
  EXPECT_GE(education_seen.size(), 3u);
}

}  // namespace
