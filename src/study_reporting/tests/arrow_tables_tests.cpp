// The Arrow tables: exact schemas, value encodings, row order, file handling, and every kind of
// table opened by the independent apache-arrow reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/arrow_ipc/testing/table_json.hpp"
#include "platform/columnar/builder.hpp"
#include "study_reporting/arrow/columns.hpp"
#include "study_reporting/arrow/encodings.hpp"
#include "study_reporting/arrow/ipc_table.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "test_support.hpp"

namespace sr = study_reporting::arrow;
namespace dm = cohort_builder_domain;
namespace col = platform::columnar;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using study_reporting::testing::scratch;

namespace {

std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) { return year(y) / month(m) / day(d); }

// The time of day is a plain sum of durations, and ns adds a fraction of a second that the tests
// use to check rounding.
dm::DateTime dt(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  return {ymd(y, m, d),
          std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss) + std::chrono::nanoseconds(ns)};
}

// "name:Type" or "name:Type?" (nullable), separated by blanks; Ts is Timestamp(Second, None).
std::vector<col::Field> fields(const std::string& spec) {
  // Fields come out in the order of the tokens, and the comparisons with real schemas depend on
  // that order.
  std::vector<col::Field> out;
  std::istringstream in(spec);
  std::string token;
  // Extraction skips runs of whitespace, so a trailing blank in a spec adds no field and specs can
  // be joined end to end.
  while (in >> token) {
    auto colon = token.find(':');
    std::string name = token.substr(0, colon), type = token.substr(colon + 1);
    // The question mark is cut off before the lookup below, which knows only the bare type names.
    bool nullable = type.back() == '?';
    if (nullable) type.pop_back();
    col::DataType t = type == "Utf8"      ? col::DataType::utf8()
                      : type == "Date32"  ? col::DataType::date32()
                      : type == "Int32"   ? col::DataType::int32()
                      : type == "Int64"   ? col::DataType::int64()
                      : type == "UInt8"   ? col::DataType::uint8()
                      : type == "UInt32"  ? col::DataType::uint32()
                      : type == "Float64" ? col::DataType::float64()
                      : type == "Boolean" ? col::DataType::boolean()
                      : type == "Ts"      ? col::DataType::timestamp(col::TimeUnit::Second)
                                          : col::DataType::unsupported(type);
    // A misspelt type falls through to unsupported and fails here with its token, rather than
    // turning up later as a puzzling schema mismatch.
    EXPECT_NE(t.id(), col::TypeId::Unsupported) << token;
    out.push_back({name, t, nullable});
  }
  return out;
}

// The 41 cohort columns in file order. The tests address columns by position, such as 30 for
// preindex_util_total_rate, so inserting a column shifts those numbers. The blank at the end is
// needed because the long table's spec appends its own columns directly.
const std::string kCohortFields =
    "person_id:Utf8 index_date:Date32 exposure_date:Date32? exposed:Boolean unexposed:Boolean "
    "diagnosis_group:Utf8? severity:Utf8? baseline_start:Date32? baseline_end:Date32? sex:Int32? "
    "birth_date:Date32? municipality:Utf8? region:Utf8? family_id:Utf8? mother_id:Utf8? father_id:Utf8? "
    "cohabitation_group:Utf8? ethnicity_group:Utf8? parent_education_group:Utf8? parent_socio_group:Utf8? "
    "gest_age_cat:Utf8? birth_weight_cat:Utf8? parity_cat:Utf8? multiple_birth:Utf8? maternal_age_birth:Int32? "
    "maternal_age_birth_group:Utf8? apgar_cat:Utf8? preindex_util_total_numerator:Float64? "
    "preindex_hosp_days_numerator:Float64? baseline_observed_person_years:Float64? "
    "preindex_util_total_rate:Float64? preindex_hosp_days_rate:Float64? truncated_lookback_flag:Boolean? "
    "scd_first_date:Date32? scd_first_chapter:Utf8? scd_is_case:Boolean? censor_date:Date32? "
    "censor_reason:Utf8? death_date:Date32? emigration_date:Date32? is_resident_eligible:Boolean? ";

// A failed read is recorded with path and message, and the caller gets an empty table. Callers
// that index batches or use the schema must check these first.
col::Table read_back(const std::filesystem::path& path) {
  auto t = platform::arrow_ipc::read_file(path);
  EXPECT_TRUE(t) << path << ": " << (t ? "" : t.error().message);
  return t ? *t : col::Table{};
}

// The single batch of a table file as JSON columns: [{nulls, values}].
nlohmann::json only_batch(const std::filesystem::path& path) {
  auto t = read_back(path);
  EXPECT_EQ(t.batches.size(), 1u) << path;
  // With no batch or several, the result is a null JSON value, so a later column lookup throws
  // instead of reading the wrong batch.
  if (t.batches.size() != 1) return {};
  return arrow_test::columns_json(t.batches[0].columns, t.batches[0].num_rows);
}

// Uses at() so that a column number out of range throws instead of reading past the array.
nlohmann::json values(const nlohmann::json& batch, std::size_t column) { return batch.at(column).at("values"); }

// Sets all 41 fields. Paired with the bare row, each nullable column therefore holds one value and
// one null, and a column wired to the wrong field is likely to show.
dm::AnalysisCohortRow full_cohort_row() {
  dm::AnalysisCohortRow r;
  r.person_id = "P1";
  // The index date is the epoch itself and the exposure date the day before, so they must be
  // stored as 0 and -1.
  r.index_date = ymd(1970, 1, 1);
  r.exposure_date = ymd(1969, 12, 31);
  r.exposed = true;
  r.unexposed = true;  // not checked against exposed
  // Empty text must come back as a value, not as a null.
  r.diagnosis_group = "";
  r.severity = "High";
  r.baseline_start = ymd(2000, 1, 1);
  // The baseline ends a century before it starts: the writer stores dates as given and does not
  // check their order. The year 1900 also gives a large negative day count, -25567.
  r.baseline_end = ymd(1900, 1, 1);
  r.sex = 2;
  r.birth_date = ymd(2024, 12, 31);
  r.municipality = "101";
  r.region = "1084";
  r.family_id = "F1";
  r.mother_id = "M1";
  r.father_id = "D1";
  r.cohabitation_group = "c";
  r.ethnicity_group = "e";
  r.parent_education_group = "pe";
  r.parent_socio_group = "ps";
  r.gest_age_cat = "g";
  r.birth_weight_cat = "bw";
  r.parity_cat = "p";
  r.multiple_birth = "m";
  r.maternal_age_birth = 31;
  r.maternal_age_birth_group = "30-34";
  r.apgar_cat = "a";
  r.preindex_util_total_numerator = 1.5;
  r.preindex_hosp_days_numerator = 0.0;
  r.baseline_observed_person_years = 2.0;
  // NaN and minus infinity in the two rate columns show that non-finite numbers are stored as they
  // are and not turned into nulls.
  r.preindex_util_total_rate = std::numeric_limits<double>::quiet_NaN();
  r.preindex_hosp_days_rate = -std::numeric_limits<double>::infinity();
  r.truncated_lookback_flag = false;
  r.scd_first_date = ymd(2010, 6, 1);
  r.scd_first_chapter = "IV";
  r.scd_is_case = true;
  r.censor_date = ymd(2015, 1, 2);
  r.censor_reason = "Death";
  r.death_date = ymd(2015, 1, 2);
  r.emigration_date = ymd(2014, 1, 1);
  r.is_resident_eligible = true;
  return r;
}

// Sets only the identifier and the index date. The optionals stay absent and the two required
// flags keep their default, which the value test expects to read back as false.
dm::AnalysisCohortRow bare_cohort_row() {
  dm::AnalysisCohortRow r;
  r.person_id = "P2";
  r.index_date = ymd(2001, 2, 3);
  return r;
}

// Copies all 41 cohort fields from c and adds the seven columns of the long table. A cohort field
// left out here would make the comparison of the long table with the cohort table fail.
dm::AnalysisRow long_row(const dm::AnalysisCohortRow& c, std::string component, std::int32_t y, double value) {
  dm::AnalysisRow r;
  r.group_id = "G-" + c.person_id;
  // Derived from exposed alone. The bare row, whose two flags are both false, therefore becomes
  // "unexposed".
  r.exposure_group = c.exposed ? "exposed" : "unexposed";
  // The person is its own index person here, so these rows cannot show the two identifiers being
  // swapped.
  r.index_person_id = c.person_id;
  r.person_id = c.person_id;
  r.index_date = c.index_date;
  r.exposure_date = c.exposure_date;
  r.exposed = c.exposed;
  r.unexposed = c.unexposed;
  r.diagnosis_group = c.diagnosis_group;
  r.severity = c.severity;
  r.baseline_start = c.baseline_start;
  r.baseline_end = c.baseline_end;
  r.sex = c.sex;
  r.birth_date = c.birth_date;
  r.municipality = c.municipality;
  r.region = c.region;
  r.family_id = c.family_id;
  r.mother_id = c.mother_id;
  r.father_id = c.father_id;
  r.cohabitation_group = c.cohabitation_group;
  r.ethnicity_group = c.ethnicity_group;
  r.parent_education_group = c.parent_education_group;
  r.parent_socio_group = c.parent_socio_group;
  r.gest_age_cat = c.gest_age_cat;
  r.birth_weight_cat = c.birth_weight_cat;
  r.parity_cat = c.parity_cat;
  r.multiple_birth = c.multiple_birth;
  r.maternal_age_birth = c.maternal_age_birth;
  r.maternal_age_birth_group = c.maternal_age_birth_group;
  r.apgar_cat = c.apgar_cat;
  r.preindex_util_total_numerator = c.preindex_util_total_numerator;
  r.preindex_hosp_days_numerator = c.preindex_hosp_days_numerator;
  r.baseline_observed_person_years = c.baseline_observed_person_years;
  r.preindex_util_total_rate = c.preindex_util_total_rate;
  r.preindex_hosp_days_rate = c.preindex_hosp_days_rate;
  r.truncated_lookback_flag = c.truncated_lookback_flag;
  r.scd_first_date = c.scd_first_date;
  r.scd_first_chapter = c.scd_first_chapter;
  r.scd_is_case = c.scd_is_case;
  r.censor_date = c.censor_date;
  r.censor_reason = c.censor_reason;
  r.death_date = c.death_date;
  r.emigration_date = c.emigration_date;
  r.is_resident_eligible = c.is_resident_eligible;
  r.component = std::move(component);
  r.metric = "cost";
  r.year = y;
  r.value = value;
  return r;
}

// One sample of every table, written into `dir`; returns (file, expected fields) per table.
std::vector<std::pair<std::filesystem::path, std::vector<col::Field>>> write_every_table(
    const std::filesystem::path& dir, bool with_rows) {
  // The order of this list is the order in which the tables are written; the interop test pairs
  // its dumps with it by position.
  std::vector<std::pair<std::filesystem::path, std::vector<col::Field>>> out;
  // The write has already run when add is entered, since its result is an argument. The entry is
  // recorded even after a failure, so the reading tests will report that table too.
  auto add = [&](const char* name, std::expected<void, sr::IoError> r, const std::string& spec) {
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
    out.emplace_back(dir / name, fields(spec));
  };
  // Without rows it returns an empty vector of the same type, so the same writer is called in both
  // modes and only the row count differs.
  auto rows_or_none = [&](auto v) { return with_rows ? v : decltype(v){}; };

  std::vector<dm::AnalysisCohortRow> cohort = rows_or_none(std::vector{full_cohort_row(), bare_cohort_row()});
  add("cohort_analysis.arrow", sr::write_cohort_analysis_arrow(cohort, dir / "cohort_analysis.arrow"), kCohortFields);
  // The third row repeats the first, so a writer that dropped duplicates would be noticed.
  std::vector<dm::AnalysisRow> long_rows = rows_or_none(std::vector{long_row(full_cohort_row(), "lpr", 2011, 0.0),
                                                                    long_row(bare_cohort_row(), "lmdb", 2012, 7.5),
                                                                    long_row(full_cohort_row(), "lpr", 2011, 0.0)});
  // Three leading columns, the 41 cohort columns and four trailing ones make 48. The cohort part
  // thus starts at column 3 and component is column 44.
  add("analysis_dataset.arrow", sr::write_analysis_dataset_long(long_rows, dir / "analysis_dataset.arrow"),
      "group_id:Utf8 exposure_group:Utf8 index_person_id:Utf8 " + kCohortFields +
          "component:Utf8 metric:Utf8 year:Int32 value:Float64");
  // Built by the domain's push function and not through rows_or_none. The rows are unsorted, with
  // P1 twice before P0, so sorting or merging in the writer would show.
  std::vector<dm::ComponentPanelRow> panel;
  if (with_rows) {
    dm::push_component_panel_row(panel, "P1", 2011, "proxy_lpr", "proxy_index", 1.25);
    dm::push_component_panel_row(panel, "P1", 2011, "proxy_lpr", "proxy_index", 1.25);
    dm::push_component_panel_row(panel, "P0", 2010, "lmdb", "dispenses", std::numeric_limits<double>::infinity());
  }
  add("component_panel.arrow", sr::write_component_panel_arrow(panel, dir / "component_panel.arrow"),
      "person_id:Utf8 year:Int32 component:Utf8 metric:Utf8 value:Float64");
  // The second category name holds quotes and a line break, which must be escaped in the JSON
  // column. The second person has no categories at all, which gives an empty object.
  std::vector<dm::ScdResultRow> scd = rows_or_none(std::vector<dm::ScdResultRow>{
      {"P1", true, ymd(2010, 6, 1), "IV", {{"blood_disorders", true}, {"odd \"key\"\nx", false}}},
      {"P2", false, std::nullopt, std::nullopt, {}}});
  add("scd_results.arrow", sr::write_scd_results_arrow(scd, dir / "scd_results.arrow"),
      "person_id:Utf8 is_scd:Boolean first_scd_date:Date32? first_scd_chapter:Utf8? disease_categories_json:Utf8?");
  // Three records with one code, two of them identical and one without a date: the identical ones
  // must both survive and the missing date must become a null.
  std::vector<dm::ScdDiagnosisRecord> diagnoses = rows_or_none(std::vector<dm::ScdDiagnosisRecord>{
      {"P1", "DD57", ymd(2010, 6, 1)}, {"P1", "DD57", std::nullopt}, {"P1", "DD57", ymd(2010, 6, 1)}});
  add("scd_diagnoses.arrow", sr::write_scd_diagnoses_arrow(diagnoses, dir / "scd_diagnoses.arrow"),
      "person_id:Utf8 diagnosis_code:Utf8 diagnosis_date:Date32?");
  // The start times carry fractions on both sides of the epoch. 999 ms after it must give 0, and
  // 23:59:59 plus 500 ns on the day before must give -1, where cutting toward zero would give 0.
  std::vector<dm::LprContact> contacts = rows_or_none(std::vector<dm::LprContact>{
      {"P1", "C1", std::nullopt, dt(1970, 1, 1, 0, 0, 0, 999'000'000), dt(1970, 1, 1, 0, 1, 0),
       dm::LprSource::Admissions, dm::PatientType::inpatient},
      {"P1", "C2", "E\"9\\", std::nullopt, std::nullopt, dm::LprSource::Contacts, dm::PatientType::unknown},
      {"P2", "C3", "E\"9\\", dt(1969, 12, 31, 23, 59, 59, 500), dt(1969, 12, 31, 23, 59, 59), dm::LprSource::Visits,
       dm::PatientType::outpatient}});
  add("lpr_unified_contacts.arrow", sr::write_lpr_contacts_arrow(contacts, dir / "lpr_unified_contacts.arrow"),
      "person_id:Utf8 contact_id:Utf8 episode_id:Utf8? source:Utf8 start_date:Ts? end_date:Ts? patient_type:Utf8");
  // The first episode repeats a source and has identifiers that need escaping. The second has
  // empty lists and the largest unsigned 64-bit count, which does not fit the Int64 column.
  std::vector<dm::LprEpisode> episodes = rows_or_none(
      std::vector<dm::LprEpisode>{{"P1",
                                   "P1-1",
                                   {dm::LprSource::Admissions, dm::LprSource::Admissions, dm::LprSource::Contacts},
                                   {"E\"9\\", "K/2"},
                                   3,
                                   dt(2020, 6, 30, 23, 30, 0),
                                   std::nullopt,
                                   dm::PatientType::acute_outpatient,
                                   0},
                                  {"P1",
                                   "P1-2",
                                   {},
                                   {},
                                   std::numeric_limits<std::uint64_t>::max(),
                                   std::nullopt,
                                   std::nullopt,
                                   dm::PatientType::emergency,
                                   0}});
  add("lpr_unified_episodes.arrow", sr::write_lpr_episodes_arrow(episodes, dir / "lpr_unified_episodes.arrow"),
      "person_id:Utf8 episode_id:Utf8 start_date:Ts? end_date:Ts? patient_type:Utf8 contact_count:Int64 "
      "sources_json:Utf8? source_episode_ids_json:Utf8?");
  // 9223372036854775808 is 2^63, the smallest count too large for Int64. The two rows also
  // alternate which optional is missing: the first has a cost but no tariff group or price source,
  // the second the reverse.
  std::vector<dm::LprCostPlaceholderRow> placeholders = rows_or_none(std::vector<dm::LprCostPlaceholderRow>{
      {"P1", 2020, "P1-1", dm::PatientType::elective_outpatient, 9223372036854775808ull, std::nullopt, 0.0,
       std::nullopt},
      {"P1", 2021, "P1-2", dm::PatientType::inpatient, 2, "T1", std::nullopt, "tariff"}});
  add("lpr_cost_placeholder.arrow",
      sr::write_lpr_cost_placeholder_arrow(placeholders, dir / "lpr_cost_placeholder.arrow"),
      "person_id:Utf8 year:Int32 episode_id:Utf8 patient_type:Utf8 contact_count:Int64 tariff_group:Utf8? "
      "cost:Float64? price_source:Utf8?");
  dm::LprProxyUsageRow proxy;
  proxy.person_id = "P1";
  proxy.year = 2020;
  proxy.bed_days = 2.5;
  proxy.proxy_index = 7.0;
  // The largest unsigned 32-bit number; stored in a signed 32-bit column it could not come back
  // unchanged.
  proxy.episodes = 4294967295u;
  proxy.contacts = 6;
  // The six counters by episode kind run from 1 to 6, so two swapped columns among them would be
  // seen in the row comparison.
  proxy.inpatient_episodes = 1;
  proxy.emergency_episodes = 2;
  proxy.outpatient_episodes = 3;
  proxy.acute_outpatient_episodes = 4;
  proxy.elective_outpatient_episodes = 5;
  proxy.unknown_episodes = 6;
  std::vector<dm::LprProxyUsageRow> proxies = rows_or_none(std::vector{proxy});
  add("lpr_proxy_usage.arrow", sr::write_lpr_proxy_usage_arrow(proxies, dir / "lpr_proxy_usage.arrow"),
      "person_id:Utf8 year:Int32 episodes:UInt32 contacts:UInt32 bed_days:Float64 inpatient_episodes:UInt32 "
      "emergency_episodes:UInt32 outpatient_episodes:UInt32 acute_outpatient_episodes:UInt32 "
      "elective_outpatient_episodes:UInt32 unknown_episodes:UInt32 proxy_index:Float64");
  // The braces follow the struct's members, not the columns: packages, volume, year and dispenses
  // here, against year, dispenses, packages and volume in the file. The identifiers, one with
  // blanks around it and one empty, must not be trimmed or nulled.
  std::vector<dm::LmdbUsageRow> usage = rows_or_none(std::vector<dm::LmdbUsageRow>{
      {" P1 ", 2.0, std::numeric_limits<double>::quiet_NaN(), 2019, 4294967295u}, {"", 0.0, 0.0, 2019, 0}});
  add("lmdb_usage.arrow", sr::write_lmdb_usage_arrow(usage, dir / "lmdb_usage.arrow"),
      "person_id:Utf8 year:Int32 dispenses:UInt32 packages:Float64 volume:Float64");
  // Year, level and dispenses come last in the struct. Level and dispenses are both 3, so this
  // sample would not reveal the two being exchanged.
  std::vector<dm::LmdbAtcLevelRow> level =
      rows_or_none(std::vector<dm::LmdbAtcLevelRow>{{"P1", "N02", 1.0, 2.0, 2019, 3, 3}});
  add("lmdb_atc_level3.arrow", sr::write_lmdb_atc_level_arrow(level, dir / "lmdb_atc_level3.arrow"),
      "person_id:Utf8 year:Int32 atc_level:UInt8 atc_code:Utf8 dispenses:UInt32 packages:Float64 volume:Float64");
  // Here the struct starts with the cost and has the price source third, while the file puts both
  // at the end. One row lacks both and the other has both.
  std::vector<dm::LmdbCostPlaceholderRow> lmdb_costs = rows_or_none(std::vector<dm::LmdbCostPlaceholderRow>{
      {std::nullopt, "P1", std::nullopt, 2.0, 3.0, 2019, 4}, {12.5, "P2", "list", 0.0, 0.0, 2020, 1}});
  add("lmdb_cost_placeholder.arrow",
      sr::write_lmdb_cost_placeholder_arrow(lmdb_costs, dir / "lmdb_cost_placeholder.arrow"),
      "person_id:Utf8 year:Int32 dispenses:UInt32 packages:Float64 volume:Float64 cost:Float64? price_source:Utf8?");
  std::vector<dm::HospitalDrugUsageRow> drug_usage =
      rows_or_none(std::vector<dm::HospitalDrugUsageRow>{{"P1", 2018, 2, 99.5}});
  add("hospital_drugs_usage.arrow", sr::write_hospital_drug_usage_arrow(drug_usage, dir / "hospital_drugs_usage.arrow"),
      "person_id:Utf8 year:Int32 dispenses:UInt32 adm_price:Float64");
  // An empty code and a NaN share are ordinary values of two required columns, so neither may
  // become a null.
  std::vector<dm::HospitalDrugAtcRow> atc = rows_or_none(std::vector<dm::HospitalDrugAtcRow>{
      {"L04", 5, 10.0, 0.5}, {"", 5, 10.0, std::numeric_limits<double>::quiet_NaN()}});
  add("hospital_drug_atc.arrow", sr::write_hospital_drug_atc_arrow(atc, dir / "hospital_drug_atc.arrow"),
      "atc_code:Utf8 dispenses:UInt32 total_cost:Float64 share_of_total:Float64");
  // The second product has neither code nor name, giving one null in each of the two optional
  // columns.
  std::vector<dm::HospitalDrugProductRow> products = rows_or_none(std::vector<dm::HospitalDrugProductRow>{
      {"123", "L04AB02", "Name", 1, 2.0, 0.0}, {"456", std::nullopt, std::nullopt, 1, 2.0, 1.0}});
  add("hospital_drug_products.arrow",
      sr::write_hospital_drug_products_arrow(products, dir / "hospital_drug_products.arrow"),
      "product_code:Utf8 atc:Utf8? name:Utf8? dispenses:UInt32 total_cost:Float64 share_of_total:Float64");
  // The year is the last member of the struct but the second column of the table.
  std::vector<dm::PrimarySectorUsageRow> primary =
      rows_or_none(std::vector<dm::PrimarySectorUsageRow>{{"P1", 3.0, 4.5, 2017}});
  add("primary_sector_usage.arrow", sr::write_primary_sector_usage_arrow(primary, dir / "primary_sector_usage.arrow"),
      "person_id:Utf8 year:Int32 contacts:Float64 services:Float64");
  return out;
}

}  // namespace

TEST(ArrowEncodings, DatesAndDateTimes) {
  struct DateCase {
    std::chrono::year_month_day date;
    std::int32_t days;
  } dates[] = {{ymd(1970, 1, 1), 0},
               {ymd(1969, 12, 31), -1},
               {ymd(2000, 1, 1), 10957},
               {ymd(1900, 1, 1), -25567},
               {ymd(2024, 12, 31), 20088}};
  // 2000-01-01 is 30 years of 365 days plus 7 leap days after the epoch, 10957. 1900-01-01 is 70
  // years plus 17 leap days before it, -25567, as 1900 was no leap year.
  for (const auto& c : dates) EXPECT_EQ(sr::date_to_epoch_days(c.date), c.days);
  // The overload for optionals passes an absent date through as absent, which is how it ends up as
  // a null in a table.
  EXPECT_EQ(sr::date_to_epoch_days(std::optional<std::chrono::year_month_day>{}), std::nullopt);

  struct TimeCase {
    dm::DateTime value;
    std::int64_t seconds;
  } times[] = {{dt(1970, 1, 1, 0, 0, 0, 999'999'999), 0},
               {dt(1970, 1, 1, 0, 1, 0), 60},
               {dt(1969, 12, 31, 23, 59, 59), -1},
               {dt(1969, 12, 31, 23, 59, 59, 999'999'999), -1},
               {dt(2020, 6, 30, 23, 30, 0), 1593559800}};
  // Seconds are rounded down, not toward zero: one nanosecond before the epoch gives -1, one
  // nanosecond before 00:00:01 gives 0. No time zone is applied, so 2020-06-30 23:30 is 18443 *
  // 86400 + 84600 = 1593559800.
  for (const auto& c : times) EXPECT_EQ(sr::datetime_to_epoch_seconds(c.value), c.seconds);
  EXPECT_EQ(sr::datetime_to_epoch_seconds(std::optional<dm::DateTime>{}), std::nullopt);
}

TEST(ArrowEncodings, CompactJson) {
  // Empty containers still encode to valid JSON text, which keeps an empty list apart from a null
  // in the tables.
  EXPECT_EQ(sr::encode_disease_categories_json({}), "{}");
  EXPECT_EQ(sr::encode_string_list_json({}), "[]");
  EXPECT_EQ(sr::encode_episode_sources_json({}), "[]");
  // The keys come out in ascending order although they are given the other way round, so equal
  // category sets give equal text.
  EXPECT_EQ(sr::encode_disease_categories_json({{"blood_disorders", true}, {"a\"q\nb", false}}),
            "{\"a\\\"q\\nb\":false,\"blood_disorders\":true}");
  // Repeated sources are kept in order, and the names are the enumerators' own, unlike the source
  // column of the contacts table, which holds codes such as LPR_ADM.
  EXPECT_EQ(
      sr::encode_episode_sources_json({dm::LprSource::Admissions, dm::LprSource::Admissions, dm::LprSource::Contacts}),
      "[\"Admissions\",\"Admissions\",\"Contacts\"]");
  EXPECT_EQ(sr::encode_episode_sources_json({dm::LprSource::Visits}), "[\"Visits\"]");
  // Only the standard escapes: solidus, DEL and non-ASCII stay as they are.
  std::string controls = std::string("\b\t\n\f\r") + '\x01' + '\x1f' + "/\x7f" + "é\\\"";
  // Five control characters have short escapes; 0x01 and 0x1f take the four-digit form with
  // lowercase hex digits. The empty second string must stay in the list as an empty entry.
  EXPECT_EQ(sr::encode_string_list_json({controls, ""}),
            "[\"\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f"
            "é\\\\\\\"\",\"\"]");
  // Reading the text back with an independent JSON parser shows that the escapes restore the
  // original bytes.
  auto parsed = nlohmann::json::parse(sr::encode_string_list_json({controls}));
  EXPECT_EQ(parsed[0], controls);
}

TEST(ArrowTables, ExactSchemasWithAndWithoutRows) {
  for (bool with_rows : {false, true}) {
    // Each mode gets its own folder, so a table of one pass cannot be taken for that of the other.
    auto dir = scratch(with_rows ? "arrow_schemas_rows" : "arrow_schemas_empty");
    for (const auto& [path, expected] : write_every_table(dir, with_rows)) {
      SCOPED_TRACE(path.filename().string());
      auto t = read_back(path);
      // Stops before the schema is dereferenced, since read_back returns an empty table when
      // reading fails.
      ASSERT_TRUE(t.schema);
      EXPECT_EQ(t.schema->fields, expected);
      ASSERT_EQ(t.batches.size(), 1u);  // one batch, also of zero rows
      if (!with_rows) {
        EXPECT_EQ(t.batches[0].num_rows, 0);
      }
    }
  }
  // The published schema functions must agree with the same specs as the written files, so that
  // code using them sees the real column layout.
  EXPECT_EQ(sr::cohort_analysis_schema()->fields, fields(kCohortFields));
  EXPECT_EQ(sr::analysis_cohort_fields(), fields(kCohortFields));
  EXPECT_EQ(sr::lmdb_usage_fields(),
            fields("person_id:Utf8 year:Int32 dispenses:UInt32 packages:Float64 volume:Float64"));
  auto long_fields = sr::analysis_dataset_long_schema()->fields;
  // Skips group_id, exposure_group and index_person_id. Positions 3 up to but not including 44 are
  // the 41 cohort fields, and the four after them belong to the long table alone.
  EXPECT_EQ(std::vector<col::Field>(long_fields.begin() + 3, long_fields.begin() + 44), fields(kCohortFields));
}

TEST(ArrowTables, AnalysisCohortValuesAndNulls) {
  auto dir = scratch("arrow_cohort_values");
  std::vector<dm::AnalysisCohortRow> rows{full_cohort_row(), bare_cohort_row(), full_cohort_row()};
  ASSERT_TRUE(sr::write_cohort_analysis_arrow(rows, dir / "c.arrow"));
  auto b = only_batch(dir / "c.arrow");
  ASSERT_EQ(b.size(), 41u);
  // Dates as days, empty text kept, NaN and -inf kept, absent values null.
  EXPECT_EQ(values(b, 1), (nlohmann::json{0, 11356, 0}));        // index_date
  EXPECT_EQ(values(b, 2), (nlohmann::json{-1, nullptr, -1}));    // exposure_date
  EXPECT_EQ(values(b, 3), (nlohmann::json{true, false, true}));  // exposed
  EXPECT_EQ(values(b, 4), (nlohmann::json{true, false, true}));  // unexposed
  EXPECT_EQ(values(b, 5), (nlohmann::json{"", nullptr, ""}));    // diagnosis_group
  EXPECT_EQ(values(b, 7), (nlohmann::json{10957, nullptr, 10957}));
  EXPECT_EQ(values(b, 8), (nlohmann::json{-25567, nullptr, -25567}));
  EXPECT_EQ(values(b, 10), (nlohmann::json{20088, nullptr, 20088}));
  // The JSON helper spells non-finite numbers as text, because JSON has no number for them.
  EXPECT_EQ(values(b, 30)[0], "NaN");
  EXPECT_EQ(values(b, 31)[0], "-inf");
  for (std::size_t c = 0; c < 41; ++c) {
    // Columns 0, 1, 3 and 4 are the identifier, the index date and the two flags. The bare row
    // supplies values for these, so their null count is 0.
    const bool required = c == 0 || c == 1 || c == 3 || c == 4;
    EXPECT_EQ(b[c]["nulls"], required ? 0 : 1) << c;  // the bare row: null in every nullable column
  }
  EXPECT_EQ(values(b, 0), (nlohmann::json{"P1", "P2", "P1"}));  // order kept, duplicates kept
}

TEST(ArrowTables, LongDatasetCarriesTheCohortColumns) {
  auto dir = scratch("arrow_long");
  std::vector<dm::AnalysisRow> rows{long_row(full_cohort_row(), "lpr", 2011, 0.0),
                                    long_row(bare_cohort_row(), "lmdb", 2012, 7.5),
                                    long_row(full_cohort_row(), "lpr", 2011, 0.0)};
  ASSERT_TRUE(sr::write_analysis_dataset_long(rows, dir / "long.arrow"));
  std::vector<dm::AnalysisCohortRow> cohort{full_cohort_row(), bare_cohort_row(), full_cohort_row()};
  ASSERT_TRUE(sr::write_cohort_analysis_arrow(cohort, dir / "cohort.arrow"));
  auto l = only_batch(dir / "long.arrow");
  auto c = only_batch(dir / "cohort.arrow");
  ASSERT_EQ(l.size(), 48u);
  // Compares null counts and values together, shifted by the three leading columns. NaN appears as
  // text in this form, so it compares equal, which a NaN number would not.
  for (std::size_t i = 0; i < 41; ++i) EXPECT_EQ(l[3 + i], c[i]) << i;
  EXPECT_EQ(values(l, 44), (nlohmann::json{"lpr", "lmdb", "lpr"}));
  EXPECT_EQ(values(l, 46), (nlohmann::json{2011, 2012, 2011}));
  EXPECT_EQ(values(l, 47), (nlohmann::json{0.0, 7.5, 0.0}));
  // A value of 0.0 is data; the count of nulls confirms that it was not treated as missing.
  EXPECT_EQ(l[47]["nulls"], 0);
}

TEST(ArrowTables, LprAndScdEncodings) {
  auto dir = scratch("arrow_lpr");
  write_every_table(dir, true);
  auto contacts = only_batch(dir / "lpr_unified_contacts.arrow");
  EXPECT_EQ(values(contacts, 2), (nlohmann::json{nullptr, "E\"9\\", "E\"9\\"}));
  // The source column stores a code for each source, while sources_json further down uses the
  // enumerator names. The two spellings must not be mixed up.
  EXPECT_EQ(values(contacts, 3), (nlohmann::json{"LPR_ADM", "LPR3_CONTACTS", "LPR_BES"}));
  EXPECT_EQ(values(contacts, 4), (nlohmann::json{"0", nullptr, "-1"}));  // fraction dropped, whole second at or before
  // The JSON helper gives 64-bit columns as text, hence "60" and not 60.
  EXPECT_EQ(values(contacts, 5), (nlohmann::json{"60", nullptr, "-1"}));
  EXPECT_EQ(values(contacts, 6), (nlohmann::json{"inpatient", "unknown", "outpatient"}));

  auto episodes = only_batch(dir / "lpr_unified_episodes.arrow");
  EXPECT_EQ(values(episodes, 4), (nlohmann::json{"acute_outpatient", "emergency"}));
  // The second count was 18446744073709551615 and is stored as the largest Int64. A plain cast
  // would have given -1.
  EXPECT_EQ(values(episodes, 5), (nlohmann::json{"3", "9223372036854775807"}));  // capped
  EXPECT_EQ(values(episodes, 6), (nlohmann::json{"[\"Admissions\",\"Admissions\",\"Contacts\"]", "[]"}));
  EXPECT_EQ(values(episodes, 7), (nlohmann::json{"[\"E\\\"9\\\\\",\"K/2\"]", "[]"}));
  EXPECT_EQ(episodes[6]["nulls"], 0);
  EXPECT_EQ(episodes[7]["nulls"], 0);

  auto placeholders = only_batch(dir / "lpr_cost_placeholder.arrow");
  // 2^63 is one too many for Int64 and is stored as 2^63 - 1; the ordinary count 2 is unchanged.
  EXPECT_EQ(values(placeholders, 4), (nlohmann::json{"9223372036854775807", "2"}));
  EXPECT_EQ(values(placeholders, 5), (nlohmann::json{nullptr, "T1"}));
  EXPECT_EQ(values(placeholders, 6), (nlohmann::json{0.0, nullptr}));  // 0.0 is a value, not a null
  EXPECT_EQ(values(placeholders, 7), (nlohmann::json{nullptr, "tariff"}));

  auto proxy = only_batch(dir / "lpr_proxy_usage.arrow");
  std::vector<nlohmann::json> first;
  // Takes the first cell of each column, which rebuilds the single row in column order for one
  // comparison.
  for (const auto& column : proxy) first.push_back(column["values"][0]);
  EXPECT_EQ(nlohmann::json(first), (nlohmann::json{"P1", 2020, 4294967295u, 6, 2.5, 1, 2, 3, 4, 5, 6, 7.0}));

  auto scd = only_batch(dir / "scd_results.arrow");
  // 2010-06-01 is 151 days after 2010-01-01, day 14610, so it is stored as 14761.
  EXPECT_EQ(values(scd, 2), (nlohmann::json{14761, nullptr}));
  EXPECT_EQ(values(scd, 3), (nlohmann::json{"IV", nullptr}));
  // A person without categories gets an empty object although the column accepts nulls.
  EXPECT_EQ(values(scd, 4)[1], "{}");
  // Compared after parsing, so the order of the keys in the text plays no part here.
  EXPECT_EQ(nlohmann::json::parse(values(scd, 4)[0].get<std::string>()),
            (nlohmann::json{{"blood_disorders", true}, {"odd \"key\"\nx", false}}));
  auto diagnoses = only_batch(dir / "scd_diagnoses.arrow");
  EXPECT_EQ(values(diagnoses, 2), (nlohmann::json{14761, nullptr, 14761}));
}

TEST(ArrowTables, DrugTablesKeepValuesBitForBit) {
  auto dir = scratch("arrow_drugs");
  write_every_table(dir, true);
  auto usage = only_batch(dir / "lmdb_usage.arrow");
  EXPECT_EQ(values(usage, 0), (nlohmann::json{" P1 ", ""}));  // no trimming, empty is not null
  // The full unsigned range survives, and 0 dispenses remains a number.
  EXPECT_EQ(values(usage, 2), (nlohmann::json{4294967295u, 0}));
  EXPECT_EQ(values(usage, 4), (nlohmann::json{"NaN", 0.0}));
  auto level = only_batch(dir / "lmdb_atc_level3.arrow");
  EXPECT_EQ(values(level, 2), (nlohmann::json{3}));
  EXPECT_EQ(values(level, 3), (nlohmann::json{"N02"}));
  EXPECT_EQ(values(level, 4), (nlohmann::json{3}));
  auto costs = only_batch(dir / "lmdb_cost_placeholder.arrow");
  // The price of the first row is unknown and must be null; writing 0 instead would claim that it
  // cost nothing.
  EXPECT_EQ(values(costs, 5), (nlohmann::json{nullptr, 12.5}));
  EXPECT_EQ(values(costs, 6), (nlohmann::json{nullptr, "list"}));
  auto atc = only_batch(dir / "hospital_drug_atc.arrow");
  EXPECT_EQ(values(atc, 0), (nlohmann::json{"L04", ""}));
  // The undefined share is stored as NaN and is not replaced by null or 0.
  EXPECT_EQ(values(atc, 3), (nlohmann::json{0.5, "NaN"}));
  auto products = only_batch(dir / "hospital_drug_products.arrow");
  EXPECT_EQ(values(products, 1), (nlohmann::json{"L04AB02", nullptr}));
  EXPECT_EQ(values(products, 2), (nlohmann::json{"Name", nullptr}));
  auto panel = only_batch(dir / "component_panel.arrow");
  EXPECT_EQ(values(panel, 0), (nlohmann::json{"P1", "P1", "P0"}));  // input order, duplicates kept
  EXPECT_EQ(values(panel, 4), (nlohmann::json{1.25, 1.25, "inf"}));
}

TEST(ArrowTables, CompactPanelWritesTheSameTable) {
  auto dir = scratch("arrow_compact_panel");
  // Contains a duplicate and a negative zero. As -0.0 == 0.0 holds for numbers, only a comparison
  // of bytes can show that the sign is kept.
  std::vector<dm::ComponentPanelRow> rows{{"P1", 2011, "proxy_lpr", "proxy_index", 1.25},
                                          {"P0", 2010, "lmdb", "dispenses", -0.0},
                                          {"P1", 2011, "proxy_lpr", "proxy_index", 1.25}};
  ASSERT_TRUE(sr::write_component_panel_arrow(rows, dir / "rows.arrow"));
  ASSERT_TRUE(sr::write_component_panel_arrow(dm::component_panel_from_rows(rows), dir / "compact.arrow"));
  // The compact panel and the plain rows must give byte-identical files, which is stricter than
  // equal values: schema, encoding and batching must match as well.
  EXPECT_EQ(study_reporting::testing::slurp(dir / "rows.arrow"),
            study_reporting::testing::slurp(dir / "compact.arrow"));
  ASSERT_TRUE(sr::write_component_panel_arrow(dm::ComponentPanel{}, dir / "empty.arrow"));
  // An empty panel still gives one batch, of zero rows, as the other whole-table writers do. The
  // streamed cohort base differs here and writes none.
  EXPECT_EQ(read_back(dir / "empty.arrow").batches.size(), 1u);

  // Batches of a fixed size: every row once, in order, the last batch short.
  struct Row {
    std::int32_t year;
  };
  auto cols = std::tuple{sr::column<&Row::year>("year")};
  // Rows are made on demand from their index, so no vector is needed. Seven rows in batches of 3
  // split into 3, 3 and 1, and the last batch holds index 6.
  ASSERT_TRUE(sr::write_rows_ipc_batched(
      7, [](std::size_t i) { return Row{static_cast<std::int32_t>(i)}; }, dir / "batched.arrow", cols, 3));
  auto t = read_back(dir / "batched.arrow");
  ASSERT_EQ(t.batches.size(), 3u);
  EXPECT_EQ(t.num_rows(), 7);
  EXPECT_EQ(values(arrow_test::columns_json(t.batches[2].columns, t.batches[2].num_rows), 0), (nlohmann::json{6}));
}

TEST(ArrowTables, FileHandling) {
  auto dir = scratch("arrow_files");
  std::vector<dm::ComponentPanelRow> panel{{"P1", 2011, "c", "m", 1.0}};
  // Missing folders are created; an existing file is replaced entirely.
  auto path = dir / "a" / "b" / "component_panel.arrow";
  // The old content is long, so a writer that wrote over it in place without truncating would
  // leave a tail behind.
  study_reporting::testing::put(path, std::string(100000, 'x'));
  ASSERT_TRUE(sr::write_component_panel_arrow(panel, path));
  EXPECT_EQ(read_back(path).num_rows(), 1);
  EXPECT_EQ(study_reporting::testing::entries(dir / "a" / "b"), 1u);  // no temporary file left
  // A parent that is a regular file: the file system's failure, kind and text kept, no file.
  study_reporting::testing::put(dir / "plain", "x");
  // The parent exists but is a regular file, so no folder can be made there.
  auto r = sr::write_component_panel_arrow(panel, dir / "plain" / "t.arrow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::files::IoErrorKind::not_a_directory);
  // The text of the system's error must reach the caller; only the fixed part is checked, as
  // number and wording depend on the platform.
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
  // Columns that do not fit the schema: kind other, nothing created, an old file untouched.
  auto schema = std::make_shared<col::Schema>(col::Schema{fields("a:Int32 b:Int32")});
  // The first column gets one value and the second none, so the lengths 1 and 0 cannot form one
  // batch, although count and types fit the schema.
  col::Int32Builder one, two;
  one.append(1);
  auto misfit = sr::write_record_batch_ipc(path, schema, {one.finish(), two.finish()});
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().kind, platform::files::IoErrorKind::other);
  // The table written earlier in this test is still readable with its one row, so the columns were
  // refused before the path was replaced.
  EXPECT_EQ(read_back(path).num_rows(), 1);
}

// Every kind of table opens in apache-arrow with the schema and the values we read ourselves.
TEST(ArrowTables, ApacheArrowReadsEveryTable) {
  auto dir = scratch("arrow_interop_tables");
  auto tables = write_every_table(dir, true);
  std::vector<std::filesystem::path> files;
  for (const auto& t : tables) files.push_back(t.first);
  // One call dumps all the files and gives the results in the order of the list, so index i means
  // the same table in tables, files and dumps.
  auto dumps = arrow_js::dump(files);
  ASSERT_EQ(dumps.size(), tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    SCOPED_TRACE(files[i].filename().string());
    const auto& expected = tables[i].second;
    auto js_fields = arrow_js::fields(dumps[i]);
    ASSERT_EQ(js_fields.size(), expected.size());
    for (std::size_t c = 0; c < expected.size(); ++c) {
      EXPECT_EQ(std::get<0>(js_fields[c]), expected[c].name);
      // The reader has its own names for types, Date32<DAY> for instance, so the expected type is
      // translated before the comparison.
      EXPECT_EQ(std::get<1>(js_fields[c]), arrow_test::js_type_text(expected[c].type)) << expected[c].name;
      EXPECT_EQ(std::get<2>(js_fields[c]), expected[c].nullable) << expected[c].name;
    }
    // Compares whole tables as read by both readers, which covers encodings that a schema check
    // cannot see.
    EXPECT_EQ(arrow_js::as_table_json(dumps[i]), arrow_test::table_json(read_back(files[i])));
  }
}

TEST(ArrowTables, StreamedLongDatasetCodesItsTextsWithTheCohortsDictionaries) {
  auto dir = scratch("arrow_long_codes");
  // The row views below hold pointers into this vector, so it must not grow or go away while they
  // are in use.
  std::vector<dm::AnalysisCohortRow> cohort{full_cohort_row(), bare_cohort_row()};
  const sr::CohortTextCodes codes(cohort);
  const std::string_view components[] = {"lpr", "lmdb"};
  const std::string_view metrics[] = {"cost"};
  // The component and metric names are fixed before the first row arrives; a name outside these
  // lists has no code.
  const sr::LongTableTexts texts(components, metrics);
  // The second row's component is a parameter, so the same three rows serve for the good write and
  // for the failing one.
  const auto views = [&](std::string_view second_component) {
    return std::vector<dm::AnalysisRowView>{
        {&cohort[0], &cohort[0], dm::kExposedGroup, components[0], metrics[0], 2011, 0.0},
        {&cohort[0], &cohort[1], dm::kUnexposedGroup, second_component, metrics[0], 2012, 7.5},
        {&cohort[0], &cohort[0], dm::kExposedGroup, components[0], metrics[0], 2011, 0.0}};
  };
  const auto write = [&](const std::vector<dm::AnalysisRowView>& rows, const std::filesystem::path& path) {
    // The position lives outside the source function, which is called again for each row; every
    // call of write starts anew at 0.
    std::size_t i = 0;
    return sr::write_analysis_dataset_long(
        [&](dm::AnalysisRowView& row) {
          // Returning false ends the stream, and row is then left untouched. Otherwise one row is
          // filled in and the position moves on.
          if (i == rows.size()) return false;
          row = rows[i++];
          return true;
        },
        codes, texts, path);
  };
  ASSERT_TRUE(write(views("lmdb"), dir / "streamed.arrow"));
  std::vector<dm::AnalysisRow> owned;
  // The owned rows are made from the same views, so any difference between the two tables comes
  // from the writers and not from the input.
  for (const auto& v : views("lmdb")) owned.push_back(dm::to_analysis_row(v));
  ASSERT_TRUE(sr::write_analysis_dataset_long(owned, dir / "owned.arrow"));

  auto streamed = platform::arrow_ipc::read_file(dir / "streamed.arrow");
  auto whole = platform::arrow_ipc::read_file(dir / "owned.arrow");
  ASSERT_TRUE(streamed && whole);
  // The same values, every text column encoded in both forms; the streamed dictionaries hold the
  // cohort's values (the bare row's absent texts are no entry), in order of first sight.
  EXPECT_EQ(arrow_test::table_json(*streamed), arrow_test::table_json(*whole));
  std::size_t encoded = 0;
  for (std::size_t c = 0; c < streamed->schema->fields.size(); ++c) {
    const bool text = streamed->schema->fields[c].type == col::DataType::utf8();
    // Text columns must be dictionary-encoded and other types must not, in the streamed table as
    // in the whole one.
    EXPECT_EQ(streamed->batches.at(0).columns[c].is_dictionary(), text) << c;
    EXPECT_EQ(whole->batches.at(0).columns[c].is_dictionary(), text) << c;
    encoded += text ? 1 : 0;
  }
  // 20 of the 41 cohort columns are text, and group_id, exposure_group, index_person_id, component
  // and metric make 25. The count guards against the loop passing with no text column at all.
  EXPECT_EQ(encoded, 25u);
  const auto& person_ids = *streamed->batches.at(0).columns[3].dictionary();
  // Three rows but two persons: a repeated person reuses the entry it already has.
  ASSERT_EQ(person_ids.length(), 2);
  EXPECT_EQ(person_ids.string_value(0), cohort[0].person_id);
  EXPECT_EQ(person_ids.string_value(1), cohort[1].person_id);
  EXPECT_EQ(streamed->batches.at(0).columns[8].dictionary()->length(), 1);   // diagnosis_group: one value, one null
  EXPECT_EQ(streamed->batches.at(0).columns[45].dictionary()->length(), 1);  // metric: the given list

  // A component outside the given names cannot be coded: the write fails and leaves no file.
  auto bad = write(views("unknown"), dir / "bad.arrow");
  ASSERT_FALSE(bad);
  // The message has to name the column concerned, so that the caller can tell which text had no
  // code.
  EXPECT_NE(bad.error().to_string().find("component"), std::string::npos) << bad.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.arrow"));
}
