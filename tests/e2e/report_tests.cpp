// The run report of the shared prematch run: its header and the STROBE cells that restate the
// run's own tables (QC summary, cohort table, cohort diagnostics) and configuration, checked
// against those files as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "e2e_support.hpp"
#include "platform/csv/csv.hpp"
#include "platform/text/text.hpp"
#include "study_config/loader.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Every data row of a CSV table as column name -> text.
std::vector<std::map<std::string, std::string>> csv_rows(const fs::path& path) {
  // The first record names the columns and each later record becomes one map. A file that can't be
  // opened is recorded as a test failure and gives an empty list, so a caller's loop simply does
  // nothing.
  std::vector<std::map<std::string, std::string>> out;
  auto file = platform::csv::FileSource::open(path);
  if (!file) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  platform::csv::RecordReader reader(*file);
  platform::csv::Record rec;
  std::vector<std::string> header;
  while (true) {
    auto more = reader.next(rec);
    if (!more || !*more) break;
    if (header.empty()) {
      // The names are copied into strings of their own because the next read fills the same record
      // again.
      for (std::size_t i = 0; i < rec.size(); ++i) header.emplace_back(rec[i]);
      continue;
    }
    std::map<std::string, std::string> row;
    // A short record leaves its missing columns out of the map, so at() on one throws while []
    // gives an empty text. Fields beyond the header are dropped.
    for (std::size_t i = 0; i < rec.size() && i < header.size(); ++i) row[header[i]] = std::string(rec[i]);
    out.push_back(std::move(row));
  }
  return out;
}

// Keeps a missing value apart from a zero one: 0.0 prints "0", and only an empty optional prints
// "NA".
std::string count_cell(std::optional<double> v) { return v ? fmt::format("{:.0f}", *v) : "NA"; }

// Case and surrounding blanks don't matter, so " Yes " is true. Any text outside the five listed,
// the empty one included, is false.
bool truthy(std::string_view s) {
  const std::string t = platform::text::to_ascii_lower(platform::text::trim(s));
  return t == "true" || t == "1" || t == "yes" || t == "y" || t == "t";
}

TEST(RunReport, PrematchReportRestatesItsTablesAndConfiguration) {
  const fs::path out = shared_prematch_output();
  ASSERT_TRUE(fs::exists(out / "exports/report.md"));
  const std::string md = read_text(out / "exports/report.md");

  EXPECT_TRUE(
      md.starts_with("# Varnak Pipeline Report\n\nStudy: varnak_demo\n\n- Source mode: `build`\n"
                     "- Profile ID: `default`\n\n## Pipeline Snapshot\n\n"))
      << md.substr(0, 400);
  EXPECT_THAT(md, HasSubstr("## STROBE Items 5-17 (Run-Derived)\n"));
  // The newline and "### " in front of the number keep item 5 from being satisfied by the heading
  // of item 15.
  for (int item = 5; item <= 17; ++item) EXPECT_THAT(md, HasSubstr(fmt::format("\n### {}. ", item)));

  // The settings rows from the configuration the stage ran with.
  auto config = study_config::load_pipeline_config(E2E_DEMO_CONFIG);
  ASSERT_TRUE(config);
  // Both the analysis section and its fields may be absent. The rows below then expect 10
  // follow-up years and a caliper of 31 days.
  const auto& a = config->analysis;
  EXPECT_THAT(
      md, HasSubstr(fmt::format("| Baseline years | {} |\n| Full baseline required | {} |\n"
                                "| Follow-up years | {} |\n| Match caliper (days) | {} |\n",
                                config->cohort.baseline_years, config->cohort.require_full_baseline ? "true" : "false",
                                a && a->follow_up_years ? *a->follow_up_years : 10,
                                a && a->match_caliper_days ? *a->match_caliper_days : 31)));

  // Item 8: the QC summary's values with no decimals, "NA" where the table has none.
  // Without a QC summary every cell is "NA".
  std::map<std::pair<std::string, std::string>, double> qc;
  if (fs::exists(out / "diagnostics/qc_summary.csv")) {
    // The loop variable is a non-const reference because operator[] on a map may insert. A value
    // that isn't a number makes std::stod throw, which fails the test.
    for (auto& row : csv_rows(out / "diagnostics/qc_summary.csv"))
      qc[{row["source"], row["key"]}] = std::stod(row["value"]);
  }
  // Looks up without inserting, so an absent key comes back as nullopt and prints "NA" instead of
  // a made-up 0.
  auto q = [&](const char* source, const char* key) -> std::optional<double> {
    auto it = qc.find({source, key});
    if (it == qc.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_THAT(md, HasSubstr(fmt::format("| VNDS | events={} | people={} |\n", count_cell(q("vnds", "events")),
                                        count_cell(q("vnds", "people")))));
  // The report's label is shorter than the table's key: cause_rows is filled from
  // "total_cause_rows".
  EXPECT_THAT(md,
              HasSubstr(fmt::format("| DOD | total_deaths={} | cause_rows={} |\n", count_cell(q("dod", "total_deaths")),
                                    count_cell(q("dod", "total_cause_rows")))));
  EXPECT_THAT(md, HasSubstr(fmt::format("| LPR | contacts={} | episodes={} |\n", count_cell(q("lpr", "contacts")),
                                        count_cell(q("lpr", "episodes")))));
  // These counts are stored under the source "scd_summary", not "scd".
  EXPECT_THAT(
      md, HasSubstr(fmt::format("| SCD | diagnoses={} | people={} |\n", count_cell(q("scd_summary", "total_diagnoses")),
                                count_cell(q("scd_summary", "scd_people")))));

  // Items 6, 9, 10 and 12: rows over every row of the analysis cohort ("cohort_analysis.arrow",
  // read with apache-arrow), children once with the eligibility and censoring of their last row
  // and the exposure of their cohort-table rows; shares of rows over rows, of children over
  // children. The censoring table's own counts are printed in the snapshot, named as such.
  const fs::path cohort_table = out / "diagnostics/cohort_table.csv";
  const fs::path censoring = out / "diagnostics/cohort_censoring.csv";
  const fs::path analysis_cohort = out / "core/cohort_analysis.arrow";
  // The cohort table decides the branch: once it exists, the censoring table and the analysis
  // cohort must exist as well, since the expected counts draw on all three.
  if (fs::exists(cohort_table)) {
    ASSERT_TRUE(fs::exists(censoring));
    ASSERT_TRUE(fs::exists(analysis_cohort));
    // The flags start false, so a child with no row in the cohort table counts as neither exposed
    // nor unexposed.
    struct Child {
      bool eligible = false, death = false, emigration = false, exposed = false, unexposed = false;
    };
    std::map<std::string, Child> children;
    std::uint64_t rows = 0, eligible = 0, deaths = 0, emigrations = 0;
    // The columns are read one by one and joined by position: index i is the same row in all five.
    const auto ids = column_texts(analysis_cohort, "person_id");
    const auto resident = column_texts(analysis_cohort, "is_resident_eligible");
    const auto died = column_texts(analysis_cohort, "death_date");
    const auto left = column_texts(analysis_cohort, "emigration_date");
    const auto reason = column_texts(analysis_cohort, "censor_reason");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The counters add up every row, while the child's flags are overwritten, so its last row in
      // file order stands. A child with an eligible row followed by an ineligible one adds 1 to
      // the eligible rows and 0 to the eligible children.
      Child& c = children[ids[i]];
      c.eligible = resident[i] == "true";
      // Either a date or the censoring reason is enough, and the two tests are independent, so one
      // row can count both as a death and as an emigration.
      c.death = !died[i].empty() || reason[i] == "Death";
      c.emigration = !left[i].empty() || reason[i] == "Emigration";
      ++rows;
      eligible += c.eligible;
      deaths += c.death;
      emigrations += c.emigration;
    }
    std::uint64_t table_rows_all = 0, table_eligible = 0, table_deaths = 0, table_emigrations = 0;
    // Here only the reason text counts, not the dates, so these totals may differ from those of
    // the analysis cohort. The report prints both sets, and the check below expects them in
    // adjacent lines.
    for (const auto& r : csv_rows(censoring)) {
      ++table_rows_all;
      table_eligible += truthy(r.at("eligible_resident"));
      table_deaths += r.at("censor_reason") == "Death";
      table_emigrations += r.at("censor_reason") == "Emigration";
    }
    EXPECT_THAT(md, HasSubstr(fmt::format("- Censoring rows of cohort_censoring.csv (each row from its own index "
                                          "date): total={} eligible={} death={} emigration={}\n"
                                          "- Censoring in the analysis cohort (cohort_analysis.arrow, each child by "
                                          "its last snapshot): rows={} eligible={} death={} emigration={}\n",
                                          table_rows_all, table_eligible, table_deaths, table_emigrations, rows,
                                          eligible, deaths, emigrations)));
    std::uint64_t table_rows = 0;
    for (const auto& r : csv_rows(cohort_table)) {
      ++table_rows;
      // at() throws for a person the analysis cohort doesn't have, so a cohort table naming an
      // unknown child fails the test instead of adding one to the map.
      Child& c = children.at(r.at("person_id"));
      c.exposed = truthy(r.at("exposed"));
      c.unexposed = truthy(r.at("unexposed"));
    }
    // The cohort table holds one row for each eligible row of the analysis cohort, not one per
    // child.
    EXPECT_EQ(table_rows, eligible);
    // Rows must outnumber children, or the checks below could not tell a share of rows from a
    // share of children.
    EXPECT_GT(rows, children.size()) << "every child in one snapshot only";
    std::uint64_t eligible_children = 0, exposed = 0, unexposed = 0;
    // Exposure counts only for children whose last row is eligible, yet the shares below divide by
    // all children, eligible or not.
    for (const auto& [id, c] : children) {
      eligible_children += c.eligible;
      exposed += c.eligible && c.exposed;
      unexposed += c.eligible && c.unexposed;
    }
    // Two decimals with the sign attached: 3 of 8 gives "37.50%". The division is done in double,
    // as whole numbers would cut the fraction off.
    auto share = [](std::uint64_t n, std::size_t of) { return fmt::format("{:.2f}%", 100.0 * double(n) / double(of)); };
    EXPECT_THAT(md, HasSubstr(fmt::format(
                        "| Cohort rows | {} | analysis cohort rows | 100.00% |\n"
                        "| Eligible residents | {} | analysis cohort rows | {} |\n"
                        "| Exposed (eligible) | {} | children | {} |\n| Unexposed (eligible) | {} | children | {} |\n"
                        "| Not eligible resident | {} | analysis cohort rows | {} |\n"
                        "| Censored due to death | {} | analysis cohort rows | {} |\n"
                        "| Censored due to emigration | {} | analysis cohort rows | {} |\n",
                        rows, eligible, share(eligible, rows), exposed, share(exposed, children.size()), unexposed,
                        share(unexposed, children.size()), rows - eligible, share(rows - eligible, rows), deaths,
                        share(deaths, rows), emigrations, share(emigrations, rows))));
    EXPECT_THAT(md, HasSubstr("| Controls per exposed | NA |\n"));  // no matching before the analysis stage
    // Persons are children here, so both figures are smaller than or equal to the row counts in
    // the rows above.
    EXPECT_THAT(md, HasSubstr(fmt::format("| Cohort table | {} | persons |\n| Eligible residents | {} | persons |\n",
                                          children.size(), eligible_children)));
    EXPECT_THAT(md, HasSubstr(fmt::format("| Death censoring | {} analysis cohort rows |\n"
                                          "| Emigration censoring | {} analysis cohort rows |\n",
                                          deaths, emigrations)));
  } else {
    // Without a cohort table the share's base is named plain "rows" and both figures are "NA".
    EXPECT_THAT(md, HasSubstr("| Cohort rows | NA | rows | NA |\n"));
  }

  // Item 12: the missing exposure dates of the cohort diagnostics (0 without the table).
  double missing_exposure = 0;
  // A missing table or metric leaves the 0 in place, so this cell is expected as "0" and not as
  // "NA".
  if (fs::exists(out / "diagnostics/cohort_diagnostics.csv")) {
    for (auto& row : csv_rows(out / "diagnostics/cohort_diagnostics.csv")) {
      if (row["metric"] == "missing_exposure_date") missing_exposure = std::stod(row["value"]);
    }
  }
  EXPECT_THAT(md, HasSubstr(fmt::format("| Missing exposure_date entries | {:.0f} |\n", missing_exposure)));
}

TEST(RunReport, PrematchQcSummaryCountsThePrescriptionsAndHospitalDrugs) {
  const fs::path out = shared_prematch_output();
  std::map<std::pair<std::string, std::string>, std::string> qc;
  // Value and label are joined so that one lookup can check both. The number can still be parsed,
  // because std::stod stops at the bar: "12.0|ok" gives 12.
  for (auto& row : csv_rows(out / "diagnostics/qc_summary.csv"))
    qc[{row["source"], row["key"]}] = row["value"] + "|" + row["label"];
  // Unlike the lookup in the test above, a missing key throws here, so each count asked for must
  // be in the table.
  auto value = [&](const char* source, const char* key) { return std::stod(qc.at({source, key})); };
  for (const char* source : {"lmdb", "hospital_drugs", "hospital_drug_lookup", "hospital_drug_products",
                             "hospital_drug_atc", "lpr", "scd", "scd_summary", "vnds", "dod"}) {
    EXPECT_EQ(qc.at({source, "status"}), "0.0|ok") << source;
  }

  // The counts against the tables the steps wrote: a dispensing per LMDB record, a usage row per
  // hospital-drug person-year, the lookup's rows, a row per product and ATC code.
  const auto component = column_texts(out / "core/component_panel.arrow", "component");
  const auto metric = column_texts(out / "core/component_panel.arrow", "metric");
  const auto values = column_texts(out / "core/component_panel.arrow", "value");
  double dispensings = 0;
  for (std::size_t i = 0; i < component.size(); ++i) {
    // The panel holds one metric per row, so the prescriptions are summed over the matching rows,
    // and only their values are parsed as numbers.
    if (component[i] == "lmdb" && metric[i] == "dispenses") dispensings += std::stod(values[i]);
  }
  // Without this floor an empty run would pass the next check as 0 equal to 0.
  EXPECT_GT(value("lmdb", "records"), 1000.0);
  // Records with an invalid date never reach the panel: 1200 records with 5 of them invalid must
  // give 1195 dispensings. Comparing doubles exactly is fine for whole counts of this size.
  EXPECT_EQ(value("lmdb", "records") - value("lmdb", "invalid_date"), dispensings);
  const auto usage = column_texts(out / "core/hospital_drugs_usage.arrow", "person_id");
  // The column only serves to count rows. A person with several years appears once per year.
  EXPECT_EQ(value("hospital_drugs", "person_years"), static_cast<double>(usage.size()));
  const auto products = column_texts(out / "core/hospital_drug_products.arrow", "product_code");
  const auto costs = column_texts(out / "core/hospital_drug_products.arrow", "total_cost");
  EXPECT_EQ(value("hospital_drug_products", "total_rows"), static_cast<double>(products.size()));
  EXPECT_EQ(value("hospital_drug_atc", "total_rows"),
            static_cast<double>(column_texts(out / "core/hospital_drug_atc.arrow", "atc_code").size()));
  std::uint64_t lookup_rows = 0;
  // The lookup's size comes from the delivery's own file list, summed over each file of that
  // register. Files of other registers add 0.
  for (const auto& f : files("sas7bdat"))
    lookup_rows += f["register"] == "LAEGEMIDDEL" ? f["rows"].get<std::uint64_t>() : 0;
  EXPECT_EQ(value("hospital_drug_lookup", "total_rows"), static_cast<double>(lookup_rows));

  // The run report: the LMDB and SCD rows of item 8 and the hospital-drug section with the
  // costliest product first.
  const std::string md = read_text(out / "exports/report.md");
  EXPECT_THAT(md, HasSubstr(fmt::format("| LMDB | records={:.0f} | missing_atc={:.0f} |\n", value("lmdb", "records"),
                                        value("lmdb", "missing_atc"))));
  EXPECT_THAT(md, HasSubstr(fmt::format("- SCD diagnosed people: {:.0f} (total diagnoses: {:.0f})\n",
                                        value("scd_summary", "scd_people"), value("scd_summary", "total_diagnoses"))));
  EXPECT_THAT(
      md, HasSubstr(fmt::format("## Hospital Drugs\n\n- Total records: {:.0f}\n", value("hospital_drugs", "records"))));
  // Index 0 is the starting candidate below, so there must be at least one product.
  ASSERT_FALSE(products.empty());
  std::size_t top = 0;
  for (std::size_t i = 1; i < costs.size(); ++i) {
    // The strict comparison keeps the earliest of equal costs: 5, 9, 9 picks index 1. Costs and
    // product codes come from the same table, so the index fits both.
    if (std::stod(costs[i]) > std::stod(costs[top])) top = i;
  }
  // The expected text stops after the product code of rank 1, so the remaining cells and the lower
  // ranks aren't checked here.
  EXPECT_THAT(md,
              HasSubstr(fmt::format("### Top hospital drug products by cost\n\n| Rank | Product code | ATC | Name | "
                                    "Total cost | Share |\n| --- | --- | --- | --- | --- | --- |\n| 1 | {} |",
                                    products[top])));
  EXPECT_THAT(md, HasSubstr("### Top hospital drug ATC codes by cost\n"));
}

}  // namespace
}  // namespace e2e
