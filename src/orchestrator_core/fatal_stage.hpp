#pragma once
// A stage that a fatal signal ends (an abort or a failed assertion inside a library, a crash,
// std::terminate) leaves what its failure path leaves: the stage manifest "failed" with the
// reason and the retry counts, the attempt's and the stage's lines in "orchestrator.log", and the
// stage's error line on standard error; the process ends with status 1, the kernel releasing the
// output tree's lock with it. A rerun then runs the stage afresh. The texts are rendered when the
// attempt starts; the signal handler only writes them (platform/interrupt/last_words.hpp). The
// other work of the failure path is done before or after: the stage's release copies are
// withdrawn when its attempt starts, and the dead process's temporary files are removed by the
// next run.
#include "orchestrator_core/manifests.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orchestrator_core {

// Held by the retry loop around each attempt: the stage, its folder and which attempt of how
// many runs. It arms nothing itself; its end disarms what the attempt armed. Main thread.
class StageAttemptScope {
 public:
  StageAttemptScope(std::string_view stage, const std::filesystem::path& stage_dir, std::uint64_t attempt,
                    std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
                    std::chrono::steady_clock::time_point stage_start);
  ~StageAttemptScope();
  StageAttemptScope(const StageAttemptScope&) = delete;
  StageAttemptScope& operator=(const StageAttemptScope&) = delete;
};

// Called by an attempt once its running manifest is written: until the attempt's scope ends, a
// fatal signal leaves the failed manifest of `context` (the attempt started at
// `started_unix_seconds`, its clock at `attempt_start`) with the failure of kind internal
// "{prefix}: fatal signal {number} ({name})". Does nothing outside a StageAttemptScope.
void arm_fatal_stage_failure(const PrematchManifestContext& context, std::uint64_t started_unix_seconds,
                             std::chrono::steady_clock::time_point attempt_start, std::string_view prefix);
void arm_fatal_stage_failure(const AnalysisManifestContext& context, std::uint64_t started_unix_seconds,
                             std::chrono::steady_clock::time_point attempt_start, std::string_view prefix);

}  // namespace orchestrator_core
