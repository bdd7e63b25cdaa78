// The analysis dataset files, the model-ready costs with the fitting, and the descriptive tables
// by SCD status, from hand-off tables through the loader to the files.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/person_year_costs.hpp"
#include "cohort_builder_io/wide_arrow_ipc.hpp"
#include "pipeline_runner/analysis_dataset_files.hpp"
#include "pipeline_runner/analysis_descriptive.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/arrow_ipc/testing/table_json.hpp"
#include "platform/csv_rows/read_csv_rows.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/tables.hpp"
#include "support/analysis_handoff.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

using namespace pipeline_runner;
namespace fs = std::filesystem;
namespace dm = cohort_builder_domain;
namespace scd = cohort_builder_domain_scd;
namespace col = platform::columnar;

namespace {

// The fitting's summary as the engine's driver returns it.
struct FitSummary {
  std::vector<std::string> feature_names;
  std::vector<std::string> output_files;
  std::vector<std::string> notes;
  std::uint64_t input_rows = 0;
  std::uint64_t rows_used = 0;
  std::uint64_t rows_skipped = 0;
};

// A replacement for the fitting that records what it is handed, so that tests can check both the
// input and whether it was called at all.
struct FitCalls {
  std::vector<std::pair<std::vector<std::string>, std::size_t>> seen;  // columns and rows of each call
  // The returned function holds a pointer to this object, so the FitCalls must outlive it. The
  // error is copied into it and is returned on every call.
  FitModels<FitSummary> fit(std::optional<RegisterLoadError> fails = std::nullopt) {
    return [this, fails](const PersonYearCostTable& table, const PipelineConfig&,
                         const fs::path&) -> std::expected<std::optional<FitSummary>, RegisterLoadError> {
      // The call is recorded before the failure is returned, so a failing fit still counts as a
      // call.
      seen.emplace_back(table.cost_columns(), table.size());
      if (fails) return std::unexpected(*fails);
      // A successful call reports every row of the table as used and none as skipped.
      return FitSummary{{"intercept"}, {"model_fit_in_sample.csv"}, {"fitted"}, table.size(), table.size(), 0};
    };
  }
};

// ASSERT cannot be used in a function that returns a value. A failed read is therefore recorded
// with EXPECT and an empty table handed back.
col::Table read_arrow(const fs::path& path) {
  auto t = platform::arrow_ipc::read_file(path);
  EXPECT_TRUE(t) << path << (t ? "" : ": " + t.error().message);
  return t ? *t : col::Table{};
}

std::vector<std::string> field_names(const col::Table& t) {
  std::vector<std::string> names;
  for (const auto& f : t.schema->fields) names.push_back(f.name);
  return names;
}

// The column must exist, since the result of the lookup is used without a check. Row numbers start
// again at 0 in each batch, so the values are gathered batch by batch in file order.
std::vector<double> float_column(const col::Table& t, std::string_view name) {
  std::vector<double> values;
  const std::size_t c = *t.schema->find(name);
  for (const auto& b : t.batches) {
    for (std::int64_t r = 0; r < b.num_rows; ++r) values.push_back(b.columns[c].value<double>(r));
  }
  return values;
}

int year_of(dm::Date d) { return int(d.year()); }

// Follows one hand-off through the loader, the dataset and every writer. It then compares the
// files with whole-table writers, with totals computed separately from the hand-off, and with a
// second Arrow reader.
TEST(AnalysisOutputs, FromTheHandOffTablesToEveryFile) {
  const fs::path root = scratch_dir("outputs_all");
  const fs::path in = root / "prematch";
  const fs::path out = root / "analysis";
  const auto handoff = analysis_handoff::make_handoff(400, 21);
  ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(handoff.panel, in / "core/component_panel.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(handoff.cohort, in / "core/cohort_analysis.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow({}, in / "core/residence_periods.arrow"));

  auto inputs = load_analysis_inputs(in);
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  PipelineConfig config;  // follow-up filter on, data_end_year 2024, the default age bands
  // The bootstrap has to be on for the annual rows to carry the confidence bounds that are checked
  // further down.
  config.report.descriptive_bootstrap = study_config::DescriptiveBootstrapConfig{50, 7};
  const auto dataset =
      scd::build_analysis_dataset_with_config(inputs->component_panel, inputs->analysis_cohort_rows, config);
  // These three checks guard the test data itself. Without skipped rows and rows lacking context,
  // the count comparisons below would hold with zeros and prove little.
  ASSERT_GT(dataset.size(), 0u);
  ASSERT_GT(dataset.skipped_follow_up_rows, 0u);
  ASSERT_GT(dataset.missing_context_rows, 0u);

  // The long and wide files.
  auto files = write_analysis_dataset_files(out, dataset);
  ASSERT_TRUE(files) << files.error().to_string();
  ASSERT_TRUE(files->analysis_dataset && files->analysis_dataset_wide);
  // The file name is reported without its folder, although the file itself lies under "core".
  EXPECT_EQ(files->analysis_dataset->written, (WrittenOutputs{{"analysis_dataset.arrow"}, dataset.size()}));
  EXPECT_EQ(files->analysis_dataset->counts,
            (AnalysisDatasetCounts{inputs->component_panel.size(), dataset.matched_component_rows,
                                   dataset.missing_context_rows, 0, dataset.skipped_follow_up_rows}));
  const auto wide_table = scd::build_wide_analysis_rows(dataset);
  EXPECT_EQ(files->analysis_dataset_wide, (WrittenOutputs{{"analysis_dataset_wide.arrow"}, wide_table.size()}));
  // The two datasets go to different folders: the long one to "core", the wide one to
  // "supplemental".
  const fs::path long_path = out / "core/analysis_dataset.arrow";
  const fs::path wide_path = out / "supplemental/analysis_dataset_wide.arrow";

  // The streamed files hold exactly what the whole-table writers write from owned rows: the long
  // one the same values (its dictionaries are the cohort's, not those of the rows as they come),
  // the wide one the same bytes.
  const fs::path check = root / "check";
  ASSERT_TRUE(study_reporting::arrow::write_analysis_dataset_long(dataset.materialize_rows(), check / "long.arrow"));
  EXPECT_EQ(arrow_test::table_json(read_arrow(long_path)), arrow_test::table_json(read_arrow(check / "long.arrow")));
  ASSERT_TRUE(cohort_builder_io::write_wide_cohort_arrow(wide_table, false, check / "wide.arrow"));
  // The texts are compared inside EXPECT_TRUE so that a mismatch does not print two binary files
  // into the test log.
  EXPECT_TRUE(read_text(wide_path) == read_text(check / "wide.arrow"));

  const auto long_table = read_arrow(long_path);
  EXPECT_EQ(long_table.num_rows(), static_cast<std::int64_t>(dataset.size()));
  auto long_names = field_names(long_table);
  ASSERT_EQ(long_names.size(), 48u);
  // Only the two ends of the 48 names are pinned: the group and person columns in front, and the
  // four columns that make up a measurement at the back.
  EXPECT_EQ(std::vector<std::string>(long_names.begin(), long_names.begin() + 5),
            (std::vector<std::string>{"group_id", "exposure_group", "index_person_id", "person_id", "index_date"}));
  EXPECT_EQ(std::vector<std::string>(long_names.end() - 4, long_names.end()),
            (std::vector<std::string>{"component", "metric", "year", "value"}));
  const auto wide = read_arrow(wide_path);
  // Each name is a component and a metric joined by an underscore, as in "lmdb" and "dispenses".
  // They stand in alphabetical order, so the layout does not depend on the order of the panel
  // rows.
  const std::vector<std::string> wide_columns{"hospital_drugs_adm_price",
                                              "hospital_drugs_dispenses",
                                              "lmdb_dispenses",
                                              "lmdb_packages",
                                              "lmdb_volume",
                                              "primary_sector_contacts",
                                              "primary_sector_services",
                                              "proxy_lmdb_proxy_cost",
                                              "proxy_lmdb_proxy_index",
                                              "proxy_lpr_proxy_cost",
                                              "proxy_lpr_proxy_index",
                                              "proxy_primary_sector_proxy_cost",
                                              "proxy_primary_sector_proxy_index"};
  auto wide_names = field_names(wide);
  // The wide table has 28 fixed columns and then one for each of the 13 measures, 41 in all.
  ASSERT_EQ(wide_names.size(), 28u + wide_columns.size());
  EXPECT_EQ(std::vector<std::string>(wide_names.begin() + 28, wide_names.end()), wide_columns);

  // The model-ready costs, handed to the fitting.
  FitCalls calls;
  auto model = write_model_ready_costs_and_fit<FitSummary>(config, out, dataset, calls.fit());
  ASSERT_TRUE(model) << model.error().to_string();
  // Of the 13 measures only these four are costs: their metrics are "adm_price" and "proxy_cost".
  // Counts, volumes and the proxy indexes stay out of the model table.
  const std::vector<std::string> cost_columns{"hospital_drugs_adm_price", "proxy_lmdb_proxy_cost",
                                              "proxy_lpr_proxy_cost", "proxy_primary_sector_proxy_cost"};
  // The fitting runs exactly once and sees the same cost columns and the same number of rows as
  // the file on disk.
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0].first, cost_columns);
  ASSERT_TRUE(model->model_ready_costs && model->model_fit);
  EXPECT_EQ(model->model_ready_costs->files, std::vector<std::string>{"model_ready_costs.arrow"});
  EXPECT_EQ(model->model_ready_costs->rows, calls.seen[0].second);
  EXPECT_EQ(model->model_fit->notes, std::vector<std::string>{"fitted"});
  const auto ready = read_arrow(out / "core/model_ready_costs.arrow");
  auto ready_names = field_names(ready);
  // The same 28 fixed columns come first, then the total at index 28, then the four costs, which
  // makes 33.
  ASSERT_EQ(ready_names.size(), 29u + cost_columns.size());
  EXPECT_EQ(ready_names[28], "total_cost");
  EXPECT_EQ(std::vector<std::string>(ready_names.begin() + 29, ready_names.end()), cost_columns);

  // Coverage and cost validation, through their writers.
  auto coverage = study_reporting::write_component_coverage_csv(out, dataset.coverage);
  // The result has two layers: the outer one tells whether the write succeeded, the inner one
  // whether there was a table to write. Both must be checked before the row count is read.
  ASSERT_TRUE(coverage && *coverage);
  // Coverage has one row for each of the 13 measures, while the cost validation below has one for
  // each of the four cost measures.
  EXPECT_EQ((*coverage)->rows, 13u);
  auto validation = study_reporting::write_cost_validation_csv(out, scd::build_cost_validation(dataset));
  ASSERT_TRUE(validation && *validation);
  EXPECT_EQ((*validation)->rows, 4u);
  const std::string validation_text = read_text(out / "diagnostics/cost_validation.csv");
  EXPECT_EQ(validation_text.substr(0, validation_text.find('\n')),
            "component,metric,total_rows,nonzero_rows,zero_rows,mean_value,min_value,max_value,zero_share");

  // The six descriptive tables, in writing order, under "exports".
  auto descriptive = write_descriptive_tables_by_scd(config, out, dataset);
  ASSERT_TRUE(descriptive) << descriptive.error().to_string();
  ASSERT_TRUE(*descriptive);
  // Unlike the dataset files, these are reported with their folder in front.
  EXPECT_EQ((*descriptive)->files,
            (std::vector<std::string>{
                "exports/descriptive_annual_by_scd.csv", "exports/descriptive_component_by_scd.csv",
                "exports/descriptive_ageband_by_scd.csv", "exports/descriptive_gap_by_scd.csv",
                "exports/descriptive_annual_sex_by_scd.csv", "exports/descriptive_component_gap_by_scd.csv"}));
  EXPECT_EQ(read_text(out / "exports/descriptive_annual_by_scd.csv").substr(0, 20), "cohort_type,year,gro");
  auto annual = platform::csv_rows::read_report_rows_strict<dm::DescriptiveAnnualRow>(
      out / "exports/descriptive_annual_by_scd.csv");
  ASSERT_TRUE(annual);
  ASSERT_FALSE(annual->empty());
  // Both bounds must be present in every annual row, including rows for years without costs.
  for (const auto& r : *annual) EXPECT_TRUE(r.mean_cost_ci_low && r.mean_cost_ci_high);

  // Totals recomputed from the hand-off tables alone. Cost values here are multiples of 0.25,
  // so every sum is exact whatever the order of the additions.
  std::map<std::string, const dm::AnalysisCohortRow*> child;
  // The map points into the hand-off's cohort, which is constant and outlives it. If a person
  // occurred twice, the later row would be the one found.
  for (const auto& r : handoff.cohort) child[r.person_id] = &r;
  std::map<std::pair<std::string, int>, double> full;  // (cohort type + group, year)
  double analysis_total = 0.0;
  for (const auto& p : dm::component_panel_rows(handoff.panel)) {
    // Only these two metrics are money. Adding counts or indexes would spoil the totals.
    if (p.metric != "proxy_cost" && p.metric != "adm_price") continue;
    auto it = child.find(p.person_id);
    // Panel rows of persons outside the cohort add to neither pass.
    if (it == child.end()) continue;
    const dm::AnalysisCohortRow& c = *it->second;
    // An unknown case status counts as "non_scd", so each cohort member falls into one of the two
    // groups.
    const std::string group = c.scd_is_case.value_or(false) ? "scd" : "non_scd";
    // The "full" pass takes costs from any year, before the index year and after the exit as well.
    full[{"full/" + group, p.year}] += p.value;
    const int entry = year_of(c.index_date);
    // Someone without a censoring date is followed to 2024, the configured end of the data.
    const int exit = c.censor_date ? year_of(*c.censor_date) : 2024;
    // Both end years count. With an index date in 2015 and censoring in 2018, costs of 2015 and
    // 2018 enter the analysis pass, while those of 2014 and 2019 stay in "full" alone.
    if (entry <= p.year && p.year <= exit) {
      full[{"analysis/" + group, p.year}] += p.value;
      analysis_total += p.value;
    }
  }
  // Every year at risk (index year to exit, within the years of some cost measure's rows) is a
  // person-year of both passes, with 0 where it has no costs.
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> ranges;
  for (const auto& p : dm::component_panel_rows(handoff.panel)) {
    if (!scd::is_cost_metric(p.metric)) continue;
    // The first row of a measure opens its range with a single year and later rows widen it. Years
    // 2016, 2014 and 2017 give 2014 to 2017.
    auto [it, fresh] = ranges.try_emplace({p.component, p.metric}, p.year, p.year);
    it->second = {std::min(it->second.first, p.year), std::max(it->second.second, p.year)};
  }
  std::set<int> cost_years;
  // The ranges are filled in and then united. A measure seen in 2014 and 2017 contributes 2015 and
  // 2016 too, but a year that lies between the ranges of two measures and inside neither is left
  // out.
  for (const auto& [measure, range] : ranges) {
    for (int y = range.first; y <= range.second; ++y) cost_years.insert(y);
  }
  for (const auto& r : handoff.cohort) {
    const dm::AnalysisCohortRow& c = *child.at(r.person_id);
    const std::string group = c.scd_is_case.value_or(false) ? "scd" : "non_scd";
    const int exit = c.censor_date ? year_of(*c.censor_date) : 2024;
    for (int y = year_of(r.index_date); y <= exit; ++y) {
      if (!cost_years.contains(y)) continue;
      // Adding zero creates the entry when it is missing and leaves an existing sum alone. The
      // entries are needed because the maps are compared as a whole, and the written table has
      // rows for years without costs.
      full[{"full/" + group, y}] += 0.0;
      full[{"analysis/" + group, y}] += 0.0;
    }
  }
  std::map<std::pair<std::string, int>, double> written;
  for (const auto& r : *annual) written[{r.cohort_type + "/" + r.group, r.year}] = r.total_cost;
  // Equality of the maps also catches a group or year that is present on one side only, not just a
  // wrong total.
  EXPECT_EQ(written, full);
  double ready_total = 0.0;
  for (double v : float_column(ready, "total_cost")) ready_total += v;
  // The model table holds costs within follow-up only, so its sum matches the analysis pass and
  // not the full one.
  EXPECT_EQ(ready_total, analysis_total);

  // apache-arrow reads all three files as our reader does, every text column dictionary-encoded
  // with Int32 indices (25 in the long table, 13 in the wide ones).
  const std::vector<fs::path> arrow_files{long_path, wide_path, out / "core/model_ready_costs.arrow"};
  // The counts stand in the same order as the paths above, since one index serves both.
  const std::size_t encoded[] = {25, 13, 13};
  const auto dumps = arrow_js::dump(arrow_files);
  for (std::size_t f = 0; f < arrow_files.size(); ++f) {
    SCOPED_TRACE(arrow_files[f].string());
    const auto ours = read_arrow(arrow_files[f]);
    EXPECT_EQ(arrow_js::as_table_json(dumps[f]), arrow_test::table_json(ours));
    std::size_t dictionaries = 0;
    for (std::size_t c = 0; c < ours.schema->fields.size(); ++c) {
      const auto& field = dumps[f]["schema"][c];
      const bool text = ours.schema->fields[c].type == col::DataType::utf8();
      // This works in both directions: text columns must be dictionary-encoded and the others must
      // not be.
      EXPECT_EQ(field["dictionary"].get<bool>(), text) << field["name"];
      if (!text) continue;
      ++dictionaries;
      EXPECT_EQ(field["index"]["bitWidth"], 32);
      // Checked batch by batch, because a column's encoding is a property of the data in each
      // batch as read here.
      for (const auto& batch : ours.batches) EXPECT_TRUE(batch.columns[c].is_dictionary()) << field["name"];
    }
    EXPECT_EQ(dictionaries, encoded[f]);
  }
}

// Two inputs that leave something out: first no analysis rows at all, then rows without any costs.
// The output folder and the call record are shared, so the last checks also cover the first half.
TEST(AnalysisOutputs, NoRowsOrNoCostRows) {
  const fs::path out = scratch_dir("outputs_none");
  const auto handoff = analysis_handoff::make_handoff(20, 2);
  FitCalls calls;
  PipelineConfig config;

  // No analysis rows: nothing written, nothing fitted.
  const dm::ComponentPanel empty;
  const auto none = scd::build_analysis_dataset_with_config(empty, handoff.cohort, config);
  auto files = write_analysis_dataset_files(out, none);
  ASSERT_TRUE(files);
  // A default value has neither file set, which means that the writer succeeded without writing
  // anything.
  EXPECT_EQ(*files, AnalysisDatasetFiles{});
  auto model = write_model_ready_costs_and_fit<FitSummary>(config, out, none, calls.fit());
  ASSERT_TRUE(model);
  EXPECT_FALSE(model->model_ready_costs || model->model_fit);
  auto descriptive = write_descriptive_tables_by_scd(config, out, none);
  ASSERT_TRUE(descriptive);
  // Having nothing to describe is a success with an absent result, not an error.
  EXPECT_FALSE(*descriptive);
  EXPECT_TRUE(calls.seen.empty());
  // The folders are absent too, so they are created only when a file is about to go into them.
  EXPECT_FALSE(fs::exists(out / "core"));
  EXPECT_FALSE(fs::exists(out / "exports"));

  // Use measures only: both dataset files, no model-ready table and no fitting.
  dm::ComponentPanel counts;
  // Each cohort member gets one row in the index year. That year lies within follow-up, so the
  // rows pass the filter and the dataset is not empty.
  for (const auto& c : handoff.cohort) counts.push(c.person_id, year_of(c.index_date), "lmdb", "dispenses", 2.0);
  const auto counted = scd::build_analysis_dataset_with_config(counts, handoff.cohort, config);
  files = write_analysis_dataset_files(out, counted);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->analysis_dataset && files->analysis_dataset_wide);
  model = write_model_ready_costs_and_fit<FitSummary>(config, out, counted, calls.fit());
  ASSERT_TRUE(model);
  // Without a cost column there is no model table, and without a model table the fitting has no
  // input.
  EXPECT_FALSE(model->model_ready_costs || model->model_fit);
  EXPECT_TRUE(calls.seen.empty());
  // By now "core" exists because of the long dataset, so the check has to name the file.
  EXPECT_FALSE(fs::exists(out / "core/model_ready_costs.arrow"));
}

TEST(AnalysisOutputs, AFailedFitIsAWarningAndANote) {
  // The capture must exist before the call whose log it is to hold.
  LogCapture capture;
  const fs::path out = scratch_dir("outputs_fit_fails");
  const auto handoff = analysis_handoff::make_handoff(50, 5);
  PipelineConfig config;
  const auto dataset = scd::build_analysis_dataset_with_config(handoff.panel, handoff.cohort, config);
  FitCalls calls;
  auto model = write_model_ready_costs_and_fit<FitSummary>(
      config, out, dataset, calls.fit(RegisterLoadError::model_fit("model comparison failed: no candidate converged")));
  // The step as a whole succeeds although the fit failed, and the summary is present, so a report
  // can tell a failed fit from one that never ran.
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_TRUE(model->model_ready_costs && model->model_fit);
  const std::uint64_t rows = model->model_ready_costs->rows;
  // The model table is written before the fitting starts, so it survives the failure.
  EXPECT_TRUE(fs::exists(out / "core/model_ready_costs.arrow"));
  EXPECT_TRUE(model->model_fit->output_files.empty());
  EXPECT_TRUE(model->model_fit->feature_names.empty());
  EXPECT_EQ(model->model_fit->notes,
            std::vector<std::string>{"model fitting failed: model comparison failed: no candidate converged"});
  // A failed fit counts all its input rows as skipped and none as used, which keeps used and
  // skipped adding up to the input.
  EXPECT_EQ(std::tie(model->model_fit->input_rows, model->model_fit->rows_used, model->model_fit->rows_skipped),
            std::make_tuple(rows, std::uint64_t{0}, rows));
  // The whole captured text is compared, so this warning must be the only thing logged.
  EXPECT_EQ(capture.text(),
            "T  WARN Model fitting failed; continuing without model-fit artifacts: model comparison failed: no "
            "candidate converged\n");
}

// Only a model that cannot be fitted is a warning: a model table that cannot be written, a stop
// signal or any other failure of the fitting fails the step with its own text, and logs nothing.
TEST(AnalysisOutputs, AFittingFailureOtherThanTheFitFailsTheStep) {
  const auto handoff = analysis_handoff::make_handoff(50, 5);
  PipelineConfig config;
  const auto dataset = scd::build_analysis_dataset_with_config(handoff.panel, handoff.cohort, config);
  // The kind of the error decides, not its wording: the last entry speaks of convergence like a
  // failed fit, but it is a configuration error and must stop the step.
  const RegisterLoadError failures[] = {
      RegisterLoadError::on_file(platform::files::FileOperation::write, "out/diagnostics/model_fit_calibration.csv",
                                 std::make_error_code(std::errc::is_a_directory)),
      RegisterLoadError::io_other("failed to write out/diagnostics/model_mtp_summary.csv: No space left on device"),
      RegisterLoadError::interrupted(15),
      RegisterLoadError::invalid_config("models", "no candidate converged"),
  };
  for (const RegisterLoadError& failure : failures) {
    SCOPED_TRACE(failure.to_string());
    LogCapture capture;
    FitCalls calls;
    auto model = write_model_ready_costs_and_fit<FitSummary>(config, scratch_dir("outputs_fit_write_fails"), dataset,
                                                             calls.fit(failure));
    ASSERT_FALSE(model);
    // The error passes through unchanged, with the same kind and the same text and nothing put in
    // front.
    EXPECT_EQ(model.error().kind(), failure.kind());
    EXPECT_EQ(model.error().to_string(), failure.to_string());
    EXPECT_EQ(capture.text(), "");
  }
}

// Runs the writer three times on tables built once, changing the configuration between the runs.
// The settings carry over from one part to the next, so the order matters.
TEST(AnalysisOutputs, DescriptiveFilesFollowFormatsVariantAndFailures) {
  const auto handoff = analysis_handoff::make_handoff(80, 8);
  PipelineConfig config;
  const auto dataset = scd::build_analysis_dataset_with_config(handoff.panel, handoff.cohort, config);
  const auto tables = scd::build_descriptive_tables_with_config(dataset, config);

  // Markdown only: no file, the rows still counted.
  const fs::path md = scratch_dir("descriptive_md");
  config.report.formats = {study_config::ReportFormat::Md};
  auto counted = write_descriptive_tables(config, md, tables);
  ASSERT_TRUE(counted && *counted);
  EXPECT_TRUE((*counted)->files.empty());
  // The row count comes from the tables in memory and so does not depend on which formats are
  // asked for.
  EXPECT_EQ((*counted)->rows, tables.total_rows());
  EXPECT_FALSE(fs::exists(md / "exports"));

  // A variant other than "default": a sub-folder of "exports"; an empty table gets no file except
  // the annual one.
  config.report.formats = {study_config::ReportFormat::Csv};
  // The analysis section is optional, so it is filled with its defaults before one field is
  // changed. The tariff profile "high" then gives the folder "tariff_high".
  config.analysis = study_config::analysis_config_default();
  config.analysis->tariff_profile = "high";
  const fs::path variant = scratch_dir("descriptive_variant");
  scd::DescriptiveTables only_gaps;
  // Five of the six tables stay empty. The annual file is expected all the same, next to the one
  // for the filled table.
  only_gaps.gap = tables.gap;
  auto gaps = write_descriptive_tables(config, variant, only_gaps);
  ASSERT_TRUE(gaps && *gaps);
  EXPECT_EQ((*gaps)->files, (std::vector<std::string>{"exports/tariff_high/descriptive_annual_by_scd.csv",
                                                      "exports/tariff_high/descriptive_gap_by_scd.csv"}));
  EXPECT_EQ(read_text(variant / "exports/tariff_high/descriptive_annual_by_scd.csv"), "");  // no rows, no header

  // A table that cannot be written stops the step; the tables before it stay.
  config.analysis.reset();
  const fs::path failing = scratch_dir("descriptive_failing");
  // A folder placed where the third file belongs makes that write fail, after two tables are done
  // and with three to go.
  fs::create_directories(failing / "exports/descriptive_ageband_by_scd.csv");
  auto failed = write_descriptive_tables(config, failing, tables);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind(
                "failed to write " + (failing / "exports/descriptive_ageband_by_scd.csv").string() + ": ", 0),
            0u)
      << failed.error().to_string();
  // Files written before the failure are not removed, and the fourth table is never started.
  EXPECT_TRUE(fs::exists(failing / "exports/descriptive_annual_by_scd.csv"));
  EXPECT_TRUE(fs::exists(failing / "exports/descriptive_component_by_scd.csv"));
  EXPECT_FALSE(fs::exists(failing / "exports/descriptive_gap_by_scd.csv"));
}

TEST(AnalysisOutputs, AFailedWriteIsAnIoError) {
  const fs::path out = scratch_dir("outputs_unwritable");
  // A plain file named "core" prevents the folder of that name from being created, so anything
  // meant to go below it fails.
  write_text(out / "core", "a file where the folder belongs");
  const auto handoff = analysis_handoff::make_handoff(10, 4);
  const auto dataset = scd::build_analysis_dataset_with_config(handoff.panel, handoff.cohort, PipelineConfig{});
  auto files = write_analysis_dataset_files(out, dataset);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), RegisterLoadError::Kind::Io);
  // The message names the table that was to be written, not the folder that stood in the way.
  EXPECT_TRUE(
      files.error().to_string().starts_with("failed to write " + (out / "core/analysis_dataset.arrow").string()))
      << files.error().to_string();
  EXPECT_FALSE(fs::exists(out / "supplemental"));  // the wide file is not attempted
  FitCalls calls;
  // The model table belongs under "core" too, so it meets the same obstacle.
  auto model = write_model_ready_costs_and_fit<FitSummary>(PipelineConfig{}, out, dataset, calls.fit());
  ASSERT_FALSE(model);
  EXPECT_TRUE(calls.seen.empty());  // no fitting after a failed write
}

}  // namespace
