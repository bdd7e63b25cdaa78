// Hospital contacts end to end: the unified contacts, episodes and cost placeholders of a
// prematch run on the synthetic delivery, opened with the independent Arrow reader and checked
// against the generator's own record of every contact, with the LPR files read as SAS7BDAT and
// as Parquet (whose date-times are TIMESTAMP columns).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/csv/csv.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// "YYYY-MM-DD HH:MM:SS" as seconds since 1970-01-01.
long long seconds_of(const std::string& t) {
  const int y = std::stoi(t.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(t.substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(t.substr(8, 2)));
  const auto day = std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
  return static_cast<long long>(day.time_since_epoch().count()) * 86400 + std::stoll(t.substr(11, 2)) * 3600 +
         std::stoll(t.substr(14, 2)) * 60 + std::stoll(t.substr(17, 2));
}

// One contact as a comparable line: person, source, contact id, course, start and end seconds.
using ContactLine = std::string;

// The columns of a dumped table by name, over all batches.
std::map<std::string, std::vector<Json>> columns_of(const Json& dump) {
  std::map<std::string, std::vector<Json>> out;
  for (const auto& batch : dump["batches"]) {
    for (std::size_t c = 0; c < dump["schema"].size(); ++c) {
      auto& column = out[dump["schema"][c]["name"].get<std::string>()];
      for (const auto& v : batch["columns"][c]["values"]) column.push_back(v);
    }
  }
  return out;
}

std::string text_or_empty(const Json& v) { return v.is_null() ? "" : v.get<std::string>(); }

std::multiset<ContactLine> table_contacts(const Json& dump) {
  auto cols = columns_of(dump);
  std::multiset<ContactLine> out;
  for (std::size_t r = 0; r < cols["person_id"].size(); ++r) {
    out.insert(cols["person_id"][r].get<std::string>() + "," + cols["source"][r].get<std::string>() + "," +
               cols["contact_id"][r].get<std::string>() + "," + text_or_empty(cols["episode_id"][r]) + "," +
               text_or_empty(cols["start_date"][r]) + "," + text_or_empty(cols["end_date"][r]));
  }
  return out;
}

// The cohort's persons when the run wrote a cohort base (the readers then keep only them).
std::optional<std::set<std::string>> cohort_persons(const fs::path& output) {
  const fs::path base = output / "core/cohort_base.arrow";
  if (!fs::exists(base)) return std::nullopt;
  const ProgramRun read = run_program(
      "node",
      {std::string(VARNAK_SOURCE_DIR) + "/tests/e2e/lpr_column_text.mjs", E2E_NODE_TOOLS, base.string(), "person_id"},
      output);
  EXPECT_EQ(read.status, 0) << read.err;
  std::set<std::string> out;
  for (const auto& id : Json::parse(read.out)) out.insert(id.get<std::string>());
  return out;
}

// The calendar year of a time in seconds since 1970-01-01.
int year_of_seconds(long long seconds) {
  return static_cast<int>(
      std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{seconds / 86400}}}.year());
}

// The generator's record of every LPR row (truth/hospital_contacts.csv), split into fields.
std::vector<std::vector<std::string>> truth_rows(const fs::path& delivery = e2e::data("")) {
  const std::string text = read_text(delivery / "truth/hospital_contacts.csv");
  std::vector<std::vector<std::string>> rows;
  std::size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    std::size_t s = at;
    for (std::size_t c = at; c <= end; ++c) {
      if (c == end || text[c] == ',') {
        f.push_back(text.substr(s, c - s));
        s = c + 1;
      }
    }
    at = end + 1;
    if (f.size() == 7) rows.push_back(std::move(f));
  }
  return rows;
}

// The contacts the unified build makes of the generator's rows that the demo configuration's
// scope keeps: started (LPR2 admissions: admitted) within 2014..2021, of the cohort's persons
// when there is a cohort base. An LPR2 outpatient course is no contact of its own when it has
// visits, and its visits carry its RECNUM as their course; an emergency-room row is a contact of
// its admission day.
std::multiset<ContactLine> truth_contacts(const std::optional<std::set<std::string>>& persons) {
  const auto rows = truth_rows();
  std::set<std::string> visited;
  std::set<std::string> courses;
  for (const auto& f : rows) {
    if (f[1] == "LPR_BES") visited.insert(f[2]);
    if (f[1] == "LPR_ADM" && f[6] == "2") courses.insert(f[2]);
  }
  std::multiset<ContactLine> out;
  for (const auto& f : rows) {
    const int year = std::stoi(f[4].substr(0, 4));
    if (year < 2014 || year > 2021) continue;
    if (persons && !persons->contains(f[0])) continue;
    std::string end = f[5];
    std::string course = f[3];
    if (f[1] == "LPR_ADM" && f[6] == "2") {
      if (visited.contains(f[2])) continue;
      end = f[4];
    }
    if (f[1] == "LPR_ADM" && f[6] == "3") end = f[4];
    if (courses.contains(f[2]) && f[1] != "LPR3_CONTACTS") course = f[2];
    out.insert(f[0] + "," + f[1] + "," + f[2] + "," + course + "," + std::to_string(seconds_of(f[4])) + "," +
               std::to_string(seconds_of(end)));
  }
  return out;
}

void expect_same_contacts(const std::multiset<ContactLine>& got, const std::multiset<ContactLine>& want) {
  EXPECT_EQ(got.size(), want.size());
  std::vector<ContactLine> missing;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::vector<ContactLine> extra;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, e.g. " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected, e.g. " << extra.front();
}

// The unified contacts, the episodes and the LPR proxy table of a prematch output, by column.
struct LprTables {
  std::map<std::string, std::vector<Json>> contacts;
  std::map<std::string, std::vector<Json>> episodes;
  std::map<std::string, std::vector<Json>> proxy;
};
LprTables lpr_tables(const fs::path& out) {
  const auto dumps = arrow_js::dump(std::vector<fs::path>{out / "core/lpr_unified_contacts.arrow",
                                                          out / "core/lpr_unified_episodes.arrow",
                                                          out / "core/lpr_proxy_usage.arrow"});
  return LprTables{columns_of(dumps[0]), columns_of(dumps[1]), columns_of(dumps[2])};
}

// A prematch run of the demo configuration whose LPR files are the Parquet forms.
const fs::path& parquet_prematch_output() {
  static const fs::path out = [] {
    const fs::path dir = e2e::folder_with_delivery("lpr_parquet");
    std::string config = read_text(E2E_DEMO_CONFIG);
    for (const char* stem :
         {"LPR_ADM*", "LPR_BES*", "LPR_DIAG*", "KONTAKTER_*", "KONTAKT_*", "DIAGNOSER_*", "DIAGNOSE_*"}) {
      const std::string from = std::string("demo-data/sas7bdat/") + stem + ".sas7bdat";
      const std::string to = std::string("demo-data/parquet/") + stem + ".parquet";
      const auto pos = config.find(from);
      EXPECT_NE(pos, std::string::npos) << from;
      if (pos != std::string::npos) config.replace(pos, from.size(), to);
    }
    write_text(dir / "lpr_parquet.toml", config);
    const ProgramRun run = e2e::cli({"prematch", "lpr_parquet.toml"}, dir);
    if (run.status != 0) ADD_FAILURE() << "Parquet prematch run failed:\n" << run.err;
    return dir / "demo-output/prematch";
  }();
  return out;
}

}  // namespace

TEST(LprEndToEnd, ContactsMatchTheGeneratorsRecord) {
  const fs::path out = e2e::shared_prematch_output();
  const Json contacts = arrow_js::dump(out / "core/lpr_unified_contacts.arrow");
  EXPECT_EQ(arrow_js::fields(contacts),
            (std::vector<std::tuple<std::string, std::string, bool>>{{"person_id", "Utf8", false},
                                                                     {"contact_id", "Utf8", false},
                                                                     {"episode_id", "Utf8", true},
                                                                     {"source", "Utf8", false},
                                                                     {"start_date", "Timestamp<SECOND>", true},
                                                                     {"end_date", "Timestamp<SECOND>", true},
                                                                     {"patient_type", "Utf8", false}}));
  const auto got = table_contacts(contacts);
  ASSERT_GT(got.size(), 10000u);
  expect_same_contacts(got, truth_contacts(cohort_persons(out)));

  // The demo's priority codes are those the delivery carries: most LPR3 contacts get a type.
  auto cols = columns_of(contacts);
  std::size_t lpr3 = 0, typed = 0;
  for (std::size_t r = 0; r < cols["source"].size(); ++r) {
    if (cols["source"][r] != "LPR3_CONTACTS") continue;
    ++lpr3;
    typed += cols["patient_type"][r] != "unknown";
  }
  ASSERT_GT(lpr3, 1000u);
  EXPECT_GT(typed * 10, lpr3 * 9) << typed << " of " << lpr3 << " LPR3 contacts have a patient type";

  // No register gives the type "emergency": an LPR2 emergency-room row (C_PATTYPE 3) is an acute
  // outpatient contact, as its LPR3 successor is.
  std::set<std::string> emergency_rooms;
  for (const auto& f : truth_rows())
    if (f[1] == "LPR_ADM" && f[6] == "3") emergency_rooms.insert(f[2]);
  std::size_t rooms = 0;
  for (std::size_t r = 0; r < cols["source"].size(); ++r) {
    EXPECT_NE(cols["patient_type"][r], "emergency") << cols["contact_id"][r];
    if (cols["source"][r] != "LPR_ADM" || !emergency_rooms.contains(cols["contact_id"][r].get<std::string>())) continue;
    ++rooms;
    EXPECT_EQ(cols["patient_type"][r], "acute_outpatient") << cols["contact_id"][r];
  }
  EXPECT_GT(rooms, 100u);
}

TEST(LprEndToEnd, ParquetFormGivesTheSameContactsWithTheirTimes) {
  const Json sas = arrow_js::dump(e2e::shared_prematch_output() / "core/lpr_unified_contacts.arrow");
  const Json parquet = arrow_js::dump(parquet_prematch_output() / "core/lpr_unified_contacts.arrow");
  // The same rows in the same order, patient types included.
  EXPECT_EQ(sas["batches"], parquet["batches"]);
  const auto got = table_contacts(parquet);
  expect_same_contacts(got, truth_contacts(cohort_persons(parquet_prematch_output())));
  // LPR3 contacts keep their times of day.
  std::size_t with_time = 0;
  auto cols = columns_of(parquet);
  for (std::size_t r = 0; r < cols["source"].size(); ++r) {
    if (cols["source"][r] == "LPR3_CONTACTS" && !cols["start_date"][r].is_null() &&
        std::stoll(cols["start_date"][r].get<std::string>()) % 86400 != 0) {
      ++with_time;
    }
  }
  EXPECT_GT(with_time, 1000u);
}

TEST(LprEndToEnd, EpisodesAndPlaceholdersAgreeWithTheContacts) {
  const fs::path out = e2e::shared_prematch_output();
  const auto dumps = arrow_js::dump(std::vector<fs::path>{out / "core/lpr_unified_contacts.arrow",
                                                          out / "core/lpr_unified_episodes.arrow",
                                                          out / "supplemental/lpr_cost_placeholder.arrow"});
  EXPECT_EQ(arrow_js::fields(dumps[1]),
            (std::vector<std::tuple<std::string, std::string, bool>>{{"person_id", "Utf8", false},
                                                                     {"episode_id", "Utf8", false},
                                                                     {"start_date", "Timestamp<SECOND>", true},
                                                                     {"end_date", "Timestamp<SECOND>", true},
                                                                     {"patient_type", "Utf8", false},
                                                                     {"contact_count", "Int64", false},
                                                                     {"sources_json", "Utf8", true},
                                                                     {"source_episode_ids_json", "Utf8", true}}));
  auto contacts = columns_of(dumps[0]);
  auto episodes = columns_of(dumps[1]);
  auto placeholders = columns_of(dumps[2]);

  std::map<std::string, std::size_t> contacts_per_person;
  for (const auto& p : contacts["person_id"]) ++contacts_per_person[p.get<std::string>()];
  std::map<std::string, std::size_t> merged_per_person;
  std::map<std::string, std::size_t> episodes_per_person;
  std::string previous;
  for (std::size_t r = 0; r < episodes["person_id"].size(); ++r) {
    const std::string person = episodes["person_id"][r];
    const std::size_t count = std::stoul(episodes["contact_count"][r].get<std::string>());
    merged_per_person[person] += count;
    // Episode ids count a person's episodes from 1 in order; persons come in byte order.
    const std::size_t n = ++episodes_per_person[person];
    EXPECT_EQ(episodes["episode_id"][r], person + "-" + std::to_string(n));
    if (n == 1) {
      EXPECT_LT(previous, person);
      previous = person;
    }
    EXPECT_EQ(Json::parse(episodes["sources_json"][r].get<std::string>()).size(), count);
  }
  EXPECT_EQ(merged_per_person, contacts_per_person);
  EXPECT_EQ(placeholders["episode_id"], episodes["episode_id"]);  // every synthetic episode is dated
  for (std::size_t r = 0; r < placeholders["year"].size(); ++r) {
    const long long start = std::stoll(episodes["start_date"][r].get<std::string>());
    const auto day = std::chrono::sys_days{std::chrono::days{start / 86400}};
    EXPECT_EQ(placeholders["year"][r].get<int>(), static_cast<int>(std::chrono::year_month_day{day}.year()));
    EXPECT_TRUE(placeholders["cost"][r].is_null());
  }
}

// The proxy's bed days of each person-year are the days that the inpatient and emergency
// contacts of its episodes cover, recomputed here without stitching: a dated contact belongs to
// the last of its person's episodes that starts at or before it (a person's episodes do not
// overlap), its stay runs from its start day to its end day, and the stays of one episode are
// counted as the union of their days. Episodes that reach past their stays (an admission joined
// to later outpatient visits of its course) count only the days of the stays.
TEST(LprEndToEnd, ProxyBedDaysAreTheDaysTheStaysCover) {
  const fs::path out = e2e::shared_prematch_output();
  auto [contacts, episodes, proxy] = lpr_tables(out);
  const auto seconds = [](const Json& v) { return std::stoll(v.get<std::string>()); };

  struct Episode {
    long long start = 0;  // seconds
    long long end = 0;
    std::vector<std::pair<long long, long long>> stays;  // first and last day
  };
  std::map<std::string, std::vector<Episode>> by_person;
  for (std::size_t r = 0; r < episodes["person_id"].size(); ++r) {
    ASSERT_FALSE(episodes["start_date"][r].is_null() || episodes["end_date"][r].is_null()) << r;
    by_person[episodes["person_id"][r].get<std::string>()].push_back(
        Episode{seconds(episodes["start_date"][r]), seconds(episodes["end_date"][r]), {}});
  }
  for (auto& [person, list] : by_person) {
    std::stable_sort(list.begin(), list.end(), [](const Episode& a, const Episode& b) { return a.start < b.start; });
  }
  std::size_t stays = 0;
  for (std::size_t r = 0; r < contacts["person_id"].size(); ++r) {
    const Json& start_cell = contacts["start_date"][r].is_null() ? contacts["end_date"][r] : contacts["start_date"][r];
    const Json& end_cell = contacts["end_date"][r].is_null() ? contacts["start_date"][r] : contacts["end_date"][r];
    if (start_cell.is_null()) continue;
    const std::string type = contacts["patient_type"][r];
    if (type != "inpatient" && type != "emergency") continue;
    const long long start = seconds(start_cell);
    auto& list = by_person[contacts["person_id"][r].get<std::string>()];
    auto it =
        std::upper_bound(list.begin(), list.end(), start, [](long long t, const Episode& e) { return t < e.start; });
    ASSERT_NE(it, list.begin()) << "contact " << contacts["contact_id"][r] << " before its person's first episode";
    std::prev(it)->stays.emplace_back(start / 86400, seconds(end_cell) / 86400);
    ++stays;
  }
  ASSERT_GT(stays, 1000u);

  std::map<std::pair<std::string, int>, double> want;
  std::size_t reaching_past = 0;
  for (auto& [person, list] : by_person) {
    for (Episode& e : list) {
      std::sort(e.stays.begin(), e.stays.end());
      long long covered = 0;
      std::optional<long long> through;
      for (const auto& [first, last] : e.stays) {
        const long long from = through ? std::max(first, *through + 1) : first;
        if (last < from) continue;
        covered += last - from + 1;
        through = last;
      }
      want[{person, year_of_seconds(e.start)}] += static_cast<double>(covered);
      if (covered > 0 && e.end / 86400 - e.start / 86400 + 1 > covered) ++reaching_past;
    }
  }
  EXPECT_GT(reaching_past, 10u) << "the delivery should hold inpatient episodes that reach past their stays";

  std::map<std::pair<std::string, int>, double> got;
  for (std::size_t r = 0; r < proxy["person_id"].size(); ++r) {
    got[{proxy["person_id"][r].get<std::string>(), proxy["year"][r].get<int>()}] = proxy["bed_days"][r].get<double>();
  }
  ASSERT_EQ(got.size(), want.size());
  std::size_t differing = 0;
  for (const auto& [key, days] : want) {
    const auto it = got.find(key);
    ASSERT_NE(it, got.end()) << key.first << " " << key.second;
    if (it->second == days) continue;
    if (++differing <= 5) {
      ADD_FAILURE() << key.first << " " << key.second << ": " << it->second << " bed days, the stays cover " << days;
    }
  }
  EXPECT_EQ(differing, 0u);
}

namespace {

// A 20,000-person delivery of its own (SAS7BDAT only, seed 17) and a prematch run of the demo
// configuration on it: the yearly rates per person-year below need more person-years than the
// shared delivery gives to tell a step at the change of register from a year's noise.
struct LargeRun {
  fs::path data;    // the delivery ("demo-data")
  fs::path output;  // the prematch output
};

const LargeRun& large_prematch_run() {
  static const LargeRun run = [] {
    const fs::path dir = scratch_dir("lpr_20000");
    const ProgramRun generated = run_program(
        E2E_SYNTH_REGISTERS,
        {"--out", "demo-data", "--persons", "20000", "--formats", "sas7bdat", "--seed", "17", "--quiet"}, dir);
    if (generated.status != 0) ADD_FAILURE() << "20,000-person delivery not written: " << generated.err;
    const ProgramRun prematch = e2e::cli({"prematch", E2E_DEMO_CONFIG}, dir);
    if (prematch.status != 0) ADD_FAILURE() << "prematch run on 20,000 persons failed:\n" << prematch.err;
    return LargeRun{dir / "demo-data", dir / "demo-output/prematch"};
  }();
  return run;
}

// Days since 1970-01-01 of "YYYY-MM-DD..."; none for an empty text.
std::optional<long long> day_of(const std::string& t) {
  if (t.size() < 10) return std::nullopt;
  return seconds_of(t.substr(0, 10) + " 00:00:00") / 86400;
}

// Person-years per calendar year 2014..2021 of the given persons, from the generator's record
// (truth/persons.csv): alive and in the country, from arrival (birth for the native-born) to death,
// less the time between an emigration and a return.
std::map<int, double> truth_person_years(const fs::path& delivery, const std::set<std::string>& persons) {
  const std::string text = read_text(delivery / "truth/persons.csv");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto fields = [](const std::string& line) {
    std::vector<std::string> f;
    std::size_t s = 0;
    for (std::size_t c = 0; c <= line.size(); ++c) {
      if (c == line.size() || line[c] == ',') {
        f.push_back(line.substr(s, c - s));
        s = c + 1;
      }
    }
    return f;
  };
  const auto header = fields(lines.at(0));
  const auto column = [&](const std::string& name) {
    const auto it = std::find(header.begin(), header.end(), name);
    EXPECT_NE(it, header.end()) << name;
    return static_cast<std::size_t>(it - header.begin());
  };
  const std::size_t birth = column("birth_date"), death = column("death_date"), arrival = column("arrival_date"),
                    left = column("emigration_date"), back = column("return_date");
  constexpr long long kNever = 1LL << 40;
  std::map<int, double> out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = fields(lines[i]);
    if (f.size() != header.size() || !persons.contains(f[0])) continue;
    const long long from = std::max(day_of(f[birth]).value_or(-kNever), day_of(f[arrival]).value_or(-kNever));
    const long long to = day_of(f[death]).value_or(kNever);
    const auto abroad_from = day_of(f[left]);
    const long long abroad_to = day_of(f[back]).value_or(kNever);
    for (int y = 2014; y <= 2021; ++y) {
      const long long a = std::max(from, *day_of(std::to_string(y) + "-01-01"));
      const long long b = std::min(to, *day_of(std::to_string(y + 1) + "-01-01"));
      long long days = std::max(0LL, b - a);
      if (abroad_from) days -= std::max(0LL, std::min(b, abroad_to) - std::max(a, *abroad_from));
      out[y] += static_cast<double>(days) / 365.25;
    }
  }
  return out;
}

// The change of a yearly rate from 2018 to 2019, the change of register, and the widest change
// between two other consecutive years (absolute log ratios).
struct YearlyStep {
  double step = 0.0;
  double widest_other = 0.0;
};
YearlyStep step_at_2019(const std::map<int, double>& rate) {
  YearlyStep out;
  for (int y = 2015; y <= 2021; ++y) {
    const double change = std::abs(std::log(rate.at(y) / rate.at(y - 1)));
    if (y == 2019) {
      out.step = change;
    } else {
      out.widest_other = std::max(out.widest_other, change);
    }
  }
  return out;
}

}  // namespace

// The generator's LPR2 admissions table holds outpatient courses (weeks long) and emergency-room
// rows beside admissions. Read by their patient type, the years before the change of register
// look like those after it: an emergency-room row is a same-day acute outpatient contact, as its
// LPR3 successor is, with no bed day; inpatient episodes are of like length, there are outpatient
// episodes every year, and the rates per person-year of bed days, of outpatient visits and of the
// LPR proxy change from 2018 to 2019 no more than between any two other years.
TEST(LprEndToEnd, Lpr2PatientTypesAreTheirLpr3SuccessorsSoTheRegisterChangeLeavesNoStep) {
  const LargeRun& run = large_prematch_run();
  const fs::path& out = run.output;
  auto [contacts, episodes, proxy] = lpr_tables(out);

  std::set<std::string> courses;
  std::set<std::string> emergency_rooms;
  for (const auto& f : truth_rows(run.data)) {
    if (f[1] == "LPR_ADM" && f[6] == "2") courses.insert(f[2]);
    if (f[1] == "LPR_ADM" && f[6] == "3") emergency_rooms.insert(f[2]);
  }
  ASSERT_GT(courses.size(), 1000u);
  ASSERT_GT(emergency_rooms.size(), 1000u);
  std::size_t course_inpatient = 0;
  std::size_t emergency_room_contacts = 0;
  std::size_t emergency_typed = 0;
  std::vector<std::string> not_acute_of_their_day;
  for (std::size_t r = 0; r < contacts["source"].size(); ++r) {
    emergency_typed += contacts["patient_type"][r] == "emergency";
    if (contacts["source"][r] != "LPR_ADM") continue;
    const std::string id = contacts["contact_id"][r];
    course_inpatient += contacts["patient_type"][r] == "inpatient" && courses.contains(id);
    if (!emergency_rooms.contains(id)) continue;
    ++emergency_room_contacts;
    if (contacts["patient_type"][r] != "acute_outpatient" || contacts["start_date"][r] != contacts["end_date"][r])
      not_acute_of_their_day.push_back(id);
  }
  EXPECT_EQ(course_inpatient, 0u) << "LPR2 outpatient courses read as inpatient contacts";
  EXPECT_EQ(emergency_typed, 0u) << "no register gives the type emergency";
  EXPECT_GT(emergency_room_contacts, 1000u);
  EXPECT_TRUE(not_acute_of_their_day.empty()) << not_acute_of_their_day.size()
                                              << " emergency-room rows not an acute outpatient contact of their day, "
                                                 "e.g. "
                                              << not_acute_of_their_day.front();
  std::size_t emergency_episodes = 0;
  for (const auto& n : proxy["emergency_episodes"]) emergency_episodes += n.get<std::size_t>();
  EXPECT_EQ(emergency_episodes, 0u);

  // Inpatient episode length (days) by year, and outpatient episodes of any kind by year.
  std::map<int, std::pair<double, std::size_t>> inpatient_days;
  std::map<int, std::size_t> outpatient;
  for (std::size_t r = 0; r < episodes["person_id"].size(); ++r) {
    emergency_episodes += episodes["patient_type"][r] == "emergency";
    if (episodes["start_date"][r].is_null() || episodes["end_date"][r].is_null()) continue;
    const long long start = std::stoll(episodes["start_date"][r].get<std::string>());
    const long long end = std::stoll(episodes["end_date"][r].get<std::string>());
    const std::string type = episodes["patient_type"][r];
    if (type == "inpatient") {
      inpatient_days[year_of_seconds(start)].first += static_cast<double>(end - start) / 86400.0;
      ++inpatient_days[year_of_seconds(start)].second;
    } else if (type.find("outpatient") != std::string::npos) {
      ++outpatient[year_of_seconds(start)];
    }
  }
  const auto mean_length = [&](int from, int to) {
    double days = 0;
    std::size_t n = 0;
    for (int y = from; y <= to; ++y) {
      days += inpatient_days[y].first;
      n += inpatient_days[y].second;
    }
    return n == 0 ? 0.0 : days / static_cast<double>(n);
  };
  const double lpr2 = mean_length(2014, 2018);
  const double lpr3 = mean_length(2019, 2021);
  EXPECT_GT(lpr2, 0.0);
  EXPECT_LT(std::abs(lpr2 - lpr3), 1.0) << "inpatient episodes last " << lpr2 << " days before 2019, " << lpr3
                                        << " after";
  EXPECT_EQ(emergency_episodes, 0u);
  for (int y = 2014; y <= 2021; ++y) EXPECT_GT(outpatient[y], 1000u) << "outpatient episodes in " << y;

  // Yearly totals over the cohort's person-years (the generator's record of who lived here when).
  const std::map<int, double> person_years = truth_person_years(run.data, cohort_persons(out).value());
  std::map<int, double> bed_days, visits, proxy_index;
  for (std::size_t r = 0; r < proxy["year"].size(); ++r) {
    const int y = proxy["year"][r].get<int>();
    bed_days[y] += proxy["bed_days"][r].get<double>();
    proxy_index[y] += proxy["proxy_index"][r].get<double>();
  }
  for (std::size_t r = 0; r < contacts["source"].size(); ++r) {
    if (contacts["start_date"][r].is_null()) continue;
    const std::string type = contacts["patient_type"][r];
    if (type.find("outpatient") == std::string::npos) continue;
    visits[year_of_seconds(std::stoll(contacts["start_date"][r].get<std::string>()))] += 1.0;
  }
  const std::pair<const char*, std::map<int, double>*> measures[] = {
      {"bed days", &bed_days}, {"outpatient visits", &visits}, {"LPR proxy", &proxy_index}};
  for (const auto& [what, totals] : measures) {
    std::map<int, double> rate;
    for (int y = 2014; y <= 2021; ++y) {
      ASSERT_GT(person_years.at(y), 1000.0) << y;
      rate[y] = (*totals)[y] / person_years.at(y);
    }
    const YearlyStep s = step_at_2019(rate);
    EXPECT_LE(s.step, s.widest_other) << what << " per person-year: 2018 " << rate[2018] << ", 2019 " << rate[2019]
                                      << "; widest change between other years " << s.widest_other;
  }
}
