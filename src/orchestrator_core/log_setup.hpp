#pragma once
// The two reporting channels of a stage: the console (structured events through the logging
// facility, set up once per process) and "orchestrator.log" in the stage's output directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orchestrator_core {

// Installs the console logging of the process on its first call; later calls change nothing.
// `level_text` is a directive text ("warn", "info,varnak_cli=debug"); a text the directive
// parser rejects falls back to "info". Colour is on unless NO_COLOR is set to a non-empty
// value. With `progress`, lines and the indicators of open spans go to standard error;
// without it, lines go to standard output.
void init_logging(bool progress, std::string_view level_text);

// Appends "[{unix_seconds}] {text}\n" to "orchestrator.log" in `dir` when `dir` is a marked
// output folder (output_folder.hpp; the stage claims its folder before its first line), else
// writes nothing. Never through a link: a log that is a symbolic link, or a file with other names
// (a hard link; warned about), is not appended to. Never fails the stage: a line that cannot be
// written is lost.
void append_orchestrator_log(const std::filesystem::path& dir, std::string_view text);

// The file append_orchestrator_log appends to in `dir`: none when `dir` is not a marked output
// folder.
std::optional<std::filesystem::path> orchestrator_log_file(const std::filesystem::path& dir);

// Reads only: the refusal of hard_linked_file for the "orchestrator.log" of the stage folder
// `dir`, checked before a run writes anything; nothing otherwise.
std::optional<std::string> linked_orchestrator_log(const std::filesystem::path& dir);

}  // namespace orchestrator_core
