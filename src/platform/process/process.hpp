#pragma once
// Starting an external program and waiting for it. The program is looked up on PATH like a
// shell would, but no shell is involved: the arguments reach it exactly as given, one vector
// element per argument, so paths with spaces, quotes or ';' cannot change the command. The
// child inherits the working directory, the environment and the three standard streams.
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::process {

// How a finished child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled
  bool success() const noexcept { return !signalled && code == 0; }
};

// "exit code: {code}" (the code in hexadecimal with a "0x" prefix when its high bit is set), or
// "signal: {number}" for a child ended by a signal.
std::string exit_status_text(const ExitStatus& status);

// Starts `program` (looked up on PATH when it holds no '/') with `args` (without the program
// name) and waits for it. Fails with the system's error when it cannot be started (for example
// ENOENT when no such program is on PATH).
//
// The child does not outlive the calling thread: it is sent SIGKILL when the caller dies (killed,
// hung up), so no output of a run that did not finish is written after it. While waiting,
// `stop_requested` (when given) is asked every 20 ms; once it says yes the child is killed and
// its end (signal 9) is returned.
std::expected<ExitStatus, std::error_code> run_and_wait(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::function<bool()>& stop_requested = {});

}  // namespace platform::process
