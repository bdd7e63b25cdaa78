/*
 * Passes each run on to run_program with the path of the built program.
 */
#include "run_binary.hpp"

ProgramRun run_varnak_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const std::map<std::string, std::optional<std::string>>& env) {
  return run_program(VARNAK_CLI_BINARY, args, cwd, env);
}
