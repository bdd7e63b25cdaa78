#include "platform/test_hooks/test_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace platform::test_hooks {

namespace {
std::atomic<bool> g_fired{false};
}  // namespace

void bad_alloc_at(std::string_view point) {
  // Read at each pass: a test program sets the variable after earlier tests have passed here.
  const char* named = std::getenv("VARNAK_TEST_HOOK_BAD_ALLOC");
  if (named == nullptr || point != named) return;
  if (g_fired.exchange(true)) return;
  throw std::bad_alloc();
}

void rearm_for_tests() noexcept { g_fired.store(false); }

}  // namespace platform::test_hooks
