#pragma once
// One ingest step run inside the traced span "step" named after it, with the check for a stop
// signal before it starts: the loaders' way of running each step.
#include "cohort_builder_common/trace.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <string_view>
#include <utility>

namespace ingest_flow {

// A test hook, inert unless the environment names it: when VARNAK_TEST_HOOK_PAUSE_AFTER_STEP
// is the step `step` and VARNAK_TEST_HOOK_RESUME_FILE names a file, writes "test hook: paused
// after the {step} step until {file} exists" to standard error and waits until that file exists
// (at most five minutes, or until a stop signal), so that an end-to-end test can change the
// delivery at a known point of a run. Without both variables it returns at once.
void test_hook_after_step(std::string_view step);

// Runs `body` (returning std::expected<T, RegisterLoadError>) inside the span "step" named
// `name`; the span closes when `body` returns, also on failure. When a stop signal has arrived,
// `body` does not run and the result is the Interrupted error.
template <class Body>
auto run_in_step_span(std::string_view name, Body&& body) -> decltype(body()) {
  if (auto stop = study_config::RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  auto result = [&] {
    auto span = cohort_builder_common::step_span(name);
    auto entered = span.enter();
    return body();
  }();
  test_hook_after_step(name);
  return result;
}

}  // namespace ingest_flow
