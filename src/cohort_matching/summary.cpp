/*
 * Turns the raw counts of a matching call into its reported outcome. Refusals share one builder
 * that files the message as an exclusion reason, so a caller reads them like any other result. For
 * a completed call, the warnings are derived from counts already stored in the diagnostics, and
 * the effective report code follows from the warnings.
 */
#include "cohort_matching/summary.hpp"

#include <algorithm>
#include <string>

namespace cohort_matching {

namespace {

double saturated(std::uint64_t n) noexcept { return static_cast<double>(std::min<std::uint64_t>(n, 4294967295u)); }

// The count given is also reported as unmatched, since a refused call pairs nobody.
MatchResult failure_result(std::string message, std::uint64_t anchor_count, std::uint8_t report_code) {
  MatchResult r;
  r.diagnostics.anchor_count = anchor_count;
  r.diagnostics.report_code = report_code;
  r.diagnostics.effective_report_code = report_code;
  count_exclusion_reason(r.diagnostics, message);
  r.unmatched_anchor_count = anchor_count;
  return r;
}

}  // namespace

void count_exclusion_reason(MatchDiagnostics& diagnostics, std::string_view reason, std::uint64_t count) {
  auto at = diagnostics.reason_counts.find(reason);
  if (at == diagnostics.reason_counts.end())
    diagnostics.reason_counts.emplace(std::string(reason), count);
  else
    at->second += count;
}

void push_warning_once(MatchDiagnostics& diagnostics, std::string_view label) {
  if (std::find(diagnostics.warnings.begin(), diagnostics.warnings.end(), label) == diagnostics.warnings.end())
    diagnostics.warnings.emplace_back(label);
}

// Reads the trimming, matched and shortfall counts and the reason counts, so these must be final
// before the call.
void record_match_warnings(MatchDiagnostics& d, std::uint8_t report_code, std::uint64_t anchors_considered,
                           std::optional<std::string_view> caliper_name) {
  d.report_code = report_code;
  const bool trimmed = d.trimmed_anchor_count != 0 || d.trimmed_control_count != 0;
  if (trimmed) push_warning_once(d, "common_support_trimming");
  if (d.matched_anchor_count < anchors_considered) push_warning_once(d, "unmatched_anchors");
  if (d.ratio_shortfall_count != 0) push_warning_once(d, "ratio_shortfall");
  if (caliper_name) {
    auto at = d.reason_counts.find(*caliper_name);
    if (at != d.reason_counts.end() && at->second > 0) {
      push_warning_once(d, "distance_caliper_exclusion");
      // Added only when trimming and caliper rejections both occurred.
      if (trimmed) push_warning_once(d, "common_support_caliper_interaction");
    }
  }
  // Looks at the whole list, so a warning pushed before this call also raises the code to 3.
  d.effective_report_code = d.warnings.empty() ? d.report_code : std::uint8_t{3};
}

MatchResult criteria_failure_result(MatchCriteriaError error, std::uint64_t record_count, std::uint8_t report_code) {
  return failure_result("invalid_criteria:" + std::string(match_criteria_error_name(error)), record_count, report_code);
}

MatchResult common_support_failure_result(CommonSupportMode mode, std::uint64_t anchor_count,
                                          std::uint8_t report_code) {
  MatchResult r = failure_result("invalid_common_support:requires_propensity_score_map", anchor_count, report_code);
  r.diagnostics.common_support_mode = mode;
  return r;
}

// Takes no report code, so both codes read 0.
MatchResult study_options_failure_result(std::uint64_t record_count) {
  return failure_result("invalid_study_options:negative_parent_birth_date_window", record_count, 0);
}

double mean_controls_per_matched_anchor(std::uint64_t pairs, std::uint64_t matched_anchors) noexcept {
  // Keeps the division from yielding NaN or infinity.
  if (matched_anchors == 0) return 0.0;
  // Both counts are capped separately, so 8589934590 pairs over 4294967295 anchors read as 1, not
  // 2.
  return saturated(pairs) / saturated(matched_anchors);
}

}  // namespace cohort_matching
