/*
 * Opens the info-level span of one ingest step and moves its progress position, both through the
 * platform's logging spans.
 */
#include "cohort_builder_common/trace.hpp"

#include <string>
#include <vector>

namespace cohort_builder_common {

platform::logging::Span step_span(std::string_view name, std::optional<std::uint64_t> length) {
  using platform::logging::Level;
  using platform::logging::Span;
  Span span = Span::open(Level::Info, kStepSpanTarget, "step", {{"step", std::string(name)}});
  // With logging filtered out, the second copy of the name is skipped.
  if (!span.is_enabled()) return span;
  span.set_message(std::string(name));
  if (length) span.set_length(*length);
  return span;
}

void advance_step_progress(const platform::logging::Span& span, std::uint64_t n) { span.advance(n); }

}  // namespace cohort_builder_common
