#pragma once
// Faults an end-to-end test asks a run of the real program for, named in its environment.
// Inert unless the environment names the point: a production run never sets the variables.
#include <string_view>

namespace platform::test_hooks {

// When VARNAK_TEST_HOOK_BAD_ALLOC names `point`, throws std::bad_alloc the first time the process
// reaches that point (on any thread), as an allocation that fails there would; later passes, and
// every other point, return at once. The points: "mtp_subject_proposals" (a worker of the
// Bayesian chain's subject step), "release_screening" (the release screening of a stage, once
// its copies are written), "catalog_listings" (the SAS catalog listings read as the
// configuration is resolved, first before any stage starts) and "between_stages" (a run-all
// once its prematch stage has ended, before the analysis is prepared).
void bad_alloc_at(std::string_view point);

// Arms the hook again, for a test program that passes a point more than once.
void rearm_for_tests() noexcept;

}  // namespace platform::test_hooks
