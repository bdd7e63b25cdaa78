// The tables that count person-years, audited as one cross-classification of those person-years:
// each fact a reader of the release has about them, on a stage where it alone gives a count back,
// and the further cell the audit masks.
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "pipeline_runner/release/screening.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "pipeline_runner/validation.hpp"
#include "stage_support.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

using stage_test::kAnnualHead;
using stage_test::kCalibrationHead;
using stage_test::kComponentHead;
using stage_test::kQcHead;

const std::string kCoverageHead = "component,metric,expected_person_years,observed_person_years,coverage_rate\n";

// An annual row whose costs are `mean` a person-year.
std::string annual(const char* cohort, int year, const char* group, int persons, double mean, int with_cost) {
  return fmt::format("{},{},{},{},{},{},{},{},{},0.5,,,,,{},{}\n", cohort, year, group, persons, persons,
                     mean * persons, mean, mean, mean, with_cost, std::string_view(cohort) == "full" ? "0" : "");
}

std::string calibration(const char* model, const char* type, const char* subgroup, int n, double mean) {
  return fmt::format("{},{},{},{},{},{},{},0.5\n", model, type, subgroup, n, mean, mean * 1.01, mean * 0.2);
}

using stage_test::expect_nothing_given_back;
using stage_test::screen_stage;
using stage_test::Screened;

bool has(const std::string& copy, const std::string& text) { return copy.find(text) != std::string::npos; }

}  // namespace

// The counts the tables imply, found from what they count: the full cohort less the analysis
// cohort, the rest of a breakdown the calibration lists, and a source's person-years less the
// analysis cohort's; a table whose counts do not fit (model rows that are not the analysis
// cohort's person-years) is kept apart.
TEST(PersonYearCross, FindsTheCountsTheTablesImply) {
  const fs::path out = scratch_dir("person_year_cross");
  write_text(out / "exports/descriptive_annual_by_scd.csv",
             kAnnualHead + annual("full", 2020, "non_scd", 400, 10, 300) + annual("full", 2020, "scd", 100, 500, 90) +
                 annual("analysis", 2020, "non_scd", 400, 10, 300) + annual("analysis", 2020, "scd", 97, 500, 88));
  write_text(out / "diagnostics/model_fit_calibration.csv",
             kCalibrationHead + calibration("m", "overall", "all", 497, 100) +
                 calibration("m", "exposure", "exposed", 97, 400) + calibration("m", "exposure", "unexposed", 400, 10) +
                 calibration("m", "age_band", "0-4", 300, 90) + calibration("m", "age_band", "5-9", 195, 110));
  write_text(out / "diagnostics/component_coverage.csv", kCoverageHead + "hospital_drugs,adm_price,497,30,0.06\n");
  write_text(out / "diagnostics/qc_summary.csv", kQcHead + "hospital_drugs,person_years,33.0,\n");
  std::vector<std::unique_ptr<DeclaredScreen>> screens;
  std::vector<PersonYearTable> tables;
  for (const char* file : {"exports/descriptive_annual_by_scd.csv", "diagnostics/model_fit_calibration.csv",
                           "diagnostics/component_coverage.csv", "diagnostics/qc_summary.csv"}) {
    auto screen = stage_test::declared_screen_of(out / file);
    ASSERT_TRUE(screen) << file;
    screens.push_back(std::move(screen));
  }
  const std::string names[] = {"descriptive_annual_by_scd.csv", "model_fit_calibration.csv", "component_coverage.csv",
                               "qc_summary.csv"};
  for (std::size_t k = 0; k < screens.size(); ++k) tables.push_back({names[k], screens[k].get()});

  const PersonYearCross cross = person_year_cross(tables, 5);
  EXPECT_TRUE(cross.apart.empty());
  std::vector<std::pair<std::string_view, double>> implied;
  for (const auto& i : cross.implied) implied.emplace_back(i.route, i.value);
  std::ranges::sort(implied);
  // Full less analysis (3 SCD persons), the calibration's age bands' rest (2 rows), the QC
  // summary's person-years less the coverage's (3).
  const std::vector<std::pair<std::string_view, double>> expected = {
      {kRouteNarrower, 3}, {kRouteRest, 2}, {kRouteRest, 3}};
  EXPECT_EQ(implied, expected);
  ASSERT_EQ(cross.small_rests.size(), 1u);
  EXPECT_EQ(cross.small_rests[0].listed.size(), 2u);

  // Model rows that are not the analysis cohort's person-years: the calibration stands apart.
  write_text(out / "diagnostics/model_fit_calibration.csv", kCalibrationHead +
                                                                calibration("m", "overall", "all", 520, 100) +
                                                                calibration("m", "exposure", "exposed", 120, 400) +
                                                                calibration("m", "exposure", "unexposed", 400, 10));
  const auto other = stage_test::declared_screen_of(out / "diagnostics/model_fit_calibration.csv");
  ASSERT_TRUE(other);
  tables[1].screen = other.get();
  const PersonYearCross apart = person_year_cross(tables, 5);
  EXPECT_EQ(apart.apart, std::vector<std::size_t>{1});
}

// The tables of a run fit the cross the audit reads them as: every relation it adds holds on their
// own numbers, so no table is left apart, on the counts' side or the costs', and every cost figure
// is related to the others. Each fixture holds the tables the cross reads of the analysis stage of
// `run-all config/demo.toml` on a delivery of the generator in SAS7BDAT: 2,000 persons of seed
// 8604, 5,000 of seed 10, 800 of seed 93029, 500 of seed 93001 (at a threshold of 8). There the
// floating-point simplex once found no costs to meet the component table's figures (seed 8604), or
// the age-band table's, scaled and unscaled (seed 10), which exact arithmetic meets; and the
// hospital drugs' expected person-years left out the analysis cohort's 2014, a year without
// hospital-drug data, which every other component counts (seed 93029).
TEST(PersonYearCross, ARunsOwnTablesFitTheCross) {
  for (const char* delivery : {"seed_8604", "seed_10", "seed_93029", "seed_93001"}) {
    SCOPED_TRACE(delivery);
    const fs::path dir = fs::path(VARNAK_SOURCE_DIR) / "src/pipeline_runner/tests/fixtures/person_years" / delivery;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::ranges::sort(files);
    std::vector<std::unique_ptr<DeclaredScreen>> screens;
    std::vector<std::string> names;
    for (const fs::path& file : files) {
      screens.push_back(stage_test::declared_screen_of(file));
      ASSERT_TRUE(screens.back()) << file;
      names.push_back(file.filename().string());
    }
    std::vector<PersonYearTable> tables;
    for (std::size_t t = 0; t < screens.size(); ++t) tables.push_back({names[t], screens[t].get()});
    ASSERT_EQ(tables.size(), 12u);

    const PersonYearCross cross = person_year_cross(tables, 5);
    // No table apart, and no group of counts either (a table with other groups that fit keeps them).
    EXPECT_TRUE(cross.apart.empty());
    for (const PersonYearRef& m : cross.misfits) {
      ADD_FAILURE() << names[m.table] << " record " << screens[m.table]->position(m.cell).record << " does not fit";
    }
    EXPECT_TRUE(cross.money.apart.empty());
    EXPECT_TRUE(cross.money.misfits.empty());
    EXPECT_TRUE(cross.money.unsolved.empty());
    std::set<PersonYearRef> related;
    for (const auto& f : cross.money.figures) related.insert(f.at);
    std::map<std::string, std::size_t> unrelated;
    for (std::size_t t = 0; t < tables.size(); ++t) {
      for (std::size_t cell : screens[t]->cost_figure_cells()) {
        if (!related.contains({t, cell})) ++unrelated[names[t]];
      }
    }
    EXPECT_TRUE(unrelated.empty()) << fmt::format("{}", fmt::join(unrelated, ", "));
  }
}

// Figures a true model cannot fail to fit, which a faulty one does not: the cost table goes to
// review whole, naming the figure its fit failed at, counts are judged without the cross, and the
// log says that the audit's model does not fit the run's figures, naming the table and record.
// (The SCD group's components here add up to more than its annual total, as a component outside
// that total would; the calibration's model rows are more than the analysis cohort's person-years.)
TEST(PersonYearCross, TablesThatDoNotFitAreNamedAsAFaultOfTheModel) {
  const auto annual_row = [](const char* group, int persons, double total, int with_cost) {
    return fmt::format("analysis,2020,{},{},{},{},{},{},{},{},,,,,{},\n", group, persons, persons, total,
                       total / persons, total / persons, total / persons, total / 14000.0, with_cost);
  };
  const std::string annual_rows =
      kAnnualHead + annual_row("non_scd", 400, 4000, 300) + annual_row("scd", 20, 10000, 20);
  const auto component = [](const char* group, const char* name, double total, double group_total, int persons,
                            int with_cost) {
    return fmt::format("analysis,2020,{},{},{},{},{},{},\n", group, name, total, total / group_total, total / persons,
                       with_cost);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t table;  // the one that does not fit, of `files`
    std::string warning;
    std::string reason;  // that sends it to review; none for counts
  };
  const std::vector<Case> cases = {
      {"costs",
       {{"exports/descriptive_annual_by_scd.csv", annual_rows},
        {"exports/descriptive_component_by_scd.csv", kComponentHead +
                                                         component("non_scd", "hospital_drugs", 1000, 4000, 400, 30) +
                                                         component("non_scd", "proxy_lpr", 3000, 4000, 400, 300) +
                                                         component("scd", "hospital_drugs", 9000, 10000, 20, 20) +
                                                         component("scd", "proxy_lpr", 2000, 10000, 20, 20)}},
       1,
       "(column 'total_cost', record 4): its costs do not fit the other tables'; its cost figures are not released",
       std::string(kReasonCostUnrelated) + " (column 'total_cost', record 4: its costs do not fit the other tables')"},
      {"counts",
       {{"exports/descriptive_annual_by_scd.csv", annual_rows},
        {"diagnostics/model_fit_calibration.csv", kCalibrationHead + calibration("m", "overall", "all", 520, 30) +
                                                      calibration("m", "exposure", "exposed", 120, 500) +
                                                      calibration("m", "exposure", "unexposed", 400, 10)}},
       1,
       "(column 'n', record 1): its counts do not fit the other tables'; they are judged without them",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = scratch_dir(std::string("person_year_misfit_") + c.name);
    LogCapture log;
    const Screened s = screen_stage(out, c.files);
    const std::string path = (out / c.files[c.table].first).lexically_normal().string();
    EXPECT_EQ(log.text(),
              "T  WARN The release audit's model does not fit the run's figures: " + path + " " + c.warning + "\n");
    if (c.reason.empty()) {
      EXPECT_TRUE(s.at_risk[c.table].empty()) << fmt::format("{}", fmt::join(s.at_risk[c.table], "\n"));
    } else {
      EXPECT_NE(std::ranges::find(s.at_risk[c.table], c.reason), s.at_risk[c.table].end())
          << fmt::format("{}", fmt::join(s.at_risk[c.table], "\n"));
    }
  }
}

// Each fact on a stage where it alone gives a count back: the further cells the audit masks, and
// nothing of 1 to the threshold left to work out.
TEST(PersonYearCross, EachFactOfTheReaderIsAudited) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Groups of (file, text): of each group, at least one ready copy holds its text.
    std::vector<std::vector<std::pair<std::size_t, std::string>>> masked;
  };
  const std::vector<Case> cases = {
      {"the full cohort less the analysis cohort counts the persons outside the analysis",
       {{"exports/descriptive_annual_by_scd.csv",
         kAnnualHead + annual("full", 2020, "non_scd", 400, 10, 300) + annual("full", 2020, "scd", 100, 500, 90) +
             annual("analysis", 2020, "non_scd", 400, 10, 300) + annual("analysis", 2020, "scd", 97, 500, 88)}},
       {{{0, "full,2020,scd,***,***,***,***,***"}, {0, "analysis,2020,scd,***,***,***,***,***"}}}},
      // The calibration lists the age bands 0-4 and 5-9 under the overall row: 1 model row in no
      // listed band. One band's count goes (in both models), and the smallest band's cost figures.
      {"the rest of a listed breakdown is a count",
       {{"diagnostics/model_fit_calibration.csv",
         kCalibrationHead + calibration("m", "overall", "all", 120, 100) + calibration("m", "age_band", "0-4", 80, 90) +
             calibration("m", "age_band", "5-9", 39, 120) + calibration("n", "overall", "all", 120, 100) +
             calibration("n", "age_band", "0-4", 80, 90) + calibration("n", "age_band", "5-9", 39, 120)}},
       {{{0, "m,age_band,5-9,***,***,***,***,***"}}, {{0, "n,age_band,5-9,***,***,***,***,***"}}}},
      // The calibration's unexposed rows are the analysis cohort's non-SCD person-years: less the
      // two years shown they give the masked third (3) back.
      {"the models' rows are the analysis cohort's person-years",
       {{"exports/descriptive_annual_by_scd.csv",
         kAnnualHead + annual("full", 2014, "non_scd", 50, 10, 40) + annual("full", 2015, "non_scd", 3, 10, 3) +
             annual("full", 2016, "non_scd", 60, 10, 50) + annual("analysis", 2014, "non_scd", 50, 10, 40) +
             annual("analysis", 2015, "non_scd", 3, 10, 3) + annual("analysis", 2016, "non_scd", 60, 10, 50)},
        {"diagnostics/model_fit_calibration.csv", kCalibrationHead + calibration("m", "overall", "all", 113, 10) +
                                                      calibration("m", "exposure", "unexposed", 113, 10)}},
       {{{0, "full,2014,non_scd,***"},
         {0, "full,2016,non_scd,***"},
         {0, "analysis,2014,non_scd,***"},
         {0, "analysis,2016,non_scd,***"},
         {1, "m,exposure,unexposed,***"}}}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Screened s = screen_stage(scratch_dir(fmt::format("person_year_fact_{}", k)), c.files);
    for (const auto& group : c.masked) {
      EXPECT_TRUE(std::ranges::any_of(group, [&](const auto& g) { return has(s.copies[g.first], g.second); }))
          << group.front().second << "\n"
          << s.copies[group.front().first];
    }
    EXPECT_FALSE(s.audited.empty());
    expect_nothing_given_back(s.audited);
  }
}

// The full cohort's SCD persons of 2021 less the analysis cohort's are 1: one of the two counts is
// masked. The component table's total and mean over either count give it back (2633888.75 /
// 13302.47 = 198), so wherever the annual table masks a count, the means over it go too.
TEST(PersonYearCross, APrintedTotalAndItsMeanGiveTheCount) {
  const Screened s = screen_stage(
      scratch_dir("person_year_total_and_mean"),
      {{"exports/descriptive_annual_by_scd.csv",
        kAnnualHead + annual("full", 2021, "non_scd", 500, 10, 400) + annual("full", 2021, "scd", 199, 13300, 190) +
            annual("analysis", 2021, "non_scd", 500, 10, 400) + annual("analysis", 2021, "scd", 198, 13300, 189)},
       {"exports/descriptive_component_by_scd.csv",
        kComponentHead + "full,2021,scd,hospital_drugs,2646588.75,1.0,13299.44,151,1\n"
                         "full,2021,non_scd,hospital_drugs,5000.0,1.0,10.0,300,0\n"
                         "analysis,2021,scd,hospital_drugs,2633888.75,1.0,13302.47,150,\n"
                         "analysis,2021,non_scd,hospital_drugs,5000.0,1.0,10.0,300,\n"}});
  std::size_t masked = 0;
  for (const char* cohort : {"full", "analysis"}) {
    if (!has(s.copies[0], fmt::format("{},2021,scd,***", cohort))) continue;
    ++masked;
    // Its component row: the total or the mean masked.
    const std::string prefix = fmt::format("{},2021,scd,hospital_drugs,", cohort);
    const std::size_t at = s.copies[1].find(prefix);
    ASSERT_NE(at, std::string::npos) << s.copies[1];
    const std::string line = s.copies[1].substr(at, s.copies[1].find('\n', at) - at);
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t comma = line.find(',', from);
      fields.push_back(line.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    ASSERT_GE(fields.size(), 7u) << line;
    EXPECT_TRUE(fields[4] == "***" || fields[6] == "***") << line;
  }
  EXPECT_EQ(masked, 1u) << s.copies[0];
  expect_nothing_given_back(s.audited);
}

// The prematch stage released its QC summary with 451 hospital-drug person-years; the analysis
// cohort's are 450: the one person-year outside the analysis comes back unless this stage masks
// its own count, since the other stage's copy shows its count whatever this stage does.
TEST(PersonYearCross, TheOtherStagesCopiesAreTakenAsShown) {
  const fs::path root = scratch_dir("person_year_other_stage");
  const std::string qc = kQcHead + "hospital_drugs,records,900.0,\nhospital_drugs,person_years,451.0,\n";
  const ReleasedTable released[] = {stage_test::released_prematch_table(root, "diagnostics/qc_summary.csv", qc)};
  const Screened s = screen_stage(
      root / "analysis",
      {{"diagnostics/component_coverage.csv",
        kCoverageHead + "hospital_drugs,adm_price,9000,450,0.05\nhospital_drugs,dispenses,9000,450,0.05\n"},
       {"diagnostics/qc_summary.csv", qc}},
      released);
  EXPECT_TRUE(has(s.copies[0], "hospital_drugs,adm_price,9000,***")) << s.copies[0];
  EXPECT_TRUE(has(s.copies[0], "hospital_drugs,dispenses,9000,***")) << s.copies[0];
  expect_nothing_given_back(s.audited);

  // Without the other stage's copy this stage masks its own QC count instead: the cheaper place.
  const Screened alone = screen_stage(
      root / "analysis_alone",
      {{"diagnostics/component_coverage.csv",
        kCoverageHead + "hospital_drugs,adm_price,9000,450,0.05\nhospital_drugs,dispenses,9000,450,0.05\n"},
       {"diagnostics/qc_summary.csv", qc}});
  EXPECT_TRUE(has(alone.copies[1], "hospital_drugs,person_years,***")) << alone.copies[1];
  expect_nothing_given_back(alone.audited);
}

// The same tables, named in another order (a file system lists them as it likes), give the same
// masking and the same ranges.
TEST(PersonYearCross, TheOrderTablesAreFoundInChangesNothing) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"exports/descriptive_annual_by_scd.csv",
       kAnnualHead + annual("full", 2014, "non_scd", 50, 10, 40) + annual("full", 2015, "non_scd", 3, 10, 3) +
           annual("full", 2016, "non_scd", 62, 10, 50) + annual("analysis", 2014, "non_scd", 50, 10, 40) +
           annual("analysis", 2015, "non_scd", 3, 10, 3) + annual("analysis", 2016, "non_scd", 60, 10, 50)},
      {"diagnostics/model_fit_calibration.csv", kCalibrationHead + calibration("m", "overall", "all", 113, 10) +
                                                    calibration("m", "exposure", "unexposed", 113, 10) +
                                                    calibration("m", "age_band", "0-4", 80, 9) +
                                                    calibration("m", "age_band", "5-9", 31, 12)},
      {"diagnostics/component_coverage.csv", kCoverageHead + "hospital_drugs,adm_price,113,20,0.18\n"},
  };
  std::vector<std::pair<std::string, std::string>> reversed(files.rbegin(), files.rend());
  const Screened a = screen_stage(scratch_dir("person_year_order_a"), files);
  const Screened b = screen_stage(scratch_dir("person_year_order_b"), reversed);
  for (std::size_t k = 0; k < files.size(); ++k) EXPECT_EQ(a.copies[k], b.copies[files.size() - 1 - k]) << k;
  ASSERT_EQ(a.audited.size(), b.audited.size());
  for (std::size_t k = 0; k < a.audited.size(); ++k) {
    EXPECT_EQ(a.audited[k].file.filename(), b.audited[k].file.filename());
    EXPECT_EQ(a.audited[k].record, b.audited[k].record);
    EXPECT_EQ(a.audited[k].column, b.audited[k].column);
    EXPECT_EQ(a.audited[k].low, b.audited[k].low);
    EXPECT_EQ(a.audited[k].high, b.audited[k].high);
  }
}

// A file drawn from the unmasked tables goes to review under whatever name the settings give it;
// the same file not drawn from them is judged by its kind.
TEST(ReleaseScreening, PlotsGoToReviewUnderAnyName) {
  const fs::path out = scratch_dir("plots_any_name");
  for (const char* name : {"exports/plots.pdf", "exports/plots.png", "analysis.log"}) {
    write_text(out / name, "%PDF-1.7 drawn from the tables\n");
    const fs::path drawn[] = {out / name};
    const ExportCheckRecord plot =
        classify_export_file(out / name, out, study_config::DstExportConfig{}, nullptr, drawn);
    EXPECT_EQ(plot.status, ExportStatus::review) << name;
    EXPECT_NE(std::ranges::find(plot.reasons, std::string(kReasonPlots)), plot.reasons.end()) << name;
    const ExportCheckRecord other = classify_export_file(out / name, out, study_config::DstExportConfig{});
    EXPECT_EQ(std::ranges::find(other.reasons, std::string(kReasonPlots)), other.reasons.end()) << name;
  }
  // Screened as a stage: no copy in ready, a copy in review.
  ScreeningContext context;
  context.drawn_from_tables = {out / "exports/plots.pdf"};
  const fs::path stage[] = {out};
  auto s = screen_export_stage_outputs(out, stage, out / "diagnostics/dst_export_check.csv",
                                       study_config::DstExportConfig{}, context);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(fs::exists(out / "handoff/dst/ready/exports__plots.pdf"));
  EXPECT_TRUE(fs::exists(out / "handoff/dst/review/exports__plots.pdf"));
}

TEST(Validation, DifferingSmallCellThresholdsAreNamed) {
  study_config::PipelineConfig config;
  EXPECT_FALSE(small_cell_thresholds_warning(config));
  config.analysis = study_config::analysis_config_default();
  EXPECT_FALSE(small_cell_thresholds_warning(config));
  config.analysis->disclosure_min_cell = 5;
  EXPECT_FALSE(small_cell_thresholds_warning(config));
  config.analysis->disclosure_min_cell = 10;
  const auto warning = small_cell_thresholds_warning(config);
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("analysis.disclosure_min_cell = 10"), std::string::npos) << *warning;
  EXPECT_NE(warning->find("report.dst_export.min_cell_count = 5"), std::string::npos) << *warning;
  // Only the release's key set: the disclosure report still judges by its default of 5, which
  // differs as much as a value written out.
  for (const bool section : {false, true}) {
    study_config::PipelineConfig release_only;
    if (section) release_only.analysis = study_config::analysis_config_default();
    release_only.report.dst_export.min_cell_count = 8;
    const auto differ = small_cell_thresholds_warning(release_only);
    ASSERT_TRUE(differ) << section;
    EXPECT_NE(differ->find("analysis.disclosure_min_cell = 5"), std::string::npos) << *differ;
    EXPECT_NE(differ->find("report.dst_export.min_cell_count = 8"), std::string::npos) << *differ;
  }
}
