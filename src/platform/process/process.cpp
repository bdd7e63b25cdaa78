/*
 * Forks a child, executes the named program in it and turns the way it ended into an ExitStatus.
 * The parent first reads a close-on-exec pipe, which gives end of file after a successful exec and
 * an errno after a failed one, and then reaps the child. That errno is returned only after the
 * reaping, so a failed start leaves no zombie.
 */
#include "platform/process/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {

std::string exit_status_text(const ExitStatus& status) {
  if (status.signalled) return fmt::format("signal: {}", status.code);
  // Seen as unsigned, a negative code has its high bit set: -1 prints as 0xffffffff.
  const auto bits = static_cast<std::uint32_t>(status.code);
  if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
  return fmt::format("exit code: {}", status.code);
}

std::expected<ExitStatus, std::error_code> run_and_wait(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::function<bool()>& stop_requested) {
  // The array borrows the strings' own buffers and is built before the fork, since allocating in
  // the child would not be async-signal-safe.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe (closed on a successful exec).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  if (pid == 0) {
    // Only async-signal-safe calls here. The death signal is armed before the parent check, so a
    // parent that died in between is seen either way.
    ::close(report[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::execvp(program.c_str(), argv.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int wstatus = 0;
  bool stopped = false;
  while (true) {
    // Without a callback waitpid blocks and never returns 0, so the call to stop_requested below
    // is reached only when there is one.
    const pid_t done = ::waitpid(pid, &wstatus, stop_requested ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (!stopped && stop_requested()) {
      ::kill(pid, SIGKILL);
      // From here the callback is not asked again; the loop goes on until the killed child is
      // reaped.
      stopped = true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    return std::unexpected(std::error_code(exec_errno, std::system_category()));
  }
  ExitStatus status;
  if (WIFSIGNALED(wstatus)) {
    status.signalled = true;
    status.code = WTERMSIG(wstatus);
  } else {
    status.code = WEXITSTATUS(wstatus);
  }
  return status;
}

}  // namespace platform::process
