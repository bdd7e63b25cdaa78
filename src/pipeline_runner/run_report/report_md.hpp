#pragma once
// "exports/report.md": the Markdown run report of one stage. The report step fills a
// ReportMdRequest from what the stage did (each section present only when its step ran) and
// calls write_report_md; the writer reads the run's own output files back (run_summary.hpp),
// appends the run-derived STROBE section and writes the text whole through a temporary file that
// is renamed over the old report.
#include "pipeline_runner/run_report/run_summary.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pipeline_runner::run_report {

// What the stage tells the report, section by section; counts are the stage's in-memory figures.
struct ReportMdRequest {
  std::string study_name;
  std::string source_mode = "build";  // "build" or "files"
  std::string profile_id = "default";

  struct Population {
    std::vector<std::uint64_t> unique_persons;  // one entry per population table
  };
  struct Rows {
    std::uint64_t rows = 0;
  };
  struct Scd {
    std::uint64_t people = 0;
    std::uint64_t diagnoses = 0;
  };
  struct Cohort {
    std::uint64_t rows = 0;  // rows of "cohort_table.csv"
    std::uint64_t eligible_rows = 0;
  };
  struct Censoring {
    std::uint64_t total = 0;
    std::uint64_t eligible = 0;
    std::uint64_t death = 0;
    std::uint64_t emigration = 0;
  };
  struct Analysis {
    std::uint64_t dataset_rows = 0;
    std::uint64_t component_rows = 0;
    std::uint64_t matched_component_rows = 0;
    std::uint64_t missing_context = 0;
    std::uint64_t missing_cohort = 0;
    std::uint64_t skipped_follow_up = 0;
  };
  struct Models {
    std::uint64_t model_ready_rows = 0;
  };
  struct ModelFit {
    std::uint64_t input_rows = 0;
    std::uint64_t rows_used = 0;
    std::uint64_t rows_skipped = 0;
    std::uint64_t feature_count = 0;
    std::vector<std::string> notes;           // as written while preparing and fitting the models
    std::optional<std::string> failure_note;  // "model fitting failed: {error}" when the fit failed
  };
  struct HospitalDrugs {
    std::uint64_t total_records = 0;
    std::uint64_t missing_person_id = 0;
    std::uint64_t missing_dates = 0;
    std::uint64_t person_years = 0;
  };
  struct Vnds {
    std::uint64_t missing_event_date = 0;
    std::uint64_t missing_event_code = 0;
    std::uint64_t multiple_emigrations = 0;
    std::uint64_t reentries = 0;
  };
  struct Dod {
    std::uint64_t total_deaths = 0;
    std::uint64_t total_cause_rows = 0;
  };
  struct Lpr {
    std::uint64_t missing_dates = 0;
    std::uint64_t overlap_pairs = 0;
    std::uint64_t unknown_patient_type = 0;
  };

  std::optional<Population> population;
  std::optional<Rows> cohort_base;
  std::optional<Scd> scd;
  std::optional<Rows> cohort_analysis;
  std::optional<Cohort> cohort;
  std::optional<Censoring> censoring;
  std::optional<Analysis> analysis;
  std::optional<Models> models;
  std::optional<ModelFit> model_fit;
  std::optional<Rows> descriptive;
  std::optional<Rows> qc;
  std::optional<HospitalDrugs> hospital_drugs;
  std::optional<Vnds> vnds;
  std::optional<Dod> dod;
  std::optional<Lpr> lpr;
  // This run's files as its request lists them (written or resumed this run), bare names or
  // placed paths: the descriptive plots line names only a plot among them, never one an earlier
  // run left in the folder.
  std::vector<std::string> outputs;
};

// One product of the hospital-drug product summary, highest total cost first.
struct HospitalDrugProductSummary {
  std::string product_code;
  std::optional<std::string> atc;
  std::optional<std::string> name;
  double total_cost = 0.0;
  double share_of_total = 0.0;  // a fraction of the grand total
  std::uint64_t dispenses = 0;
};

struct HospitalDrugAtcSummary {
  std::string atc_code;
  double total_cost = 0.0;
  double share_of_total = 0.0;
  std::uint64_t dispenses = 0;
};

// The report text before the blank-line pass; also what write_report_md writes, normalised.
// Fails when "model_fit_components.csv" exists but does not read, or when the configuration file
// changed during the run.
std::expected<std::string, study_config::RegisterLoadError> build_report_md(
    const std::filesystem::path& output_dir, const ReportMdRequest& request,
    const std::optional<std::vector<HospitalDrugProductSummary>>& top_products,
    const std::optional<std::vector<HospitalDrugAtcSummary>>& top_atc_codes);

// Builds the report and writes it to exports/report.md below output_dir (replacing an earlier
// report only once the new one is complete). Errors name the file and what failed.
std::expected<void, study_config::RegisterLoadError> write_report_md(
    const std::filesystem::path& output_dir, const ReportMdRequest& request,
    const std::optional<std::vector<HospitalDrugProductSummary>>& top_products,
    const std::optional<std::vector<HospitalDrugAtcSummary>>& top_atc_codes);

// Runs of blank lines after a table row become one empty line (none at the end); fenced blocks
// and all other lines are kept as they are.
std::string normalize_report_blank_lines(std::string_view text);

}  // namespace pipeline_runner::run_report
