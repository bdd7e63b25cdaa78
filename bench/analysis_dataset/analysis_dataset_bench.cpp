// The analysis dataset at national scale, in two separate processes so that the second one's
// peak memory is the analysis alone:
//   analysis_dataset_bench write DIR [persons=1000000] [seed=1]
//     writes DIR/core/component_panel.arrow and DIR/core/cohort_analysis.arrow (the synthetic
//     hand-off of tests/support/analysis_handoff.hpp);
//   analysis_dataset_bench run DIR OUT [bootstrap_iterations=0]
//     loads them, builds the dataset, writes the long, wide and model-ready tables, coverage,
//     cost validation and the six descriptive tables under OUT, and prints each step's time and
//     the peak resident memory after it.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/descriptive_tables.hpp"
#include "pipeline_runner/analysis_dataset_files.hpp"
#include "pipeline_runner/analysis_descriptive.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "study_reporting/csv/tables.hpp"
#include "support/analysis_handoff.hpp"

namespace fs = std::filesystem;
namespace scd = cohort_builder_domain_scd;
namespace pr = pipeline_runner;

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's figure is the highest resident size since the process started, so it never falls. A
// step that needs less than an earlier one prints the earlier peak again; only a rise can be put
// down to the step just finished. For example, 2,097,152 kB prints as 2.00.
double peak_gb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / (1024.0 * 1024.0);  // kB to GB
}

// A stopwatch for consecutive steps. The clock starts when the object is made, and each done()
// prints the time since then or since the previous done(), so all work between two calls is
// counted to the later one.
struct Step {
  Clock::time_point started = Clock::now();
  void done(const char* what, const std::string& detail = "") {
    const double s = std::chrono::duration<double>(Clock::now() - started).count();
    fmt::print("{:<34} {:>8.2f} s   peak RSS {:>6.2f} GB   {}\n", what, s, peak_gb(), detail);
    // Flushed so that a finished step shows at once, even when output goes to a pipe and the next
    // step runs long.
    std::fflush(stdout);
    // Restarted last, so the time spent printing is not charged to the next step.
    started = Clock::now();
  }
};

// The fitting is not part of this program: it only sees the table.
struct NoFit {
  // The lambda in run() fills this struct by position, so the order of the fields matters.
  std::vector<std::string> notes;
  std::uint64_t input_rows = 0, rows_used = 0, rows_skipped = 0;
};

// Returns 1 so that a caller can print and leave in one statement; main passes that value on as
// the exit code. Wrong usage gives 2 instead.
int fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  return 1;
}

// Both tables are generated in memory before the first is written, so the peak printed here
// includes the generator. The first failed write ends the function, and the other table is then
// not written.
int write_handoff(const fs::path& dir, std::uint32_t persons, std::uint64_t seed) {
  Step step;
  const auto h = analysis_handoff::make_handoff(persons, seed);
  step.done("generate", fmt::format("{} persons, {} panel rows", h.cohort.size(), h.panel.size()));
  if (auto r = study_reporting::arrow::write_component_panel_arrow(h.panel, dir / "core/component_panel.arrow"); !r)
    return fail(r.error().message);
  if (auto r = study_reporting::arrow::write_cohort_analysis_arrow(h.cohort, dir / "core/cohort_analysis.arrow"); !r)
    return fail(r.error().message);
  step.done("write hand-off tables");
  return 0;
}

// Each step stops the run on its first error, and files written by earlier steps stay under out.
// The loaded inputs and the dataset live until the function returns, so the later peaks include
// them both.
int run(const fs::path& dir, const fs::path& out, std::uint64_t bootstrap) {
  // Kept apart from the Step's own clock, which restarts at every done(); the total line needs the
  // start of the whole run.
  const auto started = Clock::now();
  Step step;
  auto inputs = pr::load_analysis_inputs(dir);
  if (!inputs) return fail(inputs.error().to_string());
  step.done("load hand-off tables", fmt::format("{} panel rows, {} cohort rows", inputs->component_panel.size(),
                                                inputs->analysis_cohort_rows.size()));

  study_config::PipelineConfig config;
  // With 0 the setting keeps its default from PipelineConfig. The second value is a constant, so
  // runs with the same count get the same configuration.
  if (bootstrap > 0) config.report.descriptive_bootstrap = study_config::DescriptiveBootstrapConfig{bootstrap, 2024};
  const auto dataset =
      scd::build_analysis_dataset_with_config(inputs->component_panel, inputs->analysis_cohort_rows, config);
  step.done("build analysis dataset",
            fmt::format("{} rows, {} skipped by follow-up", dataset.size(), dataset.skipped_follow_up_rows));

  auto files = pr::write_analysis_dataset_files(out, dataset);
  if (!files) return fail(files.error().to_string());
  step.done("write long and wide files", fmt::format("{} wide rows", files->analysis_dataset_wide->rows));

  // Stands in for the fitting step that write_model_ready_costs_and_fit takes as an argument. It
  // reports every row as used and none as skipped: a table of 500 rows gives 500, 500 and 0. The
  // step's time is thus that of the table and not of any model.
  const pr::FitModels<NoFit> no_fit =
      [](const pr::PersonYearCostTable& t, const pr::PipelineConfig&,
         const fs::path&) -> std::expected<std::optional<NoFit>, pr::RegisterLoadError> {
    return NoFit{{}, t.size(), t.size(), 0};
  };
  auto model = pr::write_model_ready_costs_and_fit<NoFit>(config, out, dataset, no_fit);
  if (!model) return fail(model.error().to_string());
  step.done("model-ready costs", fmt::format("{} rows", model->model_ready_costs->rows));

  if (auto r = study_reporting::write_component_coverage_csv(out, dataset.coverage); !r) return fail(r.error().message);
  // The validation is computed inside this call, so its cost counts to the "coverage and cost
  // validation" step.
  if (auto r = study_reporting::write_cost_validation_csv(out, scd::build_cost_validation(dataset)); !r)
    return fail(r.error().message);
  step.done("coverage and cost validation");

  auto descriptive = pr::write_descriptive_tables_by_scd(config, out, dataset);
  if (!descriptive) return fail(descriptive.error().to_string());
  step.done("descriptive tables", fmt::format("{} rows, bootstrap {}", (*descriptive)->rows, bootstrap));
  fmt::print("{:<34} {:>8.2f} s   peak RSS {:>6.2f} GB\n", "total",
             std::chrono::duration<double>(Clock::now() - started).count(), peak_gb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // write needs DIR, while run needs both DIR and OUT. A known mode with too few arguments falls
  // through to the usage text, like an unknown one.
  if (mode == "write" && argc > 2) {
    const auto persons = static_cast<std::uint32_t>(argc > 3 ? std::atoll(argv[3]) : 1'000'000);
    const auto seed = static_cast<std::uint64_t>(argc > 4 ? std::atoll(argv[4]) : 1);
    return write_handoff(argv[2], persons, seed);
  }
  if (mode == "run" && argc > 3) {
    return run(argv[2], argv[3], static_cast<std::uint64_t>(argc > 4 ? std::atoll(argv[4]) : 0));
  }
  fmt::print(stderr,
             "usage: analysis_dataset_bench write DIR [persons] [seed]\n"
             "       analysis_dataset_bench run DIR OUT [bootstrap_iterations]\n");
  return 2;
}
