#include "ingest_flow/pipeline_loader.hpp"

#include "ingest_flow/lpr/unified_lpr.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "ingest_flow/population/cohort_base_readers.hpp"
#include "ingest_flow/scd/scd_step.hpp"
#include "ingest_flow/step_span.hpp"
#include "platform/logging/logging.hpp"

#include <initializer_list>
#include <string_view>

namespace ingest_flow {

namespace {

constexpr std::string_view kTarget = "ingest_flow::pipeline_loader";

template <class T>
using StepResult = std::expected<T, RegisterLoadError>;

void log_skip(std::string_view step) {
  platform::logging::info(kTarget, "Skipping {} step via resume manifest.", step);
}

bool any_requested(const PipelineConfig& config, std::initializer_list<std::string_view> steps) {
  for (std::string_view step : steps) {
    if (step_requested(config, step)) return true;
  }
  return false;
}

// The value, or nothing when no cohort base exists yet (a later step then runs without that
// restriction). A cohort base that exists but cannot be read is an error: taking it for an
// absent one would run the later steps over the whole population.
template <class T>
std::expected<std::optional<T>, RegisterLoadError> present_or_none(CohortBaseRead<T> read) {
  if (!read) return std::unexpected(RegisterLoadError::invalid_path("cohort_base", std::move(read.error())));
  return std::move(*read);
}

}  // namespace

std::expected<PrematchStepResults, RegisterLoadError> run_prematch_steps(const PipelineConfig& config,
                                                                         const std::filesystem::path& output_dir) {
  PrematchStepResults results;
  StepRunPlan plan(config, {}, &results.inputs_read);
  results.resumed_steps = resumable_steps(config);

  // 1. population. Its universe lives only in memory, so a requested cohort_base always runs it.
  std::optional<PersonIdSet> population_universe;
  if (step_requested(config, "population") || step_requested(config, "cohort_base")) {
    const bool population_runs = plan.should_run("population");
    if (population_runs || step_requested(config, "cohort_base")) {
      // A reused step is read again for its universe only: its files stay as recorded.
      const bool write_outputs = population_runs || !step_requested(config, "population");
      auto outcome = run_in_step_span(
          "population", [&] { return run_population_step(config, output_dir, write_outputs); });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      if (*outcome) {
        population_universe = std::exchange((*outcome)->universe, std::nullopt);
        results.population = std::move(**outcome);
      }
    } else {
      log_skip("population");
    }
  }

  // 2. cohort_base; never rerun by a later step's need.
  if (step_requested(config, "cohort_base")) {
    if (plan.should_run("cohort_base")) {
      auto outcome = run_in_step_span("cohort_base", [&] {
        return build_cohort_base(config, output_dir, population_universe ? &*population_universe : nullptr);
      });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      results.cohort_base = std::move(*outcome);
    } else {
      log_skip("cohort_base");
    }
  }
  population_universe.reset();

  // 3. The cohort's persons and birth dates, from this run's cohort base or an earlier one's.
  auto person_ids_read = present_or_none(load_cohort_base_person_ids(output_dir));
  if (!person_ids_read) return std::unexpected(std::move(person_ids_read.error()));
  std::optional<PersonIdSet> cohort_person_ids = std::move(*person_ids_read);
  auto birth_dates_read = present_or_none(load_cohort_base_birth_dates_alt(output_dir));
  if (!birth_dates_read) return std::unexpected(std::move(birth_dates_read.error()));
  std::optional<BirthDateMap> birth_dates = std::move(*birth_dates_read);

  // 4. The unified LPR cache: rebuilt in every run that asks for a step reading it, resumed or not.
  // It lives until the loader returns.
  std::optional<lpr::UnifiedLprCache> lpr_cache;
  if (any_requested(config, {"lpr", "scd", "analysis", "components", "models"})) {
    // The cache reads the LPR files before the lpr and scd steps are decided.
    constexpr std::string_view kLprReaders[] = {"lpr", "scd"};
    results.inputs_read.note_requested(config, kLprReaders);
    auto built = run_in_step_span("lpr_cache", [&] {
      return lpr::build_unified_lpr(config, cohort_person_ids ? &*cohort_person_ids : nullptr,
                                    birth_dates ? &*birth_dates : nullptr, step_requested(config, "scd"));
    });
    if (!built) return std::unexpected(std::move(built.error()));
    lpr_cache = std::move(*built);
  }
  const lpr::UnifiedLprCache* cache = lpr_cache ? &*lpr_cache : nullptr;

  // 5. and 6. The unified LPR tables and the LPR cost placeholder.
  if (plan.should_run("lpr")) {
    auto written = run_in_step_span("lpr", [&] { return lpr::write_unified_lpr_outputs(output_dir, cache); });
    if (!written) return std::unexpected(std::move(written.error()));
    results.lpr_outputs = std::move(*written);
    auto placeholder =
        run_in_step_span("lpr_placeholders", [&] { return lpr::write_lpr_cost_placeholder(output_dir, cache); });
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
    results.lpr_placeholder = std::move(*placeholder);
  }

  // 7. SCD: the contact QC, and the SCD step only when the QC succeeded.
  if (step_requested(config, "scd")) {
    if (plan.should_run("scd")) {
      auto outcome = run_in_step_span("scd_qc", [&]() -> StepResult<scd::ScdStepOutcome> {
        auto qc = scd::run_scd_contact_qc(config, cache);
        if (!qc) return std::unexpected(std::move(qc.error()));
        auto step = scd::run_scd_step(config, output_dir, cache);
        if (!step) return std::unexpected(std::move(step.error()));
        step->qc = std::move(*qc);
        return step;
      });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      results.scd = std::move(*outcome);
    } else {
      log_skip("scd");
    }
  }

  // 8. The cost components, always called; the component loader opens its own spans and
  // decides from the requested steps which sources run.
  {
    constexpr std::string_view kCostSteps[] = {"components", "prescriptions", "hospital_drugs", "primary_sector"};
    results.inputs_read.note_requested(config, kCostSteps);
    auto components = load_cost_components(config, output_dir, cohort_person_ids ? &*cohort_person_ids : nullptr,
                                           birth_dates ? &*birth_dates : nullptr, cache);
    if (!components) return std::unexpected(std::move(components.error()));
    results.components = std::move(*components);
  }

  // 9. and 10. Migrations and deaths also run, though an earlier run completed them, whenever a
  // step that reads their outcomes in memory is requested.
  const bool outcomes_needed = any_requested(config, {"cohort", "analysis", "models"});
  if (step_requested(config, "vnds")) {
    if (plan.should_run("vnds") || outcomes_needed) {
      auto outcome = run_in_step_span("vnds", [&] {
        return vital::run_vnds_step(config, output_dir, cohort_person_ids ? &*cohort_person_ids : nullptr);
      });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      results.vnds = std::move(*outcome);
    } else {
      log_skip("vnds");
    }
  }
  if (step_requested(config, "dod")) {
    if (plan.should_run("dod") || outcomes_needed) {
      auto outcome = run_in_step_span("dod", [&] {
        return vital::run_dod_step(config, output_dir, cohort_person_ids ? &*cohort_person_ids : nullptr);
      });
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      results.dod = std::move(*outcome);
    } else {
      log_skip("dod");
    }
  }

  if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  results.rebuilt_steps = plan.rebuilt();
  return results;
}

}  // namespace ingest_flow
