#pragma once
// One ingest step run inside the traced span "step" named after it, with the check for a stop
// signal before it starts: the loaders' way of running each step.
#include "cohort_builder_common/trace.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <string_view>
#include <utility>

namespace ingest_flow {

// Runs `body` (returning std::expected<T, RegisterLoadError>) inside the span "step" named
// `name`; the span closes when `body` returns, also on failure. When a stop signal has arrived,
// `body` does not run and the result is the Interrupted error.
template <class Body>
auto run_in_step_span(std::string_view name, Body&& body) -> decltype(body()) {
  if (auto stop = study_config::RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  auto span = cohort_builder_common::step_span(name);
  auto entered = span.enter();
  return body();
}

}  // namespace ingest_flow
