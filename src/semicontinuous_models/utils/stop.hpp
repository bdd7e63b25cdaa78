#pragma once
// A stop signal (SIGINT, SIGTERM) ends model fitting at the next iteration, fold or draw: the
// loops ask stop_requested() and give up as if the fit had failed, and the caller, seeing the
// signal, reports the interruption instead of the failure. One atomic load per call.
#include "platform/interrupt/interrupt.hpp"

namespace semicontinuous_models {

inline bool stop_requested() noexcept { return platform::interrupt::interrupt_signal() != 0; }

}  // namespace semicontinuous_models
