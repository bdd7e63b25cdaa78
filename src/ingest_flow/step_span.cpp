/*
 * Holds a run at a chosen step by polling the file system, so that another process can act while
 * this one waits. The variables are read anew on each call, and a mismatch in the first ends it
 * before the second is looked up.
 */
#include "ingest_flow/step_span.hpp"

#include "platform/interrupt/interrupt.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace ingest_flow {

void test_hook_after_step(std::string_view step) {
  const char* after = std::getenv("VARNAK_TEST_HOOK_PAUSE_AFTER_STEP");
  if (after == nullptr || step != after) return;
  const char* resume = std::getenv("VARNAK_TEST_HOOK_RESUME_FILE");
  if (resume == nullptr || *resume == '\0') return;
  const std::string line =
      std::string("test hook: paused after the ") + std::string(step) + " step until " + resume + " exists\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Bounded, so that a test that never resumes the run does not hold it for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "not there yet" instead of throwing.
  while (!std::filesystem::exists(resume, ec) && platform::interrupt::interrupt_signal() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ingest_flow
