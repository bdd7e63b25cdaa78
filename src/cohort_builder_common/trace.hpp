#pragma once
// The traced "step" span that every ingest step opens around its work: log events carry the
// step's name and the progress display shows one indicator per running step.
#include "platform/logging/logging.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace cohort_builder_common {

inline constexpr std::string_view kStepSpanTarget = "cohort_builder_common::trace";

// The span "step" (info level) with the field `step` = name, its progress message set to the
// name and, when given, its progress length. Disabled when the logging filter admits no
// info-level span of this target: every later operation on it then does nothing.
platform::logging::Span step_span(std::string_view name, std::optional<std::uint64_t> length = std::nullopt);

// Adds n to the span's progress position; safe from any thread (pool tasks share the span).
void advance_step_progress(const platform::logging::Span& span, std::uint64_t n);

}  // namespace cohort_builder_common
