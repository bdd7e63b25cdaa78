// The cost-component loader: which sources run and for whom, the order of the panel rows, the
// hospital-drug rows it lays down itself, the tables every running source rewrites, an earlier
// run's tables of a source that does not run now removed, and a resumed run that gives the same
// panel as a fresh one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "ingest_flow/costs/component_loader.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace dom = cohort_builder_domain;
using ingest_flow::CostComponentResults;
using std::string;

// A small delivery: prescriptions for A and B, hospital drugs for A (3 dispensings in 2019 priced
// 10.5, 20 and none) and B, primary-sector use for A and C (A, B, C: 0101010001, ...02, ...03).
fs::path write_delivery(const string& name) {
  // The dates and amounts are chosen so that the panel checks below can be worked out by hand.
  // Changing a row here shifts the expected row counts, indexes and sums in several tests.
  const fs::path dir = scratch_dir(name);
  write_text(dir / "LMDB2019.csv",
             "PNR,EKSD,ATC,APK,VOLUME\n0101010001,2019-01-01,N02BE01,1,20\n0101010002,2019-02-01,R03AC02,2,10\n");
  // One of A's three dispensings has a blank price. It still counts as a dispensing but adds
  // nothing to the price sum, so A's 2019 rows are 3 dispensings and 10.5 + 20 = 30.5.
  write_text(dir / "hd.csv",
             "C_ATC,V_CPR,D_ORD_START,AMGROS_ADM_PRIS,C_VARENUMMER\n"
             "L01,0101010001,2019-03-01,10.5,P1\nL01,0101010001,2019-04-01,20,P1\n"
             "L01,0101010001,2019-05-01,,P1\nL01,0101010002,2020-01-01,1,P2\n");
  // The lookup has a row for P1 only, so the dispensing of P2 has no match in it.
  write_text(dir / "lookup.csv", "product_code,atc,name\nP1,L01XC,One\n");
  write_text(dir / "SSSY2019.csv", "PNR,AFRPER,KONTAKT,YDLANT\n0101010001,201903,2,3\n0101010003,201904,1,1\n");
  return dir;
}

// Builds a configuration with all three sources, whose files are those of write_delivery in the
// same directory. An empty `steps` asks for every step, and `lookup = false` leaves the
// hospital-drug lookup path unset. Tests then drop a section or move the output directory on the
// returned copy.
study_config::PipelineConfig config_for(const fs::path& dir, std::vector<string> steps, bool lookup = true) {
  study_config::PipelineConfig c;
  // Both year bounds are cleared so that the 2019 and the 2020 rows of the delivery stay in.
  c.study.data_start_year = std::nullopt;
  c.study.data_end_year = std::nullopt;
  c.pipeline.emplace();
  c.pipeline->steps = std::move(steps);
  c.report.output_dir = (dir / "out").string();
  study_config::PrescriptionComponentConfig rx;
  rx.source_path = (dir / "LMDB*.csv").string();
  rx.source_format = study_config::RegisterSourceFormat::Csv;
  // This one level is why the tests expect lmdb_atc_level1.arrow next to lmdb_usage.arrow.
  rx.atc_levels = {1};
  c.components.prescriptions = rx;
  study_config::HospitalDrugsComponentConfig hd;
  hd.source_path = (dir / "hd.csv").string();
  hd.source_format = study_config::RegisterSourceFormat::Csv;
  if (lookup) hd.lookup_path = (dir / "lookup.csv").string();
  c.components.hospital_drugs = hd;
  study_config::PrimarySectorComponentConfig ps;
  ps.sssy_path = (dir / "SSSY*.csv").string();
  ps.source_format = study_config::RegisterSourceFormat::Csv;
  c.components.primary_sector = ps;
  return c;
}

// A run manifest that marks every step completed with one existing output each.
// A run manifest in which every step completed under `config`.
void mark_all_completed(const fs::path& out, const study_config::PipelineConfig& config) {
  // Each step gets its own config and input digests, computed from the configuration passed in. A
  // later run takes the steps as completed only if its own configuration gives the same digests,
  // so callers pass one built with the same arguments as the run they want resumed.
  string steps;
  for (auto name : ingest_flow::kPipelineStepNames) {
    const string output = "diagnostics/" + string(name) + ".done";
    write_text(out / output, "x");
    steps += (steps.empty() ? "" : ", ");
    steps += "{\"name\": \"" + string(name) + "\", \"status\": \"completed\", \"outputs\": [\"" + output +
             "\"], \"config_sha256\": \"" + ingest_flow::step_config_digest(config, name) +
             "\", \"inputs_sha256\": \"" + ingest_flow::step_inputs_digest(config, name) + "\"}";
  }
  write_text(out / "run_manifest.json", "{\"steps\": [" + steps + "]}");
}

std::expected<CostComponentResults, study_config::RegisterLoadError> load(
    const study_config::PipelineConfig& c, const cohort_builder_common::PersonIdSet* persons = nullptr) {
  // A null `persons` means no restriction to a cohort. That differs from a pointer to an empty
  // set, which leaves no person at all.
  return ingest_flow::load_cost_components(c, c.report.output_dir, persons, nullptr, nullptr);
}

// component/metric of every row, in order, with runs of equal names collapsed.
std::vector<string> component_runs(const dom::ComponentPanel& panel) {
  // Only neighbouring rows are collapsed, so a name comes back when other rows lie between. The
  // LMDB rows are grouped by metric and give one entry per metric, while the hospital-drug rows
  // alternate dispenses and adm_price for each person and year and give each name twice for A and
  // B.
  std::vector<string> out;
  for (const auto& row : panel) {
    const string name = string(row.component) + "/" + string(row.metric);
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

// Returns the rows summed over all batches, or -1 with a recorded failure when the file cannot be
// read. As -1 is no possible count, a missing table cannot pass for an empty one.
std::int64_t table_rows(const fs::path& path) {
  auto file = cohort_builder_ingest::read_arrow_ipc_batches(path);
  EXPECT_TRUE(file) << path;
  if (!file) return -1;
  std::int64_t n = 0;
  for (std::size_t b = 0; b < file->num_batches(); ++b) n += file->read_batch(b)->num_rows;
  return n;
}

}  // namespace

TEST(ComponentLoader, RowsOfEverySourceInTheirOrder) {
  const fs::path dir = write_delivery("components_order");
  auto results = load(config_for(dir, {"components"}));
  ASSERT_TRUE(results) << results.error().to_string();
  // The panel order is not the running order. Hospital drugs run before prescriptions, as the
  // failure test below shows, yet their rows come after the LMDB rows.
  EXPECT_EQ(component_runs(results->component_panel),
            (std::vector<string>{"lmdb/dispenses", "lmdb/packages", "lmdb/volume", "hospital_drugs/dispenses",
                                 "hospital_drugs/adm_price", "hospital_drugs/dispenses", "hospital_drugs/adm_price",
                                 "primary_sector/contacts", "primary_sector/services"}));
  const auto rows = dom::component_panel_rows(results->component_panel);
  // LMDB gives 2 persons x 3 metrics = 6, hospital drugs 2 person-years x 2 metrics = 4, and the
  // primary sector 2 persons (A and C) x 2 metrics = 4.
  ASSERT_EQ(rows.size(), 6u + 4u + 4u);
  // The six LMDB rows take indexes 0 to 5, so index 6 is the first hospital-drug row.
  EXPECT_EQ(rows[6], (dom::ComponentPanelRow{"0101010001", 2019, "hospital_drugs", "dispenses", 3.0}));
  EXPECT_EQ(rows[7], (dom::ComponentPanelRow{"0101010001", 2019, "hospital_drugs", "adm_price", 30.5}));
  EXPECT_EQ(rows[8], (dom::ComponentPanelRow{"0101010002", 2020, "hospital_drugs", "dispenses", 1.0}));

  // Asserted rather than expected, because the lines below dereference these optionals.
  ASSERT_TRUE(results->hospital_drugs && results->prescriptions && results->primary_sector);
  EXPECT_TRUE(results->hospital_drugs->usage_rows.empty());  // handed to the panel
  EXPECT_FALSE(results->hospital_drugs->lookup_rows);        // handed to the lookup table
  ASSERT_TRUE(results->hospital_drug_products && results->hospital_drug_lookup);
  // Two entries although the lookup file has a single row, so the products are not limited to the
  // codes the lookup names.
  EXPECT_EQ(results->hospital_drug_products->size(), 2u);
  EXPECT_TRUE(results->primary_sector->panel_rows.empty());
  const fs::path out = dir / "out";
  for (const char* file : {"core/lmdb_usage.arrow", "core/lmdb_atc_level1.arrow", "core/hospital_drugs_usage.arrow",
                           "core/hospital_drug_products.arrow", "core/hospital_drug_atc.arrow",
                           "diagnostics/hospital_drug_lookup.csv", "core/primary_sector_usage.arrow"}) {
    EXPECT_TRUE(fs::exists(out / file)) << file;
  }
}

TEST(ComponentLoader, NothingRequestedNothingRuns) {
  const fs::path dir = write_delivery("components_gate");
  // The requested step needs none of the cost sources. The loader then succeeds with an empty
  // result instead of failing, even though all three sources are configured.
  auto results = load(config_for(dir, {"vnds"}));
  ASSERT_TRUE(results);
  EXPECT_TRUE(results->component_panel.empty());
  EXPECT_FALSE(results->hospital_drugs || results->prescriptions || results->primary_sector ||
               results->hospital_drug_lookup);
  // Not even the output directory may be created when no source runs.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ComponentLoader, WithoutSectionsOrLookupOnlyWhatIsConfiguredRuns) {
  const fs::path dir = write_delivery("components_sections");
  auto no_lookup = load(config_for(dir, {"components"}, false));
  ASSERT_TRUE(no_lookup);
  // All five lookup results have to be absent together, while the usage table and the panel rows
  // of the same source are still made.
  EXPECT_FALSE(no_lookup->hospital_drug_lookup || no_lookup->hospital_drug_products_table ||
               no_lookup->hospital_drug_atc_table || no_lookup->hospital_drug_products || no_lookup->hospital_drug_atc);
  EXPECT_TRUE(fs::exists(dir / "out/core/hospital_drugs_usage.arrow"));
  EXPECT_FALSE(fs::exists(dir / "out/core/hospital_drug_products.arrow"));
  // Index 3 follows the three LMDB metrics, so this shows that the hospital-drug rows keep their
  // place without a lookup.
  EXPECT_EQ(component_runs(no_lookup->component_panel)[3], "hospital_drugs/dispenses");

  auto config = config_for(dir, {"components"});
  // Removing the section switches the source off although the "components" step is still
  // requested.
  config.components.hospital_drugs.reset();
  auto no_drugs = load(config);
  ASSERT_TRUE(no_drugs);
  EXPECT_FALSE(no_drugs->hospital_drugs || no_drugs->hospital_drug_lookup);
  for (const auto& row : no_drugs->component_panel) EXPECT_NE(row.component, "hospital_drugs");
}

TEST(ComponentLoader, WhoTheSourcesAreRestrictedTo) {
  const fs::path dir = write_delivery("components_flags");
  // The completed manifest gets a directory of its own. The cases that are not resumed keep the
  // default "out" directory, which has no manifest because this test loads nothing.
  const fs::path resumed = dir / "resumed";
  mark_all_completed(resumed, config_for(dir, {}));
  struct Case {
    std::vector<string> steps;
    bool resumed;
    bool cohort_known;
    bool hospital_drugs, prescriptions, primary_sector;
  };
  // Without a cohort set, a source is restricted only if its own step is due to run. All three are
  // due in a fresh full run, one when only "prescriptions" is requested, and none when the
  // manifest shows every step completed. The last three values of a case are the expected answers
  // for hospital drugs, prescriptions and primary sector.
  const Case cases[] = {
      {{}, false, false, true, true, true},
      {{"analysis"}, false, false, false, false, false},
      {{"prescriptions"}, false, false, false, true, false},
      {{}, true, false, false, false, false},
      // A cohort set restricts every source, resumed or not, whatever was requested.
      {{}, true, true, true, true, true},
      {{"analysis"}, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    auto config = config_for(dir, c.steps);
    // The manifest was written under a configuration whose output directory is "out". The resumed
    // cases therefore also need the step digests to be the same when only the output directory
    // differs.
    if (c.resumed) config.report.output_dir = resumed.string();
    const string what = (c.steps.empty() ? string("all") : c.steps.front()) + (c.resumed ? " resumed" : "") +
                        (c.cohort_known ? " with cohort" : "");
    EXPECT_EQ(ingest_flow::restrict_cost_source_to_cohort(config, "hospital_drugs", c.cohort_known), c.hospital_drugs)
        << what;
    EXPECT_EQ(ingest_flow::restrict_cost_source_to_cohort(config, "prescriptions", c.cohort_known), c.prescriptions)
        << what;
    EXPECT_EQ(ingest_flow::restrict_cost_source_to_cohort(config, "primary_sector", c.cohort_known), c.primary_sector)
        << what;
  }
}

TEST(ComponentLoader, AResumedRunGivesTheFreshRunsPanel) {
  const fs::path dir = write_delivery("components_resume");
  // Only A is in the cohort, so a resumed run that ignored the set would bring in rows of B and C
  // and the comparison below would fail.
  const cohort_builder_common::PersonIdSet cohort{"0101010001"};
  auto fresh = load(config_for(dir, {}), &cohort);
  ASSERT_TRUE(fresh);
  for (const auto& row : fresh->component_panel) EXPECT_EQ(row.person_id, "0101010001");

  // Written after the fresh run and into its output directory, so the second load finds both the
  // tables and a manifest whose digests match its own configuration.
  mark_all_completed(dir / "out", config_for(dir, {}));  // components and every source completed
  auto resumed = load(config_for(dir, {}), &cohort);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->component_panel, fresh->component_panel);
  // Two empty panels would also be equal, so the panel must be shown to hold rows.
  EXPECT_FALSE(resumed->component_panel.empty());
}

TEST(ComponentLoader, SourcesWithNoRowsLeftStillRewriteTheirTables) {
  const fs::path dir = write_delivery("components_empty");
  // The first run fills the tables. Without it, a count of zero at the end would not show that old
  // rows had been replaced.
  ASSERT_TRUE(load(config_for(dir, {"components"})));
  const fs::path out = dir / "out";
  ASSERT_GT(table_rows(out / "core/lmdb_usage.arrow"), 0);

  // An empty set is passed by address, which asks for nobody. A null pointer would load everybody.
  const cohort_builder_common::PersonIdSet nobody;
  auto results = load(config_for(dir, {"components"}), &nobody);
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_TRUE(results->component_panel.empty());
  ASSERT_TRUE(results->prescriptions && results->primary_sector && results->hospital_drug_products_table &&
              results->hospital_drug_atc_table);
  // A source left without rows still has to report the files it wrote, as plain names without the
  // "core/" prefix.
  EXPECT_EQ(results->prescriptions->written_files, (std::vector<string>{"lmdb_usage.arrow", "lmdb_atc_level1.arrow"}));
  EXPECT_EQ(results->primary_sector->outputs, std::vector<string>{"primary_sector_usage.arrow"});
  EXPECT_EQ(results->hospital_drug_products_table->outputs, std::vector<string>{"hospital_drug_products.arrow"});
  for (const char* file : {"core/lmdb_usage.arrow", "core/lmdb_atc_level1.arrow", "core/hospital_drugs_usage.arrow",
                           "core/hospital_drug_products.arrow", "core/primary_sector_usage.arrow"}) {
    EXPECT_EQ(table_rows(out / file), 0) << file;
  }
}

TEST(ComponentLoader, TheFirstFailingSourceEndsTheLoader) {
  const fs::path dir = write_delivery("components_fail");
  // Overwrites the valid prescriptions with a file that has no ATC column and a package count that
  // is not a number. The hospital-drug file stays valid, so the loader gets past that source
  // first.
  write_text(dir / "LMDB2019.csv", "PNR,EKSD,APK\n0101010001,2019-01-01,x\n");
  auto failed = load(config_for(dir, {"components"}));
  ASSERT_FALSE(failed);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(failed.error().to_string().rfind("failed to read LMDB CSV: ", 0), 0u) << failed.error().to_string();
  // The hospital-drug tables written before it stay; the primary sector never ran.
  EXPECT_TRUE(fs::exists(dir / "out/core/hospital_drugs_usage.arrow"));
  EXPECT_FALSE(fs::exists(dir / "out/core/primary_sector_usage.arrow"));
}

// A source dropped from the configuration, or no step needing the sources requested: the tables
// an earlier run wrote for it are gone, the other sources' are written again.
TEST(ComponentLoader, AnEarlierRunsTablesOfASourceThatDoesNotRunNowAreRemoved) {
  // Maps each table to the step that produces it. The map serves twice: to write the manifest
  // entries, and to decide which tables should be left after the second run.
  const std::map<string, string> tables = {{"core/lmdb_usage.arrow", "prescriptions"},
                                           {"core/lmdb_atc_level1.arrow", "prescriptions"},
                                           {"core/hospital_drugs_usage.arrow", "hospital_drugs"},
                                           {"core/hospital_drug_products.arrow", "hospital_drugs"},
                                           {"core/hospital_drug_atc.arrow", "hospital_drugs"},
                                           {"diagnostics/hospital_drug_lookup.csv", "hospital_drugs"},
                                           {"core/primary_sector_usage.arrow", "primary_sector"}};
  struct Case {
    string name;
    std::vector<string> steps;
    bool drop_hospital_drugs;
    std::vector<string> kept;  // the steps whose tables are there afterwards
  };
  // Dropping hospital drugs removes four of the seven tables and leaves the two of prescriptions
  // and the one of the primary sector. Requesting only "vnds" removes all seven.
  const Case cases[] = {
      {"hospital drugs dropped", {"components"}, true, {"prescriptions", "primary_sector"}},
      {"no source needed", {"vnds"}, false, {}},
  };
  for (const Case& c : cases) {
    const fs::path dir = write_delivery("components_dropped");
    const fs::path out = dir / "out";
    ASSERT_TRUE(load(config_for(dir, {"components"}))) << c.name;
    string files;
    for (const auto& [path, step] : tables) {
      ASSERT_TRUE(fs::exists(out / path)) << c.name << ": " << path;
      files += (files.empty() ? "" : ", ");
      // The real size and the producing step are recorded, so each entry describes the file as it
      // lies on disk.
      files += "{\"path\": \"" + path + "\", \"size_bytes\": " + std::to_string(fs::file_size(out / path)) +
               ", \"producer_step\": \"" + step + "\"}";
    }
    // The step list is empty, so no step counts as completed and the second run cannot resume
    // anything. Only the file list tells it what the earlier run wrote.
    write_text(out / "run_manifest.json", "{\"steps\": [], \"files\": [" + files + "]}");
    write_text(out / ".varnak_output", "");

    auto config = config_for(dir, c.steps);
    if (c.drop_hospital_drugs) config.components.hospital_drugs.reset();
    ASSERT_TRUE(load(config)) << c.name;
    for (const auto& [path, step] : tables) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), step) != c.kept.end();
      // Checks both directions: a table that should stay but is gone fails just like one that
      // should be gone but is still there.
      EXPECT_EQ(fs::exists(out / path), kept) << c.name << ": " << path;
    }
  }
}
