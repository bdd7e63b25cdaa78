#include "platform/interrupt/interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace platform::interrupt;

namespace {

// In a child process: the handlers, the first signal recorded, then the second one.
[[noreturn]] void two_signals(int first, int second) {
  install_interrupt_handlers();
  if (std::raise(first) != 0 || interrupt_signal() != first) std::_Exit(3);
  std::raise(second);
  std::_Exit(0);  // reached only when the second signal did not end the process
}

}  // namespace

TEST(Interrupt, TheFirstStopSignalIsRecordedAndTheProcessLives) {
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        install_interrupt_handlers();  // once per process
        if (interrupt_signal() != 0) std::_Exit(2);
        std::raise(SIGTERM);
        std::_Exit(interrupt_signal() == SIGTERM ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  set_interrupt_signal(SIGINT);
  EXPECT_EQ(interrupt_signal(), SIGINT);
  set_interrupt_signal(0);
  EXPECT_EQ(interrupt_signal(), 0);
}

TEST(Interrupt, ASecondStopSignalOfEitherKindEndsTheProcess) {
  struct Case {
    int first;
    int second;
  };
  for (const Case c : {Case{SIGINT, SIGTERM}, Case{SIGTERM, SIGINT}, Case{SIGINT, SIGINT}, Case{SIGTERM, SIGTERM}}) {
    SCOPED_TRACE(::testing::Message() << c.first << " then " << c.second);
    EXPECT_EXIT(two_signals(c.first, c.second), ::testing::KilledBySignal(c.second), "");
  }
}
