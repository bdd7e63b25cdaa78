// The cohort step at national scale: a synthetic cohort base of N children (one snapshot each),
// SCD results for 4 % of them, a component panel of eight yearly measures per child over eight
// years, and deaths and emigrations for 1 % each; then derive_cohort_inputs, timed, with the
// peak resident memory after each part.
//   cohort_step_bench DIR [persons=1000000]
// With --prematch it runs the step of a real prematch run again instead: the configuration's
// output folder must hold that run's tables; the component panel is read back from
// "core/component_panel.arrow", migrations and deaths are read again, and the step's three
// tables are rewritten in place (equal inputs give the same files as the run wrote).
//   cohort_step_bench --prematch CONFIG   (run from the folder the configuration's paths start from)
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ingest_flow/cohort/cohort_inputs.hpp"
#include "ingest_flow/population/cohort_base_readers.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "study_config/loader.hpp"
#include "study_config/resolved_config.hpp"
#include "study_reporting/arrow/cohort_base.hpp"
#include "study_reporting/arrow/tables.hpp"

#include "../support/process_stats.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using bench_support::Clock;
using Step = bench_support::StepTimer;
using bench_support::peak_rss_gb;

// Distinct indexes give distinct ids: i = 3 gives 1000000021. The ids stay ten digits wide up to
// an index of about 1.28 billion, and main uses indexes up to three times the person count.
std::string pnr(std::size_t i) { return fmt::format("{:010}", 1000000000ull + i * 7); }

// Reads everything derive_cohort_inputs needs into one PrematchStepResults, then times that call
// alone. Each failure prints its message and returns 1 before the next stage starts.
int run_on_prematch_output(const char* config_path) {
  Step step;
  auto loaded = study_config::load_pipeline_config(config_path);
  if (!loaded) {
    fmt::print(stderr, "{}\n", loaded.error().to_string());
    return 1;
  }
  const study_config::PipelineConfig config = study_config::resolve_pipeline_config(*loaded);
  const fs::path dir = config.report.output_dir;
  ingest_flow::PrematchStepResults results;
  {
    // Only the panel is moved out. The block then ends the life of the other loaded tables, so
    // they are not held while the cohort step runs.
    auto inputs = pipeline_runner::load_analysis_inputs(dir);
    if (!inputs) {
      fmt::print(stderr, "{}\n", inputs.error().to_string());
      return 1;
    }
    results.components.component_panel = std::move(inputs->component_panel);
  }
  auto persons = ingest_flow::load_cohort_base_person_ids(dir);
  // Two checks, because a successful read can still hold nothing. Only after both is &**persons
  // below a valid pointer.
  if (!persons || !*persons) {
    fmt::print(stderr, "no readable cohort base in {}\n", dir.string());
    return 1;
  }
  auto vnds = ingest_flow::vital::run_vnds_step(config, dir, &**persons);
  auto dod = ingest_flow::vital::run_dod_step(config, dir, &**persons);
  if (!vnds || !dod) {
    // When both reads failed, only the vnds error is printed.
    fmt::print(stderr, "{}\n", (!vnds ? vnds.error() : dod.error()).to_string());
    return 1;
  }
  results.vnds = std::move(*vnds);
  results.dod = std::move(*dod);
  step.done("inputs read", fmt::format("{} panel rows", results.components.component_panel.size()));
  // Taken after the inputs are read, so the difference printed below covers only
  // derive_cohort_inputs.
  const double cpu0 = bench_support::cpu_seconds();
  auto out = ingest_flow::cohort::derive_cohort_inputs(config, dir, results);
  if (!out) {
    fmt::print(stderr, "{}\n", out.error().to_string());
    return 1;
  }
  step.done("derive_cohort_inputs", fmt::format("{} analysis rows, {:.1f} s processor time", out->analysis_rows.size(),
                                                bench_support::cpu_seconds() - cpu0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: cohort_step_bench DIR [persons] | cohort_step_bench --prematch CONFIG\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "--prematch") {
    if (argc < 3) return 2;
    return run_on_prematch_output(argv[2]);
  }
  const fs::path dir = argv[1];
  const std::size_t persons = argc > 2 ? std::stoull(argv[2]) : 1000000;
  Step step;

  {
    // The later call is handed the folder and not these rows, so the table has to be written and
    // finished under dir first.
    auto writer = study_reporting::arrow::open_cohort_base_writer(dir / "core/cohort_base.arrow", 65536);
    if (!writer) return 1;
    // One row object serves the whole loop; every field set below is overwritten for each child,
    // so nothing carries over from the one before.
    study_reporting::arrow::CohortBaseRow row;
    for (std::size_t i = 0; i < persons; ++i) {
      row.person_id = pnr(i);
      row.reference_date = 2019y / December / 31;
      // Births run from 2014-01-01 to 2019-06-23 (offset 1999) and then repeat, so every child is
      // born before the reference date.
      row.birth_date = year_month_day{sys_days(2014y / January / 1) + days(static_cast<int>(i % 2000))};
      row.sex = static_cast<int>(i % 2) + 1;
      // A municipality is not tied to one region: i = 0 and i = 98 both give municipality 101, but
      // regions 1081 and 1084.
      row.municipality = fmt::format("{}", 101 + i % 98);
      row.region = fmt::format("{}", 1081 + i % 5);
      // Children 0 and 1 share a family, 2 and 3 the next, and so on.
      row.family_id = fmt::format("F{:09}", i / 2);
      // Mothers take the indexes from persons and fathers those from 2 * persons, so no parent id
      // equals a child id or another parent's id.
      row.mother_id = pnr(persons + i);
      row.father_id = pnr(2 * persons + i);
      row.family_type = static_cast<int>(i % 4) + 1;
      if (!study_reporting::arrow::push_cohort_base_row(*writer, row)) return 1;
    }
    if (!study_reporting::arrow::finish_cohort_base_writer(std::move(*writer))) return 1;
  }
  {
    std::vector<cohort_builder_domain::ScdResultRow> scd;
    // Every 25th child is the 4 %: 40,000 rows for a million persons.
    for (std::size_t i = 0; i < persons; i += 25) {
      auto& r = scd.emplace_back();
      r.person_id = pnr(i);
      r.is_scd = true;
      // Keeps the date after birth, because both offsets come from the same i. For i = 25 it falls
      // 1096 days after birth, and for i = 1025 it falls 96 days after; no other gap occurs.
      r.first_scd_date = year_month_day{sys_days(2017y / January / 1) + days(static_cast<int>(i % 1000))};
      r.first_scd_chapter = "Chapter IV";
      r.disease_categories = {{"metabolic", true}};
    }
    if (!study_reporting::arrow::write_scd_results_arrow(scd, dir / "core/scd_results.arrow")) return 1;
  }
  ingest_flow::PrematchStepResults results;
  auto& panel = results.components.component_panel;
  // Eight years times eight measures is 64 rows per child, so 64 million for a million. Change the
  // factors together with the loops below.
  panel.reserve(persons * 8 * 8);
  for (std::size_t i = 0; i < persons; ++i) {
    const std::string id = pnr(i);
    // Rows are pushed child by child and year by year. Each child gets all eight years, including
    // those before its birth.
    for (int year = 2014; year <= 2021; ++year) {
      panel.push(id, year, "proxy_lpr", "proxy_index", 1.5);
      panel.push(id, year, "proxy_lpr", "contacts", 2.0);
      panel.push(id, year, "proxy_lpr", "bed_days", 1.0);
      panel.push(id, year, "lmdb", "dispenses", 3.0);
      panel.push(id, year, "proxy_lmdb", "proxy_index", 0.5);
      panel.push(id, year, "primary_sector", "contacts", 4.0);
      panel.push(id, year, "primary_sector", "services", 6.0);
      panel.push(id, year, "proxy_primary_sector", "proxy_index", 0.7);
    }
  }
  // Both members must be given a value before the loops below reach through them with ->.
  results.dod.emplace();
  results.vnds.emplace();
  // The starts 3 and 5 with a step of 100 keep the groups apart: no child both dies and emigrates,
  // and neither start falls on a multiple of 25, so none of them has an SCD row.
  for (std::size_t i = 3; i < persons; i += 100) results.dod->death_dates.emplace(pnr(i), 2020y / May / 5);
  for (std::size_t i = 5; i < persons; i += 100) {
    cohort_builder_domain::VndsRecord e;
    e.person_id = pnr(i);
    // Must be one of the emigration_codes set in the configuration below.
    e.event_code = "U";
    e.event_date = 2020y / June / 6;
    results.vnds->migration_events[e.person_id].push_back(e);
  }
  step.done("inputs written and built", fmt::format("{} persons, {} panel rows", persons, panel.size()));

  // Built in memory rather than loaded, so settings not assigned here keep their defaults. No
  // record above carries the immigration code.
  study_config::PipelineConfig config;
  config.report.output_dir = dir.string();
  config.cohort.vnds.emplace();
  config.cohort.vnds->immigration_codes = {"I"};
  config.cohort.vnds->emigration_codes = {"U"};
  auto out = ingest_flow::cohort::derive_cohort_inputs(config, dir, results);
  if (!out) {
    fmt::print(stderr, "{}\n", out.error().to_string());
    return 1;
  }
  step.done("derive_cohort_inputs", fmt::format("{} analysis rows", out->analysis_rows.size()));
  return 0;
}
