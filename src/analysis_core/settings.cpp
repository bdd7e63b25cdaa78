/*
 * Turns the parsed command-line options into the settings record the engine works from. Options
 * the user left out are filled from the input directory, the engine defaults or the chosen tariff
 * profile, and the match ratios are put in a fixed order without repeats. The options arrive by
 * value so that paths, strings and lists can be moved out, which means a field must be read before
 * it is moved away.
 */
#include "analysis_core/settings.hpp"

#include "analysis_core/engine_args.hpp"

#include <algorithm>
#include <functional>

namespace analysis_core {

const TariffProfileInfo& tariff_profile_info(TariffProfile profile) noexcept {
  // Both profiles are function-local statics, so the returned reference stays valid after the
  // call. A value other than Unit yields the DKK profile.
  static const TariffProfileInfo kDkk{"dkk_proxy_v1",
                                      "Proxy DKK tariffs for placeholder costing (not official reimbursement rates)",
                                      {22000, 1500, 450, 80, 400, 125}};
  static const TariffProfileInfo kUnit{"unit", "Legacy unit-event weights for testing/debug", {1, 0, 1, 0, 1, 0}};
  return profile == TariffProfile::Unit ? kUnit : kDkk;
}

AnalysisSettings resolve_analysis_settings(CliArgs args) {
  AnalysisSettings s;
  // The default is worked out from args.input_dir, so this must run before input_dir is moved
  // below; the next line in turn needs s.output_dir already set.
  s.output_dir = args.output_dir ? std::move(*args.output_dir) : default_analysis_output_dir(args.input_dir);
  s.safe_export_dir = args.safe_export_dir ? std::move(*args.safe_export_dir) : s.output_dir / "disclosure";
  s.input_dir = std::move(args.input_dir);

  const CliArgs& defaults = study_config::engine_defaults();
  s.match_ratios = args.match_ratios.empty() ? defaults.match_ratios : std::move(args.match_ratios);
  // Sorting brings equal ratios together, as std::unique needs: 1, 4, 2, 4 becomes 4, 4, 2, 1 and
  // then 4, 2, 1.
  std::sort(s.match_ratios.begin(), s.match_ratios.end(), std::greater<>());
  s.match_ratios.erase(std::unique(s.match_ratios.begin(), s.match_ratios.end()), s.match_ratios.end());
  s.discount_rates = args.discount_rates.empty() ? defaults.discount_rates : std::move(args.discount_rates);

  const TariffProfileInfo& profile = tariff_profile_info(args.tariff_profile);
  s.tariff_profile = profile.name;
  s.tariff_profile_description = profile.description;
  // value_or falls back only when the option is absent, so an explicit 0 stays the weight.
  s.lpr_episode_weight = args.lpr_episode_weight.value_or(profile.defaults.lpr_episode_weight);
  s.lpr_contact_weight = args.lpr_contact_weight.value_or(profile.defaults.lpr_contact_weight);
  s.lmdb_dispense_weight = args.lmdb_dispense_weight.value_or(profile.defaults.lmdb_dispense_weight);
  s.lmdb_package_weight = args.lmdb_package_weight.value_or(profile.defaults.lmdb_package_weight);
  s.primary_contact_weight = args.primary_contact_weight.value_or(profile.defaults.primary_contact_weight);
  s.primary_service_weight = args.primary_service_weight.value_or(profile.defaults.primary_service_weight);

  s.run_disclosure_check = !args.skip_disclosure_check;
  s.min_age_dx = 0;
  s.cohort_source = args.cohort_source;
  s.disclosure_min_cell = args.disclosure_min_cell;
  s.top_n_atc = args.top_n_atc;
  s.min_year = args.min_year;
  s.max_year = args.max_year;
  s.primary_max_age_dx = args.primary_max_age_dx;
  s.expanded_max_age_dx = args.expanded_max_age_dx;
  s.exposure_start_year = args.exposure_start_year;
  s.exposure_end_year = args.exposure_end_year;
  s.cumulative_entry_end_year = args.cumulative_entry_end_year;
  s.follow_up_years = args.follow_up_years;
  s.match_caliper_days = args.match_caliper_days;
  s.bootstrap_iter = args.bootstrap_iter;
  s.bootstrap_seed = args.bootstrap_seed;
  s.log_file = std::move(args.log_file);
  s.log_level = std::move(args.log_level);
  return s;
}

}  // namespace analysis_core
