// The primary-sector usage step: the three sources combined, the tables written, the panel rows
// and the proxy.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "ingest_flow/costs/primary_sector.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace costs = ingest_flow::costs;
namespace dom = cohort_builder_domain;
using std::nullopt;
using std::string;

namespace {

// Builds a config whose one component set here is the primary-sector section, read as CSV from
// patterns below dir. Both study years are left open, so no file is dropped for its year unless a
// test sets data_end_year afterwards. ssko_qc_only defaults to true, which keeps SSKO out of the
// main usage table.
study_config::PipelineConfig config_for(const std::filesystem::path& dir, std::string sssy, std::optional<string> sysi,
                                        std::optional<string> ssko, bool ssko_qc_only = true) {
  study_config::PipelineConfig config;
  config.base_path = dir.string();
  config.study.data_start_year = nullopt;
  config.study.data_end_year = nullopt;
  study_config::PrimarySectorComponentConfig section;
  section.sssy_path = std::move(sssy);
  section.sysi_path = std::move(sysi);
  section.ssko_path = std::move(ssko);
  section.ssko_qc_only = ssko_qc_only;
  section.source_format = study_config::RegisterSourceFormat::Csv;
  config.components.primary_sector = section;
  return config;
}

// Reads a written table back in file order, so comparisons check the sorting too. An unreadable
// file records a test failure and returns no rows; an .empty() check on a missing table therefore
// still fails the test.
std::vector<dom::PrimarySectorUsageRow> table(const std::filesystem::path& path) {
  std::vector<dom::PrimarySectorUsageRow> rows;
  auto file = cohort_builder_ingest::read_arrow_ipc_batches(path);
  EXPECT_TRUE(file) << (file ? "" : file.error());
  if (!file) return rows;
  const auto person = cohort_builder_ingest::batch_column_index(*file, "person_id");
  const auto year = cohort_builder_ingest::batch_column_index(*file, "year");
  const auto contacts = cohort_builder_ingest::batch_column_index(*file, "contacts");
  const auto services = cohort_builder_ingest::batch_column_index(*file, "services");
  for (std::size_t b = 0; b < file->num_batches(); ++b) {
    auto batch = file->read_batch(b);
    for (std::int64_t i = 0; i < batch->num_rows; ++i) {
      rows.push_back({*cohort_builder_ingest::arrow_get_string(*batch, person, i),
                      *cohort_builder_ingest::arrow_get_f64(*batch, contacts, i),
                      *cohort_builder_ingest::arrow_get_f64(*batch, services, i),
                      *cohort_builder_ingest::arrow_get_i32(*batch, year, i)});
    }
  }
  return rows;
}

}  // namespace

// SYSI adds a person-year only where SSSY has none: A's 10 contacts for 2015 are passed over and
// C's 5 are taken, while SSKO goes to its own table.
TEST(PrimarySectorStep, SysiFillsGapsSskoStaysApartUnlessAsked) {
  const auto dir = scratch_dir("primary_sector_step");
  write_text(dir / "SSSY2015.csv", "PNR,AFRPER,KONTAKT,YDLANT\nB,201503,3,4\nA,201502,1,1\n");
  // The second row has no period, yet its 1 and 1 land in 2016, the year in the file name: A gets
  // 2 + 1 = 3 contacts and as many services.
  write_text(dir / "SSSY2016.csv", "PNR,AFRPER,KONTAKT,YDLANT\nA,201612,2,2\nA,,1,1\n");
  write_text(dir / "SYSI2015.csv", "PNR,AFRPER,KONTAKT,YDLANT\nA,2015-01,10,10\nC,2015-01,5,5\n");
  write_text(dir / "SSKO2015.csv", "PNR,AFRPER,KONTAKTAGG,YDLANT\nA,201501,7,\n");
  const auto out = dir / "out";
  auto config = config_for(dir, "SSSY*.csv", string("SYSI*.csv"), string("SSKO*.csv"));
  auto summary = costs::build_primary_sector_usage(out, config, nullptr, nullptr);
  ASSERT_TRUE(summary) << summary.error().to_string();
  ASSERT_TRUE(*summary);
  const costs::PrimarySectorUsageSummary& s = **summary;
  // Sorted by person, then year, although B stands first in the SSSY file.
  const std::vector<dom::PrimarySectorUsageRow> main{
      {"A", 1.0, 1.0, 2015}, {"A", 3.0, 3.0, 2016}, {"B", 3.0, 4.0, 2015}, {"C", 5.0, 5.0, 2015}};
  EXPECT_EQ(table(out / "core" / "primary_sector_usage.arrow"), main);
  EXPECT_EQ(table(out / "supplemental" / "primary_sector_ssko_usage.arrow"),
            (std::vector<dom::PrimarySectorUsageRow>{{"A", 7.0, 0.0, 2015}}));
  EXPECT_EQ(s.outputs, (std::vector<string>{"primary_sector_usage.arrow", "primary_sector_ssko_usage.arrow"}));
  EXPECT_EQ(s.sysi_person_years_added, 1u);
  // 4 SSSY rows, 2 SYSI rows and 1 SSKO row; the SYSI row that A's SSSY usage displaces still
  // counts as read.
  EXPECT_EQ(s.rows_read, 7u);
  EXPECT_EQ(s.rows_read_sssy, 4u);
  EXPECT_EQ(s.rows_read_ssko, 1u);
  EXPECT_EQ(s.missing_services, 0u);  // ssko counts missing contacts only
  EXPECT_EQ(s.person_year_rows, 4u);
  EXPECT_FALSE(s.ssko_in_usage);
  // Each usage row gives one panel row per measure, 4 x 2 = 8: the contacts come first and the
  // services start at index 4.
  const auto panel = dom::component_panel_rows(s.panel_rows);
  ASSERT_EQ(panel.size(), 8u);
  EXPECT_EQ(panel[0], (dom::ComponentPanelRow{"A", 2015, "primary_sector", "contacts", 1.0}));
  EXPECT_EQ(panel[1], (dom::ComponentPanelRow{"A", 2016, "primary_sector", "contacts", 3.0}));
  EXPECT_EQ(panel[4], (dom::ComponentPanelRow{"A", 2015, "primary_sector", "services", 1.0}));

  // ssko into the main usage, and the proxy with the default weights.
  config.components.primary_sector->ssko_qc_only = false;
  config.components.proxy = study_config::ProxyConfig{};
  config.components.proxy->enabled = true;
  auto with_ssko = costs::build_primary_sector_usage(out, config, nullptr, nullptr);
  ASSERT_TRUE(with_ssko && *with_ssko);
  // SSKO now adds its 7 contacts to A's 1 for 2015, and its blank services add 0, giving 8 and 1.
  EXPECT_EQ(table(out / "core" / "primary_sector_usage.arrow")[0], (dom::PrimarySectorUsageRow{"A", 8.0, 1.0, 2015}));
  const auto rows = dom::component_panel_rows((*with_ssko)->panel_rows);
  // 8 usage rows and 8 proxy rows. The proxy rows start at index 8 and come in pairs per usage
  // row, so B, third in the table, starts at 8 + 2 x 2 = 12. A's 8 contacts and 1 service make 8 +
  // 0.5 = 8.5: a service weighs half a contact.
  ASSERT_EQ(rows.size(), 16u);
  // Per row: proxy_index, then proxy_cost; B (3 contacts, 4 services) gives 5.0.
  EXPECT_EQ(rows[8], (dom::ComponentPanelRow{"A", 2015, "proxy_primary_sector", "proxy_index", 8.5}));
  EXPECT_EQ(rows[9], (dom::ComponentPanelRow{"A", 2015, "proxy_primary_sector", "proxy_cost", 8.5}));
  EXPECT_EQ(rows[12], (dom::ComponentPanelRow{"B", 2015, "proxy_primary_sector", "proxy_index", 5.0}));
}

TEST(PrimarySectorStep, TablesWithoutMainUsageAreWrittenWithoutRows) {
  const auto dir = scratch_dir("primary_sector_step_empty");
  write_text(dir / "SSKO2015.csv", "PNR,AFRPER,KONTAKTAGG\nA,201501,7\n");
  write_text(dir / "SSSY2030.csv", "PNR,AFRPER,KONTAKT,YDLANT\nA,203001,7,1\n");
  const auto out = dir / "out";
  // Blank paths stand for sources that are not given. SSKO alone feeds just its own table, because
  // ssko_qc_only is true here, yet the main table is still written, without rows.
  auto only_ssko =
      costs::build_primary_sector_usage(out, config_for(dir, " ", string(" "), string("SSKO*.csv")), nullptr, nullptr);
  ASSERT_TRUE(only_ssko && *only_ssko);
  EXPECT_EQ((*only_ssko)->outputs,
            (std::vector<string>{"primary_sector_usage.arrow", "primary_sector_ssko_usage.arrow"}));
  EXPECT_TRUE(table(out / "core" / "primary_sector_usage.arrow").empty());
  EXPECT_EQ(table(out / "supplemental" / "primary_sector_ssko_usage.arrow").size(), 1u);
  EXPECT_TRUE((*only_ssko)->panel_rows.empty());

  // An earlier run's table is replaced by one without rows.
  auto outside = config_for(dir, "SSSY*.csv", nullopt, string("SSKO*.csv"));
  outside.study.data_end_year = 2014;  // the file-year window drops every file
  // This run must share the output directory with the one above, whose SSKO table holds one row:
  // only then does an empty table show that it was rewritten.
  auto none = costs::build_primary_sector_usage(out, outside, nullptr, nullptr);
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->person_year_rows, 0u);
  EXPECT_TRUE(table(out / "supplemental" / "primary_sector_ssko_usage.arrow").empty());
  // Clearing the directory here lets the last check show that neither the run without a section
  // nor the failing run creates it again.
  std::filesystem::remove_all(out);

  study_config::PipelineConfig absent;
  auto no_section = costs::build_primary_sector_usage(out, absent, nullptr, nullptr);
  // A config without the section is a success holding no summary, so the result and the optional
  // inside it are checked separately.
  ASSERT_TRUE(no_section);
  EXPECT_FALSE(*no_section);

  write_text(dir / "SSSY2015.csv", "PNR,AFRPER,KONTAKT\nA,2015,x\n");
  auto failed =
      costs::build_primary_sector_usage(out, config_for(dir, "SSSY2015.csv", nullopt, nullopt), nullptr, nullptr);
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix: the step, the file and the kind of error are fixed,
  // the reader's own words after them are not.
  EXPECT_EQ(failed.error().to_string().rfind(
                "failed to read primary sector: " + (dir / "SSSY2015.csv").string() + ": csv read error: ", 0),
            0u)
      << failed.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(PrimarySectorStep, AnUnmatchedSourceIsSkippedAndEmptyFilesAreNamed) {
  const auto dir = scratch_dir("primary_sector_step_unmatched");
  write_text(dir / "SSSY2015.csv", "PNR,AFRPER,KONTAKT,YDLANT\nA,201503,3,4\n");
  write_text(dir / "SSKO2015.csv", "PNR,AFRPER,KONTAKTAGG\n");
  const auto out = dir / "out";
  {
    // A source whose path names no file is skipped, never "ok"; a file without records is named.
    ingest_flow_testing::CapturedLog log("warn");
    auto built = costs::build_primary_sector_usage(
        out, config_for(dir, "SSSY*.csv", string("NO_SYSI*.csv"), string("SSKO*.csv")), nullptr, nullptr);
    ASSERT_TRUE(built && *built) << (built ? "" : built.error().to_string());
    // Each entry holds source, key, count and file. For a source without files the count is 0 and
    // the last field holds the word skipped; for the empty file it holds the path.
    EXPECT_EQ((*built)->file_counts,
              (cohort_builder_common::InputFileCounts{{"sysi", "status", 0, "skipped"},
                                                      {"ssko", "empty_file", 1, (dir / "SSKO2015.csv").string()}}));
    EXPECT_EQ(log.lines(), (std::vector<string>{" WARN sysi path NO_SYSI*.csv matches no file; sysi is skipped",
                                                " WARN ssko file " + (dir / "SSKO2015.csv").string() +
                                                    " has no records and is read as empty (empty_file)"}));
    EXPECT_EQ(table(out / "core" / "primary_sector_usage.arrow").size(), 1u);
  }
  // A file of zero bytes is no register file: the step fails naming it.
  write_text(dir / "SYSI2015.csv", "");
  auto failed = costs::build_primary_sector_usage(out, config_for(dir, "SSSY*.csv", string("SYSI*.csv"), nullopt),
                                                  nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find((dir / "SYSI2015.csv").string() + ": the file is empty (0 bytes)"),
            string::npos)
      << failed.error().to_string();
}
