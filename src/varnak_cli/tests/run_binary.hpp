#pragma once
// Runs the varnak_cli program in a folder with extra environment variables and collects its
// exit status, standard output and standard error.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.hpp"

// `env`: variables to set (a value of nullopt unsets the variable).
ProgramRun run_varnak_cli(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const std::map<std::string, std::optional<std::string>>& env = {});
