#pragma once
// The diagnostics of a matching call: rejection counts per reason, warning labels, the two
// report codes and the failure results of refused settings. A refused call is an ordinary
// result with no pairs and one message in its reason counts; nothing is logged.
#include "cohort_matching/types.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace cohort_matching {

// Adds `count` (1 by default) under `reason`, inserting it when new.
void count_exclusion_reason(MatchDiagnostics& diagnostics, std::string_view reason, std::uint64_t count = 1);

// Appends `label` unless the list already holds it.
void push_warning_once(MatchDiagnostics& diagnostics, std::string_view label);

// Sets the report code and adds, in this order: "common_support_trimming",
// "unmatched_anchors", "ratio_shortfall", "distance_caliper_exclusion" (when the caliper named
// `caliper_name` rejected someone) and "common_support_caliper_interaction"; then the
// effective code: 3 with warnings, else the report code.
void record_match_warnings(MatchDiagnostics& diagnostics, std::uint8_t report_code, std::uint64_t anchors_considered,
                           std::optional<std::string_view> caliper_name);

// "invalid_criteria:NegativeBirthDateWindow" or "invalid_criteria:ZeroMatchRatio".
MatchResult criteria_failure_result(MatchCriteriaError error, std::uint64_t record_count, std::uint8_t report_code);
// "invalid_common_support:requires_propensity_score_map".
MatchResult common_support_failure_result(CommonSupportMode mode, std::uint64_t anchor_count, std::uint8_t report_code);
// "invalid_study_options:negative_parent_birth_date_window".
MatchResult study_options_failure_result(std::uint64_t record_count);

// `pairs` over `matched_anchors`, each count as a float saturating at 4294967295; 0 with no
// matched anchor.
double mean_controls_per_matched_anchor(std::uint64_t pairs, std::uint64_t matched_anchors) noexcept;

}  // namespace cohort_matching
