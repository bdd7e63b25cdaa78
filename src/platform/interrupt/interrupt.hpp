#pragma once
// A request to stop, from SIGINT or SIGTERM. The handlers only record the signal's number; the
// long-running work asks `interrupt_signal()` between files and batches, stops there, and the
// stage reports the interruption and ends the process with status 1. A second signal of either
// kind (INT after TERM, TERM after INT, or the same again) ends the process at once, as it would
// without the handlers.
namespace platform::interrupt {

// Installs the handlers for SIGINT and SIGTERM (once per process; later calls do nothing). The
// first stop signal puts the default action of both back.
void install_interrupt_handlers();

// The number of the first stop signal received, or 0 while none has arrived. Safe from any
// thread; costs one atomic load.
int interrupt_signal() noexcept;

// Records `signal` as if it had arrived, or clears the record with 0 (tests, and a program that
// starts over).
void set_interrupt_signal(int signal) noexcept;

}  // namespace platform::interrupt
