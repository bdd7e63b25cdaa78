#include "platform/process/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform::process {

std::string exit_status_text(const ExitStatus& status) {
  if (status.signalled) return fmt::format("signal: {}", status.code);
  const auto bits = static_cast<std::uint32_t>(status.code);
  if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
  return fmt::format("exit code: {}", status.code);
}

std::expected<ExitStatus, std::error_code> run_and_wait(const std::string& program,
                                                        const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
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
