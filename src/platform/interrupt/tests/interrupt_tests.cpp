#include "platform/interrupt/interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace platform::interrupt;

TEST(Interrupt, TheFirstStopSignalIsRecordedAndTheProcessLives) {
  install_interrupt_handlers();
  install_interrupt_handlers();  // once per process
  EXPECT_EQ(interrupt_signal(), 0);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(interrupt_signal(), SIGTERM);
  ASSERT_EQ(std::raise(SIGINT), 0);  // the first one stays recorded
  EXPECT_EQ(interrupt_signal(), SIGTERM);
  set_interrupt_signal(0);
  EXPECT_EQ(interrupt_signal(), 0);
  set_interrupt_signal(SIGINT);
  EXPECT_EQ(interrupt_signal(), SIGINT);
  set_interrupt_signal(0);
}
