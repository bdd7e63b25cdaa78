// The drug and primary-care cost sources on the shared synthetic delivery: the prescriptions,
// hospital-drug and primary-sector steps run on the SAS7BDAT and the CSV forms, their tables read
// back, and the yearly totals per person recomputed independently from the CSV form.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "cohort_builder_ingest/hospital_drugs_pipeline.hpp"
#include "cohort_builder_ingest/prescription_pipeline.hpp"
#include "e2e_support.hpp"
#include "ingest_flow/costs/primary_sector.hpp"
#include "platform/csv/csv.hpp"
#include "platform/text/number_text.hpp"

#include <fmt/format.h>

namespace cbi = cohort_builder_ingest;
namespace dom = cohort_builder_domain;
using std::string;

namespace {

using e2e::each_csv_row;

// Both ends are included. The same two constants fill the study configuration and filter the
// recomputed totals, so a changed range stays in step on the two sides of each comparison.
constexpr int kFirstYear = 2014;
constexpr int kLastYear = 2021;

// ---- an independent reading of the CSV form -------------------------------------------------

double number(std::string_view text) {
  // An empty cell adds nothing to a sum, but its row still raises the count: a dispensing with no
  // APK counts as one dispensing of 0 packages.
  if (text.empty()) return 0.0;
  return *platform::text::parse_float(text);
}

// Only the first four characters are read, so "2016-05-02" gives 2016. std::stoi throws on empty
// text, so a caller whose date may be empty has to skip the row first.
int year_of(std::string_view iso_date) { return std::stoi(string(iso_date.substr(0, 4))); }

// What a and b hold depends on the test: packages and volume for prescriptions, price alone (a)
// for hospital drugs, contacts and services for the primary sector, which leaves count at 0.
struct Sums {
  std::uint64_t count = 0;
  double a = 0.0;
  double b = 0.0;
};
using PersonYear = std::pair<string, int>;

// ---- the tables written ---------------------------------------------------------------------

struct Table {
  // In the order of the file's schema; the position of a name here is the index of its cell in
  // each row.
  std::vector<string> columns;
  std::vector<std::vector<string>> rows;  // every cell as text
};

// Joins the record batches into one list of rows in file order, which the tests rely on when they
// walk a table beside a sorted map.
Table read_table(const std::filesystem::path& path) {
  Table t;
  auto file = cbi::read_arrow_ipc_batches(path);
  EXPECT_TRUE(file) << (file ? "" : file.error());
  // The expectation above records the failure but does not stop the function. The empty table
  // returned here then fails the caller's checks of columns or row counts.
  if (!file) return t;
  for (const auto& f : file->schema()->fields) t.columns.push_back(f.name);
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    EXPECT_TRUE(batch);
    for (std::int64_t i = 0; i < batch->num_rows; ++i) {
      std::vector<string> row;
      for (std::size_t c = 0; c < t.columns.size(); ++c) {
        // Text is tried first, then a number, so one comparison on strings serves columns of
        // either type.
        if (auto s = cbi::arrow_get_string(*batch, c, i)) {
          row.push_back(*s);
        } else if (auto d = cbi::arrow_get_f64(*batch, c, i)) {
          // A year must read "2014" and not "2014.0", because the tests compare it with
          // std::to_string. The text is the shortest that reads back to the same double, so
          // std::stod loses nothing.
          row.push_back(fmt::format("{}", *d));  // whole numbers without a fraction
        } else {
          // The empty cell is still pushed: leaving it out would shift the later cells of the row
          // away from their column names.
          row.push_back("");
        }
      }
      t.rows.push_back(std::move(row));
    }
  }
  return t;
}

// The form is both the folder below the delivery and the choice of reader. Any text other than
// "csv" selects SAS7BDAT. Apart from paths and formats the two configurations are equal, so
// differing results come from the form.
study_config::PipelineConfig delivery_config(const string& form) {
  study_config::PipelineConfig config;
  config.study.data_start_year = kFirstYear;
  config.study.data_end_year = kLastYear;
  const auto spec = [&](const string& name) { return e2e::data(form + "/" + name).string(); };
  const auto format =
      form == "csv" ? study_config::RegisterSourceFormat::Csv : study_config::RegisterSourceFormat::Sas7bdat;
  study_config::PrescriptionComponentConfig rx;
  rx.source_path = spec(form == "csv" ? "LMDB*.csv" : "LMDB*.sas7bdat");
  rx.source_format = format;
  // One table is written per level: these two give lmdb_atc_level1.arrow and
  // lmdb_atc_level3.arrow, which the prescriptions test expects by name.
  rx.atc_levels = {1, 3};
  rx.emit_cost_placeholder = true;
  config.components.prescriptions = rx;
  study_config::HospitalDrugsComponentConfig hd;
  hd.source_path = spec(form == "csv" ? "INDBERETNINGMEDPRIS.csv" : "INDBERETNINGMEDPRIS*.sas7bdat");
  hd.source_format = format;
  hd.lookup_path = spec(form == "csv" ? "LAEGEMIDDEL.csv" : "LAEGEMIDDEL.sas7bdat");
  config.components.hospital_drugs = hd;
  study_config::PrimarySectorComponentConfig ps;
  ps.sssy_path = spec(form == "csv" ? "SSSY*.csv" : "SSSY*.sas7bdat");
  ps.sysi_path = spec(form == "csv" ? "SYSI*.csv" : "SYSI*.sas7bdat");
  ps.ssko_path = spec(form == "csv" ? "SSKO*.csv" : "SSKO*.sas7bdat");
  ps.source_format = format;
  config.components.primary_sector = ps;
  study_config::ProxyConfig proxy;
  // The prescriptions test looks for the proxy_index rows in the panel, so the proxy has to be
  // switched on here.
  proxy.enabled = true;
  config.components.proxy = proxy;
  return config;
}

cbi::BirthDateMap truth_birth_dates() {
  cbi::BirthDateMap births;
  auto source = platform::csv::FileSource::open(e2e::data("truth/persons.csv"));
  EXPECT_TRUE(source);
  if (!source) return births;
  platform::csv::RecordReader reader(*source);
  platform::csv::Record record;
  // Consumes the header record, so that the loop starts at the first person.
  reader.next(record);  // pnr, role, sex, birth_date, ...
  // A read error ends the loop just as the end of the file does and leaves a shorter map; the
  // caller therefore checks how many births it got.
  while (reader.next(record).value_or(false)) {
    // A person whose birth date does not parse is left out, and for a repeated number the first
    // date stays.
    if (auto d = platform::text::parse_date(record[3])) births.emplace(string(record[0]), *d);
  }
  return births;
}

}  // namespace

TEST(CostSources, PrescriptionTablesMatchTheCsvFormAndAreTheSameFromBothForms) {
  // Independent totals per person and year (and per level-3 code) from the CSV form.
  std::map<PersonYear, Sums> usage;
  // Keyed by person, year and code in that order, because the written table is later compared with
  // this map row by row.
  std::map<std::tuple<string, int, string>, Sums> level3;
  std::set<std::tuple<string, int, string>> distinct;
  std::uint64_t rows = 0;
  each_csv_row("LMDB", [&](const std::map<string, std::size_t>& col, const platform::csv::Record& r) {
    // Counted before the year filter: the step's records counter is compared with this number and
    // covers rows outside the study years too.
    ++rows;
    const int year = year_of(r[col.at("EKSD")]);
    if (year < kFirstYear || year > kLastYear) return;
    Sums& s = usage[{string(r[col.at("PNR")]), year}];
    ++s.count;
    s.a += number(r[col.at("APK")]);
    s.b += number(r[col.at("VOLUME")]);
    const string atc(r[col.at("ATC")]);
    // The whole ATC text goes in, before the length test below, so a code too short for level 3
    // still counts as a distinct text.
    distinct.insert({string(r[col.at("PNR")]), year, atc});
    // The level-3 group is the first three characters, so "C09AA05" falls under "C09"; a shorter
    // text has no such group.
    if (atc.size() >= 3) {
      Sums& l = level3[{string(r[col.at("PNR")]), year, atc.substr(0, 3)}];
      ++l.count;
      l.a += number(r[col.at("APK")]);
      l.b += number(r[col.at("VOLUME")]);
    }
  });
  // Guards against a delivery with few or no rows, on which the comparisons below would prove
  // little.
  ASSERT_GT(rows, 1000u);

  const auto out_sas = scratch_dir("costs_lmdb_sas");
  const auto out_csv = scratch_dir("costs_lmdb_csv");
  auto sas = cbi::run_prescriptions_step(delivery_config("sas7bdat"), out_sas, nullptr, nullptr);
  auto csv = cbi::run_prescriptions_step(delivery_config("csv"), out_csv, nullptr, nullptr);
  ASSERT_TRUE(sas) << sas.error().to_string();
  ASSERT_TRUE(csv) << csv.error().to_string();
  ASSERT_TRUE(sas->summary && csv->summary);
  EXPECT_EQ(sas->summary->written_files, (std::vector<string>{"lmdb_usage.arrow", "lmdb_atc_level1.arrow",
                                                              "lmdb_atc_level3.arrow", "lmdb_cost_placeholder.arrow"}));
  EXPECT_EQ(sas->summary->counters, csv->summary->counters);
  EXPECT_EQ(sas->summary->counters.records, rows);
  EXPECT_EQ(sas->summary->person_years, usage.size());

  const Table usage_table = read_table(out_sas / "core" / "lmdb_usage.arrow");
  EXPECT_EQ(usage_table.columns, (std::vector<string>{"person_id", "year", "dispenses", "packages", "volume"}));
  // An assertion rather than an expectation, because the loop below indexes the rows by position
  // and would run past the end of a shorter table.
  ASSERT_EQ(usage_table.rows.size(), usage.size());
  std::size_t i = 0;
  for (const auto& [key, sums] : usage) {  // std::map orders persons by bytes, then years
    const auto& row = usage_table.rows[i++];
    ASSERT_EQ(row[0], key.first);
    ASSERT_EQ(row[1], std::to_string(key.second));
    EXPECT_EQ(row[2], std::to_string(sums.count));
    // The tolerance grows with the sum but never falls to zero: about 1e-6 for a sum of 1000, and
    // 1e-9 for a sum of 0.
    EXPECT_NEAR(std::stod(row[3]), sums.a, 1e-9 * (1 + sums.a));
    EXPECT_NEAR(std::stod(row[4]), sums.b, 1e-9 * (1 + sums.b));
  }
  const Table level_table = read_table(out_sas / "core" / "lmdb_atc_level3.arrow");
  ASSERT_EQ(level_table.rows.size(), level3.size());
  i = 0;
  for (const auto& [key, sums] : level3) {
    const auto& row = level_table.rows[i++];
    // The code and dispenses columns are found by name; only the person and the year are taken by
    // position.
    const std::size_t code =
        std::find(level_table.columns.begin(), level_table.columns.end(), "atc_code") - level_table.columns.begin();
    ASSERT_EQ(std::make_tuple(row[0], row[1], row[code]),
              std::make_tuple(std::get<0>(key), std::to_string(std::get<1>(key)), std::get<2>(key)));
    EXPECT_EQ(row[std::find(level_table.columns.begin(), level_table.columns.end(), "dispenses") -
                  level_table.columns.begin()],
              std::to_string(sums.count));
  }
  // The distinct ATC texts drive the proxy: dispenses + 0.25 x distinct (the volume weight is 0).
  const auto panel = dom::component_panel_rows(sas->panel_rows);
  // Five panel rows per person-year: three blocks of one row each, then a block with two rows
  // each. Ten person-years make 50 rows.
  ASSERT_EQ(panel.size(), usage.size() * 5);
  std::map<PersonYear, std::uint64_t> distinct_count;
  // The set holds each person, year and text once, so counting its entries gives the number of
  // distinct texts per person-year.
  for (const auto& [p, y, a] : distinct) ++distinct_count[{p, y}];
  i = 0;
  for (const auto& [key, sums] : usage) {
    // Skips the first three blocks, then takes every second row. With ten person-years, the fifth
    // (i = 4) is at 30 + 2 * 4 = 38.
    const auto& index_row = panel[usage.size() * 3 + 2 * i++];
    EXPECT_EQ(index_row.metric, "proxy_index");
    // Four dispensings of two distinct codes give 4 + 0.25 * 2 = 4.5.
    EXPECT_DOUBLE_EQ(index_row.value,
                     static_cast<double>(sums.count) + 0.25 * static_cast<double>(distinct_count[key]));
  }

  // The CSV form gives the same tables and panel.
  for (const char* name : {"core/lmdb_usage.arrow", "core/lmdb_atc_level1.arrow", "core/lmdb_atc_level3.arrow",
                           "supplemental/lmdb_cost_placeholder.arrow"}) {
    const Table a = read_table(out_sas / name);
    const Table b = read_table(out_csv / name);
    EXPECT_EQ(a.columns, b.columns) << name;
    // Compares the cells as text and in order, so a different row order fails as well as a
    // different value.
    EXPECT_EQ(a.rows, b.rows) << name;
  }
  EXPECT_EQ(sas->panel_rows, csv->panel_rows);
}

TEST(CostSources, AgeBoundsUseTheDispensingDateInBothForms) {
  // SAS7BDAT EKSD cells are dates: the age test must restrict them exactly as it restricts the
  // CSV form's text dates.
  const cbi::BirthDateMap births = truth_birth_dates();
  ASSERT_GT(births.size(), 100u);
  auto sas_config = delivery_config("sas7bdat");
  auto csv_config = delivery_config("csv");
  // Pointers, so that the loop changes the two configurations themselves and not copies.
  for (auto* c : {&sas_config, &csv_config}) {
    c->study.data_min_age = 0;
    c->study.data_max_age = 17;
  }
  // This run gets the same birth dates but no age bounds, so a difference in records comes from
  // the bounds alone.
  auto all = cbi::run_prescriptions_step(delivery_config("sas7bdat"), scratch_dir("costs_age_all"), nullptr, &births);
  auto sas = cbi::run_prescriptions_step(sas_config, scratch_dir("costs_age_sas"), nullptr, &births);
  auto csv = cbi::run_prescriptions_step(csv_config, scratch_dir("costs_age_csv"), nullptr, &births);
  ASSERT_TRUE(all && sas && csv);
  ASSERT_TRUE(all->summary && sas->summary && csv->summary);
  EXPECT_LT(sas->summary->counters.records, all->summary->counters.records);
  // Without this check, bounds that dropped every row in both forms would pass the equalities
  // below.
  EXPECT_GT(sas->summary->counters.records, 0u);
  EXPECT_EQ(sas->summary->counters, csv->summary->counters);
  EXPECT_EQ(sas->panel_rows, csv->panel_rows);
}

TEST(CostSources, HospitalDrugTablesMatchTheCsvForm) {
  std::map<PersonYear, Sums> usage;
  each_csv_row("INDBERETNINGMEDPRIS", [&](const std::map<string, std::size_t>& col, const platform::csv::Record& r) {
    // The year comes from the first date present: order start, then contact start, then order end.
    // A row with an empty order start and a contact start of 2016-05-02 counts in 2016; a row with
    // none of the three is skipped.
    std::string_view when = r[col.at("D_ORD_START")];
    if (when.empty()) when = r[col.at("D_KONTAKT_START")];
    if (when.empty()) when = r[col.at("D_ORD_SLUT")];
    if (when.empty()) return;
    const int year = year_of(when);
    if (year < kFirstYear || year > kLastYear) return;
    Sums& s = usage[{string(r[col.at("V_CPR")]), year}];
    ++s.count;
    s.a += number(r[col.at("AMGROS_ADM_PRIS")]);
  });
  ASSERT_FALSE(usage.empty());

  const auto out = scratch_dir("costs_hd_sas");
  auto sas = cbi::run_hospital_drugs_step(delivery_config("sas7bdat"), out, nullptr, nullptr);
  auto csv = cbi::run_hospital_drugs_step(delivery_config("csv"), scratch_dir("costs_hd_csv"), nullptr, nullptr);
  // Two levels are checked: that the step did not fail, and that it returned a result at all.
  ASSERT_TRUE(sas && *sas) << (sas ? "" : sas.error().to_string());
  ASSERT_TRUE(csv && *csv) << (csv ? "" : csv.error().to_string());
  const auto& s = **sas;
  EXPECT_EQ(s.usage_rows, (*csv)->usage_rows);
  EXPECT_EQ(s.lookup_rows, (*csv)->lookup_rows);
  // Prices are summed per file and the files merged in order, so sums may differ in the last bits.
  ASSERT_TRUE(s.product_rows && (*csv)->product_rows);
  ASSERT_EQ(s.product_rows->size(), (*csv)->product_rows->size());
  for (std::size_t p = 0; p < s.product_rows->size(); ++p) {
    const auto& a = (*s.product_rows)[p];
    const auto& b = (*(*csv)->product_rows)[p];
    EXPECT_EQ(std::tie(a.product_code, a.atc, a.name, a.dispenses),
              std::tie(b.product_code, b.atc, b.name, b.dispenses));
    // Purely relative, with no added 1 as in the usage check below: a product whose total is 0
    // must be 0 in both forms.
    EXPECT_NEAR(a.total_cost, b.total_cost, 1e-9 * a.total_cost);
  }
  ASSERT_EQ(s.usage_rows.size(), usage.size());
  std::size_t i = 0;
  for (const auto& [key, sums] : usage) {
    const dom::HospitalDrugUsageRow& row = s.usage_rows[i++];
    ASSERT_EQ(std::make_pair(row.person_id, row.year), key);
    EXPECT_EQ(row.dispenses, sums.count);
    EXPECT_NEAR(row.adm_price, sums.a, 1e-9 * (1 + sums.a));
  }
  // The step itself writes the usage table, whereas the lookup, product and ATC tables come from
  // the separate write steps below, fed with the rows it returned.
  EXPECT_EQ(read_table(out / "core" / "hospital_drugs_usage.arrow").rows.size(), usage.size());

  auto lookup = cbi::write_hospital_drug_lookup_step(out, s.lookup_rows);
  auto products = cbi::write_hospital_drug_products_step(out, s.product_rows);
  auto atc = cbi::write_hospital_drug_atc_step(out, s.atc_rows);
  ASSERT_TRUE(lookup && *lookup && products && *products && atc && *atc);
  EXPECT_EQ((*lookup)->total_rows, s.lookup_rows->size());
  const Table product_table = read_table(out / "core" / "hospital_drug_products.arrow");
  EXPECT_EQ(product_table.columns,
            (std::vector<string>{"product_code", "atc", "name", "dispenses", "total_cost", "share_of_total"}));
  EXPECT_EQ(product_table.rows.size(), s.product_rows->size());
  double share = 0.0;
  for (const auto& row : *s.atc_rows) share += row.share_of_total;
  // The shares of all ATC rows must make up the whole, within rounding.
  EXPECT_NEAR(share, 1.0, 1e-9);
  const string csv_text = read_text(out / "diagnostics" / "hospital_drug_lookup.csv");
  // A search limited to position 0 tests that the text starts with this header.
  EXPECT_EQ(csv_text.rfind("product_code,atc,name\n", 0), 0u);
}

TEST(CostSources, PrimarySectorTablesMatchTheCsvForm) {
  std::map<PersonYear, Sums> sssy;
  std::map<PersonYear, Sums> sysi;
  std::map<PersonYear, Sums> ssko;
  // Builds the row callback for one register. It keeps a reference to the map, which must outlive
  // it, and takes the contacts column by name because SSKO calls it KONTAKTAGG.
  const auto sum_into = [](std::map<PersonYear, Sums>& into, const char* contacts) {
    return [&into, contacts](const std::map<string, std::size_t>& col, const platform::csv::Record& r) {
      const int year = std::stoi(string(r[col.at("AFRPER")].substr(0, 4)));
      if (year < kFirstYear || year > kLastYear) return;
      Sums& s = into[{string(r[col.at("PNR")]), year}];
      s.a += number(r[col.at(contacts)]);
      s.b += number(r[col.at("YDLANT")]);
    };
  };
  each_csv_row("SSSY", sum_into(sssy, "KONTAKT"));
  each_csv_row("SYSI", sum_into(sysi, "KONTAKT"));
  each_csv_row("SSKO", sum_into(ssko, "KONTAKTAGG"));
  std::map<PersonYear, Sums> main = sssy;
  // emplace leaves an existing key alone, so the registers are not added up: with 3 contacts in
  // sssy and 2 in sysi for the same person and year, the result stays 3.
  for (const auto& [key, sums] : sysi) main.emplace(key, sums);  // sysi only where sssy has nothing
  ASSERT_FALSE(main.empty());

  const auto out = scratch_dir("costs_ps_sas");
  auto config = delivery_config("sas7bdat");
  auto sas = ingest_flow::costs::build_primary_sector_usage(out, config, nullptr, nullptr);
  auto csv = ingest_flow::costs::build_primary_sector_usage(scratch_dir("costs_ps_csv"), delivery_config("csv"),
                                                            nullptr, nullptr);
  ASSERT_TRUE(sas && *sas) << (sas ? "" : sas.error().to_string());
  ASSERT_TRUE(csv && *csv) << (csv ? "" : csv.error().to_string());
  // Person-years found only in ssko are not in this number, since that register has a table of its
  // own.
  EXPECT_EQ((*sas)->person_year_rows, main.size());
  EXPECT_EQ((*sas)->panel_rows, (*csv)->panel_rows);
  const Table table = read_table(out / "core" / "primary_sector_usage.arrow");
  EXPECT_EQ(table.columns, (std::vector<string>{"person_id", "year", "contacts", "services"}));
  ASSERT_EQ(table.rows.size(), main.size());
  std::size_t i = 0;
  for (const auto& [key, sums] : main) {
    const auto& row = table.rows[i++];
    ASSERT_EQ(std::make_pair(row[0], row[1]), std::make_pair(key.first, std::to_string(key.second)));
    EXPECT_DOUBLE_EQ(std::stod(row[2]), sums.a);
    EXPECT_DOUBLE_EQ(std::stod(row[3]), sums.b);
  }
  // ssko stays apart; its SAS7BDAT files have no services column.
  const Table ssko_table = read_table(out / "supplemental" / "primary_sector_ssko_usage.arrow");
  ASSERT_EQ(ssko_table.rows.size(), ssko.size());
  i = 0;
  for (const auto& [key, sums] : ssko) {
    const auto& row = ssko_table.rows[i++];
    ASSERT_EQ(row[0], key.first);
    EXPECT_DOUBLE_EQ(std::stod(row[2]), sums.a);
    // The CSV form does have YDLANT for this register, so sums.b may be above zero; it is not
    // compared, and the SAS7BDAT run must write 0 here.
    EXPECT_EQ(row[3], "0");
  }
}
