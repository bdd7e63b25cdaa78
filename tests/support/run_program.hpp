#pragma once
// Runs a program in a folder with extra environment variables and collects its exit status,
// standard output and standard error. The program is looked up on PATH unless it holds a slash.
// Also: a command line through the shell with its standard output.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch.hpp"

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A program started and not yet waited for.
struct StartedProgram {
  pid_t pid = -1;
  std::filesystem::path out_file;
  std::filesystem::path err_file;
};

// Starts the program in `cwd` with its standard output and error going to files there.
// `env`: variables to set (a value of nullopt unsets the variable).
inline StartedProgram start_program(const std::string& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd,
                                    const std::map<std::string, std::optional<std::string>>& env = {}) {
  static int counter = 0;
  const std::filesystem::path out_file = cwd / (".run_out_" + std::to_string(counter));
  const std::filesystem::path err_file = cwd / (".run_err_" + std::to_string(counter++));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> copies = args;
    std::string name = program;
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(name.c_str(), argv.data());
    ::_exit(127);
  }
  return StartedProgram{pid, out_file, err_file};
}

// Waits for a started program; its output files are removed.
inline ProgramRun finish_program(const StartedProgram& started) {
  int wstatus = 0;
  ::waitpid(started.pid, &wstatus, 0);
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = read_text(started.out_file);
  run.err = read_text(started.err_file);
  std::filesystem::remove(started.out_file);
  std::filesystem::remove(started.err_file);
  return run;
}

inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd,
                              const std::map<std::string, std::optional<std::string>>& env = {}) {
  return finish_program(start_program(program, args, cwd, env));
}

// The id of a process that has ended (a child started and reaped here), for names of files that
// a dead process left behind.
inline long ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return static_cast<long>(pid);
}

// The text as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellRun {
  int status = -1;  // as pclose gives it; -1 when the shell could not be started
  std::string out;  // standard output (add 2>&1 to the command for standard error too)
};

// Runs a command line through /bin/sh.
inline ShellRun run_shell(const std::string& command) {
  ShellRun run;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return run;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  run.status = ::pclose(p);
  return run;
}
