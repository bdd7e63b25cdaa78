/*
 * Measures how far a model's in-sample predictions lie from the observed outcomes, overall and by
 * subgroup, and derives interaction flags from the subgroup errors. calibrate_models refits the
 * named model, adds each row's errors to running totals per label, and has build_calibration_row
 * turn the totals into means. interaction_flags_from_calibration works on those finished rows, so
 * a subgroup type can raise a flag only if it was requested and one of its groups reached the
 * minimum size.
 */
#include "analysis_core/modeling/calibration.hpp"

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"
#include "semicontinuous_models/models/prediction.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

namespace analysis_core {

namespace sm = semicontinuous_models;

namespace {

// Spaces around the number are trimmed, so "18 - 29" split at its dash still gives 18 and 29.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  auto v = platform::text::parse_integer<std::int32_t>(platform::text::trim(text), false);
  if (!v) return std::nullopt;
  return *v;
}

// The in-sample predictions of the named model refitted on the prepared input; none when the
// name fits no family or the refit fails.
std::optional<sm::Matrix> refit_and_predict(std::string_view model, const PreparedModelInput& prepared,
                                            const CandidateFits& fits) {
  const std::string name = platform::text::to_ascii_lower(model);
  const auto& input = prepared.model_input;
  const auto& s = fits.settings;
  if (name.starts_with("two_part")) {
    sm::TwoPartOptions options = s.two_part;
    // Elastic-net names share the "two_part" prefix, so they are told apart inside this branch. If
    // the fits carry no elastic-net options, a fixed set with regularization None is used.
    if (name.find("two_part_en") != std::string::npos) {
      options = s.two_part_elastic_net.value_or(
          sm::TwoPartOptions{sm::RegularizationKind::None, false, 0.0, 0.0, 50, 1e-6, 1e-6, false});
    }
    auto fit = sm::fit_two_part_model(input, options);
    if (!fit) return std::nullopt;
    return sm::predict_two_part(fit->logit_coefficients, fit->gamma_coefficients, input.design).prediction;
  }
  if (name.starts_with("lognormal")) {
    auto fit = sm::fit_lognormal_model(input, s.lognormal);
    if (!fit) return std::nullopt;
    return sm::predict_lognormal(*fit, input.design);
  }
  if (name.starts_with("tweedie")) {
    std::optional<double> power;
    // The power is read from the name: in "tweedie_p=1.7" the text after "p=" is "1.7". Without a
    // readable power the first configured one is used, or 1.5 when none is configured.
    if (const auto at = name.find("p="); at != std::string::npos) {
      if (auto v = platform::text::parse_float(platform::text::trim(std::string_view(name).substr(at + 2)))) power = *v;
    }
    if (!power) power = s.tweedie_powers.empty() ? 1.5 : s.tweedie_powers.front();
    auto fit = sm::fit_tweedie_model(input, *power, s.tweedie);
    if (!fit) return std::nullopt;
    return sm::predict_tweedie(fit->coefficients, input.design);
  }
  return std::nullopt;
}

// A missing sex and codes besides 1 and 2 all go into "other", so no row drops out of this
// grouping.
std::string_view sex_label(const PersonYearCostRowView& row) {
  const auto& sex = row.person->sex;
  if (sex && *sex == 1) return "male";
  if (sex && *sex == 2) return "female";
  return "other";
}

// Age is the difference of calendar years, not completed years: born in December 2000 with an
// index date in January 2020 counts as 20. Both band limits are inclusive and the first matching
// band wins, so the order of overlapping bands matters. "missing" and "outside" become subgroups
// of their own.
std::string_view age_label(const PersonYearCostRowView& row, const std::vector<CalibrationAgeBand>& bands) {
  const auto& birth = row.person->birth_date;
  if (!birth) return "missing";
  const std::int64_t age =
      static_cast<std::int64_t>(static_cast<int>(row.index_date().year())) - static_cast<int>(birth->year());
  for (const auto& b : bands) {
    if (b.lower <= age && (!b.upper || age <= *b.upper)) return b.label;
  }
  return "outside";
}

// The subgroup types in the order they are accumulated.
enum class Group { AgeBand, Severity, Diagnosis, Exposure, Sex, AgeBandSex };
// The names are both what the settings are matched against and what the result rows carry. The
// array's size also sizes the totals in calibrate_models, which are indexed by enum value, so each
// Group needs an entry here.
constexpr std::array<std::pair<Group, std::string_view>, 6> kGroups = {{{Group::AgeBand, "age_band"},
                                                                        {Group::Severity, "severity"},
                                                                        {Group::Diagnosis, "diagnosis"},
                                                                        {Group::Exposure, "exposure"},
                                                                        {Group::Sex, "sex"},
                                                                        {Group::AgeBandSex, "age_band_sex"}}};

void add(CalibrationTotals& t, double observed, double predicted, double abs_error, double rel_error) {
  ++t.n;
  t.sum_observed += observed;
  t.sum_predicted += predicted;
  t.sum_abs_error += abs_error;
  t.sum_rel_error += rel_error;
}

}  // namespace

// "65+" gives a lower limit of 65 and no upper one; "18-29" gives both. The trimmed text is kept
// as the label.
std::optional<CalibrationAgeBand> parse_calibration_age_band(std::string_view text) {
  const std::string_view label = platform::text::trim(text);
  CalibrationAgeBand band{std::string(label), 0, std::nullopt};
  if (label.ends_with('+')) {
    const auto lower = parse_i32(label.substr(0, label.size() - 1));
    if (!lower) return std::nullopt;
    band.lower = *lower;
    return band;
  }
  const auto dash = label.find('-');
  // A second dash is refused, which also rules out negative limits such as "-5-10".
  if (dash == std::string_view::npos || label.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  const auto lower = parse_i32(label.substr(0, dash));
  const auto upper = parse_i32(label.substr(dash + 1));
  if (!lower || !upper) return std::nullopt;
  band.lower = *lower;
  band.upper = *upper;
  return band;
}

// Texts that cannot be read as a band are dropped without an error, so the result can be empty.
std::vector<CalibrationAgeBand> parse_calibration_age_bands(const std::vector<std::string>& texts) {
  std::vector<CalibrationAgeBand> out;
  for (const auto& t : texts)
    if (auto b = parse_calibration_age_band(t)) out.push_back(std::move(*b));
  return out;
}

// Names are trimmed and lowercased, so " Sex" and "sex" are one request. Blank names are skipped,
// and a list of blanks counts as no request at all.
std::set<std::string> calibration_group_set(const std::vector<std::string>& groups) {
  std::set<std::string> out;
  for (const auto& g : groups) {
    std::string name = platform::text::to_ascii_lower(platform::text::trim(g));
    if (!name.empty()) out.insert(std::move(name));
  }
  return out;
}

ModelCalibrationRow build_calibration_row(std::string_view model, std::string_view subgroup_type,
                                          std::string_view subgroup, const CalibrationTotals& t) {
  // Empty totals divide by 1 and give means of 0 instead of NaN. From 2^32 rows up the divisor
  // stays at 4294967295, while the reported count is not capped.
  const double d = std::fmax(t.n >= (std::uint64_t{1} << 32) ? 4294967295.0 : static_cast<double>(t.n), 1.0);
  return {std::string(model), std::string(subgroup_type), std::string(subgroup), t.n,
          t.sum_observed / d, t.sum_predicted / d,        t.sum_abs_error / d,   t.sum_rel_error / d};
}

std::vector<ModelCalibrationRow> calibrate_models(std::string_view model, const PreparedModelInput& prepared,
                                                  const CandidateFits& fits, const study_config::ModelsConfig& models) {
  if (prepared.rows_used == 0 || model.empty()) return {};
  const auto predictions = refit_and_predict(model, prepared, fits);
  // A failed refit or an unknown model name yields no rows, just like empty input.
  if (!predictions) return {};

  const std::set<std::string> requested = calibration_group_set(models.calibration_groups);
  const std::vector<CalibrationAgeBand> bands = parse_calibration_age_bands(models.calibration_age_bands);
  std::vector<Group> groups;
  for (const auto& [group, name] : kGroups) {
    const bool needs_bands = group == Group::AgeBand || group == Group::AgeBandSex;
    // Unknown names match nothing and are ignored. Both age groupings are left out when no band
    // could be read, since each person would otherwise be "outside" or "missing".
    if (requested.contains(std::string(name)) && (!needs_bands || !bands.empty())) groups.push_back(group);
  }
  auto type_name = [](Group g) {
    for (const auto& [group, name] : kGroups)
      if (group == g) return name;
    return std::string_view();
  };

  CalibrationTotals overall;
  // The transparent comparison lets the lookup below use a string_view, so a string is built only
  // when a label first appears.
  std::array<std::map<std::string, CalibrationTotals, std::less<>>, kGroups.size()> subgroups;
  // Declared outside the loop because `label` may point into it until the totals have been found.
  std::string combined;
  const auto& observed_column = prepared.model_input.outcome;
  for (std::size_t i = 0; i < prepared.row_contexts.size(); ++i) {
    const PersonYearCostRowView& row = prepared.row_contexts[i];
    // Outcome, predictions and row contexts are matched by position, so all three must keep the
    // same row order.
    const double observed = observed_column[i];
    const double predicted = (*predictions)[i];
    const double abs_error = std::abs(predicted - observed);
    // Observed 200 and predicted 150 give an absolute error of 50 and a relative one of 0.25. With
    // nothing observed the relative error counts as 0, yet the row still counts in n and so lowers
    // the mean.
    const double rel_error = observed > 0.0 ? abs_error / observed : 0.0;
    add(overall, observed, predicted, abs_error, rel_error);
    for (Group g : groups) {
      std::string_view label;
      switch (g) {
        case Group::AgeBand:
          label = age_label(row, bands);
          break;
        case Group::Severity:
          label = covariate_text(row, Covariate::Severity);
          break;
        case Group::Diagnosis:
          label = covariate_text(row, Covariate::Diagnosis);
          break;
        case Group::Exposure:
          label = row.person->exposed ? "exposed" : "unexposed";
          break;
        case Group::Sex:
          label = sex_label(row);
          break;
        case Group::AgeBandSex:
          // Gives labels such as "18-29:female".
          combined.assign(age_label(row, bands));
          combined += ':';
          combined += sex_label(row);
          label = combined;
          break;
      }
      auto& map = subgroups[static_cast<std::size_t>(g)];
      auto it = map.find(label);
      if (it == map.end()) it = map.emplace(std::string(label), CalibrationTotals{}).first;
      add(it->second, observed, predicted, abs_error, rel_error);
    }
  }

  std::vector<ModelCalibrationRow> out;
  // The overall row appears by default but must be named once any group is requested. The minimum
  // group size does not apply to it.
  if (requested.empty() || requested.contains("overall"))
    out.push_back(build_calibration_row(model, "overall", "all", overall));
  for (Group g : groups) {
    for (const auto& [label, totals] : subgroups[static_cast<std::size_t>(g)]) {
      if (totals.n >= models.calibration_min_group_size)
        out.push_back(build_calibration_row(model, type_name(g), label, totals));
    }
  }
  // Both keys sort as text, so "overall" lands between "exposure" and "severity", and the band
  // "5-17" comes after "18-29".
  std::stable_sort(out.begin(), out.end(), [](const ModelCalibrationRow& a, const ModelCalibrationRow& b) {
    const int c = std::string_view(a.subgroup_type).compare(b.subgroup_type);
    if (c != 0) return c < 0;
    return std::string_view(a.subgroup) < std::string_view(b.subgroup);
  });
  return out;
}

InteractionFlags interaction_flags_from_calibration(const std::vector<ModelCalibrationRow>& rows,
                                                    const study_config::ModelsConfig& models) {
  InteractionFlags flags;
  const auto& a = models.auto_interaction;
  const std::string metric = platform::text::to_ascii_lower(a.interaction_error_metric);
  // A metric name outside these three selects the relative error.
  const bool absolute = metric == "mean_abs_error" || metric == "abs_error" || metric == "mae";
  for (const auto& row : rows) {
    const double tested = absolute ? row.mean_abs_error : row.mean_rel_error;
    // A group needs the minimum size and an error strictly above the threshold: with a threshold
    // of 0.25, a mean of exactly 0.25 raises nothing.
    if (row.n < a.interaction_min_group_size || a.interaction_error_threshold >= tested) continue;
    // One group over the threshold is enough for its type, and later rows do not clear a flag.
    // Sex, exposure, age_band_sex and overall rows set none.
    if (row.subgroup_type == "age_band") flags.age = true;
    if (row.subgroup_type == "severity") flags.severity = true;
    if (row.subgroup_type == "diagnosis") flags.diagnosis = true;
  }
  return flags;
}

}  // namespace analysis_core
